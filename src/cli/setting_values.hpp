#pragma once
// The handle's settings as kp2ctl names and takes them, for "settings set"
// and for the site's values: a setting's name, its value typed as the
// option's text or its number in the list, and its code in JSON.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kp2::cli {

// Names of the settings for `settings set`, in the order of the settings bytes,
// followed by the administrator PIN. (In JSON the same names are written with
// '_': SETTING_KEYS.)
inline constexpr const char* SETTING_NAMES[] = {"operating-mode", "keypad-format", "reader-format", "access-mode",
                                                "admin-pin"};
inline constexpr const char* SETTING_KEYS[] = {"operating_mode", "keypad_format", "reader_format", "access_mode",
                                               "admin_pin"};
inline constexpr std::size_t ADMIN_PIN_SETTING = 4;

// The number of the setting a name stands for (0-3 the settings bytes,
// ADMIN_PIN_SETTING the administrator PIN), or nothing.
std::optional<std::size_t> setting_index(std::string_view name);

// A value of setting `which` (0-3) as typed: the option's text as the window
// shows it, or its number in the list; nothing when it is neither.
std::optional<std::uint8_t> setting_code(std::size_t which, const std::string& value);

// Why a typed value is none of setting `which` (0-3), with its options:
// "\"x\" is not an option of access-mode; the options are:\n  0  PIN или UID...".
std::string not_an_option_text(const std::string& value, std::size_t which);

// Whether a typed administrator PIN is exactly six decimal digits.
bool is_admin_pin_value(std::string_view value);

// A setting's code in JSON: {"code", "text"}, text null when the code is in
// no position of its list.
nlohmann::json setting_code_json(std::size_t which, std::uint8_t code);

}  // namespace kp2::cli
