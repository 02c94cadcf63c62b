// The AEU driver's power management: runtime PM around a compression job, and a job
// across suspend-to-RAM at the freezer, devices and platform depths of the kernel's
// PM test facility.
#include <thread>

#include "AeuKernelJob.h"
#include "AeuKernelSuites.h"
#include "AeuPowerManagement.h"
#include "zelvandp_test_common_kernel_log.h"

namespace
{

// Both queues streaming hold one runtime-PM reference each.
constexpr int kStreamingUsage = 2;

// Common frame of the power tests: run() stores the fixture and its device, then calls the
// subclass's test(). The helpers cut a job into steps, in the order prepare(), streamOn(true),
// finish(), release(), so that a test can look at the power state or suspend the machine between
// them.
class AeuKernelPMTestCase : public ZelvanAeuKernelTestCase
{
public:
    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        if (*fixture == nullptr || (*fixture)->getAeuDev() == nullptr)
            return;
        // Both pointers are set before test() runs, because the helpers use them without a null
        // check.
        f = *fixture;
        dev = f->getAeuDev();
        test();
    }

protected:
    virtual void test() = 0;

    // Runtime tests need the device's power files.
    bool runtimeReady()
    {
        // This has to come before any runtime reading: until init() succeeds, the readers of
        // m_Power give only their not-ready values.
        if (m_Power.init(f))
            return true;
        AeuLog::skip << "runtime pm is not supported!" << std::endl;
        return false;
    }
    // A job made ready: AFBC flags, buffers, formats, request, control, pattern, queue.
    AeuJobBuffers prepare()
    {
        dev->setAfbcFlags(ZELVANDP_BUFFER_FLAG_AFBC);
        AeuJobBuffers job;
        const int fmt = f->getFormat();
        // The text carries no tag, so where messageProcess() catches it, it is reported whole as a
        // failure.
        if (!aeuPrepareJob(*dev, {f->getWidth(), f->getHeight(), fmt, fmt, true, true}, job))
            throw "Failed to allocate the job's buffers";
        return job;
    }
    // The job's end once the stream is on: its completion, both queues dequeued,
    // the stream off.
    void finish()
    {
        dev->fdSelect();
        dev->dequeueBuffers(0);
        dev->dequeueBuffers(1);
        dev->streamOn(false);
    }
    void release()
    {
        dev->freeBufs(0);
        dev->freeBufs(1);
    }
    void checkOutput(ZelvanAeuBuf *dst)
    {
        // A mismatch is only logged, not thrown, so the caller goes on to free its buffers.
        if (aeuCompareWithReference(*dev, dst, afbRA24Quad32x32) != 0)
            AeuLog::fail << "output buffer is wrong!" << std::endl;
    }

    AeuPowerManagement m_Power;
    ZelvanAeuKernelTestFixture *f = nullptr;
    ZelvanAeuDev *dev = nullptr;
};

class AeuKernelRuntimePMEnabledTest : public AeuKernelPMTestCase
{
public:
    const char *desc() override { return "aeu_kernel_runtime_pm_enabled_test"; }
    void test() override
    {
        // runtimeReady() logs the skip itself, and the short circuit keeps a device without power
        // files from being reported as a failure as well.
        if (runtimeReady() && !m_Power.isRuntimePMEnabled())
            AeuLog::fail << "runtime pm is not enabled!" << std::endl;
    }
};

class AeuKernelRuntimePMUsageTest : public AeuKernelPMTestCase
{
public:
    const char *desc() override { return "aeu_kernel_runtime_pm_usage_test"; }
    void test() override
    {
        if (!runtimeReady())
            return;
        // The later checks expect exactly 2 and then 0, which says nothing if the count starts
        // elsewhere. The -1 of an unreadable file ends the test here too.
        if (const int usage = m_Power.getRuntimePMUsage(); usage != 0) {
            AeuLog::fail << "usage should be 0 before stream on [" << usage << "]" << std::endl;
            return;
        }
        try {
            prepare();
            dev->streamOn(true);
            // Read between stream on and finish(), while both queues stream. If only one queue had
            // taken its reference, the count would be 1 and be logged, but the job is still
            // completed so that the stream goes off and the buffers are freed.
            if (const int usage = m_Power.getRuntimePMUsage(); usage != kStreamingUsage)
                AeuLog::fail << "usage should be " << kStreamingUsage << " after stream on [" << usage
                             << "]" << std::endl;
            finish();
            // Both references must be gone as soon as the stream is off, so the count is read
            // without waiting, unlike the suspended state, which may follow only after the
            // autosuspend delay.
            if (const int usage = m_Power.getRuntimePMUsage(); usage != 0)
                AeuLog::fail << "usage should be 0 after stream off [" << usage << "]" << std::endl;
            release();
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
    }
};

class AeuKernelRuntimePMActiveTest : public AeuKernelPMTestCase
{
public:
    const char *desc() override { return "aeu_kernel_runtime_pm_active_test"; }
    void test() override
    {
        if (!runtimeReady())
            return;
        try {
            prepare();
            dev->streamOn(true);
            // Only status 0 passes; a suspended device and the negative error values all fail
            // here.
            if (!m_Power.isRuntimePMActive())
                AeuLog::fail << "expect runtime pm status is active, but not!" << std::endl;
            finish();
            release();
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
    }
};

// One job between two suspended checks; with `verify`, the output compared too.
class AeuKernelRuntimePMSuspendedTest : public AeuKernelPMTestCase
{
public:
    const char *desc() override { return "aeu_kernel_runtime_pm_suspended_test"; }
    void test() override
    {
        if (!runtimeReady())
            return;
        try {
            round(false);
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
    }

protected:
    // The first check runs with the job prepared but not streaming, so preparing it must not keep
    // the device awake. Each check may wait out the autosuspend delay. The picture is compared
    // only after the second one, when the device has had its time to suspend.
    void round(bool verify)
    {
        AeuJobBuffers job = prepare();
        if (!m_Power.isRuntimePMSuspended())
            AeuLog::fail << "expect runtime pm status is suspended before stream on, but not!" << std::endl;
        dev->streamOn(true);
        finish();
        if (!m_Power.isRuntimePMSuspended())
            AeuLog::fail << "expect runtime pm status is suspended after stream off, but not!" << std::endl;
        if (verify) {
            checkOutput(job.dst);
            dev->requestBuffers(true);
        }
        release();
    }
};

class AeuKernelRuntimePMSuspendResumeTest : public AeuKernelRuntimePMSuspendedTest
{
public:
    const char *desc() override { return "aeu_kernel_runtime_pm_suspended_resume_test"; }
    void test() override
    {
        if (!runtimeReady())
            return;
        // The second round follows directly on a completed job and suspend, so its job shows
        // whether the device works again after being resumed. A throw ends the test, with the
        // round number logged in front of the message.
        for (int r = 1; r <= 2; ++r) {
            try {
                round(true);
            } catch (...) {
                AeuLog::fail << "Round: " << r << " ";
                aeuReportThrown(std::current_exception());
                return;
            }
        }
    }
};

// A job across suspend-to-RAM, started before (streamOnFirst) or after the suspend.
class AeuKernelPMSystemSuspendTest : public AeuKernelPMTestCase
{
public:
    AeuKernelPMSystemSuspendTest(bool streamOnFirst, const char *name)
        : streamOnFirst(streamOnFirst), name(name)
    {
    }
    const char *desc() override { return name; }
    void test() override
    {
        // m_Power.init() is not called here: the sleep files and the reset mask lie outside the
        // device's power folder, and nothing this test uses reads that folder.
        if (!m_Power.isPMSuspendAvailable()) {
            AeuLog::skip << "system pm suspend is not available!" << std::endl;
            return;
        }
        // Saved before anything is changed, and put back on every way out.
        try {
            // A kernel without the pm_test file throws a text tagged as a skip, and an unparsable
            // file one tagged as a failure. Either way the test ends before the mask or the mode
            // has been touched.
            m_Power.savePMTest();
        } catch (const char *text) {
            messageProcess(text);
            return;
        }
        const unsigned oldMask = m_Power.readResetMask();
        // The platform stage looks for a log line that names mask 7, so the widget must hold 7
        // before the cycles start. Without a widget this does nothing.
        m_Power.writeResetMask(7);
        try {
            // The stages go from the shallowest to the deepest. A throw from one cycle leaves out
            // the remaining ones, but the restoring below still runs.
            for (System_PM_Status stage : {SYS_PM_FREEZER, SYS_PM_DEVICES, SYS_PM_PLATFORM})
                cycle(stage);
        } catch (const char *text) {
            messageProcess(text);
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
        try {
            // This has a try block of its own so that a mode that cannot be put back does not
            // prevent the old mask from being written.
            m_Power.restorePMTest();
        } catch (const char *text) {
            messageProcess(text);
        }
        m_Power.writeResetMask(oldMask);
    }

private:
    void cycle(System_PM_Status stage)
    {
        // With "none" selected, the suspend request would start a real sleep, and this test
        // arranges no wake-up. In a test stage the kernel stops at the chosen depth and resumes by
        // itself. Throwing before prepare() also means that no buffers are held yet.
        if (!m_Power.setPMTest(stage))
            throw "[e] pm_test did not take the requested stage; not suspending";
        AeuJobBuffers job = prepare();
        if (streamOnFirst)
            dev->streamOn(true);
        // Only this cycle's lines may count: a stale one from an earlier cycle would
        // pass the check for a step that never ran.
        zelvandp_test_common_flush_kmsg();
        // The write to the state file returns only once the system has resumed, so the lines of
        // both the way down and the way up can be searched for right after it. A failed suspend is
        // logged and the job is still carried to its end.
        if (!m_Power.setPMSuspend())
            AeuLog::fail << "Suspend fail!" << std::endl;
        m_Power.checkKernelMessage(stage);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // In this variant the device gets its first work after the resume; in the other, the job
        // was started before the suspend and must still deliver a correct picture.
        if (!streamOnFirst)
            dev->streamOn(true);
        finish();
        checkOutput(job.dst);
        dev->requestBuffers(true);
        release();
    }

    bool streamOnFirst;
    // Only the pointer is kept, so the text must outlive the test; the suite passes string
    // literals.
    const char *name;
};

} // namespace

zelvan_utf_suite *aeuKernelPMCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                         zelvan_utf_suite *previous)
{
    return aeuCreateSuite(
        pool, results, previous, "aeu_kernel_power_management_test",
        {new (std::nothrow) AeuKernelRuntimePMEnabledTest(), new (std::nothrow) AeuKernelRuntimePMUsageTest(),
         new (std::nothrow) AeuKernelRuntimePMActiveTest(), new (std::nothrow) AeuKernelRuntimePMSuspendedTest(),
         new (std::nothrow) AeuKernelRuntimePMSuspendResumeTest(),
         new (std::nothrow) AeuKernelPMSystemSuspendTest(true, "aeu_kernel_system_pm_suspend_stream_on_test"),
         new (std::nothrow) AeuKernelPMSystemSuspendTest(false, "aeu_kernel_system_pm_suspend_stream_off_test")});
}
