#pragma once
// How kp2ctl shows what it has: JSON as every command writes it, PINs masked
// or shown, columns of UTF-8 text, and the progress bar of a transfer on
// standard error.

#include <cstddef>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kp2::cli {

inline constexpr const char* MASKED_PIN = "******";

// JSON as kp2ctl writes it: indented by two, bytes that are no UTF-8 replaced.
std::string dump_json(const nlohmann::json& j);

// A PIN as shown: ****** unless PINs are shown; empty when there is none.
std::string shown_pin(const std::string& pin, bool show);
// A PIN in JSON: null when there is none, {"set": true} unless PINs are shown.
nlohmann::json pin_json(const std::string& pin, bool show);
// A text in JSON: null when there is none or it is empty.
nlohmann::json text_json(const std::optional<std::string>& text);

// Width of a UTF-8 text on a terminal, one column per character; the text
// padded with spaces to a width.
std::size_t text_columns(std::string_view text);
std::string padded(std::string_view text, std::size_t width);

// The bar of a transfer, redrawn on its line of standard error:
// "Reading the handle's memory [#########        ] 30%".
class ProgressBar {
public:
    explicit ProgressBar(std::ostream& err) : err_(err) {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void draw(std::string_view label, std::size_t done, std::size_t total);
    // A bar that ended well is drawn full and kept on its line; otherwise it
    // is wiped for the message that follows. Nothing when none was drawn.
    void end(bool complete);

private:
    std::ostream& err_;
    std::size_t drawn_ = 0;  // columns of the bar on its line; 0: none drawn
    std::string label_;
};

}  // namespace kp2::cli
