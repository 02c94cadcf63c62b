// The board's firmware description and platform devices in sysfs.
#pragma once

#include <string>

namespace sim
{

class KernelImpl;

// /sys/firmware (ACPI tables or the device tree), the display processor's
// platform device with its identity files, bus and IOMMU-group links.
void lay_out_platform(KernelImpl &k);

// The relative symlink target that leads from directory `from_dir` to `to`
// (both absolute, without "..").
std::string relative_link(const std::string &from_dir, const std::string &to);

} // namespace sim
