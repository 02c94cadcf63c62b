/*
 * Joins three sysfs files with "|"; an unreadable one leaves its field empty, so comparison still
 * works.
 */
#include "support/power_settings.h"

#include "support/files.h"

namespace selftest
{

std::string power_settings()
{
    return read_file("/sys/power/pm_test") + "|" +
           read_file("/sys/devices/platform/zelvandp_reset/mask") + "|" +
           read_file("/sys/class/drm/card0/device/power/control");
}

} // namespace selftest
