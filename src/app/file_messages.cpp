// The file messages: the journal exported as CSV, the users and the
// settings exported as the handle's raw bytes and imported again, through
// the native dialogs. Exports replace their file whole or not at all;
// imports check the file first and change only the program's copy.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/handlers.hpp"
#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/journal.hpp"
#include "data/settings.hpp"
#include "data/users.hpp"

namespace kp2::app {

namespace {

// Debug rendering of a dialog result: None, or Some("path").
std::string render_dialog_result(const std::optional<std::string>& path) {
    if (!path) return "None";
    std::string out = "Some(\"";
    for (char c : *path) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\")";
}

// The outcome of an export, in the status line: what was saved and where.
void export_outcome(AppState& state, AppContext& context, const std::string& path, const Status& saved,
                    const std::string& what) {
    if (!saved) {
        context.link.log() << "export failed: " << saved.error() << "\n";
        context.platform.show_warning(NOTICE_SAVE_FAILED);
        set_status(state, context.platform, std::string(NOTICE_SAVE_FAILED) + ": " + path);
        return;
    }
    set_status(state, context.platform, what + ": " + path);
}

void export_bytes(AppState& state, AppContext& context, const char* title, const std::string& default_name,
                  FileType type, const Bytes& data, const std::string& what) {
    auto path = context.platform.save_dialog(title, default_name, type);
    if (!path) return;
    // Users and settings files hold PINs: readable by their owner only.
    export_outcome(state, context, *path, core::save_file_atomic(*path, data, core::FileAccess::Private), what);
}

// An import file's bytes, of exactly `size` bytes and of the handle's form
// (check_file_content), with the path they came from; shows the notice (the
// first bad place under it) and gives nothing when it cannot be used.
struct ImportedFile {
    std::string path;
    Bytes content;
};

std::optional<ImportedFile> import_file(AppState& state, AppContext& context, const char* title, FileType type,
                                        std::size_t size, core::FileKind kind, const char* unreadable_notice,
                                        const char* corrupt_notice) {
    Platform& platform = context.platform;
    auto path = platform.open_dialog(title, type);
    if (!path) return std::nullopt;
    auto refuse = [&](const char* notice, const std::string& cause) {
        platform.show_warning(cause.empty() ? std::string(notice) : std::string(notice) + "\n\n" + cause);
        set_status(state, platform, "Файл не загружен: " + *path);
    };
    auto content = core::read_file_limited(*path, size);
    if (!content) {
        context.link.log() << "import failed: " << content.error() << "\n";
        // A device or a FIFO is no file of ours: that is the content's fault.
        refuse(core::is_not_regular_file_error(content.error()) ? corrupt_notice : unreadable_notice, "");
        return std::nullopt;
    }
    if (content->size() != size) {
        // A longer file was read one byte past the size only.
        refuse(corrupt_notice, (content->size() > size ? "В файле больше " + std::to_string(size) + " байт"
                                                        : "В файле " + std::to_string(content->size()) + " байт") +
                                   ", а нужно ровно " + std::to_string(size));
        return std::nullopt;
    }
    if (auto looks = core::check_file_content(*content, kind); !looks) {
        context.link.log() << "import refused: " << core::content_problem_text(looks.error(), core::Language::English) << "\n";
        refuse(corrupt_notice, content_problem_text(looks.error(), core::Language::Russian));
        return std::nullopt;
    }
    return ImportedFile{*path, std::move(content.value())};
}

}  // namespace

std::vector<FileFilter> file_filters(FileType type) {
    std::vector<FileFilter> filters;
    switch (type) {
    case FileType::Users: filters.push_back({"Данные пользователей", "*.tumo"}); break;
    case FileType::Settings: filters.push_back({"Настройки", "*.tumo"}); break;
    case FileType::Journal: filters.push_back({"Журнал событий", "*.csv"}); break;
    case FileType::JournalWorkbook: filters.push_back({"Книга Excel", "*.xlsx"}); break;
    case FileType::Backup: filters.push_back({"Резервные копии", "*.kp2"}); break;
    case FileType::Restore: filters.push_back({"Резервные копии и файлы ручки", "*.kp2 *.tumo"}); break;
    }
    filters.push_back({FILTER_ALL_FILES, "*"});
    return filters;
}

void export_journal_file(AppState& state, AppContext& context) {
    Platform& platform = context.platform;
    const std::string csv = core::journal_csv(state.image);
    const std::string stamp = core::format_local_time(platform.now(), core::FILE_TIME_FORMAT);
    auto path = platform.save_dialog(DIALOG_EXPORT_JOURNAL, "journal_" + stamp + ".csv", FileType::Journal);
    context.link.log() << render_dialog_result(path) << std::flush;
    if (!path) return;
    auto saved = core::save_file_atomic(*path, std::string_view(csv));
    if (!saved) context.link.log() << "\n";
    export_outcome(state, context, *path, saved,
                   "Журнал сохранён (записей: " + std::to_string(journal_rows(state.image).size()) + ")");
}

void export_journal_workbook(AppState& state, AppContext& context) {
    Platform& platform = context.platform;
    const auto rows = journal_rows(state.image);
    const std::string stamp = core::format_local_time(platform.now(), core::FILE_TIME_FORMAT);
    auto path = platform.save_dialog(DIALOG_EXPORT_JOURNAL, "journal_" + stamp + ".xlsx", FileType::JournalWorkbook);
    if (!path) return;
    Status saved = context.save_journal_workbook ? context.save_journal_workbook(rows, *path)
                                                 : Status(unexpected(std::string("no workbook writer in this program")));
    export_outcome(state, context, *path, saved, "Журнал сохранён (записей: " + std::to_string(rows.size()) + ")");
}

void export_users_file(AppState& state, AppContext& context) {
    const Bytes data = export_users(state.image);
    const std::string label = core::safe_file_label(state.custom_text.value_or(""));
    const std::string stamp = core::format_local_time(context.platform.now(), core::FILE_TIME_FORMAT);
    export_bytes(state, context, DIALOG_EXPORT_CARDS, "cards_" + label + "_" + stamp + ".tumo", FileType::Users, data,
                 "Данные пользователей сохранены");
}

void import_users_file(AppState& state, AppContext& context) {
    auto file = import_file(state, context, DIALOG_IMPORT_CARDS, FileType::Users, USER_TABLE_SIZE, core::FileKind::Users,
                            NOTICE_USERS_UNREADABLE, NOTICE_USERS_CORRUPT);
    if (!file) return;
    if (!import_users(state.image, file->content)) {
        context.platform.show_warning(NOTICE_USERS_CORRUPT);
        return;
    }
    mark_known(state, USER_TABLE_OFFSET, USER_TABLE_SIZE);
    state.uid_not_held.clear();
    set_status(state, context.platform, "Данные пользователей загружены из " + file->path + STATUS_IMPORT_TAIL);
}

void export_settings_file(AppState& state, AppContext& context) {
    const Bytes data = export_settings(state.image);
    const std::string label = core::safe_file_label(state.custom_text.value_or(""));
    const std::string stamp = core::format_local_time(context.platform.now(), core::FILE_TIME_FORMAT);
    export_bytes(state, context, DIALOG_EXPORT_SETTINGS, "settings_" + label + "_" + stamp + ".tumo",
                 FileType::Settings, data, "Настройки сохранены");
}

void import_settings_file(AppState& state, AppContext& context) {
    auto file = import_file(state, context, DIALOG_IMPORT_SETTINGS, FileType::Settings, SETTINGS_SIZE,
                            core::FileKind::Settings, NOTICE_SETTINGS_UNREADABLE, NOTICE_SETTINGS_CORRUPT);
    if (!file) return;
    if (!import_settings(state.image, file->content)) {
        context.platform.show_warning(NOTICE_SETTINGS_CORRUPT);
        return;
    }
    mark_known(state, 0, SETTINGS_SIZE);
    // What the PIN field shows is what the next write sends.
    state.admin_pin_input = admin_pin_text(state.image);
    set_status(state, context.platform, "Настройки загружены из " + file->path + STATUS_IMPORT_TAIL);
}

}  // namespace kp2::app
