#pragma once
// Collecting one reply by its ReplyRule (see handle_link.hpp), apart from the
// serial port: the rules need only a line that hands over the bytes that have
// arrived, waits for more, and tells the time. The link collects from its
// serial port and the steady clock; a scripted line with a clock of its own
// drives the same code from a byte stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/result.hpp"
#include "device/handle_link.hpp"

namespace kp2 {

class ReplyLine {
public:
    virtual ~ReplyLine() = default;
    // Takes up to buffer.size() bytes that have already arrived; 0 when
    // nothing is there.
    virtual LinkResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Waits until input is there (true) or `limit` has passed (false).
    virtual LinkResult<bool> wait_readable(std::chrono::microseconds limit) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// When a reply by `rule` to a command that left at `sent` must have come.
std::chrono::steady_clock::time_point reply_deadline(const ReplyRule& rule, std::chrono::steady_clock::time_point sent);

// Collects the reply to a command that left at `ex.sent` into `ex.reply`
// (and `ex.first_byte`); tells whether it came whole by the rule.
LinkResult<bool> collect_reply(ReplyLine& line, const ReplyRule& rule, Exchange& ex);

}  // namespace kp2
