// System sleep: pm_test selection, the order of device callbacks for each
// test level, the undo of a failed step, suspend_stats and the injected
// failures, notifiers; and the clocks' counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_kernel.h"

namespace
{

using pmtest::FakeKernel;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Drives system sleep by writing to the power files of a fake kernel, then compares the answer of
// the write, the order of the callbacks and the statistics. The Sleep fixture registers two
// devices whose callbacks, along with a notifier, append to one shared trace. The level in pm_test
// decides how deep a sleep goes, and a failure comes either from a callback picked by the fixture
// or from the one-shot knob. Trace and counters build up within a case, so loops clear the trace
// and expect rising totals. The clock counters are checked apart, on a kernel of their own.
const char *const kState = "/sys/power/state";
const char *const kPmTest = "/sys/power/pm_test";
const char *const kStats = "/sys/kernel/debug/suspend_stats";
const char *const kFail = "/sys/kernel/debug/simboard/pm/suspend_fail";

// Two devices, A registered before B, whose callbacks write their names into
// one trace; `fail` makes one callback return an error.
class Sleep : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char *n : {"A", "B"}) {
            sim::pm::Device *d = sim::pm::add_device(k, std::string("/sys/devices/platform/") + n);
            sim::pm::Ops o;
            // Builds the callback for one step. Both lambdas copy n and step, which point to
            // string literals, so the callbacks stay valid after this loop.
            auto cb = [this, n](const char *step) {
                return [this, n, step] {
                    trace.push_back(std::string(step) + " " + n);
                    // Compares with the entry just written: step "suspend" on device B gives
                    // "suspend B". The match is exact, so "suspend_late B" is not affected by it.
                    return fail == trace.back() ? -EIO : 0;
                };
            };
            o.prepare = cb("prepare");
            o.suspend = cb("suspend");
            o.suspend_late = cb("suspend_late");
            o.suspend_noirq = cb("suspend_noirq");
            o.resume_noirq = cb("resume_noirq");
            o.resume_early = cb("resume_early");
            o.resume = cb("resume");
            // Returns nothing, so unlike the other steps it cannot be made to fail.
            o.complete = [this, n] { trace.push_back(std::string("complete ") + n); };
            d->bind(std::move(o), std::string("drv") + n, nullptr);
        }
        sim::pm::add_notifier([this](sim::pm::SleepEvent e) {
            trace.push_back(e == sim::pm::SleepEvent::SuspendPrepare ? "notify prepare"
                                                                     : "notify post");
        });
    }
    int stat(const std::string &name)
    {
        const std::string s = k.read(kStats);
        // The colon and space keep one name from matching a longer one: "fail: " does not occur in
        // "failed_freeze: ". The number starts right after them, and stoi stops at the line's end.
        // A missing name gives -1, which no expected count equals.
        const size_t at = s.find(name + ": ");
        return at == std::string::npos ? -1 : std::stoi(s.substr(at + name.size() + 2));
    }

    FakeKernel k;
    std::vector<std::string> trace;
    std::string fail; // "suspend B": that callback fails
};

TEST_F(Sleep, PmTestSelection)
{
    EXPECT_EQ(k.read(kPmTest), "[none] core processors platform devices freezer\n");
    const std::pair<const char *, const char *> cases[] = {
        {"freezer", "none core processors platform devices [freezer]\n"},
        {"devices\n", "none core processors platform [devices] freezer\n"},
        {"platform", "none core processors [platform] devices freezer\n"},
        {"processors", "none core [processors] platform devices freezer\n"},
        {"core", "none [core] processors platform devices freezer\n"},
        {"none", "[none] core processors platform devices freezer\n"},
    };
    for (const auto &[word, shown] : cases) {
        EXPECT_EQ(k.write(kPmTest, word), static_cast<long>(std::strlen(word)));
        EXPECT_EQ(k.read(kPmTest), shown);
    }
    // Only a whole mode name is taken: neither a beginning such as "device" nor the bracketed form
    // the file itself shows.
    for (const char *bad : {"", "device", "[none]", "freezer devices"})
        EXPECT_EQ(k.write(kPmTest, bad), -EINVAL) << bad;
    // The last accepted write was "none", so this shows that the refused ones changed nothing.
    EXPECT_EQ(k.read(kPmTest), "[none] core processors platform devices freezer\n");
}

TEST_F(Sleep, StateWords)
{
    EXPECT_EQ(k.read(kState), "freeze mem\n");
    for (const char *bad : {"", "disk", "standby", "mem mem"})
        EXPECT_EQ(k.write(kState, bad), -EINVAL) << bad;
    // Refused words are turned away before the sleep starts; not even the notifiers run.
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(k.write(kState, "freeze"), 6);
    EXPECT_EQ(stat("success"), 1);
}

// Each level stops deeper than the one before; suspend runs last-registered
// first, resume in registration order, each level undone in reverse.
TEST_F(Sleep, CallbackOrderPerTestLevel)
{
    // This level ends before the first device callback, which leaves only the two notifications.
    const std::vector<std::string> freezer = {"notify prepare", "notify post"};
    const std::vector<std::string> devices = {
        "notify prepare", "prepare B", "prepare A",  "suspend B",  "suspend A",
        "resume A",       "resume B",  "complete A", "complete B", "notify post"};
    // Each step runs for both devices before the next step begins. A new callback kind has to be
    // added here together with its counterpart on the way up.
    const std::vector<std::string> platform = {
        "notify prepare", "prepare B",      "prepare A",       "suspend B",       "suspend A",
        "suspend_late B", "suspend_late A", "suspend_noirq B", "suspend_noirq A", "resume_noirq A",
        "resume_noirq B", "resume_early A", "resume_early B",  "resume A",        "resume B",
        "complete A",     "complete B",     "notify post"};
    // The levels from platform to none share one trace, because they do not differ in the device
    // callbacks they run.
    const std::pair<const char *, const std::vector<std::string> *> cases[] = {
        {"freezer", &freezer},     {"devices", &devices}, {"platform", &platform},
        {"processors", &platform}, {"core", &platform},   {"none", &platform},
    };
    int n = 0;
    for (const auto &[level, want] : cases) {
        SCOPED_TRACE(level);
        trace.clear();
        ASSERT_EQ(k.write(kPmTest, level), static_cast<long>(std::strlen(level)));
        EXPECT_EQ(k.write(kState, "mem\n"), 4);
        EXPECT_THAT(trace, ElementsAreArray(*want));
        // The success count is never reset, so it goes from 1 to 6 over the six levels.
        EXPECT_EQ(stat("success"), ++n);
    }
    EXPECT_EQ(stat("fail"), 0);
}

TEST_F(Sleep, StatisticsText)
{
    ASSERT_EQ(k.write(kState, "mem"), 3);
    EXPECT_EQ(k.read(kStats), "success: 1\nfail: 0\nfailed_freeze: 0\nfailed_prepare: 0\n"
                              "failed_suspend: 0\nfailed_suspend_late: 0\nfailed_suspend_noirq: 0\n"
                              "failed_resume: 0\nfailed_resume_early: 0\nfailed_resume_noirq: 0\n"
                              "failures:\n  last_failed_dev:\t\n  last_failed_errno:\t0\n"
                              "  last_failed_step:\t\n");
    // The ten counters parse with the format the suspend tests use.
    int v[10];
    const std::string s = k.read(kStats);
    // sscanf stops at the first label that differs, so a result of 10 proves the names and order
    // of the counters as well as their values.
    EXPECT_EQ(std::sscanf(s.c_str(),
                          "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\n"
                          "failed_suspend: %d\nfailed_suspend_late: %d\nfailed_suspend_noirq: "
                          "%d\nfailed_resume: %d\nfailed_resume_early: %d\nfailed_resume_noirq: "
                          "%d\n",
                          &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
              10);
    EXPECT_EQ(v[0], 1);
    EXPECT_THAT(k.log, ::testing::Contains("PM: suspend entry (deep)"));
    EXPECT_EQ(k.log.back(), "PM: suspend exit");
}

// A callback that fails stops the suspend: what was done at its level and
// below is undone, the write fails, and the statistics name the step.
TEST_F(Sleep, FailedStepIsUndone)
{
    // `fail` is the trace entry that returns the error; the other strings are what the statistics
    // must then report.
    struct Case {
        const char *fail, *dev, *step, *counter;
        std::vector<std::string> trace;
    };
    // The device that fails is not undone at the step it failed, but is at the steps it completed.
    // When suspend_late fails on A, resume_early runs for B alone, then resume and complete run
    // for both.
    const Case cases[] = {
        {"prepare A",
         "A",
         "prepare",
         "failed_prepare",
         {"notify prepare", "prepare B", "prepare A", "complete B", "notify post"}},
        {"suspend B",
         "B",
         "suspend",
         "failed_suspend",
         {"notify prepare", "prepare B", "prepare A", "suspend B", "complete A", "complete B",
          "notify post"}},
        {"suspend_late A",
         "A",
         "suspend_late",
         "failed_suspend_late",
         {"notify prepare", "prepare B", "prepare A", "suspend B", "suspend A", "suspend_late B",
          "suspend_late A", "resume_early B", "resume A", "resume B", "complete A", "complete B",
          "notify post"}},
        {"suspend_noirq B",
         "B",
         "suspend_noirq",
         "failed_suspend_noirq",
         {"notify prepare", "prepare B", "prepare A", "suspend B", "suspend A", "suspend_late B",
          "suspend_late A", "suspend_noirq B", "resume_early A", "resume_early B", "resume A",
          "resume B", "complete A", "complete B", "notify post"}},
    };
    ASSERT_GT(k.write(kPmTest, "platform"), 0);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        trace.clear();
        fail = c.fail;
        EXPECT_EQ(k.write(kState, "mem"), -EIO);
        EXPECT_THAT(trace, ElementsAreArray(c.trace));
        // Each case fails a different step, so its own counter is 1 while the total of failures
        // climbs to 4.
        EXPECT_EQ(stat(c.counter), 1);
        EXPECT_EQ(stat("fail"), ++n);
        EXPECT_EQ(stat("success"), 0);
        const std::string s = k.read(kStats);
        // The device is reported by the last part of its path, A for /sys/devices/platform/A.
        EXPECT_THAT(s, HasSubstr("last_failed_dev:\t" + std::string(c.dev) + "\n"));
        EXPECT_THAT(s, HasSubstr("last_failed_errno:\t-5\n"));
        EXPECT_THAT(s, HasSubstr("last_failed_step:\t" + std::string(c.step) + "\n"));
    }
}

TEST_F(Sleep, FailedResumeIsCountedTheSleepStillSucceeds)
{
    ASSERT_GT(k.write(kPmTest, "platform"), 0);
    fail = "resume_early B";
    // All the suspend steps went through, so an error on the way back up is only counted: the
    // write still answers its 3 bytes.
    EXPECT_EQ(k.write(kState, "mem"), 3);
    EXPECT_EQ(stat("success"), 1);
    EXPECT_EQ(stat("failed_resume_early"), 1);
    // "resume A" belongs to the step after resume_early, so finding it shows that the failure did
    // not cut the resume short.
    EXPECT_THAT(trace, ::testing::Contains("resume A")) << "the resume goes on";
}

// The knob makes the next suspend fail once at a step, before any device
// runs it.
TEST_F(Sleep, InjectedFailure)
{
    struct Case {
        const char *step, *counter;
        long result;
        size_t callbacks; // device callbacks run, undo included
    };
    // Each completed step adds 4 calls, two down and two up. A failure at suspend leaves prepare
    // and complete for both devices, 4; at suspend_late suspend and resume join them, 8; at
    // suspend_noirq the late and early pair makes 12.
    const Case cases[] = {
        {"freeze", "failed_freeze", -EBUSY, 0},
        {"prepare", "failed_prepare", -EIO, 0},
        {"suspend", "failed_suspend", -EIO, 4},
        {"suspend_late", "failed_suspend_late", -EIO, 8},
        {"suspend_noirq", "failed_suspend_noirq", -EIO, 12},
    };
    EXPECT_EQ(k.read(kFail), "none\n");
    ASSERT_GT(k.write(kPmTest, "platform"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        trace.clear();
        ASSERT_EQ(k.write(kFail, c.step), static_cast<long>(std::strlen(c.step)));
        EXPECT_EQ(k.read(kFail), std::string(c.step) + "\n");
        EXPECT_EQ(k.write(kState, "mem"), c.result);
        // The notifications are sent even when the freeze step fails, so the trace is never
        // shorter than 2.
        EXPECT_EQ(trace.size(), c.callbacks + 2) << "and the two notifications";
        EXPECT_EQ(stat(c.counter), 1);
        EXPECT_EQ(k.read(kFail), "none\n") << "once";
    }
    EXPECT_EQ(stat("fail"), 5);
    trace.clear();
    EXPECT_EQ(k.write(kState, "mem"), 3);
    EXPECT_EQ(stat("success"), 1);
    // A later success does not clear the last failure. The injected one is put down to B although
    // none of B's callbacks ran for that step.
    EXPECT_THAT(k.read(kStats), HasSubstr("last_failed_dev:\tB\n")) << "first to suspend";
    // Only steps on the way down can be made to fail, and disarming takes the word "none", not an
    // empty write.
    for (const char *bad : {"resume", "thaw", ""})
        EXPECT_EQ(k.write(kFail, bad), -EINVAL) << bad;
    ASSERT_GT(k.write(kFail, "suspend"), 0);
    // Disarms the knob before it is used, so the sleep below goes through.
    EXPECT_GT(k.write(kFail, "none"), 0);
    EXPECT_EQ(k.write(kState, "mem"), 3);
}

TEST_F(Sleep, DevicesStageSkipsAnInjectedLateFailure)
{
    ASSERT_GT(k.write(kPmTest, "devices"), 0);
    ASSERT_GT(k.write(kFail, "suspend_noirq"), 0);
    EXPECT_EQ(k.write(kState, "mem"), 3) << "the devices stage never gets there";
    // The knob is used up only when its step is reached, so it stays armed for a later, deeper
    // sleep.
    EXPECT_EQ(k.read(kFail), "suspend_noirq\n");
}

TEST_F(Sleep, NoSleepWithinASleep)
{
    // Starts at 0 so that -EBUSY below also proves the callback ran.
    long inner = 0;
    sim::pm::Device *c = sim::pm::add_device(k, "/sys/devices/platform/C");
    sim::pm::Ops o;
    o.suspend = [&] {
        // Writes from inside a running sleep. The inner write is refused at once, and the outer
        // one carries on and is the only success counted.
        inner = k.write(kState, "mem");
        return 0;
    };
    c->bind(std::move(o), "drvC", nullptr);
    ASSERT_GT(k.write(kPmTest, "devices"), 0);
    EXPECT_EQ(k.write(kState, "mem"), 3);
    EXPECT_EQ(inner, -EBUSY);
    EXPECT_EQ(stat("success"), 1);
}

TEST_F(Sleep, RemovedNotifierIsNotCalled)
{
    int calls = 0;
    const int id = sim::pm::add_notifier([&](sim::pm::SleepEvent) { ++calls; });
    ASSERT_GT(k.write(kPmTest, "freezer"), 0);
    ASSERT_GT(k.write(kState, "mem"), 0);
    // One sleep calls a notifier twice, before and after. The second sleep must leave the count at
    // 2.
    EXPECT_EQ(calls, 2);
    sim::pm::remove_notifier(id);
    ASSERT_GT(k.write(kState, "mem"), 0);
    EXPECT_EQ(calls, 2);
}

TEST(Clock, CountsAndKnob)
{
    FakeKernel k;
    sim::pm::Clock *c = sim::pm::add_clock(k, "dpu0_aclk", 800000000);
    EXPECT_EQ(sim::pm::find_clock("dpu0_aclk"), c);
    EXPECT_EQ(sim::pm::find_clock("dpu1_aclk"), nullptr);
    const std::string dir = "/sys/kernel/debug/clk/dpu0_aclk/";
    // Puts the prepare count before the enable count, so "1\n0\n" would mean prepared but not
    // enabled.
    auto counts = [&] {
        return k.read(dir + "clk_prepare_count") + k.read(dir + "clk_enable_count");
    };
    EXPECT_EQ(counts(), "0\n0\n");
    EXPECT_EQ(k.read(dir + "clk_rate"), "800000000\n");
    // Enabling needs a prepare first; the refused call leaves both counts at 0.
    EXPECT_EQ(c->enable(), -ESHUTDOWN) << "not prepared";
    EXPECT_EQ(c->prepare_enable(), 0);
    EXPECT_EQ(counts(), "1\n1\n");
    EXPECT_EQ(c->prepare_enable(), 0);
    EXPECT_EQ(counts(), "2\n2\n");
    c->disable_unprepare();
    c->disable_unprepare();
    EXPECT_EQ(counts(), "0\n0\n");
    c->disable_unprepare(); // unbalanced: warned, stays at 0
    EXPECT_EQ(counts(), "0\n0\n");
    // The enable without a prepare and the release too many are the only misuses so far, and their
    // warnings come to three lines.
    EXPECT_EQ(k.log.size(), 3u);

    const std::string knob = "/sys/kernel/debug/simboard/clk/dpu0_aclk/keep_enabled";
    ASSERT_EQ(k.write(knob, "1"), 1);
    ASSERT_EQ(c->prepare_enable(), 0);
    // With the knob set this release changes neither count, as if the driver had forgotten it.
    c->disable_unprepare();
    EXPECT_EQ(counts(), "1\n1\n") << "the disable is lost";
    ASSERT_EQ(k.write(knob, "0"), 1);
    // Once the knob is off, one more release takes away the count that was left over.
    c->disable_unprepare();
    EXPECT_EQ(counts(), "0\n0\n");
    EXPECT_EQ(k.write(knob, "yes"), -EINVAL);
}

} // namespace
