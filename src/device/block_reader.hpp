#pragma once
// What the memory transfers share (transfer.cpp reads, checked_write.cpp
// writes): the reading of one 64-byte block with its retries and pacing, the
// block's log line, and the failure of a transfer asked to stop. Nothing
// outside the device layer includes this.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "data/memory_image.hpp"
#include "device/handle_link.hpp"

namespace kp2::detail {

// Block dump: [FF, 0, 1A], upper-case hex without leading zeros; PIN bytes
// of the configuration area are masked so PINs never reach the log.
std::string dump_block(std::size_t address, std::span<const std::uint8_t> bytes);

// An address with a printf pattern ("%04X", "0x%04X").
std::string hex4(std::size_t address, const char* format);

bool all_erased(std::span<const std::uint8_t> bytes);

// A transfer asked to stop ends so after its current exchange.
LinkFailure stopped();

// Reads 64-byte blocks for one transfer, with their retries. Every block
// must come back whole: exactly 64 bytes, nothing after them. A block that
// needed a retry is asked again at the old pace (its reply taken no sooner
// than REPLY_WAIT_MS after the command); the next block is read at the
// handle's own pace again.
class BlockReader {
public:
    BlockReader(HandleLink& link, std::stop_token stop) : link_(link), stop_(std::move(stop)) {}

    LinkResult<Bytes> read(std::size_t address);

private:
    LinkStatus settle_unanswered(const std::vector<Exchange>& attempts);
    LinkFailure failure(FailureCause cause, std::string detail);

    HandleLink& link_;
    std::stop_token stop_;
};

}  // namespace kp2::detail
