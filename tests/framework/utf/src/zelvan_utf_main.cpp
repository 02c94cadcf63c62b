// The test main: the command line, the run request, the help text and the
// default run.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "zelvan_utf_hooks.h"
#include "zelvan_utf_main.h"
#include "zelvan_utf_private.h"
#include "zelvan_utf_run.h"

// The token names of --include= and --exclude=, also printed by the help in this order. A token
// must equal a name exactly, and "smoketest,generic" gives 0x2 | 0x20 = 0x22. Keep the flag values
// distinct, because the help finds its default row by value.
const zelvan_utfp_flag_mapping zelvan_utf_mapping_table[ZELVAN_UTF_MAPPING_TABLE_SIZE] = {
    {0, "none"},          {0xFFFFFFFF, "all"}, {0x2, "smoketest"},
    {0x4, "performance"}, {0x8, "deprecated"}, {0x10, "expectedfailure"},
    {0x20, "generic"},    {0x40, "resfail"},   {0x100, "longrunning"},
};

// Null until a --csv-out= option opens a file, which happens while the command line is still being
// parsed.
zelvan_tpi_file *benchmark_results_stream = nullptr;

namespace
{

constexpr size_t arg_pool_block = 256;
// Used for both the result pool and the suite pool of a default run.
constexpr size_t run_pool_block = 1024;
// The longest "--include=token" handed to the program's parser.
constexpr size_t max_filter_arg = 127;

// Printed in order. A null entry is not an end mark but the place where the filter names are
// generated from the mapping table, so a new filter name needs no change here.
constexpr const char *help_texts[] = {
    "\nThis will create a new set of tests and run them.\n\nArguments:\n\n       --silent    No "
    "output - just set return status\n    -q --quiet     Show only fatal messages\n    -v "
    "--verbose   Show all error messages (equivalent to -satfwidpk)\n    -s --summary   Show "
    "summary\n    -a --abort     Show individual abnormal terminations\n    -t --fatal     Show "
    "individual fatal errors\n    -f --fail      Show individual non-fatal errors\n    -w --warn "
    "     Show individual warnings\n    -i --info      Show info messages\n    -d --debug     "
    "Show debug messages\n    -p --pass      Show pass messages\n    -k --skip      Show skip "
    "messages\n    -h --help      Show this help message\n",
    "    -e --enable_expectedfailure Enable expected failures\n    -n --no_buffer Disable result "
    "buffering; immediately print logs\n       --resfail\n                   Enable automated "
    "resource allocation failure tests\n       --resfail-start=n --resfail-end=n2\n           "
    "        Enable automated resource allocation failure from \n                   allocation "
    "n to n2\n       --benchmark=repeats\n                   Benchmark with the given number of "
    "repeats\n       --consolidate=mean|median|min|max (Default: mean)\n                   "
    "Consolidate benchmark results using the method\n       --validate\n                   "
    "Enable validation during performance tests\n       --no-validate\n                   "
    "Disable validation during performance tests (default)\n\n",
    "       --backtrace=n  Enable backtrace generation support for segfaults\n                 "
    "     0 = disabled\n                      1 = GLIBC trace (Linux-only)\n                    "
    "  2 = GDB trace (Linux-only)\n\n",
    "       --monitor           Enable monitor thread to detect hung tests (default)\n       "
    "--no-monitor        Disable monitor thread\n       --monitor-timeout=n Seconds between "
    "monitor thread checks (default: 1200)\n\n",
    "       --error=n   Set the minimum reported error level to n (0-5)\n       --suite=s   Run "
    "only the suite named 's'\n       --first-suite=s1 --last-suite=s2\n                   Run "
    "only suites between s1 ans s2 in list inclusive\n       --test=t    Run only the test "
    "named 't'\n       --testid=t  Run only the test with the given ID 't'\n",
    "       --first-test=n1 --last-test=n2\n                   Run all tests numbered n1 to n2 "
    "inclusive\n       --fixture=n Run only fixture number n\n       --first-fixture=n1 "
    "--last-fixture=n2\n                   Run all fixtures numbered n1 to n2 inclusive\n\n    "
    "   --suite-list=s1|s2|s3|... List of suites separated by |\n       "
    "--test-list=t1|t2|t3|...  List of tests separated by |\n       "
    "--exclude-suites=s1|s2|s3|... List of suites to exclude\n       "
    "--exclude-tests=t1|t2|t3|...  List of tests to exclude\n\n",
    "  Filtering options: \n\n       --include=filter\n           Include tests that match the "
    "given filter:\n",
    nullptr, // the filter names, "all" the default (include_names_at)
    "           Note that if included, expected failures will automatically\n           fail "
    "without running (to avoid hangs). If you wish to run\n           the tests which are "
    "expected to fail please pass the -e \n           option in addition to the filters.\n",
    "       --exclude=filter \n           Exclude tests that match the given filter\n",
    nullptr, // the filter names, "none" the default
    "       --list-suites\n       --list-tests\n       --list-fixtures\n           Instead of "
    "running the tests, list them. Each option\n           lists at a different level of "
    "granularity. Each line\n           of output is a fully-qualified command line to run\n   "
    "        that suite, test, or fixture.\n",
    "       --restart-test\n           Start executing from this test ID in the first suite\n   "
    "    --restart-fixture\n           Start executing from this fixture ID in the first test\n",
    "\n  Other options: \n\n       --xml_report_name=file_name.xml\n           Writes the test "
    "results in an xml file using the junit format.\n       --store_results\n           Saves "
    "verified images to different files.\n",
    "Short options may be combined (e.g. -s -f can be given as -sf).\nIf no arguments are given "
    "shows summary, failures, and warnings,\nwith error level 4 (i.e. only errors and fatal "
    "errors set return\nstatus to non-0), for all tests.\n\n",
};

// Zero-based position of the first null in help_texts. It must move when a text is added or
// removed before that entry; otherwise the include list would mark "none" as its default instead
// of "all".
constexpr size_t include_names_at = 7;

// Marks the row whose whole value equals `default_flags`: 0xFFFFFFFF marks "all" and 0 marks
// "none".
void print_filter_names(zelvan_tpi_uint32 default_flags)
{
    for (const zelvan_utfp_flag_mapping &row : zelvan_utf_mapping_table) {
        zelvan_tpi_puts("               ");
        zelvan_tpi_puts(row.name);
        zelvan_tpi_puts(row.flag == default_flags ? " [default]\n" : "\n");
    }
}

// What parsing works with; `failed` ends the run with FATAL once parsing stops.
struct parse_context {
    // Options write their values straight into this specifier, and texts built during parsing go
    // into its argument pool.
    zelvan_utf_test_specifier *spec;
    // May be null. Otherwise it is called once with a null argument as set-up and then for each
    // argument the framework does not take; zero means refused.
    zelvan_utf_parse_func parsefnc;
    zelvan_utf_help_func helpfnc;
    bool failed;
};

// The unknown-argument rule.
void hand_to_program(parse_context &c, const char *arg)
{
    // Non-zero from the program's parser means it took the argument.
    if (c.parsefnc != nullptr && c.parsefnc(c.spec, &c.spec->arg_pool, arg) != 0)
        return;
    zelvan_utf_logerr("UTF: Unknown argument \"%s\"\n", arg);
    // Exits with status 1, so an argument nobody takes ends the process before any suite is made.
    zelvan_utfp_print_help(c.parsefnc != nullptr ? c.helpfnc : nullptr, 1);
}

// A text built for the program's parser: it lives in the argument pool, since a
// parser may keep the pointer as it keeps those of the real arguments.
const char *pooled_text(parse_context &c, std::string_view head, std::string_view tail)
{
    // The extra byte is for the terminator, which the views do not carry: "--include=" and "foo"
    // need 10 + 3 + 1 = 14 bytes.
    auto *text = static_cast<char *>(
        zelvan_utf_mempool_alloc(&c.spec->arg_pool, head.size() + tail.size() + 1));
    if (text == nullptr) {
        zelvan_utf_logerr("UTF: Failed to allocate arg_pool");
        // The argument loop tests this flag and stops, and the run then ends as FATAL.
        c.failed = true;
        return nullptr;
    }
    std::copy(head.begin(), head.end(), text);
    std::copy(tail.begin(), tail.end(), text + head.size());
    text[head.size() + tail.size()] = '\0';
    return text;
}

// Splits the value at ',' and '-'. Tokens in the mapping table add their bits; any other is handed
// to the program as an argument of its own with the same header. "smoketest,foo-generic" after
// "--include=" returns 0x22 and gives the program "--include=foo". Since '-' separates, a
// program's own filter name cannot contain one.
zelvan_tpi_uint32 parse_filters(parse_context &c, std::string_view header, const char *value)
{
    zelvan_tpi_uint32 flags = 0;
    std::string_view rest = value;
    for (;;) {
        // For the last token this is npos, and substr then takes all that remains.
        const size_t end = rest.find_first_of(",-");
        const std::string_view token = rest.substr(0, end);
        const auto *row =
            std::find_if(std::begin(zelvan_utf_mapping_table), std::end(zelvan_utf_mapping_table),
                         [token](const zelvan_utfp_flag_mapping &m) { return token == m.name; });
        if (row != std::end(zelvan_utf_mapping_table)) {
            zelvan_tpi_printf("%s ", row->name);
            // The branch below keeps header and token within 127 characters, which leaves 117 for
            // a token after "--include=". A longer one is passed over and the scan goes on.
            flags |= row->flag;
        } else if (header.size() + token.size() <= max_filter_arg) {
            const char *arg = pooled_text(c, header, token);
            // pooled_text has already marked the parse as failed, so the partial flags returned
            // here never reach a run.
            if (arg == nullptr)
                return flags;
            hand_to_program(c, arg);
            zelvan_tpi_printf("%.*s ", static_cast<int>(token.size()), token.data());
        }
        if (end == std::string_view::npos)
            return flags;
        rest.remove_prefix(end + 1);
    }
}

// `store` runs only for a valid number, so a malformed value leaves the specifier untouched. The
// false result makes parse_long treat the argument as not taken.
template <typename Store> bool with_number(const char *value, Store store)
{
    zelvan_tpi_uint32 n = 0;
    if (!zelvan_utfp_parse_number(value, &n))
        return false;
    return store(n);
}

bool take_list(parse_context &c, const char *value, const char ***list, zelvan_tpi_uint32 *count)
{
    // The entries point into the argument itself, which the split cuts up.
    if (zelvan_utfp_get_list(const_cast<char *>(value), list, count) != ZELVAN_UTF_RESULT_PASS)
        c.failed = true;
    // True even after a failure: the option was recognised, and false would also send it to the
    // program as unknown. `failed` is what stops the run.
    return true;
}

using option_fn = bool (*)(parse_context &c, const char *value);

// A name ending in '=' needs a value after it; any other name must equal the whole argument.
struct long_option {
    const char *name;
    // The value is null for an option that takes none. False means the value was refused and the
    // argument is still open to the program's parser.
    option_fn apply;
};

// Replaces the whole mask, so it discards what earlier options added; the comma expression makes
// the lambda return true.
#define ZELVAN_UTFP_MASK_SET(bits)                                                                 \
    [](parse_context &c, const char *) { return (c.spec->log_mask = (bits)), true; }
// Adds to the mask as it stands, so order matters: "--quiet --debug" gives 0x20 | 0x2 = 0x22,
// while "--debug --quiet" ends with 0x20 alone.
#define ZELVAN_UTFP_MASK_OR(bits)                                                                  \
    [](parse_context &c, const char *) { return (c.spec->log_mask |= (bits)), true; }

// Tried in this order.
const long_option long_options[] = {
    {"--help",
     [](parse_context &c, const char *) -> bool { zelvan_utfp_print_help(c.helpfnc, 0); }},
    {"--silent", ZELVAN_UTFP_MASK_SET(0x80)},
    {"--quiet", ZELVAN_UTFP_MASK_SET(0x20)},
    {"--verbose", ZELVAN_UTFP_MASK_SET(0xFFFFFFFF)},
    {"--summary", ZELVAN_UTFP_MASK_OR(0x80)},
    {"--abort", ZELVAN_UTFP_MASK_OR(0x40)},
    {"--fatal", ZELVAN_UTFP_MASK_OR(0x20)},
    {"--fail", ZELVAN_UTFP_MASK_OR(0x10)},
    {"--info", ZELVAN_UTFP_MASK_OR(0x4)},
    {"--debug", ZELVAN_UTFP_MASK_OR(0x2)},
    {"--warn", ZELVAN_UTFP_MASK_OR(0x8)},
    {"--pass", ZELVAN_UTFP_MASK_OR(0x1)},
    {"--skip", ZELVAN_UTFP_MASK_OR(0x100)},
    {"--list-suites",
     [](parse_context &c, const char *) {
         // The mode holds a single value, so the last of the three list options on the command
         // line decides.
         return (c.spec->mode = ZELVAN_UTF_MODE_LIST_SUITES), true;
     }},
    {"--list-tests",
     [](parse_context &c, const char *) {
         return (c.spec->mode = ZELVAN_UTF_MODE_LIST_TESTS), true;
     }},
    {"--list-fixtures",
     [](parse_context &c, const char *) {
         return (c.spec->mode = ZELVAN_UTF_MODE_LIST_FIXTURES), true;
     }},
    {"--xml_report_name=",
     [](parse_context &c, const char *v) { return (c.spec->xml_report_name = v), true; }},
    {"--store_results",
     [](parse_context &c, const char *) {
         return (c.spec->options |= ZELVAN_UTFP_OPTION_STORE_RESULTS), true;
     }},
    {"--no_buffer",
     [](parse_context &c, const char *) {
         return (c.spec->options |= ZELVAN_UTFP_OPTION_PRINT_AT_ONCE), true;
     }},
    {"--resfail",
     [](parse_context &c, const char *) {
         return (c.spec->options |= ZELVAN_UTFP_OPTION_RESFAIL), true;
     }},
    {"--resfail-start=",
     [](parse_context &c, const char *v) {
         // The user counts allocations from 1 and the specifier from 0, so --resfail-start=1
         // stores 0. Either bound also switches the sweep on without --resfail.
         return with_number(v, [&c](zelvan_tpi_uint32 n) {
             // Zero would wrap round to the largest number in the subtraction below, so it is
             // refused as an invalid value.
             if (n == 0)
                 return false;
             c.spec->options |= ZELVAN_UTFP_OPTION_RESFAIL;
             c.spec->resfail_start = n - 1;
             return true;
         });
     }},
    {"--resfail-end=",
     [](parse_context &c, const char *v) {
         // Converted like the start: --resfail-end=5 stores 4. Left out, the end stays at the
         // largest 64-bit number.
         return with_number(v, [&c](zelvan_tpi_uint32 n) {
             if (n == 0)
                 return false;
             c.spec->options |= ZELVAN_UTFP_OPTION_RESFAIL;
             c.spec->resfail_end = n - 1;
             return true;
         });
     }},
    {"--benchmark=",
     [](parse_context &c, const char *v) {
         // The default setup later copies this count into the result set.
         return with_number(
             v, [&c](zelvan_tpi_uint32 n) { return (c.spec->benchmark_repeats = n), true; });
     }},
    {"--consolidate=",
     [](parse_context &c, const char *v) {
         for (const auto &row : zelvan_utf_consolidate_methods_table) {
             if (strcmp(row.option_name, v) == 0) {
                 c.spec->benchmark_consolidate_method = row.method;
                 return true;
             }
         }
         // An unknown method name makes the whole argument unknown, so it is not quietly replaced
         // by the default.
         return false;
     }},
    {"--backtrace=",
     [](parse_context &, const char *v) {
         // The handlers are installed at once, so a crash while the later arguments are parsed is
         // already reported. A number that is neither backtrace mode is accepted and installs
         // nothing.
         return with_number(
             v, [](zelvan_tpi_uint32 n) { return zelvan_utfp_enable_backtrace(n), true; });
     }},
    {"--validate", [](parse_context &c, const char *) { return (c.spec->validate = 1), true; }},
    {"--no-validate", [](parse_context &c, const char *) { return (c.spec->validate = 0), true; }},
    {"--monitor", [](parse_context &c, const char *) { return (c.spec->monitor = 1), true; }},
    {"--no-monitor", [](parse_context &c, const char *) { return (c.spec->monitor = 0), true; }},
    {"--monitor-timeout=",
     [](parse_context &c, const char *v) {
         // Seconds become nanoseconds, so 1200 is stored as 1200000000000. The number is widened
         // to 64 bits before the multiplication, because in 32 bits the product would already
         // overflow at 5 seconds.
         return with_number(v, [&c](zelvan_tpi_uint32 n) {
             return (c.spec->monitor_timeout = zelvan_tpi_uint64{n} * 1000000000ULL), true;
         });
     }},
    {"--error=",
     [](parse_context &c, const char *v) {
         return with_number(
             v, [&c](zelvan_tpi_uint32 n) { return (c.spec->min_error_level = n), true; });
     }},
    {"--suite=", [](parse_context &c, const char *v) { return (c.spec->suite_name = v), true; }},
    {"--first-suite=",
     [](parse_context &c, const char *v) { return (c.spec->first_suite = v), true; }},
    {"--last-suite=",
     [](parse_context &c, const char *v) { return (c.spec->last_suite = v), true; }},
    {"--test=", [](parse_context &c, const char *v) { return (c.spec->test_name = v), true; }},
    {"--testid=",
     [](parse_context &c, const char *v) {
         // One number sets both ends of the range. For a number other than 0, the final check in
         // parse_command_line also demands a --suite=.
         return with_number(v, [&c](zelvan_tpi_uint32 n) {
             c.spec->first_test = c.spec->last_test = n;
             return true;
         });
     }},
    {"--first-test=",
     [](parse_context &c, const char *v) {
         return with_number(v,
                            [&c](zelvan_tpi_uint32 n) { return (c.spec->first_test = n), true; });
     }},
    {"--last-test=",
     [](parse_context &c, const char *v) {
         return with_number(v, [&c](zelvan_tpi_uint32 n) { return (c.spec->last_test = n), true; });
     }},
    {"--restart-test=",
     [](parse_context &c, const char *v) {
         return with_number(v,
                            [&c](zelvan_tpi_uint32 n) { return (c.spec->restart_test = n), true; });
     }},
    {"--fixture=",
     [](parse_context &c, const char *v) {
         // Like --testid=, this is a range of one: --fixture=3 sets both ends to 3.
         return with_number(v, [&c](zelvan_tpi_uint32 n) {
             c.spec->first_fixture = c.spec->last_fixture = n;
             return true;
         });
     }},
    {"--first-fixture=",
     [](parse_context &c, const char *v) {
         return with_number(
             v, [&c](zelvan_tpi_uint32 n) { return (c.spec->first_fixture = n), true; });
     }},
    {"--last-fixture=",
     [](parse_context &c, const char *v) {
         return with_number(v,
                            [&c](zelvan_tpi_uint32 n) { return (c.spec->last_fixture = n), true; });
     }},
    {"--restart-fixture=",
     [](parse_context &c, const char *v) {
         return with_number(
             v, [&c](zelvan_tpi_uint32 n) { return (c.spec->restart_fixture = n), true; });
     }},
    {"--include=",
     [](parse_context &c, const char *v) {
         zelvan_tpi_printf("Setting include flags: ");
         // Several --include= options add up, since the bits are ORed into those already
         // collected.
         c.spec->include_flags |= parse_filters(c, "--include=", v);
         // Tells --include=none, which leaves the flags at 0, from no --include= at all, which
         // later becomes every flag.
         c.spec->include_seen = 1;
         zelvan_tpi_puts("\n");
         // Flags that hold the expected-failure bit, those of "all" among them, clear this option
         // just as -e does.
         if ((c.spec->include_flags & ZELVAN_UTF_FLAG_EXPECTED_FAILURE) != 0)
             c.spec->options &= ~ZELVAN_UTFP_OPTION_FAIL_EXPECTED;
         return true;
     }},
    {"--exclude=",
     [](parse_context &c, const char *v) {
         zelvan_tpi_printf("Setting exclude flags: ");
         // No counterpart of include_seen is needed, because the starting value 0 already means
         // that nothing is excluded.
         c.spec->exclude_flags |= parse_filters(c, "--exclude=", v);
         zelvan_tpi_puts("\n");
         return true;
     }},
    {"--enable_expectedfailure",
     [](parse_context &c, const char *) {
         return (c.spec->options &= ~ZELVAN_UTFP_OPTION_FAIL_EXPECTED), true;
     }},
    {"--csv-out=",
     [](parse_context &, const char *v) {
         // A later --csv-out= replaces the file; the earlier one is closed.
         if (benchmark_results_stream != nullptr)
             zelvan_tpi_fclose(benchmark_results_stream);
         benchmark_results_stream = zelvan_tpi_fopen(ZELVAN_TPI_DIR_DATA, v, "wb");
         return true;
     }},
    {"--suite-list=",
     [](parse_context &c, const char *v) {
         return take_list(c, v, &c.spec->suite_list, &c.spec->n_suite_list);
     }},
    {"--test-list=",
     [](parse_context &c, const char *v) {
         return take_list(c, v, &c.spec->test_list, &c.spec->n_test_list);
     }},
    {"--exclude-suites=",
     [](parse_context &c,
        const char
            *v) { return take_list(c, v, &c.spec->suite_skip_list, &c.spec->n_suite_skip_list); }},
    {"--exclude-tests=",
     [](parse_context &c,
        const char
            *v) { return take_list(c, v, &c.spec->test_skip_list, &c.spec->n_test_skip_list); }},
};

// These carry no value, so `apply` gets a null one. An entry here should change the specifier just
// as its long form does.
struct short_option {
    char name;
    option_fn apply;
};

const short_option short_options[] = {
    {'a', ZELVAN_UTFP_MASK_OR(0x40)},
    {'d', ZELVAN_UTFP_MASK_OR(0x2)},
    {'e',
     [](parse_context &c, const char *) {
         return (c.spec->options &= ~ZELVAN_UTFP_OPTION_FAIL_EXPECTED), true;
     }},
    {'f', ZELVAN_UTFP_MASK_OR(0x10)},
    {'h', [](parse_context &c, const char *) -> bool { zelvan_utfp_print_help(c.helpfnc, 0); }},
    {'i', ZELVAN_UTFP_MASK_OR(0x4)},
    {'k', ZELVAN_UTFP_MASK_OR(0x100)},
    {'n', [](parse_context &c,
             const char *) { return (c.spec->options |= ZELVAN_UTFP_OPTION_PRINT_AT_ONCE), true; }},
    {'p', ZELVAN_UTFP_MASK_OR(0x1)},
    {'q', ZELVAN_UTFP_MASK_SET(0x20)},
    {'s', ZELVAN_UTFP_MASK_OR(0x80)},
    {'t', ZELVAN_UTFP_MASK_OR(0x20)},
    {'v', ZELVAN_UTFP_MASK_SET(0xFFFFFFFF)},
    {'w', ZELVAN_UTFP_MASK_OR(0x8)},
};

#undef ZELVAN_UTFP_MASK_SET
#undef ZELVAN_UTFP_MASK_OR

// The first entry that both matches and accepts its value ends the search. A refused value lets it
// run on, and the whole argument then goes to the program: without a program parser, "--error=x"
// prints the help and exits with status 1.
void parse_long(parse_context &c, const char *arg)
{
    for (const long_option &option : long_options) {
        const char *value = nullptr;
        if (zelvan_utf_get_long_opt(option.name, arg, &value) && option.apply(c, value))
            return;
    }
    hand_to_program(c, arg);
}

// Each letter is handled by itself, so "-sfk" acts like -s -f -k. A letter not in the table
// reaches the program as an argument of its own: from "-sx" it sees "-x".
void parse_short(parse_context &c, const char *arg)
{
    // Skips the dash. A lone "-" leaves nothing to read, so it is accepted without effect.
    const char *cursor = arg + 1;
    while (const char name = zelvan_utf_get_short_opt(&cursor)) {
        const auto *option = std::find_if(std::begin(short_options), std::end(short_options),
                                          [name](const short_option &o) { return o.name == name; });
        if (option != std::end(short_options)) {
            // The result can be ignored, as no entry of the table returns false.
            option->apply(c, nullptr);
            continue;
        }
        // This array has no terminator, so the view gets its length explicitly and pooled_text
        // adds the terminator in the copy.
        const char text[] = {'-', name};
        const char *pooled = pooled_text(c, std::string_view(text, 2), {});
        if (pooled == nullptr)
            return;
        hand_to_program(c, pooled);
    }
}

// Runs before the parser's set-up call and the argument loop, so both the program and the command
// line can override these values. Fields not set here keep the zero that main_flow put in them.
void fill_defaults(zelvan_utf_test_specifier *spec, int argc, char **argv)
{
    spec->mode = ZELVAN_UTF_MODE_EXECUTE;
    spec->restart_test = -1;
    spec->first_test = 0;
    spec->last_test = -1;
    spec->restart_fixture = -1;
    spec->first_fixture = 0;
    spec->last_fixture = -1;
    spec->resfail_start = 0;
    // The largest 64-bit number, so the sweep has no practical upper bound unless --resfail-end=
    // gives one.
    spec->resfail_end = ~0ULL;
    spec->benchmark_repeats = 0;
    spec->benchmark_consolidate_method = ZELVAN_UTF_CONSOLIDATE_MEAN;
    spec->validate = 0;
    spec->monitor = 1;
    spec->monitor_timeout = 1200000000000ULL;
    spec->exclude_flags = 0;
    spec->include_flags = 0;
    spec->include_seen = 0;
    // Expected failures stay failed by default until -e or a matching --include= clears the second
    // bit.
    spec->options = ZELVAN_UTFP_OPTION_PRINT_AT_ONCE | ZELVAN_UTFP_OPTION_FAIL_EXPECTED;
    // Every one of the low eight bits except 0x2, so debug lines are off; the skip bit 0x100 is
    // off as well.
    spec->log_mask = 0xFD;
    // Results below this level are returned to the caller as PASS at the end of main_flow.
    spec->min_error_level = 4;
    spec->argc = argc;
    spec->argv = argv;
}

// The program parser's set-up call, then every argument to the framework or the
// program, then the checks of the whole request: PASS, or FATAL when the run
// must not go on.
zelvan_utf_result_status parse_command_line(parse_context &c)
{
    zelvan_utf_test_specifier *spec = c.spec;
    // A null argument marks the set-up call. Here too zero means failure, and it stops the run
    // before any argument is read.
    if (c.parsefnc != nullptr && c.parsefnc(spec, &spec->arg_pool, nullptr) == 0) {
        zelvan_utf_logerr("UTF: Suite failed parser setup");
        return ZELVAN_UTF_RESULT_FATAL;
    }
    // Starts at 1 because the first entry is the program's name.
    for (int i = 1; i < spec->argc && !c.failed; ++i) {
        const char *arg = spec->argv[i];
        // The long form must be tested first: the short test looks only at the first dash and
        // would take "--fail" as a row of letters.
        if (zelvan_utf_is_long_opt(arg))
            parse_long(c, arg);
        else if (zelvan_utf_is_short_opt(arg))
            parse_short(c, arg);
        else
            hand_to_program(c, arg);
    }
    // A list that could not be held must not run what it would have excluded.
    if (c.failed)
        return ZELVAN_UTF_RESULT_FATAL;
    // A test number alone does not say which suite it belongs to. The check looks at the range,
    // not at the option used, so --first-test=3 with --last-test=3 needs a suite as well.
    if (spec->first_test != 0 && spec->first_test == spec->last_test &&
        spec->suite_name == nullptr) {
        zelvan_utf_logerr("UTF: Cannot univocally identify a test only with a --testid. Please "
                          "provide a --suite.\n");
        return ZELVAN_UTF_RESULT_FATAL;
    }
    // Without any --include= everything is included. This has to wait until all arguments are
    // read, since the option may come last.
    if (!spec->include_seen)
        spec->include_flags = 0xFFFFFFFF;
    // An empty mask is replaced by one with all bits except 0x1, 0x2, 0x4 and 0x100, so pass,
    // debug, info and skip lines stay off.
    if (spec->log_mask == 0)
        spec->log_mask = 0xFFFFFEF8;
    return ZELVAN_UTF_RESULT_PASS;
}

// Frees just the arrays of pointers. The strings they point to are pieces of the command-line
// arguments and are not the framework's to free.
void free_lists(zelvan_utf_test_specifier *spec)
{
    for (const char ***list :
         {&spec->suite_list, &spec->test_list, &spec->suite_skip_list, &spec->test_skip_list}) {
        zelvan_tpi_free(static_cast<void *>(*list));
        *list = nullptr;
    }
}

// The default setup, the chain that `build` makes in the suite pool, then the
// default run and teardown. `build` sets the root of what it made and returns
// false when a suite could not be made: then nothing runs, every suite of the
// chain is destroyed (its program state with it), then the pools, and the
// result is 5.
template <class Build> int default_run(zelvan_utf_test_specifier *spec, Build build)
{
    zelvan_utf_mempool result_pool{};
    zelvan_utf_mempool suite_pool{};
    zelvan_utf_result_set *results = nullptr;
    // On failure the setup has already taken down what it made, so returning its status right away
    // leaks nothing.
    const int setup = zelvan_utf_test_default_setup(&result_pool, &suite_pool, &results);
    if (setup != 0)
        return setup;
    zelvan_utf_suite *root = nullptr;
    if (!build(&suite_pool, results, &root)) {
        // `build` must set the root even when it fails, or the suites made so far would not be
        // found here. The step to next_suite reads a suite that was just destroyed, so the suite
        // pool has to outlive this loop.
        for (zelvan_utf_suite *s = root; s != nullptr; s = s->next_suite)
            zelvan_utf_destroy_suite(s);
        zelvan_utf_mempool_destroy(&suite_pool);
        // The result set was made from the result pool, so it goes before that pool.
        zelvan_utf_destroy_result_set(results);
        zelvan_utf_mempool_destroy(&result_pool);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    // From here on the callee owns the teardown of both pools and the result set; nothing may be
    // released again after it.
    return zelvan_utf_test_default_exec_and_teardown(spec, root, &result_pool, &suite_pool,
                                                     &results);
}

// Runs the simple builder's chain: refused when it is empty or any suite of it
// holds a failed registration.
int run_simple(zelvan_utf_test_specifier *spec, zelvan_utf_suite_simple_func simpleexecfnc)
{
    return default_run(spec,
                       [simpleexecfnc](zelvan_utf_mempool *suite_pool,
                                       zelvan_utf_result_set *results, zelvan_utf_suite **root) {
                           *root = simpleexecfnc(suite_pool, results);
                           // The root is stored before this check, so the suites of a refused
                           // chain are still destroyed by default_run.
                           bool registered = *root != nullptr;
                           for (const zelvan_utf_suite *s = *root; s != nullptr; s = s->next_suite)
                               if (s->status == ZELVAN_UTF_RESULT_FATAL)
                                   registered = false;
                           return registered;
                       });
}

// One creator's suite; null when it returns null or throws.
zelvan_utf_suite *make_suite(func_create_suite create, zelvan_utf_mempool *suite_pool,
                             zelvan_utf_result_set *results, zelvan_utf_suite *previous)
{
    // An exception that got past this point would skip the clean-up in default_run and leave its
    // pools behind. As a null it takes the ordinary failure path.
    try {
        return create(suite_pool, results, previous);
    } catch (...) {
        return nullptr;
    }
}

// The main flow of both test mains: exactly one of execfnc and simpleexecfnc.
zelvan_utf_result_status main_flow(zelvan_utf_suite_func execfnc,
                                   zelvan_utf_suite_simple_func simpleexecfnc,
                                   zelvan_utf_parse_func parsefnc, zelvan_utf_help_func helpfnc,
                                   int argc, char **argv)
{
    zelvan_utf_test_specifier spec;
    // Clears the pointers that fill_defaults does not set, such as the names and lists, so an
    // option that was not given reads as null.
    memset(static_cast<void *>(&spec), 0, sizeof spec);
    // The published pointer refers to this stack frame, so each return below must reset it first.
    // Logging falls back on it when a suite has no specifier of its own.
    zelvan_utfp_current_spec = &spec;
    if (zelvan_utf_mempool_init(&spec.arg_pool, arg_pool_block) != ZELVAN_UTF_MEM_OK) {
        zelvan_utf_logerr("UTF: Failed to allocate arg_pool");
        zelvan_utfp_current_spec = nullptr;
        return ZELVAN_UTF_RESULT_FATAL;
    }
    fill_defaults(&spec, argc, argv);

    parse_context context{&spec, parsefnc, helpfnc, false};
    int status = parse_command_line(context);
    // A failed parse skips the run but still goes through the clean-up below.
    if (status == ZELVAN_UTF_RESULT_PASS)
        status = execfnc != nullptr ? execfnc(&spec) : run_simple(&spec, simpleexecfnc);

    // Only now, after the run: a program's parser may have kept pointers into this pool.
    zelvan_utf_mempool_destroy(&spec.arg_pool);
    free_lists(&spec);
    // With the default level 4, a run that ends at 3 is returned as PASS, while one that ends at 5
    // is returned as 5.
    const bool reported = status >= static_cast<int>(spec.min_error_level);
    zelvan_utfp_current_spec = nullptr;
    return reported ? static_cast<zelvan_utf_result_status>(status) : ZELVAN_UTF_RESULT_PASS;
}

} // namespace

// Ends the process with `status`: 0 when help was asked for, 1 after an unknown argument. The
// program's own help, if there is one, follows the framework's.
void zelvan_utfp_print_help(void (*helpfnc)(void), int status)
{
    for (size_t i = 0; i < std::size(help_texts); ++i) {
        if (help_texts[i] != nullptr)
            zelvan_tpi_puts(help_texts[i]);
        else
            print_filter_names(i == include_names_at ? 0xFFFFFFFF : 0);
    }
    if (helpfnc != nullptr)
        helpfnc();
    // Because of this exit, the --help and -h entries can be declared to return bool without
    // returning anything.
    exit(status);
}

// Accepts decimal digits, "0x" with hexadecimal digits and "0d" with decimal ones: "31", "0x1F"
// and "0d31" all give 31. Signs, spaces and trailing letters are refused, and `value` is written
// only on success.
bool zelvan_utfp_parse_number(const char *text, zelvan_tpi_uint32 *value)
{
    const size_t len = strlen(text);
    zelvan_tpi_uint32 base = 10;
    const char *digits = text;
    // The length test keeps a bare "0x" from counting as a prefix; it is then read as decimal and
    // refused at the 'x'.
    if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits += 2;
    } else if (len > 2 && text[0] == '0' && (text[1] == 'd' || text[1] == 'D')) {
        digits += 2;
    }
    // Reached only by an empty text, as both prefixes need at least one character after them.
    if (*digits == '\0')
        return false;
    // For "0x1F" this goes from 0 to 0 * 16 + 1 = 1 and then to 1 * 16 + 15 = 31.
    zelvan_tpi_uint32 n = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        zelvan_tpi_uint32 digit = 0;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<zelvan_tpi_uint32>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<zelvan_tpi_uint32>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<zelvan_tpi_uint32>(*p - 'A' + 10);
        else
            return false;
        n = n * base + digit; // wraps, as the option values are 32-bit
    }
    *value = n;
    return true;
}

// The callback gets the finished specifier and does the whole run itself, for example through
// zelvan_utf_run_suite_table. Its status is then measured against the minimum error level.
zelvan_utf_result_status zelvan_utf_test_main(zelvan_utf_suite_func execfnc,
                                              zelvan_utf_parse_func parsefnc,
                                              zelvan_utf_help_func helpfnc, int argc, char **argv)
{
    ZELVAN_TPI_ASSERT(NULL != execfnc);
    // The suite lock is initialised statically and lives as long as the process:
    // threads a test left behind may still take it after the run.
    return main_flow(execfnc, nullptr, parsefnc, helpfnc, argc, argv);
}

// Here the callback only builds the suite chain; setup, run and teardown are done for it.
zelvan_utf_result_status zelvan_utf_test_main_simple(zelvan_utf_suite_simple_func simpleexecfnc,
                                                     zelvan_utf_parse_func parsefnc,
                                                     zelvan_utf_help_func helpfnc, int argc,
                                                     char **argv)
{
    ZELVAN_TPI_ASSERT(NULL != simpleexecfnc);
    return main_flow(nullptr, simpleexecfnc, parsefnc, helpfnc, argc, argv);
}

// The table ends with a null entry. Each creator receives the suite made before it so that it can
// link itself to the chain. The status returned is not yet compared with the minimum error level;
// main_flow does that.
int zelvan_utf_run_suite_table(zelvan_utf_test_specifier *spec, const func_create_suite *table)
{
    return default_run(spec, [table](zelvan_utf_mempool *suite_pool, zelvan_utf_result_set *results,
                                     zelvan_utf_suite **root) {
        zelvan_utf_suite *previous = nullptr;
        for (const func_create_suite *create = table; *create != nullptr; ++create) {
            zelvan_utf_suite *suite = make_suite(*create, suite_pool, results, previous);
            // Stops at the first failed creator, so no suite runs when one is missing.
            if (suite == nullptr)
                return false;
            // Set as soon as the first suite exists, so the clean-up can reach it if a later
            // creator fails.
            if (*root == nullptr)
                *root = suite;
            previous = suite;
        }
        return true;
    });
}

// Either returns 0 with both pools and the result set ready, or returns FATAL after destroying
// whatever it had made, so the caller has nothing to undo.
int zelvan_utf_test_default_setup(zelvan_utf_mempool *result_pool, zelvan_utf_mempool *suite_pool,
                                  zelvan_utf_result_set **results)
{
    if (zelvan_utf_mempool_init(result_pool, run_pool_block) != ZELVAN_UTF_MEM_OK)
        return ZELVAN_UTF_RESULT_FATAL;
    if (zelvan_utf_mempool_init(suite_pool, run_pool_block) != ZELVAN_UTF_MEM_OK) {
        zelvan_utf_mempool_destroy(result_pool);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    *results = zelvan_utf_create_result_set(result_pool);
    if (*results == nullptr) {
        zelvan_utf_mempool_destroy(suite_pool);
        zelvan_utf_mempool_destroy(result_pool);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    // There is no current specifier when this is called outside a test main; the result set then
    // keeps the values it was created with.
    if (const zelvan_utf_test_specifier *spec = zelvan_utfp_current_spec) {
        (*results)->benchmark_repeats = spec->benchmark_repeats;
        (*results)->benchmark_consolidate_method = spec->benchmark_consolidate_method;
    }
    return 0;
}

// Runs the chain, reports, and then releases everything the default setup made. The suites, the
// pools and the result set must not be used afterwards.
int zelvan_utf_test_default_exec_and_teardown(const zelvan_utf_test_specifier *spec,
                                              zelvan_utf_suite *root_suite,
                                              zelvan_utf_mempool *result_pool,
                                              zelvan_utf_mempool *suite_pool,
                                              zelvan_utf_result_set **results)
{
    const zelvan_utf_result_status carried = zelvan_utf_run_suite_list(root_suite, spec);
    int value = 0;
    // The list modes print no results and return 0.
    if (spec->mode == ZELVAN_UTF_MODE_EXECUTE) {
        value = zelvan_utf_print_results(*results, spec->log_mask);
        // A level the run reached counts even when no result record shows it.
        value = std::max(value, static_cast<int>(carried));
    }
    // Follows the printing, since results can no longer be read once their pool is gone; the
    // result pool goes last because the result set was made in it.
    zelvan_utf_mempool_destroy(suite_pool);
    zelvan_utf_destroy_result_set(*results);
    *results = nullptr;
    zelvan_utf_mempool_destroy(result_pool);
    return value;
}

int zelvan_utf_is_long_opt(const char *arg)
{
    return strlen(arg) >= 2 && arg[0] == '-' && arg[1] == '-';
}

// For a name ending in '=', `value` points into `arg` itself, not at a copy: "--suite=abc" gives
// "abc", and a bare "--suite=" does not match. A name without '=' must equal the argument, so
// "--resfail" does not match "--resfail-start=3".
int zelvan_utf_get_long_opt(const char *name, const char *arg, const char **value)
{
    *value = nullptr;
    const size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '=') {
        if (strncmp(arg, name, len) != 0 || arg[len] == '\0')
            return 0;
        *value = arg + len;
        return 1;
    }
    return strcmp(arg, name) == 0;
}

int zelvan_utf_is_short_opt(const char *arg)
{
    return arg[0] == '-';
}

// At the end of the text the cursor stays on the terminator, so further calls keep returning it
// and never read beyond.
char zelvan_utf_get_short_opt(const char **cursor)
{
    const char c = **cursor;
    if (c != '\0')
        ++*cursor;
    return c;
}

// Compares the part of `arg` before '=' with `name`, letting a dash in the argument stand for an
// underscore in the name: "--my-opt=3" matches "--my_opt". A null or empty text never matches.
int zelvan_utf_is_argument_type(const char *arg, const char *name)
{
    if (arg == nullptr || name == nullptr || *arg == '\0' || *name == '\0')
        return 0;
    const char *equals = strchr(arg, '=');
    const size_t compared = equals != nullptr ? static_cast<size_t>(equals - arg) : strlen(name);
    if (compared == 0 || strncmp(arg, "--", 2) != 0 || strncmp(name, "--", 2) != 0)
        return 0;
    // Both texts are known to start with "--", so the comparison and the count begin after it.
    size_t looked_at = 2;
    const char *a = arg + 2;
    const char *n = name + 2;
    while (*a != '\0' && *n != '\0' && looked_at < compared) {
        if (*a != '-' && *n != '_' && *a != *n)
            return 0;
        ++a;
        ++n;
        ++looked_at;
    }
    // The name must end exactly where the compared part does: for "--my-option=3" and "--my_opt"
    // the loop stops at 8 of 11 characters, and the result is 0.
    return *n == '\0' && looked_at == compared;
}

// True for "--" followed by three parts joined by two dots, then '=' and a value: "--a.b.c=1"
// passes, while "--a.b=1" and "--a.b.c=" do not.
int zelvan_utf_is_test_case_arg(const char *arg)
{
    if (strncmp(arg, "--", 2) != 0)
        return 0;
    // Each search starts behind the previous hit and a miss is carried on as null, so an '='
    // before the second dot does not count: "--a=b.c.d" fails.
    const char *first = strchr(arg, '.');
    const char *second = first != nullptr ? strchr(first + 1, '.') : nullptr;
    const char *equals = second != nullptr ? strchr(second + 1, '=') : nullptr;
    return equals != nullptr && equals[1] != '\0';
}
