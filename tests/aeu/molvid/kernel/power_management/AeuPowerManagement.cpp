/*
 * Reads and writes the sysfs files for a device's runtime PM, the kernel's pm_test mode, system
 * sleep and a reset widget's mask, and searches the kernel log for the lines a suspend stage
 * should leave. The runtime readers need a successful init() first; the sleep and reset functions
 * do not. A suspend test saves the mode, selects a stage, suspends, checks the log and finally
 * restores the mode. Trouble with the pm_test file is thrown as tagged text, which
 * messageProcess() turns into a failure or a skip. The widget's path is static, so one successful
 * search serves every object.
 */
#include "AeuPowerManagement.h"

#include <cstring>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "ZelvanAeuKernelTest.h"
#include "zelvandp_test_common_kernel_log.h"

const std::string AeuPowerManagement::m_SystemPMStatus = "/sys/power/state";
const std::string AeuPowerManagement::m_SystemPMTestFile = "/sys/power/pm_test";
std::string AeuPowerManagement::m_ResetPath;

namespace
{

// Indexed by System_PM_Status, so the order must match the enum: SYS_PM_PLATFORM is 2 and selects
// "platform".
const char *const kPMTestModes[] = {"freezer", "devices", "platform", "none"};
constexpr const char *kResetWidget = "zelvandp_reset";
// /sys/devices/platform/<widget> is two levels down; nothing deeper is searched.
constexpr int kResetSearchDepth = 6;
// The first line of a stage may take a while; the later ones were logged by then,
// but a log reader can still be handed them a moment later.
constexpr int kFirstLineWaitMs = 20000;
constexpr int kFollowingLineWaitMs = 1000;

// The first word of a file, or "" when it cannot be read.
std::string firstWord(const std::string &path)
{
    std::ifstream f(path);
    std::string word;
    f >> word;
    return word;
}

} // namespace

bool AeuPowerManagement::init(ZelvanAeuKernelTestFixture *fixture)
{
    // Cleared first, so that a repeated init() that finds no directory does not leave an earlier
    // success standing.
    m_pm_ready = false;
    std::string dir;
    if (fixture != nullptr)
        fixture->getAeuSysFS(dir);
    if (dir.empty())
        return false;
    m_PowerFolder = dir + "/power/";
    m_pm_ready = std::ifstream(m_PowerFolder + "runtime_enabled").is_open();
    return m_pm_ready;
}

bool AeuPowerManagement::isRuntimePMEnabled() const
{
    return m_pm_ready && firstWord(m_PowerFolder + "runtime_enabled") == "enabled";
}

int AeuPowerManagement::getRuntimePMUsage() const
{
    if (!m_pm_ready)
        return -1;
    std::ifstream f(m_PowerFolder + "runtime_usage");
    if (!f)
        return -1;
    int usage = 0;
    f >> usage;
    return usage;
}

int AeuPowerManagement::getRuntimeStatus() const
{
    if (!m_pm_ready)
        return -1;
    std::ifstream f(m_PowerFolder + "runtime_status");
    if (!f)
        return -2;
    std::string word;
    f >> word;
    // The kernel's passing states, such as "suspending" and "resuming", give -3, so a caller that
    // polls for 1 simply keeps waiting.
    return word == "active" ? 0 : word == "suspended" ? 1 : -3;
}

int AeuPowerManagement::getAutoSuspendSecond() const
{
    // With 0, isRuntimePMSuspended() skips its polling and fails at once on the final status
    // check.
    if (!m_pm_ready)
        return 0;
    std::ifstream f(m_PowerFolder + "autosuspend_delay_ms");
    int delay = 0;
    if (!f || !(f >> delay))
        return 5000;
    return delay;
}

bool AeuPowerManagement::isRuntimePMSuspended() const
{
    const int delay = getAutoSuspendSecond();
    // With a delay of 2000 the status is read at about 0, 500, 1000 and 1500 ms, and once more
    // after the loop at 2000. A zero or negative delay goes straight to that last read.
    for (int t = 0; t < delay; t += 500) {
        if (getRuntimeStatus() == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return getRuntimeStatus() == 1;
}

bool AeuPowerManagement::isPMSuspendAvailable() const
{
    std::ifstream f(m_SystemPMStatus);
    for (std::string word; f >> word;)
        if (word.find("mem") != std::string::npos)
            return true;
    return false;
}

void AeuPowerManagement::readPMTestSelected(std::string &out) const
{
    std::ifstream f(m_SystemPMTestFile);
    // The file exists only in kernels built with PM debugging, so its absence is tagged as a skip
    // and not as an error.
    if (!f)
        throw "[s] Couldn't get pm_test mode. Is CONFIG_PM_ADVANCED_DEBUG set?";
    std::string line;
    std::getline(f, line);
    line = line.substr(0, 127);
    const size_t open = line.find('[');
    if (open == std::string::npos)
        throw "[e] Parsing /sys/power/pm_test error!";
    const size_t close = line.find(']', open + 1);
    // In "none [devices] freezer" the brackets are at 5 and 13, so 7 characters from position 6
    // give "devices". Without a closing bracket the rest of the line is taken.
    out = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

void AeuPowerManagement::writePMTest(const std::string &mode) const
{
    // The mode is empty when none was ever saved. Nothing is written then, and restorePMTest()
    // throws because the mode it reads back differs.
    if (mode.empty())
        return;
    std::ofstream f(m_SystemPMTestFile);
    f << mode;
}

void AeuPowerManagement::restorePMTest() const
{
    writePMTest(m_OrigPMTest);
    std::string now;
    readPMTestSelected(now);
    if (now != m_OrigPMTest)
        throw "[e] Restore PM status error!";
}

bool AeuPowerManagement::setPMTest(System_PM_Status status) const
{
    // Keeps the index inside kPMTestModes.
    if (status < SYS_PM_FREEZER || status > SYS_PM_NONE)
        return false;
    writePMTest(kPMTestModes[status]);
    std::string now;
    readPMTestSelected(now);
    return now == kPMTestModes[status];
}

bool AeuPowerManagement::setPMSuspend() const
{
    std::ofstream f(m_SystemPMStatus);
    if (!f)
        return false;
    // The text reaches the kernel only on the flush, so the stream's state tells whether the
    // request was accepted. Left to the destructor, the write would come after the result was
    // worked out.
    f << "mem" << std::flush;
    return bool(f);
}

void AeuPowerManagement::findKmg(const char *msg, int timeoutMs)
{
    // The caller's own pointer is thrown, so the string must live until the handler has printed
    // it; in checkKernelMessage() the vector outlives the catch.
    if (zelvandp_test_common_kmsg_search(msg, timeoutMs) == nullptr)
        throw msg;
}

void AeuPowerManagement::checkKernelMessage(System_PM_Status status) const
{
    std::vector<std::string> expected;
    switch (status) {
    case SYS_PM_FREEZER:
        expected = {"zelvan_aeu_sys_pm_notifier: PM_SUSPEND_PREPARE",
                    "zelvan_aeu_sys_pm_notifier: PM_POST_SUSPEND"};
        break;
    case SYS_PM_DEVICES:
        expected = {"zelvan_aeu_sys_pm_suspend", "zelvan_aeu_sys_pm_complete"};
        break;
    case SYS_PM_PLATFORM:
        expected = {"zelvan_aeu_sys_pm_suspend_late"};
        // The reset line is expected only where a widget was found, and it belongs between the
        // suspend and resume lines.
        if (hasReset())
            expected.push_back("Conducting reset with mask 7");
        expected.push_back("zelvan_aeu_sys_pm_resume_early");
        break;
    default:
        AeuLog::fail << "Wrong pm test" << "   expected!!" << std::endl;
        return;
    }
    // Each missing line is logged by itself and the search goes on. For the platform stage with a
    // widget, the three timeouts are 20000, 1000 and 1000 ms.
    for (size_t i = 0; i < expected.size(); ++i) {
        try {
            findKmg(expected[i].c_str(), i == 0 ? kFirstLineWaitMs : kFollowingLineWaitMs);
        } catch (const char *missing) {
            AeuLog::fail << missing << "   expected!!" << std::endl;
        }
    }
}

void AeuPowerManagement::searchResetPath(const std::string &dir, int depth)
{
    if (depth > kResetSearchDepth || !m_ResetPath.empty())
        return;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return;
    while (const dirent *e = readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st{};
        // lstat does not follow links, so the many symbolic links in sysfs are passed over and
        // cannot lead the search in circles.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr)
            continue;
        // Only the widget itself: another driver's directory that merely holds the
        // name in its own must never have its mask written.
        if (std::strcmp(e->d_name, kResetWidget) == 0) {
            m_ResetPath = resolved;
            return;
        }
        searchResetPath(resolved, depth + 1);
        if (!m_ResetPath.empty())
            return;
    }
}

bool AeuPowerManagement::hasReset() const
{
    // A path once found is kept for the whole process; a miss is not, so the next call searches
    // again.
    if (m_ResetPath.empty())
        searchResetPath("/sys/devices", 0);
    return !m_ResetPath.empty();
}

unsigned AeuPowerManagement::readResetMask() const
{
    if (!hasReset())
        return 7;
    std::ifstream f(m_ResetPath + "/mask");
    unsigned mask = 7;
    if (!f || !(f >> mask))
        return 7;
    return mask;
}

void AeuPowerManagement::writeResetMask(unsigned mask) const
{
    if (!hasReset())
        return;
    std::ofstream f(m_ResetPath + "/mask");
    if (f)
        f << mask;
}

void messageProcess(const char *msg)
{
    if (msg == nullptr)
        return;
    // A tag is "[x] " in front of the text: all four characters must be there.
    if (std::strlen(msg) >= 4 && msg[0] == '[' && msg[2] == ']' && msg[3] == ' ') {
        if (msg[1] == 'e')
            AeuLog::fail << msg + 4 << std::endl;
        else if (msg[1] == 's')
            AeuLog::skip << msg + 4 << std::endl;
        return;
    }
    AeuLog::fail << msg << std::endl;
}
