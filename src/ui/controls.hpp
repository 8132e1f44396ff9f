#pragma once
// Small helpers shared by the window's pages: building plain controls, and
// setting a control's value only where it differs, so that focus, cursor,
// selection and scroll positions survive every refresh.

#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kp2::ui {

// Hands one message to the window's dispatch.
using Dispatch = std::function<void(app::AppMessage)>;

// Whether the link is taken (a transfer, a scan, or an exchange the user
// started runs): controls whose message would be dropped or held back
// meanwhile are disabled.
bool link_busy(const app::AppState& state);

QString qs(const std::string& text);
// Line feeds show as spaces.
QString one_line(const std::optional<std::string>& text);

QPushButton* make_button(const QString& text, const QString& name, QWidget* parent);
QLabel* make_text(const QString& text, QWidget* parent);
QLineEdit* make_input(const QString& name, int width, QWidget* parent);

// What a page shows without data: the text (named `text_name`) and below it
// the button "Импортировать" (named `button_name`), which sends `message`.
struct NoDataPanel {
    QWidget* panel = nullptr;
    QPushButton* import = nullptr;
};
NoDataPanel make_no_data_panel(const QString& text, const QString& text_name, const QString& button_name,
                               Dispatch dispatch, app::AppMessage message, QWidget* parent);

void set_label_text(QLabel* label, const QString& text);
// Sets an input's text only when it differs, keeping the cursor where the
// user left it (or where the last edit put it: the property below).
void set_input_text(QLineEdit* input, const QString& text);
void set_enabled(QWidget* widget, bool enabled);
void set_read_only(QLineEdit* input, bool read_only);
void set_masked(QLineEdit* input, bool masked);

// Property of an input: where its cursor goes when the filtered text comes back.
inline constexpr const char* CURSOR_AFTER_EDIT = "kp2CursorAfterEdit";

bool is_hex_digit(QChar c);
bool is_decimal_digit(QChar c);
// How many characters before `cursor` survive the filter `keep`, capped.
int kept_before(const QString& typed, int cursor, bool (*keep)(QChar), int cap);

inline constexpr int UID_MAX_DIGITS = 20;
inline constexpr int PIN_MAX_DIGITS = 6;

// The UID input's filter: hexadecimal digits only, upper case, at most 20.
QString filter_uid_text(const QString& typed);
// The PIN input's filter: decimal digits only, at most 6.
QString filter_pin_text(const QString& typed);

// The longest start of `text` whose UTF-8 form takes at most `bytes` bytes;
// characters are never cut.
QString fit_utf8(const QString& text, int bytes);
// Bytes the UTF-8 form of `text` takes.
int utf8_size(const QString& text);

}  // namespace kp2::ui
