// One run of a site command, and the helpers the site commands share.

#include "cli/site_cli.hpp"

#include <algorithm>
#include <ostream>

namespace kp2::cli {

using nlohmann::json;

std::string dump_json(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

std::string shown_pin(const std::string& pin, bool show) { return show || pin.empty() ? pin : "******"; }

json pin_json(const std::string& pin, bool show) {
    if (pin.empty()) return nullptr;
    if (show) return pin;
    return json{{"set", true}};
}

std::size_t text_columns(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = text_columns(text); n < width; ++n) out += ' ';
    return out;
}

SiteRun::SiteRun(const Options& options, const SiteArgs& args, std::ostream& out, std::ostream& err)
    : options(options), args(args), out(out), err(err) {}

SiteRun::~SiteRun() {
    if (!options.json || errors_.empty()) return;
    std::string message;
    for (const auto& e : errors_) message += (message.empty() ? "" : "; ") + e;
    json j = details_.is_object() ? details_ : json::object();
    j["error"] = message;
    j["exit"] = status_;
    out << dump_json(j) << "\n";
}

int SiteRun::fail(const std::string& message, int status) {
    err << "kp2ctl: " << message << "\n";
    errors_.push_back(message);
    status_ = status;
    return status;
}

int SiteRun::failed(const site::SiteFailure& failure) {
    // A name that is not there, or a value the site does not take, is the
    // user's to mend like any usage error.
    const bool usage_error = failure.cause == site::SiteError::Invalid;
    return fail(failure.detail, usage_error ? EXIT_USAGE : EXIT_FAILED);
}

int SiteRun::interrupted(const std::string& message) {
    const int signal_number = options.stop_signal ? options.stop_signal() : 0;
    return fail("interrupted; " + message, 128 + (signal_number ? signal_number : 2));
}

void SiteRun::answer(const json& j) { out << dump_json(j) << "\n"; }

std::optional<site::Site> SiteRun::open() {
    if (args.site.empty()) {
        usage("no site file: name it with --site FILE before the command, or set KP2_SITE");
        return std::nullopt;
    }
    auto site = site::Site::open(args.site);
    if (!site) {
        failed(site.error());
        return std::nullopt;
    }
    return std::move(*site);
}

}  // namespace kp2::cli
