// Small-file helpers, fdgets, the kmemleak report parser and the refusal of
// odd module names, on scratch files. Scene player's build: plain stdout lines.
#include "zelvandp_test_common_kernel_log.h"

#include "kernel_io.h"
#include "temp_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

using testing::HasSubstr;
using zdp_selftest::temp_tree;
using zdp_selftest::text_stream;

namespace
{

// The int reader skips nothing but the value itself: a trailing newline or its absence makes no
// difference, and a sign is accepted. The string that tree.write returns lives until the end of
// the full expression, so its c_str() stays valid for the whole call.
TEST(FsReadInt, ValueAndGarbage)
{
    const temp_tree tree;
    int v = 0;
    EXPECT_EQ(zelvandp_test_common_fs_read_int(tree.write("one", "1\n").c_str(), &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(zelvandp_test_common_fs_read_int(tree.write("neg", "-42").c_str(), &v), 0);
    EXPECT_EQ(v, -42);

    // GoogleTest allows one stdout capturer at a time, and GetCapturedStdout ends the current one,
    // so each expected message gets its own pair. The comparison is exact, newline included.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_read_int(tree.write("abc", "abc").c_str(), &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't read value\n");

    // tree.path only names the file and nothing is written there, so this failure comes from the
    // open. It shares the -1 with the parse failure above and differs from it in the message
    // alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_read_int(tree.path("none").c_str(), &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Couldn't open '" + tree.path("none") + "'\n");
}

TEST(FsReadHex, SingleAndArray)
{
    const temp_tree tree;
    uint32_t v = 0;
    EXPECT_EQ(zelvandp_test_common_fs_read_hex(tree.write("h", "0xba1000\n").c_str(), &v), 0);
    EXPECT_EQ(v, 0xba1000u);
    // the prefix is part of the format
    EXPECT_EQ(zelvandp_test_common_fs_read_hex(tree.write("bare", "ba1000\n").c_str(), &v), -1);

    // The separators are mixed on purpose: a space, then a newline with a tab. 0xffffffff is the
    // largest 32-bit value and would not survive a detour through a signed int conversion that
    // clips.
    uint32_t values[3] = {};
    const std::string list = tree.write("list", "0x1 0x20\n\t0xffffffff\n");
    EXPECT_EQ(zelvandp_test_common_fs_read_hex_array(list.c_str(), values, 3), 0);
    EXPECT_EQ(values[0], 0x1u);
    EXPECT_EQ(values[1], 0x20u);
    EXPECT_EQ(values[2], 0xffffffffu);

    // one value short: the missing one is reported, the others are kept
    uint32_t more[4] = {9, 9, 9, 9};
    // Four values are asked from a file of three. The first three are stored before the shortage
    // is noticed, so -1 does not mean an untouched array; more[3] still holds its preset 9, a
    // value that is not in the file.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_read_hex_array(list.c_str(), more, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't read value\n");
    EXPECT_EQ(more[2], 0xffffffffu);
    EXPECT_EQ(more[3], 9u);
}

TEST(FsWrite, FormatsAndReportsOpenFailure)
{
    const temp_tree tree;
    const std::string file = tree.write("v", "old contents\n");
    // The three letters replace the longer old line completely, which shows that the write
    // truncates the file and adds no newline of its own.
    EXPECT_EQ(zelvandp_test_common_fs_write_str(file.c_str(), "mem"), 0);
    EXPECT_EQ(tree.read("v"), "mem");
    EXPECT_EQ(zelvandp_test_common_fs_write_int(file.c_str(), -7), 0);
    EXPECT_EQ(tree.read("v"), "-7");
    // Hex goes out with the 0x prefix, in lower case and without padding. The prefix matters
    // because the hex reader refuses a number without it.
    EXPECT_EQ(zelvandp_test_common_fs_write_hex(file.c_str(), 0xabcu), 0);
    EXPECT_EQ(tree.read("v"), "0xabc");
    // The value needs all 64 bits; passed through a 32-bit parameter it would come out as
    // 0x9abcdef0.
    EXPECT_EQ(zelvandp_test_common_fs_write_hex_u64(file.c_str(), 0x123456789abcdef0ull), 0);
    EXPECT_EQ(tree.read("v"), "0x123456789abcdef0");

    // The parent directories do not exist either, so opening for writing cannot create the file
    // and the open itself has to fail.
    const std::string missing = tree.path("no/such/dir");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_write_str(missing.c_str(), "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open '" + missing + "'\n");
}

TEST(FsWrite, FailedFlushIsAFailure)
{
    // /dev/full accepts the open and refuses the data when the stream is flushed.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Three bytes fit in the stdio buffer, so the write call itself succeeds and the error first
    // shows when fclose flushes. A helper that ignored the result of fclose would report success
    // here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_write_str("/dev/full", "mem"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fclose() error\n");
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores.
struct read_str_case {
    const char *name;
    // A std::string rather than a C string, so that a row can carry a NUL byte inside its content.
    std::string content;
    // The length handed to the reader, terminator included. It has to stay below the 300 bytes of
    // the test's buffer.
    std::size_t len;
    int result;
    // Compared only when result is 0, which is why the refused rows can leave it null.
    const char *value;
};

// Stable, short test names: the case's own name, not its bytes.
void PrintTo(const read_str_case &c, std::ostream *os)
{
    *os << c.name;
}

class FsReadStr : public testing::TestWithParam<read_str_case>
{
};

// The buffer is larger than the length given to the reader and is filled with 'x' first. That
// makes two things visible: whether a terminator was written within the length, and whether
// anything was written behind it.
TEST_P(FsReadStr, FirstWord)
{
    const temp_tree tree;
    const std::string file = tree.write("f", GetParam().content);
    char buf[300];
    // Strictly less, since buf[len] is read at the end as the guard byte.
    ASSERT_LT(GetParam().len, sizeof buf);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zelvandp_test_common_fs_read_str(file.c_str(), buf, GetParam().len),
              GetParam().result);
    // always terminated inside the caller's length
    EXPECT_NE(std::memchr(buf, '\0', GetParam().len), nullptr);
    // After a refusal the text in the buffer is left open; the termination checked above is all a
    // caller can count on.
    if (GetParam().result == 0) {
        EXPECT_STREQ(buf, GetParam().value);
    }
    EXPECT_EQ(buf[GetParam().len], 'x');
}

// A word ends at a blank, tab, carriage return, newline, NUL or the end of the file. Leading
// blanks are not skipped, so " x" gives an empty word and still succeeds. With a length of 8,
// seven characters plus the terminator fit, while eight are refused even if a blank follows. The
// explicit 18 in dt_string counts 17 characters and the NUL; without it the string would be built
// only up to the NUL.
INSTANTIATE_TEST_SUITE_P(
    Words, FsReadStr,
    testing::Values(read_str_case{"two_words", "performance governor", 32, 0, "performance"},
                    read_str_case{"line_end", "active\n", 30, 0, "active"},
                    read_str_case{"tab", "on\toff", 30, 0, "on"},
                    read_str_case{"carriage_return", "auto\r\n", 30, 0, "auto"},
                    read_str_case{"empty", "", 30, 0, ""},
                    read_str_case{"leading_blank", " x", 30, 0, ""},
                    // a device-tree string property ends in a NUL byte
                    read_str_case{"dt_string", std::string("/soc/dpu@14010000\0", 18), 255, 0,
                                  "/soc/dpu@14010000"},
                    // one byte short of the length still fits with its terminator
                    read_str_case{"fits", "abcdefg", 8, 0, "abcdefg"},
                    // a word that fills the whole length may go on: not taken
                    read_str_case{"fills_len", "abcdefgh", 8, -1, nullptr},
                    read_str_case{"longer_than_len", "abcdefghijkl\n", 8, -1, nullptr},
                    read_str_case{"blank_at_len", "abcdefgh ", 8, -1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST can use the name of the parameterised class because the instantiated suite is
// registered with its prefix, as Words/FsReadStr.
TEST(FsReadStr, MissingFile)
{
    const temp_tree tree;
    char buf[8];
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_fs_read_str(tree.path("none").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Couldn't open '" + tree.path("none") + "'\n");
}

TEST(FsMatchWord, WholeWordsOnly)
{
    const temp_tree tree;
    const std::string state = tree.write("state", "freeze mem disk\n");
    testing::internal::CaptureStdout();
    // Words are compared in file order and each mismatch is logged. The search ends at the match:
    // "freeze" is reported, "mem" matches, and "disk" never appears in the output.
    EXPECT_TRUE(zelvandp_test_common_fs_match_word(state.c_str(), "mem"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read \"freeze\" != \"mem\"\n");
    // "me" is a prefix of "mem", so a comparison limited to the length of the wanted word would
    // wrongly succeed.
    EXPECT_FALSE(zelvandp_test_common_fs_match_word(state.c_str(), "me"));
    EXPECT_FALSE(zelvandp_test_common_fs_match_word(state.c_str(), "standby"));
    EXPECT_TRUE(
        zelvandp_test_common_fs_match_word(tree.write("on", "enabled\n").c_str(), "enabled"));
    // An empty file has no word to compare and counts as no match.
    EXPECT_FALSE(zelvandp_test_common_fs_match_word(tree.write("e", "").c_str(), "enabled"));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_fs_match_word(tree.path("none").c_str(), "mem"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Couldn't open '" + tree.path("none") + "'\n");
}

// Gives each test a fresh pipe, with fds_[0] as the read end and fds_[1] as the write end. A value
// of -1 marks an end that is not open.
class Pipe : public testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override
    {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    // The text is written in full before anybody reads, in the same thread, so it has to fit in
    // the pipe's kernel buffer or the write would block for good. Closing the write end is what
    // lets the reader see the end of the data instead of waiting for more.
    void write_and_close(const std::string &text)
    {
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), ssize_t(text.size()));
        close(fds_[1]);
        // Keeps TearDown from closing the same number a second time, when it might already belong
        // to another file.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

// The newline stays in the returned line, as with fgets, and a last line without one is still
// delivered.
TEST_F(Pipe, FdgetsReadsLineByLine)
{
    write_and_close("first\nsecond line\nlast");
    char buf[32];
    ASSERT_EQ(fdgets(buf, sizeof buf, fds_[0]), buf);
    EXPECT_STREQ(buf, "first\n");
    ASSERT_EQ(fdgets(buf, sizeof buf, fds_[0]), buf);
    EXPECT_STREQ(buf, "second line\n");
    ASSERT_EQ(fdgets(buf, sizeof buf, fds_[0]), buf);
    EXPECT_STREQ(buf, "last");
    // At the end of the data the result is null and the buffer is emptied. Standard fgets leaves
    // the buffer alone in that case, so "last" would still be there.
    EXPECT_EQ(fdgets(buf, sizeof buf, fds_[0]), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST_F(Pipe, FdgetsStopsAtSizeMinusOne)
{
    write_and_close("abcdefgh\n");
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // A size of 4 gives three characters and the terminator in buf[0] to buf[3]; buf[4] is the
    // first byte that must stay untouched.
    ASSERT_EQ(fdgets(buf, 4, fds_[0]), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');
    // the rest of the line is still there
    ASSERT_EQ(fdgets(buf, sizeof buf, fds_[0]), buf);
    EXPECT_STREQ(buf, "defgh\n");
    // size 1 leaves room for the terminator only
    EXPECT_EQ(fdgets(buf, 1, fds_[0]), nullptr);
    EXPECT_EQ(fdgets(buf, 0, fds_[0]), nullptr);
}

// One kmemleak report and the number of bytes expected to be charged to the module, summed over
// its objects.
struct kmemleak_case {
    const char *name;
    const char *report;
    std::size_t bytes;
    const char *module = nullptr; // the module counted; null: the default
};

void PrintTo(const kmemleak_case &c, std::ostream *os)
{
    *os << c.name;
}

class KmemleakReport : public testing::TestWithParam<kmemleak_case>
{
};

TEST_P(KmemleakReport, CountsDriverObjects)
{
    const auto f = text_stream(GetParam().report);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp::test_common::detail::kmemleak_report_bytes(f.get(), GetParam().module),
              GetParam().bytes);
    // The text is dropped here, but the call is still needed: it ends the capture, and the next
    // CaptureStdout would abort the program without it.
    testing::internal::GetCapturedStdout();
}

// One object of 64 bytes with two frames of the driver between frames that carry no module tag.
// Adding the size for every matching frame would give 128.
constexpr const char *two_driver_frames =
    "unreferenced object 0xffff000012345600 (size 64):\n"
    "  comm \"tarnis\", pid 321, jiffies 4294937296 (age 8.120s)\n"
    "  hex dump (first 32 bytes):\n"
    "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
    "  backtrace:\n"
    "    [<000000001>] kmalloc_trace+0x30/0x40\n"
    "    [<000000002>] zdp_alloc_state+0x24/0x90 [zelvan_dp]\n"
    "    [<000000003>] zdp_crtc_reset+0x10/0x40 [zelvan_dp]\n"
    "    [<000000004>] drm_mode_config_reset+0x90/0x100\n";

// The size read from a header waits until the first frame with the module's tag, is added once and
// is then spent. In two_objects this gives 40 + 24 = 64, although the second object has two driver
// frames. The next header replaces a size still waiting, and an unreadable header clears it, so
// the 40 in bad_header is never added. A null or empty module name stands for zelvan_dp, and '-'
// is treated as '_' before the comparison.
INSTANTIATE_TEST_SUITE_P(
    Reports, KmemleakReport,
    testing::Values(kmemleak_case{"counted_once", two_driver_frames, 64},
                    kmemleak_case{"empty", "", 0},
                    kmemleak_case{"other_module",
                                  "unreferenced object 0xffff000000001000 (size 128):\n"
                                  "  backtrace:\n"
                                  "    [<1>] other_probe+0x10/0x20 [other_mod]\n"
                                  "    [<2>] platform_probe+0x60/0xc0\n",
                                  0},
                    // an object the driver never touched hands its size over to nobody
                    kmemleak_case{"size_replaced",
                                  "unreferenced object 0xffff000000001000 (size 128):\n"
                                  "    [<1>] other_probe+0x10/0x20 [other_mod]\n"
                                  "unreferenced object 0xffff000000002000 (size 32):\n"
                                  "    [<2>] zdp_fb_create+0x10/0x20 [zelvan_dp]\n",
                                  32},
                    kmemleak_case{"two_objects",
                                  "unreferenced object 0xffff000000001000 (size 40):\n"
                                  "    [<1>] zdp_a+0x10/0x20 [zelvan_dp]\n"
                                  "unreferenced object 0xffff000000002000 (size 24):\n"
                                  "    [<2>] zdp_b+0x10/0x20 [zelvan_dp]\n"
                                  "    [<3>] zdp_c+0x10/0x20 [zelvan_dp]\n",
                                  64},
                    // the tag must be the whole module name in brackets
                    kmemleak_case{"similar_module",
                                  "unreferenced object 0xffff000000001000 (size 40):\n"
                                  "    [<1>] x+0x10/0x20 [zelvan_dp_extra]\n",
                                  0},
                    // a driver frame before any object header belongs to no object
                    kmemleak_case{"frame_without_object", "    [<1>] zdp_a+0x10/0x20 [zelvan_dp]\n",
                                  0},
                    // the older driver's module when the device runs on it
                    kmemleak_case{"named_module",
                                  "unreferenced object 0xffff000000001000 (size 40):\n"
                                  "    [<1>] mirvek_probe+0x10/0x20 [mirvek]\n"
                                  "unreferenced object 0xffff000000002000 (size 24):\n"
                                  "    [<2>] zdp_b+0x10/0x20 [zelvan_dp]\n",
                                  40, "mirvek"},
                    // the kernel's module names have '_' where a file name has '-'
                    kmemleak_case{"hyphenated_module", two_driver_frames, 64, "zelvan-dp"},
                    kmemleak_case{"empty_module_name", two_driver_frames, 64, ""},
                    // a header whose size cannot be read drops the previous object
                    kmemleak_case{"bad_header",
                                  "unreferenced object 0xffff000000001000 (size 40):\n"
                                  "unreferenced object garbage\n"
                                  "    [<1>] zdp_a+0x10/0x20 [zelvan_dp]\n",
                                  0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KmemleakReport, LogsEachCountedObject)
{
    const auto f = text_stream(two_driver_frames);
    testing::internal::CaptureStdout();
    // Called without a module, so the default applies. Only the frame that caused the count is
    // logged; the second driver frame, zdp_crtc_reset, does not appear.
    zelvandp::test_common::detail::kmemleak_report_bytes(f.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Detected memleak: 64 bytes\n"
              "    [<000000002>] zdp_alloc_state+0x24/0x90 [zelvan_dp]\n");
}

// The three module helpers have to check the name before they build a command. The list holds
// shell metacharacters, blanks, a newline, an empty name and "-f", which a module tool would take
// for an option.
TEST(Modules, OddNamesAreRefusedBeforeAnyCommand)
{
    // Each of these would change the shell command; none may reach the shell
    // (which would also cost the 2 s pause).
    const char *names[] = {
        "zelvan_dp; reboot", "$(id)", "a b", "`x`", "x|y", "-f", "", "a>b", "name\n"};
    // The clock covers all 27 calls of the loop and the null one. A single pause of 2 s would
    // already break the limit of one second at the end, so the time shows that no call got that
    // far.
    const auto start = std::chrono::steady_clock::now();
    for (const char *name : names) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(zelvandp_test_common_insmod_module(name), -1) << name;
        EXPECT_EQ(zelvandp_test_common_modprobe_module(name), -1) << name;
        EXPECT_EQ(zelvandp_test_common_rmmod_module(name), -1) << name;
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    HasSubstr("Refusing module name or path"));
    }
    // A null name is refused like the others and must not be dereferenced by the check.
    EXPECT_EQ(zelvandp_test_common_insmod_module(nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

} // namespace
