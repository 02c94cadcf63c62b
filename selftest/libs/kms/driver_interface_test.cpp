// The driver's file paths expand as printf formats to the paths the driver offers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zelvandp_driver.h"

namespace
{

TEST(DriverInterface, PathFormats)
{
    char buf[256];
    snprintf(buf, sizeof(buf), ZELVANDP_SYSFS_DEVICE_DIR, 1);
    EXPECT_STREQ(buf, "/sys/class/drm/card1/device");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_DEVICE_DIR, 0);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/0");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_PLANE_DIR, 0, 3);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/0/plane-3");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_WRITEBACK_DIR, "/sys/kernel/debug/dri/0", 1);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/0/Writeback-1");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_CRC_DIR, 0, 1);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/0/crtc-1/crc");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_ROTMEM_SIZE, 2);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/2/rotmem_size");
    snprintf(buf, sizeof(buf), ZELVANDP_DEBUGFS_ATU_STATUS, 0);
    EXPECT_STREQ(buf, "/sys/kernel/debug/dri/0/mirvek_atu_status");
}

} // namespace
