// A test program on the framework, started the way the test programs start, with
// one suite per kind of outcome. The end-to-end checks run it with argument
// vectors and read what it leaves behind. Not a deliverable.
//
// Its own options: --hang-seconds=n (how long "hang" sleeps before it returns),
// --long-seconds=n (how long "long" sleeps), --hang-between (the watchdog suite's
// state removal, between tests, sleeps as long as "hang") and -Z (accepted, does
// nothing).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zelvan_utf.h"
// The suite lock, which one test holds while it hangs.
#include "zelvan_utf_private.h"

namespace
{

zelvan_tpi_uint32 hang_seconds = 8;
zelvan_tpi_uint32 long_seconds = 7;
bool hang_between = false;

void sleep_seconds(zelvan_tpi_uint32 seconds)
{
    zelvan_tpi_sleep_ns(zelvan_tpi_uint64{seconds} * 1000000000ULL, 0);
}

// Suite "outcomes": one test per way a test can end.

void test_pass(zelvan_utf_suite *) {}

void test_warn(zelvan_utf_suite *)
{
    zelvan_utf_test_warn("careful");
}

void test_fail(zelvan_utf_suite *)
{
    ZELVAN_UTF_CHECK_EQ(2 + 2, 5, "arithmetic");
    zelvan_utf_test_info("after the check");
}

void test_ending_fail(zelvan_utf_suite *)
{
    ZELVAN_UTF_ASSERT(1 == 2, "stop");
    zelvan_utf_test_fail("not reached");
}

void test_skip(zelvan_utf_suite *)
{
    zelvan_utf_test_skip_msg("nothing to do");
}

void test_fail_then_skip(zelvan_utf_suite *)
{
    zelvan_utf_test_fail("first");
    zelvan_utf_test_skip_msg("then");
}

void test_expect_fail(zelvan_utf_suite *)
{
    zelvan_utf_test_expect_fail();
    zelvan_utf_test_fail("as planned");
}

void test_expected_abort(zelvan_utf_suite *)
{
    zelvan_utf_test_expect_abort();
    zelvan_utf_abort();
}

void test_known_bad(zelvan_utf_suite *)
{
    zelvan_utf_test_fail("ran");
}

// Suite "fixtures": three variants, each with a fixture made from the fixture
// pool that holds its own index.

void *create_indexed(zelvan_utf_suite *suite)
{
    auto *index = static_cast<zelvan_tpi_uint32 *>(
        zelvan_utf_mempool_alloc(&suite->fixture_pool, sizeof(zelvan_tpi_uint32)));
    if (index != nullptr)
        *index = suite->fixture_index;
    return index;
}

void remove_indexed(zelvan_utf_suite *suite)
{
    zelvan_utf_test_info(zelvan_utf_dsprintf(
        "removed %u", static_cast<unsigned>(*static_cast<zelvan_tpi_uint32 *>(suite->fixture))));
}

void test_variant(zelvan_utf_suite *suite)
{
    ZELVAN_UTF_ASSERT_NE_PTR(suite->fixture, nullptr, "no fixture");
    ZELVAN_UTF_CHECK_EQ_U32(*static_cast<zelvan_tpi_uint32 *>(suite->fixture), suite->fixture_index,
                            "another variant's fixture");
}

void test_named(zelvan_utf_suite *)
{
    zelvan_utf_set_suite_fixture_name("wide");
    zelvan_utf_test_info("named");
}

// Suite "bench": automatic timings and benchmark values from a table.

const float samples[] = {4, 1, 3, 2};
zelvan_tpi_uint32 next_sample = 0;

void test_timed(zelvan_utf_suite *) {}

void test_samples(zelvan_utf_suite *)
{
    zelvan_utf_test_log_benchmark(samples[next_sample++ % 4], "ms", ZELVAN_UTF_BENCH_LOW_GOOD);
}

// Suites whose fixture cannot be made or removed.

void *create_nothing(zelvan_utf_suite *)
{
    return nullptr;
}

void *create_throwing(zelvan_utf_suite *)
{
    ZELVAN_UTF_ASSERT(false, "no device");
    return nullptr;
}

void *create_something(zelvan_utf_suite *suite)
{
    return zelvan_utf_mempool_alloc(&suite->fixture_pool, 16);
}

void remove_throwing(zelvan_utf_suite *)
{
    ZELVAN_UTF_ASSERT(false, "device stuck");
}

// Suite "aborts": an unexpected abort keeps the fixture (its remover never
// runs) and stops the destruction of suites.

void remove_loudly(zelvan_utf_suite *)
{
    zelvan_utf_test_info("fixture removed");
}

void remove_state(zelvan_utf_suite *suite)
{
    zelvan_tpi_printf("probe: user state of %s removed\n", suite->name);
}

void test_abort(zelvan_utf_suite *)
{
    zelvan_utf_abort();
}

// Suite "watchdog": a test that stops making progress and a long-running one.

void test_hang(zelvan_utf_suite *)
{
    sleep_seconds(hang_seconds);
}

void test_long(zelvan_utf_suite *)
{
    sleep_seconds(long_seconds);
}

// Hangs while holding the suite lock, as a test thread stuck inside a level call
// would: the monitor must still end the run.
void test_hang_locked(zelvan_utf_suite *)
{
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    sleep_seconds(hang_seconds);
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

void remove_watchdog_state(zelvan_utf_suite *)
{
    if (hang_between)
        sleep_seconds(hang_seconds);
}

} // namespace

// Suite "crash": a segmentation fault, a plain abort of the process, and a fault
// inside a formatted write. Outside the anonymous namespace and never inlined, so a backtrace names
// it.
__attribute__((noinline)) void probe_segv_test(zelvan_utf_suite *)
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline)) void probe_abort_test(zelvan_utf_suite *)
{
    abort();
}

// Faults right after a plain channel write.
__attribute__((noinline)) void probe_segv_after_puts_test(zelvan_utf_suite *)
{
    zelvan_tpi_puts("probe: last words\n");
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

// Faults inside a formatted write, which holds the platform's file lock.
__attribute__((noinline)) void probe_segv_in_write_test(zelvan_utf_suite *)
{
    const char *volatile nowhere = reinterpret_cast<const char *>(16);
    zelvan_tpi_printf("%s\n", nowhere);
}

namespace
{

// The suites, described; one constructor made from each description.

struct probe_test {
    zelvan_tpi_uint32 id;
    const char *name;
    zelvan_utf_test_func execute;
    zelvan_tpi_uint32 flags; // 0: the suite's default
};

struct probe_suite {
    const char *name;
    zelvan_tpi_uint32 variants;
    zelvan_utf_create_func create_fixture;
    zelvan_utf_remove_func remove_fixture;
    zelvan_utf_remove_func remove_state;
    std::initializer_list<probe_test> tests;
};

constexpr zelvan_tpi_uint32 generic = ZELVAN_UTF_FLAG_GENERIC;

const probe_suite outcomes{
    "outcomes",
    1,
    nullptr,
    nullptr,
    nullptr,
    {{0x01, "pass", test_pass, 0},
     {0x02, "warn", test_warn, 0},
     {0x03, "fail", test_fail, 0},
     {0x04, "ending_fail", test_ending_fail, 0},
     {0x05, "skip", test_skip, 0},
     {0x06, "fail_then_skip", test_fail_then_skip, 0},
     {0x07, "expect_fail", test_expect_fail, 0},
     {0x08, "expected_abort", test_expected_abort, 0},
     {0x09, "known_bad", test_known_bad, ZELVAN_UTF_FLAG_EXPECTED_FAILURE | generic},
     {0x0a, "smoke", test_pass, ZELVAN_UTF_FLAG_SMOKETEST}}};
const probe_suite fixtures{
    "fixtures",
    3,
    create_indexed,
    remove_indexed,
    nullptr,
    {{0x01, "variant", test_variant, 0},
     {0x02, "named", test_named, 0},
     {0x03, "not_in_resfail", test_pass, ZELVAN_UTF_FLAG_NOT_IN_RESFAIL | generic}}};
const probe_suite bench{"bench",
                        1,
                        nullptr,
                        nullptr,
                        nullptr,
                        {{0x01, "timed", test_timed, 0},
                         {0x02, "samples", test_samples, 0},
                         {0x03, "untimed", test_timed, ZELVAN_UTF_FLAG_NO_TIMING | generic},
                         {0x04, "after_untimed", test_timed, 0}}};
const probe_suite bad_creator{"bad_creator", 1,       create_nothing,
                              nullptr,       nullptr, {{0x01, "body", test_pass, 0}}};
const probe_suite throwing_creator{
    "throwing_creator", 1, create_throwing, nullptr, nullptr, {{0x01, "body", test_pass, 0}}};
const probe_suite bad_remover{"bad_remover",   1,       create_something,
                              remove_throwing, nullptr, {{0x01, "body", test_pass, 0}}};
const probe_suite aborts{
    "aborts",         1,
    create_something, remove_loudly,
    remove_state,     {{0x01, "abort", test_abort, 0}, {0x02, "calm", test_pass, 0}}};
const probe_suite watchdog{"watchdog",
                           1,
                           nullptr,
                           nullptr,
                           remove_watchdog_state,
                           {{0x01, "hang", test_hang, 0},
                            {0x02, "long", test_long, ZELVAN_UTF_FLAG_LONGRUNNING | generic},
                            {0x03, "hang_locked", test_hang_locked, 0}}};
const probe_suite crash{"crash",
                        1,
                        nullptr,
                        nullptr,
                        nullptr,
                        {{0x01, "segv", probe_segv_test, 0},
                         {0x02, "abort_process", probe_abort_test, 0},
                         {0x03, "segv_in_write", probe_segv_in_write_test, 0},
                         {0x04, "segv_after_puts", probe_segv_after_puts_test, 0}}};

// A suite constructor as the test programs have them.
template <const probe_suite &d>
zelvan_utf_suite *create(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                         zelvan_utf_suite *previous)
{
    zelvan_utf_suite *s = zelvan_utf_create_suite(pool, d.name, d.variants, d.create_fixture,
                                                  d.remove_fixture, results, previous);
    if (s == nullptr)
        return nullptr;
    if (d.remove_state != nullptr)
        zelvan_utf_set_suite_user_data(s, nullptr, d.remove_state);
    for (const probe_test &t : d.tests) {
        if (t.flags != 0)
            zelvan_utf_add_test_with_filters(s, t.id, t.name, t.execute, t.flags);
        else
            zelvan_utf_add_test(s, t.id, t.name, t.execute);
    }
    return s;
}

const func_create_suite suite_table[] = {
    create<outcomes>,
    create<fixtures>,
    create<bench>,
    create<bad_creator>,
    create<throwing_creator>,
    create<bad_remover>,
    create<aborts>,
    create<watchdog>,
    create<crash>,
    nullptr,
};

int run(zelvan_utf_test_specifier *spec)
{
    return zelvan_utf_run_suite_table(spec, suite_table);
}

bool take_seconds(const char *name, const char *arg, zelvan_tpi_uint32 *seconds)
{
    const char *value = nullptr;
    if (!zelvan_utf_get_long_opt(name, arg, &value))
        return false;
    *seconds = static_cast<zelvan_tpi_uint32>(strtoul(value, nullptr, 10));
    return true;
}

int parse(zelvan_utf_test_specifier *, zelvan_utf_mempool *, const char *arg)
{
    if (arg == nullptr) {
        zelvan_tpi_printf("probe: parser set up\n");
        return 1;
    }
    if (strcmp(arg, "--hang-between") == 0) {
        hang_between = true;
        return 1;
    }
    if (strcmp(arg, "-Z") == 0) {
        zelvan_tpi_printf("probe: took -Z\n");
        return 1;
    }
    return take_seconds("--hang-seconds=", arg, &hang_seconds) ||
           take_seconds("--long-seconds=", arg, &long_seconds);
}

void help()
{
    zelvan_tpi_puts("Probe options:\n       --hang-seconds=n\n       --long-seconds=n\n       "
                    "--hang-between\n       -Z\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Standard output keeps the runtime library's buffering (full on a pipe or a
    // file): what reaches the console is the framework's doing.
    zelvan_tpi_init();
    zelvan_tpi_printf("UTF probe\n");
    const int status = zelvan_utf_test_main(run, parse, help, argc, argv);
    zelvan_tpi_shutdown();
    return status;
}
