// Reading the handle's memory (the whole of it, the configuration area, the
// journal from a block on) and setting its clock. The checked writes are in
// checked_write.cpp; the reading of one block in block_reader.cpp.

#include "device/transfer.hpp"

#include "data/hex.hpp"
#include "device/block_reader.hpp"
#include "device/commands.hpp"

namespace kp2 {

using detail::all_erased;
using detail::BlockReader;
using detail::dump_block;
using detail::hex4;
using detail::stopped;

namespace {

// Reads the blocks from address 0 upward, one by one with their dump lines,
// handing each to `take`, which says whether to go on.
template <class Take>
LinkStatus read_blocks(HandleLink& link, std::size_t end, const std::stop_token& stop, Take take) {
    BlockReader reader(link, stop);
    for (std::size_t address = 0; address < end; address += READ_BLOCK_SIZE) {
        // The token is looked at before each block, so a stop ends the run as a failure and the
        // blocks already taken are not returned to the caller's caller.
        if (stop.stop_requested()) return unexpected(stopped());
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
        // Ending early through `take` still returns success. A caller that needs to know the
        // difference must note it itself, as read_memory does with `ended`.
        if (!take(address, *block)) break;
    }
    return {};
}

}  // namespace

LinkResult<MemoryImage> read_memory(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
    MemoryImage image;
    image.reserve(MEMORY_SIZE);
    bool ended = false;
    // Erased blocks below JOURNAL_OFFSET are kept, since each byte's index in the image must equal
    // its address on the handle. The erased journal block itself is not appended, so the image
    // then ends with the block before it.
    auto read = read_blocks(link, MEMORY_SIZE, stop, [&](std::size_t address, const Bytes& block) {
        // The first erased block of the journal marks its end.
        if (address >= JOURNAL_OFFSET && all_erased(block)) {
            ended = true;
            return false;
        }
        image.insert(image.end(), block.begin(), block.end());
        if (progress) progress(image.size(), MEMORY_SIZE);
        return true;
    });
    if (!read) return unexpected(read.error());
    if (ended) {
        trim_journal_tail(image);
        return image;
    }
    // Reached only when no erased journal block turned up: the image holds MEMORY_SIZE bytes, is
    // left untrimmed, and front() has a byte to return.
    link.log() << "len:" << image.size() << "\n" << hex_byte_upper_short(image.front()) << "\n";
    return image;
}

LinkResult<Bytes> read_config_area(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
    Bytes area;
    area.reserve(CONFIG_AREA_SIZE);
    auto read = read_blocks(link, CONFIG_AREA_SIZE, stop, [&](std::size_t, const Bytes& block) {
        area.insert(area.end(), block.begin(), block.end());
        // Dividing the size turns bytes into blocks: 64 bytes report 1, and the full 4096 report
        // 64, which equals READBACK_EXCHANGES.
        if (progress) progress(area.size() / READ_BLOCK_SIZE, READBACK_EXCHANGES);
        return true;
    });
    if (!read) return unexpected(read.error());
    return area;
}

void trim_journal_tail(MemoryImage& image) {
    // 4160 is the 4096-byte configuration area plus one block; anything shorter is left alone, so
    // user data is not taken for journal records.
    if (image.size() < TRIM_MIN_LENGTH) return;
    // The block is copied out before the resize destroys it, then its written records are put back
    // one by one. ENTRY_SIZE must divide 64, or the last span would run past the copy.
    Bytes tail(image.end() - READ_BLOCK_SIZE, image.end());
    image.resize(image.size() - READ_BLOCK_SIZE);
    for (std::size_t at = 0; at < tail.size(); at += ENTRY_SIZE) {
        std::span<const std::uint8_t> record(tail.data() + at, ENTRY_SIZE);
        if (!all_erased(record)) image.insert(image.end(), record.begin(), record.end());
    }
}

LinkResult<bool> set_clock(HandleLink& link, const ClockBytes& clock) {
    // Collected like every write's answer: waited for where this handle
    // answers the command, up to the deadline.
    const Bytes command = write_command(OP_SET_CLOCK, 0x0000, clock);
    auto answer = exchange(link, command, reply_rule(command));
    if (!answer) return unexpected(answer.error());
    // Silence is a result, not an error: an empty reply gives false, and any reply at all gives
    // true whatever its bytes.
    return !answer->reply.empty();
}

LinkResult<JournalBlocks> read_journal_from(HandleLink& link, std::size_t from, const TransferProgress& progress,
                                            std::stop_token stop) {
    // `from` equal to MEMORY_SIZE passes: the loop then does not run, and the result has no bytes
    // and `end` at MEMORY_SIZE.
    if (from < JOURNAL_OFFSET || from > MEMORY_SIZE || from % READ_BLOCK_SIZE != 0) {
        return unexpected(link_failure(FailureCause::Other, "the journal has no block at " + hex4(from, "0x%04X")));
    }
    // `end` starts at MEMORY_SIZE and is lowered only when an erased block is found, so a full
    // journal needs no special case.
    JournalBlocks journal{from, {}, MEMORY_SIZE};
    BlockReader reader(link, stop);
    const std::size_t total = (MEMORY_SIZE - from) / READ_BLOCK_SIZE;
    for (std::size_t address = from; address < MEMORY_SIZE; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(stopped());
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
        // Reported before the erased test, so the closing erased block counts as read although its
        // bytes are not kept.
        if (progress) progress((address - from) / READ_BLOCK_SIZE + 1, total);
        if (all_erased(*block)) {
            journal.end = address;
            break;
        }
        journal.bytes.insert(journal.bytes.end(), block->begin(), block->end());
    }
    return journal;
}

LinkResult<Bytes> read_block(HandleLink& link, std::size_t address, std::stop_token stop) {
    // Unlike read_journal_from, this refuses MEMORY_SIZE itself, because a block must exist at the
    // address.
    if (address % READ_BLOCK_SIZE != 0 || address >= MEMORY_SIZE) {
        return unexpected(link_failure(FailureCause::Other, "no block at " + hex4(address, "0x%04X")));
    }
    if (stop.stop_requested()) return unexpected(stopped());
    BlockReader reader(link, stop);
    auto block = reader.read(address);
    if (!block) return unexpected(block.error());
    link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
    return block;
}

}  // namespace kp2
