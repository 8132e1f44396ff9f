/*
 * Builds the byte sequences of the handle's commands and runs the ones that deal with text. Each
 * text command makes its header or full command here, sends it over the link, and logs along the
 * way. Replies to the reading commands pass through a filter that drops bytes which are no text,
 * so callers get a clean string or nothing.
 */
#include "device/commands.hpp"

#include <algorithm>
#include "data/utf8.hpp"

namespace kp2 {

// The address goes out high byte first: 0x1234 becomes 12 34.
std::array<std::uint8_t, 4> command_header(std::uint8_t op, std::uint16_t address, std::uint8_t length) {
    return {op, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), length};
}

Bytes write_command(std::uint8_t op, std::uint16_t address, std::span<const std::uint8_t> data) {
    // The length field is one byte, so callers must keep the data to 255 bytes; 256 would be
    // announced as 0.
    const auto header = command_header(op, address, static_cast<std::uint8_t>(data.size()));
    // Sized once and filled: growing a vector of the 4 header bytes makes
    // GCC 12's bounds check (hardened build) warn without a cause.
    Bytes command(header.size() + data.size());
    std::copy(header.begin(), header.end(), command.begin());
    std::copy(data.begin(), data.end(), command.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return command;
}

std::string debug_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string ascii_filter(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b < 0x80) out += static_cast<char>(b);
    }
    return out;
}

std::string utf8_filter(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // After a cut-short sequence only its first byte is skipped, so a good character right
        // behind it is kept: E2 82 41 loses E2, then 82, and yields "A".
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            ++i;  // this byte starts no character; what follows is looked at anew
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::optional<std::string> get_info_text(HandleLink& link) {
    auto reply = transact(link, command_header(OP_INFO, 0x0000, 0xFF));
    if (!reply) {
        link.log() << "Communication error\n";
        return std::nullopt;
    }
    // Unlike in get_text, an empty reply counts as a failure here, and so does one with no byte
    // below 0x80.
    if (reply->empty()) {
        link.log() << "Empty response after trimming\n";
        return std::nullopt;
    }
    std::string text = ascii_filter(*reply);
    if (text.empty()) {
        link.log() << "Filtered out all characters as non-ASCII\n";
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> get_text(HandleLink& link) {
    link.log() << "getting text\n";
    auto reply = transact(link, command_header(OP_GET_TEXT, 0x0000, CUSTOM_TEXT_SIZE));
    if (!reply) {
        link.log() << "error getting text\n";
        return std::nullopt;
    }
    link.log() << "tag response: " << debug_list(*reply) << "\n";
    // A reply of only 0xFF filling leaves an empty string, which is still a result; nullopt is
    // kept for a failed exchange.
    std::string text = utf8_filter(*reply);
    link.log() << "result: " << text << "\n";
    return text;
}

LinkResult<bool> set_text(HandleLink& link, const CustomTextBytes& bytes) {
    const Bytes command = write_command(OP_SET_TEXT, 0x0000, bytes);
    link.log() << "setting text: " << debug_list(command) << "\n";
    // Collected like every write's answer: waited for where this handle
    // answers the command, up to the deadline.
    auto answer = exchange(link, command, reply_rule(command));
    // A link error and a silent handle stay apart: the first returns the error, the second returns
    // false. The reply's content is not looked at, only whether it holds any byte.
    if (!answer) return unexpected(answer.error());
    return !answer->reply.empty();
}

}  // namespace kp2
