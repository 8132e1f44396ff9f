#pragma once
// The demo handle: the project's handle simulator, served in-process on a
// pseudo-terminal, with a handful of users, a few hundred journal events and
// a custom text.

#include <cstddef>
#include <memory>
#include <string>

#include "data/result.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"

namespace kp2::ui {

inline constexpr std::size_t DEMO_USERS = 8;
inline constexpr std::size_t DEMO_JOURNAL_RECORDS = 300;
inline constexpr const char* DEMO_INFO_TEXT = "KP-2 demo, fw 1.0";
inline constexpr const char* DEMO_CUSTOM_TEXT = "Demo: office door, floor 2";

sim::SimOptions demo_options(std::size_t users = DEMO_USERS, std::size_t journal_records = DEMO_JOURNAL_RECORDS);

Expected<std::unique_ptr<sim::HandleSim>, std::string> start_demo_handle(sim::SimOptions options = demo_options());

// A port lister that offers only the simulator's port.
HandleLink::PortLister only_port(std::string path);

}  // namespace kp2::ui
