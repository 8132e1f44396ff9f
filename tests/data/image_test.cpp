/*
 * Pins down the layout of the memory image and what a blank image means to the decoders. The
 * layout tests check that settings, user table and journal follow each other without gaps. The
 * blank image tests check its raw bytes first, then read the same image through the user, journal
 * and settings functions.
 */
#include <gtest/gtest.h>

#include "data/users.hpp"
#include "data/journal.hpp"
#include "data/memory_image.hpp"
#include "data/settings.hpp"

namespace kp2 {
namespace {

TEST(ImageLayout, RegionsTileTheMemory) {
    EXPECT_EQ(SETTINGS_SIZE, USER_TABLE_OFFSET);
    // With 16-byte entries the table runs from 16 over 255 entries: 16 + 255 * 16 = 4096, where
    // the journal starts.
    EXPECT_EQ(USER_TABLE_OFFSET + USER_ENTRY_COUNT * ENTRY_SIZE, JOURNAL_OFFSET);
    EXPECT_EQ(JOURNAL_OFFSET, 4096u);
    EXPECT_EQ(MEMORY_SIZE, 32768u);
    EXPECT_EQ((MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE, 1792u);
    EXPECT_EQ(ERASED_BYTE, 0xFF);
}

TEST(ImageLayout, EntryOffsets) {
    EXPECT_EQ(user_entry_offset(0), 16u);
    EXPECT_EQ(user_entry_offset(1), 32u);
    // The last entry sits directly before the journal.
    EXPECT_EQ(user_entry_offset(254), 4080u);
    EXPECT_EQ(user_entry_offset(254) + ENTRY_SIZE, JOURNAL_OFFSET);
}

TEST(ImageBlank, ZeroSettingsErasedTableNoJournal) {
    const MemoryImage image = blank_image();
    ASSERT_EQ(image.size(), 4096u);
    for (std::size_t i = 0; i < SETTINGS_SIZE; ++i) EXPECT_EQ(image[i], 0x00) << "byte " << i;
    for (std::size_t i = USER_TABLE_OFFSET; i < JOURNAL_OFFSET; ++i) {
        ASSERT_EQ(image[i], 0xFF) << "byte " << i;
    }
}

TEST(ImageBlank, DecodesAsEmptyConfiguration) {
    const MemoryImage image = blank_image();
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        // An entry of sixteen FF bytes must decode as two empty texts, not as an error.
        auto decoded = decode_user_entry(std::span(image).subspan(user_entry_offset(i), ENTRY_SIZE));
        ASSERT_TRUE(decoded) << "entry " << i;
        EXPECT_EQ(decoded->first, "");
        EXPECT_EQ(decoded->second, "");
    }
    EXPECT_TRUE(journal_rows(image).empty());
    EXPECT_EQ(admin_pin_text(image), "000000");

    const HandleSettings s = read_settings(image);
    // Ties the default member values to what zero bytes decode to; changing either alone breaks
    // this.
    EXPECT_EQ(s, HandleSettings{});
    // Every code 0 selects the first option of its list.
    const SettingOptions options = setting_options();
    EXPECT_EQ(options.lists[0].at(s.operating_mode), "Считыватель");
    EXPECT_EQ(options.lists[3].at(s.access_mode), "PIN или UID");
}

}  // namespace
}  // namespace kp2
