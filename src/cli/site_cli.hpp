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
    bool adopt = false, keep_clock = false;
    // audit
    std::optional<std::string> person, door_filter, since, until, event, csv, xlsx;
    // set
    std::string setting, value;
};

// One run of a site command: its output, its failures (with --json also as
// {"error", "exit"} on standard output when the run ends).
class SiteRun {
public:
    SiteRun(const Options& options, const SiteArgs& args, std::ostream& out, std::ostream& err);
    ~SiteRun();
    SiteRun(const SiteRun&) = delete;
    SiteRun& operator=(const SiteRun&) = delete;

    int fail(const std::string& message, int status = EXIT_FAILED);
    int usage(const std::string& message) { return fail(message, EXIT_USAGE); }
    int failed(const site::SiteFailure& failure);
    // After a stop request: 128 + the signal.
    int interrupted(const std::string& message);
    void answer(const nlohmann::json& j);
    void details(nlohmann::json j) { details_ = std::move(j); }
    // The exit status of the last failure.
    int status() const { return status_; }

    // The site named by --site (or KP2_SITE); on failure it has been told.
    std::optional<site::Site> open();

    const Options& options;
    const SiteArgs& args;
    std::ostream& out;
    std::ostream& err;

private:
    std::vector<std::string> errors_;
    int status_ = EXIT_OK;
    nlohmann::json details_;
};

std::string dump_json(const nlohmann::json& j);
// A PIN as shown: ****** unless PINs are shown; JSON: {"set": true}.
std::string shown_pin(const std::string& pin, bool show);
nlohmann::json pin_json(const std::string& pin, bool show);
// Width of a UTF-8 text on a terminal; the text padded to a width.
std::string padded(std::string_view text, std::size_t width);
std::size_t text_columns(std::string_view text);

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
