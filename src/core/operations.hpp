#pragma once
// Operations shared by the window's core and the command line: file saving
// and loading with their safety rules, default file names, the custom text's
// 64 bytes and the time texts. Errors are English texts naming the cause.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "device/commands.hpp"

namespace kp2::core {

// Paths made from texts, and texts of paths, always in UTF-8: every path the
// programs build from a file name, a folder or a handle's text goes through
// these. On Windows they pass through the system's wide texts (a narrow path
// there would be read in the system's code page); elsewhere the bytes stay
// as they are.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);
// A path as the system writes it, for every place a path is shown to a
// person (messages, lists, the window): on Windows with backslashes, however
// it was given (Qt's dialogs and a path typed with '/' name the same file);
// elsewhere as it is.
std::string shown_path(std::string_view path);

// Refuses a save target that exists but is not a regular file (a device, a
// port, a folder), a file that is read-only (or that we may not write), and
// one whose folder does not exist or may not be written in.
Status check_save_target(const std::string& path);

// Who may read a saved file. Files that can hold PINs are Private: created
// readable by their owner only (0600); a file they replace keeps its mode
// only where that is stricter.
enum class FileAccess { Shared, Private };

// Writes the whole file through a temporary file in the target's folder that
// is then renamed over the target: a failure leaves an existing file as it was.
Status save_file_atomic(const std::string& path, std::span<const std::uint8_t> content,
                        FileAccess access = FileAccess::Shared);
Status save_file_atomic(const std::string& path, std::string_view content, FileAccess access = FileAccess::Shared);

// Reads a file expected to hold at most `max_size` bytes. Reads no more than
// max_size + 1 bytes, so a longer file shows as too long without being read
// whole; anything but a regular file (a device, a FIFO) is refused without
// blocking, with an error that starts with NOT_A_REGULAR_FILE.
Expected<Bytes> read_file_limited(const std::string& path, std::size_t max_size);

inline constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";
// Whether an error of read_file_limited is the refusal of something that is
// not a regular file (as opposed to a file that could not be opened or read).
bool is_not_regular_file_error(std::string_view error);

// The custom text made safe for a default file name: path separators, control
// characters, <>:"/\|?* and a leading '.' become '_'.
std::string safe_file_label(std::string_view text);

// The 64 bytes stored as the custom text: the UTF-8 bytes cut to 64, or
// filled with 0xFF to 64; 64 bytes 0xFF when there is no text.
CustomTextBytes custom_text_bytes(const std::optional<std::string>& text);

// The time patterns: the clock text sent to the handle ("14:05:09
// 25.08.2025"), the time in file names ("2025-08-25_14-05-09"), and the time
// shown beside the status line ("14:05:09").
inline constexpr const char* CLOCK_TEXT_FORMAT = "%H:%M:%S %d.%m.%Y";
inline constexpr const char* FILE_TIME_FORMAT = "%Y-%m-%d_%H-%M-%S";
inline constexpr const char* STATUS_TIME_FORMAT = "%H:%M:%S";

// Local time with a strftime pattern.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

// The journal CSV file's content for an image.
std::string journal_csv(const MemoryImage& image);

}  // namespace kp2::core
