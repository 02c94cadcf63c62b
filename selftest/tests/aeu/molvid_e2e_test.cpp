// End to end: molvid runs on the board as an operator would run it, with its
// standard output on a pipe. The correct board passes every listed suite; each
// fault knob of the board's AEU makes the test that guards against it fail with its
// message, and nothing hangs. Every case puts the knobs and the PM files back.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

const std::string kKnobs = "/sys/kernel/debug/simboard/";

struct Outcome {
    bool exited = false;
    int code = -1;
    bool timedOut = false;
    std::string out;
    double seconds = 0;
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &value)
{
    std::ofstream out(path);
    out << value;
    ASSERT_TRUE(out.good()) << path;
}

Outcome runMolvid(const std::vector<std::string> &args, int timeoutS)
{
    Outcome o;
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return o;
    std::vector<std::string> text{MOLVID_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // Standard output alone, as the framework writes everything there; the
        // allocator's lines on standard error would interleave unbuffered.
        dup2(pipeFd[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
        close(pipeFd[0]);
        close(pipeFd[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    const auto deadline = start + std::chrono::seconds(timeoutS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            o.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd p{pipeFd[0], POLLIN, 0};
        if (poll(&p, 1, int(left.count())) < 0 && errno != EINTR)
            break;
        char buf[4096];
        const ssize_t n = read(pipeFd[0], buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
        if (n > 0)
            o.out.append(buf, size_t(n));
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : -1;
    return o;
}

// Whether the summary says all `n` tests passed ("  All 8 tests passed").
bool allPassed(const std::string &out, int n)
{
    return std::regex_search(out, std::regex("\\n  All " + std::to_string(n) + " tests? passed\\n"));
}

// The count of a summary line such as "  1    tests considered" (runs with failures).
int summaryCount(const std::string &out, const std::string &what)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int n;
        std::string rest;
        if (words >> n && std::getline(words, rest) && rest.find(what) != std::string::npos &&
            rest.substr(rest.find_first_not_of(' ')) == what)
            return n;
    }
    return -1;
}

// A failure line of `test` carrying `message`.
bool failed(const std::string &out, const std::string &test, const std::string &message)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Fail:", 0) == 0 && line.find("T:{" + test + " ") != std::string::npos &&
            line.find(message) != std::string::npos)
            return true;
    return false;
}

// What the PM tests change, read back after the run.
struct PmState {
    std::string pmTest, mask;
    bool operator==(const PmState &) const = default;
};

PmState pmState()
{
    return {readFile("/sys/power/pm_test"), readFile("/sys/devices/platform/zelvandp_reset/mask")};
}

// Sets a knob for one case and puts its default back afterwards.
class Knob
{
public:
    Knob(std::string name, std::string value, std::string restore = "0")
        : path(kKnobs + std::move(name)), restore(std::move(restore))
    {
        writeFile(path, value);
    }
    ~Knob() { std::ofstream(path) << restore; }

private:
    std::string path, restore;
};

// The AEU module is loaded again when a case left it out.
void ensureModuleLoaded()
{
    if (readFile("/proc/modules").find("zelvan_aeu ") == std::string::npos) {
        ASSERT_EQ(std::system("insmod /zelvan-aeu.ko >/dev/null 2>&1"), 0);
    }
}

class MolvidE2E : public testing::Test
{
protected:
    void SetUp() override
    {
        hadDump = access("/dump0.afb", F_OK) == 0;
        before = pmState();
    }
    void TearDown() override
    {
        ensureModuleLoaded();
        // The AFBC and stability tests dump into "/": nothing of theirs stays behind.
        if (!hadDump)
            unlink("/dump0.afb");
        EXPECT_EQ(pmState(), before) << "pm_test or the reset mask changed";
    }
    bool hadDump = false;
    PmState before;
};

const char kCompressionSuites[] =
    "--suite-list=aeu_kernel_example_test|aeu_kernel_afbc_test|aeu_kernel_format_test|aeu_kernel_tile_test";

TEST_F(MolvidE2E, CompressionSuitesPass)
{
    const Outcome o = runMolvid({kCompressionSuites}, 60);
    ASSERT_FALSE(o.timedOut) << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_TRUE(allPassed(o.out, 8)) << o.out;
    EXPECT_EQ(o.out.rfind("  Zelvan AEU Unit Test \n", 0), 0u) << "the banner comes first";
}

struct KnobCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> knobs;
    const char *test;
    bool passes;
    const char *message;
};

void PrintTo(const KnobCase &c, std::ostream *os)
{
    *os << c.name;
}

class MolvidKnob : public MolvidE2E, public testing::WithParamInterface<KnobCase>
{
};

TEST_P(MolvidKnob, GuardingTestReacts)
{
    const KnobCase &c = GetParam();
    std::vector<std::unique_ptr<Knob>> set;
    for (const auto &[name, value] : c.knobs)
        set.push_back(std::make_unique<Knob>(name, value));
    const Outcome o = runMolvid({std::string("--test=") + c.test}, 60);
    ASSERT_FALSE(o.timedOut) << o.out;
    if (c.passes) {
        EXPECT_EQ(o.code, 0) << o.out;
        EXPECT_TRUE(allPassed(o.out, 1)) << o.out;
    } else {
        EXPECT_EQ(o.code, 4) << o.out;
        EXPECT_EQ(summaryCount(o.out, "tests considered"), 1) << o.out;
        EXPECT_TRUE(failed(o.out, c.test, c.message)) << o.out;
    }
}

const KnobCase kKnobCases[] = {
    // Body records tolerate 11 of their 108 bytes (the AFBC test's RA24 reference); the
    // tables' references of other families, solid headers and repeat groups less.
    {"Body11", {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "11"}}, "aeu_kernel_afbc_test", true, ""},
    {"Body12", {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "12"}}, "aeu_kernel_afbc_test", false,
     "test failed because output afbc data is different with conference"},
    {"FormatBody", {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "12"}}, "aeu_kernel_formats_rgb_test", false,
     "Dumped frame content is wrong"},
    {"Header5", {{"aeu/corrupt_offset", "0"}, {"aeu/corrupt_bytes", "5"}}, "aeu_kernel_tile_solid_rgb_test", false,
     "afterCompressJobDone() check failed"},
    {"RepeatGroup1", {{"aeu/corrupt_offset", "1100"}, {"aeu/corrupt_bytes", "1"}}, "aeu_kernel_formats_yuv_test", false,
     "Dumped frame content is wrong"},
    // The RGB references see the picture: a source nothing was drawn into fails them.
    {"BlankSource", {{"aeu/blank_source", "1"}}, "aeu_kernel_formats_rgb_test", false,
     "Dumped frame content is wrong"},
    {"BlankSourceTiled", {{"aeu/blank_source", "1"}}, "aeu_kernel_tile_solid_rgb_test", false,
     "Dumped frame content is wrong"},
    {"FailedJob", {{"aeu/fail_jobs", "1"}}, "aeu_kernel_afbc_test", false,
     "Compression job failed: destination buffer 0 dequeued with V4L2_BUF_FLAG_ERROR"},
    {"RefuseSFmt", {{"aeu/fail_s_fmt", "22"}}, "aeu_kernel_formats_rgb_test", false, "Set input buffer format failed"},
    {"WiderWidth", {{"aeu/s_fmt_width_delta", "1"}}, "aeu_kernel_formats_yuv_test", false,
     "Input buffer format is different with what we set"},
    {"RefuseQbuf", {{"aeu/fail_qbuf", "22"}}, "aeu_kernel_afbc_test", false, "Failed to queue buf with VIDIOC_QBUF."},
    {"NeverComplete", {{"aeu/never_complete", "1"}}, "aeu_kernel_afbc_test", false, "Timed out waiting for jobs done"},
    {"WrongUsage", {{"pm/zelvan_aeu/usage_off_by_one", "1"}}, "aeu_kernel_runtime_pm_usage_test", false,
     "usage should be 0 before stream on [1]"},
    {"NeverSuspend", {{"pm/zelvan_aeu/never_autosuspend", "1"}}, "aeu_kernel_runtime_pm_suspended_test", false,
     "expect runtime pm status is suspended after stream off, but not!"},
    {"DropKmsg", {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_complete"}}, "aeu_kernel_system_pm_suspend_stream_off_test",
     false, "zelvan_aeu_sys_pm_complete   expected!!"},
    // The platform stage runs and expects its own lines.
    {"DropSuspendLate", {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_suspend_late"}},
     "aeu_kernel_system_pm_suspend_stream_on_test", false, "zelvan_aeu_sys_pm_suspend_late   expected!!"},
    {"DropResumeEarly", {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_resume_early"}},
     "aeu_kernel_system_pm_suspend_stream_off_test", false, "zelvan_aeu_sys_pm_resume_early   expected!!"},
    {"HoldModule", {{"aeu/hold_module", "1"}}, "aeu_kernel_stability_test", false,
     "rmmod zelvan_aeu failed with status 1"},
    {"FailInsmod", {{"aeu/fail_insmod", "5"}}, "aeu_kernel_stability_test", false,
     "insmod /zelvan-aeu.ko failed with status 1"},
};

INSTANTIATE_TEST_SUITE_P(Board, MolvidKnob, testing::ValuesIn(kKnobCases),
                         [](const testing::TestParamInfo<KnobCase> &i) { return i.param.name; });

// Every listed suite on the default board, in the time its own waits prescribe.
TEST_F(MolvidE2E, EveryListedSuitePassesInTheTimeItsWaitsTake)
{
    const Outcome o = runMolvid({}, 300);
    ASSERT_FALSE(o.timedOut) << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    // example 1, stability 3, afbc 1, formats 4, tile 2, power management 7, IOMMU 1.
    EXPECT_TRUE(allPassed(o.out, 19)) << o.out;
    // Two reload tests of 10 cycles, two 2 s pauses each; two system tests of three
    // stages with a 2 s pause; the suspended checks poll at most five half seconds.
    const double pauses = 2 * 10 * 2 * 2 + 2 * 3 * 2, prescribed = pauses + 5 * 0.5;
    EXPECT_LE(o.seconds, 1.2 * prescribed) << o.out;
    // The pauses are sleeps: no run is shorter.
    EXPECT_GE(o.seconds, pauses) << o.out;
}

} // namespace
