// System sleep: /sys/power/state and pm_test, the suspend statistics, and the
// cycle that a write of "mem" runs synchronously through the devices' callbacks.
//
// The writer holds the kernel lock for the whole cycle, so every other system
// call, timer and driver thread waits until the system is back: that is the
// freezer.
#include <cstdio>
#include <span>

#include "kernel/pm/core.h"
#include "kernel/pm/text.h"

namespace sim::pm
{
namespace
{

// Runs a simulated system sleep inside the write to /sys/power/state. enter_sleep() tells the
// notifiers, passes the freeze step and hands over to suspend_devices(), which takes the devices
// down through the levels of kSteps and straight back up in reverse. The Core held here is shared
// by all of it: pm_test limits the depth, the fail knob makes one step fail, and the statistics
// record the outcome. init() must run first, because core() dereferences this pointer unchecked.
std::unique_ptr<Core> g_core;

// pm_test levels as the file lists them, deepest sleep first.
constexpr const char *kTestWords[] = {"none",     "core",    "processors",
                                      "platform", "devices", "freezer"};
// Positions in kTestWords; they must move with the words there.
constexpr int kTestFreezer = 5, kTestDevices = 4;

// The levels of device callbacks a suspend goes through, each with the step
// that undoes it (a null resume callback is "complete").
using Callback = std::function<int()> Ops::*;
struct Step {
    const char *down, *up;
    Callback down_cb, up_cb;
    // Pointers to the counters to raise, so one loop can serve each level. up_failed is null where
    // undoing cannot report an error.
    int Stats::*down_failed;
    int Stats::*up_failed;
};
// The order is the suspend order, and levels_for() counts from the top: 2 means prepare and
// suspend only.
const Step kSteps[] = {
    {"prepare", "complete", &Ops::prepare, nullptr, &Stats::failed_prepare, nullptr},
    {"suspend", "resume", &Ops::suspend, &Ops::resume, &Stats::failed_suspend,
     &Stats::failed_resume},
    {"suspend_late", "resume_early", &Ops::suspend_late, &Ops::resume_early,
     &Stats::failed_suspend_late, &Stats::failed_resume_early},
    {"suspend_noirq", "resume_noirq", &Ops::suspend_noirq, &Ops::resume_noirq,
     &Stats::failed_suspend_noirq, &Stats::failed_resume_noirq},
};

// How many levels of device callbacks the selected pm_test lets run.
int levels_for(int test_level)
{
    // Freezer stops before the devices and devices runs two levels. The other four settings,
    // "none" included, run all four.
    return test_level == kTestFreezer ? 0 : test_level == kTestDevices ? 2 : 4;
}

void record_failure(Core &c, const std::string &dev, const char *step, int err)
{
    // Holds only the latest failure: a resume that fails while a failed suspend is unwound
    // replaces the suspend's entry. Counters are left to the callers.
    c.stats.last_failed_dev = dev;
    c.stats.last_failed_step = step;
    c.stats.last_failed_errno = err;
}

void notify(Core &c, SleepEvent e)
{
    auto copy = c.notifiers; // a notifier may remove itself
    // Walking the copy also means that a notifier removed during this round is still called in it,
    // and one added waits for the next event.
    for (auto &[id, fn] : copy)
        fn(e);
}

// Undoes one level on `done` (in suspend order), last suspended first.
void undo_level(Core &c, const Step &s, std::span<DeviceImpl *const> done)
{
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        Ops &o = (*it)->ops();
        int r = 0;
        // The complete callback returns nothing, so r stays 0 and the null up_failed of this level
        // is never dereferenced.
        if (!s.up_cb) {
            if (o.complete)
                o.complete();
        } else if (auto &fn = o.*s.up_cb) {
            r = fn();
        }
        // A failed resume is counted and logged, but the remaining devices are still brought up
        // and the result of the cycle does not change.
        if (r) {
            ++(c.stats.*s.up_failed);
            record_failure(c, (*it)->name(), s.up, r);
            (*it)->log(3, std::string("PM: failed to ") + s.up + ": error " + std::to_string(r));
        }
    }
}

// Takes all devices through one level before starting the next. On an error it undoes what was
// done and returns the error; otherwise it wakes everything again and returns 0.
int suspend_devices(Core &c, int levels)
{
    std::vector<DeviceImpl *> order; // children and late comers first
    for (auto it = c.devices.rbegin(); it != c.devices.rend(); ++it)
        order.push_back(it->get());
    for (int l = 0; l < levels; ++l) {
        const Step &s = kSteps[l];
        int err = 0;
        // Counts the devices that passed this level. If the third one fails, done is 2: the first
        // two are undone at this level, the failing one is not.
        size_t done = 0;
        std::string who;
        // The fault is used up when it strikes. One set for a level that pm_test does not reach
        // stays armed for a later cycle.
        if (c.fail_step == s.down) {
            // Injected: the first device with a callback at this level refuses.
            c.fail_step.clear();
            // No callback ran at this level, so done stays 0 and only the earlier levels are
            // undone.
            err = -EIO;
            for (DeviceImpl *d : order)
                if (d->ops().*s.down_cb) {
                    who = d->name();
                    break;
                }
        } else {
            for (; done < order.size(); ++done) {
                auto &fn = order[done]->ops().*s.down_cb;
                if (fn && (err = fn()) != 0) {
                    who = order[done]->name();
                    break;
                }
            }
        }
        if (err) {
            ++(c.stats.*s.down_failed);
            record_failure(c, who, s.down, err);
            c.k.printk(3, "PM: Device " + (who.empty() ? std::string("(none)") : who) +
                              " failed to " + s.down + ": error " + std::to_string(err));
            undo_level(c, s, std::span(order.data(), done));
            // Every device passed the earlier levels, so these are undone for the whole list, the
            // failing device included.
            for (int u = l - 1; u >= 0; --u)
                undo_level(c, kSteps[u], order);
            return err;
        }
    }
    if (c.test_level != 0)
        c.k.printk(6, "PM: suspend debug: Waiting for 0 second(s).");
    for (int u = levels - 1; u >= 0; --u)
        undo_level(c, kSteps[u], order);
    return 0;
}

int enter_sleep(Core &c, std::string_view state)
{
    // Turns away a second cycle started from within this one, by a notifier or a device callback.
    // The refusal is not counted in the statistics.
    if (c.sleeping)
        return -EBUSY;
    c.sleeping = true;
    Kernel &k = c.k;
    // The state written changes only this message; "mem" and "freeze" then take the same path.
    k.printk(6, std::string("PM: suspend entry (") + (state == "mem" ? "deep" : "s2idle") + ")");
    notify(c, SleepEvent::SuspendPrepare);
    int err = 0;
    // A failed freeze leaves the devices untouched.
    if (c.fail_step == "freeze") {
        c.fail_step.clear();
        err = -EBUSY;
        ++c.stats.failed_freeze;
        record_failure(c, "", "freeze", err);
        k.printk(3, "Freezing user space processes failed after 0.001 seconds (1 tasks refusing "
                    "to freeze, wq_busy=0):");
    } else {
        k.printk(6, "Freezing user space processes completed (elapsed 0.001 seconds)");
        if (c.test_level == kTestFreezer)
            k.printk(6, "PM: suspend debug: Waiting for 0 second(s).");
        else
            err = suspend_devices(c, levels_for(c.test_level));
        k.printk(6, "Restarting tasks ... done.");
    }
    // Sent after failures as well, so whatever a notifier did on SuspendPrepare can be undone.
    notify(c, SleepEvent::PostSuspend);
    // A cycle counts as failed only for a freeze or suspend error. Errors while resuming show up
    // in the failed_resume counters alone.
    if (err)
        ++c.stats.fail;
    else
        ++c.stats.success;
    k.printk(6, "PM: suspend exit");
    c.sleeping = false;
    return err;
}

std::string stats_text(const Stats &s)
{
    // snprintf cuts longer text off at 1023 characters, so a very long device name would lose the
    // end of the report.
    char b[1024];
    std::snprintf(b, sizeof b,
                  "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\n"
                  "failed_suspend: %d\nfailed_suspend_late: %d\nfailed_suspend_noirq: %d\n"
                  "failed_resume: %d\nfailed_resume_early: %d\nfailed_resume_noirq: %d\n"
                  "failures:\n  last_failed_dev:\t%s\n  last_failed_errno:\t%d\n"
                  "  last_failed_step:\t%s\n",
                  s.success, s.fail, s.failed_freeze, s.failed_prepare, s.failed_suspend,
                  s.failed_suspend_late, s.failed_suspend_noirq, s.failed_resume,
                  s.failed_resume_early, s.failed_resume_noirq, s.last_failed_dev.c_str(),
                  s.last_failed_errno, s.last_failed_step.c_str());
    return b;
}

} // namespace

Core &core()
{
    return *g_core;
}

// Creates the control files. Their handlers keep a reference to `c`, which must therefore outlive
// them.
void add_sleep_files(Core &c)
{
    Kernel &k = c.k;
    k.mkdir_p("/sys/power", nullptr);
    k.add_attr("/sys/power/state",
               {[] { return std::string("freeze mem\n"); },
                [&c](std::string_view t) -> long {
                    const std::string_view w = trimmed(t);
                    if (w != "mem" && w != "freeze")
                        return -EINVAL;
                    // The write returns only once the system is back, with the cycle's error or
                    // the full length written.
                    const int r = enter_sleep(c, w);
                    return r < 0 ? r : static_cast<long>(t.size());
                }},
               nullptr, 0644);
    k.add_attr("/sys/power/pm_test",
               {[&c] {
                    std::string out;
                    for (int i = 0; i < static_cast<int>(std::size(kTestWords)); ++i) {
                        if (i)
                            out += ' ';
                        // Brackets mark the current level: with test_level 4 the file reads "none
                        // core processors platform [devices] freezer".
                        out += i == c.test_level ? "[" + std::string(kTestWords[i]) + "]"
                                                 : kTestWords[i];
                    }
                    return out + "\n";
                },
                [&c](std::string_view t) -> long {
                    const std::string_view w = trimmed(t);
                    for (int i = 0; i < static_cast<int>(std::size(kTestWords)); ++i)
                        if (w == kTestWords[i]) {
                            // Stays in force for later cycles until another word is written; an
                            // unknown word leaves it unchanged.
                            c.test_level = i;
                            return static_cast<long>(t.size());
                        }
                    return -EINVAL;
                }},
               nullptr, 0644);
    k.add_attr("/sys/kernel/debug/suspend_stats", {[&c] { return stats_text(c.stats); }, nullptr},
               nullptr, 0444);
    // Knob: the next suspend fails at this step.
    k.add_attr(std::string(kKnobDir) + "/pm/suspend_fail",
               {[&c] { return (c.fail_step.empty() ? std::string("none") : c.fail_step) + "\n"; },
                [&c](std::string_view t) -> long {
                    const std::string_view w = trimmed(t);
                    if (w == "none") {
                        c.fail_step.clear();
                        return static_cast<long>(t.size());
                    }
                    bool known = w == "freeze";
                    // Only the names of the downward steps count, so "resume" or "complete" is
                    // refused with -EINVAL.
                    for (const Step &s : kSteps)
                        known |= w == s.down;
                    if (!known)
                        return -EINVAL;
                    c.fail_step = std::string(w);
                    return static_cast<long>(t.size());
                }},
               nullptr, 0644);
}

void init(Kernel &k)
{
    g_core = std::make_unique<Core>(k);
    add_sleep_files(*g_core);
}

Device *add_device(Kernel &k, const std::string &dir)
{
    // One device per directory: adding a known one returns the existing object with its state.
    if (Device *d = find_device(dir))
        return d;
    // The list order decides the sleep order, as suspend_devices() walks it backwards: parents
    // have to be added before their children. Each object has its own allocation, so returned
    // pointers survive growth of the list.
    core().devices.push_back(std::make_unique<DeviceImpl>(k, dir));
    return core().devices.back().get();
}

Device *find_device(const std::string &dir)
{
    // Compares the path as text, so the same directory spelled with a trailing slash is not found.
    for (auto &d : core().devices)
        if (d->dir() == dir)
            return d.get();
    return nullptr;
}

int add_notifier(std::function<void(SleepEvent)> fn)
{
    Core &c = core();
    c.notifiers.emplace(c.next_notifier, std::move(fn));
    // The number just used is returned and then advanced, so an id is not handed out again after
    // its notifier is removed.
    return c.next_notifier++;
}

void remove_notifier(int id)
{
    core().notifiers.erase(id);
}

} // namespace sim::pm
