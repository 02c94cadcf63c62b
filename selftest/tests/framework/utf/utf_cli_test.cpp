// The test main's command line: numbers, option matching, the run request it
// builds, the program-parser protocol and the exit status rule. Nothing here
// prints to a channel, so it needs no data directory.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data_limit.h"
#include "zelvan_utf.h"
#include "zelvan_utf_private.h"

namespace
{

// Numbers.

struct NumberCase {
    // The text to parse, whether it is accepted, and the number it gives. The value is not looked
    // at when the text is refused.
    const char *text;
    bool ok;
    zelvan_tpi_uint32 value;
};

void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class Number : public testing::TestWithParam<NumberCase>
{
};

TEST_P(Number, ParsesOrRefuses)
{
    const NumberCase c = GetParam();
    // A value that no table entry yields. It must still be there after a refusal, which lets a
    // caller keep its default when an option's number is bad.
    zelvan_tpi_uint32 value = 12345;
    EXPECT_EQ(zelvan_utfp_parse_number(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
}

// A leading zero does not mean octal: "007" is 7. Too many digits are no error: 4294967296 is 2 to
// the 32nd and wraps to 0, and 0x100000001 wraps to 1. A prefix without digits, a sign, a blank or
// a trailing letter refuses the whole text.
INSTANTIATE_TEST_SUITE_P(Table, Number,
                         testing::Values(NumberCase{"10", true, 10}, NumberCase{"007", true, 7},
                                         NumberCase{"0", true, 0}, NumberCase{"0x10", true, 16},
                                         NumberCase{"0XfF", true, 255},
                                         NumberCase{"0d10", true, 10}, NumberCase{"0D99", true, 99},
                                         NumberCase{"4294967295", true, 0xFFFFFFFF},
                                         NumberCase{"4294967296", true, 0}, // 32 bits, wrapping
                                         NumberCase{"0x100000001", true, 1},
                                         NumberCase{"0x", false, 0}, NumberCase{"0d", false, 0},
                                         NumberCase{"1a", false, 0}, NumberCase{"0xg", false, 0},
                                         NumberCase{"0d1f", false, 0}, NumberCase{"-1", false, 0},
                                         NumberCase{" 1", false, 0}, NumberCase{"", false, 0}));

// Option matching.

TEST(OptionMatching, LongOptions)
{
    // Starts as a real pointer so that the null written by a failed match can be seen.
    const char *value = "x";
    // An option name that ends in '=' matches as a prefix and the rest becomes the value. An empty
    // rest is no match. A name without '=' has to equal the whole argument and gives a null value.
    EXPECT_TRUE(zelvan_utf_get_long_opt("--suite=", "--suite=a|b", &value));
    EXPECT_STREQ(value, "a|b");
    EXPECT_FALSE(zelvan_utf_get_long_opt("--suite=", "--suite=", &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(zelvan_utf_get_long_opt("--suite=", "--suites=a", &value));
    EXPECT_TRUE(zelvan_utf_get_long_opt("--help", "--help", &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(zelvan_utf_get_long_opt("--help", "--helper", &value));
    // Without the whole-argument rule, the shorter option would swallow the longer one that begins
    // with the same letters.
    EXPECT_FALSE(zelvan_utf_get_long_opt("--monitor", "--monitor-timeout=1", &value));

    EXPECT_TRUE(zelvan_utf_is_long_opt("--"));
    EXPECT_TRUE(zelvan_utf_is_long_opt("--x"));
    EXPECT_FALSE(zelvan_utf_is_long_opt("-"));
    EXPECT_FALSE(zelvan_utf_is_long_opt("-x"));
    // A lone dash counts as a short option with no letters, while a single dash is not enough for
    // a long option.
    EXPECT_TRUE(zelvan_utf_is_short_opt("-"));
    EXPECT_FALSE(zelvan_utf_is_short_opt("x-"));
}

TEST(OptionMatching, ShortOptionCursor)
{
    // Each call returns one letter and moves the cursor on. At the end the cursor stays on the
    // terminator, so calling again returns zero and does not read past the string.
    const char *cursor = "sf";
    EXPECT_EQ(zelvan_utf_get_short_opt(&cursor), 's');
    EXPECT_EQ(zelvan_utf_get_short_opt(&cursor), 'f');
    EXPECT_EQ(zelvan_utf_get_short_opt(&cursor), '\0');
    EXPECT_EQ(zelvan_utf_get_short_opt(&cursor), '\0');
    EXPECT_EQ(*cursor, '\0');
}

// An argument, an option name and the exact return value, 1 or 0, of the comparison.
struct ArgumentTypeCase {
    const char *arg;
    const char *name;
    int match;
};

void PrintTo(const ArgumentTypeCase &c, std::ostream *os)
{
    *os << c.arg << " ~ " << c.name;
}

class ArgumentType : public testing::TestWithParam<ArgumentTypeCase>
{
};

TEST_P(ArgumentType, ComparesTheOptionName)
{
    // The comparison is not symmetric: the wildcard characters differ for the two sides, so
    // argument and name must not be swapped.
    const ArgumentTypeCase c = GetParam();
    EXPECT_EQ(zelvan_utf_is_argument_type(c.arg, c.name), c.match);
}

// With '=' present the name must fill the whole part before it. Without it the name is matched as
// a prefix, so "--foobar" matches "--foo" but "--fo" is too short. An empty argument or an empty
// name does not match.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentType,
    testing::Values(ArgumentTypeCase{"--foo=1", "--foo", 1},
                    // A '-' of the argument and a '_' of the name match anything.
                    ArgumentTypeCase{"--f-o=1", "--foo", 1},
                    ArgumentTypeCase{"--fxo=1", "--f_o", 1},
                    ArgumentTypeCase{"--fxo=1", "--foo", 0},
                    // The name must end exactly at the '='.
                    ArgumentTypeCase{"--foobar=1", "--foo", 0},
                    ArgumentTypeCase{"--fo=1", "--foo", 0},
                    // Without '=' the name's length is compared.
                    ArgumentTypeCase{"--foobar", "--foo", 1}, ArgumentTypeCase{"--fo", "--foo", 0},
                    ArgumentTypeCase{"-foo=1", "--foo", 0}, ArgumentTypeCase{"--foo=1", "-foo", 0},
                    ArgumentTypeCase{"", "--foo", 0}, ArgumentTypeCase{"--foo", "", 0},
                    ArgumentTypeCase{"=x", "--foo", 0}, ArgumentTypeCase{"--=x", "--foo", 0}));

TEST(OptionMatching, TestCaseArgument)
{
    // A test case argument needs two leading dashes, two dots before the '=' and a value that is
    // not empty.
    EXPECT_TRUE(zelvan_utf_is_test_case_arg("--suite.test.param=1"));
    // The parts after the dots may be empty, as it is the dots that count.
    EXPECT_TRUE(zelvan_utf_is_test_case_arg("--a..=x"));
    EXPECT_FALSE(zelvan_utf_is_test_case_arg("--suite.test=1"));
    EXPECT_FALSE(zelvan_utf_is_test_case_arg("--suite.test.param="));
    // Dots behind the '=' belong to the value and do not help.
    EXPECT_FALSE(zelvan_utf_is_test_case_arg("--a=b.c.d"));
    EXPECT_FALSE(zelvan_utf_is_test_case_arg("-a.b.c=1"));
}

// The run request built from a command line.

// The scalar fields of a run request, and the lists as texts.
struct Fields {
    // The initial values here are what a run without options must see. Table cases start from them
    // and change what their options change, so a changed default has to be changed here too.
    int mode = ZELVAN_UTF_MODE_EXECUTE;
    std::string suite_name, first_suite, last_suite, test_name, xml_report_name;
    std::vector<std::string> suite_list, test_list, suite_skip_list, test_skip_list;
    // -1 stands for "not set" in the restart and last fields. The type is 64 bits wide so that
    // 0xFFFFFFFF remains an ordinary number and is not mistaken for it.
    zelvan_tpi_int64 restart_test = -1, first_test = 0, last_test = -1;
    zelvan_tpi_int64 restart_fixture = -1, first_fixture = 0, last_fixture = -1;
    zelvan_tpi_uint64 resfail_start = 0, resfail_end = ~0ULL;
    zelvan_tpi_uint32 benchmark_repeats = 0;
    int consolidate = ZELVAN_UTF_CONSOLIDATE_MEAN;
    int validate = 0, monitor = 1;
    // The timeout is held in nanoseconds: 1200 seconds are 1,200,000,000,000, which needs the
    // 64-bit type.
    zelvan_tpi_uint64 monitor_timeout = 1200ULL * 1000000000ULL;
    zelvan_tpi_uint32 exclude_flags = 0, include_flags = 0xFFFFFFFF;
    int include_seen = 0;
    // The default options value 12 is 8 + 4. The cases below add 16 for a resfail option, giving
    // 28, or take 8 away for -e, giving 4.
    zelvan_tpi_uint32 options = 12, log_mask = 0xFD, min_error_level = 4;
    // The defaulted comparison covers each member, so an option that changes an unrelated field
    // also fails its case.
    bool operator==(const Fields &) const = default;
};

// Flags, options and mask are printed in hex, and the stream is put back to decimal before the
// error level. Of the lists only the sizes appear, one digit after the other.
void PrintTo(const Fields &f, std::ostream *os)
{
    *os << "mode " << f.mode << " suite '" << f.suite_name << "' test '" << f.test_name
        << "' tests " << f.first_test << ".." << f.last_test << " restart " << f.restart_test
        << " fixtures " << f.first_fixture << ".." << f.last_fixture << " restart "
        << f.restart_fixture << " resfail " << f.resfail_start << ".." << f.resfail_end << " bench "
        << f.benchmark_repeats << "/" << f.consolidate << " validate " << f.validate << " monitor "
        << f.monitor << "/" << f.monitor_timeout << " flags " << std::hex << f.include_flags << "/"
        << f.exclude_flags << " options " << f.options << " mask " << f.log_mask << std::dec
        << " error " << f.min_error_level << " lists " << f.suite_list.size() << f.test_list.size()
        << f.suite_skip_list.size() << f.test_skip_list.size();
}

std::string text(const char *s)
{
    // A string cannot be built from a null pointer, so null becomes empty. Null and empty names
    // therefore look the same in a comparison.
    return s != nullptr ? s : "";
}

std::vector<std::string> texts(const char **list, zelvan_tpi_uint32 n)
{
    // The list comes with a count and no terminator, and a null list is taken as empty whatever
    // its count.
    return list != nullptr ? std::vector<std::string>(list, list + n) : std::vector<std::string>{};
}

// Copies the request into values of its own. The comparison takes place after the test main has
// returned, when the request and the memory behind its pointers can no longer be relied on.
Fields fields_of(const zelvan_utf_test_specifier &s)
{
    Fields f;
    f.mode = s.mode;
    f.suite_name = text(s.suite_name);
    f.first_suite = text(s.first_suite);
    f.last_suite = text(s.last_suite);
    f.test_name = text(s.test_name);
    f.xml_report_name = text(s.xml_report_name);
    f.suite_list = texts(s.suite_list, s.n_suite_list);
    f.test_list = texts(s.test_list, s.n_test_list);
    f.suite_skip_list = texts(s.suite_skip_list, s.n_suite_skip_list);
    f.test_skip_list = texts(s.test_skip_list, s.n_test_skip_list);
    f.restart_test = s.restart_test;
    f.first_test = s.first_test;
    f.last_test = s.last_test;
    f.restart_fixture = s.restart_fixture;
    f.first_fixture = s.first_fixture;
    f.last_fixture = s.last_fixture;
    f.resfail_start = s.resfail_start;
    f.resfail_end = s.resfail_end;
    f.benchmark_repeats = s.benchmark_repeats;
    f.consolidate = s.benchmark_consolidate_method;
    f.validate = s.validate;
    f.monitor = s.monitor;
    f.monitor_timeout = s.monitor_timeout;
    f.exclude_flags = s.exclude_flags;
    f.include_flags = s.include_flags;
    f.include_seen = s.include_seen;
    f.options = s.options;
    f.log_mask = s.log_mask;
    f.min_error_level = s.min_error_level;
    return f;
}

// What the run procedure saw, and what it returns.
struct Capture {
    // The callbacks are plain functions without a user argument, so expectations go in and
    // observations come out through this one global. The count tells a refused run from a run that
    // returned the same status.
    int runs = 0;
    Fields fields;
    int argc = 0;
    // Taken inside the run procedure, because the global pointer to the request is null again once
    // the test main has returned.
    bool spec_is_current = false;
    int status = 0;
    std::vector<std::string> parsed; // what the program's parser was handed
    // Separate answers for the set-up call and for arguments, so that a test can make the set-up
    // fail alone.
    bool parser_accepts = true;
    bool parser_sets_up = true;
} capture;

// Stands in for running tests: it takes a copy of the request and returns the status the test has
// chosen.
int capture_run(zelvan_utf_test_specifier *spec)
{
    capture.runs += 1;
    capture.fields = fields_of(*spec);
    capture.argc = spec->argc;
    capture.spec_is_current = zelvan_utfp_current_spec == spec;
    return capture.status;
}

// The parser is called in two ways: with a null argument to set itself up, and with an argument
// the framework did not take. Both are logged in order, the set-up under a text of its own.
int capture_parse(zelvan_utf_test_specifier *, zelvan_utf_mempool *arg_pool, const char *arg)
{
    EXPECT_NE(arg_pool, nullptr);
    capture.parsed.push_back(arg != nullptr ? arg : "(set-up)");
    return arg == nullptr ? capture.parser_sets_up : capture.parser_accepts;
}

// A program's argument vector: a name, then `args`.
struct Argv {
    // The pointers are collected after the program name is in place, since inserting moves the
    // strings. For the same reason the text must not change later, and a copied Argv would still
    // point into the original.
    explicit Argv(std::vector<std::string> args) : text(std::move(args))
    {
        text.insert(text.begin(), "prog");
        for (std::string &a : text)
            pointers.push_back(a.data());
        // The vector ends in a null pointer, as that of a real main does. argc() counts the texts
        // and so leaves it out.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    std::vector<std::string> text;
    std::vector<char *> pointers;
};

// Runs the test main over `args`; returns its status.
int run_main(std::vector<std::string> args, zelvan_utf_parse_func parse = capture_parse)
{
    Argv argv(std::move(args));
    // The vector is a local that lives until the call returns, so the request may point into the
    // arguments during the run.
    return zelvan_utf_test_main(capture_run, parse, nullptr, argv.argc(), argv.pointers.data());
}

class CommandLine : public testing::Test
{
  protected:
    // Clears what an earlier test left in the global, including the status and the parser's
    // answers.
    void SetUp() override { capture = Capture{}; }
};

TEST_F(CommandLine, DefaultsWithNoArguments)
{
    // Even without arguments the parser gets its set-up call, and the run sees an argument count
    // of 1 for the program name.
    EXPECT_EQ(run_main({}), 0);
    EXPECT_EQ(capture.runs, 1);
    EXPECT_EQ(capture.fields, Fields{});
    EXPECT_EQ(capture.argc, 1);
    EXPECT_TRUE(capture.spec_is_current);
    EXPECT_EQ(zelvan_utfp_current_spec, nullptr);
    EXPECT_EQ(capture.parsed, std::vector<std::string>{"(set-up)"});
}

// A command line and the change it makes to the default request. The name is also the name of the
// generated test, so it has to be unique and made of letters, digits or underscores.
struct FieldCase {
    const char *name;
    std::vector<std::string> args;
    void (*expect)(Fields &f); // turns the defaults into what the run must see
};

void PrintTo(const FieldCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the fixture, whose set-up clears the capture, with the parameter interface.
class Options : public CommandLine, public testing::WithParamInterface<FieldCase>
{
};

TEST_P(Options, SetTheRunRequest)
{
    const FieldCase &c = GetParam();
    EXPECT_EQ(run_main(c.args), 0);
    ASSERT_EQ(capture.runs, 1);
    // Begins with the defaults and lets the case change them, so the whole request is compared and
    // not just the field in question.
    Fields expected;
    c.expect(expected);
    // The order of options counts: -q replaces the log mask by 0x20 and -f adds 0x10, so "-q -f"
    // ends at 0x30 but "-f -q" at 0x20.
    EXPECT_EQ(capture.fields, expected);
    // Everything here is the framework's: the parser only sets up.
    EXPECT_EQ(capture.parsed, std::vector<std::string>{"(set-up)"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Options, testing::Values(
    FieldCase{"QuietThenFail", {"-q", "-f"}, [](Fields &f) { f.log_mask = 0x30; }},
    FieldCase{"FailThenQuiet", {"-f", "-q"}, [](Fields &f) { f.log_mask = 0x20; }},
    FieldCase{"CombinedShortOptions", {"-ksd"}, [](Fields &f) { f.log_mask = 0x1FF; }},
    FieldCase{"LoneDashDoesNothing", {"-"}, [](Fields &) {}},
    FieldCase{"VerboseThenSilent", {"-v", "--silent"}, [](Fields &f) { f.log_mask = 0x80; }},
    FieldCase{"LongMaskOptions", {"--quiet", "--abort", "--pass", "--warn", "--info", "--debug",
                                  "--skip", "--summary", "--fail", "--fatal"},
              [](Fields &f) { f.log_mask = 0x1FF; }},
    FieldCase{"Verbose", {"--verbose"}, [](Fields &f) { f.log_mask = 0xFFFFFFFF; }},
    FieldCase{"ListModes", {"--list-tests", "--list-fixtures"},
              [](Fields &f) { f.mode = ZELVAN_UTF_MODE_LIST_FIXTURES; }},
    FieldCase{"ListSuites", {"--list-suites"},
              [](Fields &f) { f.mode = ZELVAN_UTF_MODE_LIST_SUITES; }},
    FieldCase{"Names", {"--suite=s", "--first-suite=a", "--last-suite=b", "--test=t",
                        "--xml_report_name=r.xml"},
              [](Fields &f) {
                  // Each option that takes a name fills its own field. The list fields must stay
                  // empty here.
                  f.suite_name = "s";
                  f.first_suite = "a";
                  f.last_suite = "b";
                  f.test_name = "t";
                  f.xml_report_name = "r.xml";
              }},
    FieldCase{"LaterOptionWins", {"--suite=a", "--suite=b"},
              [](Fields &f) { f.suite_name = "b"; }},
    FieldCase{"Lists", {"--suite-list=a||b", "--test-list=t", "--exclude-suites=x|",
                        "--exclude-tests=p|q"},
              [](Fields &f) {
                  // Lists are split at each '|' and empty parts are kept: "a||b" gives three
                  // entries and "x|" gives two.
                  f.suite_list = {"a", "", "b"};
                  f.test_list = {"t"};
                  f.suite_skip_list = {"x", ""};
                  f.test_skip_list = {"p", "q"};
              }},
    FieldCase{"LaterListReplaces", {"--suite-list=a|b", "--suite-list=c"},
              [](Fields &f) { f.suite_list = {"c"}; }},
    FieldCase{"BenchmarkHex", {"--benchmark=0x10"}, [](Fields &f) { f.benchmark_repeats = 16; }},
    FieldCase{"BenchmarkDecimalPrefix", {"--benchmark=0d10", "--consolidate=median"},
              [](Fields &f) {
                  // The 0d prefix marks decimal, so this is 10, where the 0x10 of the case before
                  // is 16.
                  f.benchmark_repeats = 10;
                  f.consolidate = ZELVAN_UTF_CONSOLIDATE_MEDIAN;
              }},
    FieldCase{"ConsolidateBest", {"--consolidate=best"},
              [](Fields &f) { f.consolidate = ZELVAN_UTF_CONSOLIDATE_BEST; }},
    FieldCase{"Resfail", {"--resfail"}, [](Fields &f) { f.options = 28; }},
    FieldCase{"ResfailRangeIsZeroBased", {"--resfail-start=1", "--resfail-end=0x10"},
              [](Fields &f) {
                  // The command line counts from 1 and the request from 0, so 1 becomes 0 and 0x10
                  // becomes 15. Giving a range also switches resfail on, as 28 instead of 12
                  // shows.
                  f.options = 28;
                  f.resfail_start = 0;
                  f.resfail_end = 15;
              }},
    FieldCase{"OptionBits", {"--store_results", "--no_buffer", "-n"},
              [](Fields &f) { f.options = 14; }},
    FieldCase{"ExpectedFailuresEnabled", {"-e"}, [](Fields &f) { f.options = 4; }},
    FieldCase{"ExpectedFailuresEnabledLong", {"--enable_expectedfailure"},
              [](Fields &f) { f.options = 4; }},
    FieldCase{"Validate", {"--no-validate", "--validate"}, [](Fields &f) { f.validate = 1; }},
    FieldCase{"Monitor", {"--no-monitor", "--monitor-timeout=0x100000"},
              [](Fields &f) {
                  // 0x100000 is 1,048,576 seconds. Multiplied in 32 bits, the nanoseconds would
                  // wrap to a far shorter timeout.
                  f.monitor = 0;
                  f.monitor_timeout = 0x100000ULL * 1000000000ULL; // beyond 32 bits
              }},
    FieldCase{"MonitorBackOn", {"--no-monitor", "--monitor"}, [](Fields &) {}},
    FieldCase{"ErrorLevel", {"--error=6"}, [](Fields &f) { f.min_error_level = 6; }},
    FieldCase{"TestId", {"--testid=7", "--suite=s"},
              [](Fields &f) {
                  // One id sets both ends of the range. The suite name comes later on the line, so
                  // the check that an id has a suite must wait until all arguments are read.
                  f.first_test = f.last_test = 7;
                  f.suite_name = "s";
              }},
    FieldCase{"TestIdZeroNeedsNoSuite", {"--testid=0"}, [](Fields &f) { f.last_test = 0; }},
    FieldCase{"TestRangeAndRestart", {"--first-test=2", "--last-test=9", "--restart-test=4"},
              [](Fields &f) {
                  // First, last and restart are independent fields, and setting one leaves the
                  // others alone.
                  f.first_test = 2;
                  f.last_test = 9;
                  f.restart_test = 4;
              }},
    FieldCase{"WholeRangeOfNumbers", {"--last-test=0xFFFFFFFF"},
              [](Fields &f) { f.last_test = 0xFFFFFFFF; }},
    FieldCase{"Fixture", {"--fixture=2"},
              [](Fields &f) { f.first_fixture = f.last_fixture = 2; }},
    FieldCase{"FixtureRangeAndRestart",
              {"--first-fixture=1", "--last-fixture=3", "--restart-fixture=2"},
              [](Fields &f) {
                  // The fixture options work like those for tests, but ask for no suite name.
                  f.first_fixture = 1;
                  f.last_fixture = 3;
                  f.restart_fixture = 2;
              }}
), [](const testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(CommandLine, ProgramParserGetsEveryOtherArgumentInOrder)
{
    // Known options with a value they cannot use are passed on like unknown ones: an empty suite,
    // the number 1a, Mean with a capital, and a start of 0 where counting begins at 1. Of "-sZ"
    // the framework takes the s and hands on "-Z".
    EXPECT_EQ(run_main({"-sZ", "positional", "--suite=", "--benchmark=1a", "--consolidate=Mean",
                        "--resfail-start=0", "-q", "--", "--other=1"}),
              0);
    EXPECT_EQ(capture.parsed, (std::vector<std::string>{
                                  "(set-up)", "-Z", "positional", "--suite=", "--benchmark=1a",
                                  "--consolidate=Mean", "--resfail-start=0", "--", "--other=1"}));
    Fields expected;
    expected.log_mask = 0x20; // -s, then -q
    // Apart from the mask the defaults must be intact: the refused --resfail-start=0 has not
    // switched resfail on either.
    EXPECT_EQ(capture.fields, expected);
}

TEST_F(CommandLine, ParserSetUpFailureEndsTheRun)
{
    capture.parser_sets_up = false;
    // A failed set-up ends the main with 5 before the run procedure is called.
    EXPECT_EQ(run_main({"--suite=a"}), 5);
    EXPECT_EQ(capture.runs, 0);
    EXPECT_EQ(capture.parsed, std::vector<std::string>{"(set-up)"});
}

TEST_F(CommandLine, TestIdNeedsASuite)
{
    // A single id other than 0 is refused without a suite name. The check looks at the resulting
    // range, so equal first and last ids are refused just like --testid.
    EXPECT_EQ(run_main({"--testid=3"}), 5);
    EXPECT_EQ(run_main({"--first-test=4", "--last-test=4"}), 5);
    EXPECT_EQ(capture.runs, 0);
    // 4 to 5 is a real range and needs no suite, so this is the one call of the three that reaches
    // the run.
    EXPECT_EQ(run_main({"--first-test=4", "--last-test=5"}), 0);
    EXPECT_EQ(capture.runs, 1);
}

// The status the run returns, the command line, and the status the main has to give back.
struct ExitCase {
    int status;
    std::vector<std::string> args;
    int exit_status;
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << "status " << c.status << (c.args.empty() ? "" : " " + c.args[0]);
}

class ExitStatus : public CommandLine, public testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitStatus, IsTheStatusFromTheMinimumErrorLevelOn)
{
    const ExitCase &c = GetParam();
    // The run procedure returns this value, so what is tested is the main's mapping of it and not
    // the running of tests.
    capture.status = c.status;
    EXPECT_EQ(run_main(c.args), c.exit_status);
}

// Statuses below the minimum level become 0 and the others pass unchanged. With the default of 4,
// a status of 3 gives 0 and 4 gives 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    testing::Values(ExitCase{4, {}, 4}, ExitCase{3, {}, 0}, ExitCase{6, {}, 6},
                    ExitCase{4, {"--error=5"}, 0}, ExitCase{5, {"--error=5"}, 5},
                    ExitCase{3, {"--error=0"}, 3}, ExitCase{0, {"--error=0"}, 0},
                    ExitCase{5, {"--error=6"}, 0}, ExitCase{6, {"--error=6"}, 6},
                    // The comparison is signed: all ones is -1, below every status.
                    ExitCase{-1, {"--error=0xFFFFFFFF"}, -1}));

TEST_F(CommandLine, FrameworkFailuresFollowTheExitStatusRule)
{
    // The missing suite is a failure of level 5, which lies below the requested 6, so even this
    // refusal comes out as 0.
    EXPECT_EQ(run_main({"--testid=3", "--error=6"}), 0);
}

int reject(zelvan_utf_test_specifier *, zelvan_utf_mempool *, const char *arg)
{
    // Accepts the set-up call and refuses each argument, so that an unknown option reaches the
    // main's own handling.
    return arg == nullptr;
}

TEST(CommandLineDeathTest, UnknownArgumentEndsWithStatusOne)
{
    // The main ends the process here instead of returning, hence the child process. A refusing
    // parser and no parser at all lead to the same status.
    EXPECT_EXIT(run_main({"-x"}, reject), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(run_main({"--nothing"}, nullptr), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(run_main({"word"}, nullptr), testing::ExitedWithCode(1), "");
}

TEST(CommandLineDeathTest, HelpEndsWithStatusZero)
{
    EXPECT_EXIT(run_main({"-h"}), testing::ExitedWithCode(0), "");
    // Help acts when it is reached: the unknown option behind it would give status 1 if it were
    // looked at.
    EXPECT_EXIT(run_main({"--suite=a", "--help", "--nothing"}, reject), testing::ExitedWithCode(0),
                "");
}

#ifndef UTF_TEST_UNDER_ASAN
// Exits with the test main's status when a list cannot be held, 99 when the run
// procedure was called anyway, 2 when no limit could be set.
[[noreturn]] void parse_list_under_data_limit()
{
    // 4 M entries need 32 MiB, which the limit refuses.
    std::string list = "--exclude-tests=" + std::string(4u << 20, '|');
    char name[] = "prog";
    char *argv[] = {name, list.data(), nullptr};
    // The limit is set after the long argument has been built, so it is the splitting into entries
    // that runs out of memory and not the preparation.
    if (!utf_test::limit_data_above_use(8192))
        exit(2);
    const int status = zelvan_utf_test_main(capture_run, nullptr, nullptr, 2, argv);
    // The call count is checked too, since the status alone would not show that the run procedure
    // had been called with an incomplete list.
    exit(capture.runs == 0 ? status : 99);
}
#endif

TEST(CommandLineDeathTest, ListThatCannotBeHeldEndsTheRunFatal)
{
#ifdef UTF_TEST_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator ignores the data limit";
#else
    // The tests it would have excluded must not run.
    EXPECT_EXIT(parse_list_under_data_limit(), testing::ExitedWithCode(5), "");
#endif
}

// The simple test main: the default setup, run and teardown around a builder.

bool ran = false;

void failing_test(zelvan_utf_suite *)
{
    // Shows that a test body was executed, which the returned status alone does not prove.
    ran = true;
    zelvan_utf_test_fail("no");
}

zelvan_utf_suite *no_suites(zelvan_utf_mempool *, zelvan_utf_result_set *)
{
    return nullptr;
}

zelvan_utf_suite *one_failing_suite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results)
{
    // The last argument is the previous suite. Null makes this one the head of a chain.
    zelvan_utf_suite *s = zelvan_utf_create_suite(pool, "s", 1, nullptr, nullptr, results, nullptr);
    zelvan_utf_add_test(s, 1, "t", failing_test);
    return s;
}

zelvan_utf_suite *second_suite_broken(zelvan_utf_mempool *pool, zelvan_utf_result_set *results)
{
    zelvan_utf_suite *s = one_failing_suite(pool, results);
    // Passing s as the previous suite links this one behind it, so the faulty suite is not the
    // first that the main looks at.
    zelvan_utf_suite *broken =
        zelvan_utf_create_suite(pool, "broken", 1, nullptr, nullptr, results, s);
    zelvan_utf_add_test(broken, 1, "a", failing_test);
    zelvan_utf_add_test(broken, 1, "b", failing_test); // a duplicate id
    // A builder returns the head of the chain, through which the later suite is reached.
    return s;
}

int simple_main(zelvan_utf_suite_simple_func builder, std::vector<std::string> args = {})
{
    Argv argv(std::move(args));
    return zelvan_utf_test_main_simple(builder, nullptr, nullptr, argv.argc(),
                                       argv.pointers.data());
}

TEST(SimpleMain, RefusesToRunWithoutAChainOrWithARegistrationError)
{
    // The flag is shared by several tests in this process, so it is cleared before use.
    ran = false;
    EXPECT_EQ(simple_main(no_suites), 5);
    EXPECT_EQ(simple_main(second_suite_broken), 5);
    // The first suite is sound, yet its test did not run either: one registration error stops the
    // whole chain.
    EXPECT_FALSE(ran);
    // The refusal has level 5 and follows the same minimum level rule as a run, so it turns into 0
    // here.
    EXPECT_EQ(simple_main(second_suite_broken, {"--error=6"}), 0);
}

TEST(SimpleMainDeathTest, RunsTheChainAndReturnsItsWorstStatus)
{
    // In a child of its own: a chain runs once per process.
    EXPECT_EXIT(exit(simple_main(one_failing_suite)), testing::ExitedWithCode(4), "");
}

// The suite-table run: the default setup, each creator of a null-terminated
// table in order, then the default run and teardown.

int removed_states = 0;

void count_removal(zelvan_utf_suite *)
{
    // One count for each suite whose user data is removed, which shows how many suites were really
    // destroyed.
    ++removed_states;
}

zelvan_utf_suite *failing_suite_with_state(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                           zelvan_utf_suite *previous)
{
    zelvan_utf_suite *s =
        zelvan_utf_create_suite(pool, "stateful", 1, nullptr, nullptr, results, previous);
    zelvan_utf_add_test(s, 1, "t", failing_test);
    // The data pointer is null, yet the removal function is still expected to be called, so
    // counting needs no real object.
    zelvan_utf_set_suite_user_data(s, nullptr, count_removal);
    return s;
}

zelvan_utf_suite *refusing_creator(zelvan_utf_mempool *, zelvan_utf_result_set *,
                                   zelvan_utf_suite *)
{
    // Null is how a creator reports that it could not make its suite.
    return nullptr;
}

zelvan_utf_suite *throwing_creator(zelvan_utf_mempool *, zelvan_utf_result_set *,
                                   zelvan_utf_suite *)
{
    // Throws a plain character pointer, which a handler for std::exception would not catch. The
    // table run has to stop any type of exception.
    throw "cannot make the suite";
}

// Whether the second creator was handed the first one's suite.
bool handed_previous = false;

zelvan_utf_suite *chained_after_previous(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                         zelvan_utf_suite *previous)
{
    // The null check comes first because strcmp needs a real string. The name proves that it is
    // the first creator's suite and not just some pointer.
    handed_previous = previous != nullptr && std::strcmp(previous->name, "stateful") == 0;
    return failing_suite_with_state(pool, results, previous);
}

// The third creator would make another suite. If the run went on after the refusal, two removals
// would be counted instead of one.
const func_create_suite refused_second[] = {failing_suite_with_state, refusing_creator,
                                            chained_after_previous, nullptr};
const func_create_suite thrown_second[] = {failing_suite_with_state, throwing_creator, nullptr};
// Both creators use the same suite and test names, and the run has to accept that.
const func_create_suite two_suites[] = {failing_suite_with_state, chained_after_previous, nullptr};

// The run procedure receives nothing but the request, so the table reaches it through this global,
// which must be set before the main is called.
const func_create_suite *table_of_run = nullptr;

int table_run(zelvan_utf_test_specifier *spec)
{
    return zelvan_utf_run_suite_table(spec, table_of_run);
}

int table_main(const func_create_suite *table)
{
    table_of_run = table;
    // No arguments besides the program name, so the default minimum error level of 4 applies.
    Argv argv({});
    return zelvan_utf_test_main(table_run, nullptr, nullptr, argv.argc(), argv.pointers.data());
}

TEST(SuiteTable, ANullOrThrowingCreatorEndsTheRunFatalAndDestroysTheSuitesMadeSoFar)
{
    for (const func_create_suite *table : {refused_second, thrown_second}) {
        ran = false;
        // Cleared for each table, as the count is expected to be 1 after each and not a running
        // total.
        removed_states = 0;
        EXPECT_EQ(table_main(table), 5);
        EXPECT_FALSE(ran);
        // Although no test ran, the suite made before the failure must still be destroyed, and
        // exactly once.
        EXPECT_EQ(removed_states, 1);
    }
}

// The flags change in the child's memory, where the parent cannot see them. The child therefore
// folds all conditions into its exit status: 0 if each holds, 1 otherwise.
TEST(SuiteTableDeathTest, RunsTheSuitesInTableOrderAndReturnsTheWorstStatus)
{
    // In a child of its own: a chain runs once per process.
    EXPECT_EXIT(
        {
            removed_states = 0;
            const int status = table_main(two_suites);
            exit(status == 4 && ran && handed_previous && removed_states == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
