/*
 * Polls two runtime_status files, one device after the other, until both read suspended or time
 * runs out.
 */
#include "support/idle.h"

#include <unistd.h>

#include <chrono>

#include "support/files.h"

namespace selftest
{

void wait_devices_idle()
{
    for (const char *status : {"/sys/class/drm/card0/device/power/runtime_status",
                               "/sys/class/video4linux/video0/device/power/runtime_status"}) {
        // Set anew per device; a status file that does not exist ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (access(status, F_OK) == 0 && read_file(status) != "suspended\n" &&
               std::chrono::steady_clock::now() < deadline)
            usleep(20 * 1000);
    }
}

} // namespace selftest
