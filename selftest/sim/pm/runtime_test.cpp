// Runtime PM of a device through its power/ files: usage references,
// autosuspend after the delay, resume on use, control "on"/"auto", forced
// suspend for system sleep, callback failures and the knobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace
{

using pmtest::FakeKernel;
using sim::pm::Status;

// Exercises runtime power management of a single device, partly through direct calls such as get
// and put and partly through its power files and debug knobs. A Rig registers the device with a
// fake kernel, and its bind attaches callbacks that count their calls and return a result the case
// can choose. The cases then move the fake clock by exact amounts and compare status, usage count
// and callback counts. Driver references and control "on" add up in one usage number, which must
// be 0 before the device may autosuspend.
const std::string kDir = "/sys/devices/platform/dp";

// A device with a driver whose callbacks count their calls. Each rig has a
// kernel of its own (the power-management core follows the newest one).
struct Rig {
    Rig() : dev(sim::pm::add_device(k, kDir)) {}
    // The driver's probe: callbacks, autosuspend, runtime PM on.
    void bind(int delay_ms = 100)
    {
        sim::pm::Ops ops;
        // The callbacks capture the Rig's address, so a bound Rig must stay where it is. They read
        // the result when called, so a case may change suspend_result after bind.
        ops.runtime_suspend = [this] {
            ++suspends;
            return suspend_result;
        };
        ops.runtime_resume = [this] {
            ++resumes;
            return resume_result;
        };
        // The driver name given here is also the directory of the debug files that knob() points
        // to.
        dev->bind(std::move(ops), "zelvan_dp", nullptr);
        dev->use_autosuspend(delay_ms);
        dev->enable();
    }
    std::string file(const std::string &name) { return k.read(kDir + "/power/" + name); }
    long store(const std::string &name, std::string_view text)
    {
        return k.write(kDir + "/power/" + name, text);
    }
    static std::string knob(const std::string &name)
    {
        return "/sys/kernel/debug/simboard/pm/zelvan_dp/" + name;
    }

    // Must stay declared before dev: members are built in declaration order, and dev's initializer
    // passes k to add_device.
    FakeKernel k;
    sim::pm::Device *dev;
    int suspends = 0, resumes = 0;
    int suspend_result = 0, resume_result = 0;
};

// gtest builds a new fixture for each case, so each starts with an unbound device, zero counts and
// a clock of its own.
class Runtime : public ::testing::Test, public Rig
{
};

TEST_F(Runtime, FilesBeforeAndAfterTheDriverBinds)
{
    EXPECT_EQ(file("control"), "auto\n");
    EXPECT_EQ(file("runtime_enabled"), "disabled\n");
    EXPECT_EQ(file("runtime_status"), "unsupported\n");
    EXPECT_EQ(file("runtime_usage"), "0\n");
    EXPECT_EQ(file("autosuspend_delay_ms"), "") << "no autosuspend yet";
    // Without use_autosuspend the delay file exists but reads as empty text, and a write is
    // refused with -EIO.
    EXPECT_EQ(store("autosuspend_delay_ms", "100"), -EIO);
    // A trailing newline is accepted and counted in the answer, hence 3. The hold counts as a
    // usage even with no driver bound and runtime PM still disabled.
    EXPECT_EQ(store("control", "on\n"), 3);
    EXPECT_EQ(file("runtime_enabled"), "disabled & forbidden\n");
    EXPECT_EQ(file("runtime_usage"), "1\n");
    EXPECT_EQ(store("control", "auto"), 4);

    bind(250);
    EXPECT_EQ(file("runtime_enabled"), "enabled\n");
    EXPECT_EQ(file("runtime_status"), "suspended\n") << "a device starts suspended";
    EXPECT_EQ(file("autosuspend_delay_ms"), "250\n");
    // Binding and enabling run no callback: the device is taken to be suspended already.
    EXPECT_EQ(suspends + resumes, 0);
    EXPECT_EQ(store("control", "on"), 2);
    EXPECT_EQ(file("runtime_enabled"), "forbidden\n");
    EXPECT_EQ(sim::pm::find_device(kDir), dev);
    EXPECT_EQ(sim::pm::add_device(k, kDir), dev) << "one device per directory";
}

TEST_F(Runtime, RejectsBadWrites)
{
    bind();
    // The word must match whole and in lower case; only a trailing newline may follow, as other
    // cases show.
    for (const char *w : {"", "of", "ON", "auto on", "1"})
        EXPECT_EQ(store("control", w), -EINVAL) << '"' << w << '"';
    // The whole text must be a number that fits: 12ms has a valid start but trailing letters, and
    // 99999999999 is beyond a 32-bit int.
    for (const char *w : {"", "abc", "12ms", "99999999999"})
        EXPECT_EQ(store("autosuspend_delay_ms", w), -EINVAL) << '"' << w << '"';
    EXPECT_EQ(file("control"), "auto\n");
    EXPECT_EQ(file("autosuspend_delay_ms"), "100\n");
}

enum class Act { Get, Put, On, Auto, Wait };
// One action and the state expected right after it. The resumes and suspends are running totals
// since bind, not the calls made by that step.
struct Step {
    Act act;
    int ms; // Wait
    const char *status;
    int usage, resumes, suspends;
};

// The display driver's pattern: one reference per CRTC switched on, control
// "on" as one more, suspension exactly one delay after the last release.
TEST_F(Runtime, SequenceOfUseAndAutosuspend)
{
    bind(100);
    // The two waits of 99 and 1 ms pin the suspension to exactly 100 ms after the put: one step
    // earlier the device must still be active. A step inserted here shifts the totals of all the
    // rows after it.
    const Step steps[] = {
        {Act::Get, 0, "active", 1, 1, 0}, // a CRTC comes on: resumed at once
        {Act::Put, 0, "active", 0, 1, 0}, // off: active until the delay passes
        {Act::Wait, 99, "active", 0, 1, 0},
        {Act::Wait, 1, "suspended", 0, 1, 1},
        {Act::Get, 0, "active", 1, 2, 1}, // resumed on use
        {Act::Get, 0, "active", 2, 2, 1}, // a second CRTC
        {Act::Put, 0, "active", 1, 2, 1},
        {Act::Wait, 500, "active", 1, 2, 1}, // still held by one
        {Act::Put, 0, "active", 0, 2, 1},
        {Act::Wait, 100, "suspended", 0, 2, 2},
        {Act::On, 0, "active", 1, 3, 2}, // control "on" holds it too
        {Act::Wait, 1000, "active", 1, 3, 2},
        {Act::Get, 0, "active", 2, 3, 2},
        {Act::Put, 0, "active", 1, 3, 2},
        {Act::On, 0, "active", 1, 3, 2}, // "on" again holds nothing more
        {Act::Wait, 1000, "active", 1, 3, 2},
        {Act::Auto, 0, "suspended", 0, 3, 3}, // idle longer than the delay: at once
        {Act::Auto, 0, "suspended", 0, 3, 3},
    };
    int i = 0;
    for (const Step &s : steps) {
        switch (s.act) {
        case Act::Get:
            EXPECT_EQ(dev->get(), 0);
            break;
        case Act::Put:
            dev->put();
            break;
        case Act::On:
            store("control", "on");
            break;
        case Act::Auto:
            store("control", "auto");
            break;
        case Act::Wait:
            k.advance_ms(static_cast<uint64_t>(s.ms));
            break;
        }
        SCOPED_TRACE("step " + std::to_string(i++));
        EXPECT_EQ(file("runtime_status"), std::string(s.status) + "\n");
        EXPECT_EQ(file("runtime_usage"), std::to_string(s.usage) + "\n");
        // The file and the method must give the same count.
        EXPECT_EQ(dev->usage(), s.usage);
        EXPECT_EQ(resumes, s.resumes);
        EXPECT_EQ(suspends, s.suspends);
    }
}

TEST_F(Runtime, EachReleaseRestartsTheDelay)
{
    bind(100);
    ASSERT_EQ(dev->get(), 0);
    dev->put();
    k.advance_ms(60);
    ASSERT_EQ(dev->get(), 0);
    dev->put();
    // With the first put at 0 ms and the second at 60 ms, the clock is now at 120 ms. The first
    // deadline of 100 ms has passed without effect; the suspension is due at 160 ms.
    k.advance_ms(60);
    EXPECT_EQ(dev->status(), Status::Active) << "60 ms after the last release";
    k.advance_ms(40);
    EXPECT_EQ(dev->status(), Status::Suspended);
    // No timer of the earlier release may linger after the suspension.
    EXPECT_EQ(k.pending_timers(), 0u);
}

TEST_F(Runtime, DelayChanges)
{
    bind(100);
    ASSERT_EQ(dev->get(), 0);
    dev->put();
    // A longer delay pushes the suspension back, a negative one holds the device.
    EXPECT_EQ(store("autosuspend_delay_ms", "300\n"), 4);
    // 200 ms is past the old delay of 100 but short of the new 300, so the device is active only
    // if the write moved the pending suspension.
    k.advance_ms(200);
    EXPECT_EQ(dev->status(), Status::Active);
    // A negative delay takes a usage reference of its own, which is why the usage reads 1 though
    // the driver holds none. The next delay that is not negative gives it back.
    EXPECT_EQ(store("autosuspend_delay_ms", "-1"), 2);
    EXPECT_EQ(file("runtime_usage"), "1\n");
    k.advance_ms(5000);
    EXPECT_EQ(dev->status(), Status::Active);
    // The suspension happens inside this write; the clock is not moved again.
    EXPECT_EQ(store("autosuspend_delay_ms", "0"), 1);
    EXPECT_EQ(file("runtime_usage"), "0\n");
    EXPECT_EQ(dev->status(), Status::Suspended) << "a zero delay suspends at once";
    EXPECT_EQ(suspends, 1);
}

TEST_F(Runtime, DisabledDeviceNeitherSuspendsNorResumes)
{
    bind(100);
    ASSERT_EQ(dev->get(), 0);
    dev->put();
    dev->disable();
    k.advance_ms(1000);
    // status() keeps the last real state while disabled, whereas the file reports unsupported.
    EXPECT_EQ(dev->status(), Status::Active);
    EXPECT_EQ(file("runtime_status"), "unsupported\n");
    // Enabling checks for idleness again: 1000 ms have passed since the put against a delay of
    // 100, so the device suspends within this call.
    dev->enable();
    EXPECT_EQ(dev->status(), Status::Suspended) << "idle since long ago";
    dev->disable();
    EXPECT_EQ(dev->get(), -EACCES);
    EXPECT_EQ(dev->usage(), 0) << "a failed get keeps no reference";
    // The one resume is from the first get; the refused one never reached the driver.
    EXPECT_EQ(resumes, 1);
}

TEST_F(Runtime, UnbalancedCallsAreLoggedAndIgnored)
{
    bind(100);
    // The count is at 0 here, so the put leaves it there and logs a line instead of going
    // negative.
    dev->put();
    EXPECT_EQ(dev->usage(), 0);
    dev->enable();
    EXPECT_TRUE(dev->enabled());
    // ElementsAre also fixes the number and order of the lines, so any further log line up to this
    // point fails the case.
    EXPECT_THAT(k.log,
                ::testing::ElementsAre(::testing::HasSubstr("usage count underflow"),
                                       ::testing::HasSubstr("Unbalanced pm_runtime_enable")));
    // Control "on" is no reference of the driver's: a put cannot drop it.
    store("control", "on");
    dev->put();
    EXPECT_EQ(dev->usage(), 1);
}

TEST_F(Runtime, FailedCallbacks)
{
    bind(100);
    resume_result = -EIO;
    EXPECT_EQ(dev->get(), -EIO);
    // A get whose resume fails takes its reference back, so the caller must not pair it with a
    // put.
    EXPECT_EQ(dev->usage(), 0);
    EXPECT_EQ(file("runtime_status"), "error\n");
    EXPECT_EQ(dev->get(), -EINVAL) << "no retry until the error is cleared";
    // Still 1: the second get is refused because of the stored error, without calling the driver.
    EXPECT_EQ(resumes, 1);
}

TEST(RuntimeFailure, BusySuspendStaysActiveOtherFailuresAreErrors)
{
    struct Case {
        int result;
        const char *status;
    };
    for (const Case c :
         {Case{-EBUSY, "active\n"}, Case{-EAGAIN, "active\n"}, Case{-EIO, "error\n"}}) {
        // A new Rig for each result, since a stored error would carry over into the next round.
        Rig t;
        t.bind(10);
        t.suspend_result = c.result;
        ASSERT_EQ(t.dev->get(), 0);
        t.dev->put();
        t.k.advance_ms(10);
        EXPECT_EQ(t.suspends, 1);
        EXPECT_EQ(t.file("runtime_status"), c.status) << c.result;
        // Holds for -EIO too: the error shows in the file, while status() still says active
        // because the suspend did not happen.
        EXPECT_EQ(t.dev->status(), Status::Active);
    }
}

// pm_runtime_force_suspend/resume as a driver's system-sleep callbacks use
// them: the device comes back only if it was in use when it went down.
TEST(RuntimeForced, SystemSleepHelpers)
{
    struct Case {
        const char *what;
        // Brings the device into the starting state. It returns void because ASSERT_EQ needs that,
        // and a failed assertion leaves only the lambda.
        std::function<void(Rig &)> before;
        Status after;
        int suspends, resumes; // callbacks run by force_suspend + force_resume
    };
    const Case cases[] = {
        {"in use", [](Rig &t) { ASSERT_EQ(t.dev->get(), 0); }, Status::Active, 1, 1},
        {"held by control on", [](Rig &t) { t.store("control", "on"); }, Status::Active, 1, 1},
        {"active, unused",
         [](Rig &t) {
             ASSERT_EQ(t.dev->get(), 0);
             // Leaves the device active with a usage of 0 and its 100 ms delay still running, so
             // force_suspend has a pending autosuspend to deal with.
             t.dev->put();
         },
         Status::Suspended, 1, 0},
        {"runtime-suspended", [](Rig &) {}, Status::Suspended, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig t;
        t.bind(100);
        c.before(t);
        // The preparation may already have run callbacks: the case "in use" arrives here with one
        // resume, which must not count below.
        const int s0 = t.suspends, r0 = t.resumes;
        EXPECT_EQ(t.dev->force_suspend(), 0);
        EXPECT_EQ(t.dev->status(), Status::Suspended);
        EXPECT_FALSE(t.dev->enabled());
        // Ten times the delay: a leftover autosuspend would show up as a second suspend in the
        // counts below.
        t.k.advance_ms(1000); // no autosuspend timer runs meanwhile
        // Enables runtime PM again in all cases but calls the resume callback only for a device
        // with a usage above 0, so the active but unused one stays suspended.
        EXPECT_EQ(t.dev->force_resume(), 0);
        EXPECT_TRUE(t.dev->enabled());
        EXPECT_EQ(t.dev->status(), c.after);
        EXPECT_EQ(t.suspends - s0, c.suspends);
        EXPECT_EQ(t.resumes - r0, c.resumes);
    }
}

TEST_F(Runtime, ForcedSuspendFailureKeepsTheDeviceRunning)
{
    bind(100);
    ASSERT_EQ(dev->get(), 0);
    suspend_result = -EIO;
    EXPECT_EQ(dev->force_suspend(), -EIO);
    EXPECT_EQ(dev->status(), Status::Active);
    // force_suspend turns runtime PM off when it succeeds; on failure it must be on again, or
    // later gets would be refused.
    EXPECT_TRUE(dev->enabled());
}

TEST_F(Runtime, UnbindDropsTheDriversReferences)
{
    bind(100);
    ASSERT_EQ(dev->get(), 0);
    ASSERT_EQ(dev->get(), 0);
    store("control", "on");
    // The usage is 3 here, two gets and control "on". Unbinding drops the driver's two and leaves
    // 1.
    dev->unbind();
    EXPECT_EQ(suspends, 1) << "an active device is switched off";
    EXPECT_EQ(file("runtime_usage"), "1\n") << "control \"on\" stays";
    EXPECT_EQ(file("runtime_status"), "unsupported\n");
    EXPECT_EQ(file("autosuspend_delay_ms"), "");
    bind(100);
    // Binding again does not resume the device, even though control "on" still holds a reference.
    EXPECT_EQ(dev->status(), Status::Suspended);
    store("control", "auto");
    EXPECT_EQ(dev->usage(), 0);
}

TEST_F(Runtime, NeverAutosuspendKnob)
{
    bind(100);
    ASSERT_EQ(k.write(knob("never_autosuspend"), "1\n"), 2);
    ASSERT_EQ(dev->get(), 0);
    dev->put();
    k.advance_ms(10000);
    EXPECT_EQ(file("runtime_status"), "active\n");
    EXPECT_EQ(file("runtime_usage"), "0\n");
    // Clearing the knob suspends within the write, as the device has been idle for 10000 ms
    // against a delay of 100.
    EXPECT_EQ(k.write(knob("never_autosuspend"), "0"), 1);
    EXPECT_EQ(file("runtime_status"), "suspended\n");
    EXPECT_EQ(k.write(knob("never_autosuspend"), "2"), -EINVAL);
}

TEST_F(Runtime, UsageOffByOneKnob)
{
    bind(100);
    // Setting the knob adds one reference and resumes the device. A get and put then go from 1 to
    // 2 and back to 1, never to 0, so no autosuspend follows.
    ASSERT_EQ(k.write(knob("usage_off_by_one"), "1"), 1);
    EXPECT_EQ(file("runtime_usage"), "1\n");
    EXPECT_EQ(file("runtime_status"), "active\n");
    ASSERT_EQ(dev->get(), 0);
    EXPECT_EQ(file("runtime_usage"), "2\n");
    dev->put();
    k.advance_ms(1000);
    EXPECT_EQ(file("runtime_usage"), "1\n");
    EXPECT_EQ(file("runtime_status"), "active\n");
    ASSERT_EQ(k.write(knob("usage_off_by_one"), "0"), 1);
    EXPECT_EQ(file("runtime_usage"), "0\n");
    // One full delay after the extra reference is dropped, the device must be down.
    k.advance_ms(100);
    EXPECT_EQ(file("runtime_status"), "suspended\n");
    EXPECT_EQ(k.read(knob("usage_off_by_one")), "0\n");
}

TEST_F(Runtime, LeakOnResumeKnob)
{
    bind(100);
    ASSERT_EQ(k.write(knob("leak_on_resume"), "96"), 2);
    ASSERT_EQ(dev->get(), 0);
    ASSERT_EQ(dev->get(), 0); // already active: no resume, no leak
    dev->put();
    dev->put();
    k.advance_ms(100);
    ASSERT_EQ(dev->get(), 0);
    // Three gets but two resumes, the first one and the one after the autosuspend, and each resume
    // records one leak of the 96 bytes written to the knob.
    ASSERT_EQ(k.leaks.size(), 2u);
    EXPECT_EQ(k.leaks[0].size, 96u);
    EXPECT_EQ(k.leaks[0].module, "zelvan_dp");
    EXPECT_EQ(k.leaks[0].symbol, "zelvan_dp_runtime_resume");
    EXPECT_EQ(k.write(knob("leak_on_resume"), "-1"), -EINVAL);
}

TEST_F(Runtime, KnobsOnlyForDriversWithRuntimeCallbacks)
{
    sim::pm::Device *other = sim::pm::add_device(k, "/sys/devices/platform/other");
    // Empty Ops: no runtime callbacks, so binding creates no knobs. has() is used because read()
    // would fail the check on a missing file.
    other->bind({}, "other_drv", nullptr);
    EXPECT_FALSE(k.has("/sys/kernel/debug/simboard/pm/other_drv/never_autosuspend"));
    bind();
    EXPECT_TRUE(k.has(knob("never_autosuspend")));
}

} // namespace
