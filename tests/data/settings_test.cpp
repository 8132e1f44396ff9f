/*
 * Pins down how the first 16 bytes of a memory image are read as settings, edited as a PIN,
 * exported and imported. A typed PIN passes through normalize_admin_pin, then admin_pin_digits,
 * then into the image, where admin_pin_text reads it back. Export and import work on raw bytes and
 * do not look at whether a code is in its option list. Expected bytes are written as hex text, and
 * images are compared before and after so that a stray write shows. Each test builds its own
 * image, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "data/byte_text.hpp"
#include "data/settings.hpp"

namespace kp2 {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::repeat;

// The fields follow one another without gaps: four one-byte codes, four reserved bytes, two local
// reserved bytes and six PIN bytes, 4 + 4 + 2 + 6 = 16. The reserved groups and the PIN hold
// different values, so a shifted offset shows.
TEST(SettingsLayout, FieldsOfTheSixteenBytes) {
    MemoryImage image = blank_image();
    const Bytes settings = bytes_of("01 03 02 01  A0A1A2A3  B0B1  0102 03040506");
    std::copy(settings.begin(), settings.end(), image.begin());

    const HandleSettings s = read_settings(image);
    EXPECT_EQ(s.operating_mode, 0x01);
    EXPECT_EQ(s.keypad_format, 0x03);
    EXPECT_EQ(s.reader_format, 0x02);
    EXPECT_EQ(s.access_mode, 0x01);
    EXPECT_EQ(Bytes(s.reserved.begin(), s.reserved.end()), bytes_of("A0A1A2A3"));
    EXPECT_EQ(Bytes(s.local_reserved.begin(), s.local_reserved.end()), bytes_of("B0B1"));
    EXPECT_EQ(Bytes(s.admin_pin.begin(), s.admin_pin.end()), bytes_of("010203040506"));
}

TEST(SettingsOptions, ListsAndCaptions) {
    const SettingOptions options = setting_options();
    // Captions and lists share one index: captions[2] names the choices in lists[2]. Moving one
    // without the other puts a heading over the wrong choices.
    const std::array<std::string, 4> captions = {"Режим работы", "Формат кодонаборной панели",
                                                 "Формат считывателя", "Режим доступа"};
    EXPECT_EQ(options.captions, captions);
    // A text's place in its list is the code stored in the image, so the order matters as much as
    // the wording. "Wiegand26(dec)" stands at index 2 of lists[1] and therefore has code 2.
    EXPECT_EQ(options.lists[0], (std::vector<std::string>{"Считыватель", "Автономный контроллер"}));
    EXPECT_EQ(options.lists[1],
              (std::vector<std::string>{"Wiegand6", "Wiegand26(hex)", "Wiegand26(dec)", "OFF"}));
    EXPECT_EQ(options.lists[2], (std::vector<std::string>{"Wiegand26", "Wiegand34", "OFF"}));
    EXPECT_EQ(options.lists[3], (std::vector<std::string>{"PIN или UID", "PIN", "UID", "PIN и UID"}));
    // "и" is two bytes in UTF-8: the texts are stored as UTF-8.
    EXPECT_EQ(options.lists[3][3], "PIN \xD0\xB8 UID");
}

TEST(SettingsOptions, Codes) {
    const SettingOptions options = setting_options();
    // The same text can have different codes: "OFF" is 3 in list 1 and 2 in list 2. A result of 0
    // is ambiguous, being both the code of a list's first text and the answer to an unknown one.
    const struct {
        std::size_t list;
        const char* text;
        std::uint8_t code;
    } cases[] = {
        {0, "Считыватель", 0},
        {0, "Автономный контроллер", 1},
        {1, "Wiegand26(dec)", 2},
        {1, "OFF", 3},
        {2, "Wiegand34", 1},
        {2, "OFF", 2},
        {3, "PIN", 1},
        {3, "UID", 2},
        {3, "PIN и UID", 3},
        // Unknown texts, near misses and other lists' texts give 0.
        {0, "Reader", 0},
        {1, "Wiegand26", 0},
        {2, "Wiegand26(hex)", 0},
        {3, "pin", 0},
        {3, "PIN ", 0},
        {2, "", 0},
        // List numbers above 3 give 0.
        {4, "PIN", 0},
        {4, "OFF", 0},
        {std::numeric_limits<std::size_t>::max(), "UID", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.list) + " " + c.text);
        EXPECT_EQ(option_code(options, c.list, c.text), c.code);
    }
}

TEST(SettingsOptions, FirstMatchWins) {
    SettingOptions options;
    // With "A" at indexes 0 and 2 the lower index is the answer, so a repeated text cannot yield
    // its later code.
    options.lists[0] = {"A", "B", "A"};
    EXPECT_EQ(option_code(options, 0, "A"), 0);
    EXPECT_EQ(option_code(options, 0, "B"), 1);
}

TEST(SettingsAdminPin, Normalize) {
    // Digits are kept in order, cut after the sixth and filled up with zeros on the right: "12a3"
    // gives "123", then "123000". Filling on the left would turn "12" into 000012 instead of
    // 120000.
    const struct {
        const char* typed;
        const char* pin;
    } cases[] = {
        {"", "000000"},
        {"abc", "000000"},
        {"12", "120000"},
        {"12a3", "123000"},
        {"12345678", "123456"},
        {"123456", "123456"},
        {"000123", "000123"},
        {" 1-2.3 ", "123000"},
        {"ab1cd2ef3gh4ij5kl6mn7", "123456"},
        // Non-ASCII digits (Arabic-Indic one, two) are not digits here.
        {"\xD9\xA1\xD9\xA2" "9", "900000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalize_admin_pin(c.typed), c.pin);
    }
}

TEST(SettingsAdminPin, DigitsOfNormalizedText) {
    // The bytes are digit values, not character codes: '1' becomes 0x01, not 0x31.
    const auto digits = admin_pin_digits(normalize_admin_pin("12a3"));
    EXPECT_EQ(Bytes(digits.begin(), digits.end()), bytes_of("010203000000"));
    const auto nines = admin_pin_digits("999999");
    EXPECT_EQ(Bytes(nines.begin(), nines.end()), repeat(9, 6));
    // Only digit values, even for text that skipped normalisation.
    const auto odd = admin_pin_digits("7");
    EXPECT_EQ(Bytes(odd.begin(), odd.end()), bytes_of("070000000000"));
}

TEST(SettingsAdminPin, TextFromImage) {
    // Each byte is printed as a decimal number without padding, even above 9: 0A 64 00 FF 01 02
    // gives 10, 100, 0, 255, 1, 2, joined to "10100025512". Six 0xFF bytes are the exception, and
    // a single other byte among them ends it, as the last case shows.
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"000000000000", "000000"},
        {"000001020304", "001234"},
        {"090807060504", "987654"},
        // Erased memory holds no PIN.
        {"FFFFFFFFFFFF", ""},
        {"0A6400FF0102", "10100025512"},
        {"FFFFFFFFFF00", "2552552552552550"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        MemoryImage image = blank_image();
        const Bytes pin = bytes_of(c.bytes);
        // The PIN begins after the 4 + 4 + 2 bytes of the other fields, at offset 10.
        std::copy(pin.begin(), pin.end(), image.begin() + 10);
        EXPECT_EQ(admin_pin_text(image), c.text);
    }
    // The ten bytes before the PIN are zero here, so the empty text depends on the PIN bytes alone
    // and not on the whole block being erased.
    EXPECT_EQ(admin_pin_text(concat(repeat(0, 10), repeat(0xFF, 4086))), "");
}

TEST(SettingsAdminPin, EditThenReadBack) {
    MemoryImage image = blank_image();
    const std::string pin = normalize_admin_pin("4x2");
    const auto digits = admin_pin_digits(pin);
    std::copy(digits.begin(), digits.end(), image.begin() + HandleSettings::ADMIN_PIN_OFFSET);
    EXPECT_EQ(pin, "420000");
    EXPECT_EQ(admin_pin_text(image), pin);
}

MemoryImage patterned_image() {
    MemoryImage image(JOURNAL_OFFSET + 32);
    // The cast keeps the value modulo 256. As 13 is odd, 256 bytes in a row are all different, so
    // a copy from a wrong offset cannot match.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return image;
}

TEST(SettingsFile, ExportIsTheFirstSixteenBytes) {
    const MemoryImage image = patterned_image();
    EXPECT_EQ(export_settings(image), Bytes(image.begin(), image.begin() + 16));
    // The settings of a blank image are zeros, not erased 0xFF bytes.
    EXPECT_EQ(export_settings(blank_image()), repeat(0x00, 16));
}

TEST(SettingsFile, RoundTripRestoresAllBytes) {
    // Reserved bytes and codes outside their lists travel unchanged.
    const Bytes file = bytes_of("07 FF 09 80  DEADBEEF  CAFE  0900FF0A0102");
    MemoryImage source = blank_image();
    ASSERT_TRUE(import_settings(source, file));
    EXPECT_EQ(export_settings(source), file);

    MemoryImage target = patterned_image();
    // Taken before the import, to show afterwards that nothing from byte 16 on has moved or
    // changed.
    const MemoryImage before = target;
    ASSERT_TRUE(import_settings(target, export_settings(source)));
    EXPECT_EQ(export_settings(target), file);
    ASSERT_EQ(target.size(), before.size());
    EXPECT_TRUE(std::equal(target.begin() + 16, target.end(), before.begin() + 16));
}

TEST(SettingsFile, ImportRejectsWrongLengths) {
    // 15 and 17 lie on either side of the one accepted length, and the empty file must not count
    // as "nothing to do".
    for (std::size_t length : {0u, 1u, 15u, 17u, 4080u}) {
        SCOPED_TRACE(length);
        MemoryImage image = patterned_image();
        EXPECT_FALSE(import_settings(image, Bytes(length, 0x01)));
        EXPECT_EQ(image, patterned_image());
    }
}

TEST(SettingsFile, ShortImage) {
    // A five-byte image exports as its five bytes and eleven 0xFF, and an import makes it grow to
    // the 16 bytes it needs.
    MemoryImage image(5, 0x33);
    EXPECT_EQ(export_settings(image), concat(repeat(0x33, 5), repeat(0xFF, 11)));
    ASSERT_TRUE(import_settings(image, repeat(0x01, 16)));
    EXPECT_EQ(image, repeat(0x01, 16));
}

}  // namespace
}  // namespace kp2
