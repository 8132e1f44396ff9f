#pragma once
// The handle's settings: image bytes 0 to 15 (their map is in
// memory_image.hpp), and the settings file (those 16 bytes, raw).
//
// A code is the position of the chosen text in its option list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"

namespace kp2 {

struct HandleSettings {
    // The record's fields by their place in the image.
    static constexpr std::size_t OPERATING_MODE = OPERATING_MODE_BYTE;
    static constexpr std::size_t KEYPAD_FORMAT = KEYPAD_FORMAT_BYTE;
    static constexpr std::size_t READER_FORMAT = READER_FORMAT_BYTE;
    static constexpr std::size_t ACCESS_MODE = ACCESS_MODE_BYTE;
    static constexpr std::size_t RESERVED_OFFSET = kp2::RESERVED_OFFSET;
    static constexpr std::size_t RESERVED_SIZE = kp2::RESERVED_SIZE;
    static constexpr std::size_t LOCAL_RESERVED_OFFSET = HANDLE_OWN_OFFSET;
    static constexpr std::size_t LOCAL_RESERVED_SIZE = HANDLE_OWN_SIZE;
    static constexpr std::size_t ADMIN_PIN_OFFSET = kp2::ADMIN_PIN_OFFSET;
    static constexpr std::size_t ADMIN_PIN_SIZE = kp2::ADMIN_PIN_SIZE;

    std::uint8_t operating_mode = 0;
    std::uint8_t keypad_format = 0;
    std::uint8_t reader_format = 0;
    std::uint8_t access_mode = 0;
    std::array<std::uint8_t, RESERVED_SIZE> reserved{};
    std::array<std::uint8_t, LOCAL_RESERVED_SIZE> local_reserved{};
    std::array<std::uint8_t, ADMIN_PIN_SIZE> admin_pin{};

    bool operator==(const HandleSettings&) const = default;
};

// The settings record of the image's first 16 bytes (bytes beyond the image's
// end read as 0xFF).
HandleSettings read_settings(const MemoryImage& image);

// The four option lists, list i belonging to settings byte i, with the caption
// the settings tab shows for each.
struct SettingOptions {
    std::array<std::string, 4> captions;
    std::array<std::vector<std::string>, 4> lists;
};

SettingOptions setting_options();

// Position of `text` in list `list` (exact byte comparison, first match);
// 0 when the list number is above 3 or the text is in no position.
std::uint8_t option_code(const SettingOptions& options, std::size_t list, std::string_view text);

// Keeps the first six decimal digits of the typed text and pads them on the
// right with '0' to exactly six.
std::string normalize_admin_pin(std::string_view typed);

// The six digit values of a normalised PIN text.
std::array<std::uint8_t, HandleSettings::ADMIN_PIN_SIZE> admin_pin_digits(std::string_view normalized);

// Image bytes 10 to 15, each in decimal without leading zeros, concatenated;
// the empty text when all six are erased (0xFF).
std::string admin_pin_text(const MemoryImage& image);

// The content of a settings file: image bytes 0 to 15.
Bytes export_settings(const MemoryImage& image);

// Replaces image bytes 0 to 15 with the file's bytes when the file holds
// exactly 16 bytes and returns true; otherwise returns false and leaves the
// image unchanged.
[[nodiscard]] bool import_settings(MemoryImage& image, std::span<const std::uint8_t> file);

}  // namespace kp2
