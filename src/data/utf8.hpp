#pragma once
// The one check of UTF-8 text: which bytes form characters. The handle's
// texts, the files people write and the messages that quote them all ask it.

#include <cstddef>
#include <string_view>

namespace kp2 {

// The length (1 to 4) of the UTF-8 character that starts at byte `at` of
// `text`; 0 when none starts there: a stray continuation byte, a lead byte
// cut short or followed by another, an overlong form, a surrogate, a value
// beyond U+10FFFF, or `at` past the end. NUL and control characters are
// characters of length 1.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// Text a person wrote: valid UTF-8 without NUL bytes.
bool is_text(std::string_view bytes);

}  // namespace kp2
