#include "ui/demo.hpp"

#include <algorithm>
#include <cstring>

namespace kp2::ui {

sim::SimOptions demo_options(std::size_t users, std::size_t journal_records) {
    sim::SimOptions options;
    options.memory = sim::demo_memory(users, journal_records);
    // The users come first in the table, so they are seen at once.
    std::size_t next = 0;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        auto entry = options.memory.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(i));
        if (std::all_of(entry, entry + ENTRY_SIZE, [](std::uint8_t b) { return b == ERASED_BYTE; })) continue;
        if (i != next) {
            std::swap_ranges(entry, entry + ENTRY_SIZE,
                             options.memory.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(next)));
        }
        ++next;
    }
    options.info_text = DEMO_INFO_TEXT;
    options.custom_text = Bytes(64, ERASED_BYTE);
    const std::size_t length = std::min<std::size_t>(std::strlen(DEMO_CUSTOM_TEXT), 64);
    std::copy_n(DEMO_CUSTOM_TEXT, length, options.custom_text.begin());
    return options;
}

Expected<std::unique_ptr<sim::HandleSim>, std::string> start_demo_handle(sim::SimOptions options) {
    return sim::HandleSim::start(std::move(options));
}

HandleLink::PortLister only_port(std::string path) {
    return [path = std::move(path)]() -> PortList { return std::vector<std::string>{path}; };
}

Expected<std::string, std::string> DemoOffer::start() {
    std::lock_guard lock(mutex_);
    if (handle_) return port_;
    auto started = start_demo_handle();
    if (!started) return unexpected(started.error());
    handle_ = std::move(*started);
    port_ = handle_->port_path();
    return port_;
}

HandleLink::PortLister DemoOffer::with_demo_port(HandleLink::PortLister system) {
    return [this, system = std::move(system)]() -> PortList {
        PortList listed = system();
        std::string demo;
        {
            std::lock_guard lock(mutex_);
            demo = port_;
        }
        if (demo.empty()) return listed;
        std::vector<std::string> ports = listed ? *listed : std::vector<std::string>{};
        if (std::find(ports.begin(), ports.end(), demo) == ports.end()) ports.push_back(demo);
        return ports;
    };
}

}  // namespace kp2::ui
