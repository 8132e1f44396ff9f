#include "device/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "data/hex.hpp"
#include "device/commands.hpp"

namespace kp2 {

namespace {

// PIN digits live in bytes 10 to 15 of the settings and of every user entry.
bool is_pin_byte(std::size_t address) { return address < CONFIG_AREA_SIZE && address % ENTRY_SIZE >= 10; }

// Block dump: [FF, 0, 1A], upper-case hex without leading zeros; PIN bytes
// of the configuration area are masked so PINs never reach the log.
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

}  // namespace

namespace {

// Reads 64-byte blocks for one transfer, with the retries and the pacing
// that the transfer has come to.
class BlockReader {
public:
    BlockReader(HandleLink& link, std::stop_token stop) : link_(link), stop_(std::move(stop)) {}

    Expected<Bytes> read(std::size_t address) {
        const auto command = command_header(OP_READ, static_cast<std::uint16_t>(address), READ_BLOCK_SIZE);
        std::vector<Exchange> attempts;
        for (int retry = 0;; ++retry) {
            if (retry > 0) {
                link_.log() << "Retrying " << hex4(address, "%04X") << ": prev got " << attempts.back().reply.size()
                            << " bytes\n";
                // A handle that needed a retry may need the time: the rest of
                // the transfer waits as long as ever before taking a reply.
                paced_ = true;
                if (stop_.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
            }
            ReplyRule rule{ReplyShape::Exact, READ_BLOCK_SIZE, paced_ ? REPLY_WAIT_MS : 0};
            auto ex = exchange(link_, command, rule);
            if (!ex) return unexpected(ex.error());
            attempts.push_back(std::move(ex.value()));
            if (attempts.back().whole || retry == READ_RETRIES) break;
        }
        Exchange& last = attempts.back();
        if (last.reply.empty()) return unexpected(std::string(READ_EMPTY_BLOCK_ERROR));
        // A block of the wrong length would shift everything after it, so a
        // read that cannot get it whole fails rather than deliver that image.
        if (!last.whole) {
            return unexpected("block " + hex4(address, "0x%04X") + " stayed " + std::to_string(last.reply.size()) +
                              " bytes long");
        }
        if (auto settled = settle_unanswered(attempts); !settled) return unexpected(settled.error());
        return std::move(last.reply);
    }

private:
    // An attempt that got no byte at all, not even while the line was
    // waited quiet after it, may still be answered, later than the link
    // waits: the whole reply taken at the end may have been that late
    // answer (the same command, so the same bytes), and then the answer to
    // a later attempt is still to come. Before the next block's command, the
    // link waits until the bytes of all such attempts have come or the line
    // has stayed quiet for longer than the latest answer took.
    Status settle_unanswered(const std::vector<Exchange>& attempts) {
        std::size_t unanswered = 0;
        std::optional<std::chrono::steady_clock::time_point> earliest;
        for (std::size_t j = 0; j + 1 < attempts.size(); ++j) {
            if (!attempts[j].reply.empty() || attempts[j + 1].discarded != 0) continue;
            ++unanswered;
            if (!earliest) earliest = attempts[j].sent;
        }
        if (!unanswered || !attempts.back().first_byte) return {};
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*attempts.back().first_byte - *earliest);
        auto settled = settle_line(link_, took + std::chrono::milliseconds(UNANSWERED_MARGIN_MS),
                                   unanswered * READ_BLOCK_SIZE);
        if (!settled) return unexpected(settled.error());
        return {};
    }

    static constexpr int UNANSWERED_MARGIN_MS = 100;

    HandleLink& link_;
    std::stop_token stop_;
    bool paced_ = false;
};

}  // namespace

namespace {

// Reads the blocks from address 0 upward, one by one with their dump lines,
// handing each to `take`, which says whether to go on.
template <class Take>
Status read_blocks(HandleLink& link, std::size_t end, const std::stop_token& stop, Take take) {
    BlockReader reader(link, stop);
    for (std::size_t address = 0; address < end; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
        if (!take(address, *block)) break;
    }
    return {};
}

}  // namespace

Expected<MemoryImage> read_memory(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
    MemoryImage image;
    image.reserve(MEMORY_SIZE);
    bool ended = false;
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
    link.log() << "len:" << image.size() << "\n" << hex_byte_upper_short(image.front()) << "\n";
    return image;
}

Expected<Bytes> read_config_area(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
    Bytes area;
    area.reserve(CONFIG_AREA_SIZE);
    auto read = read_blocks(link, CONFIG_AREA_SIZE, stop, [&](std::size_t, const Bytes& block) {
        area.insert(area.end(), block.begin(), block.end());
        if (progress) progress(area.size() / READ_BLOCK_SIZE, READBACK_EXCHANGES);
        return true;
    });
    if (!read) return unexpected(read.error());
    return area;
}

void trim_journal_tail(MemoryImage& image) {
    if (image.size() < TRIM_MIN_LENGTH) return;
    Bytes tail(image.end() - READ_BLOCK_SIZE, image.end());
    image.resize(image.size() - READ_BLOCK_SIZE);
    for (std::size_t at = 0; at < tail.size(); at += ENTRY_SIZE) {
        std::span<const std::uint8_t> record(tail.data() + at, ENTRY_SIZE);
        if (!all_erased(record)) image.insert(image.end(), record.begin(), record.end());
    }
}

std::vector<MemoryWrite> upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE> config) {
    std::vector<MemoryWrite> writes;
    writes.reserve(2 + WRITE_BLOCK_COUNT);
    writes.push_back({0x0000, Bytes(config.begin(), config.begin() + 8)});
    writes.push_back({0x000A, Bytes(config.begin() + 10, config.begin() + 16)});
    for (std::size_t k = 0; k < WRITE_BLOCK_COUNT; ++k) {
        std::size_t address = USER_TABLE_OFFSET + WRITE_BLOCK_SIZE * k;
        auto from = config.begin() + static_cast<std::ptrdiff_t>(address);
        writes.push_back({static_cast<std::uint16_t>(address), Bytes(from, from + WRITE_BLOCK_SIZE)});
    }
    return writes;
}

namespace {

// Bytes 8 and 9 of the settings are the handle's own and never written.
bool is_checked(std::size_t address) { return address != 8 && address != 9; }

// The first checked address in [from, to) where the handle's bytes differ
// from the configuration, if any.
std::optional<std::size_t> first_difference(std::span<const std::uint8_t> config, std::span<const std::uint8_t> held,
                                            std::size_t from, std::size_t to) {
    for (std::size_t a = from; a < to; ++a) {
        if (is_checked(a) && held[a] != config[a]) return a;
    }
    return std::nullopt;
}

Status send_write(HandleLink& link, const MemoryWrite& write) {
    if (write.data.size() == WRITE_BLOCK_SIZE) {
        link.log() << hex4(write.address, "%4X") << ": " << dump_block(write.address, write.data) << "\n";
    }
    if (auto sent = transact(link, write_command(OP_WRITE, write.address, write.data)); !sent) {
        return unexpected(sent.error());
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

std::size_t checked_write_exchanges(std::span<const MemoryWrite> writes) {
    return 1 + writes.size() + touched_blocks(writes).size();
}

WriteOutcome write_checked(HandleLink& link, std::span<const std::uint8_t, CONFIG_AREA_SIZE> config,
                           std::span<const MemoryWrite> writes, const TransferProgress& progress,
                           std::stop_token stop) {
    WriteFailure failure{"", 0, writes.size()};
    const auto fail = [&failure](std::string error) -> WriteOutcome {
        failure.error = std::move(error);
        return unexpected(failure);
    };
    for (const MemoryWrite& write : writes) {
        if (write.address + write.data.size() > CONFIG_AREA_SIZE) return fail("write outside the configuration area");
    }
    const std::size_t total = checked_write_exchanges(writes);
    std::size_t done = 0;
    const auto step = [&] {
        if (progress) progress(++done, total);
    };

    if (stop.stop_requested()) return fail(TRANSFER_STOPPED_ERROR);
    auto presence = transact(link, command_header(OP_READ, 0x0000, 0x10));
    if (!presence) return fail(presence.error());
    if (presence->empty()) return fail(NO_ANSWER_ERROR);
    step();

    for (const MemoryWrite& write : writes) {
        if (stop.stop_requested()) return fail(TRANSFER_STOPPED_ERROR);
        if (auto sent = send_write(link, write); !sent) return fail(sent.error());
        ++failure.sent;
        step();
    }

    // The handle's answers to writes say nothing: read the touched blocks back.
    BlockReader reader(link, stop);
    Bytes held(config.begin(), config.end());
    const auto blocks = touched_blocks(writes);
    const auto read_block = [&](std::size_t b) -> Status {
        if (stop.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
        const std::size_t address = b * READ_BLOCK_SIZE;
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        std::copy(block->begin(), block->end(), held.begin() + static_cast<std::ptrdiff_t>(address));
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

    // Once more for every write that did not take, then read those blocks again.
    for (const MemoryWrite& write : again) {
        if (stop.stop_requested()) return fail(TRANSFER_STOPPED_ERROR);
        if (auto sent = send_write(link, write); !sent) return fail(sent.error());
    }
    for (std::size_t b : touched_blocks(again)) {
        if (auto read = read_block(b); !read) return fail(read.error());
    }
    std::optional<std::size_t> differs;
    for (const MemoryWrite& write : again) {
        if (auto at = not_taken(write); at && (!differs || *at < *differs)) differs = at;
    }
    if (differs) return fail(WRITE_NOT_CONFIRMED_ERROR + hex4(*differs, "0x%04X"));
    return {};
}

Status write_memory(HandleLink& link, std::span<const std::uint8_t> config, const TransferProgress& progress,
                    std::stop_token stop) {
    // Anything but a whole configuration area would put bytes at the wrong
    // addresses of the handle.
    if (config.size() != CONFIG_AREA_SIZE) {
        return unexpected("configuration area must be " + std::to_string(CONFIG_AREA_SIZE) + " bytes, got " +
                          std::to_string(config.size()));
    }
    const auto area = config.first<CONFIG_AREA_SIZE>();
    const auto writes = upload_writes(area);
    auto written = write_checked(link, area, writes, progress, std::move(stop));
    if (!written) return unexpected(written.error().error);
    return {};
}

namespace {

// A clock field: an optional '+', then one or more hexadecimal digits of a
// value that fits one byte. Decimal digits read this way are packed BCD.
Expected<std::uint8_t> parse_clock_field(std::string_view part) {
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return unexpected("Invalid number: '" + std::string(part) + "'");
    unsigned value = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return unexpected("Invalid number: '" + std::string(part) + "'");
        value = value * 16 + digit;
        if (value > 0xFF) return unexpected("Number too large: '" + std::string(part) + "'");
    }
    return static_cast<std::uint8_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

Expected<ClockBytes> parse_clock_text(std::string_view text) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return unexpected(std::string("Invalid format: missing space"));
    auto time = split(text.substr(0, blank), ':');
    if (time.size() != 3) return unexpected(std::string("Invalid time format"));
    auto date = split(text.substr(blank + 1), '.');
    if (date.size() != 3) return unexpected(std::string("Invalid date format"));

    std::string_view year = date[2];
    if (year.size() > 2) {
        std::size_t cut = year.size() - 2;
        // A cut inside a multi-byte character leaves no two whole digits.
        if ((static_cast<unsigned char>(year[cut]) & 0xC0) == 0x80) return unexpected(std::string("Year too short"));
        year.remove_prefix(cut);
    }

    ClockBytes clock{};
    const std::string_view fields[] = {time[2], time[1], time[0], date[0], date[1], year};
    const std::size_t positions[] = {0, 1, 2, 3, 5, 6};
    for (std::size_t i = 0; i < 6; ++i) {
        auto value = parse_clock_field(fields[i]);
        if (!value) return unexpected(value.error());
        clock[positions[i]] = *value;
    }
    clock[4] = 0x00;
    return clock;
}

void set_clock(HandleLink& link, std::string_view text) {
    auto clock = parse_clock_text(text);
    if (!clock) return;
    (void)transact(link, write_command(OP_SET_CLOCK, 0x0000, *clock));
}

Expected<JournalBlocks> read_journal_from(HandleLink& link, std::size_t from, const TransferProgress& progress,
                                          std::stop_token stop) {
    if (from < JOURNAL_OFFSET || from > MEMORY_SIZE || from % READ_BLOCK_SIZE != 0) {
        return unexpected("the journal has no block at " + hex4(from, "0x%04X"));
    }
    JournalBlocks journal{from, {}, MEMORY_SIZE};
    BlockReader reader(link, stop);
    const std::size_t total = (MEMORY_SIZE - from) / READ_BLOCK_SIZE;
    for (std::size_t address = from; address < MEMORY_SIZE; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
        if (progress) progress((address - from) / READ_BLOCK_SIZE + 1, total);
        if (all_erased(*block)) {
            journal.end = address;
            break;
        }
        journal.bytes.insert(journal.bytes.end(), block->begin(), block->end());
    }
    return journal;
}

}  // namespace kp2
