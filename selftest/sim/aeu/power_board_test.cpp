// The AEU's module, power management and knobs, as the AEU tests reach them: rmmod and
// insmod through the shell, the device's power files around a job, a system sleep at
// each test depth with the driver's kernel-log lines, and every fault knob.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pm/board_helpers.h"
#include "aeu_device.h"
#include "simafbc/afbc.h"

namespace
{

using namespace aeutest;
using pmboard::drain_kmsg;
using pmboard::find_widget;
using pmboard::wait_for;
using ::testing::HasSubstr;
using ::testing::Not;

// A 32x32 RA24 job set up up to the queued buffers; run() streams, waits, dequeues.
struct Prepared {
    // Only a reference, so the Dev must be declared before the job and outlive it.
    Dev &d;
    // The source is 32 x 32 pixels of 4 bytes, 4096. The destination is 128 x 32 x 4 = 16384 bytes
    // and 1024 more, 17408; the same sizes are repeated in the format, queue and decode calls.
    DmaBuf src{4096}, dst{17408};
    std::vector<uint8_t> picture;

    explicit Prepared(Dev &dev, uint64_t modifier = kAfbc16) : d(dev)
    {
        // i >> 7 is the row, at 128 bytes each, and keeps rows from repeating. Row 2 starts at i =
        // 256, where 256 * 7 = 1792 is 0 modulo 256; the added 2 makes it differ from row 0.
        for (size_t i = 0; i < 4096; ++i)
            src.map[i] = static_cast<uint8_t>(i * 7 + (i >> 7));
        // The expected pixels are kept apart from the buffer shared with the device.
        picture.assign(src.map, src.map + 4096);
        // One entry per vector selects the single-planar type that the reqbufs and queue calls
        // below use. Formats come before reqbufs, since a V4L2 driver may refuse to change them
        // once buffers exist.
        EXPECT_EQ(d.set_source(fc("RA24"), 32, 32, {128}, {4096}), 0);
        EXPECT_EQ(d.set_destination(fc("RA24"), 128, 32, 17408), 0);
        EXPECT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT, 1), 0);
        EXPECT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE, 1), 0);
        EXPECT_EQ(d.set_modifier(modifier), 0);
        EXPECT_EQ(d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_OUTPUT, 0, {{src.fd}, {4096}, {}}), 0);
        EXPECT_EQ(d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, {{dst.fd}, {17408}, {}}), 0);
    }
    int stream(bool on) const
    {
        // Both queues are switched even if the first call fails; the first error is the one
        // returned.
        const int a = d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT, on);
        const int b = d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, on);
        return a ? a : b;
    }
    // Waits for the job and dequeues both buffers; the capture buffer's record.
    v4l2_buffer finish(int ms = 5000) const
    {
        v4l2_buffer b{};
        // The default of 5 s leaves ample room for the 300 ms job of the sleep test. A timeout is
        // not fatal: the dequeues still run and, on this non-blocking descriptor, report EAGAIN.
        // Streaming stays on afterwards, so a caller that needs the queues stopped calls
        // stream(false).
        EXPECT_TRUE(d.readable(ms));
        EXPECT_EQ(d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_OUTPUT, 0, {{src.fd}, {4096}, {}}), 0);
        EXPECT_EQ(d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, {{dst.fd}, {17408}, {}}, &b),
                  0);
        return b;
    }
    bool output_right() const
    {
        // Decodes into a fresh image and compares the whole plane with the saved picture. The
        // modifier is fixed to kAfbc16, so this suits jobs prepared with the default one. The 96
        // in the crop and the 32 visible columns make up the destination width of 128.
        simafbc::LinearImage out = simafbc::LinearImage::make(fc("RA24"), 32, 32);
        return simafbc::decode({dst.map, 17408}, fc("AB24"), kAfbc16, {32, 32, {0, 0, 96, 0}},
                               out.mutable_view()) == 0 &&
               out.planes[0] == picture;
    }
};

TEST(AeuModule, UnloadAndLoad)
{
    {
        // The inner scope closes the device before the second rmmod, which is expected to succeed
        // only because no open file holds the module any longer.
        Dev d;
        ASSERT_GE(d.fd, 0);
        const simtest::Shell busy = simtest::run("rmmod zelvan_aeu");
        EXPECT_EQ(busy.status, 1);
        EXPECT_THAT(busy.output, HasSubstr("in use"));
    }
    ASSERT_EQ(simtest::run("rmmod zelvan_aeu").status, 0);
    EXPECT_EQ(find_entry(), "");
    EXPECT_THAT(read_file("/proc/modules"), Not(HasSubstr("zelvan_aeu")));
    errno = 0;
    // ENODEV rather than ENOENT: the node's path still resolves, but no device answers behind it.
    EXPECT_LT(::open("/dev/video0", O_RDWR | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENODEV);
    // Read through the platform device, because power_dir() needs the video entry that has just
    // gone.
    EXPECT_EQ(word(std::string("/sys/devices/platform/QEVH5020:00/power/runtime_enabled")), "disabled");
    ASSERT_EQ(simtest::run("insmod /zelvan-aeu.ko").status, 0);
    EXPECT_EQ(find_entry(), "video0");
    // A whole job with its output decoded shows that the reloaded driver works, beyond merely
    // registering its entry.
    Dev d;
    Prepared job(d);
    ASSERT_EQ(job.stream(true), 0);
    job.finish();
    EXPECT_TRUE(job.output_right());
}

TEST(AeuModule, Knobs)
{
    {
        // Gives the same refusal as an open file, though no Dev exists here. The knob's scope has
        // to end before the rmmod that must succeed.
        Knob hold("hold_module", "1");
        const simtest::Shell r = simtest::run("rmmod zelvan_aeu");
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.output, HasSubstr("in use"));
    }
    ASSERT_EQ(simtest::run("rmmod zelvan_aeu").status, 0);
    {
        // 5 is EIO on Linux, whose message is the "Input/output error" looked for in the output.
        // The failed load must also leave no video entry behind.
        Knob fail("fail_insmod", "5");
        const simtest::Shell r = simtest::run("insmod /zelvan-aeu.ko");
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.output, HasSubstr("Input/output error"));
        EXPECT_EQ(find_entry(), "");
    }
    // Loads the module for real once the knob's scope is over, so that tests running later find
    // the device.
    EXPECT_EQ(simtest::run("insmod /zelvan-aeu.ko").status, 0);
    EXPECT_EQ(find_entry(), "video0");
}

// Runtime PM as the AEU tests read it: usage 0 while open and configured, one
// reference per streaming queue, active while streaming, suspended after the delay.
TEST(AeuPower, RuntimeSequence)
{
    const std::string p = power_dir();
    EXPECT_EQ(word(p + "runtime_enabled"), "enabled");
    const int delay = number(p + "autosuspend_delay_ms");
    // Also catches the -1 that number() returns for an unreadable value, before the delay is used
    // in the waits.
    ASSERT_GT(delay, 0);
    ASSERT_LE(delay, 500);
    // An earlier test may have left the device active, so the wait covers the autosuspend delay
    // with a second to spare.
    EXPECT_TRUE(wait_for([&] { return word(p + "runtime_status") == "suspended"; }, delay + 1000));
    Dev d;
    // Sets formats, allocates and queues buffers; the checks after it show that none of this takes
    // a runtime reference.
    Prepared job(d);
    EXPECT_EQ(number(p + "runtime_usage"), 0);
    EXPECT_EQ(word(p + "runtime_status"), "suspended");
    // The queues are started one by one, not through job.stream(), so that the count can be read
    // in between.
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT, true), 0);
    EXPECT_EQ(number(p + "runtime_usage"), 1);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, true), 0);
    EXPECT_EQ(number(p + "runtime_usage"), 2);
    EXPECT_EQ(word(p + "runtime_status"), "active");
    job.finish();
    ASSERT_EQ(job.stream(false), 0);
    // The references go at once with STREAMOFF, while the suspended status follows only after the
    // delay and has to be waited for.
    EXPECT_EQ(number(p + "runtime_usage"), 0);
    EXPECT_TRUE(wait_for([&] { return word(p + "runtime_status") == "suspended"; }, delay + 1000));
    EXPECT_TRUE(job.output_right());

    // Closing a streaming context drops its references.
    {
        Dev e;
        // Never finished or stopped: leaving the scope releases the job's buffers first, then
        // closes the device with both queues still streaming.
        Prepared again(e);
        ASSERT_EQ(again.stream(true), 0);
        EXPECT_EQ(number(p + "runtime_usage"), 2);
    }
    EXPECT_EQ(number(p + "runtime_usage"), 0);
}

// A system sleep at each test depth: the driver's lines in the order the AEU tests read
// them (the reset widget's line between them at the platform depth), and a job in
// flight finishes after the resume with its output right.
TEST(AeuPower, SystemSleepKeepsTheJob)
{
    const std::string w = find_widget("/sys/devices");
    ASSERT_FALSE(w.empty());
    // The value comes back in the "Conducting reset with mask 7" line expected at the platform
    // depth.
    ASSERT_EQ(write_file(w + "/mask", "7"), 0);
    struct Stage {
        const char *mode;
        // Kept in the order in which they must appear in the log; lines in between are allowed.
        std::vector<std::string> lines;
    } stages[] = {
        {"freezer",
         {"zelvan_aeu_sys_pm_notifier: PM_SUSPEND_PREPARE", "zelvan_aeu_sys_pm_notifier: PM_POST_SUSPEND"}},
        {"devices", {"zelvan_aeu_sys_pm_suspend", "zelvan_aeu_sys_pm_complete"}},
        {"platform",
         {"zelvan_aeu_sys_pm_suspend_late", "Conducting reset with mask 7",
          "zelvan_aeu_sys_pm_resume_early"}},
    };
    for (const Stage &s : stages) {
        SCOPED_TRACE(s.mode);
        Dev d;
        Prepared job(d);
        // With pm_test set, the kernel goes down only to this depth and then resumes by itself, so
        // the write of "mem" below returns without a wakeup source.
        ASSERT_EQ(write_file("/sys/power/pm_test", s.mode), 0);
        // The job is on the hardware, its interrupt not yet raised, when the sleep starts.
        drain_kmsg();
        {
            // 300000 us is 0.3 s, long enough for the sleep to begin while the job is running.
            Knob slow("job_time_us", "300000");
            ASSERT_EQ(job.stream(true), 0);
            ASSERT_EQ(write_file("/sys/power/state", "mem"), 0);
        }
        // The write to /sys/power/state returns after the resume, so the lines of both directions
        // are there to read.
        const std::string log = drain_kmsg();
        size_t at = 0;
        for (const std::string &line : s.lines) {
            // Each search starts behind the previous match, which enforces the order. A missing
            // line leaves the position alone, so the lines after it are still checked.
            const size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << log;
            at = found == std::string::npos ? at : found + line.size();
        }
        job.finish();
        EXPECT_TRUE(job.output_right());
        EXPECT_EQ(job.stream(false), 0);
    }
    // After the reset the driver programmed the block again.
    Dev d;
    v4l2_dbg_register r{};
    r.reg = 0x900000009ull; // AEU_AES_IRQ_MASK
    ASSERT_EQ(d.call(VIDIOC_DBG_G_REGISTER, &r), 0);
    EXPECT_EQ(r.val, 1u);
    // Both settings outlive the test; left in place, pm_test would affect the next sleep and the
    // mask the next reset.
    write_file("/sys/power/pm_test", "none");
    write_file(w + "/mask", "0");
}

TEST(AeuKnobs, OutputAndCalls)
{
    {
        // The reference run ends before the corruption knobs are set, and its job stays in scope
        // so that its output is there for the comparison.
        Dev e;
        Prepared clean(e);
        ASSERT_EQ(clean.stream(true), 0);
        clean.finish();
        Knob bytes("corrupt_bytes", "3");
        Knob offset("corrupt_offset", "1030");
        Dev d;
        Prepared job(d);
        ASSERT_EQ(job.stream(true), 0);
        job.finish();
        EXPECT_FALSE(job.output_right());
        // Exactly those bytes differ from a clean run's.
        std::vector<size_t> differ;
        // Compares the whole buffer, so stray changes elsewhere show too: 3 bytes from offset 1030
        // must give exactly 1030, 1031 and 1032.
        for (size_t i = 0; i < 17408; ++i)
            if (job.dst.map[i] != clean.dst.map[i])
                differ.push_back(i);
        EXPECT_THAT(differ, ::testing::ElementsAre(1030, 1031, 1032));
    }
    {
        // A stalled job completes once the stall is lifted.
        Dev d;
        Prepared job(d);
        {
            Knob stall("never_complete", "1");
            ASSERT_EQ(job.stream(true), 0);
            // 200 ms without POLLIN, then EAGAIN from the dequeue, show the job still pending
            // rather than failed. The buffers stay queued, so finish() can collect them after the
            // knob's scope.
            EXPECT_FALSE(d.readable(200));
            EXPECT_EQ(
                d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, {{job.dst.fd}, {17408}, {}}),
                EAGAIN);
        }
        job.finish();
        EXPECT_TRUE(job.output_right());
    }
    Dev d;
    {
        // 16 is EBUSY on Linux, the errno expected from the call.
        Knob fmt("fail_s_fmt", "16");
        EXPECT_EQ(d.set_source(fc("RA24"), 32, 32, {128}, {4096}), EBUSY);
    }
    {
        // The call succeeds but hands back 32 + 2 = 34 as the width; the height must stay as
        // asked.
        Knob width("s_fmt_width_delta", "2");
        v4l2_format f{};
        ASSERT_EQ(d.set_source(fc("RA24"), 32, 32, {128}, {4096}, &f), 0);
        EXPECT_EQ(f.fmt.pix.width, 34u);
        EXPECT_EQ(f.fmt.pix.height, 32u);
    }
    {
        Knob q("fail_qbuf", "12");
        // Sets the plain 32-wide format again after the altered one, and allocates a buffer, so
        // that the QBUF gets as far as the injected error: 12 is ENOMEM.
        ASSERT_EQ(d.set_source(fc("RA24"), 32, 32, {128}, {4096}), 0);
        ASSERT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT, 1), 0);
        DmaBuf src(4096);
        EXPECT_EQ(d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_OUTPUT, 0, {{src.fd}, {4096}, {}}), ENOMEM);
    }
}

TEST(AeuKnobs, PowerAndLog)
{
    const std::string p = power_dir();
    const std::string pm = "/sys/kernel/debug/simboard/pm/zelvan_aeu/";
    {
        Knob drop("drop_kmsg", "zelvan_aeu_sys_pm_complete");
        ASSERT_EQ(write_file("/sys/power/pm_test", "devices"), 0);
        drain_kmsg();
        ASSERT_EQ(write_file("/sys/power/state", "mem"), 0);
        const std::string log = drain_kmsg();
        // The suspend line must still be there: it proves that the sleep took place and that only
        // the named line was dropped.
        EXPECT_THAT(log, HasSubstr("zelvan_aeu_sys_pm_suspend"));
        EXPECT_THAT(log, Not(HasSubstr("zelvan_aeu_sys_pm_complete")));
        write_file("/sys/power/pm_test", "none");
    }
    ASSERT_EQ(write_file(pm + "usage_off_by_one", "1"), 0);
    // Nothing is streaming here, so the reading of 1 comes from the knob alone; clearing it must
    // bring back 0.
    EXPECT_EQ(number(p + "runtime_usage"), 1);
    ASSERT_EQ(write_file(pm + "usage_off_by_one", "0"), 0);
    EXPECT_EQ(number(p + "runtime_usage"), 0);
    ASSERT_EQ(write_file(pm + "never_autosuspend", "1"), 0);
    {
        // Runs a job so that the device is active when it falls idle; otherwise it could already
        // be suspended and the knob would show nothing.
        Dev d;
        Prepared job(d);
        ASSERT_EQ(job.stream(true), 0);
        job.finish();
        ASSERT_EQ(job.stream(false), 0);
    }
    const int delay = number(p + "autosuspend_delay_ms");
    // Has to wait out the full time, the delay and 300 ms, before it can conclude that no suspend
    // came.
    EXPECT_FALSE(wait_for([&] { return word(p + "runtime_status") == "suspended"; }, delay + 300));
    ASSERT_EQ(write_file(pm + "never_autosuspend", "0"), 0);
    // Clearing the knob must let the pending suspend happen, which also leaves the device idle for
    // later tests.
    EXPECT_TRUE(wait_for([&] { return word(p + "runtime_status") == "suspended"; }, delay + 1000));
}

} // namespace
