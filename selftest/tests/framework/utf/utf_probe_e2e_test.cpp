// End to end: the probe, a program on the framework, runs with argument vectors
// on the simulated board (each case in a board of its own, so /mnt/dpu is fresh
// and private), and its exit, its console, its stdout channel file and its
// report are checked against the framework's formats.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "support/files.h"
#include "support/program.h"

namespace
{

namespace fs = std::filesystem;

// The trailing slash matters, because file names are appended directly: data_dir + "stdout.txt"
// must give /mnt/dpu/stdout.txt.
const std::string data_dir = "/mnt/dpu/";
constexpr const char *gdb_path = "/usr/bin/gdb";

using selftest::read_file;

// The run, and the framework's stdout channel file it left.
struct Outcome : selftest::ProgramRun {
    // Read once the program has ended and kept here as text, because the next run_probe call
    // deletes the file it came from.
    std::string channel;
};

// Leaves nothing of an earlier run in the data directory.
void clear_data_dir()
{
    // Removes the entries but leaves the directory itself, which is checked in SetUp as a mounted
    // tmpfs and could not be removed while mounted. The iterator throws when the directory does
    // not exist.
    for (const auto &entry : fs::directory_iterator(data_dir))
        fs::remove_all(entry.path());
}

// Runs the probe with `args`; `leaks` off for runs whose aborted test keeps its
// fixture, as the framework does on purpose.
Outcome run_probe(const std::vector<std::string> &args, int timeout_s = 30, bool leaks = true,
                  const char *path_env = nullptr, void (*prepare_child)() = nullptr)
{
    // Clearing happens before the run and not after it, so files such as report.xml or bench.csv
    // are still there for the test to read when this function returns. A test that makes several
    // runs, as HelpText does, finds just the last run's files.
    clear_data_dir();
    // The sanitizer runtime must leave faults to the program's own handlers.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // Inherited options are kept and these come last, where a later setting overrides an earlier
    // one. With "a=1" inherited the value becomes "a=1:handle_segv=0:handle_abort=0"; with nothing
    // inherited there is no leading colon. If the sanitizer took the faults itself, the crash
    // tests would see its report and not the probe's backtrace and signal.
    asan += std::string(asan.empty() ? "" : ":") + "handle_segv=0:handle_abort=0";
    // A fixture that is kept on purpose would be reported as a leak at exit, and that report would
    // change the exit status the test compares.
    if (!leaks)
        asan += ":detect_leaks=0";
    selftest::RunOptions options;
    // Standard error is kept apart so that output holds standard output alone and can be compared
    // with the channel file. The debugger's text arrives on standard error and is checked through
    // errors.
    options.stderr_to = selftest::Stderr::separate;
    options.env = {"ASAN_OPTIONS=" + asan};
    // Set just for tests that decide which gdb the probe can find; a null pointer adds no PATH
    // entry to the options.
    if (path_env != nullptr)
        options.env.push_back(std::string("PATH=") + path_env);
    // A hook for changing the child's surroundings before the probe starts, such as the read-only
    // /mnt below. It is null unless a test passes one.
    options.prepare_child = prepare_child;
    // Aggregate initialization fills the ProgramRun base from the finished run and leaves channel
    // empty; the next line fills it, which must wait until the program has stopped writing.
    Outcome o{selftest::run_program(UTF_PROBE_PATH, args, timeout_s, options), ""};
    o.channel = read_file(data_dir + "stdout.txt");
    return o;
}

// Times, build paths and line numbers vary from run to run.
std::string masked(const std::string &text)
{
    // The three patterns are static so that they are compiled once and not on each call. For
    // example "D:{123}" becomes "D:{#}" and "Run time 0m 3s" becomes "Run time #m #s". Fragments
    // compared with masked text must be written in the masked form, or they can never match.
    static const std::regex duration(R"(D:\{\d+\})");
    static const std::regex run_time(R"(Run time \d+m \d+s)");
    // Matches a parenthesized path with a line number, so "(/src/a/utf_probe.cpp:120)" becomes
    // "(utf_probe.cpp:#)". A slash before the file name is required, and the path may hold no
    // spaces or parentheses, which keeps a match from reaching back into earlier text on the line.
    static const std::regex source(R"(\([^()\s]*/utf_probe\.cpp:\d+\))");
    std::string s = std::regex_replace(text, duration, "D:{#}");
    s = std::regex_replace(s, run_time, "Run time #m #s");
    return std::regex_replace(s, source, "(utf_probe.cpp:#)");
}

// Turns text into a sorted list for comparing two outputs whose lines may be interleaved
// differently. Duplicates are kept, so a line printed twice on one side and once on the other
// still makes the lists differ. A missing newline at the very end does not show.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Counts the places where the fragment starts. The search moves on by one character after a match,
// so overlapping matches count too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// Empty when every fragment appears in `text` in this order; else what is missing.
std::string missing_in_order(const std::string &text, const std::vector<std::string> &fragments)
{
    // The position moves past each match, so a fragment listed twice needs two separate
    // occurrences. In "a b a" the list a, b, a is satisfied, while b, b returns the second "b".
    // Taking the earliest match each time is enough, since it leaves the most text for the
    // fragments that follow.
    size_t at = 0;
    for (const std::string &fragment : fragments) {
        const size_t found = text.find(fragment, at);
        if (found == std::string::npos)
            return fragment;
        at = found + fragment.size();
    }
    return {};
}

// Finds out by trying: the debugger must be installed and executable, and the kernel must let this
// process trace another, which a container or a security setting may forbid. A throwaway child is
// attached to and then killed. Tests that need gdb are skipped when this returns false.
bool gdb_can_attach()
{
    if (access(gdb_path, X_OK) != 0)
        return false;
    // A process that lets anyone trace it, as the handler lets the debugger.
    const pid_t target = fork();
    if (target == 0) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // Keeps the child alive and idle until the parent has tried to attach and kills it.
        pause();
        // Uses _exit so that the forked copy can neither return into the test program nor run its
        // exit handlers and flush its buffered output a second time.
        _exit(0);
    }
    bool attached = ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0;
    if (attached) {
        int status = 0;
        // PTRACE_ATTACH sends a stop signal and returns without waiting. The child has to be seen
        // as stopped first, because detaching works on a stopped tracee.
        waitpid(target, &status, 0);
        ptrace(PTRACE_DETACH, target, nullptr, nullptr);
    }
    kill(target, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie for the life of the
    // test program.
    waitpid(target, nullptr, 0);
    return attached;
}

// Base fixture of the tests here, directly or through a derived class. It guards the deletion that
// run_probe performs: its checks are fatal, and googletest does not run a test body after a fatal
// failure in SetUp, so nothing is cleared unless the data directory is the simulated board's.
class Probe : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Only the board's own data directory may be cleared and written.
        struct statfs fs_info {
        };
        ASSERT_NE(std::getenv("SIMBOARD"), nullptr) << "run under simboard";
        ASSERT_EQ(statfs(data_dir.c_str(), &fs_info), 0);
        // The directory must be on a tmpfs, so that a real /mnt/dpu on disk is refused even when
        // the variable is set. The cast follows the type of f_type, which differs between
        // platforms, and keeps the comparison between equal types.
        ASSERT_EQ(fs_info.f_type, static_cast<decltype(fs_info.f_type)>(TMPFS_MAGIC));
    }
};

// The table: one argument vector per row and what the run must show.

enum class Needs { nothing, gdb };

// Rows are written as positional aggregates. Fields from in_order on have defaults and may be left
// off the end, but a row that needs a later field must fill those before it, as in "{}, {}, true"
// for keeps_fixture. A new field placed in the middle would shift the values of existing rows, so
// it belongs at the end.
struct Row {
    const char *name;
    std::vector<std::string> args;
    int code;                               // exit status, when `signal` is 0
    // Zero means the run must exit by itself with code. For a nonzero value code is not looked at,
    // and such rows leave it 0.
    int signal;                             // the signal the run dies by
    std::vector<std::string> in_order = {}; // in the masked channel and console, in this order
    // Fragments that may appear nowhere in the masked channel, wherever the in_order matches lie.
    std::vector<std::string> absent = {};
    // Exact numbers of occurrences in the masked channel, for lines where one too many is as wrong
    // as one too few. AbortStopsTheRepeats expects one Running line although three repeats were
    // asked for.
    std::vector<std::pair<std::string, size_t>> counts = {};
    // Searched in the text as it came, without masking, so these fragments must not contain
    // placeholders such as D:{#}.
    std::vector<std::string> err_in_order = {}; // on the console's standard error
    // When true, leak detection is turned off for the run.
    bool keeps_fixture = false;                 // an unexpected abort keeps its fixture
    Needs needs = Needs::nothing;
    // Elapsed seconds the run must take at least. It shows that waiting really happened: a hang
    // that is aborted after five checks with a one-second timeout may not end before 4.5 seconds.
    double min_seconds = 0;
    // Not used for rows that need gdb, which are held to the run's time limit instead.
    double max_seconds = 20;
};

// googletest finds this by argument type and uses it to show the parameter; otherwise it would
// print the bytes of the struct. It has to stay in the same namespace as Row.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class ProbeTable : public Probe, public testing::WithParamInterface<Row>
{
};

// Runs one row and checks it in stages: how the run ended, whether console and channel agree,
// which fragments the channel holds, what went to standard error, and how long it took. Most
// checks are non-fatal, so one failing row reports as much as it can.
TEST_P(ProbeTable, ExitConsoleAndChannel)
{
    const Row &row = GetParam();
    if (row.needs == Needs::gdb && !gdb_can_attach())
        GTEST_SKIP() << "no debugger, or it may not trace";
    // A debugger loading the probe's symbols on a busy machine takes its time: such a run
    // is only bounded, well inside the check's own time-out.
    const int limit = row.needs == Needs::gdb ? 50 : 30;
    // The last argument is inverted: a row that keeps its fixture runs with the leak check off.
    const Outcome o = run_probe(row.args, limit, !row.keeps_fixture);
    // Fatal, because a run stopped for exceeding its limit has no exit status or duration worth
    // comparing.
    ASSERT_FALSE(o.hung) << o.output;
    // The two branches exclude each other. A process that dies by a signal has no exit code, so a
    // crash row must also fail when the probe handled the fault and then exited normally.
    if (row.signal != 0) {
        EXPECT_FALSE(o.exited) << "exit " << o.code << "\n" << o.output;
        EXPECT_EQ(o.signal, row.signal) << o.output;
    } else {
        EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.output << o.errors;
        EXPECT_EQ(o.code, row.code) << o.output;
    }
    // Masked once and used by the checks below. The failure messages for the ending print the raw
    // output, where real durations and line numbers are still visible.
    const std::string channel = masked(o.channel);
    // Every line the framework prints goes to the channel and to the console
    // (the monitor's lines may fall on either side of a test's own there).
    EXPECT_EQ(sorted_lines(masked(o.output)), sorted_lines(channel)) << o.output;
    // Comparing the result with an empty string makes a failure name the first fragment that was
    // not found, and the streamed channel shows the text it was sought in.
    EXPECT_EQ(missing_in_order(channel, row.in_order), "") << channel;
    for (const std::string &fragment : row.absent)
        EXPECT_EQ(channel.find(fragment), std::string::npos) << fragment << "\n" << channel;
    for (const auto &[fragment, n] : row.counts)
        EXPECT_EQ(count_of(channel, fragment), n) << fragment << "\n" << channel;
    EXPECT_EQ(missing_in_order(o.errors, row.err_in_order), "") << o.errors;
    EXPECT_GE(o.seconds, row.min_seconds);
    // A gdb row is allowed its full limit of 50 seconds, since symbol loading depends on the
    // machine; other rows use their own maximum, 20 unless set.
    EXPECT_LE(o.seconds, row.needs == Needs::gdb ? limit : row.max_seconds);
}

const std::string sep = "=======================================================\n";
const std::string all_passed = "  All assertions passed\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, ProbeTable, testing::Values(
    // Exit status: the worst result when at least the minimum error level.
    Row{"FailExitsWithFour", {"--suite=outcomes"}, 4, 0,
        {"  1    assertion Warn\n", "  4    assertions Fail\n"}},
    Row{"ErrorLevelAboveTheWorstGivesZero", {"--suite=outcomes", "--error=5"}, 0, 0,
        {"  4    assertions Fail\n"}},
    Row{"ErrorLevelZeroPassesAWarning", {"--suite=outcomes", "--test=warn", "--error=0"}, 3, 0,
        {"Warn: S:{outcomes} T:{warn [0x0002]} F:{ [0x00]} D:{#} - careful\n"}},
    Row{"SinglePass", {"--suite=outcomes", "--test=pass"}, 0, 0,
        {all_passed, "  All 1 tests passed\n", "  All 1 suites passed\n"}},
    Row{"ErrorSixHidesAFatal", {"--suite=bad_creator", "--error=6"}, 0, 0,
        {"Fatal: S:{bad_creator} T:{body [0x0001]} F:{ [0x00]} D:{#} - UTF: Failed fixture creation\n"}},

    // Expected failures.
    Row{"ExpectedFailureRunsWithE", {"--suite=outcomes", "--test=known_bad", "-e"}, 4, 0,
        {"Running: S:{outcomes} T:{known_bad [0x0009]} D:{#}\n",
         "Fail: S:{outcomes} T:{known_bad [0x0009]} F:{ [0x00]} D:{#} - ran\n",
         "  1    tests expected to fail\n"},
        {"not run"}},
    Row{"IncludingExpectedFailuresRunsThem", {"--suite=outcomes", "--include=expectedfailure"}, 4, 0,
        {"Setting include flags: expectedfailure \n",
         "Fail: S:{outcomes} T:{known_bad [0x0009]} F:{ [0x00]} D:{#} - ran\n",
         "  1    tests considered\n"}},

    // Selection.
    Row{"IncludeNoneSelectsNothing", {"--include=none"}, 0, 0,
        {"Setting include flags: none \n", all_passed, "  All 0 tests passed\n",
         "  All 0 suites passed\n"},
        {"UTF: Running pass\n", "Running: S:"}},
    Row{"UnknownSuiteSelectsNothing", {"--suite=outcome"}, 0, 0,
        {"  All 0 tests passed\n", "  All 0 suites passed\n"}},
    Row{"TestIdWithSuite", {"--suite=outcomes", "--testid=3"}, 4, 0,
        {"Running: S:{outcomes} T:{fail [0x0003]} D:{#}\n", "  1    tests considered\n"},
        {"T:{pass", "T:{warn"}},
    Row{"TestIdWithoutSuite", {"--testid=3"}, 5, 0,
        {"UTF: Cannot univocally identify a test only with a --testid. Please provide a --suite.\n"},
        {"UTF: Platform Provenance"}},
    Row{"ExcludedTestsAndSmoketestFilter",
        {"--suite=outcomes", "--exclude-tests=smoke", "--include=smoketest,generic"}, 4, 0,
        {"Setting include flags: smoketest generic \n", "UTF: Running pass\n"},
        {"UTF: Running smoke\n"}},
    Row{"FixtureVariants", {"--suite=fixtures"}, 0, 0,
        {"Initializing: S:{fixtures} T:{variant [0x0001]} F:{ [0x00]} D:{#}\n",
         "Running: S:{fixtures} T:{variant [0x0001]} F:{ [0x00]} D:{#}\n",
         "Info: S:{fixtures} T:{variant [0x0001]} F:{ [0x00]} D:{#} - removed 0\n",
         "Running: S:{fixtures} T:{variant [0x0001]} F:{ [0x02]} D:{#}\n",
         "Info: S:{fixtures} T:{variant [0x0001]} F:{ [0x02]} D:{#} - removed 2\n",
         "Initializing: S:{fixtures} T:{named [0x0002]} F:{ [0x01]} D:{#}\n",
         "Info: S:{fixtures} T:{named [0x0002]} F:{wide [0x01]} D:{#} - named\n",
         "Info: S:{fixtures} T:{named [0x0002]} F:{wide [0x01]} D:{#} - removed 1\n",
         "  All 9 tests passed\n"},
        {"Fail"}},
    Row{"RestartFixtureAppliesToTheFirstTest", {"--suite=fixtures", "--restart-fixture=2"}, 0, 0,
        {"Running: S:{fixtures} T:{variant [0x0001]} F:{ [0x02]} D:{#}\n",
         "Running: S:{fixtures} T:{named [0x0002]} F:{ [0x00]} D:{#}\n",
         "  All 7 tests passed\n"},
        {"T:{variant [0x0001]} F:{ [0x00]}", "T:{variant [0x0001]} F:{ [0x01]}"}},
    Row{"FixtureBeyondTheVariants", {"--suite=fixtures", "--fixture=3"}, 0, 0,
        {"UTF: Running fixtures\n", "  All 0 tests passed\n", "  All 1 suites passed\n"},
        {"Running: S:{fixtures}"}},
    Row{"ResfailRenamesAndDropsTests",
        {"--resfail", "--suite=fixtures_resfail", "--last-fixture=0"}, 0, 0,
        {"UTF: Running fixtures_resfail\n", "Running: S:{fixtures_resfail} T:{named [0x0002]}",
         "WARNING: Resfail enabled, tests may fail but must not\ncrash or cause the program to "
         "otherwise lock up\n",
         "  All 2 tests passed\n"},
        {"not_in_resfail"}},

    // Fixtures that cannot be made or removed; the carried fatal status.
    Row{"FatalSkipsLaterSuitesPastAnUnselectedOne", {"--suite-list=bad_creator|bad_remover", "-k"}, 5, 0,
        {"Initializing: S:{bad_creator} T:{body [0x0001]} D:{#}\n",
         "Fatal: S:{bad_creator} T:{body [0x0001]} F:{ [0x00]} D:{#} - UTF: Failed fixture creation\n",
         "Skip: S:{bad_remover} T:{body [0x0001]} F:{ [0x00]} D:{#} - Test skipped: UTF: Earlier "
         "fatal result\n",
         "  1    tests skipped\n"},
        {"UTF: Running throwing_creator", "Running: S:{bad_remover}"}},
    Row{"CreatorEndingCheck", {"--suite=throwing_creator"}, 5, 0,
        {"Initializing: S:{throwing_creator} T:{body [0x0001]} D:{#}\n",
         "Fail: S:{throwing_creator} T:{body [0x0001]} F:{ [0x00]} D:{#} - Fail false fail "
         "(utf_probe.cpp:#) no device\n",
         "Fatal: S:{throwing_creator} T:{body [0x0001]} F:{ [0x00]} D:{#} - UTF: Exception "
         "during fixture creation\n"},
        {"Running: S:{throwing_creator}"}},
    Row{"RemoverEndingCheck", {"--suite=bad_remover"}, 5, 0,
        {"Running: S:{bad_remover} T:{body [0x0001]} D:{#}\n",
         "Fail: S:{bad_remover} T:{body [0x0001]} F:{ [0x00]} D:{#} - Fail false fail "
         "(utf_probe.cpp:#) device stuck\n",
         "Fatal: S:{bad_remover} T:{body [0x0001]} F:{ [0x00]} D:{#} - UTF: Exception during "
         "fixture destruction\n"},
        {"(implicit pass)"}},

    // Aborts.
    Row{"UnexpectedAbortKeepsFixtureAndSuites", {"--suite-list=aborts|watchdog"}, 6, 0,
        {"Running: S:{aborts} T:{abort [0x0001]} D:{#}\n",
         "Abort: S:{aborts} T:{abort [0x0001]} F:{ [0x00]} D:{#} - \n",
         "  1    assertion Abort\n", "[UTF EXPECTED ABORT]\n"},
        {"fixture removed", "probe: user state of aborts removed", "Running: S:{watchdog}",
         "Running: S:{aborts} T:{calm"},
        {}, {}, true},
    Row{"AbortStopsTheRepeats", {"--suite=aborts", "--test=abort", "--benchmark=3"}, 6, 0,
        {"Abort: S:{aborts} T:{abort [0x0001]} F:{ [0x00]} D:{#} - \n"}, {},
        {{"Running: S:{aborts} T:{abort [0x0001]}", 1}, {"Abort: S:{aborts}", 2}}, {}, true},
    Row{"SuitesAreDestroyedWithoutAbort", {"--suite=aborts", "--test=calm"}, 0, 0,
        {"Info: S:{aborts} T:{calm [0x0002]} F:{ [0x00]} D:{#} - fixture removed\n",
         "probe: user state of aborts removed\n"}},

    // The command line: the program's parser and unknown arguments.
    Row{"ProgramParserSeesWhatTheFrameworkLeaves",
        {"-sZ", "--suite=outcomes", "--hang-seconds=3", "--test=pass"}, 0, 0,
        {"UTF probe\n", "probe: parser set up\n", "probe: took -Z\n", "  All 1 tests passed\n"}},
    Row{"UnknownShortOption", {"-sx"}, 1, 0,
        {"UTF: Unknown argument \"-x\"\n", "\nThis will create a new set of tests and run them.\n",
         "Probe options:\n"},
        {"UTF: Platform Provenance"}},
    Row{"UnknownFilterToken", {"--include=smoketest,bogus"}, 1, 0,
        {"Setting include flags: smoketest ", "UTF: Unknown argument \"--include=bogus\"\n"}},
    Row{"EmptyFilterTokenGoesToTheProgram", {"--exclude=smoketest-generic,"}, 1, 0,
        {"Setting exclude flags: smoketest generic ", "UTF: Unknown argument \"--exclude=\"\n"}},
    Row{"EmptyValueIsNotTheFrameworks", {"--suite="}, 1, 0,
        {"UTF: Unknown argument \"--suite=\"\n"}},
    Row{"MalformedNumberIsNotTheFrameworks", {"--benchmark=1a"}, 1, 0,
        {"UTF: Unknown argument \"--benchmark=1a\"\n"}},
    Row{"ResfailStartZeroIsNotTheFrameworks", {"--resfail-start=0"}, 1, 0,
        {"UTF: Unknown argument \"--resfail-start=0\"\n"}},

    // The watchdog.
    Row{"MonitorAbortsAHang",
        {"--suite=watchdog", "--test=hang", "--monitor-timeout=1", "--hang-seconds=20",
         "--backtrace=1"}, 0, SIGABRT,
        {"Running: S:{watchdog} T:{hang [0x0001]} D:{#}\n", "UTF not progressing.\n",
         "UTF not progressing.\n", "UTF not progressing.\n", "UTF not progressing.\n",
         "UTF not progressing after 5 checks. Aborting\n",
         "UTF: Aborting hung test S:{watchdog} T:{hang [0x0001]} F:{[0x00]}\n",
         "Fail: S:{watchdog} T:{hang [0x0001]} F:{ [0x00]} D:{#} - UTF: Hung test aborted by "
         "the monitor\n",
         "UTF: Result Details\n", "UTF: Result Summary\n", "  1    assertion Fail\n",
         "  1    tests considered\n", "  0    tests passed\n", "  1    tests failed\n",
         "*** BACKTRACE: ", " stack frames found ***\n", "zelvan_utfp_monitor_abort"},
        {}, {{"UTF not progressing.\n", 4}}, {}, false, Needs::nothing, 4.5, 12},
    Row{"MonitorAbortsAHangHoldingTheSuiteLock",
        {"--suite=watchdog", "--test=hang_locked", "--monitor-timeout=1", "--hang-seconds=20"},
        0, SIGABRT,
        {"UTF not progressing after 5 checks. Aborting\n",
         "UTF: Aborting hung test S:{watchdog} T:{hang_locked [0x0003]} F:{[0x00]}\n",
         "Fail: S:{watchdog} T:{hang_locked [0x0003]} F:{ [0x00]} D:{#} - UTF: Hung test "
         "aborted by the monitor\n",
         "UTF: Result Summary\n", "  1    tests failed\n"},
        {"BACKTRACE"}, {}, {}, false, Needs::nothing, 4.5, 12},
    Row{"MonitorAbortsAHangBetweenTests",
        {"--suite=watchdog", "--test=long", "--long-seconds=0", "--hang-between",
         "--monitor-timeout=1", "--hang-seconds=20"}, 0, SIGABRT,
        {"Pass: S:{watchdog} T:{long [0x0002]} F:{ [0x00]} D:{#} - (implicit pass)\n",
         "UTF not progressing after 5 checks. Aborting\n",
         "UTF: Aborting with no test running\n", "UTF: Result Details\n",
         "Pass: S:{watchdog} T:{long [0x0002]} F:{ [0x00]} D:{#} - (implicit pass)\n",
         "Fail: S:{} T:{ [0x0000]} F:{ [0x00]} D:{#} - UTF: Run aborted by the monitor with no "
         "test running\n",
         "  1    assertion Fail\n", "  All 1 tests passed\n"},
        {"Aborting hung test"}, {}, {}, false, Needs::nothing, 4.5, 12},
    Row{"LongRunningTestIsTolerated",
        {"--suite=watchdog", "--test=long", "--monitor-timeout=1", "--long-seconds=7"}, 0, 0,
        {"Running: S:{watchdog} T:{long [0x0002]} D:{#}\n",
         "Detected no UTF progress, but in long running test.\n",
         "Pass: S:{watchdog} T:{long [0x0002]} F:{ [0x00]} D:{#} - (implicit pass)\n"},
        {"UTF not progressing"}, {}, {}, false, Needs::nothing, 6.5, 15},
    Row{"NoMonitorNeverAborts",
        {"--suite=watchdog", "--test=hang", "--no-monitor", "--monitor-timeout=1",
         "--hang-seconds=7"}, 0, 0,
        {"Pass: S:{watchdog} T:{hang [0x0001]} F:{ [0x00]} D:{#} - (implicit pass)\n"},
        {"UTF not progressing", "Detected no UTF progress"}, {}, {}, false, Needs::nothing, 6.5, 15},

    // Backtraces.
    Row{"CrashWithoutBacktraceIsSilent", {"--suite=crash", "--test=segv"}, 0, SIGSEGV,
        {"Running: S:{crash} T:{segv [0x0001]} D:{#}\n"}, {"BACKTRACE", "SEGFAULT"}},
    Row{"CrashWithSimpleBacktrace", {"--suite=crash", "--test=segv", "--backtrace=1"}, 0, SIGSEGV,
        {"Running: S:{crash} T:{segv [0x0001]} D:{#}\n", "*** BACKTRACE: ",
         " stack frames found ***\n", "probe_segv_test", "zelvan_utfp_execute_fixture"}},
    Row{"AbortOfTheProcessKeepsTheConsole", {"--suite=crash", "--test=abort_process"}, 0, SIGABRT,
        {"UTF probe\n", "Running: S:{crash} T:{abort_process [0x0002]} D:{#}\n"}},
    Row{"LinesWrittenJustBeforeACrashAreKept", {"--suite=crash", "--test=segv_after_puts"}, 0,
        SIGSEGV, {"Running: S:{crash} T:{segv_after_puts [0x0004]} D:{#}\n", "probe: last words\n"}},
    Row{"LinesWrittenJustBeforeACrashPrecedeTheBacktrace",
        {"--suite=crash", "--test=segv_after_puts", "--backtrace=1"}, 0, SIGSEGV,
        {"probe: last words\n", "*** BACKTRACE: ", "probe_segv_after_puts_test"}},
    Row{"BacktraceZeroKeepsTheHandlers",
        {"--backtrace=1", "--backtrace=0", "--suite=crash", "--test=segv"}, 0, SIGSEGV,
        {"*** BACKTRACE: ", "probe_segv_test"}},
    Row{"FaultInsideAFormattedWrite", {"--suite=crash", "--test=segv_in_write", "--backtrace=1"},
        0, SIGSEGV, {"*** BACKTRACE: ", "zelvan_tpi_vfprintf"}},
    Row{"FaultInsideAFormattedWriteWithDebugger",
        {"--suite=crash", "--test=segv_in_write", "--backtrace=2"}, 0, SIGSEGV,
        {"\nSEGFAULT\n", "gdb exited with status 0 \n"}, {}, {},
        {"*** BACKTRACE ***\n", "zelvan_tpi_vfprintf"}, false, Needs::gdb},
    Row{"CrashWithDebugger", {"--suite=crash", "--test=segv", "--backtrace=2"}, 0, SIGSEGV,
        {"Running: S:{crash} T:{segv [0x0001]} D:{#}\n", "\nSEGFAULT\n",
         "Executing '", "/gdb -nx -batch -ex 'set confirm off' -ex 'set pagination off' -ex "
         "'set height 0' -ex 'set width 0' -ex 'echo *** BACKTRACE ***\\n' -ex 'thread apply all "
         "bt' -ex 'quit' /proc/",
         "gdb exited with status 0 \n"},
        {}, {}, {"*** BACKTRACE ***\n", "probe_segv_test"}, false, Needs::gdb},
    Row{"AbortWithDebuggerNamesTheSignal",
        {"--suite=crash", "--test=abort_process", "--backtrace=2"}, 0, SIGABRT,
        {"\nSIGABRT\n", "Executing '", "/gdb -nx ", "gdb exited with status 0 \n"},
        {"SEGFAULT"}, {}, {"*** BACKTRACE ***\n", "probe_abort_test"}, false, Needs::gdb}
), [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });
// clang-format on

// Whole outputs and the report.

std::string golden(const std::string &name)
{
    // Reads an expected text from the directory fixed at build time. The file must be stored in
    // the form its test compares with: outcomes.txt is matched against masked text, help.txt
    // against the raw output.
    return read_file(std::string(UTF_GOLDEN_DIR) + "/" + name);
}

TEST_F(Probe, ChannelOfARunHoldsEveryLineInOrder)
{
    const Outcome o = run_probe({"--suite=outcomes"});
    EXPECT_EQ(o.code, 4);
    // Compares the complete text, so an extra, missing or moved line fails here, where a table row
    // would notice just the fragments it lists.
    EXPECT_EQ(masked(o.channel), golden("outcomes.txt"));
    // No masking or sorting is needed: both texts come from the same run, so even the durations
    // must agree, and the order must match too.
    EXPECT_EQ(o.output, o.channel);
}

// Looks at the given node and its later siblings, never at their children. Null in gives null out,
// so a loop can pass tc->next without checking it. The type test skips the whitespace text nodes
// that lie between elements in an indented report.
xmlNode *first_element(xmlNode *node, const char *name)
{
    for (; node != nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE &&
            strcmp(reinterpret_cast<const char *>(node->name), name) == 0)
            return node;
    return nullptr;
}

std::string attribute(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char *>(value) : "<none>";
    xmlFree(value);
    return text;
}

// One test case as the report shows it: its name and the names of its children.
struct ReportedCase {
    std::string classname;
    std::string name;
    // Element names in document order, so a case that failed and was then skipped reads "failure",
    // "skipped".
    std::vector<std::string> children;
    // Lets a whole vector of cases be compared in one expectation, order and length included.
    bool operator==(const ReportedCase &) const = default;
};

// Used by googletest for each element when two vectors of cases differ; a failed case is shown as
// "outcomes.fail {failure }".
void PrintTo(const ReportedCase &c, std::ostream *os)
{
    *os << c.classname << "." << c.name << " {";
    for (const std::string &child : c.children)
        *os << child << " ";
    *os << "}";
}

TEST_F(Probe, JUnitReportOfARun)
{
    const Outcome o = run_probe({"--suite=outcomes", "--xml_report_name=report.xml"});
    EXPECT_EQ(o.code, 4);
    // Owns the parsed tree; the xmlNode pointers below point into it and are valid as long as it
    // lives. XML_PARSE_NONET keeps the parser from fetching anything over the network.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc *)> doc(
        xmlReadFile((data_dir + "report.xml").c_str(), nullptr, XML_PARSE_NONET), xmlFreeDoc);
    ASSERT_NE(doc, nullptr) << read_file(data_dir + "report.xml");
    xmlNode *root = xmlDocGetRootElement(doc.get());
    ASSERT_STREQ(reinterpret_cast<const char *>(root->name), "testsuites");
    xmlNode *suite = first_element(root->children, "testsuite");
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(attribute(suite, "name"), "UTF");
    EXPECT_EQ(attribute(suite, "tests"), "10");
    // The four cases with a failure child below: fail, ending_fail, fail_then_skip and known_bad.
    // fail_then_skip counts once although it has a skipped child as well. The errors attribute
    // must also be 4, even though no expected case has an error child.
    EXPECT_EQ(attribute(suite, "failures"), "4");
    EXPECT_EQ(attribute(suite, "errors"), "4");
    xmlNode *property =
        first_element(first_element(suite->children, "properties")->children, "property");
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(attribute(property, "name"), "vendor");
    EXPECT_EQ(attribute(property, "value"), "VANTORIX");

    std::vector<ReportedCase> cases;
    std::string known_bad_message;
    // Steps from one testcase to the next; passing tc->next is what moves the search on, since
    // first_element would return tc itself again.
    for (xmlNode *tc = first_element(suite->children, "testcase"); tc != nullptr;
         tc = first_element(tc->next, "testcase")) {
        ReportedCase c{attribute(tc, "classname"), attribute(tc, "name"), {}};
        for (xmlNode *child = tc->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE)
                continue;
            c.children.emplace_back(reinterpret_cast<const char *>(child->name));
            if (c.name == "known_bad") {
                // xmlNodeGetContent hands over an allocated copy, which is released after the
                // string has taken the text.
                xmlChar *text = xmlNodeGetContent(child);
                known_bad_message = reinterpret_cast<const char *>(text);
                xmlFree(text);
            }
        }
        cases.push_back(c);
    }
    // In the order of the test ids, which is also the order of the report. known_bad is listed
    // with a failure although this run does not execute it, because no -e was given; the message
    // checked below says so.
    const std::vector<ReportedCase> expected{
        {"outcomes", "pass", {}},
        {"outcomes", "warn", {}},
        {"outcomes", "fail", {"failure"}},
        {"outcomes", "ending_fail", {"failure"}},
        {"outcomes", "skip", {"skipped"}},
        {"outcomes", "fail_then_skip", {"failure", "skipped"}},
        {"outcomes", "expect_fail", {}},
        {"outcomes", "expected_abort", {}},
        {"outcomes", "known_bad", {"failure"}},
        {"outcomes", "smoke", {}},
    };
    EXPECT_EQ(cases, expected);
    // The two spaces at each end belong to the element's content and are compared as well.
    EXPECT_EQ(known_bad_message, "  UTF: Test marked as 'Expected Failure' not run  ");
}

// The debugger is the first gdb on PATH, started with an argument vector: a
// stand-in that prints its arguments shows which one ran and what it was given.
class DebuggerOnPath : public Probe
{
  protected:
    // Builds a temporary directory with two possible PATH entries: itself, holding an executable
    // named gdb, and a subdirectory with nothing in it. The base SetUp is called first for its
    // checks on the data directory; overriding it without that call would drop them.
    void SetUp() override
    {
        Probe::SetUp();
        char pattern[] = "/tmp/utf_gdb_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        empty = dir + "/empty";
        ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
        const std::string gdb = dir + "/gdb";
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // on disk before it is made executable and run. Each argument is printed in its own
        // brackets, which shows where one ends: "[set confirm off]" is one argument, not three.
        std::ofstream(gdb) << "#!/bin/sh\n{ printf 'stand-in debugger:'; printf ' [%s]' \"$@\"; "
                              "printf '\\n'; } >&2\n";
        // A file created through a stream has no execute permission, and without it a PATH search
        // would pass the script over.
        ASSERT_EQ(chmod(gdb.c_str(), 0755), 0);
    }
    // Runs after failed tests as well and removes the script and the empty subdirectory together
    // with the directory.
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
    std::string empty;
};

TEST_F(DebuggerOnPath, FirstGdbOnPathRunsWithItsArguments)
{
    const std::string path = "relative:" + empty + ":" + dir + ":/usr/bin:/bin";
    const Outcome o =
        run_probe({"--suite=crash", "--test=segv", "--backtrace=2"}, 30, true, path.c_str());
    // The debugger exits with status 0, yet the probe must still die by the signal that started it
    // all.
    EXPECT_EQ(o.signal, SIGSEGV);
    EXPECT_EQ(missing_in_order(o.channel, {"\nSEGFAULT\n", "Executing '" + dir + "/gdb -nx -batch ",
                                           "gdb exited with status 0 \n"}),
              "")
        << o.channel;
    EXPECT_EQ(missing_in_order(o.errors, {"stand-in debugger: [-nx] [-batch] [-ex] [set confirm off] "
                                       "[-ex] [set pagination off] [-ex] [set height 0] [-ex] [set "
                                       "width 0] [-ex] [echo *** BACKTRACE ***\\n] [-ex] [thread "
                                       "apply all bt] [-ex] [quit] [/proc/"}),
              "")
        << o.errors;
}

TEST_F(DebuggerOnPath, NoGdbOnPathIsSaid)
{
    // PATH names an existing directory without a gdb, so the search itself works and finds
    // nothing.
    const Outcome o =
        run_probe({"--suite=crash", "--test=segv", "--backtrace=2"}, 30, true, empty.c_str());
    EXPECT_EQ(o.signal, SIGSEGV);
    // The message is expected twice: once before the test starts, so the user learns early that no
    // backtrace will come, and again after the crash, where the backtrace would have been. The
    // signal checked above shows that the missing debugger does not change how the run ends.
    EXPECT_EQ(missing_in_order(masked(o.channel), {"UTF: gdb not found on PATH, no backtrace\n",
                                           "Running: S:{crash} T:{segv [0x0001]} D:{#}\n",
                                           "\nSEGFAULT\n",
                                           "UTF: gdb not found on PATH, no backtrace\n"}),
              "")
        << o.channel;
    EXPECT_EQ(o.channel.find("Executing"), std::string::npos) << o.channel;
}

// A /mnt where nothing can be created, in a mount namespace of the child's own.
void read_only_mnt()
{
    // The order matters. The child first gets a mount namespace of its own, then makes its mounts
    // private recursively so that nothing spreads back to the parent, and then covers /mnt with a
    // read-only tmpfs. Each step runs just when the one before succeeded, and a failure ends the
    // child with 126 before the probe starts.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/mnt", "tmpfs", MS_RDONLY, nullptr) != 0)
        _exit(126);
}

TEST_F(Probe, DataDirectoryThatCannotBeCreatedIsSaid)
{
    const Outcome o = run_probe({"--help"}, 30, true, nullptr, read_only_mnt);
    // 126 comes from read_only_mnt and means the setup failed; the probe's own refusal is exit
    // code 1, checked next.
    ASSERT_NE(o.code, 126) << "no mount namespace for the child";
    EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.errors;
    EXPECT_EQ(o.code, 1);
    // The complete standard error, compared exactly: the reason at the end is the system's text
    // for a read-only file system. Standard output must be empty, so not even the help that was
    // asked for is printed.
    EXPECT_EQ(o.errors, "Cannot create the data directory /mnt/dpu/: Read-only file system\n");
    EXPECT_EQ(o.output, "");
}

// A hung test must not cost the results of the tests before it.
TEST_F(Probe, MonitorAbortWritesTheReportSoFar)
{
    // The two lists combine: from both suites just the tests named pass, warn and hang run, in
    // that order. The third never finishes by itself within the time, so the monitor ends the run.
    const Outcome o = run_probe({"--suite-list=outcomes|watchdog", "--test-list=pass|warn|hang",
                                 "--monitor-timeout=1", "--hang-seconds=20",
                                 "--xml_report_name=report.xml"});
    EXPECT_EQ(o.signal, SIGABRT) << o.output;
    std::unique_ptr<xmlDoc, void (*)(xmlDoc *)> doc(
        xmlReadFile((data_dir + "report.xml").c_str(), nullptr, XML_PARSE_NONET), xmlFreeDoc);
    // The process died by a signal, yet the file must parse, which shows that the report was
    // written to its closing tag before the abort.
    ASSERT_NE(doc, nullptr) << o.output;
    xmlNode *suite = first_element(xmlDocGetRootElement(doc.get())->children, "testsuite");
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(attribute(suite, "tests"), "3");
    EXPECT_EQ(attribute(suite, "failures"), "1");
    std::vector<ReportedCase> cases;
    for (xmlNode *tc = first_element(suite->children, "testcase"); tc != nullptr;
         tc = first_element(tc->next, "testcase")) {
        ReportedCase c{attribute(tc, "classname"), attribute(tc, "name"), {}};
        for (xmlNode *child = tc->children; child != nullptr; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                c.children.emplace_back(reinterpret_cast<const char *>(child->name));
        cases.push_back(c);
    }
    // The two finished tests keep their results, and the hung one is added as a failure, which
    // gives the three tests and one failure checked above.
    const std::vector<ReportedCase> expected{
        {"outcomes", "pass", {}}, {"outcomes", "warn", {}}, {"watchdog", "hang", {"failure"}}};
    EXPECT_EQ(cases, expected);
    // The summary counts agree with the report: pass and warn are the 2 tests passed, since a
    // warning does not fail a test, and watchdog is the 1 suite that did not pass.
    EXPECT_EQ(missing_in_order(o.channel, {"  1    assertion Warn\n", "  1    assertion Fail\n",
                                           "  3    tests considered\n", "  2    tests passed\n",
                                           "  1    tests failed\n", "  2    suites considered\n",
                                           "  1    suites did not pass\n"}),
              "")
        << o.channel;
}

TEST_F(Probe, HelpText)
{
    // In "-sh" the letters are separate short options, as in "-sx", which is rejected as unknown
    // "-x" in the table above; the h must still be recognized.
    for (const char *option : {"-h", "--help", "-sh"}) {
        const Outcome o = run_probe({option});
        EXPECT_TRUE(o.exited) << option;
        EXPECT_EQ(o.code, 0) << option;
        // The program's own two lines come first, so its parser is set up before help is printed.
        // The rest must equal the stored help text exactly.
        EXPECT_EQ(o.output, "UTF probe\nprobe: parser set up\n" + golden("help.txt")) << option;
        EXPECT_EQ(o.channel, o.output) << option;
    }
}

TEST_F(Probe, CsvFileIsCreatedEmpty)
{
    const Outcome o = run_probe({"--suite=outcomes", "--test=pass", "--csv-out=bench.csv"});
    EXPECT_EQ(o.code, 0);
    // Fatal, because file_size throws for a file that does not exist.
    ASSERT_TRUE(fs::exists(data_dir + "bench.csv"));
    // The selected test logs no benchmark, so the file must be created without a header or rows.
    EXPECT_EQ(fs::file_size(data_dir + "bench.csv"), 0u);
}

// Covers repeated runs, the timing lines and the median in one run. The suite mixes tests that are
// timed with tests that are not, so both the presence and the absence of Benchmark lines are
// checked.
TEST_F(Probe, BenchmarkRepeatsTimingsAndMedian)
{
    const Outcome o = run_probe({"--suite=bench", "--benchmark=4", "--consolidate=median"});
    EXPECT_EQ(o.code, 0);
    const std::string channel = masked(o.channel);
    // Four runs of each timed test, each timed; none after the untimed test.
    EXPECT_EQ(count_of(channel, "Running: S:{bench} T:{timed [0x0001]}"), 4u);
    // This test repeats four times like the others; the check further down that it has no
    // Benchmark line therefore concerns its timing, not whether it ran.
    EXPECT_EQ(count_of(channel, "Running: S:{bench} T:{after_untimed [0x0004]}"), 4u);
    EXPECT_EQ(count_of(channel, "(logged because --benchmark=4)\n"), 8u + 2u);
    EXPECT_EQ(count_of(channel, "Benchmark: S:{bench} T:{untimed"), 0u);
    EXPECT_EQ(count_of(channel, "Benchmark: S:{bench} T:{after_untimed"), 0u);
    const std::string sample = "Benchmark: S:{bench} T:{samples [0x0002]} F:{ [0x00]} D:{#} - ";
    // The samples arrive as 4, 1, 3, 2. Sorted, the middle pair 2 and 3 gives the median 2.5, and
    // the mean is 10 / 4 = 2.5. The squared deviations add up to 5; divided by n - 1 = 3 and
    // rooted that is 1.290994, or 51.6% of the mean. The unsorted order and the sample formula are
    // thus both pinned down.
    EXPECT_EQ(
        missing_in_order(channel, {sample + "Count: 4.000000, Units: \"ms\", Type: 0\n",
                                   sample + "Count: 1.000000, Units: \"ms\", Type: 0\n",
                                   sample + "Count: 3.000000, Units: \"ms\", Type: 0\n",
                                   sample + "Count: 2.000000, Units: \"ms\", Type: 0\n",
                                   "UTF: Result Details\n",
                                   "Statistics for test 'samples': min=1.000000 median=2.500000 "
                                   "max=4.000000 mean=2.500000 stdev=1.290994 (51.6%)\n",
                                   sample + "Median: 2.500000, Units: \"ms\", Type: 0\n"}),
        "")
        << channel;
    EXPECT_EQ(count_of(channel, "Statistics for test"), 1u);
    // The timed test gets a median line of its own. Its value depends on the machine, so the match
    // ends before the number.
    EXPECT_NE(channel.find("T:{timed [0x0001]} F:{ [0x00]} D:{#} - Median: "), std::string::npos);
}

// The list modes: command lines of what a selection would run.

struct ListCase {
    const char *name;
    std::vector<std::string> args;
    // Compared in order and in full, so an empty list demands that no command line is printed at
    // all.
    std::vector<std::string> lines; // after the program's path
};

void PrintTo(const ListCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListModes : public Probe, public testing::WithParamInterface<ListCase>
{
};

// Checks that a list mode prints exactly the command lines of its selection and starts no test.
// The rows share the suites and ids of the probe, so adding or reordering suites or tests there
// changes the expected lists.
TEST_P(ListModes, PrintCommandLinesOfTheSelection)
{
    const ListCase &c = GetParam();
    const Outcome o = run_probe(c.args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.output, o.channel);
    // A listed line is a command that can be run as it stands, beginning with the program's path.
    // Lines without this prefix, such as the probe's banner, are left out of the comparison.
    const std::string prefix = std::string(UTF_PROBE_PATH) + " ";
    std::vector<std::string> listed;
    std::istringstream lines(o.channel);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            listed.push_back(line.substr(prefix.size()));
    EXPECT_EQ(listed, c.lines) << o.channel;
    // Nothing runs.
    EXPECT_EQ(o.channel.find("UTF: Platform Provenance"), std::string::npos);
    // A run prints the provenance before its tests and result sections after them; neither may
    // appear when the probe just lists.
    EXPECT_EQ(o.channel.find("UTF: Result"), std::string::npos);
}

// Builds the form the probe prints, for example --suite="fixtures" --test="named" --testid=2. The
// names are quoted and the id is decimal, unlike the hexadecimal ids in the run's log lines.
// Fixture rows append " --fixture=1" and the like themselves.
std::string test_line(const char *suite, const char *test, unsigned id)
{
    return std::string("--suite=\"") + suite + "\" --test=\"" + test +
           "\" --testid=" + std::to_string(id);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Selections, ListModes, testing::Values(
    ListCase{"AllSuites", {"--list-suites"},
        {"--suite=\"outcomes\"", "--suite=\"fixtures\"", "--suite=\"bench\"",
         "--suite=\"bad_creator\"", "--suite=\"throwing_creator\"", "--suite=\"bad_remover\"",
         "--suite=\"aborts\"", "--suite=\"watchdog\"", "--suite=\"crash\""}},
    ListCase{"SuiteRange", {"--list-suites", "--first-suite=fixtures", "--last-suite=bad_creator"},
        {"--suite=\"fixtures\"", "--suite=\"bench\"", "--suite=\"bad_creator\""}},
    ListCase{"ExcludedFirstSuiteNeverStartsTheRange",
        {"--list-suites", "--first-suite=fixtures", "--last-suite=bad_creator",
         "--exclude-suites=fixtures"}, {}},
    ListCase{"SuiteListKeepsChainOrder", {"--list-suites", "--suite-list=crash|outcomes"},
        {"--suite=\"outcomes\"", "--suite=\"crash\""}},
    ListCase{"ExclusionsUpToTheLastSuite",
        {"--list-suites", "--exclude-suites=outcomes|bench|crash", "--last-suite=aborts"},
        {"--suite=\"fixtures\"", "--suite=\"bad_creator\"", "--suite=\"throwing_creator\"",
         "--suite=\"bad_remover\"", "--suite=\"aborts\""}},
    ListCase{"TestsOfASuite", {"--list-tests", "--suite=fixtures"},
        {test_line("fixtures", "variant", 1), test_line("fixtures", "named", 2),
         test_line("fixtures", "not_in_resfail", 3)}},
    ListCase{"RestartTestInTheFirstSuiteOnly",
        {"--list-tests", "--restart-test=5", "--suite-list=outcomes|fixtures"},
        {test_line("outcomes", "skip", 5), test_line("outcomes", "fail_then_skip", 6),
         test_line("outcomes", "expect_fail", 7), test_line("outcomes", "expected_abort", 8),
         test_line("outcomes", "known_bad", 9), test_line("outcomes", "smoke", 10),
         test_line("fixtures", "variant", 1), test_line("fixtures", "named", 2),
         test_line("fixtures", "not_in_resfail", 3)}},
    ListCase{"IncludeFilter", {"--list-tests", "--include=smoketest"},
        {test_line("outcomes", "smoke", 10)}},
    ListCase{"ExcludeFilter", {"--list-tests", "--exclude=generic", "--suite=outcomes"},
        {test_line("outcomes", "smoke", 10)}},
    ListCase{"TestList", {"--list-tests", "--test-list=pass|calm|body"},
        {test_line("outcomes", "pass", 1), test_line("bad_creator", "body", 1),
         test_line("throwing_creator", "body", 1), test_line("bad_remover", "body", 1),
         test_line("aborts", "calm", 2)}},
    ListCase{"TestIdRange", {"--list-tests", "--first-test=2", "--last-test=3", "--suite=watchdog"},
        {test_line("watchdog", "long", 2), test_line("watchdog", "hang_locked", 3)}},
    ListCase{"TestNameAndItsExclusion",
        {"--list-tests", "--test=pass", "--exclude-tests=pass"}, {}},
    ListCase{"ResfailRenamesAndDrops", {"--list-tests", "--resfail", "--suite=fixtures_resfail"},
        {test_line("fixtures_resfail", "variant", 1), test_line("fixtures_resfail", "named", 2)}},
    ListCase{"FixtureRange",
        {"--list-fixtures", "--suite=fixtures", "--test=named", "--first-fixture=1"},
        {test_line("fixtures", "named", 2) + " --fixture=1",
         test_line("fixtures", "named", 2) + " --fixture=2"}},
    ListCase{"LastFixture", {"--list-fixtures", "--suite=bench", "--last-fixture=0", "--test=timed"},
        {test_line("bench", "timed", 1) + " --fixture=0"}}
), [](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
