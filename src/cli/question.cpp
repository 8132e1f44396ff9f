/*
 * Prompts on an error stream and matches the typed line against a list of answers, asking again
 * until one fits, the line is empty or the input ends; ask_yes reduces the result to a bool.
 */
#include "cli/question.hpp"

#include <cctype>
#include <ostream>

#include "cli/console.hpp"

namespace kp2::cli {

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values, which UTF-8 bytes have where char is signed, hence
    // the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Blank input leaves here; substr with npos as its start would throw.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool can_ask() { return stdin_is_terminal(); }

std::optional<int> ask(std::ostream& err, const std::string& question, const std::vector<Answer>& answers,
                       int default_value, std::stop_token stop) {
    std::string keys;
    for (const auto& a : answers) {
        const char key = a.value == default_value ? static_cast<char>(std::toupper(static_cast<unsigned char>(a.key)))
                                                  : a.key;
        keys += (keys.empty() ? "" : "/") + std::string(1, key);
    }
    for (;;) {
        err << question << " [" << keys << "] " << std::flush;
        const auto line = read_terminal_line(stop);
        if (!line) {
            err << "\n";
            return std::nullopt;
        }
        // Only the typed side is lowered, so the keys and words in `answers` must be lower case to
        // match.
        const std::string typed = lower(trimmed(*line));
        if (typed.empty()) return default_value;
        for (const auto& a : answers) {
            if (typed == std::string(1, a.key) || typed == a.word) return a.value;
        }
        std::string words;
        for (const auto& a : answers) words += (words.empty() ? "" : ", ") + std::string(1, a.key) + " (" + a.word + ")";
        err << "Answer " << words << ".\n";
    }
}

bool ask_yes(std::ostream& err, const std::string& question, std::stop_token stop) {
    // End of input and a stop both count as no; a caller that must tell them apart checks its
    // token, as Session::write does.
    return ask(err, question, {{'y', "yes", 1}, {'n', "no", 0}}, 0, std::move(stop)).value_or(0) == 1;
}

}  // namespace kp2::cli
