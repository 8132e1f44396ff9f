// How a read's reply is judged whole, on a scripted line whose clock moves
// only while the collection waits: the times are exact, whatever the machine
// is doing.

#include <gtest/gtest.h>

#include <vector>

#include "device/reply_framing.hpp"

namespace kp2::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Bytes arriving at given times after the command left.
struct Piece {
    // Offset from the moment the command left. The list has to be in time order, because arrive()
    // stops at the first piece that is not due yet.
    milliseconds at;
    std::size_t count;
};

class ScriptedLine final : public ReplyLine {
public:
    ScriptedLine(Clock::time_point sent, const std::vector<Piece>& pieces) : now_(sent) {
        for (const Piece& p : pieces) pieces_.push_back({sent + p.at, p.count});
    }

    // Hands over what has arrived by now_ and does not wait, so it returns 0 when nothing is
    // pending. The bytes are all 0x5A because only their count is checked.
    LinkResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        arrive();
        const std::size_t n = std::min(buffer.size(), pending_);
        std::fill_n(buffer.begin(), n, std::uint8_t{0x5A});
        pending_ -= n;
        return n;
    }
    // The one place where the clock moves: it jumps to the next piece if that comes within the
    // limit, else to the limit's end. A piece landing exactly on the limit is in time, and a
    // negative limit counts as zero.
    LinkResult<bool> wait_readable(microseconds limit) override {
        arrive();
        if (pending_) return true;
        const auto until = now_ + std::max(limit, microseconds(0));
        if (next_ < pieces_.size() && pieces_[next_].first <= until) {
            now_ = pieces_[next_].first;
            // The piece is not added to pending_ yet. Since now_ is its arrival time, the arrive()
            // of the next read or wait counts it.
            return true;
        }
        now_ = until;
        return false;
    }
    Clock::time_point now() override { return now_; }

private:
    // next_ moves past each piece as it is counted, so repeated calls at the same time add nothing
    // twice.
    void arrive() {
        for (; next_ < pieces_.size() && pieces_[next_].first <= now_; ++next_) pending_ += pieces_[next_].second;
    }

    Clock::time_point now_;
    std::vector<std::pair<Clock::time_point, std::size_t>> pieces_;
    std::size_t next_ = 0;
    std::size_t pending_ = 0;
};

TEST(ReplyFraming, AReadThatBeganInTimeIsWaitedForWhileItKeepsComing) {
    // The deadline of a 64-byte read's first byte: REPLY_DEADLINE_MS plus
    // the 64 bytes on the line (about 267 ms).
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        bool whole;
        // Bytes collected, checked for failures too: a reply of 65 keeps its surplus byte, and one
        // starting at 300 ms, after the 267 ms deadline, leaves none.
        std::size_t taken;
    };
    const std::vector<Case> cases = {
        {"all of it at once", {{milliseconds(1), 64}}, true, 64},
        {"its last bytes held back past the deadline", {{milliseconds(100), 62}, {milliseconds(340), 2}}, true, 64},
        {"begun just in time, ending well after", {{milliseconds(260), 1}, {milliseconds(480), 63}}, true, 64},
        {"held back again and again", {{milliseconds(150), 16}, {milliseconds(300), 16}, {milliseconds(410), 32}},
         true, 64},
        {"a byte short", {{milliseconds(10), 63}}, false, 63},
        {"a byte too many", {{milliseconds(10), 65}}, false, 65},
        {"begun past the deadline", {{milliseconds(300), 64}}, false, 0},
        {"stopped longer than the reply's deadline", {{milliseconds(100), 32}, {milliseconds(100 + 260), 32}}, false,
         32},
        {"trickling on past the time its bytes take and the deadline",
         {{milliseconds(10), 16}, {milliseconds(200), 16}, {milliseconds(390), 32}}, false, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point sent = Clock::time_point() + std::chrono::hours(1);
        ScriptedLine line(sent, c.pieces);
        Exchange ex;
        ex.sent = sent;
        auto whole = collect_reply(line, ReplyRule{ReplyShape::Exact, 64}, ex);
        // Only says that the line did not fail. Whether the reply was whole is the value inside.
        ASSERT_TRUE(whole);
        EXPECT_EQ(*whole, c.whole);
        EXPECT_EQ(ex.reply.size(), c.taken);
    }
}

}  // namespace
}  // namespace kp2::test
