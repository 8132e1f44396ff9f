#include "device/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "data/hex.hpp"
#include "device/commands.hpp"

namespace kp2 {

namespace {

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

// A transfer asked to stop ends so after its current exchange.
LinkFailure stopped() { return link_failure(FailureCause::Stopped); }

}  // namespace

namespace {

// Reads 64-byte blocks for one transfer, with the retries and the pacing
// that the transfer has come to.
class BlockReader {
public:
    BlockReader(HandleLink& link, std::stop_token stop) : link_(link), stop_(std::move(stop)) {}

    LinkResult<Bytes> read(std::size_t address) {
        const auto command = command_header(OP_READ, static_cast<std::uint16_t>(address), READ_BLOCK_SIZE);
        std::vector<Exchange> attempts;
        for (int retry = 0;; ++retry) {
            if (retry > 0) {
                link_.log() << "Retrying " << hex4(address, "%04X") << ": prev got " << attempts.back().reply.size()
                            << " bytes\n";
                // A handle that needed a retry may need the time: the rest of
                // the transfer waits as long as ever before taking a reply.
                paced_ = true;
                if (stop_.stop_requested()) return unexpected(stopped());
            }
            ReplyRule rule{ReplyShape::Exact, READ_BLOCK_SIZE, paced_ ? REPLY_WAIT_MS : 0};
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

private:
    // An attempt that got no byte at all, not even while the line was
    // waited quiet after it, may still be answered, later than the link
    // waits: the whole reply taken at the end may have been that late
    // answer (the same command, so the same bytes), and then the answer to
    // a later attempt is still to come. Before the next block's command, the
    // link waits until the bytes of all such attempts have come or the line
    // has stayed quiet for longer than the latest answer took.
    LinkStatus settle_unanswered(const std::vector<Exchange>& attempts) {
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

    LinkFailure failure(FailureCause cause, std::string detail) {
        return on_port(link_failure(cause, std::move(detail)), link_.port_name().value_or(""));
    }

    HandleLink& link_;
    std::stop_token stop_;
    bool paced_ = false;
};

}  // namespace

namespace {

// Reads the blocks from address 0 upward, one by one with their dump lines,
// handing each to `take`, which says whether to go on.
template <class Take>
LinkStatus read_blocks(HandleLink& link, std::size_t end, const std::stop_token& stop, Take take) {
    BlockReader reader(link, stop);
    for (std::size_t address = 0; address < end; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(stopped());
        auto block = reader.read(address);
        if (!block) return unexpected(block.error());
        link.log() << hex4(address, "%04X") << ": " << dump_block(address, *block) << "\n";
        if (!take(address, *block)) break;
    }
    return {};
}

}  // namespace

LinkResult<MemoryImage> read_memory(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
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

LinkResult<Bytes> read_config_area(HandleLink& link, const TransferProgress& progress, std::stop_token stop) {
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

LinkResult<bool> set_clock(HandleLink& link, const ClockBytes& clock) {
    // Collected like every write's answer: waited for where this handle
    // answers the command, up to the deadline.
    const Bytes command = write_command(OP_SET_CLOCK, 0x0000, clock);
    auto answer = exchange(link, command, reply_rule(command));
    if (!answer) return unexpected(answer.error());
    return !answer->reply.empty();
}

LinkResult<JournalBlocks> read_journal_from(HandleLink& link, std::size_t from, const TransferProgress& progress,
                                            std::stop_token stop) {
    if (from < JOURNAL_OFFSET || from > MEMORY_SIZE || from % READ_BLOCK_SIZE != 0) {
        return unexpected(link_failure(FailureCause::Other, "the journal has no block at " + hex4(from, "0x%04X")));
    }
    JournalBlocks journal{from, {}, MEMORY_SIZE};
    BlockReader reader(link, stop);
    const std::size_t total = (MEMORY_SIZE - from) / READ_BLOCK_SIZE;
    for (std::size_t address = from; address < MEMORY_SIZE; address += READ_BLOCK_SIZE) {
        if (stop.stop_requested()) return unexpected(stopped());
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
