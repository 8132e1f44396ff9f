// One run of a site command.

#include "cli/site_cli.hpp"

namespace kp2::cli {

int SiteRun::failed(const site::SiteFailure& failure) {
    // A name that is not there, or a value the site does not take, is the
    // user's to mend like any usage error.
    const bool usage_error = failure.cause == site::SiteError::Invalid;
    return fail(failure.detail, usage_error ? EXIT_USAGE : EXIT_FAILED);
}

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
    if (const std::size_t merged = site->merged_events(); merged > 0) {
        err << "kp2ctl: note: the site file was brought up to this version; " << merged
            << (merged == 1 ? " event that had been stored twice (one handle's record under two doors) is"
                            : " events that had been stored twice (one handle's records under two doors) are")
            << " kept once\n";
    }
    return std::move(*site);
}

}  // namespace kp2::cli
