/*
 * Builds an image without a journal: the 4096-byte configuration area, erased except for zeroed
 * settings.
 */
#include "data/memory_image.hpp"

#include <algorithm>

namespace kp2 {

MemoryImage blank_image() {
    MemoryImage image(JOURNAL_OFFSET, ERASED_BYTE);
    std::fill(image.begin(), image.begin() + SETTINGS_SIZE, std::uint8_t{0x00});
    return image;
}

}  // namespace kp2
