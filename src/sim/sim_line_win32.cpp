// The simulator's line on Windows: a named pipe (\\.\pipe\kp2-sim-P-N) of one
// instance, which the serial port layer opens like a COM port. Both ends are
// non-blocking; the simulator polls its end at a millisecond's pace. A host
// that closes its end and opens it again finds the line waiting.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "sim/sim_line.hpp"

namespace kp2::sim {

namespace {

constexpr DWORD PIPE_BUFFER = 64 * 1024;

std::string error_text(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

std::atomic<unsigned> next_line{0};

}  // namespace

struct SimLine::State {
    std::string port_path;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE woken = nullptr;  // an event set by wake()
    bool connected = false;

    ~State() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (woken) CloseHandle(woken);
        timeEndPeriod(1);
    }

    // Takes a host that has opened the pipe; lets one that left go, so the
    // next can come.
    void accept() {
        if (pipe == INVALID_HANDLE_VALUE) return;
        if (ConnectNamedPipe(pipe, nullptr)) {
            connected = true;
            return;
        }
        switch (GetLastError()) {
        case ERROR_PIPE_CONNECTED:
            connected = true;
            break;
        case ERROR_NO_DATA:  // the host came and went
            DisconnectNamedPipe(pipe);
            connected = false;
            break;
        default:  // ERROR_PIPE_LISTENING: nobody yet
            connected = false;
            break;
        }
    }

    void host_left() {
        DisconnectNamedPipe(pipe);
        connected = false;
    }
};

Expected<std::unique_ptr<SimLine>, std::string> SimLine::open() {
    auto state = std::make_unique<State>();
    timeBeginPeriod(1);
    state->port_path = "\\\\.\\pipe\\kp2-sim-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(next_line++);
    state->pipe = CreateNamedPipeA(state->port_path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   PIPE_BUFFER, PIPE_BUFFER, 0, nullptr);
    if (state->pipe == INVALID_HANDLE_VALUE) return unexpected(error_text("CreateNamedPipe"));
    state->woken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!state->woken) return unexpected(error_text("CreateEvent"));
    state->accept();
    return std::unique_ptr<SimLine>(new SimLine(std::move(state)));
}

SimLine::SimLine(std::unique_ptr<State> state) : state_(std::move(state)) {}
SimLine::~SimLine() = default;

const std::string& SimLine::port_path() const { return state_->port_path; }

bool SimLine::read(Bytes& rx) {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE) return false;
    if (!s.connected) s.accept();
    if (!s.connected) return true;
    std::uint8_t buf[4096];
    for (;;) {
        DWORD n = 0;
        if (ReadFile(s.pipe, buf, sizeof buf, &n, nullptr)) {
            if (n == 0) return true;
            rx.insert(rx.end(), buf, buf + n);
            continue;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_NO_DATA) return true;  // nothing there
        if (err == ERROR_MORE_DATA) {
            rx.insert(rx.end(), buf, buf + n);
            continue;
        }
        s.host_left();  // ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED
        return true;
    }
}

long SimLine::write(const std::uint8_t* data, std::size_t count) {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE) return -1;
    if (!s.connected) s.accept();
    // Nobody listening: the bytes go out on the line all the same.
    if (!s.connected) return static_cast<long>(count);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, PIPE_BUFFER));
    if (WriteFile(s.pipe, data, chunk, &n, nullptr)) return static_cast<long>(n);
    s.host_left();
    return static_cast<long>(count);
}

void SimLine::wait(Clock::time_point deadline, bool watch_input) {
    State& s = *state_;
    // The pipe has no event for arriving bytes here: look again within a
    // millisecond while input is watched.
    DWORD ms = INFINITE;
    if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 60000));
    }
    if (watch_input) ms = std::min<DWORD>(ms, 1);
    WaitForSingleObject(s.woken, ms);
}

void SimLine::wake() { SetEvent(state_->woken); }

bool SimLine::host_has_unread() const { return false; }  // a pipe does not tell

void SimLine::close() {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE) return;
    DisconnectNamedPipe(s.pipe);
    CloseHandle(s.pipe);
    s.pipe = INVALID_HANDLE_VALUE;
    s.connected = false;
}

}  // namespace kp2::sim
