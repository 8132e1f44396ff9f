#pragma once
// The demo: three simulated handles served in-process (on pseudo-terminals,
// named pipes on Windows), the doors of a small office (an office door, a
// server room, a warehouse), each with its own custom text, users and
// journal; and the demo site that knows them, made on request in a fresh
// temporary folder.

#include <QTemporaryDir>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "data/result.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"

namespace kp2::ui {

// One demo door: its name in the demo site, the custom text its handle
// holds (which recognises it), and how many journal records it holds.
struct DemoDoor {
    const char* name;
    const char* text;
    std::size_t journal_records;
};
inline constexpr std::array<DemoDoor, 3> DEMO_DOORS = {{
    {"Офис", "Демо: офис, 2 этаж", 300},
    {"Серверная", "Демо: серверная", 120},
    {"Склад", "Демо: склад", 200},
}};

// The first door's handle, the one the window takes first.
inline constexpr std::size_t DEMO_USERS = 8;
inline constexpr std::size_t DEMO_JOURNAL_RECORDS = 300;
inline constexpr const char* DEMO_INFO_TEXT = "KP-2 demo, fw 1.0";
inline constexpr const char* DEMO_CUSTOM_TEXT = DEMO_DOORS[0].text;
// The demo site's file (its name is the site's name).
inline constexpr const char* DEMO_SITE_FILE = "Демо-объект.kp2site";

// The handle of demo door `door`: `users` users in the first entries (the
// door's people first, then made-up users when more are asked for than the
// door has people), `journal_records` journal records naming them, its
// custom text.
sim::SimOptions demo_door_options(std::size_t door, std::size_t users, std::size_t journal_records);
sim::SimOptions demo_door_options(std::size_t door);

// The first door's handle, with `users` users and `journal_records` journal
// records.
sim::SimOptions demo_options(std::size_t users = DEMO_USERS, std::size_t journal_records = DEMO_JOURNAL_RECORDS);

Expected<std::unique_ptr<sim::HandleSim>, std::string> start_demo_handle(sim::SimOptions options = demo_options());

// A port lister that offers only the simulator's port.
HandleLink::PortLister only_port(std::string path);

// Makes the demo site at `path` (a new file): the demo doors, recognised by
// their handles' custom texts, and the demo people with the doors they may
// open. Everyone a demo handle holds is a person of the site with access to
// that door, so its first visit finds them and takes nothing for drift; one
// person is not on the office handle yet, so that visit has a user to add.
Expected<void, std::string> create_demo_site(const std::string& path);

// The demo kp2-config offers when it finds no handle (and kp2-config-demo
// takes at once): the three demo handles, started on the first start() and
// kept until the program ends, their ports listed after the system's from
// then on (so "Обновить" finds them again); and the demo sites, each in a
// temporary folder removed when the program ends. Outlives the link and the
// window that use it.
class DemoOffer {
public:
    DemoOffer() = default;
    DemoOffer(const DemoOffer&) = delete;
    DemoOffer& operator=(const DemoOffer&) = delete;

    // The demo handles' ports, in the order of DEMO_DOORS, with their doors'
    // names (started now, or already running), or why they did not start.
    Expected<app::DemoStarted, std::string> start();
    // `system`'s ports, then the demo handles' once they run. Called on the
    // link's thread.
    HandleLink::PortLister with_demo_ports(HandleLink::PortLister system);
    // A new demo site in a fresh temporary folder: its file, or why it could
    // not be made.
    Expected<std::string, std::string> make_site();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<sim::HandleSim>> handles_;
    std::vector<std::string> ports_;
    std::vector<std::unique_ptr<QTemporaryDir>> site_folders_;
};

}  // namespace kp2::ui
