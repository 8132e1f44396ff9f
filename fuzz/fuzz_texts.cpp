// Texts that come from the handle or go into file names: the handle's
// information and custom texts, the custom text as the 64 bytes stored, the
// label a file name is made of, and the names of the backups found in the
// backup folder.
// The first input bytes give a backup's number and time (14 digits); the rest
// is the text.
//  - the information text's filter keeps exactly the bytes below 0x80, in
//    order; the custom text's filter keeps exactly the valid UTF-8
//    characters, in order, so valid text comes out unchanged, filtered text
//    is left as it is, and ASCII comes out as the first filter gives it;
//  - the stored custom text is the text's first 64 bytes, filled with 0xFF,
//    and reads back as the start of the text when the text is valid UTF-8;
//  - a file label has the text's length, no path separator, control
//    character or character Windows refuses, and no leading dot;
//  - a backup named after any custom text reads back to its label, time and
//    number; any name that reads as a backup is put together of what it
//    reads as.

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/backups.hpp"
#include "core/operations.hpp"
#include "device/commands.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

bool refused_in_names(unsigned char c) { return c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr; }

std::string stamp_text(fuzz::Input& in) {
    // 2025-08-25_14-05-09 from fourteen digits of the input.
    std::string digits;
    for (int i = 0; i < 14; ++i) digits.push_back(static_cast<char>('0' + in.byte() % 10));
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + "_" + digits.substr(8, 2) +
           "-" + digits.substr(10, 2) + "-" + digits.substr(12, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::Input in(data, size);
    const std::size_t number = in.byte() % 4 == 0 ? 1 : 2 + in.byte() % 998;
    const std::string stamp = stamp_text(in);
    const auto rest = in.rest();
    const std::string text(rest.begin(), rest.end());

    std::string ascii;
    for (std::uint8_t b : rest)
        if (b < 0x80) ascii.push_back(static_cast<char>(b));
    FUZZ_CHECK(ascii_filter(rest) == ascii, "ASCII filter");

    std::string characters;
    bool valid = true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = fuzz::utf8_length(text, at);
        if (n == 0) {
            valid = false;
            ++at;
            continue;
        }
        characters.append(text, at, n);
        at += n;
    }
    const std::string filtered = utf8_filter(rest);
    FUZZ_CHECK(filtered == characters, "UTF-8 filter keeps other bytes than the valid characters");
    FUZZ_CHECK(!valid || filtered == text, "UTF-8 filter changes valid text");
    FUZZ_CHECK(utf8_filter(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(filtered.data()),
                                                         filtered.size())) == filtered,
               "UTF-8 filter changes filtered text");
    if (ascii.size() == text.size()) FUZZ_CHECK(filtered == ascii, "the filters differ on ASCII");

    const CustomTextBytes stored = core::custom_text_bytes(text);
    const std::size_t kept = std::min(text.size(), CUSTOM_TEXT_SIZE);
    FUZZ_CHECK(std::equal(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(kept), rest.begin()) &&
                   std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(kept), stored.end(),
                               [](std::uint8_t b) { return b == ERASED_BYTE; }),
               "stored custom text");
    FUZZ_CHECK(ascii_filter(stored) == ascii_filter(rest.first(kept)), "stored custom text reads back otherwise");
    if (valid) {
        const std::string back = utf8_filter(stored);
        FUZZ_CHECK(text.starts_with(back) && back.size() + 3 >= kept, "valid custom text reads back as \"%s\"",
                   back.c_str());
    }
    const CustomTextBytes none = core::custom_text_bytes(std::nullopt);
    FUZZ_CHECK(std::all_of(none.begin(), none.end(), [](std::uint8_t b) { return b == ERASED_BYTE; }),
               "no custom text");

    const std::string label = core::safe_file_label(text);
    FUZZ_CHECK(label.size() == text.size(), "label of %zu bytes for %zu", label.size(), text.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        FUZZ_CHECK(!refused_in_names(c), "label byte %zu is 0x%02x", i, c);
        const bool replaced = refused_in_names(static_cast<unsigned char>(text[i])) || (i == 0 && text[0] == '.');
        FUZZ_CHECK(replaced ? label[i] == '_' : label[i] == text[i], "label byte %zu", i);
    }
    FUZZ_CHECK(label.empty() || label[0] != '.', "label starts with a dot");

    // The name save_backup gives, read back by the backup list.
    const std::string name = std::string(core::BACKUP_PREFIX) + label + "_" + stamp +
                             (number == 1 ? "" : "-" + std::to_string(number)) + core::BACKUP_EXTENSION;
    const std::filesystem::path path = std::filesystem::path("/backups") / name;
    const auto entry = core::parse_backup_name(path);
    std::string time = stamp.substr(0, 10) + " " + stamp.substr(11);
    std::replace(time.begin() + 11, time.end(), '-', ':');
    FUZZ_CHECK(entry && entry->label == label && entry->time == time && entry->number == static_cast<int>(number) &&
                   entry->path == path.string(),
               "backup name \"%s\" does not read back", name.c_str());

    // Any name that reads as a backup.
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) return 0;
    const auto any = core::parse_backup_name(std::filesystem::path("/backups") / text);
    if (!any) return 0;
    std::string any_stamp = any->time;
    any_stamp[10] = '_';
    std::replace(any_stamp.begin() + 11, any_stamp.end(), ':', '-');
    const std::string head = std::string(core::BACKUP_PREFIX) + any->label + "_" + any_stamp;
    const std::string tail = core::BACKUP_EXTENSION;
    FUZZ_CHECK(text.starts_with(head) && text.ends_with(tail) && text.size() >= head.size() + tail.size(),
               "\"%s\" read as label \"%s\" and time %s", text.c_str(), any->label.c_str(), any->time.c_str());
    const std::string suffix = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (suffix.empty()) {
        FUZZ_CHECK(any->number == 1, "number %d without a suffix", any->number);
    } else {
        FUZZ_CHECK(suffix[0] == '-' && suffix.size() >= 2 && suffix.size() <= 4 &&
                       std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoi(suffix.substr(1)) == any->number,
                   "suffix \"%s\" read as number %d", suffix.c_str(), any->number);
    }
    return 0;
}
