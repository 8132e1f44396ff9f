// Port enumeration on Windows: the registry key in which the serial drivers
// list their ports (HARDWARE\DEVICEMAP\SERIALCOMM), one value per port whose
// data is the name (COM3). Ports come in the order of their numbers.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <string>
#include <tuple>

#include "data/win32_text.hpp"
#include "device/handle_link.hpp"

namespace kp2 {

namespace {

using win32::narrow;

// COM ports by number (COM2 before COM10), any other name after them.
bool port_order(const std::string& a, const std::string& b) {
    auto key = [](const std::string& name) {
        unsigned long number = 0;
        const char* end = name.data() + name.size();
        const bool com = name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
                         std::from_chars(name.data() + 3, end, number).ptr == end;
        return std::make_tuple(!com, com ? number : 0, name);
    };
    return key(a) < key(b);
}

}  // namespace

PortList system_ports() {
    HKEY key = nullptr;
    LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    // Windows drops the key when no serial port is there.
    if (opened == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (opened != ERROR_SUCCESS) return std::nullopt;

    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256];
        DWORD value_name_size = 256;
        wchar_t data[256];
        DWORD data_size = sizeof data;
        DWORD type = 0;
        LSTATUS got = RegEnumValueW(key, i, value_name, &value_name_size, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data), &data_size);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got == ERROR_MORE_DATA) continue;  // not a port name
        if (got != ERROR_SUCCESS) {
            RegCloseKey(key);
            return std::nullopt;
        }
        if (type != REG_SZ) continue;
        std::wstring name(data, data_size / sizeof(wchar_t));
        while (!name.empty() && (name.back() == L'\0' || std::iswspace(name.back()))) name.pop_back();
        if (!name.empty()) names.push_back(narrow(name));
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end(), port_order);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace kp2
