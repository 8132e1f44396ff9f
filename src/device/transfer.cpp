#include "device/transfer.hpp"

#include <algorithm>
#include <cstdio>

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

Expected<MemoryImage> read_memory(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
    MemoryImage image;
    image.reserve(MEMORY_SIZE);
    for (std::size_t address = 0; address < MEMORY_SIZE; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
        auto command = command_header(OP_READ, static_cast<std::uint16_t>(address), READ_BLOCK_SIZE);
        auto reply = transact(link, command);
        if (!reply) return unexpected(reply.error());
        for (int retry = 0; reply->size() != READ_BLOCK_SIZE && retry < READ_RETRIES; ++retry) {
            link.log() << "Retrying " << hex4(address, "%04X") << ": prev got " << reply->size() << " bytes\n";
            reply = transact(link, command);
            if (!reply) return unexpected(reply.error());
        }
        if (reply->empty()) return unexpected(std::string(READ_EMPTY_BLOCK_ERROR));
        // A block of the wrong length would shift everything after it, so a
        // read that cannot get it whole fails rather than deliver that image.
        if (reply->size() != READ_BLOCK_SIZE) {
            return unexpected("block " + hex4(address, "%04X") + " stayed " + std::to_string(reply->size()) +
                              " bytes long");
        }
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *reply) << "\n";

        if (address >= JOURNAL_OFFSET && all_erased(*reply)) {
            trim_journal_tail(image);
            return image;
        }
        image.insert(image.end(), reply->begin(), reply->end());
        if (progress) progress(image.size(), MEMORY_SIZE);
    }
    link.log() << "len:" << image.size() << "\n" << hex_byte_upper_short(image.front()) << "\n";
    return image;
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

Status write_memory(HandleLink& link, std::span<const std::uint8_t> config, const TransferProgress& progress,
                    std::stop_token stop) {
    // Anything but a whole configuration area would put bytes at the wrong
    // addresses of the handle.
    if (config.size() != CONFIG_AREA_SIZE) {
        return unexpected("configuration area must be " + std::to_string(CONFIG_AREA_SIZE) + " bytes, got " +
                          std::to_string(config.size()));
    }
    auto presence = transact(link, command_header(OP_READ, 0x0000, 0x10));
    if (!presence) return unexpected(presence.error());
    if (presence->empty()) return unexpected(std::string(NO_ANSWER_ERROR));
    std::size_t done = 1;
    if (progress) progress(done, UPLOAD_EXCHANGES);

    for (const MemoryWrite& write : upload_writes(config.first<CONFIG_AREA_SIZE>())) {
        if (stop.stop_requested()) return unexpected(std::string(TRANSFER_STOPPED_ERROR));
        if (write.data.size() == WRITE_BLOCK_SIZE) {
            link.log() << hex4(write.address, "%4X") << ": " << dump_block(write.address, write.data) << "\n";
        }
        if (auto sent = transact(link, write_command(OP_WRITE, write.address, write.data)); !sent) {
            return unexpected(sent.error());
        }
        if (progress) progress(++done, UPLOAD_EXCHANGES);
    }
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

}  // namespace kp2
