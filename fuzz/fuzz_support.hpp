#pragma once
// What the fuzz targets share: a property check that stops the run with the
// property's text (libFuzzer keeps the input that broke it), and a reader
// that takes typed values from the front of a fuzz input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "data/memory_image.hpp"

#define FUZZ_CHECK(condition, ...)                                                       \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "property broken at %s:%d: %s\n", __FILE__, __LINE__,   \
                         #condition);                                                    \
            std::fprintf(stderr, "  " __VA_ARGS__);                                      \
            std::fprintf(stderr, "\n");                                                  \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

namespace kp2::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::size_t size() const { return rest_.size(); }

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint16_t u16() {
        const std::uint16_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }
    // Up to n bytes (fewer at the end of the input).
    std::span<const std::uint8_t> bytes(std::size_t n) {
        const auto taken = rest_.first(std::min(n, rest_.size()));
        rest_ = rest_.subspan(taken.size());
        return taken;
    }
    std::span<const std::uint8_t> rest() {
        const auto taken = rest_;
        rest_ = {};
        return taken;
    }
    std::string text(std::size_t n) {
        const auto b = bytes(n);
        return std::string(b.begin(), b.end());
    }
    std::string rest_text() {
        const auto b = rest();
        return std::string(b.begin(), b.end());
    }

private:
    std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The length of the UTF-8 character at `at` (0 when no valid one starts
// there), read the plain way: decode, then refuse overlong forms,
// surrogates and values past U+10FFFF.
inline std::size_t utf8_length(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t n;
    std::uint32_t value;
    if (b(at) < 0x80) return 1;
    if (b(at) >= 0xC0 && b(at) < 0xE0) n = 2, value = b(at) & 0x1F;
    else if (b(at) >= 0xE0 && b(at) < 0xF0) n = 3, value = b(at) & 0x0F;
    else if (b(at) >= 0xF0 && b(at) < 0xF8) n = 4, value = b(at) & 0x07;
    else return 0;
    if (at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (b(at + i) & 0x3F);
    }
    const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return n;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace kp2::fuzz
