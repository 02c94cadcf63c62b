// Watching the kernel from user space: modules, kmemleak, the kernel log,
// the console log level and one-value sysfs and procfs files.
#include "zelvandp_test_common_kernel_log.h"
#include "zelvandp_test_common_kernel_files.h"

#include "kernel_io.h"
#include "report.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

using namespace zelvandp::test_common;

namespace
{

// Loads and unloads kernel modules through shell commands and reads what the kernel reports: its
// module list, leak reports, log and console level. Module names pass a character filter before a
// command is formed, and each command run is followed by a two-second wait. For a leak
// measurement, clear comes first, then the work under test, then the scan, which sums the report
// for one module. The number and string helpers for small files return 0 or -1, and the integer
// and hexadecimal writers all go through the string writer.
constexpr const char *kmemleak_file = "/sys/kernel/debug/kmemleak";
constexpr const char *kmsg_file = "/proc/kmsg";
constexpr const char *printk_file = "/proc/sys/kernel/printk";
constexpr const char *modules_file = "/proc/modules";
constexpr const char *driver_module = "zelvan_dp";

// The kernel report files are read in chunks of this many characters.
constexpr int line_len = 255;
constexpr int modules_line_len = 128;

// Module names and paths go into shell commands: only plain ones are let through.
bool is_plain_name(const char *text)
{
    // A leading '-' would turn the argument into an option of the command. The characters admitted
    // below contain no space, quote or shell operator, so the argument stays a single word.
    if (!text || !*text || *text == '-')
        return false;
    return std::all_of(text, text + std::strlen(text), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '/' || c == '.';
    });
}

// The kernel names modules with '_' where their files use '-'.
std::string hyphen_to_underline(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

int run_module_command(const char *verb, const char *argument)
{
    if (!is_plain_name(argument)) {
        report::error("Refusing module name or path '%s'\n", argument ? argument : "(null)");
        return -1;
    }
    const std::string command = std::string(verb) + " " + argument;
    report::debug("%s\n", command.c_str());
    // This is a wait status, not an exit code: on Linux an exit code of 1 arrives as 256. Callers
    // should only compare it with 0.
    const int status = std::system(command.c_str());
    // Give the driver time to probe or to go away.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return status;
}

// Runs a fixed command; its failure shows in the log, the caller goes on.
void run_command(const char *command)
{
    if (std::system(command) != 0)
        report::error("Command '%s' failed\n", command);
}

// Reads one value with `scan` (true when it converted); 0 or -1.
template <typename Scan> int fs_read_number(const char *filename, Scan scan)
{
    unique_file f = open_file(filename, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return -1;
    }
    if (!scan(f.get())) {
        report::error("Couldn't read value\n");
        return -1;
    }
    return 0;
}

// Reads `count` values with `scan(file, index)`; keeps going past a bad one.
template <typename Scan>
int fs_read_number_array(const char *filename, std::size_t count, Scan scan)
{
    unique_file f = open_file(filename, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return -1;
    }
    // One bad value makes the whole result -1, but the values that did convert have already been
    // stored by scan.
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!scan(f.get(), i)) {
            report::error("Couldn't read value\n");
            result = -1;
        }
    }
    return result;
}

// The steady clock does not jump when the system time is set; only differences between two results
// have a meaning.
int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "[module]", as a back-trace line names the module of its function.
std::string module_tag(const char *module_name)
{
    // A null or empty name selects the display driver; "zelvan-dp" and "zelvan_dp" both give
    // "[zelvan_dp]".
    const bool named = module_name && *module_name;
    return "[" + hyphen_to_underline(named ? module_name : driver_module) + "]";
}

} // namespace

// Walks the report as a small state machine: an object's header stores its size and arms pending,
// and the first later line with the tag adds the size and disarms it. A 128-byte object with two
// tagged lines adds 128, not 256; an object without a tagged line adds nothing.
std::size_t detail::kmemleak_report_bytes(std::FILE *report, const char *module_name)
{
    const std::string tag = module_tag(module_name);
    std::size_t total = 0;
    bool pending = false;
    unsigned size = 0;
    char line[line_len];
    while (std::fgets(line, sizeof line, report)) {
        if (const char *object = std::strstr(line, "unreferenced object")) {
            unsigned object_size = 0;
            // The suppressed address is not counted, so a good header yields 1. With any other
            // count the check is false, pending stays off and the object's trace lines are
            // ignored.
            const int fields =
                std::sscanf(object, "unreferenced object 0x%*p (size %u):", &object_size);
            pending = ZDP_TC_CHECK_EQ(fields, 1, "fields", "1", "Invalid number of fields matched");
            size = object_size;
        } else if (pending && std::strstr(line, tag.c_str())) {
            // Counted once, at the first back-trace line that names the driver.
            total += size;
            report::info("Detected memleak: %u bytes\n", size);
            report::info("%s", line);
            pending = false;
        }
    }
    return total;
}

int zelvandp_test_common_insmod_module(const char *filepath)
{
    return run_module_command("insmod", filepath);
}

// Any failure of the first module leads to the second, and the result is that of the last one
// tried. With the wait after each command, a fallback takes at least four seconds.
int zelvandp_test_common_insmod_display()
{
    if (zelvandp_test_common_insmod_module("/zelvan-dp.ko") == 0)
        return 0;
    return zelvandp_test_common_insmod_module("/mirvek.ko");
}

int zelvandp_test_common_modprobe_module(const char *modulename)
{
    return run_module_command("modprobe", modulename);
}

int zelvandp_test_common_rmmod_module(const char *modulename)
{
    // A null name must not reach the std::string conversion below. A refused name is passed on
    // unchanged so that the common path logs it and returns -1.
    if (!is_plain_name(modulename))
        return run_module_command("rmmod", modulename);
    return run_module_command("rmmod", hyphen_to_underline(modulename).c_str());
}

int zelvandp_test_common_rmmod_display()
{
    if (zelvandp_test_common_rmmod_module("zelvan_dp") == 0)
        return 0;
    return zelvandp_test_common_rmmod_module("mirvek");
}

bool zelvandp_test_common_is_module_loaded(const char *module_name)
{
    if (!module_name)
        return false;
    unique_file f = open_file(modules_file, "r");
    if (!f)
        return false;
    const std::string_view name = module_name;
    const std::string kernel_name = hyphen_to_underline(module_name);
    char line[modules_line_len];
    bool at_line_start = true;
    while (std::fgets(line, sizeof line, f.get())) {
        // Only the name field at the start of a line counts, not the tail of a long one.
        const bool starts_line = at_line_start;
        // A piece holds at most 127 characters, so a long line arrives in several. Only after a
        // piece with a newline does the next one begin a line.
        at_line_start = std::strchr(line, '\n') != nullptr;
        if (!starts_line)
            continue;
        const std::string_view text = line;
        const std::string_view field = text.substr(0, text.find_first_of(" \t\n"));
        // The whole field is compared, so "zelvan_dp" does not match a module called
        // "zelvan_dp_test". Both spellings of the given name are accepted.
        if (field == name || field == kernel_name) {
            report::info("find module %s in %s\n", module_name, line);
            return true;
        }
    }
    return false;
}

bool zelvandp_test_common_have_kmemleak()
{
    struct stat st {
    };
    return zelvandp_test_common_do_stat(kmemleak_file, &st) == 0;
}

void zelvandp_test_common_kmemleak_clear()
{
    report::info("Clearing kmemleak file...\n");
    // The scan comes first so that leaks already present become known to kmemleak, and the clear
    // then discards them. Without it they could surface in the next scan and be counted against
    // the code under test.
    run_command("echo scan > /sys/kernel/debug/kmemleak");
    run_command("echo clear > /sys/kernel/debug/kmemleak");
}

// Also returns 0 when the report cannot be opened; that case calls report::fail, so the number
// alone does not tell the two apart.
std::size_t zelvandp_test_common_kmemleak_scan(const char *module_name)
{
    report::info("Conducting kmemleak scan...\n");
    run_command("echo scan > /sys/kernel/debug/kmemleak");
    unique_file f = open_file(kmemleak_file, "r");
    if (!f) {
        report::fail("Couldn't open kmemleak file");
        return 0;
    }
    return detail::kmemleak_report_bytes(f.get(), module_name);
}

int zelvandp_test_common_flush_kmsg()
{
    // Without O_NONBLOCK the loop below would wait for the next message once the log is empty;
    // with it the read fails and the loop ends. Reading this file consumes the messages, so a
    // later search does not see them.
    const unique_fd fd(open(kmsg_file, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) {
        report::error("Couldn't open /proc/kmsg");
        return -1;
    }
    char c;
    while (read(fd.get(), &c, 1) > 0) {
    }
    return 0;
}

// Works like fgets on a bare descriptor. Reading byte by byte leaves everything after the newline
// in the kernel, so a following poll still reports it; a buffering reader would hide those lines.
// End of file or an error returns what was stored so far, or null if that is nothing.
char *fdgets(char *str, int size, int fd)
{
    if (!str || size <= 0)
        return nullptr;
    int stored = 0;
    while (stored < size - 1) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            break;
        str[stored++] = c;
        if (c == '\n')
            break;
    }
    str[stored] = '\0';
    return stored > 0 ? str : nullptr;
}

// Waits for a log line that contains either text; str2 may be null. The timeout is in milliseconds
// for the whole search, and a negative one waits without limit. The result points to a static
// buffer that the next search overwrites, so callers must copy what they keep and not search from
// two threads at once.
char *zelvandp_test_common_kmsg_search2(const char *str1, const char *str2, int timeout)
{
    static char line[line_len];
    if (!str1)
        return nullptr;
    const int64_t start = monotonic_ms();
    const unique_fd fd(open(kmsg_file, O_RDONLY));
    if (fd.get() < 0) {
        report::error("Couldn't open /proc/kmsg");
        return nullptr;
    }
    int remaining = timeout;
    for (;;) {
        pollfd readable{fd.get(), POLLIN, 0};
        const int ready = poll(&readable, 1, timeout < 0 ? -1 : remaining);
        // An interrupted poll is not an error: it falls through to the time calculation and tries
        // again with what is left.
        if (ready < 0 && errno != EINTR)
            return nullptr;
        if (ready == 0)
            return nullptr;
        if (ready > 0) {
            if (!fdgets(line, sizeof line, fd.get()))
                return nullptr;
            if (std::strstr(line, str1) || (str2 && std::strstr(line, str2)))
                return line;
        }
        // A time-out of 0 reads every line already waiting, however long that takes.
        if (timeout > 0) {
            // Unrelated lines must not restart the wait: with a timeout of 1000 and 300 ms gone,
            // the next poll gets 700. Exactly 0 left still allows one last look at waiting lines.
            const int64_t left = int64_t(timeout) - (monotonic_ms() - start);
            if (left < 0)
                return nullptr;
            remaining = static_cast<int>(left);
        }
    }
}

char *zelvandp_test_common_kmsg_search(const char *str, int timeout)
{
    return zelvandp_test_common_kmsg_search2(str, nullptr, timeout);
}

int zelvandp_test_common_get_printk()
{
    unique_file f = open_file(printk_file, "r");
    if (!f)
        return -1;
    unsigned levels[4];
    if (std::fscanf(f.get(), "%u\t%u\t%u\t%u", &levels[0], &levels[1], &levels[2], &levels[3]) != 4)
        return -1;
    // The first of the four numbers is the current console log level; the others are read only to
    // confirm the file's form.
    return static_cast<int>(levels[0]);
}

int zelvandp_test_common_set_printk(unsigned level)
{
    std::FILE *f = std::fopen(printk_file, "w");
    if (!f)
        return -1;
    // A digit and the newline are the least a good write can produce. Writing a single number
    // changes the first level and leaves the other three.
    if (std::fprintf(f, "%u\n", level) < 2) {
        std::fclose(f);
        return -1;
    }
    return std::fclose(f) == 0 ? 0 : -1;
}

int zelvandp_test_common_fs_read_int(const char *filename, int *result)
{
    return fs_read_number(filename,
                          [result](std::FILE *f) { return std::fscanf(f, "%d", result) == 1; });
}

int zelvandp_test_common_fs_read_hex(const char *filename, uint32_t *result)
{
    return fs_read_number(filename, [result](std::FILE *f) {
        unsigned v = 0;
        // The prefix is required and must be the first thing in the file: "0x1f" reads as 31,
        // while "1f" fails and leaves the result untouched.
        const bool ok = std::fscanf(f, "0x%x", &v) == 1;
        if (ok)
            *result = v;
        return ok;
    });
}

int zelvandp_test_common_fs_read_hex_array(const char *filename, uint32_t *result,
                                           std::size_t count)
{
    return fs_read_number_array(filename, count, [result](std::FILE *f, std::size_t i) {
        unsigned v = 0;
        // The white space in the format skips the separators between values. A literal such as
        // "0x" does not skip any itself, so without it the second value would fail.
        const bool ok = std::fscanf(f, " \t\n0x%x", &v) == 1;
        if (ok)
            result[i] = v;
        return ok;
    });
}

int zelvandp_test_common_fs_write_str(const char *filename, const char *str)
{
    std::FILE *f = std::fopen(filename, "w");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return -1;
    }
    const bool written = std::fputs(str, f) >= 0;
    if (!written)
        report::error("Couldn't write value\n");
    const int closed = std::fclose(f);
    if (closed != 0)
        report::error("fclose() error\n");
    // sysfs takes the value when the stream is flushed, so both steps must succeed.
    return written && closed == 0 ? 0 : -1;
}

int zelvandp_test_common_fs_write_int(const char *filename, int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", value);
    return zelvandp_test_common_fs_write_str(filename, text);
}

int zelvandp_test_common_fs_write_hex(const char *filename, uint32_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", value);
    return zelvandp_test_common_fs_write_str(filename, text);
}

int zelvandp_test_common_fs_write_hex_u64(const char *filename, uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return zelvandp_test_common_fs_write_str(filename, text);
}

// Takes the first word of a file: "on\n" gives "on". A file that is empty or starts with white
// space gives an empty string and still returns 0. The word may have at most len - 1 characters.
int zelvandp_test_common_fs_read_str(const char *filename, char *str, std::size_t len)
{
    if (!str || len == 0)
        return -1;
    unique_file f = open_file(filename, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return -1;
    }
    const std::size_t n = std::fread(str, 1, len, f.get());
    // Fewer bytes than asked for is normal at the end of the file; without the end-of-file mark it
    // means a read error.
    if (n < len && !std::feof(f.get())) {
        report::error("Couldn't read '%s'\n", filename);
        return -1;
    }
    const std::string_view read(str, n);
    // When there is no white space the find yields npos, and the minimum turns that into the
    // number of bytes read.
    const std::size_t end = std::min(read.find_first_of(" \t\f\v\n\r"), n);
    if (end >= len) {
        // The word fills the whole buffer: it may go on, so it is not taken.
        str[len - 1] = '\0';
        report::error("Value in '%s' does not fit %zu bytes\n", filename, len);
        return -1;
    }
    str[end] = '\0';
    return 0;
}

// Compares whole words, so "on" does not match "none", and a str that contains white space can
// never match. False also covers a file that cannot be opened.
bool zelvandp_test_common_fs_match_word(const char *filename, const char *str)
{
    unique_file f = open_file(filename, "r");
    if (!f) {
        report::error("Couldn't open '%s'\n", filename);
        return false;
    }
    char word[line_len + 1];
    while (std::fscanf(f.get(), "%255s", word) == 1) {
        if (std::strcmp(word, str) == 0)
            return true;
        report::debug("Read \"%s\" != \"%s\"\n", word, str);
    }
    return false;
}
