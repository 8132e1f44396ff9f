#pragma once
// What the site commands of kp2ctl share: the values of their options, one
// run of a command (the site file opened, answers and failures told as text
// or JSON), and their run functions.

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "device/link_failure.hpp"
#include "site/site.hpp"

namespace kp2::cli {

// The values of the site commands' options and arguments.
struct SiteArgs {
    std::string site;  // --site, or KP2_SITE
    std::string file;  // init FILE, import FILE, export FILE
    std::string name;  // person or door
    std::string door;  // grant/revoke DOOR
    bool all = false;  // grant/revoke --all
    // person add/edit
    std::optional<std::string> new_name, uid, pin, note, text, doors;
    bool all_doors = false, no_all_doors = false;
    // door edit: settings as text ("default" returns to the site's default)
    std::optional<std::string> setting_values[5];
    // sync
    std::optional<std::string> enrol;
    bool adopt = false, erase_drift = false, keep_site_pins = false, keep_clock = false;
    // audit
    std::optional<std::string> person, door_filter, since, until, event, csv, xlsx;
    // set
    std::string setting, value;
};

// One run of a site command: a command's run (its output, its failures,
// with --json also as {"error", "exit"} on standard output when the run
// ends), with the site commands' values and their site file.
class SiteRun : public CommandRun {
public:
    SiteRun(const Options& options, const SiteArgs& args, std::ostream& out, std::ostream& err)
        : CommandRun(options, out, err), args(args) {}

    // A failure of the site: a name that is not there, or a value the site
    // does not take, is a usage error.
    int failed(const site::SiteFailure& failure);

    // The site named by --site (or KP2_SITE); on failure it has been told.
    std::optional<site::Site> open();

    const SiteArgs& args;
};

int run_site_init(SiteRun& run);
int run_site_set(SiteRun& run);
int run_person_add(SiteRun& run);
int run_person_edit(SiteRun& run);
int run_person_remove(SiteRun& run);
int run_person_list(SiteRun& run);
int run_door_add(SiteRun& run);
int run_door_edit(SiteRun& run);
int run_door_remove(SiteRun& run);
int run_door_list(SiteRun& run);
int run_grant(SiteRun& run, bool grant);
int run_site_import(SiteRun& run);
int run_site_export(SiteRun& run);
int run_site_status(SiteRun& run);
int run_site_audit(SiteRun& run);
int run_site_sync(SiteRun& run);

}  // namespace kp2::cli
