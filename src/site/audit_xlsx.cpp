// The audit and a handle's journal as .xlsx workbooks, made by libxlsxwriter. The library opens
// its files by narrow paths (on Windows in the system's code page), so the
// workbook is assembled in a scratch file of an ASCII name in a folder it can
// open, then saved to the target through the one save every export uses.

#include "site/audit_xlsx.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <random>

#include "core/operations.hpp"
#include "site/site_file.hpp"

namespace kp2::site {

namespace {

namespace fs = std::filesystem;

struct Column {
    const char* header;
    double min_width;
    double max_width;
};
// Time, door, event, person, card, entry, note.
constexpr std::array<Column, 7> COLUMNS{{{"Время", 20, 20},
                                         {"Дверь", 12, 40},
                                         {"Событие", 16, 60},
                                         {"Человек", 14, 40},
                                         {"Карта", 10, 24},
                                         {"Запись", 8, 8},
                                         {"Примечание", 14, 40}}};

// Letters of a UTF-8 text (bytes that start a character).
std::size_t letters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A site time "YYYY-MM-DD HH:MM:SS" as a spreadsheet date; nothing for any
// other text (a record whose clock bytes hold no time).
std::optional<lxw_datetime> site_time(const std::string& text) {
    static constexpr char shape[] = "0000-00-00 00:00:00";
    if (text.size() != sizeof shape - 1) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    lxw_datetime t{};
    t.year = number(0, 4);
    t.month = number(5, 2);
    t.day = number(8, 2);
    t.hour = number(11, 2);
    t.min = number(14, 2);
    t.sec = number(17, 2);
    if (t.year < 1900 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.min > 59 ||
        t.sec > 59)
        return std::nullopt;
    return t;
}

SiteFailure storage(std::string detail) { return SiteFailure{SiteError::Storage, std::move(detail)}; }

// The scratch file the library writes: made empty and private first, and
// removed whatever happens.
struct Scratch {
    std::string path;    // UTF-8, for this program's own file operations
    std::string narrow;  // as the library opens it
    std::string folder;  // the library's own temporary files go here too
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!path.empty()) remove_file(path);
    }
};

// In the target's folder; when its name cannot be given to the library (on
// Windows, letters the system's code page lacks and no short name), in the
// temporary folder.
SiteStatus make_scratch(const fs::path& target, Scratch& scratch) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::vector<fs::path> folders{target.parent_path().empty() ? fs::path(".") : target.parent_path()};
    std::error_code ec;
    if (const fs::path temp = fs::temp_directory_path(ec); !ec) folders.push_back(temp);
    std::string last = "no folder whose name the spreadsheet library can open for " + core::utf8_of(target);
    for (const auto& folder : folders) {
        const std::string folder_text = core::utf8_of(folder);
        const auto narrow_folder = narrow_open_path(folder_text);
        if (!narrow_folder) continue;
        for (int attempt = 0; attempt < 32; ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, ".kp2-xlsx-%04x%04x.tmp", random() & 0xFFFFu, counter++ & 0xFFFFu);
            const std::string path = core::utf8_of(folder / name);
            auto made = create_private_file(path);
            if (made) {
                scratch.path = path;
                scratch.folder = *narrow_folder;
                scratch.narrow = *narrow_folder + static_cast<char>(fs::path::preferred_separator) + name;
                return {};
            }
            last = made.error().detail;
            if (made.error().cause != SiteError::Exists) break;
        }
        break;  // the target's folder could be named but not written in: the save would fail too
    }
    return unexpected(storage("cannot assemble the workbook: " + last));
}

// Writes the sheet; the first failure of the library, or nothing.
lxw_error write_sheet(lxw_workbook* book, const std::vector<AuditRow>& rows, core::Language language) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, "События");
    lxw_format* header = workbook_add_format(book);
    lxw_format* date = workbook_add_format(book);
    if (!sheet || !header || !date) return LXW_ERROR_MEMORY_MALLOC_FAILED;
    format_set_bold(header);
    format_set_bottom(header, LXW_BORDER_THIN);
    format_set_num_format(date, "dd.mm.yyyy hh:mm:ss");
    format_set_align(date, LXW_ALIGN_LEFT);

    // Widths from what the columns hold, within bounds.
    std::array<std::size_t, COLUMNS.size()> widest{};
    for (std::size_t c = 0; c < COLUMNS.size(); ++c) widest[c] = letters(COLUMNS[c].header) + 3;  // the filter's button
    for (const auto& r : rows) {
        widest[1] = std::max(widest[1], letters(r.door));
        widest[2] = std::max(widest[2], letters(r.event));
        widest[3] = std::max(widest[3], letters(r.person));
        widest[4] = std::max(widest[4], letters(r.card));
        widest[6] = std::max(widest[6], letters(audit_note_text(r.note, language)));
    }
    for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
        const double width = std::clamp(static_cast<double>(widest[c]) + 1, COLUMNS[c].min_width, COLUMNS[c].max_width);
        const auto col = static_cast<lxw_col_t>(c);
        if (auto e = worksheet_set_column(sheet, col, col, width, c == 0 ? date : nullptr); e != LXW_NO_ERROR) return e;
    }
    worksheet_freeze_panes(sheet, 1, 0);
    if (auto e = worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(rows.size()),
                                      static_cast<lxw_col_t>(COLUMNS.size() - 1));
        e != LXW_NO_ERROR)
        return e;

    for (std::size_t c = 0; c < COLUMNS.size(); ++c)
        if (auto e = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), COLUMNS[c].header, header);
            e != LXW_NO_ERROR)
            return e;
    lxw_row_t at = 1;
    for (const auto& r : rows) {
        lxw_error e = LXW_NO_ERROR;
        const auto text = [&](lxw_col_t col, const std::string& value) {
            if (e == LXW_NO_ERROR && !value.empty()) e = worksheet_write_string(sheet, at, col, value.c_str(), nullptr);
        };
        if (auto t = site_time(r.time)) e = worksheet_write_datetime(sheet, at, 0, &*t, date);
        else text(0, r.time);
        text(1, r.door);
        text(2, r.event);
        text(3, r.person);
        text(4, r.card);
        if (e == LXW_NO_ERROR && r.entry) e = worksheet_write_number(sheet, at, 5, static_cast<double>(*r.entry), nullptr);
        text(6, audit_note_text(r.note, language));
        if (e != LXW_NO_ERROR) return e;
        ++at;
    }
    return LXW_NO_ERROR;
}

}  // namespace

namespace {

// The journal's two columns, as its tab and its CSV file name them.
lxw_error write_journal_sheet(lxw_workbook* book, const std::vector<JournalRow>& rows) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Журнал");
    lxw_format* header = workbook_add_format(book);
    if (!sheet || !header) return LXW_ERROR_MEMORY_MALLOC_FAILED;
    format_set_bold(header);
    format_set_bottom(header, LXW_BORDER_THIN);
    std::size_t widest = letters("Событие");
    for (const auto& r : rows) widest = std::max(widest, letters(r.description));
    if (auto e = worksheet_set_column(sheet, 0, 0, 23, nullptr); e != LXW_NO_ERROR) return e;
    if (auto e = worksheet_set_column(sheet, 1, 1, std::clamp(static_cast<double>(widest) + 1, 16.0, 60.0), nullptr);
        e != LXW_NO_ERROR)
        return e;
    worksheet_freeze_panes(sheet, 1, 0);
    if (auto e = worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(rows.size()), 1); e != LXW_NO_ERROR)
        return e;
    if (auto e = worksheet_write_string(sheet, 0, 0, "Дата", header); e != LXW_NO_ERROR) return e;
    if (auto e = worksheet_write_string(sheet, 0, 1, "Событие", header); e != LXW_NO_ERROR) return e;
    lxw_row_t at = 1;
    for (const auto& r : rows) {
        // The texts as the tab shows them: a timestamp whose clock bytes are
        // not a date stays readable as it is.
        if (auto e = worksheet_write_string(sheet, at, 0, r.timestamp.c_str(), nullptr); e != LXW_NO_ERROR) return e;
        if (auto e = worksheet_write_string(sheet, at, 1, r.description.c_str(), nullptr); e != LXW_NO_ERROR) return e;
        ++at;
    }
    return LXW_NO_ERROR;
}

// Assembles a workbook filled by `fill` and saves it at `path`.
template <typename Fill>
SiteStatus write_workbook(const fs::path& path, Fill fill) {
    const std::string target = core::utf8_of(path);
    if (auto ok = core::check_save_target(target); !ok) return unexpected(storage(ok.error()));

    Scratch scratch;
    if (auto made = make_scratch(path, scratch); !made) return made;
    // Rows go to the library's temporary files as they are written, so a
    // large sheet does not sit in memory twice.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = scratch.folder.data();
    lxw_workbook* book = workbook_new_opt(scratch.narrow.c_str(), &options);
    if (!book) return unexpected(storage("cannot start a workbook for " + target));
    if (lxw_error e = fill(book); e != LXW_NO_ERROR) {
        lxw_workbook_free(book);
        return unexpected(storage("cannot make the workbook for " + target + ": " + lxw_strerror(e)));
    }
    if (lxw_error e = workbook_close(book); e != LXW_NO_ERROR)
        return unexpected(storage("cannot write the workbook for " + target + ": " + lxw_strerror(e)));

    std::error_code ec;
    const auto size = fs::file_size(core::path_from_utf8(scratch.path), ec);
    if (ec) return unexpected(storage("cannot read the assembled workbook back: " + ec.message()));
    auto bytes = core::read_file_limited(scratch.path, static_cast<std::size_t>(size));
    if (!bytes || bytes->size() != size)
        return unexpected(storage("cannot read the assembled workbook back: " +
                                  (bytes ? std::string("its size changed") : bytes.error())));
    if (auto saved = core::save_file_atomic(target, *bytes, core::FileAccess::Private); !saved)
        return unexpected(storage(saved.error()));
    return {};
}

}  // namespace

SiteStatus write_audit_xlsx(const std::vector<AuditRow>& rows, const fs::path& path, core::Language language) {
    if (rows.size() > XLSX_MAX_EVENTS)
        return unexpected(SiteFailure{SiteError::Invalid, std::to_string(rows.size()) + " events are more than a sheet holds (" +
                                                              std::to_string(XLSX_MAX_EVENTS) +
                                                              "); narrow the audit down"});
    return write_workbook(path, [&](lxw_workbook* book) { return write_sheet(book, rows, language); });
}

SiteStatus write_journal_xlsx(const std::vector<JournalRow>& rows, const fs::path& path) {
    // A handle's journal holds at most 1792 records: always one sheet.
    return write_workbook(path, [&](lxw_workbook* book) { return write_journal_sheet(book, rows); });
}

}  // namespace kp2::site
