// The operations that are the same on every system: names, texts, and a
// text saved as its bytes. The file operations themselves are per system:
// operations_posix.cpp and operations_win32.cpp.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

#include "core/operations.hpp"
#include "data/journal.hpp"

namespace kp2::core {

// Helpers that turn texts, times and images into the names and bytes other code saves. This
// overload only views the characters as bytes and passes them to the per-system one, so both
// follow the same saving rules. safe_file_label and format_local_time supply the parts of a
// backup's name.
Status save_file_atomic(const std::string& path, std::string_view content, FileAccess access) {
    return save_file_atomic(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        access);
}

bool is_not_regular_file_error(std::string_view error) {
    return error.substr(0, std::strlen(NOT_A_REGULAR_FILE)) == NOT_A_REGULAR_FILE;
}

std::string safe_file_label(std::string_view text) {
    std::string label(text);
    for (char& c : label) {
        // As unsigned, the bytes of UTF-8 letters are above 0x7F and stay; as signed chars they
        // could fall below 0x20 and be replaced.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr) c = '_';
    }
    if (!label.empty() && label.front() == '.') label.front() = '_';
    return label;
}

CustomTextBytes custom_text_bytes(const std::optional<std::string>& text) {
    CustomTextBytes bytes;
    // Filled first, so a text of 5 bytes leaves the other 59 erased.
    bytes.fill(ERASED_BYTE);
    if (text) {
        const std::size_t n = std::min(text->size(), CUSTOM_TEXT_SIZE);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(text->data()), n, bytes.begin());
    }
    return bytes;
}

std::string journal_csv(const MemoryImage& image) {
    std::ostringstream out;
    write_journal_csv(journal_rows(image), out);
    return out.str();
}

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &seconds) != 0) return {};
#else
    if (::localtime_r(&seconds, &local) == nullptr) return {};
#endif
    if (pattern == nullptr || *pattern == '\0') return {};
    // strftime returns 0 when the buffer is too small, so it grows fourfold from 64 to 65536
    // bytes. An empty result also gives 0, which is why an empty pattern returns before the loop.
    for (std::size_t size = 64; size <= 65536; size *= 4) {
        std::string out(size, '\0');
        const std::size_t n = std::strftime(out.data(), out.size(), pattern, &local);
        if (n > 0) {
            out.resize(n);
            return out;
        }
    }
    return {};
}

}  // namespace kp2::core
