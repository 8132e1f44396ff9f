// File saving and loading with their safety rules, default-name labels, the
// custom text's bytes and the time texts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <regex>

#include "core/operations.hpp"
#include "data/journal.hpp"
#include "sim/handle_sim.hpp"
#include "temp_folder.hpp"

namespace kp2::test {
namespace {

using namespace kp2::core;

// Runs the saving and loading functions of core on real files and compares what is left on disk
// with what is expected; the later tests check text functions by table or pattern. A file test
// makes its own TempFolder, prepares it with write_file, chmod or links, calls the function, then
// looks with read_file, stat and entries(), where a forgotten temporary file shows as an extra
// name. No test needs another's files. The umask and the file size limit belong to the whole
// process, so they also act on other threads while a test changes them.
TEST(SaveFileAtomic, CreatesAndReplacesWholeFilesLeavingNoTemporaries) {
    TempFolder folder;
    const std::string target = folder.file("cards.tumo");

    ASSERT_TRUE(core::save_file_atomic(target, Bytes{1, 2, 3}));
    EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));

    // A longer file replaced by a shorter one keeps nothing of the old content.
    write_file(target, Bytes(5000, 0xAB));
    ASSERT_TRUE(chmod(target.c_str(), 0640) == 0);
    ASSERT_TRUE(core::save_file_atomic(target, std::string_view("Timestamp, Data\n")));
    EXPECT_EQ(read_text(target), "Timestamp, Data\n");
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";

    ASSERT_TRUE(core::save_file_atomic(target, Bytes{}));
    // read_file gives an empty result for a missing file too, so it is the name in entries() below
    // that proves an empty save leaves a file.
    EXPECT_TRUE(read_file(target).empty());
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"cards.tumo"});
}

TEST(SaveFileAtomic, AWriteThatFailsHalfWayLeavesTheOldFile) {
    TempFolder folder;
    const std::string target = folder.file("settings.tumo");
    write_file(target, std::string("old content"));
    Status saved;
    {
        // With the limit at 1000 bytes a save of 4080 can put down at most the first 1000 before
        // the write fails. The inner block lifts the limit before the checks, and `saved` lives
        // outside it to outlast the limit.
        FileSizeLimit limit(1000);
        saved = core::save_file_atomic(target, Bytes(4080, 0x5A));
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"settings.tumo"});
}

TEST(SaveFileAtomic, RefusedTargetsLeaveEverythingAsItWas) {
    TempFolder folder;
    const std::string folder_target = folder.file("a_folder");
    std::filesystem::create_directory(folder_target);
    // Does two jobs: its text proves that the refused folder kept its content, and as a regular
    // file in the middle of a path it makes the `inside/x.tumo` case fail.
    write_file(folder.file("a_folder/inside"), std::string("kept"));
    const std::string fifo = folder.file("a_fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"a folder", folder_target},
        {"a FIFO", fifo},
        {"a character device", "/dev/null"},
        {"a missing folder", folder.file("missing/cards.tumo")},
        {"a file used as folder", folder.file("a_folder/inside/x.tumo")},
        {"no name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(core::check_save_target(c.path));
        EXPECT_FALSE(core::save_file_atomic(c.path, Bytes{1, 2, 3}));
    }
    EXPECT_EQ(read_text(folder.file("a_folder/inside")), "kept");
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // A save that renames a finished temporary file over its target would, when run as root, turn
    // the device into a regular file, so the type is checked and not just the refusal.
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a_fifo", "a_folder"}));

    EXPECT_TRUE(core::check_save_target(folder.file("new.csv")));
    EXPECT_TRUE(core::check_save_target(folder.file("a_folder/inside")));
}

TEST(SaveFileAtomic, LinksAreWrittenThroughAndLongNamesFit) {
    TempFolder folder;
    namespace fs = std::filesystem;
    fs::create_directory(folder.path() / "real");
    write_file(folder.file("real/door.kp2"), std::string("old"));
    fs::create_symlink(folder.path() / "real" / "door.kp2", folder.path() / "current.kp2");
    // A relative link counts from the folder that holds it, not from the working directory of the
    // process, so chain.kp2 leads to current.kp2 and on to real/door.kp2.
    fs::create_symlink("current.kp2", folder.path() / "chain.kp2");  // a relative link to a link
    fs::create_symlink(folder.path() / "real" / "gone.kp2", folder.path() / "dangling.kp2");
    // 120 Cyrillic letters and ".tumo": 245 bytes, a legal name.
    std::string long_name;
    // Each letter takes two bytes in UTF-8: 120 * 2 + 5 = 245. With the usual limit of 255 bytes
    // for a name, a temporary name made by adding more than 10 bytes to this one would not fit.
    for (int i = 0; i < 120; ++i) long_name += "ж";
    long_name += ".tumo";

    struct Case {
        std::string what;
        std::string path;        // what is named
        std::string written;     // the file that must hold the content ("" : refused)
    };
    const std::vector<Case> cases = {
        {"a link to a file", folder.file("current.kp2"), folder.file("real/door.kp2")},
        {"a chain of links", folder.file("chain.kp2"), folder.file("real/door.kp2")},
        {"a name of 245 bytes", folder.file(long_name), folder.file(long_name)},
        {"a link to a missing file", folder.file("dangling.kp2"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes content(4096, static_cast<std::uint8_t>(c.what.size()));
        auto saved = core::save_file_atomic(c.path, content);
        if (c.written.empty()) {
            ASSERT_FALSE(saved);
            EXPECT_NE(saved.error().find("symbolic link to a file that does not exist"), std::string::npos)
                << saved.error();
            EXPECT_FALSE(core::check_save_target(c.path));
            // A refusal must not create the file the link points to, which a plain open for
            // writing through the link would do.
            EXPECT_FALSE(fs::exists(folder.path() / "real" / "gone.kp2"));
            continue;
        }
        ASSERT_TRUE(saved) << saved.error();
        // Read at the end of the links, since reading c.path would also succeed if the link had
        // been replaced by a plain file.
        EXPECT_EQ(read_file(c.written), content);
    }
    // The links are still links, and no temporary file is left anywhere.
    EXPECT_TRUE(fs::is_symlink(folder.path() / "current.kp2"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "chain.kp2"));
    EXPECT_EQ(folder.entries(),
              (std::vector<std::string>{"chain.kp2", "current.kp2", "dangling.kp2", "real", long_name}));
    std::vector<std::string> real;
    // A temporary file may also be placed beside the real file instead of beside the link, so this
    // folder is listed too.
    for (const auto& e : fs::directory_iterator(folder.path() / "real")) real.push_back(e.path().filename().string());
    EXPECT_EQ(real, std::vector<std::string>{"door.kp2"});
}

TEST(SaveFileAtomic, FilesThatHoldPinsAreCreatedPrivate) {
    TempFolder folder;
    struct stat info {};
    const auto mode = [&](const std::string& path) {
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 0777;
    };
    // Fixes what a new shared file gets, whatever umask the test was started with: 0666 without
    // the bits of 022 is 0644.
    const mode_t old_mask = ::umask(022);
    struct Case {
        std::string what;
        core::FileAccess access;
        std::optional<mode_t> existing;  // a file replaced, with this mode
        // Private takes away what group and others may do and adds nothing: 0644 becomes 0600,
        // 0200 stays 0200. Shared keeps the mode of the file it replaces.
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"a new shared file", core::FileAccess::Shared, std::nullopt, 0644},
        {"a new private file", core::FileAccess::Private, std::nullopt, 0600},
        {"a shared file replaced", core::FileAccess::Shared, 0640, 0640},
        {"a private file replacing a readable one", core::FileAccess::Private, 0644, 0600},
        {"a private file replacing a stricter one", core::FileAccess::Private, 0200, 0200},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("file" + std::to_string(i));
        if (c.existing) {
            write_file(path, std::string("old"));
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(core::save_file_atomic(path, Bytes{1, 2}, c.access));
        EXPECT_EQ(mode(path), c.expected);
    }
    ::umask(old_mask);

    // A file made read-only is not replaced, not even by root.
    const std::string kept = folder.file("kept");
    write_file(kept, std::string("old"));
    // A rename needs rights on the folder, not on the file it replaces, and root passes permission
    // checks, so neither would stop this save. The refusal has to come from looking at the mode
    // bits.
    ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
    auto refused = core::save_file_atomic(kept, Bytes{1, 2}, core::FileAccess::Private);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "read-only file: " + kept);
    EXPECT_EQ(read_text(kept), "old");
}

TEST(ReadFileLimited, ReadsAtMostOneByteMoreThanExpected) {
    TempFolder folder;
    const struct {
        std::size_t file_size;
        std::size_t max_size;
        // The smaller of file_size and max_size + 1: with 16 expected, 17 bytes give 17 and 1 MiB
        // gives 17 as well. The extra byte tells the caller that a file is too long without
        // reading the rest.
        std::size_t got;
    } cases[] = {
        {16, 16, 16}, {0, 16, 0}, {15, 16, 15}, {17, 16, 17}, {4081, 4080, 4081}, {1 << 20, 16, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.file_size) + " bytes, " + std::to_string(c.max_size) + " expected");
        const std::string path = folder.file("f" + std::to_string(c.file_size));
        Bytes content(c.file_size);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        write_file(path, content);
        auto read = core::read_file_limited(path, c.max_size);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.got)));
    }
}

// Bytes this process has read so far, by every read call of every thread.
std::optional<std::uint64_t> bytes_read_by_process() {
    // Lines have the form `rchar: 1234`, so reading by words gives a key and then its number. If
    // the file cannot be opened, the loop does not run and the result is nullopt.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        // rchar counts bytes handed over by read calls even when no disk is touched, so reads of a
        // sparse file are seen too.
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

TEST(ReadFileLimited, AHugeFileIsNotReadWhole) {
    TempFolder folder;
    const std::string path = folder.file("huge");
    write_file(path, std::string());
    std::filesystem::resize_file(path, std::uintmax_t{256} << 20);  // sparse: no disk used
    const auto before = bytes_read_by_process();
    if (!before) GTEST_SKIP() << "no read counter on this system";
    auto read = core::read_file_limited(path, 4080);
    const auto after = bytes_read_by_process();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 4081u);
    // Reading the file whole would add 256 MiB. The bound of 1 MiB leaves room for reading the
    // counter itself and for buffers.
    EXPECT_LT(*after - *before, std::uint64_t{1} << 20);
}

TEST(ReadFileLimited, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempFolder folder;
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder.file("dir"));

    // Run where a hang can be seen: a FIFO without a writer blocks a plain open.
    auto pending = std::async(std::launch::async, [&] {
        std::vector<std::pair<bool, bool>> results;  // (read failed, refused as not regular)
        // The results keep this order. /dev/zero has no end, so reading until the end would hang
        // as well. The missing file must fail too, but with an error that is not taken for "not
        // regular".
        for (const std::string& path : {fifo, std::string("/dev/zero"), folder.file("dir"), folder.file("missing")}) {
            auto read = core::read_file_limited(path, 16);
            results.emplace_back(!read, !read && core::is_not_regular_file_error(read.error()));
        }
        return results;
    });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "read_file_limited blocked";
    const auto results = pending.get();
    EXPECT_EQ(results[0], std::make_pair(true, true)) << "FIFO";
    EXPECT_EQ(results[1], std::make_pair(true, true)) << "character device";
    EXPECT_EQ(results[2], std::make_pair(true, true)) << "folder";
    EXPECT_EQ(results[3], std::make_pair(true, false)) << "missing file";
}

TEST(SafeFileLabel, ReplacesWhatWouldLeaveTheFolderOrIsForbidden) {
    const struct {
        // A forbidden byte becomes one underscore. Of the dots just a leading one is replaced:
        // `../../etc/passwd` gives `_._.._etc_passwd`, while `a.b.` is left alone. Cyrillic
        // letters pass unchanged. The case with a zero byte states its length, 6, or the text
        // would end at `x`.
        std::string text;
        std::string label;
    } cases[] = {
        {"", ""},
        {"Office 2", "Office 2"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {"a\\b/c", "a_b_c"},
        {"<>:\"|?*", "_______"},
        {std::string("x\0y\x1f\x7f\n", 6), "x_y___"},
        {".hidden", "_hidden"},
        {"a.b.", "a.b."},
        {"Дверь 3", "Дверь 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string label = core::safe_file_label(c.text);
        EXPECT_EQ(label, c.label);
        // The proposed name stays one file in the dialog's folder.
        const std::filesystem::path name("cards_" + label + "_2025-08-25_14-05-09.tumo");
        // filename() is the part after the last separator, so it differs from the whole path as
        // soon as the label brings a separator in.
        EXPECT_EQ(name.filename(), name);
    }
    EXPECT_EQ(core::safe_file_label("../../etc/passwd").find('/'), std::string::npos);
}

TEST(CustomTextBytes, CutOrFilledToSixtyFourBytes) {
    auto bytes = [](const std::optional<std::string>& text) {
        const auto b = core::custom_text_bytes(text);
        return Bytes(b.begin(), b.end());
    };
    auto filled = [](std::string head) {
        Bytes b(head.begin(), head.end());
        b.resize(64, 0xFF);
        return b;
    };
    EXPECT_EQ(bytes(std::nullopt), Bytes(64, 0xFF));
    EXPECT_EQ(bytes(std::string()), Bytes(64, 0xFF));
    EXPECT_EQ(bytes(std::string("abc")), filled("abc"));
    EXPECT_EQ(bytes(std::string(64, 'x')), Bytes(64, 'x'));
    const std::string seventy = std::string(64, 'y') + "zzzzzz";
    EXPECT_EQ(bytes(seventy), Bytes(64, 'y'));
    // 32 two-byte letters fill 64 bytes; a 33rd is cut off whole, a 63-byte
    // prefix plus one letter is cut in the middle of the letter.
    std::string letters;
    for (int i = 0; i < 33; ++i) letters += "Ж";
    EXPECT_EQ(bytes(letters), filled(letters.substr(0, 64)));
    // 63 + 2 = 65 bytes, so the cut keeps the first byte of the letter and drops the second. The
    // limit counts bytes, and the result need not be valid UTF-8.
    const std::string split = std::string(63, 'a') + "Ж";
    EXPECT_EQ(bytes(split), filled(split.substr(0, 64)));
}

TEST(TimeTexts, Patterns) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1756123509123));
    // Compared by shape and not by value, since the digits depend on the time zone of the machine.
    EXPECT_TRUE(std::regex_match(core::format_local_time(when, core::CLOCK_TEXT_FORMAT),
                                 std::regex(R"(\d\d:\d\d:\d\d \d\d\.\d\d\.\d{4})")));
    EXPECT_TRUE(std::regex_match(core::format_local_time(when, core::FILE_TIME_FORMAT),
                                 std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
    // A text longer than any first guess of its length still comes out whole.
    std::string long_pattern;
    for (int i = 0; i < 100; ++i) long_pattern += "%Y.";
    // `%Y.` grows from 3 characters to 5, so a pattern of 300 gives 500; a buffer sized by the
    // pattern would be too small.
    EXPECT_EQ(core::format_local_time(when, long_pattern.c_str()).size(), 500u);
}

TEST(JournalCsv, HeaderOnlyForTheBlankImageAndOneLinePerRecord) {
    EXPECT_EQ(core::journal_csv(blank_image()), "Timestamp, Data\n");

    const MemoryImage memory = sim::demo_memory(5, 30);
    const std::string csv = core::journal_csv(memory);
    EXPECT_EQ(csv.rfind("Timestamp, Data\n", 0), 0u);
    // One newline for each row and one for the header: the last row is ended too, and a newline
    // inside a row would break the count.
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), journal_rows(memory).size() + 1);
}

}  // namespace
}  // namespace kp2::test
