#pragma once
// The demo handle: the project's handle simulator, served in-process on a
// pseudo-terminal, with a handful of users, a few hundred journal events and
// a custom text.

#include <cstddef>
#include <memory>
#include <mutex>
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

// The demo handle kp2-config offers when it finds no handle: started on the
// first start() and kept until the program ends, its port listed after the
// system's from then on (so "Обновить" finds it again). Outlives the link and
// the window that use it.
class DemoOffer {
public:
    DemoOffer() = default;
    DemoOffer(const DemoOffer&) = delete;
    DemoOffer& operator=(const DemoOffer&) = delete;

    // The demo handle's port (started now, or already running), or why it
    // did not start.
    Expected<std::string, std::string> start();
    // `system`'s ports, then the demo handle's once it runs. Called on the
    // link's thread.
    HandleLink::PortLister with_demo_port(HandleLink::PortLister system);

private:
    std::mutex mutex_;
    std::unique_ptr<sim::HandleSim> handle_;
    std::string port_;
};

}  // namespace kp2::ui
