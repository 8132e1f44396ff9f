#pragma once
// What the site file's own sources share: failures made in one form, and
// the database's failures turned into the site's.

#include <string>
#include <string_view>

#include "data/csv_text.hpp"
#include "site/site.hpp"

namespace kp2::site::detail {

inline SiteFailure failure(SiteError cause, std::string detail) { return SiteFailure{cause, std::move(detail)}; }
// A failure about one field of a person (`other`: see SiteFailure).
inline SiteFailure field_failure(SiteError cause, SiteField field, std::string detail, std::string other = {}) {
    return SiteFailure{cause, std::move(detail), field, std::move(other)};
}

inline std::string lower(std::string_view text) { return ascii_lower(text); }

// Six decimal digits.
bool is_admin_pin(const std::string& pin);

}  // namespace kp2::site::detail

// Returns the site's failure from the function when a database step fails.
#define KP2_SQL(expr)                                                                               \
    do {                                                                                            \
        if (auto kp2_done = (expr); !kp2_done) return unexpected(storage_failure(kp2_done.error())); \
    } while (false)
