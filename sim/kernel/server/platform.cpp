/*
 * Builds the sysfs and firmware trees that describe the board's display processor and its optional
 * AEU. The layout branches once on the firmware type: ACPI boards get flat platform devices, while
 * device-tree boards first get their nodes and then device directories that mirror the node path.
 * Both branches leave the device directories in two strings, which the common tail uses to add
 * identity files and power management. Links between directories are computed as relative targets
 * from the two absolute paths.
 */
#include "kernel/server/platform.h"

#include <cstdio>
#include <vector>

#include "kernel/pm.h"
#include "kernel/server/kernel_impl.h"

namespace sim
{
namespace
{

// Empty components are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list.
std::vector<std::string> split_path(const std::string &p)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (j > i)
            parts.push_back(p.substr(i, j - i));
        // When no slash is left, j is the string's size, so this steps past the end and stops the
        // loop.
        i = j + 1;
    }
    return parts;
}

// "disp-controller@14010000" -> "14010000.disp-controller"
std::string dt_device_name(const std::string &leaf)
{
    // A node without a unit address keeps its name, so "soc" stays "soc".
    const auto at = leaf.find('@');
    return at == std::string::npos ? leaf : leaf.substr(at + 1) + "." + leaf.substr(0, at);
}

// Device-tree cells are big-endian whatever the host is: 0x14010000 becomes the bytes 14 01 00 00.
std::string be32(std::initializer_list<uint32_t> cells)
{
    std::string s;
    for (uint32_t c : cells)
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>((c >> shift) & 0xff));
    return s;
}

std::string dt_string(const std::string &s)
{
    // String properties include their NUL. It is added as a counted character because a "\0"
    // literal would convert to an empty string and add nothing.
    return s + std::string(1, '\0');
}

// The value is padded to eight digits, so 0x12 reads "0x00000012" and a newline, which fits the
// buffer with its NUL.
std::string hex_word(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x\n", v);
    return b;
}

// A device-tree node with the properties the board needs.
void dt_node(KernelImpl &k, const std::string &node, const std::string &compatible)
{
    const std::string base = "/sys/firmware/devicetree/base";
    const auto parts = split_path(node);
    std::string path = base;
    // Each level of the path is made in turn. `node` needs at least one component, since
    // parts.back() is read after the loop.
    for (size_t i = 0; i < parts.size(); ++i) {
        path += "/" + parts[i];
        k.mkdir_p(path, nullptr);
        const auto at = parts[i].find('@');
        k.write_file(path + "/name", dt_string(parts[i].substr(0, at)), nullptr);
        // Parents are written as simple buses with one address cell, one size cell and an empty
        // ranges, meaning that child addresses pass through unchanged. The two-cell reg written
        // below relies on this.
        if (i + 1 < parts.size()) {
            k.write_file(path + "/compatible", dt_string("simple-bus"), nullptr);
            k.write_file(path + "/#address-cells", be32({1}), nullptr);
            k.write_file(path + "/#size-cells", be32({1}), nullptr);
            k.write_file(path + "/ranges", "", nullptr);
        }
    }
    k.write_file(path + "/compatible", dt_string(compatible), nullptr);
    k.write_file(path + "/status", dt_string("okay"), nullptr);
    const auto at = parts.back().find('@');
    if (at != std::string::npos) {
        // The unit address is hexadecimal and must parse, as std::stoul throws otherwise. A leaf
        // ending in "@14010000" gets the cells 0x14010000 and 0x10000, eight bytes in all.
        const uint32_t addr =
            static_cast<uint32_t>(std::stoul(parts.back().substr(at + 1), nullptr, 16));
        k.write_file(path + "/reg", be32({addr, 0x10000}), nullptr);
    }
}

// A platform device with its bus and IOMMU links; returns its directory.
// `uevent` holds the device's own variables before its MODALIAS (OF_* on device-tree boards);
// libdrm's device look-up reads them.
std::string platform_device(KernelImpl &k, const std::string &name, const std::string &dir,
                            bool iommu, int group, const std::string &modalias,
                            const std::string &uevent = {})
{
    k.mkdir_p(dir, nullptr);
    k.write_file(dir + "/modalias", modalias + "\n", nullptr);
    k.write_file(dir + "/uevent", uevent + "MODALIAS=" + modalias + "\n", nullptr);
    k.write_file(dir + "/driver_override", "(null)\n", nullptr);
    // For relative_link the first argument is the directory that holds the link, not the link's
    // own path.
    k.symlink(relative_link(dir, "/sys/bus/platform"), dir + "/subsystem", nullptr);
    k.symlink(relative_link("/sys/bus/platform/devices", dir), "/sys/bus/platform/devices/" + name,
              nullptr);
    // The group and the device point at each other, so a reader can get from either one to the
    // other.
    if (iommu) {
        const std::string g = "/sys/kernel/iommu_groups/" + std::to_string(group);
        k.write_file(g + "/type", "DMA\n", nullptr);
        k.symlink(relative_link(g + "/devices", dir), g + "/devices/" + name, nullptr);
        k.symlink(relative_link(dir, g), dir + "/iommu_group", nullptr);
    }
    return dir;
}

} // namespace

// From "/sys/bus/platform/devices" to "/sys/devices/platform/x" only "sys" is shared, so three
// steps up and the rest of the target give "../../../devices/platform/x".
std::string relative_link(const std::string &from_dir, const std::string &to)
{
    const auto a = split_path(from_dir), b = split_path(to);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    std::string out;
    for (size_t i = common; i < a.size(); ++i)
        out += "../";
    for (size_t i = common; i < b.size(); ++i)
        out += b[i] + (i + 1 < b.size() ? "/" : "");
    // A target that is an ancestor leaves a trailing slash, as in "../../", which is cut. Equal
    // paths leave nothing and become ".".
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out.empty() ? "." : out;
}

void lay_out_platform(KernelImpl &k)
{
    const board::Board &b = k.board();
    const board::Display &d = b.display;
    const bool dt = b.firmware == board::Firmware::DeviceTree;
    k.mkdir_p("/sys/bus/platform/devices", nullptr);
    k.mkdir_p("/sys/bus/platform/drivers", nullptr);
    k.mkdir_p("/sys/class", nullptr);
    k.mkdir_p("/sys/devices/virtual", nullptr);
    k.mkdir_p("/sys/kernel/iommu_groups", nullptr);

    // aeu_dir stays empty on a board without an AEU, and the last step tests for that.
    std::string disp_dir, aeu_dir;
    const std::string disp_name = b.bus_id();
    if (!dt) {
        k.mkdir_p("/sys/firmware/acpi/tables", nullptr);
        // The display processor is given IOMMU group 0 and the AEU group 1, so the two do not
        // share a group directory.
        disp_dir = platform_device(k, disp_name, "/sys/devices/platform/" + disp_name, d.iommu, 0,
                                   "acpi:" + d.acpi_hid + ":");
        if (b.aeu.present) {
            const std::string n = b.aeu.device_name(b.firmware);
            aeu_dir = platform_device(k, n, "/sys/devices/platform/" + n, b.aeu.iommu, 1,
                                      "acpi:" + b.aeu.acpi_hid + ":");
        }
    } else {
        const std::string base = "/sys/firmware/devicetree/base";
        k.write_file(base + "/compatible", dt_string("zelvan,simboard"), nullptr);
        k.write_file(base + "/model", dt_string("Simulated board (" + b.name + ")"), nullptr);
        k.write_file(base + "/#address-cells", be32({1}), nullptr);
        k.write_file(base + "/#size-cells", be32({1}), nullptr);
        dt_node(k, d.dt_node, d.dt_compatible);
        k.write_file(base + "/aliases/name", dt_string("aliases"), nullptr);
        // Aliases hold the node path as a device-tree string (with its NUL).
        k.write_file(base + "/aliases/" + d.dt_alias, dt_string(d.dt_node), nullptr);
        // Each path component is renamed on its own: "/soc/disp-controller@14010000" becomes
        // "/sys/devices/platform/soc/14010000.disp-controller".
        auto device_dir = [](const std::string &node) {
            std::string dir = "/sys/devices/platform";
            for (const auto &p : split_path(node))
                dir += "/" + dt_device_name(p);
            return dir;
        };
        // Each variable ends in a newline because platform_device appends MODALIAS directly after
        // this text. For "/soc/dp@14010000", OF_NAME is "dp" and OF_FULLNAME the whole path.
        const auto of_vars = [](const std::string &node, const std::string &compatible) {
            const std::string leaf = split_path(node).back();
            return "OF_NAME=" + leaf.substr(0, leaf.find('@')) + "\nOF_FULLNAME=" + node +
                   "\nOF_COMPATIBLE_0=" + compatible + "\nOF_COMPATIBLE_N=1\n";
        };
        disp_dir = platform_device(k, disp_name, device_dir(d.dt_node), d.iommu, 0,
                                   "of:N" + disp_name, of_vars(d.dt_node, d.dt_compatible));
        // The node path is joined straight to `base`, so it has to begin with a slash.
        k.symlink(relative_link(disp_dir, base + d.dt_node), disp_dir + "/of_node", nullptr);
        if (b.aeu.present) {
            // The same fallback compatible is used here and in of_vars below, so the node and the
            // uevent agree.
            dt_node(k, b.aeu.dt_node,
                    b.aeu.dt_compatible.empty() ? "zelvan,aeu" : b.aeu.dt_compatible);
            const std::string n = b.aeu.device_name(b.firmware);
            aeu_dir = platform_device(
                k, n, device_dir(b.aeu.dt_node), b.aeu.iommu, 1, "of:N" + n,
                of_vars(b.aeu.dt_node,
                        b.aeu.dt_compatible.empty() ? "zelvan,aeu" : b.aeu.dt_compatible));
            k.symlink(relative_link(aeu_dir, base + b.aeu.dt_node), aeu_dir + "/of_node", nullptr);
        }
    }
    // Identity of the display processor, read by the tests and the KMS library.
    k.write_file(disp_dir + "/core_id", hex_word(d.core_id), nullptr);
    k.write_file(disp_dir + "/config_id", hex_word(d.config_id), nullptr);
    k.write_file(disp_dir + "/aclk_hz", std::to_string(d.aclk_hz) + "\n", nullptr);
    // Every device has power management; drivers bind to it. The display
    // processor's main clock is named after its display number.
    pm::add_device(k, disp_dir);
    pm::add_clock(k, "dpu0_aclk", d.aclk_hz);
    if (!aeu_dir.empty())
        pm::add_device(k, aeu_dir);
}

} // namespace sim
