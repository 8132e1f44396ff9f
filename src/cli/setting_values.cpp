/*
 * Turns what a user types about a handle's setting into the number and byte code the handle keeps,
 * and a code back into JSON. A name goes through setting_index first; its result picks the option
 * list that setting_code searches, and not_an_option_text words the refusal when nothing matches.
 * The administrator PIN has no option list, so it has its own check, is_admin_pin_value.
 */
#include "cli/setting_values.hpp"

#include <algorithm>
#include <iterator>

#include "data/settings.hpp"

namespace kp2::cli {

std::optional<std::size_t> setting_index(std::string_view name) {
    // The table holds C strings, but comparing them with a string_view compares characters, not
    // pointers.
    const auto at = std::find(std::begin(SETTING_NAMES), std::end(SETTING_NAMES), name);
    if (at == std::end(SETTING_NAMES)) return std::nullopt;
    return static_cast<std::size_t>(at - std::begin(SETTING_NAMES));
}

std::optional<std::uint8_t> setting_code(std::size_t which, const std::string& value) {
    const SettingOptions options = setting_options();
    const auto& list = options.lists[which];
    if (auto at = std::find(list.begin(), list.end(), value); at != list.end())
        return static_cast<std::uint8_t>(at - list.begin());
    // A number is a single digit inside the list: with four options "3" gives 3, while "4" and
    // "03" give nothing.
    if (value.size() == 1 && value[0] >= '0' && static_cast<std::size_t>(value[0] - '0') < list.size())
        return static_cast<std::uint8_t>(value[0] - '0');
    return std::nullopt;
}

std::string not_an_option_text(const std::string& value, std::size_t which) {
    const SettingOptions options = setting_options();
    const auto& list = options.lists[which];
    std::string text = "\"" + value + "\" is not an option of " + SETTING_NAMES[which] + "; the options are:";
    for (std::size_t i = 0; i < list.size(); ++i) text += "\n  " + std::to_string(i) + "  " + list[i];
    return text;
}

bool is_admin_pin_value(std::string_view value) {
    // The range test also refuses the bytes of non-ASCII digits.
    return value.size() == HandleSettings::ADMIN_PIN_SIZE &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json setting_code_json(std::size_t which, std::uint8_t code) {
    const SettingOptions options = setting_options();
    const auto& list = options.lists[which];
    return nlohmann::json{{"code", code},
                          {"text", code < list.size() ? nlohmann::json(list[code]) : nlohmann::json(nullptr)}};
}

}  // namespace kp2::cli
