#pragma once
// The window's texts: its title, the notices, the questions, the status
// line, the file dialogs, the wait box and the restore dialog. A file that
// needs a text includes this, not the whole core.

namespace kp2::app {

inline constexpr const char* WINDOW_TITLE = "Программа настройки TUMO KP-2, v.1.0, 2025";

// Port list entries that stand for "the system could not list its ports".
inline constexpr const char* NO_PORTS_AT_START = "Нет доступных портов";
inline constexpr const char* NO_PORTS_ON_REFRESH = "Порты не найдены";

// Notices.
inline constexpr const char* NOTICE_PROGRAMMING_MODE = "Войдите в режим программирования ручки!";
inline constexpr const char* NOTICE_USERS_UNREADABLE = "Не удалось импортировать данные пользователей";
inline constexpr const char* NOTICE_USERS_CORRUPT = "Некорректный/Поврежденный файл";
inline constexpr const char* NOTICE_SETTINGS_UNREADABLE = "Не удалось импортировать настройки";
inline constexpr const char* NOTICE_SETTINGS_CORRUPT = "Некорректный/Поврежденный файл настроек";
inline constexpr const char* NOTICE_SAVE_FAILED = "Не удалось сохранить файл";
inline constexpr const char* NOTICE_BACKUP_FAILED =
    "Не удалось сохранить резервную копию конфигурации ручки; в ручку ничего не записано.";

// The question before a write that would lose data.
inline constexpr const char* QUESTION_WRITE = "Записать эти изменения в ручку?";
inline constexpr const char* QUESTION_WRITE_YES = "Записать";
inline constexpr const char* QUESTION_WRITE_NO = "Отмена";

// Status line texts.
inline constexpr const char* STATUS_NO_CHANGES = "Нет изменений: ручка уже хранит эту конфигурацию";
inline constexpr const char* STATUS_WRITE_CANCELLED = "Запись отменена: в ручку ничего не отправлено";
inline constexpr const char* STATUS_WRITTEN = "Записано и проверено";
inline constexpr const char* STATUS_SEARCHING = "Поиск ручки…";
// After an import: the file loaded and what sends it.
inline constexpr const char* STATUS_IMPORT_TAIL = "; «Загрузка ^» запишет их в ручку";
inline constexpr const char* STATUS_READ_STOPPED = "Чтение остановлено: данные программы остались прежними";

// File dialogs.
inline constexpr const char* DIALOG_EXPORT_JOURNAL = "Сохранение журнала событий";
inline constexpr const char* DIALOG_EXPORT_CARDS = "Сохранить данные пользователей";
inline constexpr const char* DIALOG_EXPORT_SETTINGS = "Сохранить настройки";
inline constexpr const char* DIALOG_IMPORT_CARDS = "Импортировать данные пользователей";
inline constexpr const char* DIALOG_IMPORT_SETTINGS = "Импортировать настройки";
// After the file kinds a dialog offers.
inline constexpr const char* FILTER_ALL_FILES = "Все файлы";

// The wait box: its title names the operation, its text what happens.
inline constexpr const char* WAIT_TITLE_READ = "Чтение ручки";
inline constexpr const char* WAIT_TEXT_READ = "Читается память ручки: настройки, пользователи и журнал…";
inline constexpr const char* WAIT_TITLE_UPLOAD = "Запись в ручку";
inline constexpr const char* WAIT_TITLE_RESTORE = "Восстановление из резервной копии";
inline constexpr const char* WAIT_TEXT_UPLOAD =
    "Сначала читается то, что хранит ручка; затем записываются только изменения, и каждая запись проверяется…";

// The question when changes made in the program would be lost, with what
// would lose them, and its three answers.
inline constexpr const char* QUESTION_UNSAVED = "Изменения не записаны в ручку";
inline constexpr const char* UNSAVED_BEFORE_READ =
    "Чтение ручки заменит изменения настроек и пользователей, сделанные в программе. Сохранить их в ручку сначала?";
inline constexpr const char* UNSAVED_BEFORE_RESTORE =
    "Восстановление заменит изменения настроек и пользователей, сделанные в программе. Сохранить их в ручку "
    "сначала?";
inline constexpr const char* UNSAVED_BEFORE_CLOSE =
    "При закрытии программы изменения настроек и пользователей пропадут. Сохранить их в ручку?";
inline constexpr const char* UNSAVED_SAVE = "Сохранить в ручку";
inline constexpr const char* UNSAVED_DISCARD = "Не сохранять";
inline constexpr const char* UNSAVED_CANCEL = "Отмена";
// Where saving first makes no sense (a site's visit).
inline constexpr const char* UNSAVED_DISCARD_EDITS = "Отбросить правки";

// After a site's visit that left what the handle holds uncertain: the status
// line, the settings tab, and the notice of "Загрузка ^" until the handle is
// read again.
inline constexpr const char* STATUS_COPY_OUTDATED =
    "Данные программы могут не совпадать с ручкой: прочитайте её («Выгрузка v») перед записью";
inline constexpr const char* NOTICE_COPY_OUTDATED =
    "Сначала прочитайте ручку («Выгрузка v»)\n\nСинхронизация объекта изменила ручку, и неизвестно, что именно "
    "она теперь хранит. Настройки и пользователи в программе могут с ней не совпадать; запись по ним вернула бы "
    "в ручку старые данные. В ручку ничего не отправлено.";

// "Восстановить из резервной копии…" and its dialog.
inline constexpr const char* RESTORE_BUTTON = "Восстановить из резервной копии…";
inline constexpr const char* RESTORE_DIALOG_TITLE = "Восстановление из резервной копии";
inline constexpr const char* RESTORE_DIALOG_TEXT =
    "Резервные копии, сохранённые перед записью в ручку: сначала копии этой ручки, затем других (новые сверху). "
    "Выбранная копия станет настройками и пользователями программы и будет записана в ручку, как при «Загрузка ^».";
// How the dialog marks a backup kept from another handle: "другая ручка: «Склад 3»".
inline constexpr const char* RESTORE_OTHER_HANDLE = "другая ручка";
inline constexpr const char* RESTORE_NO_TEXT = "без текста";
inline constexpr const char* RESTORE_NO_BACKUPS = "Резервных копий пока нет: выберите файл.";
inline constexpr const char* RESTORE_CHOSEN = "Восстановить";
inline constexpr const char* RESTORE_OTHER_FILE = "Другой файл…";
inline constexpr const char* RESTORE_CANCEL = "Отмена";
inline constexpr const char* DIALOG_RESTORE_FILE = "Восстановить из файла";
// The notices of a file that cannot be restored; the reason follows.
inline constexpr const char* NOTICE_RESTORE_UNREADABLE = "Не удалось прочитать файл для восстановления";
inline constexpr const char* NOTICE_RESTORE_CORRUPT = "Файл не похож на резервную копию ручки";
// A file that does not look like the handle's data, written all the same:
// two questions, "Отмена" the default of both.
inline constexpr const char* UNLIKE_FILE_ASK =
    "Если вы уверены, что в файле данные ручки, его можно записать всё равно.";
inline constexpr const char* UNLIKE_FILE_YES = "Записать всё равно";
inline constexpr const char* UNLIKE_FILE_AGAIN = "Точно записать файл, который программа не узнаёт?";
inline constexpr const char* UNLIKE_FILE_AGAIN_YES = "Да, записать";
inline constexpr const char* UNLIKE_FILE_CANCEL = "Отмена";
inline constexpr const char* STATUS_RESTORE_CANCELLED =
    "Восстановление отменено: данные программы остались прежними, в ручку ничего не записано";
inline constexpr const char* NOTICE_NOTHING_TO_WRITE =
    "В программе нет настроек и пользователей для записи: прочитайте ручку («Выгрузка v») или импортируйте файл";

// What the settings tab says while some of its values are the program's
// defaults rather than the handle's.
inline constexpr const char* SETTINGS_SHOW_DEFAULTS =
    "Показаны значения по умолчанию, а не значения ручки: прочитайте ручку («Выгрузка v»). "
    "При записи в ручку значения, которые вы не меняли, останутся такими, как в ручке.";

// Status line.
inline constexpr const char* STATUS_CLOSING_AFTER_WRITE = "Запись в ручку идёт: окно закроется, когда она закончится";
inline constexpr const char* STATUS_NOT_CLOSED = "Изменения не записаны: окно не закрыто";
inline constexpr const char* STATUS_TEXT_STORED = "Текст ручки сохранён и прочитан обратно";
inline constexpr const char* STATUS_CLOCK_SET = "Часы ручки установлены: ";

// A first start without a handle: the simulated demo handle, offered when the
// start-up scan finds no handle, and how the window says it works on it.
inline constexpr const char* DEMO_OFFER_BUTTON = "Попробовать без ручки";
inline constexpr const char* DEMO_OFFER_TIP =
    "Запустить в программе симулированную ручку с пользователями и журналом: можно читать, менять и записывать, "
    "настоящая ручка не нужна";
inline constexpr const char* DEMO_TITLE_TAIL = " — ДЕМО: симулированная ручка";
inline constexpr const char* DEMO_FOUND = "Демо-ручка (симуляция): ";
// A demo handle on a named pipe, in the port list: "Офис (демо)".
inline constexpr const char* DEMO_PORT_TAIL = " (демо)";
inline constexpr const char* NOTICE_DEMO_FAILED = "Не удалось запустить демо-ручку";

}  // namespace kp2::app
