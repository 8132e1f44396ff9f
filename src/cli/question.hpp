#pragma once
// Questions at the terminal, as package tools ask them: what changes, then
// a prompt on standard error ("Write it? [y/N] ") answered by a line typed
// on standard input. Only asked when standard input is a terminal; a script
// (input from a pipe, a file or nothing) gets the refusal and its flag.

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kp2::cli {

// One answer: its key ('y'), its word ("yes"), and what it stands for.
struct Answer {
    char key = 0;
    std::string word;
    int value = 0;
};

// Whether a question can be asked (standard input is a terminal).
bool can_ask();

// Asks `question` followed by the keys ("[y/N]", the default's in upper
// case) until a key or word of `answers` (any case) or an empty line (the
// default) is typed. Nothing at the end of the input or once `stop` is
// asked (Ctrl-C).
std::optional<int> ask(std::ostream& err, const std::string& question, const std::vector<Answer>& answers,
                       int default_value, std::stop_token stop);

// "Write it? [y/N] ": true only for yes.
bool ask_yes(std::ostream& err, const std::string& question, std::stop_token stop);

}  // namespace kp2::cli
