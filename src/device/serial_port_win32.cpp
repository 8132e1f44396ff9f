// Serial port on Windows: a COM port opened through the communications API.
// Reads never wait (interval time-out MAXDWORD with no total time-out), so
// waiting for input is a short poll of the driver's input count. A named pipe
// (\\.\pipe\...) opens as a line too: that is how the simulated handle of
// the demo is reached, Windows having no pseudo-terminals.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "data/win32_text.hpp"
#include "device/serial_port.hpp"

namespace kp2 {

namespace {

using Clock = std::chrono::steady_clock;
using win32::system_text;

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_open_handle(std::intptr_t handle) {
    return handle != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE) && handle != 0;
}

// COM ports are opened through the device namespace (\\.\COM12), which
// every port number needs past COM9; a name that already is a path is
// opened as it is.
std::wstring device_path(const std::string& name) {
    std::string path = name;
    if (name.find_first_of("\\/:") == std::string::npos) path = "\\\\.\\" + name;
    return win32::wide(path);
}

bool configure_line(HANDLE h, DWORD& err) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        err = GetLastError();
        return false;
    }
    dcb.BaudRate = LINK_BAUD_RATE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        err = GetLastError();
        return false;
    }
    // A read returns at once with what has arrived. Writes are bounded so a
    // wedged driver cannot hang the program.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = PORT_IO_LIMIT_MS;
    if (!SetCommTimeouts(h, &timeouts)) {
        err = GetLastError();
        return false;
    }
    return true;
}

bool is_pipe_name(const std::string& name) { return name.rfind("\\\\.\\pipe\\", 0) == 0; }

bool is_pipe(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE; }

// The driver's counts of received bytes not yet read and of written bytes
// not yet sent (a pipe has handed over whatever it took).
bool queue_counts(HANDLE h, DWORD& in, DWORD& out, DWORD& err) {
    if (is_pipe(h)) {
        out = 0;
        if (PeekNamedPipe(h, nullptr, 0, nullptr, &in, nullptr)) return true;
        err = GetLastError();
        return false;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) {
        err = GetLastError();
        return false;
    }
    in = status.cbInQue;
    out = status.cbOutQue;
    return true;
}

}  // namespace

LinkFailure port_open_failure(const std::string& name, int err) {
    LinkFailure failure = link_failure(FailureCause::PortOpenFailed, system_text(static_cast<DWORD>(err)));
    failure.port = name;
    switch (static_cast<DWORD>(err)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
        failure.cause = FailureCause::PortMissing;
        break;
    case ERROR_ACCESS_DENIED:  // what a COM port held by another program answers
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
        failure.cause = FailureCause::PortBusy;
        break;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_DEVICE:
    case ERROR_DIRECTORY:
        failure.cause = FailureCause::NotSerial;
        break;
    default:
        break;
    }
    return failure;
}

LinkResult<SerialPort> SerialPort::open(const std::string& name) {
    // No sharing: a second open of the port fails while this one holds it.
    HANDLE h = CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(port_open_failure(name, static_cast<int>(GetLastError())));
    auto fail = [&](DWORD err) {
        CloseHandle(h);
        return unexpected(port_open_failure(name, static_cast<int>(err)));
    };
    auto not_serial = [&] {
        CloseHandle(h);
        LinkFailure failure = link_failure(FailureCause::NotSerial);
        failure.port = name;
        return unexpected(std::move(failure));
    };
    if (is_pipe_name(name)) {
        // The simulated line: bytes as they come, reads that never wait.
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!is_pipe(h) || !SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return not_serial();
        return SerialPort(reinterpret_cast<std::intptr_t>(h), name);
    }
    // A file, a pipe or a console opens too; only a character device that
    // keeps a line state is a serial port.
    if (GetFileType(h) != FILE_TYPE_CHAR) return not_serial();
    DWORD err = 0;
    if (!configure_line(h, err)) {
        if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_HANDLE ||
            err == ERROR_INVALID_PARAMETER)
            return not_serial();
        return fail(err);
    }
    // DTR up, RTS down. Lines without modem signals (a pseudo-terminal
    // behind an emulated port) refuse both; that is fine.
    (void)EscapeCommFunction(h, SETDTR);
    (void)EscapeCommFunction(h, CLRRTS);
    return SerialPort(reinterpret_cast<std::intptr_t>(h), name);
}

// Short sleeps while polling the line; Windows otherwise rounds them up to
// its default tick of about 16 ms. Held while the port is open.
SerialPort::SerialPort(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {
    timeBeginPeriod(1);
}

void SerialPort::close() {
    if (!is_open_handle(handle_)) return;
    CloseHandle(handle_of(handle_));
    timeEndPeriod(1);
    handle_ = -1;
}

LinkStatus SerialPort::write_all(std::span<const std::uint8_t> bytes) {
    HANDLE h = handle_of(handle_);
    auto deadline = Clock::now() + std::chrono::milliseconds(PORT_IO_LIMIT_MS);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
        if (!WriteFile(h, bytes.data() + done, want, &n, nullptr))
            return unexpected(line_lost("write", system_text(GetLastError())));
        done += n;
        if (done < bytes.size() && Clock::now() >= deadline) return unexpected(line_lost("write", "timed out"));
        if (n == 0) Sleep(1);
    }
    return {};
}

LinkStatus SerialPort::flush() {
    HANDLE h = handle_of(handle_);
    auto deadline = Clock::now() + std::chrono::milliseconds(PORT_IO_LIMIT_MS);
    for (;;) {
        DWORD in = 0, out = 0, err = 0;
        if (!queue_counts(h, in, out, err)) return unexpected(line_lost("flush", system_text(err)));
        if (out == 0) return {};
        if (Clock::now() >= deadline) return unexpected(line_lost("flush", "timed out"));
        Sleep(1);
    }
}

LinkResult<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 16));
    if (!ReadFile(handle_of(handle_), buffer.data(), want, &n, nullptr)) {
        const DWORD err = GetLastError();
        if (err == ERROR_NO_DATA) return std::size_t{0};  // a pipe with nothing in it
        return unexpected(line_lost("read", system_text(err)));
    }
    return static_cast<std::size_t>(n);
}

void SerialPort::discard_input() {
    if (is_pipe(handle_of(handle_))) {
        (void)drain_input();
        return;
    }
    (void)PurgeComm(handle_of(handle_), PURGE_RXCLEAR | PURGE_RXABORT);
}

LinkResult<bool> SerialPort::wait_readable(std::chrono::microseconds limit) {
    HANDLE h = handle_of(handle_);
    const auto deadline = Clock::now() + std::max(limit, std::chrono::microseconds(0));
    for (;;) {
        DWORD in = 0, out = 0, err = 0;
        // A port whose state cannot be read any more (unplugged) counts as
        // readable: the next read reports why.
        if (!queue_counts(h, in, out, err) || in > 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (deadline <= Clock::now()) return false;
        Sleep(static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 1)));
    }
}

bool SerialPort::line_gone() {
    // A port whose state cannot be read any more was unplugged (a pipe: its
    // far end closed).
    DWORD in = 0, out = 0, err = 0;
    return !queue_counts(handle_of(handle_), in, out, err);
}

}  // namespace kp2
