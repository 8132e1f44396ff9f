#include "device/reply_framing.hpp"

#include <algorithm>
#include <array>

namespace kp2 {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds until(ReplyLine& line, Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::microseconds>(when - line.now());
}

// Appends what has arrived to `into`, up to `cap` bytes in all.
LinkResult<std::size_t> take(ReplyLine& line, Bytes& into, std::size_t cap) {
    std::array<std::uint8_t, READ_PIECE_SIZE> piece{};
    std::size_t total = 0;
    while (into.size() < cap) {
        const std::size_t want = std::min(piece.size(), cap - into.size());
        auto got = line.read(std::span<std::uint8_t>(piece.data(), want));
        if (!got) return unexpected(got.error());
        if (*got == 0) break;
        into.insert(into.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
        total += *got;
    }
    return total;
}

}  // namespace

std::chrono::steady_clock::time_point reply_deadline(const ReplyRule& rule, std::chrono::steady_clock::time_point sent) {
    if (rule.shape == ReplyShape::Answer) return sent + std::chrono::milliseconds(WRITE_ANSWER_DEADLINE_MS);
    const std::size_t asked = rule.shape == ReplyShape::Acknowledge ? 0 : rule.length;
    return sent + std::chrono::milliseconds(REPLY_DEADLINE_MS) + line_time(asked);
}

LinkResult<bool> collect_reply(ReplyLine& line, const ReplyRule& rule, Exchange& ex) {
    using std::chrono::milliseconds;
    const auto sent = ex.sent;
    const auto deadline = reply_deadline(rule, sent);
    const int min_wait = rule.shape == ReplyShape::Exact ? rule.min_wait_ms : std::max(REPLY_WAIT_MS, rule.min_wait_ms);
    const auto earliest_end = sent + milliseconds(min_wait);
    const auto quiet_gap = milliseconds(QUIET_GAP_MS);
    Bytes& reply = ex.reply;
    auto last = sent;

    auto take_now = [&]() -> LinkStatus {
        auto got = take(line, reply, REPLY_CAP);
        if (!got) return unexpected(got.error());
        if (*got) {
            last = line.now();
            if (!ex.first_byte) ex.first_byte = last;
        }
        return {};
    };
    auto wait_until = [&](Clock::time_point when) -> LinkStatus {
        auto ready = line.wait_readable(until(line, when));
        if (!ready) return unexpected(ready.error());
        return {};
    };
    // Collects until the line has been quiet for the gap, not before the
    // earliest end and not past the deadline or the cap; true when the
    // quiet gap ended it. Each time is read before the line is looked at:
    // a thread held back between the two would otherwise take bytes that
    // came meanwhile for silence.
    auto until_quiet = [&]() -> LinkResult<bool> {
        for (;;) {
            const auto now = line.now();
            if (auto took = take_now(); !took) return unexpected(took.error());
            if (reply.size() >= REPLY_CAP) return false;
            if (now - last >= quiet_gap && now >= earliest_end) return true;
            if (now >= deadline) return false;
            if (auto waited = wait_until(std::min(std::max(last + quiet_gap, earliest_end), deadline)); !waited)
                return unexpected(waited.error());
        }
    };

    // Waits until `n` bytes have come, or the reply has not: by the
    // deadline, or, for a reply that began by then, once the line has been
    // quiet for REPLY_DEADLINE_MS after its last byte (and at the latest the
    // time its bytes take plus REPLY_DEADLINE_MS after its first). A reply
    // that began in time is not cut for coming slowly: a busy machine, or an
    // adapter that hands bytes on in packets, may hold its last bytes back
    // past the deadline.
    const auto gap = milliseconds(REPLY_DEADLINE_MS);
    auto until_count = [&](std::size_t n) -> LinkStatus {
        for (;;) {
            const auto now = line.now();
            if (auto took = take_now(); !took) return unexpected(took.error());
            if (reply.size() >= n) return {};
            const auto give_up = ex.first_byte && *ex.first_byte <= deadline
                                     ? std::max(deadline, std::min(last + gap, *ex.first_byte + line_time(n) + gap))
                                     : deadline;
            if (now >= give_up) return {};
            if (auto waited = wait_until(give_up); !waited) return unexpected(waited.error());
        }
    };
    // Exactly `n` bytes, whole when nothing follows them.
    auto exactly = [&](std::size_t n) -> LinkResult<bool> {
        if (auto counted = until_count(n); !counted) return unexpected(counted.error());
        if (reply.size() == n) {
            // Nothing may follow the last byte; the exchange also lasts its
            // least time, watching the line all along.
            for (;;) {
                const auto end = std::max(last + std::chrono::microseconds(FOLLOW_GAP_US), earliest_end);
                const auto now = line.now();
                if (auto took = take_now(); !took) return unexpected(took.error());
                if (reply.size() > n || now >= end) break;
                if (auto waited = wait_until(end); !waited) return unexpected(waited.error());
            }
        }
        if (reply.size() > n) {
            // A reply longer than asked for: take the rest of it too.
            if (auto rest = until_quiet(); !rest) return unexpected(rest.error());
            return false;
        }
        return reply.size() == n;
    };

    switch (rule.shape) {
    case ReplyShape::Exact:
        return exactly(rule.length);
    case ReplyShape::Text:
        if (auto counted = until_count(1); !counted) return unexpected(counted.error());
        if (reply.empty()) return false;
        return until_quiet();
    case ReplyShape::Answer:
        // Its length once the handle has shown it, else a burst that ends
        // in a quiet line.
        if (rule.length) return exactly(rule.length);
        if (auto counted = until_count(1); !counted) return unexpected(counted.error());
        if (reply.empty()) return false;
        return until_quiet();
    case ReplyShape::Acknowledge:
        return until_quiet();
    }
    return false;
}


}  // namespace kp2
