// Finding the display processor's files in sysfs, debugfs and the device tree.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include "kernel_io.h"
#include "report.h"

#include <dirent.h>
#include <endian.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace zelvandp::test_common;

namespace
{

// Turns a display processor's number into the files the kernel exposes for it, and reads or writes
// them. The lookup takes the ACPI way when the firmware tables directory exists and the
// device-tree way otherwise; both search the platform devices by name, and the second also
// compares each device's node with the alias. The directory found feeds the identity words and the
// MMU check, while the debugfs accessors first make sure that debugfs is mounted. Paths handed out
// by the device search and the node lookup are allocated with malloc and belong to the caller.
constexpr const char *acpi_tables = "/sys/firmware/acpi/tables";
constexpr const char *acpi_hid = "QEVH5010";
constexpr const char *platform_devices = "/sys/bus/platform/devices";
// Kept as a view because its length is needed twice, for the prefix test and for cutting the
// prefix off; the literal behind it is terminated, so data() can also be printed.
constexpr std::string_view devicetree_base = "/sys/firmware/devicetree/base";
constexpr const char *dt_aliases = "/proc/device-tree/aliases/";
constexpr const char *dt_root = "/proc/device-tree";
constexpr const char *mounts_file = "/proc/mounts";
constexpr const char *debugfs_dir = "/sys/kernel/debug";
constexpr const char *register_dump = "/sys/kernel/debug/mirvek/register";
constexpr const char *platform_drivers = "/sys/bus/platform/drivers/";

// Longest node path kept behind "/proc/device-tree" in a device-tree directory.
constexpr std::size_t dt_node_max = 237;
// Longest debugfs file path.
constexpr std::size_t debugfs_path_max = 99;
// Longest processor directory handed back by the ACPI lookup.
constexpr std::size_t acpi_dir_max = 254;
// Lines of the kernel's text files are read in chunks of this many characters.
constexpr int line_len = 255;

// The file `name` of processor `id`'s debugfs directory; newer drivers use
// "zelvandp<N>", older ones "zelvandp/ppl<N>".
std::optional<std::string> debugfs_file(int id, const char *name)
{
    // Only the newer directory is probed. When neither exists, the older path is returned and the
    // failure shows when the caller opens the file.
    std::string dir = std::string(debugfs_dir) + "/zelvandp" + std::to_string(id);
    if (access(dir.c_str(), F_OK) != 0)
        dir = std::string(debugfs_dir) + "/zelvandp/ppl" + std::to_string(id);
    std::string path = dir + "/" + name;
    // With "/sys/kernel/debug/zelvandp0/" taking 28 characters, 71 are left for the file name.
    if (path.size() > debugfs_path_max) {
        report::error("Debugfs path '%s' is too long\n", path.c_str());
        return std::nullopt;
    }
    return path;
}

// Frees an array of strings handed out by the platform-device search.
void free_devices(char **devices, int count)
{
    for (int i = 0; i < count; ++i)
        std::free(devices[i]);
    std::free(devices);
}

// One hexadecimal identity word of the device's sysfs directory.
int read_identity(const char *sysfs_dir, const char *name, const char *read_error, uint32_t *value)
{
    const std::string path = std::string(sysfs_dir) + "/" + name;
    unique_file f = open_file(path, "r");
    if (!f) {
        report::error("Failed to open the %s file %s\n", name, path.c_str());
        return -1;
    }
    unsigned v = 0;
    // The conversion accepts digits with or without a 0x prefix; the caller's value is written
    // only after it succeeded.
    if (std::fscanf(f.get(), "%x\n", &v) != 1) {
        report::error("%s", read_error);
        return -1;
    }
    *value = v;
    return 0;
}

// The device id is the index into the sorted search result, so id 1 is the second matching device.
// An id outside the list returns -1 and leaves sysfs_dir untouched.
int find_sysfs_acpi(int device_id, char *sysfs_dir)
{
    char **devices = nullptr;
    const int count = zelvandp_test_common_find_platform_devices(acpi_hid, &devices);
    if (count < 0)
        return -1;
    int result = -1;
    if (device_id >= 0 && device_id < count) {
        const std::string dir = devices[device_id];
        if (dir.size() <= acpi_dir_max &&
            copy_whole(sysfs_dir, ZELVANDP_TEST_COMMON_PATH_LEN, dir)) {
            report::error("ACPI: sysfs_dir is %s\n", sysfs_dir);
            result = 0;
        } else {
            report::error("Sysfs path '%s' is too long\n", dir.c_str());
        }
    }
    free_devices(devices, count);
    return result;
}

// Starts from the alias "zelvandp<N>", which holds a full node path. A path such as
// "/soc/display@1000" gives the search name "display"; since several devices may contain that
// name, the full node path then decides which one is meant.
int find_sysfs_dt(int device_id, char *sysfs_dir)
{
    const std::string alias_file = std::string(dt_aliases) + "zelvandp" + std::to_string(device_id);
    char node[line_len];
    // Device-tree strings carry their own terminator, which is read along with the path and counts
    // towards the buffer size.
    if (zelvandp_test_common_fs_read_str(alias_file.c_str(), node, sizeof node) != 0) {
        report::debug("Couldn't read alias from '%s'\n", alias_file.c_str());
        return -1;
    }
    const std::string_view node_path = node;
    const auto slash = node_path.rfind('/');
    // A path that ends in a slash has no leaf. The empty name it would give is a substring of
    // every device name, so the search would return them all.
    if (slash == std::string_view::npos || slash + 1 == node_path.size()) {
        report::info("Alias path '%s' isn't fully qualified.\n", node);
        return -1;
    }
    // The platform device is named after the node without its unit address.
    std::string_view leaf = node_path.substr(slash + 1);
    // Without an '@' the find yields npos, and substr then keeps the whole leaf.
    leaf = leaf.substr(0, leaf.find('@'));
    const std::string device_name(leaf);

    char **devices = nullptr;
    const int count = zelvandp_test_common_find_platform_devices(device_name.c_str(), &devices);
    if (count < 0)
        return -1;
    int result = -1;
    // Walks backwards, so if several devices point to the same node, the one that sorts last wins.
    for (int i = count - 1; i >= 0; --i) {
        unique_cstr of_node(sysfs_device_of_node(devices[i]));
        // A device without a usable of_node link gives null and is passed over rather than ending
        // the search.
        if (!of_node || node_path != of_node.get())
            continue;
        if (copy_whole(sysfs_dir, ZELVANDP_TEST_COMMON_PATH_LEN, devices[i]))
            result = 0;
        else
            report::error("Sysfs path '%s' is too long\n", devices[i]);
        break;
    }
    free_devices(devices, count);
    return result;
}

} // namespace

namespace zelvandp::test_common
{

// Copies all or nothing: a size of 8 takes at most 7 characters plus the terminator, and a longer
// text leaves dest untouched.
bool copy_whole(char *dest, std::size_t size, const std::string &text)
{
    if (text.size() >= size)
        return false;
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return true;
}

bool detail::mounts_have_debugfs(std::FILE *mounts)
{
    char line[line_len];
    while (std::fgets(line, sizeof line, mounts)) {
        if (!std::strstr(line, "debugfs"))
            continue;
        char mount_point[line_len];
        // The skipped device field does not count as a conversion, so 1 means that the mount point
        // was read. The width 254 leaves room for the terminator in the 255-byte buffer.
        if (std::sscanf(line, "%*s %254s debugfs", mount_point) != 1)
            continue;
        report::info("Found debugfs at '%s'\n", mount_point);
        if (std::strcmp(mount_point, debugfs_dir) == 0)
            return true;
    }
    return false;
}

} // namespace zelvandp::test_common

bool zelvandp_test_common_is_acpi_qev_platform()
{
    return access(acpi_tables, F_OK) == 0;
}

// Separates absence from trouble: 0 when the file exists, 1 when it does not, and -1 for any other
// error. Only the last one calls report::fail, so callers can probe for optional files.
int zelvandp_test_common_do_stat(const char *filename, struct stat *s)
{
    if (stat(filename, s) == 0)
        return 0;
    if (errno == ENOENT) {
        report::info("'%s' not found\n", filename);
        return 1;
    }
    report::error("Unexpected error trying to stat '%s'\n", filename);
    report::fail("Stat generated an unexpected error");
    return -1;
}

bool zelvandp_test_common_get_debugfs()
{
    {
        // The enclosing block ends the life of this stream before the mount command runs.
        unique_file mounts = open_file(mounts_file, "r");
        if (!mounts) {
            report::fail("Couldn't open mounts file");
            return false;
        }
        if (detail::mounts_have_debugfs(mounts.get()))
            return true;
    }
    report::info("Trying to mount debugfs at '%s'\n", debugfs_dir);
    // A shell that cannot start, a signal and a nonzero exit of mount all give a nonzero status
    // and count as failure.
    if (std::system("mount -t debugfs nodev /sys/kernel/debug") != 0) {
        report::error("Mounting debugfs failed\n");
        return false;
    }
    return true;
}

int zelvandp_test_common_get_debugfs_u32(int id, const char *name, uint32_t *val)
{
    if (!zelvandp_test_common_get_debugfs())
        return -1;
    const auto path = debugfs_file(id, name);
    if (!path)
        return -1;
    unique_file f = open_file(*path, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", path->c_str());
        return -1;
    }
    // Wide enough for any 32-bit value in decimal, hexadecimal or octal.
    long long value = 0;
    // The prefix picks the base: "31", "0x1f" and "037" all read as 31. The caller's value stays
    // untouched when nothing converts.
    if (std::fscanf(f.get(), "%lli", &value) != 1)
        return -1;
    *val = static_cast<uint32_t>(value);
    return 0;
}

int zelvandp_test_comm_write_debugfs_u32(int id, const char *name, uint32_t val)
{
    if (!zelvandp_test_common_get_debugfs())
        return -1;
    const auto path = debugfs_file(id, name);
    if (!path)
        return -1;
    std::FILE *f = std::fopen(path->c_str(), "w");
    if (!f) {
        report::error("Couldn't open '%s'\n", path->c_str());
        return -1;
    }
    const bool written = std::fprintf(f, "%u", val) > 0;
    // The number sits in the stream's buffer until the close flushes it, so an error from the
    // driver may show only here. That is why the result of fclose is kept and joined with that of
    // fprintf.
    const bool closed = std::fclose(f) == 0;
    return written && closed ? 0 : -1;
}

int zelvandp_test_common_dt_dir_from_alias(const char *alias, char *dt_dir)
{
    const std::string path = std::string(dt_aliases) + alias;
    unique_file f = open_file(path, "r");
    if (!f) {
        report::error("Failed to open the alias name %s\n", path.c_str());
        return -1;
    }
    char node[line_len + 1];
    // A path cut at 255 characters is still longer than the limit tested below, so a truncated
    // path is refused and never used.
    if (std::fscanf(f.get(), "%255s", node) != 1) {
        report::error("Failed to get the node address for alias '%s'\n", alias);
        return -1;
    }
    // At the limit the joined path has 17 + 237 = 254 characters before its terminator.
    if (std::strlen(node) > dt_node_max) {
        report::error("Node path of alias '%s' is too long\n", alias);
        return -1;
    }
    copy_whole(dt_dir, ZELVANDP_TEST_COMMON_PATH_LEN, std::string(dt_root) + node);
    return 0;
}

// Returns the number of devices whose name contains devicename, with their resolved paths in
// *results. The caller frees each string and then the array. No match gives 0 and a null array; on
// -1 *results is not written.
int zelvandp_test_common_find_platform_devices(const char *devicename, char ***results)
{
    std::vector<std::string> names;
    {
        DIR *dir = opendir(platform_devices);
        if (!dir) {
            report::error("Couldn't open bus directory\n");
            return -1;
        }
        while (const dirent *entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && name.find(devicename) != std::string_view::npos)
                names.emplace_back(name);
        }
        closedir(dir);
    }
    // Directory order is not stable across boots; processor numbers must be.
    std::sort(names.begin(), names.end());

    char **found = nullptr;
    int count = 0;
    int capacity = 0;
    for (const std::string &name : names) {
        const std::string path = std::string(platform_devices) + "/" + name;
        // The bus entries are links. With a null buffer realpath allocates the target, and that
        // allocation is what the caller receives. An entry that does not resolve is left out of
        // the count.
        char *resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            report::info("Couldn't resolve path '%s'\n", path.c_str());
            continue;
        }
        report::debug("Resolved %s -> %s\n", path.c_str(), resolved);
        if (count == capacity) {
            // The capacity runs 10, 20, 40 and so on; the array is allocated only once a first
            // path has resolved.
            const int grown = capacity ? capacity * 2 : 10;
            auto *bigger =
                static_cast<char **>(std::realloc(found, sizeof(char *) * std::size_t(grown)));
            if (!bigger) {
                report::error("malloc failed.\n");
                std::free(resolved);
                free_devices(found, count);
                return -1;
            }
            // A failed realloc leaves the old block alive, so found is replaced only after the
            // test; the failure branch above still needs it to release the earlier paths.
            found = bigger;
            capacity = grown;
        }
        found[count++] = resolved;
    }
    *results = found;
    return count;
}

// Gives the node path as the device tree writes it, in the same form as an alias:
// "/sys/firmware/devicetree/base/soc/display@1000" becomes "/soc/display@1000". The caller frees
// the string; null means no link, a target outside the tree or no memory.
char *sysfs_device_of_node(const char *sysfs_device)
{
    const std::string link = std::string(sysfs_device) + "/of_node";
    unique_cstr target(realpath(link.c_str(), nullptr));
    if (!target) {
        report::debug("Couldn't resolve path '%s'\n", link.c_str());
        return nullptr;
    }
    const std::string_view resolved = target.get();
    if (!resolved.starts_with(devicetree_base)) {
        report::error("sysfs_device/of_node target is not %s/...\n", devicetree_base.data());
        return nullptr;
    }
    char *node = strdup(target.get() + devicetree_base.size());
    report::debug("of_node: %s\n", node ? node : "ENOMEM");
    return node;
}

// Returns 0 with sysfs_dir filled, or -1 with it left as it was. The buffer must hold
// ZELVANDP_TEST_COMMON_PATH_LEN bytes.
int zelvandp_test_common_find_sysfs(int device_id, char *sysfs_dir)
{
    return zelvandp_test_common_is_acpi_qev_platform() ? find_sysfs_acpi(device_id, sysfs_dir)
                                                       : find_sysfs_dt(device_id, sysfs_dir);
}

int zelvandp_test_common_read_core_id(const char *sysfs_dir, uint32_t *core_id, uint32_t *config_id)
{
    if (read_identity(sysfs_dir, "core_id", "Failed to read version\n", core_id) != 0)
        return -1;
    // A null config_id skips the second file. If that file fails, core_id has already been stored
    // although the result is -1.
    if (config_id &&
        read_identity(sysfs_dir, "config_id", "Failed to read config_id\n", config_id) != 0)
        return -1;
    return 0;
}

std::size_t zelvandp_test_common_read_dt_file(const char *filename, uint32_t *buffer,
                                              std::size_t max_len)
{
    struct stat st {
    };
    if (zelvandp_test_common_do_stat(filename, &st) != 0) {
        report::error("Couldn't find '%s'\n", filename);
        return 0;
    }
    // The division drops an incomplete last cell: a 10-byte file counts as 2 cells. max_len is in
    // cells as well, not in bytes.
    std::size_t n_cells = std::size_t(st.st_size) / sizeof(uint32_t);
    if (n_cells > max_len) {
        report::error("%s: max_len = %zu but n_cells = %zu, result will be truncated\n",
                      "zelvandp_test_common_read_dt_file", max_len, n_cells);
        n_cells = max_len;
    }
    unique_file f = open_file(filename, "rb");
    if (!f) {
        report::error("Couldn't open file '%s'\n", filename);
        report::fail("Couldn't open file");
        return 0;
    }
    const std::size_t ret = std::fread(buffer, sizeof(uint32_t), n_cells, f.get());
    ZDP_TC_CHECK_EQ(static_cast<long long>(ret), static_cast<long long>(n_cells), "ret", "n_cells",
                    "Failed to read cells");
    // Device-tree cells are big-endian. Only the cells really read are converted, so a short read
    // leaves the rest of the buffer alone.
    for (std::size_t i = 0; i < ret; ++i)
        buffer[i] = be32toh(buffer[i]);
    return ret;
}

int zelvandp_test_common_sysfs_list_get_selected(const char *filename, char *buf, std::size_t len)
{
    unique_file f = open_file(filename, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return -1;
    }
    char line[line_len + 1];
    if (!std::fgets(line, sizeof line, f.get())) {
        report::error("Couldn't read line\n");
        return -1;
    }
    const char *selected = nullptr;
    const char *p = line;
    // Stops at the first ']' and remembers the last '[' before it: "low [mid] high" selects "mid".
    // A line that ends before a ']' is rejected below, as is one without a '['.
    for (; *p && *p != ']' && *p != '\n'; ++p) {
        if (*p == '[')
            selected = p + 1;
    }
    if (!selected || *p != ']') {
        report::error("Parsing list failed\n");
        return -1;
    }
    const auto n = std::size_t(p - selected);
    // An entry of exactly len characters is refused too, since the terminator needs a byte; the
    // memset below supplies it.
    if (n >= len) {
        report::error("Selected entry of '%s' does not fit %zu bytes\n", filename, len);
        return -1;
    }
    std::memset(buf, 0, len);
    std::memcpy(buf, selected, n);
    return 0;
}

// Writes the setting and reads the list back, so 0 means that the kernel now shows it as selected
// and not just that the write went through. The comparison is exact: a setting with a trailing
// newline, or one over 31 characters, gives a nonzero result.
int zelvandp_test_common_sysfs_list_set(const char *filename, const char *setting)
{
    int ret = zelvandp_test_common_fs_write_str(filename, setting);
    if (ret != 0)
        return ret;
    char selected[32];
    ret = zelvandp_test_common_sysfs_list_get_selected(filename, selected, sizeof selected);
    if (ret != 0)
        return ret;
    return std::strcmp(selected, setting) == 0 ? 0 : -1;
}

int zelvandp_test_common_read_reg_value(const char *regName, uint32_t *value)
{
    unique_file f = open_file(register_dump, "r");
    if (!f) {
        report::error("Failed to open %s\n", register_dump);
        return -1;
    }
    // The string conversion below runs up to white space and so takes the colon with the name; for
    // a line "CTRL: 0x1f" the wanted text must be "CTRL:". The first matching line wins.
    const std::string wanted = std::string(regName) + ":";
    char line[line_len];
    while (std::fgets(line, sizeof line, f.get())) {
        char name[line_len];
        unsigned v = 0;
        if (std::sscanf(line, "%254s 0x%x", name, &v) == 2 && wanted == name) {
            *value = v;
            return 0;
        }
    }
    report::error("Failed to read Reg %s\n", regName);
    return -1;
}

bool zelvandp_test_common_device_has_mmu(const char *module_name, int device_id)
{
    char sysfs_dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    if (zelvandp_test_common_find_sysfs(device_id, sysfs_dir) != 0) {
        report::error("Failed to get device sysfs dir\n");
        return false;
    }
    const std::string driver_link = std::string(sysfs_dir) + "/driver";
    report::info("Checking %s is symlink to %s...", driver_link.c_str(), module_name);
    unique_cstr driver_path(realpath(driver_link.c_str(), nullptr));
    if (!ZDP_TC_CHECK_NE_PTR(driver_path.get(), nullptr, "driver_path", "((void *)0)",
                             "realpath error"))
        return false;
    // The link must resolve to exactly this driver's directory; a device bound to another driver
    // returns false before its IOMMU group is looked at.
    if (std::string(platform_drivers) + module_name != driver_path.get()) {
        report::info("FAIL\n");
        return false;
    }
    report::info("OK\n");
    const std::string iommu_group = std::string(sysfs_dir) + "/iommu_group";
    report::info("Looking for %s\n", iommu_group.c_str());
    struct stat st {
    };
    if (stat(iommu_group.c_str(), &st) == 0)
        return true;
    // errno is saved at once, before a later call can change it. ENOENT is the ordinary answer for
    // a device without an IOMMU group; other errors fail the check.
    const int err = errno;
    ZDP_TC_CHECK_EQ(err, ENOENT, "(*__errno_location ())", "2", "stat(): Unexpected error");
    return false;
}
