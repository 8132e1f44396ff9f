#pragma once
// The handle's command set and the text commands. A command is a 4-byte
// header (operation, address high, address low, length) followed, for the
// write-type commands, by `length` data bytes. Replies are raw bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device/handle_link.hpp"

namespace kp2 {

inline constexpr std::uint8_t OP_SET_CLOCK = 0x00;
inline constexpr std::uint8_t OP_PING = 0x01;
inline constexpr std::uint8_t OP_WRITE = 0x02;
inline constexpr std::uint8_t OP_READ = 0x03;
inline constexpr std::uint8_t OP_INFO = 0x11;
inline constexpr std::uint8_t OP_SET_TEXT = 0x82;
inline constexpr std::uint8_t OP_GET_TEXT = 0x83;

inline constexpr std::size_t CUSTOM_TEXT_SIZE = 64;
using CustomTextBytes = std::array<std::uint8_t, CUSTOM_TEXT_SIZE>;

// The 4-byte header of a command.
std::array<std::uint8_t, 4> command_header(std::uint8_t op, std::uint16_t address, std::uint8_t length);

// A write-type command: the header with the data's length, then the data.
Bytes write_command(std::uint8_t op, std::uint16_t address, std::span<const std::uint8_t> data);

// Bytes in decimal inside square brackets: [1, 2, 255]; [] when empty.
std::string debug_list(std::span<const std::uint8_t> bytes);

// Keeps the bytes below 0x80 as characters (NUL and control characters
// included) and drops every other byte.
std::string ascii_filter(std::span<const std::uint8_t> bytes);

// Keeps every valid UTF-8 sequence (ASCII, NUL and control characters
// included) and drops every byte that forms none: the 0xFF filling of erased
// memory, stray continuation bytes, sequences cut short, overlong forms,
// surrogates and values beyond U+10FFFF. An ASCII text comes out exactly as
// ascii_filter gives it.
std::string utf8_filter(std::span<const std::uint8_t> bytes);

// The handle's information text, or nothing.
std::optional<std::string> get_info_text(HandleLink& link);
// The handle's custom text (possibly empty, UTF-8 by utf8_filter), or nothing
// when the exchange failed.
std::optional<std::string> get_text(HandleLink& link);
// Stores 64 bytes as the custom text. True when the handle answered (within
// the reply deadline), false when it kept silent; the link's error when the
// command could not be sent. Read the text back to know what it holds.
LinkResult<bool> set_text(HandleLink& link, const CustomTextBytes& bytes);

}  // namespace kp2
