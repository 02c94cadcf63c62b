// Kernel-file helpers that take their file from the caller, on a scratch tree.
// Output is the scene player's build: plain lines on standard output.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include "kernel_io.h"
#include "temp_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

using testing::HasSubstr;
using zdp_selftest::temp_tree;

namespace
{

// Exercises the kernel-file helpers on files written into a temporary tree, or on text wrapped in
// a stream, so no board state is involved. A test writes the content, passes the path or stream to
// the helper, and checks the return value, the output buffers and often the exact message printed.
// Two case structs feed the parameterised suites for bracketed lists and mount tables; the plain
// tests cover missing files, sizes that do not fit and partial data.
struct list_case {
    const char *content;
    int result;
    // Null where result is -1, because the text is compared only after a success.
    const char *selected;
};

// Stable, short test names: the case's text, quoted and cut, not its bytes.
std::string short_text(const char *text)
{
    constexpr std::size_t max = 32;
    const std::string s(text);
    // PrintToString adds the quotes and escapes newlines, which keeps a case on one line.
    return testing::PrintToString(s.size() > max ? s.substr(0, max) + "..." : s);
}

void PrintTo(const list_case &c, std::ostream *os)
{
    *os << short_text(c.content);
}

// Parameterised cases run as Brackets/ListFile; the plain TEST cases named ListFile further down
// form a suite of their own and do not use this fixture.
class ListFile : public testing::TestWithParam<list_case>
{
};

TEST_P(ListFile, SelectedEntry)
{
    const temp_tree tree;
    const std::string file = tree.write("power/state", GetParam().content);
    char buf[30];
    // Filled without a terminator, so the string comparison holds only if the helper wrote its
    // own.
    std::memset(buf, 'x', sizeof buf);
    testing::internal::CaptureStdout();
    const int ret = zelvandp_test_common_sysfs_list_get_selected(file.c_str(), buf, sizeof buf);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, GetParam().result);
    // After a failure the buffer's content is left unchecked, so callers must not rely on it.
    if (ret == 0) {
        EXPECT_STREQ(buf, GetParam().selected);
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(out, "Parsing list failed\n");
    }
}

// In "[a [b] c" the first closing bracket is at index 5 and the last opening one before it at
// index 3, which leaves "b". In "x] [y" nothing opens before the first closing bracket, so it
// fails. "[]" succeeds with an empty string, so a result of 0 does not promise a non-empty name.
INSTANTIATE_TEST_SUITE_P(
    Brackets, ListFile,
    testing::Values(list_case{"none [s2idle] deep\n", 0, "s2idle"},
                    list_case{"[deep\n", -1, nullptr}, list_case{"[freeze] mem\n", 0, "freeze"},
                    // the scan stops at the first closing bracket
                    list_case{"a [b] [c]\n", 0, "b"},
                    // the last opening bracket before it wins
                    list_case{"[a [b] c\n", 0, "b"},
                    list_case{"none core processors\n", -1, nullptr},
                    list_case{"x] [y\n", -1, nullptr},
                    // a closing bracket on the next line is not part of this list
                    list_case{"[mem\n]\n", -1, nullptr}, list_case{"[]\n", 0, ""}));

// Both cases return -1 and only the message tells them apart: an absent file fails at opening, an
// empty one at reading its line.
TEST(ListFile, ReportsMissingFileAndEmptyFile)
{
    const temp_tree tree;
    char buf[8];
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_sysfs_list_get_selected(tree.path("absent").c_str(), buf, 8),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Couldn't open '" + tree.path("absent") + "'\n");

    const std::string empty = tree.write("empty", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_sysfs_list_get_selected(empty.c_str(), buf, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't read line\n");
}

TEST(ListFile, SelectionThatDoesNotFitFails)
{
    const temp_tree tree;
    const std::string file = tree.write("pm_test", "none [processors] core\n");
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // "processors" is 10 characters: 11 bytes hold it, 10 do not
    EXPECT_EQ(zelvandp_test_common_sysfs_list_get_selected(file.c_str(), buf, 11), 0);
    EXPECT_STREQ(buf, "processors");
    testing::internal::CaptureStdout();
    // One byte short is an error, not a cut: a truncated name could be mistaken for a different
    // entry.
    EXPECT_EQ(zelvandp_test_common_sysfs_list_get_selected(file.c_str(), buf, 10), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("does not fit"));
}

// The setter writes, reads the selection back and compares it with what was asked for. Here
// "[devices]" reads back as "devices", which differs, so the result is -1.
TEST(ListFile, SetCompareReadBackWithSetting)
{
    const temp_tree tree;
    // A plain file keeps what is written, so the read-back equals the setting
    // only when the setting is itself a bracketed entry's text.
    const std::string file = tree.write("pm_test", "none [core]\n");
    EXPECT_EQ(zelvandp_test_common_sysfs_list_set(file.c_str(), "[devices]"), -1);
    // The text is in the file although the call returned -1: a failed comparison does not undo the
    // write.
    EXPECT_EQ(tree.read("pm_test"), "[devices]");
    // Without brackets the read-back finds no selection, which also counts as failure.
    EXPECT_EQ(zelvandp_test_common_sysfs_list_set(file.c_str(), "plain"), -1);
    // The parent directory does not exist, and the setter does not create it.
    EXPECT_EQ(zelvandp_test_common_sysfs_list_set(tree.path("no/dir/file").c_str(), "x"), -1);
}

// Both files hold hexadecimal without a 0x prefix: "71000000" is read as 0x71000000.
TEST(ReadCoreId, ReadsBothWords)
{
    const temp_tree tree;
    tree.write("dev/core_id", "71000000\n");
    tree.write("dev/config_id", "ba1000\n");
    uint32_t core = 0, config = 0;
    EXPECT_EQ(zelvandp_test_common_read_core_id(tree.path("dev").c_str(), &core, &config), 0);
    EXPECT_EQ(core, 0x71000000u);
    EXPECT_EQ(config, 0xba1000u);
}

// The tree grows step by step, so each call gets one stage further before it fails: core_id
// absent, core_id unreadable as hex, config_id absent, config_id without a number.
TEST(ReadCoreId, Failures)
{
    const temp_tree tree;
    const std::string dir = tree.path("dev");
    uint32_t core = 0, config = 0;

    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_core_id(dir.c_str(), &core, &config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open the core_id file " + dir + "/core_id\n");

    tree.write("dev/core_id", "zz\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_core_id(dir.c_str(), &core, &config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to read version\n");

    tree.write("dev/core_id", "60010000\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_core_id(dir.c_str(), &core, &config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open the config_id file " + dir + "/config_id\n");
    // The core word is stored before config_id is opened, so it can hold a new value even when the
    // call returns -1.
    EXPECT_EQ(core, 0x60010000u);
    // without a place for it the configuration word is not read
    EXPECT_EQ(zelvandp_test_common_read_core_id(dir.c_str(), &core, nullptr), 0);

    tree.write("dev/config_id", "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_core_id(dir.c_str(), &core, &config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to read config_id\n");
}

TEST(ReadDtFile, ConvertsBigEndianCells)
{
    const temp_tree tree;
    // The length is passed explicitly because the data contains zero bytes; a plain C string would
    // end after the first two.
    const std::string file =
        tree.write("dt/reg", std::string("\x14\x01\x00\x00\x00\x00\x10\x00\xde\xad\xbe\xef", 12));
    uint32_t cells[4] = {};
    // The return value counts 32-bit cells, not bytes: 12 / 4 = 3.
    EXPECT_EQ(zelvandp_test_common_read_dt_file(file.c_str(), cells, 4), 3u);
    EXPECT_EQ(cells[0], 0x14010000u);
    EXPECT_EQ(cells[1], 0x00001000u);
    EXPECT_EQ(cells[2], 0xdeadbeefu);
    // The array has room for four cells, and the one beyond the file's data keeps its initial
    // value.
    EXPECT_EQ(cells[3], 0u);
}

// 13 bytes make 13 / 4 = 3 whole cells and the odd byte 0xff is dropped. Only two fit max_len, so
// the return value is 2, the number stored and not the number available.
TEST(ReadDtFile, TruncatesToMaxLenAndIgnoresAPartialCell)
{
    const temp_tree tree;
    const std::string file = tree.write(
        "dt/reg", std::string("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\xff", 13));
    // The 7s are markers: the third must survive, which shows that nothing is written past
    // max_len.
    uint32_t cells[3] = {7, 7, 7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_dt_file(file.c_str(), cells, 2), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "zelvandp_test_common_read_dt_file: max_len = 2 but n_cells = 3, result will be "
              "truncated\n");
    EXPECT_EQ(cells[0], 1u);
    EXPECT_EQ(cells[1], 2u);
    EXPECT_EQ(cells[2], 7u);
}

// An absent file gives 0 cells. The first line printed has the wording of
// zelvandp_test_common_do_stat, and the second names the file again.
TEST(ReadDtFile, MissingFileGivesNoCells)
{
    const temp_tree tree;
    uint32_t cell = 0;
    const std::string file = tree.path("dt/none");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_dt_file(file.c_str(), &cell, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "'" + file + "' not found\nCouldn't find '" + file + "'\n");
}

// The result has three values: 0 for success, 1 for a missing path, -1 for another error. A caller
// that only tests for non-zero cannot tell an optional file's absence from a real failure.
TEST(DoStat, ExistingMissingAndUnexpected)
{
    const temp_tree tree;
    const std::string file = tree.write("f", "x");
    struct stat st {
    };
    EXPECT_EQ(zelvandp_test_common_do_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_do_stat(tree.path("g").c_str(), &st), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "'" + tree.path("g") + "' not found\n");

    // a regular file used as a directory: ENOTDIR, not a missing file
    const std::string below_file = file + "/child";
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_do_stat(below_file.c_str(), &st), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unexpected error trying to stat '" + below_file + "'\n");
}

struct mounts_case {
    const char *mounts;
    // True only for debugfs at /sys/kernel/debug; a mount elsewhere is still logged, so a message
    // does not imply success.
    bool found;
    const char *log;
};

void PrintTo(const mounts_case &c, std::ostream *os)
{
    *os << short_text(c.mounts);
}

class Mounts : public testing::TestWithParam<mounts_case>
{
};

TEST_P(Mounts, FindsDebugfsAtItsMountPoint)
{
    // Only the raw stream pointer is passed on, so f has to stay alive through the call.
    const zelvandp::test_common::unique_file f = zdp_selftest::text_stream(GetParam().mounts);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp::test_common::detail::mounts_have_debugfs(f.get()), GetParam().found);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().log);
}

// The comparison covers the whole mount point, so "/sys/kernel/debug/x" fails. A table without
// debugfs and an empty one both give false without printing.
INSTANTIATE_TEST_SUITE_P(
    ProcMounts, Mounts,
    testing::Values(
        mounts_case{"proc /proc proc rw 0 0\ndebugfs /sys/kernel/debug debugfs rw 0 0\n", true,
                    "Found debugfs at '/sys/kernel/debug'\n"},
        // debugfs only elsewhere: the caller has to mount it
        mounts_case{"none /mnt/dbg debugfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", false,
                    "Found debugfs at '/mnt/dbg'\n"},
        mounts_case{"sysfs /sys sysfs rw 0 0\n", false, ""},
        // a prefix of the mount point is not the mount point
        mounts_case{"debugfs /sys/kernel/debug/x debugfs rw 0 0\n", false,
                    "Found debugfs at '/sys/kernel/debug/x'\n"},
        mounts_case{"", false, ""}));

// The first mount point has 401 characters. After cutting it the reader still has to find the
// start of the next line, or the valid second entry would be missed.
TEST(Mounts, OverlongFieldIsCutNotOverrun)
{
    const std::string mount_point = "/" + std::string(400, 'm');
    const zelvandp::test_common::unique_file f = zdp_selftest::text_stream(
        "debugfs " + mount_point + " debugfs rw 0 0\ndebugfs /sys/kernel/debug debugfs rw 0 0\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp::test_common::detail::mounts_have_debugfs(f.get()));
    // Looks for the second entry's message only, which leaves open how much of the overlong path
    // gets printed.
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Found debugfs at '/sys/kernel/debug'\n"));
}

} // namespace
