// A file given to restore, verify or an import of the window: read from disk
// with its size limit, its kind told by its size, its content checked, and
// put in place of what the handle holds.
//  - read_file_limited gives the file's bytes, and one byte more than the
//    limit at most;
//  - a file is of one kind exactly when its size is one the kinds have;
//  - check_file_content accepts no settings code outside its list, no
//    administrator PIN but six digits or six FF, no card UID of zeros
//    alone, no card in more than three entries, and no user table whose used
//    entries all fail to decode; it names the first bad place;
//  - apply_file changes only the part of the configuration area the kind
//    covers; the window's imports of users and settings files take exactly
//    the files of their size and change nothing else.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/users.hpp"
#include "data/settings.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

// One scratch file for the whole run. Its name is taken away as soon as it
// is made, so nothing is left behind however the run ends (libFuzzer leaves
// without running exit handlers); it is reached through its descriptor.
int scratch_descriptor() {
    static const int fd = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/kp2-fuzz-files-XXXXXX";
        const int made = ::mkstemp(name.data());
        if (made < 0) std::abort();
        ::unlink(name.c_str());
        return made;
    }();
    return fd;
}

const std::string& scratch_file() {
    static const std::string path = "/proc/self/fd/" + std::to_string(scratch_descriptor());
    return path;
}

void write_scratch(std::span<const std::uint8_t> content) {
    const int fd = scratch_descriptor();
    FUZZ_CHECK(::ftruncate(fd, 0) == 0, "cannot empty the scratch file");
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0, "cannot write the scratch file");
        done += static_cast<std::size_t>(n);
    }
}

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// What check_file_content must refuse, told without its code: a settings
// code outside its list, an administrator PIN neither six digits nor erased, a
// card UID of zeros, a card in more than three entries, a user table whose
// used entries all fail to decode.
bool looks_bad(std::span<const std::uint8_t> content, core::FileKind kind) {
    if (kind != core::FileKind::Users) {
        const SettingOptions options = setting_options();
        for (std::size_t b = 0; b < 4; ++b)
            if (content[b] != ERASED_BYTE && content[b] >= options.lists[b].size()) return true;
        const auto pin = content.subspan(HandleSettings::ADMIN_PIN_OFFSET, HandleSettings::ADMIN_PIN_SIZE);
        const bool digits = std::all_of(pin.begin(), pin.end(), [](std::uint8_t b) { return b <= 9; });
        if (!digits && !all_erased(pin)) return true;
    }
    if (kind != core::FileKind::Settings) {
        const std::size_t table = kind == core::FileKind::Image ? USER_TABLE_OFFSET : 0;
        bool used = false, decoded = false;
        std::map<Bytes, std::size_t> holders;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            const auto entry = content.subspan(table + i * ENTRY_SIZE, ENTRY_SIZE);
            if (all_erased(entry)) continue;
            used = true;
            if (decode_user_entry(entry)) decoded = true;
            const Bytes card = trim_erased(entry.first(UserEntry::UID_SIZE));
            if (card.empty()) continue;
            if (std::all_of(card.begin(), card.end(), [](std::uint8_t b) { return b == 0; })) return true;
            if (++holders[card] > core::MAX_ENTRIES_PER_CARD) return true;
        }
        return used && !decoded;
    }
    return false;
}

// A configuration area as a handle may hold it: settings, a few users, the
// rest erased.
Bytes held_area() {
    Bytes area = blank_image();
    area.resize(JOURNAL_OFFSET, ERASED_BYTE);
    area[0] = 1;
    area[3] = 2;
    for (std::size_t i = 10; i < 16; ++i) area[i] = static_cast<std::uint8_t>(i - 9);
    apply_user_edit(area, 0, UserField::Card, "04a1b2c3");
    apply_user_edit(area, 0, UserField::Pin, "1234");
    apply_user_edit(area, 7, UserField::Card, "deadbeef01");
    return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MEMORY_SIZE + 1) return -1;
    const std::span<const std::uint8_t> file(data, size);

    // Read back from disk with the limit restore uses.
    write_scratch(file);
    auto read = core::read_file_limited(scratch_file(), MEMORY_SIZE);
    FUZZ_CHECK(read.has_value(), "scratch file not read: %s", read.error().c_str());
    FUZZ_CHECK(read->size() == size && std::equal(read->begin(), read->end(), data), "file read as %zu of %zu bytes",
               read->size(), size);
    auto limited = core::read_file_limited(scratch_file(), 16);
    FUZZ_CHECK(limited && limited->size() == std::min<std::size_t>(size, 17) &&
                   std::equal(limited->begin(), limited->end(), data),
               "file read with a limit of 16 gives other bytes");

    const bool image_size = size >= JOURNAL_OFFSET && size <= MEMORY_SIZE;
    auto kind = core::file_kind(size);
    FUZZ_CHECK(kind.has_value() == (image_size || size == USER_TABLE_SIZE || size == SETTINGS_SIZE),
               "%zu bytes taken for a kind of file wrongly", size);

    // The window's imports take exactly the files of their size.
    MemoryImage image = blank_image();
    image.resize(JOURNAL_OFFSET + 64, 0x5A);
    const MemoryImage before = image;
    const bool users = import_users(image, file);
    FUZZ_CHECK(users == (size == USER_TABLE_SIZE), "users import of %zu bytes", size);
    if (users) {
        FUZZ_CHECK(export_users(image) == Bytes(file.begin(), file.end()), "users import does not export back");
        FUZZ_CHECK(std::equal(image.begin(), image.begin() + USER_TABLE_OFFSET, before.begin()) &&
                       std::equal(image.begin() + JOURNAL_OFFSET, image.end(), before.begin() + JOURNAL_OFFSET),
                   "users import changed the settings or the journal");
    } else {
        FUZZ_CHECK(image == before, "refused users import changed the image");
    }
    image = before;
    const bool settings = import_settings(image, file);
    FUZZ_CHECK(settings == (size == SETTINGS_SIZE), "settings import of %zu bytes", size);
    if (settings) {
        FUZZ_CHECK(export_settings(image) == Bytes(file.begin(), file.end()), "settings import does not export back");
        FUZZ_CHECK(std::equal(image.begin() + SETTINGS_SIZE, image.end(), before.begin() + SETTINGS_SIZE),
                   "settings import changed the users or the journal");
    } else {
        FUZZ_CHECK(image == before, "refused settings import changed the image");
    }

    if (!kind) return 0;
    auto checked = core::check_file_content(file, *kind);
    const bool bad = looks_bad(file, *kind);
    const std::string told =
        checked ? std::string() : core::content_problem_text(checked.error(), core::Language::English);
    FUZZ_CHECK(checked.has_value() == !bad, "content check %s a file it must %s: %s",
               checked ? "accepts" : "refuses", bad ? "refuse" : "accept", told.c_str());
    if (!checked) {
        FUZZ_CHECK(told.find("not a") == 0, "refusal without its cause: %s", told.c_str());
        FUZZ_CHECK(!core::content_problem_text(checked.error(), core::Language::Russian).empty(),
                   "refusal without its Russian text");
    }

    const Bytes held = held_area();
    const Bytes area = core::apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE),
                                       file, *kind);
    FUZZ_CHECK(area.size() == CONFIG_AREA_SIZE, "area of %zu bytes", area.size());
    const std::size_t from = *kind == core::FileKind::Users ? USER_TABLE_OFFSET : 0;
    const std::size_t to = *kind == core::FileKind::Settings ? SETTINGS_SIZE : CONFIG_AREA_SIZE;
    for (std::size_t a = 0; a < CONFIG_AREA_SIZE; ++a) {
        const std::uint8_t want = a >= from && a < to ? file[a - from] : held[a];
        FUZZ_CHECK(area[a] == want, "byte %zu of the applied area", a);
    }
    return 0;
}
