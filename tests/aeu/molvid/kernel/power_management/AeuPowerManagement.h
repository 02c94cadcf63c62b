// The AEU's power-management files: runtime PM of the device, the kernel's PM test
// mode and system sleep, the driver's kernel-log lines and the reset widget's mask.
#pragma once

#include <string>

class ZelvanAeuKernelTestFixture;

enum System_PM_Status : int {
    SYS_PM_FREEZER = 0,
    SYS_PM_DEVICES = 1,
    SYS_PM_PLATFORM = 2,
    SYS_PM_NONE = 3,
};

class AeuPowerManagement
{
public:
    bool init(ZelvanAeuKernelTestFixture *fixture);

    bool isRuntimePMEnabled() const;
    int getRuntimePMUsage() const;
    // 0 active, 1 suspended, -1 not ready, -2 unreadable, -3 anything else.
    int getRuntimeStatus() const;
    bool isRuntimePMActive() const { return getRuntimeStatus() == 0; }
    // The autosuspend delay in milliseconds (5000 when unreadable).
    int getAutoSuspendSecond() const;
    // Waits up to the autosuspend delay for the suspended state.
    bool isRuntimePMSuspended() const;

    bool isPMSuspendAvailable() const;
    // The bracketed mode of the PM test file; throws tagged texts.
    void readPMTestSelected(std::string &out) const;
    void savePMTest() { readPMTestSelected(m_OrigPMTest); }
    void writePMTest(const std::string &mode) const;
    // Puts the saved mode back; throws when it does not read back.
    void restorePMTest() const;
    // Selects the stage and reads it back: false unless the kernel took it, so that
    // no suspend runs at a depth nobody asked for.
    bool setPMTest(System_PM_Status status) const;
    bool setPMSuspend() const;

    // The stage's driver lines from the kernel log; a missing one fails the test.
    void checkKernelMessage(System_PM_Status status) const;

    bool hasReset() const;
    unsigned readResetMask() const;
    void writeResetMask(unsigned mask) const;

    static const std::string m_SystemPMStatus;
    static const std::string m_SystemPMTestFile;

private:
    static void findKmg(const char *msg, int timeoutMs);
    static void searchResetPath(const std::string &dir, int depth);

    std::string m_PowerFolder;
    std::string m_OrigPMTest;
    bool m_pm_ready = false;
    static std::string m_ResetPath;
};

// Routes a thrown text: "[e] text" fails the test, "[s] text" skips it, any other
// tag writes nothing; an untagged text fails the test whole.
void messageProcess(const char *msg);
