/*
 * Checks the table of 255 user entries of 16 bytes each that lies between the settings and the
 * journal: ten bytes of card number, then six of PIN. Typed text goes through encode_uid or
 * encode_pin and reaches the image by apply_user_edit; decode_user_entry turns an entry back into
 * the two texts shown. Unused bytes are 0xFF in both fields, which is why some card numbers read
 * back differently from what was typed. The edit and file tests fill images with patterns and
 * compare them with copies, so writes outside the intended bytes are noticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "data/byte_text.hpp"
#include "data/users.hpp"

namespace kp2 {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::repeat;

// An array and a vector cannot be compared directly. The length is a parameter because card
// numbers have ten bytes and PINs six.
template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The cut is made from the end back to the last byte that is not 0xFF: 01 FF 02 FF FF keeps three
// bytes, since the first 0xFF has data after it. Zero is data and stays.
TEST(CardsTrimErased, DropsOnlyTrailingErasedBytes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"FF FF FF", ""},
        {"01", "01"},
        {"01 FF 02 FF FF", "01 FF 02"},
        {"FF 00", "FF 00"},
        {"00 00 FF", "00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_erased(bytes_of(c.in)), bytes_of(c.out));
    }
}

TEST(CardsDecode, EntryTexts) {
    // The first ten bytes are shown as lower-case hex, the last six as one digit each, both after
    // trailing 0xFF is dropped. A PIN byte of 00 is the digit 0, so 00FFFFFFFFFF shows "0" and not
    // an empty PIN.
    const struct {
        const char* entry;
        const char* uid;
        const char* pin;
    } cases[] = {
        {"FFFFFFFFFFFFFFFFFFFF FFFFFFFFFFFF", "", ""},
        {"04A1B2C3FFFFFFFFFFFF 01020304FFFF", "04a1b2c3", "1234"},
        // Only trailing 0xFF is filling; inside the UID it is shown.
        {"12FF34FFFFFFFFFFFFFF FFFFFFFFFFFF", "12ff34", ""},
        {"00112233445566778899 000908070605", "00112233445566778899", "098765"},
        {"FFFFFFFFFFFFFFFFFFFF 00FFFFFFFFFF", "", "0"},
        {"ABCDEF0123456789ABFF FFFFFFFFFFFF", "abcdef0123456789ab", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto decoded = decode_user_entry(bytes_of(c.entry));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->first, c.uid);
        EXPECT_EQ(decoded->second, c.pin);
    }
}

TEST(CardsDecode, Errors) {
    // The error names the first bad byte: in 01 0A 0B it is 10, not 11. Only 0xFF counts as
    // filling, so 0xFE at the end is an error and not the end of the PIN.
    const struct {
        Bytes entry;
        const char* error;
    } cases[] = {
        {repeat(0xFF, 15), "incorrect entry length: must be 16, got 15"},
        {repeat(0xFF, 17), "incorrect entry length: must be 16, got 17"},
        {{}, "incorrect entry length: must be 16, got 0"},
        // 0xFF between PIN digits is not filling.
        {bytes_of("04A1B2C3FFFFFFFFFFFF 05FF03FFFFFF"), "Invalid PIN byte: 255 (must be 0-9)"},
        {bytes_of("FFFFFFFFFFFFFFFFFFFF 010A0BFFFFFF"), "Invalid PIN byte: 10 (must be 0-9)"},
        {bytes_of("FFFFFFFFFFFFFFFFFFFF 0102030405FE"), "Invalid PIN byte: 254 (must be 0-9)"},
    };
    for (const auto& c : cases) {
        // An entry with a good card number and a bad PIN fails as a whole; there is no half
        // result.
        auto decoded = decode_user_entry(c.entry);
        ASSERT_FALSE(decoded) << c.error;
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(CardsEncodeUid, Bytes) {
    // "ABC" is completed to "ABCF" and stored as AB CF, then filled with 0xFF. "12FF" gives the
    // same ten bytes as "12" would, so the stored form cannot tell the two apart.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", "FFFFFFFFFFFFFFFFFFFF"},
        {"04A1B2C3", "04A1B2C3FFFFFFFFFFFF"},
        {"04a1B2c3", "04A1B2C3FFFFFFFFFFFF"},
        // Odd length: an 'f' completes the last byte.
        {"ABC", "ABCFFFFFFFFFFFFFFFFF"},
        {"1", "1FFFFFFFFFFFFFFFFFFF"},
        {"12FF", "12FFFFFFFFFFFFFFFFFF"},
        {"00112233445566778899", "00112233445566778899"},
        {"0011223344556677889", "0011223344556677889F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uid = encode_uid(c.text);
        ASSERT_TRUE(uid) << uid.error();
        EXPECT_EQ(to_bytes(*uid), bytes_of(c.bytes));
    }
}

TEST(CardsEncodeUid, TooLong) {
    // The length is judged in bytes after an odd text is completed: 21 digits become 22, which are
    // 11 bytes. The longest text that fits is therefore 20 digits.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {std::string(22, '1'), "RFID too long: 11 bytes (max 10)"},
        {std::string(21, '1'), "RFID too long: 11 bytes (max 10)"},
        {std::string(40, 'a'), "RFID too long: 20 bytes (max 10)"},
    };
    for (const auto& c : cases) {
        auto uid = encode_uid(c.text);
        ASSERT_FALSE(uid) << c.text;
        EXPECT_EQ(uid.error(), c.error);
    }
}

TEST(CardsEncodeUid, RejectsNonHexCharacters) {
    // Separators and an "0x" prefix are refused, not skipped. The last text is the Cyrillic А in
    // UTF-8, which looks like the hex digit A on screen.
    for (const char* text : {"12G4", "0x12", "12 34", "12:34", "ab-", "\xD0\x90"}) {
        SCOPED_TRACE(text);
        auto uid = encode_uid(text);
        ASSERT_FALSE(uid);
        EXPECT_FALSE(uid.error().empty());
    }
    // The bad character is named, and decoding fails before the length is judged.
    auto uid = encode_uid(std::string(30, '1') + "z");
    // This text breaks both rules: its 31 characters would need 16 bytes, and 'z' is not a hex
    // digit.
    ASSERT_FALSE(uid);
    EXPECT_NE(uid.error().find('z'), std::string::npos) << uid.error();
    EXPECT_EQ(uid.error().find("RFID too long"), std::string::npos) << uid.error();
}

TEST(CardsEncodePin, Bytes) {
    // One byte for each digit: "908" becomes 09 00 08 and three bytes of filling. Six zeros are a
    // real PIN of zero bytes, distinct from the empty text, which gives six 0xFF.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", "FFFFFFFFFFFF"},
        {"1234", "01020304FFFF"},
        {"000000", "000000000000"},
        {"908", "090008FFFFFF"},
        {"123456", "010203040506"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pin = encode_pin(c.text);
        ASSERT_TRUE(pin) << pin.error();
        EXPECT_EQ(to_bytes(*pin), bytes_of(c.bytes));
    }
}

TEST(CardsEncodePin, Errors) {
    // Unlike the admin PIN of the settings, this text is not tidied up: a space, a dash or a
    // seventh digit makes it an error, and nothing is cut off.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1234567", "PIN too long: 7 digits (max 6)"},
        {"123456789012", "PIN too long: 12 digits (max 6)"},
        {"12a", "Invalid PIN character: 'a'"},
        // Characters are judged before the length.
        {"12345x789", "Invalid PIN character: 'x'"},
        {" 1", "Invalid PIN character: ' '"},
        {"1-2", "Invalid PIN character: '-'"},
    };
    for (const auto& c : cases) {
        auto pin = encode_pin(c.text);
        ASSERT_FALSE(pin) << c.text;
        EXPECT_EQ(pin.error(), c.error);
    }
}

// What the users tab shows after a text was typed and stored.
TEST(CardsRoundTrip, TypedTextToShownText) {
    // Storing changes some card numbers. "ABC" comes back with the completing 'f', "12FF" loses
    // its last byte as filling, and "F" becomes FF and so reads as no card at all. In "12FF34" the
    // 0xFF has a byte after it and survives.
    const struct {
        const char* uid_in;
        const char* uid_shown;
        const char* pin_in;
        const char* pin_shown;
    } cases[] = {
        {"04A1B2C3", "04a1b2c3", "1234", "1234"},
        {"ABC", "abcf", "0", "0"},
        {"12FF", "12", "000000", "000000"},
        {"F", "", "", ""},
        {"00112233445566778899", "00112233445566778899", "098765", "098765"},
        {"AABBCCDDEEFF00112233", "aabbccddeeff00112233", "5", "5"},
        {"12FF34", "12ff34", "42", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid_in);
        MemoryImage image = blank_image();
        // The two fields of entry 7 are written one after the other, so the second edit must leave
        // the first field as it is.
        apply_user_edit(image, 7, UserField::Card, c.uid_in);
        apply_user_edit(image, 7, UserField::Pin, c.pin_in);
        // Entry n starts at 16 + 16 * n, so entry 7 begins at byte 128.
        auto decoded = decode_user_entry(std::span(image).subspan(user_entry_offset(7), ENTRY_SIZE));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->first, c.uid_shown);
        EXPECT_EQ(decoded->second, c.pin_shown);
    }
}

// An image with a recognisable pattern in every byte, settings to journal.
class CardsEdit : public ::testing::Test {
protected:
    void SetUp() override {
        // Four entries' worth of journal follow the table, so a write past the last user entry
        // lands on bytes that are compared.
        image.resize(JOURNAL_OFFSET + 4 * ENTRY_SIZE);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // The copy must be taken after the pattern is filled in; the tests measure their changes
        // against it.
        before = image;
    }

    // Bytes that differ from the original image, as [first, last] offsets.
    std::pair<std::size_t, std::size_t> changed_range() const {
        // With no difference the result is {image.size(), 0}, where first is greater than last. A
        // byte overwritten with the value it already had does not show, so the edge bytes of an
        // edit must differ from the pattern.
        std::size_t first = image.size(), last = 0;
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (image[i] != before[i]) {
                first = std::min(first, i);
                last = i;
            }
        }
        return {first, last};
    }

    MemoryImage image;
    MemoryImage before;
};

TEST_F(CardsEdit, UidWritesOnlyItsTenBytes) {
    apply_user_edit(image, 3, UserField::Card, "00112233445566778899");
    // Both ends are inclusive, so ten bytes reach from the entry's start to start + 9. Entry 3
    // starts at 16 + 3 * 16 = 64.
    EXPECT_EQ(changed_range(), std::pair(user_entry_offset(3), user_entry_offset(3) + 9));
    EXPECT_EQ(Bytes(image.begin() + 64, image.begin() + 74), bytes_of("00112233445566778899"));
    EXPECT_EQ(image.size(), before.size());
}

TEST_F(CardsEdit, PinWritesOnlyItsSixBytes) {
    apply_user_edit(image, 3, UserField::Pin, "123456");
    // The PIN takes bytes 10 to 15 of the entry, here 74 to 79 of the image.
    EXPECT_EQ(changed_range(), std::pair(user_entry_offset(3) + 10, user_entry_offset(3) + 15));
    EXPECT_EQ(Bytes(image.begin() + 74, image.begin() + 80), bytes_of("010203040506"));
}

TEST_F(CardsEdit, ClearingFillsFieldWithErasedBytes) {
    apply_user_edit(image, 0, UserField::Card, "");
    apply_user_edit(image, 0, UserField::Pin, "");
    // Clearing both fields leaves the whole entry at 0xFF, the state an unused entry has. Entry 0
    // covers bytes 16 to 31, directly behind the settings.
    EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 32), repeat(0xFF, 16));
    EXPECT_EQ(changed_range().first, 16u);
    EXPECT_EQ(changed_range().second, 31u);
}

TEST_F(CardsEdit, LastEntryStopsBeforeJournal) {
    apply_user_edit(image, 254, UserField::Card, "00112233445566778899");
    apply_user_edit(image, 254, UserField::Pin, "000000");
    // Entry 254 starts at 16 + 254 * 16 = 4080 and ends at 4095, one byte before the journal.
    EXPECT_EQ(changed_range(), (std::pair<std::size_t, std::size_t>(4080, 4095)));
}

TEST_F(CardsEdit, EntriesPastTheTableLeaveTheImageAlone) {
    // Index 255 on would address the journal, which is never edited.
    for (std::size_t index : {std::size_t{255}, std::size_t{256}, std::size_t{1000},
                              std::numeric_limits<std::size_t>::max() / 16,
                              std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(index);
        // The index has to be judged before the offset is worked out. Index 255 gives 4096, the
        // first journal byte, while the two largest values wrap around in 16 + 16 * index and give
        // 0, which would overwrite the settings.
        apply_user_edit(image, index, UserField::Card, "00112233445566778899");
        apply_user_edit(image, index, UserField::Pin, "000000");
        EXPECT_EQ(image, before);
    }
    MemoryImage blank = blank_image();
    apply_user_edit(blank, 255, UserField::Card, "1234");
    EXPECT_EQ(blank, blank_image());
}

// Nothing is returned to check here, so a refusal shows only in the untouched image. A text that
// is refused must not leave a partly written or cleared field.
TEST_F(CardsEdit, RejectedTextLeavesTheImageAlone) {
    apply_user_edit(image, 2, UserField::Card, "XYZ");
    apply_user_edit(image, 2, UserField::Card, std::string(22, '1'));
    apply_user_edit(image, 2, UserField::Pin, "1234567");
    apply_user_edit(image, 2, UserField::Pin, "12a");
    EXPECT_EQ(image, before);
}

TEST(CardsEditShortImage, WritesOnlyInsideAndNeverGrows) {
    // The image ends five bytes into entry 254, which starts at 4080.
    MemoryImage image(4085, 0x00);
    apply_user_edit(image, 254, UserField::Card, "AABBCCDDEEFF00112233");
    ASSERT_EQ(image.size(), 4085u);
    // Five of the ten card bytes fit and are written; the rest are dropped and the image keeps its
    // length.
    EXPECT_EQ(Bytes(image.begin() + 4080, image.end()), bytes_of("AABBCCDDEE"));
    // The PIN field would start at 4090, beyond the end, so no byte of it can be written.
    apply_user_edit(image, 254, UserField::Pin, "123");
    EXPECT_EQ(image.size(), 4085u);
}

// Image with distinct settings, user table and journal bytes.
MemoryImage patterned_image() {
    MemoryImage image(JOURNAL_OFFSET + 3 * ENTRY_SIZE);
    // 251 is prime and not a multiple of the entry size, so the pattern does not repeat from one
    // entry to the next and a table shifted by whole entries is noticed.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    return image;
}

TEST(CardsFile, ExportIsTheUserTable) {
    const MemoryImage image = patterned_image();
    const Bytes file = export_users(image);
    // 255 entries of 16 bytes. The file holds the table alone, without settings or journal.
    ASSERT_EQ(file.size(), 4080u);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), image.begin() + 16));
    EXPECT_EQ(export_users(blank_image()), repeat(0xFF, 4080));
}

TEST(CardsFile, ExportOfShortImageReadsMissingBytesAsErased) {
    const MemoryImage image(100, 0x11);
    const Bytes file = export_users(image);
    // Of the 100 bytes, 16 are settings and 84 belong to the table; the remaining 3996 are filled
    // with 0xFF.
    EXPECT_EQ(file, concat(repeat(0x11, 84), repeat(0xFF, 4080 - 84)));
}

TEST(CardsFile, ImportRestoresTableExactly) {
    MemoryImage source = blank_image();
    apply_user_edit(source, 0, UserField::Card, "04A1B2C3");
    apply_user_edit(source, 0, UserField::Pin, "1234");
    // An entry that does not decode travels unchanged as well.
    const Bytes broken = bytes_of("0102FFFFFFFFFFFFFFFF 05FF03FFFFFF");
    // The entry is copied in directly, because apply_user_edit works from text and no PIN text can
    // produce a 0xFF between two digits.
    std::copy(broken.begin(), broken.end(), source.begin() + user_entry_offset(100));
    const Bytes file = export_users(source);

    MemoryImage target = patterned_image();
    const MemoryImage before = target;
    ASSERT_TRUE(import_users(target, file));
    ASSERT_EQ(target.size(), before.size());
    EXPECT_EQ(export_users(target), file);
    // Settings and journal are not touched.
    EXPECT_TRUE(std::equal(target.begin(), target.begin() + 16, before.begin()));
    // The table ends at byte 4095, so everything from 4096 on must be as before.
    EXPECT_TRUE(std::equal(target.begin() + 4096, target.end(), before.begin() + 4096));

    auto decoded = decode_user_entry(std::span(target).subspan(user_entry_offset(100), ENTRY_SIZE));
    // An import copies the bytes without decoding them. The bad entry is still bad afterwards and
    // has not been repaired or emptied.
    EXPECT_FALSE(decoded);
}

TEST(CardsFile, ImportRejectsWrongLengths) {
    // 4079 and 4081 are one byte off. A file of 16 bytes has the length of a settings export, and
    // 4096 is the table together with the settings.
    for (std::size_t length : {0u, 16u, 4079u, 4081u, 4096u}) {
        SCOPED_TRACE(length);
        MemoryImage image = patterned_image();
        EXPECT_FALSE(import_users(image, Bytes(length, 0x00)));
        EXPECT_EQ(image, patterned_image());
    }
}

TEST(CardsFile, ImportExtendsShortImage) {
    // The image has its settings and four bytes of the table.
    MemoryImage image(20, 0x00);
    ASSERT_TRUE(import_users(image, repeat(0x42, 4080)));
    ASSERT_EQ(image.size(), 4096u);
    // Growing must keep the settings as they were, while the four old table bytes are overwritten
    // along with the new ones.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 16), repeat(0x00, 16));
    EXPECT_EQ(Bytes(image.begin() + 16, image.end()), repeat(0x42, 4080));
}

}  // namespace
}  // namespace kp2
