/*
 * Builds byte buffers for tests from hexadecimal text, by repetition and by joining, so that
 * expected records can be spelled out inline.
 */
#pragma once
// Test helper: byte sequences written as hexadecimal text ("04 A1 ff").

#include <cstdint>
#include <string_view>

#include "data/memory_image.hpp"

namespace kp2::testing {

inline Bytes bytes_of(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    int high = -1;
    for (char c : text) {
        const int v = value(c);
        // Other characters are skipped without dropping a waiting digit, so "0 4" still gives 04;
        // an unpaired digit at the end adds no byte.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// `count` copies of `byte`.
inline Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace kp2::testing
