#include "ui/demo.hpp"

#include <algorithm>
#include <cstring>

namespace kp2::ui {

sim::SimOptions demo_options(std::size_t users, std::size_t journal_records) {
    sim::SimOptions options;
    options.memory = sim::demo_memory(users, journal_records);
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

}  // namespace kp2::ui
