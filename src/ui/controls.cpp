/*
 * Small helpers for building Qt widgets, refreshing them from the application state and cleaning
 * what is typed into them. The set_ functions compare before they change anything, so a refresh
 * may call them repeatedly without disturbing a field in use. The filter functions and kept_before
 * belong together: the first drop characters from the typed text, and the second finds where the
 * cursor belongs in what is left.
 */
#include "ui/controls.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

namespace kp2::ui {

bool link_busy(const app::AppState& state) {
    // The keep-alive ping is too short to be shown: what comes meanwhile waits for it.
    return state.transfer || state.scan || (state.job && *state.job != app::LinkJob::Ping);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Nothing becomes an empty string, and line breaks become spaces so that the text fits a single
// row.
QString one_line(const std::optional<std::string>& text) {
    QString shown = text ? qs(*text) : QString();
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shown;
}

// Qt makes buttons in a dialog auto-default, so Enter in an input could press one; this turns that
// off.
QPushButton* make_button(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// Plain text is forced because a label otherwise guesses the format, and a name such as "<b>x</b>"
// would be shown as markup.
QLabel* make_text(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

NoDataPanel make_no_data_panel(const QString& text, const QString& text_name, const QString& button_name,
                               Dispatch dispatch, app::AppMessage message, QWidget* parent) {
    NoDataPanel made;
    made.panel = new QWidget(parent);
    auto* column = new QVBoxLayout(made.panel);
    column->setSpacing(0);
    auto* label = make_text(text, made.panel);
    label->setObjectName(text_name);
    made.import = make_button(QStringLiteral("Импортировать"), button_name, made.panel);
    // The panel is the context of the connection, which therefore ends with it. The message is
    // kept in the handler, so each click sends the same one.
    QObject::connect(made.import, &QPushButton::clicked, made.panel,
                     [dispatch = std::move(dispatch), message = std::move(message)] { dispatch(message); });
    column->addWidget(label, 0, Qt::AlignLeft);
    column->addWidget(made.import, 0, Qt::AlignLeft);
    // The stretch takes up the spare height and keeps the text and button at the top.
    column->addStretch(1);
    return made;
}

QLineEdit* make_input(const QString& name, int width, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName(name);
    input->setFixedWidth(width);
    input->setTextMargins(5, 0, 5, 0);
    return input;
}

void set_label_text(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// An edit handler may leave the cursor position it wants in the CURSOR_AFTER_EDIT property. It is
// cleared as soon as it is read, so it serves one refresh only.
void set_input_text(QLineEdit* input, const QString& text) {
    const QVariant wanted = input->property(CURSOR_AFTER_EDIT);
    input->setProperty(CURSOR_AFTER_EDIT, QVariant());
    if (input->text() == text) {
        // With the text already right, only the cursor may need moving, and not while text is
        // selected, since moving it would drop the selection.
        if (wanted.isValid() && input->cursorPosition() != wanted.toInt() && !input->hasSelectedText()) {
            input->setCursorPosition(std::min(wanted.toInt(), static_cast<int>(text.size())));
        }
        return;
    }
    // Read before setText, which sends the cursor to the end. The position is then limited to the
    // new length: 7 in a text of 4 characters becomes 4.
    const int cursor = wanted.isValid() ? wanted.toInt() : input->cursorPosition();
    input->setText(text);
    input->setCursorPosition(std::min(cursor, static_cast<int>(text.size())));
}

void set_enabled(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

void set_read_only(QLineEdit* input, bool read_only) {
    if (input->isReadOnly() != read_only) input->setReadOnly(read_only);
}

void set_masked(QLineEdit* input, bool masked) {
    const auto mode = masked ? QLineEdit::Password : QLineEdit::Normal;
    if (input->echoMode() != mode) input->setEchoMode(mode);
}

// Compares with ASCII ranges, as QChar's own digit test also accepts digits of other scripts.
bool is_hex_digit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool is_decimal_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Counts the characters before the cursor that the filter keeps. For "12:ab" with the cursor at 4
// and hex digits kept, the colon is left out and the result is 3; `cap` stops it from passing the
// end of a shortened text.
int kept_before(const QString& typed, int cursor, bool (*keep)(QChar), int cap) {
    int kept = 0;
    for (int i = 0; i < cursor && i < typed.size(); ++i) kept += keep(typed[i]) ? 1 : 0;
    return std::min(kept, cap);
}

// Characters dropped do not count towards the limit: "a1:b2" gives "A1B2".
QString filter_uid_text(const QString& typed) {
    QString out;
    for (QChar c : typed) {
        if (out.size() >= UID_MAX_DIGITS) break;
        if (is_hex_digit(c)) out += c.toUpper();
    }
    return out;
}

QString filter_pin_text(const QString& typed) {
    QString out;
    for (QChar c : typed) {
        if (out.size() >= PIN_MAX_DIGITS) break;
        if (is_decimal_digit(c)) out += c;
    }
    return out;
}

int utf8_size(const QString& text) { return static_cast<int>(text.toUtf8().size()); }

// Returns the longest beginning that fits, never cutting a character in two. Three Cyrillic
// letters take 2 bytes each, so a limit of 5 keeps two of them. It stops at the first character
// that does not fit, even if a shorter one follows.
QString fit_utf8(const QString& text, int bytes) {
    int used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        // One character: a surrogate pair counts as one, four bytes.
        const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
        const char16_t unit = text[end].unicode();
        const int size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + size > bytes) break;
        used += size;
        end += pair ? 2 : 1;
    }
    return text.left(end);
}

}  // namespace kp2::ui
