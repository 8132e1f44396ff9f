/*
 * Moves the settings between the image's first sixteen bytes, a structured record, a settings file
 * and the texts a person picks or types. Reads go through byte_at, so an image that is too short
 * yields erased bytes instead of an out-of-range access. Only import_settings changes an image.
 * PIN text passes through normalize_admin_pin before it becomes digit values, so those values stay
 * within 0 to 9.
 */
#include "data/settings.hpp"

#include <algorithm>

namespace kp2 {

namespace {

// Memory beyond the image's end reads as erased.
std::uint8_t byte_at(const MemoryImage& image, std::size_t offset) {
    return offset < image.size() ? image[offset] : ERASED_BYTE;
}

}  // namespace

// Bytes are copied as they are, without a range check: a code may lie beyond its option list, and
// a PIN byte may exceed 9, as in erased memory.
HandleSettings read_settings(const MemoryImage& image) {
    HandleSettings s;
    s.operating_mode = byte_at(image, HandleSettings::OPERATING_MODE);
    s.keypad_format = byte_at(image, HandleSettings::KEYPAD_FORMAT);
    s.reader_format = byte_at(image, HandleSettings::READER_FORMAT);
    s.access_mode = byte_at(image, HandleSettings::ACCESS_MODE);
    for (std::size_t i = 0; i < s.reserved.size(); ++i) {
        s.reserved[i] = byte_at(image, HandleSettings::RESERVED_OFFSET + i);
    }
    for (std::size_t i = 0; i < s.local_reserved.size(); ++i) {
        s.local_reserved[i] = byte_at(image, HandleSettings::LOCAL_RESERVED_OFFSET + i);
    }
    for (std::size_t i = 0; i < s.admin_pin.size(); ++i) {
        s.admin_pin[i] = byte_at(image, HandleSettings::ADMIN_PIN_OFFSET + i);
    }
    return s;
}

// The order of the texts is data: a text's position is the code stored in the handle. "OFF" is 3
// for the keypad but 2 for the reader, so inserting or reordering texts changes what stored bytes
// mean.
SettingOptions setting_options() {
    SettingOptions options;
    options.captions = {"Режим работы", "Формат кодонаборной панели", "Формат считывателя", "Режим доступа"};
    options.lists[HandleSettings::OPERATING_MODE] = {"Считыватель", "Автономный контроллер"};
    options.lists[HandleSettings::KEYPAD_FORMAT] = {"Wiegand6", "Wiegand26(hex)", "Wiegand26(dec)", "OFF"};
    options.lists[HandleSettings::READER_FORMAT] = {"Wiegand26", "Wiegand34", "OFF"};
    options.lists[HandleSettings::ACCESS_MODE] = {"PIN или UID", "PIN", "UID", "PIN и UID"};
    return options;
}

std::uint8_t option_code(const SettingOptions& options, std::size_t list, std::string_view text) {
    if (list >= options.lists.size()) return 0;
    const auto& texts = options.lists[list];
    const auto found = std::find(texts.begin(), texts.end(), text);
    // 0 is also the code of the first text, so the caller cannot tell a miss from that choice.
    if (found == texts.end()) return 0;
    return static_cast<std::uint8_t>(found - texts.begin());
}

// Skips characters that are not ASCII digits: "12-34" gives "123400", "12345678" gives "123456",
// and empty text gives "000000".
std::string normalize_admin_pin(std::string_view typed) {
    std::string pin;
    for (char c : typed) {
        if (pin.size() == HandleSettings::ADMIN_PIN_SIZE) break;
        if (c >= '0' && c <= '9') pin.push_back(c);
    }
    pin.resize(HandleSettings::ADMIN_PIN_SIZE, '0');
    return pin;
}

std::array<std::uint8_t, HandleSettings::ADMIN_PIN_SIZE> admin_pin_digits(std::string_view normalized) {
    // Normalising again leaves a normalised text as it is and keeps any other
    // text from yielding values that are not digits.
    const std::string pin = normalize_admin_pin(normalized);
    std::array<std::uint8_t, HandleSettings::ADMIN_PIN_SIZE> digits{};
    // Stores digit values, not characters: "123400" becomes 1, 2, 3, 4, 0, 0.
    for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = static_cast<std::uint8_t>(pin[i] - '0');
    return digits;
}

std::string admin_pin_text(const MemoryImage& image) {
    const auto pin = read_settings(image).admin_pin;
    // Erased memory holds no PIN at all.
    if (std::all_of(pin.begin(), pin.end(), [](std::uint8_t b) { return b == ERASED_BYTE; })) return {};
    std::string text;
    // A byte above 9 adds more than one character, so a partly erased PIN shows "255" for each
    // erased byte and the text grows beyond six.
    for (std::uint8_t b : pin) text += std::to_string(b);
    return text;
}

Bytes export_settings(const MemoryImage& image) {
    Bytes settings(SETTINGS_SIZE);
    // Reading through byte_at gives a full 16 bytes even from a short image, which is the size
    // import_settings requires.
    for (std::size_t i = 0; i < SETTINGS_SIZE; ++i) settings[i] = byte_at(image, i);
    return settings;
}

bool import_settings(MemoryImage& image, std::span<const std::uint8_t> file) {
    // The size is checked before anything is touched, so a refused file leaves the image as it
    // was.
    if (file.size() != SETTINGS_SIZE) return false;
    // The copy needs sixteen bytes in place. A longer image keeps its size, and its users and
    // journal stay untouched.
    if (image.size() < SETTINGS_SIZE) image.resize(SETTINGS_SIZE, ERASED_BYTE);
    std::copy(file.begin(), file.end(), image.begin());
    return true;
}

}  // namespace kp2
