// Kernel-file helpers on real files in a temporary directory.
#include <gtest/gtest.h>

#include "support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_utils.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Gives each test a fresh directory. Files must be created through write() to be removed
// afterwards, since rmdir only removes an empty directory.
class FileUtils : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char templ[] = "/tmp/zdp-file-utils-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        for (const char *name : made)
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    // The temporary stream closes at the end of its statement, so the content is on file before
    // the code under test opens it. The list keeps the bare pointer, so a node name must live
    // until TearDown, as a string literal does.
    void write(const char *node, const std::string &content)
    {
        std::ofstream(dir + "/" + node) << content;
        made.push_back(node);
    }
    std::string read(const char *node)
    {
        return selftest::read_file(dir + "/" + node);
    }
    std::string path(const char *node) { return dir + "/" + node; }

    std::string dir;
    std::vector<const char *> made;
};

TEST_F(FileUtils, ReadHexValueFromDirAndNode)
{
    // The "%x" conversion accepts the 0x prefix, so the value is read in the form the file holds.
    write("core_id", "0x00710000\n");
    unsigned v = 0;
    EXPECT_EQ(fread_val_dir(dir.c_str(), "core_id", "%x", &v), 0);
    EXPECT_EQ(v, 0x00710000u);
}

TEST_F(FileUtils, ReadMissingFilePrintsAndGivesMinusTwo)
{
    // The 7 is a marker: it must survive the failed read, showing that the output is left alone.
    unsigned v = 7;
    CaptureStdout();
    EXPECT_EQ(fread_val_dir(dir.c_str(), "config_id", "%x", &v), -2);
    const std::string out = GetCapturedStdout();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the reason that follows is not compared.
    EXPECT_EQ(out.rfind("read: " + path("config_id") + " failed by ", 0), 0u) << out;
    EXPECT_EQ(v, 7u);
}

// A file that opens but yields no value gives -1, which keeps it apart from the -2 of a missing
// file.
TEST_F(FileUtils, ReadEmptyOrUnparsableFileGivesMinusOne)
{
    write("empty", "");
    write("words", "hello\n");
    unsigned v = 0;
    CaptureStdout();
    EXPECT_EQ(fread_val_dir(dir.c_str(), "empty", "%x", &v), -1);
    EXPECT_EQ(fread_val(path("words").c_str(), "%u", &v), -1);
    GetCapturedStdout();
}

TEST_F(FileUtils, ReadPathAndNullFormat)
{
    write("two", "12 34\n");
    int a = 0, b = 0;
    EXPECT_EQ(fread_val(path("two").c_str(), "%d %d", &a, &b), 0);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    EXPECT_EQ(fread_val(path("missing").c_str(), "%d", &a), -2);
    // Through a pointer, which the compiler's format check does not follow.
    int (*reader)(const char *, const char *, ...) = fread_val;
    EXPECT_EQ(reader(path("two").c_str(), nullptr), -22);
}

TEST_F(FileUtils, PartialReadsAreNoSuccess)
{
    // One number for two conversions: the second meets the end of the file, so b keeps its -1 and
    // the call reports failure instead of a half-filled result.
    write("one", "12\n");
    int a = -1, b = -1;
    CaptureStdout();
    EXPECT_EQ(fread_val(path("one").c_str(), "%d %d", &a, &b), -1);
    EXPECT_EQ(fread_val_dir(dir.c_str(), "one", "%d %d", &a, &b), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("read: " + path("one") + " failed by "), std::string::npos) << out;
    EXPECT_EQ(b, -1);
}

TEST_F(FileUtils, OnlyAssigningConversionsAreExpected)
{
    // Four conversions count here: 5, 7, abc and 9. In the set, a "]" right after "[" is a member
    // and does not close it, and the width 7 leaves room for the terminator in word[8]. "%n"
    // stores 15, the characters read up to and including the 9.
    write("mixed", "name 5 %7 abc:9\n");
    int n = 0, pct = 0, tail = 0, consumed = 0;
    char word[8] = {};
    // "%*s" and "%n" assign nothing that counts, "%%" is a literal.
    EXPECT_EQ(fread_val(path("mixed").c_str(), "%*s %d %%%d %7[]a-z]:%d%n", &n, &pct, word, &tail,
                        &consumed),
              0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(pct, 7);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(tail, 9);
    EXPECT_EQ(consumed, 15);
}

TEST_F(FileUtils, RefusedWritesAreErrors)
{
    // /dev/full takes the open and refuses the data when the stream is flushed, as a
    // sysfs attribute does with a value it rejects.
    EXPECT_EQ(fwrite_val_dir("/dev", "full", "%u", 1u), -ENOSPC);
    EXPECT_EQ(fputs_dir("/dev", "full", "auto"), -ENOSPC);
    char full[] = "/dev/full";
    EXPECT_EQ(fwrite_u32(full, 7), -ENOSPC);
}

TEST_F(FileUtils, FirstLineIsCutToTheBuffer)
{
    write("line", "abcdefghijklmnopqrstuvwxyz\nsecond\n");
    // Sixteen bytes hold 15 characters and the terminator, so the first line is cut after "o" and
    // the call still succeeds.
    char buf[16];
    EXPECT_EQ(fgets_dir(dir.c_str(), "line", sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "abcdefghijklmno");

    write("short", "ok\n");
    EXPECT_EQ(fgets_dir(dir.c_str(), "short", sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "ok\n"); // the newline fits and is kept

    // An empty file has no line to give and returns -1, while a file that cannot be opened returns
    // -22.
    write("empty", "");
    EXPECT_EQ(fgets_dir(dir.c_str(), "empty", sizeof(buf), buf), -1);
    EXPECT_EQ(fgets_dir(dir.c_str(), "missing", sizeof(buf), buf), -22);
}

TEST_F(FileUtils, WritesTruncateAndReportTheirCounts)
{
    // The old content is longer than each new value, so leftovers would show up if a write did not
    // truncate.
    write("value", "old content that is long\n");
    // The result is the number of characters written, 2 for "42". fwrite_u32 below returns 0 on
    // success instead and adds a newline.
    EXPECT_EQ(fwrite_val_dir(dir.c_str(), "value", "%u", 42u), 2);
    EXPECT_EQ(read("value"), "42");

    EXPECT_GE(fputs_dir(dir.c_str(), "value", "auto"), 0);
    EXPECT_EQ(read("value"), "auto");

    std::string p = path("value");
    EXPECT_EQ(fwrite_u32(p.data(), 1234), 0);
    EXPECT_EQ(read("value"), "1234\n");
}

// The failure codes differ by helper: the two directory helpers give -22, fwrite_u32 gives -1.
TEST_F(FileUtils, WritesIntoMissingDirectories)
{
    const std::string missing = dir + "/no-such-dir";
    EXPECT_EQ(fwrite_val_dir(missing.c_str(), "node", "%d", 1), -22);

    CaptureStdout();
    EXPECT_EQ(fputs_dir(missing.c_str(), "node", "x"), -22);
    EXPECT_EQ(GetCapturedStdout(), "Open " + missing + "/node failed\n");

    std::string p = missing + "/node";
    EXPECT_EQ(fwrite_u32(p.data(), 1), -1);
}

TEST_F(FileUtils, FirstLineContainingASubstring)
{
    // Two lines contain the substring; the first is returned with its newline, in allocated memory
    // that the caller frees.
    write("modules", "alpha 1\nzelvan_dp 2 live\nzelvan_dp 3\n");
    char *line = fgets_strstr(dir.c_str(), "modules", "zelvan");
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "zelvan_dp 2 live\n");
    free(line);

    EXPECT_EQ(fgets_strstr(dir.c_str(), "modules", "beta"), nullptr);

    // No match and no file both return null; for the missing file a message is printed as well.
    CaptureStdout();
    EXPECT_EQ(fgets_strstr(dir.c_str(), "missing", "x"), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Open " + path("missing") + " failed\n");
}

TEST_F(FileUtils, LongLinesAreSearchedInChunksOf255)
{
    // The marker sits at 300 characters: it is found in the second chunk alone.
    write("long", std::string(300, 'a') + "MARK" + "\n");
    // The first chunk takes 255 of the 300 letters, leaving 45 before the marker. The result is
    // that second chunk, not the whole line.
    char *chunk = fgets_strstr(dir.c_str(), "long", "MARK");
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(chunk), std::string(45, 'a') + "MARK\n");
    free(chunk);
}

TEST_F(FileUtils, OverlongPathsFailToOpen)
{
    // 5000 characters exceed what Linux allows for a file name and for a path, so the open fails
    // with the same -22 as for a missing file.
    const std::string node(5000, 'n');
    char buf[8];
    EXPECT_EQ(fgets_dir(dir.c_str(), node.c_str(), sizeof(buf), buf), -22);
    EXPECT_EQ(fwrite_val_dir(dir.c_str(), node.c_str(), "%d", 1), -22);
}

} // namespace
