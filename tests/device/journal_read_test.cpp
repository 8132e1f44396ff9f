// Reading the journal from one of its blocks on, through a real
// pseudo-terminal to the simulated handle.

#include <gtest/gtest.h>

#include "device/commands.hpp"
#include "device/transfer.hpp"
#include "sim_fixture.hpp"

namespace kp2::test {
namespace {

class JournalReadTest : public SimLinkTest {};

TEST_F(JournalReadTest, ReadsFromTheGivenBlockToTheFirstErasedOneOrTheEndOfMemory) {
    MemoryImage memory(MEMORY_SIZE, ERASED_BYTE);
    // Records from 0x1000 to 0x10A0 (the block at 0x1080 half written), and
    // the last two blocks of memory written.
    std::fill(memory.begin() + 0x1000, memory.begin() + 0x10A0, 0x11);
    std::fill(memory.begin() + 0x7F80, memory.end(), 0x22);
    sim::SimOptions options;
    options.memory = memory;
    auto& handle = connect(options);

    auto read = read_journal_from(link, 0x1040);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->from, 0x1040u);
    EXPECT_EQ(read->end, 0x10C0u);
    ASSERT_EQ(read->bytes.size(), 128u);
    EXPECT_EQ(Bytes(read->bytes.begin(), read->bytes.end()), Bytes(memory.begin() + 0x1040, memory.begin() + 0x10C0));

    handle.clear_commands();
    auto last = read_journal_from(link, 0x7F80);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->end, MEMORY_SIZE);
    EXPECT_EQ(last->bytes.size(), 128u);
    EXPECT_EQ(handle.commands().size(), 2u);  // no read past the end of memory

    for (std::size_t wrong : {std::size_t{0x0FC0}, std::size_t{0x1010}, std::size_t{MEMORY_SIZE + 64}}) {
        EXPECT_FALSE(read_journal_from(link, wrong)) << wrong;
    }
}

}  // namespace
}  // namespace kp2::test
