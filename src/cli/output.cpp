/*
 * Formats what commands print: the free functions keep no state, while a ProgressBar remembers the
 * widest line it drew so that later draws and end can blank it.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <ostream>

namespace kp2::cli {

namespace {

constexpr std::size_t BAR_WIDTH = 30;

}  // namespace

using nlohmann::json;

// The default error handler would throw on invalid UTF-8, and ~CommandRun calls this, where an
// escaping exception ends the program.
std::string dump_json(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

std::string shown_pin(const std::string& pin, bool show) { return show || pin.empty() ? pin : MASKED_PIN; }

json pin_json(const std::string& pin, bool show) {
    // Tested before `show`, so a missing PIN is null, not an empty string.
    if (pin.empty()) return nullptr;
    if (show) return pin;
    return json{{"set", true}};
}

json text_json(const std::optional<std::string>& text) { return text && !text->empty() ? json(*text) : json(nullptr); }

// Skips continuation bytes (10xxxxxx): "é", bytes C3 A9, counts as one.
std::size_t text_columns(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = text_columns(text); n < width; ++n) out += ' ';
    return out;
}

void ProgressBar::draw(std::string_view label, std::size_t done, std::size_t total) {
    if (total == 0) return;
    // Integer division rounds down: 999 of 1000 gives 29 marks and 99%, so a full bar means the
    // total was reached.
    const std::size_t filled = std::min(BAR_WIDTH, done * BAR_WIDTH / total);
    const std::string line = std::string(label) + " [" + std::string(filled, '#') +
                             std::string(BAR_WIDTH - filled, ' ') + "] " +
                             std::to_string(std::min<std::size_t>(100, done * 100 / total)) + "%";
    // A shorter line (another stage's label) wipes the rest of the longer one.
    const std::size_t width = text_columns(line);
    err_ << "\r" << padded(line, drawn_) << std::flush;
    drawn_ = std::max(drawn_, width);
    label_ = label;
}

void ProgressBar::end(bool complete) {
    if (!drawn_) return;
    if (complete) {
        // No padding needed: the last draw already blanked any longer line, and "100%" is the
        // widest percentage.
        err_ << "\r" << label_ << " [" << std::string(BAR_WIDTH, '#') << "] 100%\n" << std::flush;
    } else {
        err_ << "\r" << std::string(drawn_, ' ') << "\r" << std::flush;
    }
    drawn_ = 0;
}

}  // namespace kp2::cli
