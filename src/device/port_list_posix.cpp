// Port enumeration on POSIX systems through libserialport, which knows their
// ways of listing serial devices (port_list_win32.cpp reads the registry).

#include <libserialport.h>

#include "device/handle_link.hpp"

namespace kp2 {

PortList system_ports() {
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return std::nullopt;
    std::vector<std::string> names;
    for (sp_port** p = list; p && *p; ++p) {
        if (const char* name = sp_get_port_name(*p)) names.emplace_back(name);
    }
    sp_free_port_list(list);
    return names;
}

}  // namespace kp2
