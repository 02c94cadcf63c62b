// Platform layer calls that need no data directory: clock, sleeps, threads,
// barrier, semaphores, atomics and the assertions that stop the program.
#include "zelvan_tpi.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sys/time.h>

namespace
{

// Exercises the platform layer's time, thread, synchronisation and stream calls without starting
// the layer, so its output channels stay closed throughout. Timing tests take a start time from
// the layer's own clock and allow wide upper bounds for a busy machine. Alarm sends a signal into
// a running sleep or semaphore wait. Thread tests give each worker a pointer to data on the test's
// stack or in its vectors, and join the workers before reading the results or letting that data
// go.
constexpr zelvan_tpi_uint64 ms = 1000000;

// Delivers SIGALRM to this process after `delay_ns`, with a handler that does
// nothing and no SA_RESTART, so a sleep in progress is interrupted.
class Alarm
{
  public:
    explicit Alarm(zelvan_tpi_uint64 delay_ns)
    {
        struct sigaction action {
        };
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        // The handler is installed before the timer starts, because by default SIGALRM would end
        // the process.
        sigaction(SIGALRM, &action, &previous);
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(delay_ns / 1000000000);
        // The remainder below one second is converted to microseconds: 100 ms gives 0 s and 100000
        // us. The interval stays zero, so the signal comes once. A delay under 1 us would give a
        // zero time, which disarms the timer.
        timer.it_value.tv_usec = static_cast<suseconds_t>(delay_ns % 1000000000 / 1000);
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~Alarm()
    {
        itimerval off{};
        // The timer stops before the old handler returns, for the same reason in reverse: a late
        // signal must not meet the default action.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
    // A copy would stop the timer and restore the handler a second time.
    Alarm(const Alarm &) = delete;
    Alarm &operator=(const Alarm &) = delete;

  private:
    struct sigaction previous {
    };
};

TEST(PlatformTime, MonotonicNanoseconds)
{
    const zelvan_tpi_uint64 first = zelvan_tpi_get_time_ns();
    timespec now{};
    // The system clock is read between two calls of the layer. The order first, reference, second
    // holds only if both use the same clock and unit.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const zelvan_tpi_uint64 second = zelvan_tpi_get_time_ns();
    const zelvan_tpi_uint64 reference =
        static_cast<zelvan_tpi_uint64>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
    EXPECT_NE(first, 0u);
    EXPECT_LE(first, reference);
    EXPECT_LE(reference, second);
}

TEST(PlatformSleep, CompletesAndSplitsSeconds)
{
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    // A timespec allows at most 999999999 ns in its nanosecond field, so 1020 ms has to be split
    // into 1 s and 20000000 ns.
    EXPECT_EQ(zelvan_tpi_sleep_ns(1000 * ms + 20 * ms, 0), ZELVAN_TPI_SLEEP_STATUS_OK);
    const zelvan_tpi_uint64 elapsed = zelvan_tpi_get_time_ns() - start;
    EXPECT_GE(elapsed, 1020 * ms);
    EXPECT_LT(elapsed, 1500 * ms);
}

TEST(PlatformSleep, SignalInterruptsOnlyAnInterruptibleSleep)
{
    {
        Alarm alarm(100 * ms);
        const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
        // The second argument 1 lets a signal end the sleep: it returns near 100 ms, well before
        // the 550 ms bound.
        EXPECT_EQ(zelvan_tpi_sleep_ns(600 * ms, 1), ZELVAN_TPI_SLEEP_STATUS_INTERRUPTED);
        EXPECT_LT(zelvan_tpi_get_time_ns() - start, 550 * ms);
    }
    {
        Alarm alarm(100 * ms);
        const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
        // With 0 the signal still arrives at 100 ms, but the sleep has to carry on for the
        // remaining time and report success.
        EXPECT_EQ(zelvan_tpi_sleep_ns(600 * ms, 0), ZELVAN_TPI_SLEEP_STATUS_OK);
        EXPECT_GE(zelvan_tpi_get_time_ns() - start, 600 * ms);
    }
}

TEST(PlatformSleep, UntilATimestamp)
{
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    // A deadline already past must return at once. Subtracting the current time from it in
    // unsigned arithmetic would wrap to an enormous delay.
    EXPECT_EQ(zelvan_tpi_sleep_until_ns(start - 1, 1), ZELVAN_TPI_SLEEP_STATUS_OK);
    EXPECT_LT(zelvan_tpi_get_time_ns() - start, 50 * ms);
    EXPECT_EQ(zelvan_tpi_sleep_until_ns(start + 80 * ms, 1), ZELVAN_TPI_SLEEP_STATUS_OK);
    EXPECT_GE(zelvan_tpi_get_time_ns(), start + 80 * ms);
}

TEST(PlatformThreads, StartAndJoinWithResults)
{
    constexpr int count = 6;
    struct work {
        int input;
        zelvan_tpi_uint32 id;
    };
    // Both vectors have their full size before the first thread starts, so the element addresses
    // passed to the threads stay valid.
    std::vector<work> items(count);
    std::vector<zelvan_tpi_thread> threads(count);
    for (int i = 0; i < count; ++i) {
        items[i].input = i;
        ASSERT_TRUE(zelvan_tpi_thread_create(
            &threads[i],
            [](void *param) -> void * {
                auto *w = static_cast<work *>(param);
                w->id = zelvan_tpi_thread_id();
                // The number travels inside the returned pointer and is never dereferenced. Input
                // 3 comes back as 31.
                return reinterpret_cast<void *>(static_cast<intptr_t>(w->input * 10 + 1));
            },
            &items[i]));
    }
    for (int i = 0; i < count; ++i) {
        void *result = nullptr;
        // The first join passes no place for the result, which a caller may do when it does not
        // need one.
        zelvan_tpi_thread_wait(&threads[i], i == 0 ? nullptr : &result);
        if (i != 0) {
            EXPECT_EQ(reinterpret_cast<intptr_t>(result), i * 10 + 1);
        }
        // The worker stored its own id, which must match the low 32 bits of the handle the creator
        // received. Reading it is fine here because the join has finished.
        EXPECT_EQ(items[i].id, static_cast<zelvan_tpi_uint32>(threads[i]));
        EXPECT_NE(items[i].id, zelvan_tpi_thread_id());
    }
    EXPECT_EQ(zelvan_tpi_thread_id(), zelvan_tpi_thread_id());
}

TEST(PlatformAtomics, AddReturnsTheNewValue)
{
    zelvan_tpi_atomic atom{};
    zelvan_tpi_atomic_set(&atom, 40);
    EXPECT_EQ(zelvan_tpi_atomic_get(&atom), 40u);
    EXPECT_EQ(zelvan_tpi_atomic_add(&atom, 2), 42u);
    EXPECT_EQ(zelvan_tpi_atomic_inc(&atom), 43u);
    zelvan_tpi_atomic_set(&atom, 0xFFFFFFFFu);
    // The counter is 32 bits wide and wraps from its maximum to 0.
    EXPECT_EQ(zelvan_tpi_atomic_inc(&atom), 0u);
}

TEST(PlatformAtomics, ConcurrentIncrementsAreNotLost)
{
    constexpr int count = 8;
    constexpr zelvan_tpi_uint32 per_thread = 100000;
    zelvan_tpi_atomic atom{};
    std::vector<zelvan_tpi_thread> threads(count);
    for (auto &t : threads)
        ASSERT_TRUE(zelvan_tpi_thread_create(
            &t,
            [](void *param) -> void * {
                for (zelvan_tpi_uint32 i = 0; i < per_thread; ++i)
                    zelvan_tpi_atomic_inc(static_cast<zelvan_tpi_atomic *>(param));
                return nullptr;
            },
            &atom));
    for (auto &t : threads)
        zelvan_tpi_thread_wait(&t, nullptr);
    // 8 threads adding 100000 each give 800000. An increment made of a separate read and write
    // would lose some.
    EXPECT_EQ(zelvan_tpi_atomic_get(&atom), count * per_thread);
}

TEST(PlatformBarrier, NobodyPassesBeforeEveryoneArrived)
{
    constexpr int count = 4;
    constexpr int rounds = 200;
    struct shared {
        zelvan_tpi_barrier barrier;
        zelvan_tpi_atomic arrived;
        zelvan_tpi_atomic early;
    } s{};
    ASSERT_TRUE(zelvan_tpi_barrier_init(&s.barrier, count));
    std::vector<zelvan_tpi_thread> threads(count);
    for (auto &t : threads)
        ASSERT_TRUE(zelvan_tpi_thread_create(
            &t,
            [](void *param) -> void * {
                auto *sh = static_cast<shared *>(param);
                for (zelvan_tpi_uint32 round = 1; round <= rounds; ++round) {
                    // Counted before the wait, so a thread that leaves the barrier in round r must
                    // find at least 4 * r arrivals, 12 in round 3. Faster threads may already have
                    // counted for the next round, so a higher number is normal and only a lower
                    // one is an error.
                    zelvan_tpi_atomic_inc(&sh->arrived);
                    zelvan_tpi_barrier_wait(&sh->barrier);
                    if (zelvan_tpi_atomic_get(&sh->arrived) < round * count)
                        zelvan_tpi_atomic_inc(&sh->early);
                }
                return nullptr;
            },
            &s));
    for (auto &t : threads)
        zelvan_tpi_thread_wait(&t, nullptr);
    EXPECT_EQ(zelvan_tpi_atomic_get(&s.arrived), static_cast<zelvan_tpi_uint32>(count * rounds));
    EXPECT_EQ(zelvan_tpi_atomic_get(&s.early), 0u);
    // The barrier is destroyed after the joins, when no thread can still be inside a wait.
    EXPECT_TRUE(zelvan_tpi_barrier_destroy(&s.barrier));
}

TEST(PlatformSemaphore, TimesOutWhenNobodyPosts)
{
    zelvan_tpi_sem sem;
    ASSERT_TRUE(zelvan_tpi_sem_init(&sem, 0));
    // Just under 2 s, so the nanoseconds of the deadline nearly always carry
    // into its seconds.
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    // A start half a second into the clock's second shows the carry: 500000000 + 999999999 exceeds
    // the nanosecond field.
    EXPECT_FALSE(zelvan_tpi_sem_wait(&sem, 1999999999ULL));
    const zelvan_tpi_uint64 elapsed = zelvan_tpi_get_time_ns() - start;
    EXPECT_GE(elapsed, 1990 * ms);
    EXPECT_LT(elapsed, 2500 * ms);
    zelvan_tpi_sem_term(&sem);
}

TEST(PlatformSemaphore, PostWakesAWaiter)
{
    zelvan_tpi_sem sem;
    ASSERT_TRUE(zelvan_tpi_sem_init(&sem, 2));
    // The initial count of 2 serves two waits without a post, even with a time-out of 0, and
    // leaves the count at 0.
    EXPECT_TRUE(zelvan_tpi_sem_wait(&sem, 0));
    EXPECT_TRUE(zelvan_tpi_sem_wait(&sem, 1000 * ms));

    zelvan_tpi_thread poster;
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    ASSERT_TRUE(zelvan_tpi_thread_create(
        &poster,
        [](void *param) -> void * {
            zelvan_tpi_sem_post(static_cast<zelvan_tpi_sem *>(param));
            return nullptr;
        },
        &sem));
    // This can succeed only through the post, whether it comes before or during the wait. The 4 s
    // bound below tells a wake-up from a wait that ran close to its 5 s limit.
    EXPECT_TRUE(zelvan_tpi_sem_wait(&sem, 5000 * ms));
    EXPECT_LT(zelvan_tpi_get_time_ns() - start, 4000 * ms);
    zelvan_tpi_thread_wait(&poster, nullptr);
    zelvan_tpi_sem_term(&sem);
}

TEST(PlatformSemaphore, SignalsDoNotEndATimedWait)
{
    zelvan_tpi_sem sem;
    ASSERT_TRUE(zelvan_tpi_sem_init(&sem, 0));
    Alarm alarm(50 * ms);
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    // The signal comes at 50 ms and interrupts the underlying wait, which then has to resume for
    // the rest of the 300 ms. Ending at the signal would fail the lower bound.
    EXPECT_FALSE(zelvan_tpi_sem_wait(&sem, 300 * ms));
    EXPECT_GE(zelvan_tpi_get_time_ns() - start, 290 * ms);
    zelvan_tpi_sem_term(&sem);
}

using PlatformDeathTest = ::testing::Test;

TEST_F(PlatformDeathTest, ProgrammingErrorsStopTheProgram)
{
    // In this style the child process runs the test binary again up to the statement, instead of
    // carrying on from a fork, which is risky when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Printing before start-up has no channel to write to.
    EXPECT_DEATH(zelvan_tpi_printf("x\n"), "Assertion `NULL != zelvan_stdout' failed");
    EXPECT_DEATH(zelvan_tpi_fopen(static_cast<zelvan_tpi_dir>(2), "x", "w"), "Assertion `");
}

TEST(PlatformFiles, NullStreams)
{
    // A null stream gives -1 or a size of 0 and does not stop the program, unlike printing to a
    // channel that is not open.
    EXPECT_EQ(zelvan_tpi_fputs("x", nullptr), -1);
    EXPECT_EQ(zelvan_tpi_fprintf(nullptr, "%d", 1), -1);
    EXPECT_EQ(zelvan_tpi_fsize(nullptr), 0u);
    // Both are null because no test here calls zelvan_tpi_init. Starting the layer in this program
    // would break this check and the death test above.
    EXPECT_EQ(zelvan_tpi_stdout(), nullptr);
    EXPECT_EQ(zelvan_tpi_stderr(), nullptr);
}

TEST(PlatformFiles, SizeKeepsThePosition)
{
    zelvan_tpi_file *file = tmpfile();
    ASSERT_NE(file, nullptr);
    const std::vector<char> bytes(123, 'z');
    EXPECT_EQ(zelvan_tpi_fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // C requires a repositioning or a flush between writing and reading the same stream, so this
    // seek also makes the later read valid.
    ASSERT_EQ(fseek(file, 10, SEEK_SET), 0);
    EXPECT_EQ(zelvan_tpi_fsize(file), 123u);
    // Finding the size must put the position back, or the read below would begin at the end and
    // return nothing.
    EXPECT_EQ(ftell(file), 10);
    // One byte more than is read stays zero and ends the string for the comparison.
    char back[4] = {};
    EXPECT_EQ(zelvan_tpi_fread(back, 1, 3, file), 3u);
    EXPECT_STREQ(back, "zzz");
    EXPECT_EQ(zelvan_tpi_fflush(file), 0);
    EXPECT_EQ(zelvan_tpi_fclose(file), 0);
}

} // namespace
