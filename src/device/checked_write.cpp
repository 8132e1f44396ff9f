// The checked writes: the write list of a configuration area, each write
// sent once the handle answered the one before, the blocks they touched read
// back and compared, a write that did not take sent once more, and how far a
// write came when it ends part-way.

#include <algorithm>
#include <optional>

#include "device/block_reader.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2 {

using detail::BlockReader;
using detail::dump_block;
using detail::hex4;
using detail::stopped;

std::vector<MemoryWrite> upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE> config) {
    std::vector<MemoryWrite> writes;
    writes.reserve(2 + WRITE_BLOCK_COUNT);
    // The settings around the handle's own bytes.
    writes.push_back({0x0000, Bytes(config.begin(), config.begin() + HANDLE_OWN_OFFSET)});
    const std::size_t after_own = HANDLE_OWN_OFFSET + HANDLE_OWN_SIZE;
    writes.push_back({static_cast<std::uint16_t>(after_own),
                      Bytes(config.begin() + after_own, config.begin() + SETTINGS_SIZE)});
    for (std::size_t k = 0; k < WRITE_BLOCK_COUNT; ++k) {
        std::size_t address = USER_TABLE_OFFSET + WRITE_BLOCK_SIZE * k;
        auto from = config.begin() + static_cast<std::ptrdiff_t>(address);
        writes.push_back({static_cast<std::uint16_t>(address), Bytes(from, from + WRITE_BLOCK_SIZE)});
    }
    return writes;
}

namespace {

// Bytes 8 and 9 of the settings are the handle's own and never written.
bool is_checked(std::size_t address) { return !is_handle_own_byte(address); }

// The first checked address in [from, to) where the handle's bytes differ
// from the configuration, if any.
std::optional<std::size_t> first_difference(std::span<const std::uint8_t> config, std::span<const std::uint8_t> held,
                                            std::size_t from, std::size_t to) {
    for (std::size_t a = from; a < to; ++a) {
        if (is_checked(a) && held[a] != config[a]) return a;
    }
    return std::nullopt;
}

// Sends one write and waits for the handle's answer, where it gives one;
// counts the write into `failure` when it is one of the planned list. Fails
// when a handle that answers writes leaves this one unanswered.
LinkStatus send_write(HandleLink& link, const MemoryWrite& write, WriteFailure* failure = nullptr) {
    if (write.data.size() == WRITE_BLOCK_SIZE) {
        link.log() << hex4(write.address, "%4X") << ": " << dump_block(write.address, write.data) << "\n";
    }
    const auto command = write_command(OP_WRITE, write.address, write.data);
    auto ex = exchange(link, command, reply_rule(command));
    // A write whose exchange failed may have left all the same.
    if (failure) ++failure->sent;
    if (!ex) return unexpected(ex.error());
    if (failure) {
        failure->answered += ex->answered;
        if (!ex->answered && !ex->answer_expected) failure->unanswered_writes = true;
    }
    if (!ex->answered && ex->answer_expected) {
        link.log() << "the handle did not answer the write at " << hex4(write.address, "0x%04X") << "\n";
        return unexpected(link_failure(FailureCause::NotAnswering, NO_ANSWER_ERROR));
    }
    return {};
}

}  // namespace

std::vector<std::size_t> touched_blocks(std::span<const MemoryWrite> writes) {
    std::vector<bool> touched(READBACK_EXCHANGES, false);
    for (const MemoryWrite& write : writes) {
        const std::size_t end = std::min<std::size_t>(write.address + write.data.size(), CONFIG_AREA_SIZE);
        for (std::size_t b = write.address / READ_BLOCK_SIZE; b * READ_BLOCK_SIZE < end; ++b) touched[b] = true;
    }
    std::vector<std::size_t> blocks;
    for (std::size_t b = 0; b < touched.size(); ++b)
        if (touched[b]) blocks.push_back(b);
    return blocks;
}

std::optional<Bytes> config_after_failed_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE> before,
                                               std::span<const MemoryWrite> writes, const WriteFailure& failure) {
    Bytes area(before.begin(), before.end());
    const std::size_t sent = std::min(failure.sent, writes.size());
    for (std::size_t b : touched_blocks(writes.first(sent))) {
        const auto found = failure.read_back.find(b);
        if (found == failure.read_back.end() || found->second.size() != READ_BLOCK_SIZE) return std::nullopt;
    }
    for (const auto& [b, block] : failure.read_back) {
        if (block.size() != READ_BLOCK_SIZE || (b + 1) * READ_BLOCK_SIZE > CONFIG_AREA_SIZE) continue;
        std::copy(block.begin(), block.end(), area.begin() + static_cast<std::ptrdiff_t>(b * READ_BLOCK_SIZE));
    }
    return area;
}

std::size_t checked_write_exchanges(std::span<const MemoryWrite> writes) {
    return 1 + writes.size() + touched_blocks(writes).size();
}

WriteOutcome write_checked(HandleLink& link, std::span<const std::uint8_t, CONFIG_AREA_SIZE> config,
                           std::span<const MemoryWrite> writes, const TransferProgress& progress,
                           std::stop_token stop) {
    WriteFailure failure{{}, 0, writes.size()};
    const auto fail = [&failure, &link](LinkFailure error) -> WriteOutcome {
        failure.error = on_port(std::move(error), link.port_name().value_or(""));
        return unexpected(failure);
    };
    for (const MemoryWrite& write : writes) {
        if (write.address + write.data.size() > CONFIG_AREA_SIZE)
            return fail(link_failure(FailureCause::Other, "write outside the configuration area"));
    }
    const std::size_t total = checked_write_exchanges(writes);
    std::size_t done = 0;
    const auto step = [&] {
        if (progress) progress(++done, total);
    };

    if (stop.stop_requested()) return fail(stopped());
    auto presence = transact(link, command_header(OP_READ, 0x0000, 0x10));
    if (!presence) return fail(presence.error());
    if (presence->empty()) return fail(link_failure(FailureCause::NotAnswering, NO_ANSWER_ERROR));
    step();

    for (const MemoryWrite& write : writes) {
        if (stop.stop_requested()) return fail(stopped());
        if (auto sent = send_write(link, write, &failure); !sent) return fail(sent.error());
        step();
    }

    // The handle's answers to writes say nothing: read the touched blocks back.
    BlockReader reader(link, stop);
    Bytes held(config.begin(), config.end());
    const auto blocks = touched_blocks(writes);
    const auto read_block = [&](std::size_t b) -> LinkStatus {
        if (stop.stop_requested()) return unexpected(stopped());
        const std::size_t address = b * READ_BLOCK_SIZE;
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        std::copy(block->begin(), block->end(), held.begin() + static_cast<std::ptrdiff_t>(address));
        failure.read_back[b] = std::move(block.value());
        return {};
    };
    for (std::size_t b : blocks) {
        if (auto read = read_block(b); !read) return fail(read.error());
        step();
    }
    // The bytes each write carried, as the handle holds them now.
    const auto not_taken = [&](const MemoryWrite& write) {
        return first_difference(config, held, write.address, write.address + write.data.size());
    };
    std::vector<MemoryWrite> again;
    for (const MemoryWrite& write : writes) {
        if (not_taken(write)) again.push_back(write);
    }
    if (again.empty()) return {};

    // Once more for every write that did not take, then read those blocks
    // again. What was read of a block sent a rewrite no longer tells what it
    // holds.
    for (const MemoryWrite& write : again) {
        if (stop.stop_requested()) return fail(stopped());
        for (std::size_t b : touched_blocks(std::span(&write, 1))) failure.read_back.erase(b);
        if (auto sent = send_write(link, write); !sent) return fail(sent.error());
    }
    for (std::size_t b : touched_blocks(again)) {
        if (auto read = read_block(b); !read) return fail(read.error());
    }
    std::optional<std::size_t> differs;
    for (const MemoryWrite& write : again) {
        if (auto at = not_taken(write); at && (!differs || *at < *differs)) differs = at;
    }
    if (differs) {
        LinkFailure not_confirmed = link_failure(FailureCause::WriteNotConfirmed);
        not_confirmed.address = *differs;
        return fail(std::move(not_confirmed));
    }
    return {};
}

LinkStatus write_memory(HandleLink& link, std::span<const std::uint8_t> config, const TransferProgress& progress,
                    std::stop_token stop) {
    // Anything but a whole configuration area would put bytes at the wrong
    // addresses of the handle.
    if (config.size() != CONFIG_AREA_SIZE) {
        return unexpected(link_failure(FailureCause::Other, "configuration area must be " +
                                                                std::to_string(CONFIG_AREA_SIZE) + " bytes, got " +
                                                                std::to_string(config.size())));
    }
    const auto area = config.first<CONFIG_AREA_SIZE>();
    const auto writes = upload_writes(area);
    auto written = write_checked(link, area, writes, progress, std::move(stop));
    if (!written) return unexpected(written.error().error);
    return {};
}

}  // namespace kp2
