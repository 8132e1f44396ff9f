// Reading one 64-byte block for a transfer, and the helpers every transfer
// logs and fails with.

#include "device/block_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "data/hex.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::detail {

std::string dump_block(std::size_t address, std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += is_pin_byte(address + i) ? "**" : hex_byte_upper_short(bytes[i]);
    }
    return out + "]";
}

std::string hex4(std::size_t address, const char* format) {
    char text[8];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(address));
    return text;
}

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

LinkFailure stopped() { return link_failure(FailureCause::Stopped); }

LinkResult<Bytes> BlockReader::read(std::size_t address) {
    const auto command = command_header(OP_READ, static_cast<std::uint16_t>(address), READ_BLOCK_SIZE);
    std::vector<Exchange> attempts;
    for (int retry = 0;; ++retry) {
        if (retry > 0) {
            link_.log() << "Retrying " << hex4(address, "%04X") << ": prev got " << attempts.back().reply.size()
                        << " bytes\n";
            if (stop_.stop_requested()) return unexpected(stopped());
        }
        // A handle that needed a retry may need the time: the block is asked
        // again at the old pace, the reply taken no sooner than REPLY_WAIT_MS
        // after the command. Once it came whole, the next block is read at
        // the handle's own pace again.
        ReplyRule rule{ReplyShape::Exact, READ_BLOCK_SIZE, retry > 0 ? REPLY_WAIT_MS : 0};
        auto ex = exchange(link_, command, rule);
        if (!ex) return unexpected(ex.error());
        attempts.push_back(std::move(ex.value()));
        if (attempts.back().whole || retry == READ_RETRIES) break;
    }
    Exchange& last = attempts.back();
    if (last.reply.empty()) return unexpected(failure(FailureCause::NotAnswering, READ_EMPTY_BLOCK_ERROR));
    // A block of the wrong length would shift everything after it, so a
    // read that cannot get it whole fails rather than deliver that image.
    if (!last.whole) {
        return unexpected(failure(FailureCause::Other, "block " + hex4(address, "0x%04X") + " stayed " +
                                                           std::to_string(last.reply.size()) + " bytes long"));
    }
    if (auto settled = settle_unanswered(attempts); !settled) return unexpected(settled.error());
    return std::move(last.reply);
}

// An attempt that got no byte at all, not even while the line was waited
// quiet after it, may still be answered, later than the link waits: the
// whole reply taken at the end may have been that late answer (the same
// command, so the same bytes), and then the answer to a later attempt is
// still to come. Before the next block's command, the link waits until the
// bytes of all such attempts have come or the line has stayed quiet for
// longer than the latest answer took.
LinkStatus BlockReader::settle_unanswered(const std::vector<Exchange>& attempts) {
    constexpr int UNANSWERED_MARGIN_MS = 100;
    std::size_t unanswered = 0;
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (std::size_t j = 0; j + 1 < attempts.size(); ++j) {
        if (!attempts[j].reply.empty() || attempts[j + 1].discarded != 0) continue;
        ++unanswered;
        if (!earliest) earliest = attempts[j].sent;
    }
    if (!unanswered || !attempts.back().first_byte) return {};
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*attempts.back().first_byte - *earliest);
    auto settled =
        settle_line(link_, took + std::chrono::milliseconds(UNANSWERED_MARGIN_MS), unanswered * READ_BLOCK_SIZE);
    if (!settled) return unexpected(settled.error());
    return {};
}

LinkFailure BlockReader::failure(FailureCause cause, std::string detail) {
    return on_port(link_failure(cause, std::move(detail)), link_.port_name().value_or(""));
}

}  // namespace kp2::detail
