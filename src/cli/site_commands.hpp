#pragma once
// kp2ctl's site commands: "kp2ctl --site FILE site ..." (or KP2_SITE), the
// roster, visits of the handles, status and audit.

#include <functional>

#include "cli/commands.hpp"

namespace CLI {
class App;
}

namespace kp2::cli {

// Adds the global --site option and the "site" command group to the
// program; the chosen command's run is put into `action`.
void add_site_commands(CLI::App& app, Options& options, std::function<int()>& action);

}  // namespace kp2::cli
