#pragma once
// Moving the handle's memory and setting its clock: the reads and the clock
// in transfer.cpp, the checked writes in checked_write.cpp.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/clock.hpp"
#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "device/handle_link.hpp"

namespace kp2 {

inline constexpr std::size_t READ_BLOCK_SIZE = 64;
inline constexpr int READ_RETRIES = 5;
inline constexpr std::size_t TRIM_MIN_LENGTH = 4160;
inline constexpr std::size_t WRITE_BLOCK_SIZE = 48;
inline constexpr std::size_t WRITE_BLOCK_COUNT = 85;
// Exchanges of the writing part of write_memory: presence check, two short
// writes, the blocks.
inline constexpr std::size_t WRITE_EXCHANGES = 3 + WRITE_BLOCK_COUNT;
// Reads of the read-back that checks the writes: the configuration area.
inline constexpr std::size_t READBACK_EXCHANGES = CONFIG_AREA_SIZE / READ_BLOCK_SIZE;
// Exchanges of one write_memory as its progress counts them: the writing
// part and the read-back (a rewrite of differing blocks comes on top).
inline constexpr std::size_t UPLOAD_EXCHANGES = WRITE_EXCHANGES + READBACK_EXCHANGES;

// What the handle layer says when a block stays empty, and when the handle
// does not answer the presence check before a write: the detail of a
// NotAnswering failure, kept word for word. Nothing decides on them.
inline constexpr const char* READ_EMPTY_BLOCK_ERROR = "peepee poopoo";
inline constexpr const char* NO_ANSWER_ERROR = "oh no eror hlep";

// The failures of the transfers, besides those of the link: a block that
// stays empty or a presence check unanswered (NotAnswering, with the texts
// above), a block that stays short (Other), a stop request honoured after
// the current exchange (Stopped), a write the read-back does not confirm
// (WriteNotConfirmed, with the first differing address).

// Told how far a transfer has come: `done` out of at most `total` (bytes for
// a read, which may stop early; exchanges for a write, its read-back
// included).
using TransferProgress = std::function<void(std::size_t done, std::size_t total)>;

// Reads the settings and users in full and the journal up to its first
// erased 64-byte block. Every block must come back whole: exactly 64 bytes,
// nothing after them. Reads follow each other as fast as the line allows;
// a block that needed a retry is asked again with a pause of REPLY_WAIT_MS
// before its reply is taken, and the blocks after it at the handle's own
// pace again.
// A stop request is honoured between two exchanges.
LinkResult<MemoryImage> read_memory(HandleLink& link, const TransferProgress& progress = {},
                                  std::stop_token stop = {});

// Reads the configuration area alone (addresses 0 to 4095: settings and
// users), the 64 blocks a full read starts with, framed and retried alike.
// Progress counts blocks, out of READBACK_EXCHANGES.
LinkResult<Bytes> read_config_area(HandleLink& link, const TransferProgress& progress = {},
                                 std::stop_token stop = {});

// After a read that stopped at the journal's end: drops the erased records of
// the last 64-byte block, so the journal ends at its last written record.
void trim_journal_tail(MemoryImage& image);

struct MemoryWrite {
    std::uint16_t address;
    Bytes data;
    bool operator==(const MemoryWrite&) const = default;
};

// The writes that bring a configuration area to the handle, in sending
// order: settings bytes 0-7, settings bytes 10-15, then the user table in
// 48-byte blocks. Settings bytes 8 and 9 are never written.
std::vector<MemoryWrite> upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE> config);

// Why a write ended before the handle was seen to hold what was asked, and
// how far it came: `sent` of the `planned` writes had left, or may have
// (a write whose exchange failed), in the list's order (a failure with
// sent == 0 changed nothing on the handle), and the
// handle answered `answered` of them. A handle that answers writes is not
// sent the next one before it answered, so a write it did not answer is the
// last sent; one that does not answer writes (`unanswered_writes`) may have
// taken anything up to `sent`.
struct WriteFailure {
    LinkFailure error;
    std::size_t sent = 0;
    std::size_t planned = 0;
    std::size_t answered = 0;
    bool unanswered_writes = false;
    // What the read-back found, where it ran: 64-byte blocks of the
    // configuration area by number, as the handle holds them now (a block
    // sent a rewrite after its read is not among them).
    std::map<std::size_t, Bytes> read_back = {};
};
using WriteOutcome = Expected<void, WriteFailure>;

// What the handle's configuration area holds after a checked write of
// `writes` that failed as `failure`, when that is certain: `before` (what the
// writes were planned against) where no write that left touched it, and
// what the read-back found elsewhere. Nothing when a block a write that left
// touched was not read back after it (the handle may hold the old bytes, the
// new ones, or some of each).
std::optional<Bytes> config_after_failed_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE> before,
                                               std::span<const MemoryWrite> writes, const WriteFailure& failure);

// What an exchange with the handle leaves known of its configuration area:
// whether it read the area (only then may it have written it), and what the
// area holds at its end when that is certain.
struct ConfigSeen {
    bool read = false;
    std::optional<Bytes> held;
};

// The 64-byte blocks (by number, ascending) that the writes touch.
std::vector<std::size_t> touched_blocks(std::span<const MemoryWrite> writes);

// Exchanges of write_checked for these writes: the presence check, the
// writes and the read-back of the blocks they touch (rewrites come on top).
std::size_t checked_write_exchanges(std::span<const MemoryWrite> writes);

// Sends `writes` (writes of upload_writes(config), in that order), each once
// the handle answered the one before (or, for a handle that does not answer
// writes, after the pause a write needs), then reads back the blocks they touched and
// compares them with the configuration (settings bytes 8 and 9 are the
// handle's own). A planned write whose bytes differ is sent once more and its
// blocks read again; a byte that still differs fails as WriteNotConfirmed
// at its address. A presence check comes first: a handle that does not
// answer it gets nothing. A handle that has answered writes and leaves one
// unanswered fails the write there (NotAnswering). A stop request is
// honoured between two exchanges.
WriteOutcome write_checked(HandleLink& link, std::span<const std::uint8_t, CONFIG_AREA_SIZE> config,
                           std::span<const MemoryWrite> writes, const TransferProgress& progress = {},
                           std::stop_token stop = {});

// Writes the configuration area (exactly the first 4096 bytes of an image),
// then reads the area back and compares bytes 0-7 and 10-4095 (8 and 9 are
// the handle's own). Writes covering a differing byte are sent once more and
// their blocks read again; if a byte still differs the write fails as
// WriteNotConfirmed at the first differing address.
// A stop request is honoured between two exchanges.
LinkStatus write_memory(HandleLink& link, std::span<const std::uint8_t> config, const TransferProgress& progress = {},
                    std::stop_token stop = {});

// Sets the handle's clock. True when the handle answered, false when it
// kept silent; the link's failure when the command could not be sent.
LinkResult<bool> set_clock(HandleLink& link, const ClockBytes& clock);

// The journal read from one of its blocks on: the blocks from `from` up to
// the first erased 64-byte block (not included) or the end of memory, whole
// and in address order; `end` is the address of that erased block, or
// MEMORY_SIZE.
struct JournalBlocks {
    std::size_t from = JOURNAL_OFFSET;
    Bytes bytes;
    std::size_t end = JOURNAL_OFFSET;
};

// Reads the journal from `from` (a block address, JOURNAL_OFFSET or above)
// on, block by block as read_memory reads it. Progress counts blocks read,
// out of those left to the end of memory. A stop request is honoured between
// two exchanges.
LinkResult<JournalBlocks> read_journal_from(HandleLink& link, std::size_t from,
                                            const TransferProgress& progress = {},
                                            std::stop_token stop = {});

// Reads one 64-byte block (at a multiple of 64), framed and retried as the
// blocks of a read are.
LinkResult<Bytes> read_block(HandleLink& link, std::size_t address, std::stop_token stop = {});

}  // namespace kp2
