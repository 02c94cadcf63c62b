/*
 * Holds the tarnis program's option values, turns the arguments the test framework passes in into
 * settings, and prints their help text. A null argument selects the default device; any other
 * string is copied, matched against the two long options and the copy freed. The display number
 * lands in one static record that the getter hands out by pointer, while the device id goes
 * straight to set_busid.
 */
#include "zelvandp_utest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zelvandp_test_common_busid.h"

namespace
{

zelvandp_utest_parameters parameters = {"zelvandp", 0};

const char default_dpu_id[] = "dpu0";

// A display number: the whole text is a number in C notation (decimal, 0x hex
// or leading-zero octal) that fits an int and is not negative. A partly numeric
// or negative value would name a device that does not exist.
bool parse_display_no(const char *text, int *out)
{
    // strtol skips leading white space, so " -1" gets past this test and is refused by the sign
    // check on the value.
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8; "08" stops at the 8 and is refused by the end
    // check.
    const long value = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX)
        return false;
    *out = static_cast<int>(value);
    return true;
}

int parse_option(const char *arg)
{
    if (!zelvan_utf_is_long_opt(arg))
        return 0;
    const char *value = nullptr;
    if (zelvan_utf_get_long_opt("--display=", arg, &value))
        return parse_display_no(value, &parameters.display_no) ? 1 : 0;
    if (zelvan_utf_get_long_opt("--dpu=", arg, &value)) {
        set_busid(value);
        return 1;
    }
    return 0;
}

} // namespace

zelvandp_utest_parameters *zelvandp_utest_get_parameters()
{
    return &parameters;
}

int zelvandp_utest_parse_proc(zelvan_utf_test_specifier *, zelvan_utf_mempool *, const char *arg)
{
    // The display number is not touched here; its default is the 0 in the static initializer.
    if (arg == nullptr) {
        set_busid(default_dpu_id);
        return 1;
    }
    const size_t len = strlen(arg) + 1;
    char *copy = static_cast<char *>(zelvan_tpi_alloc(len));
    if (copy == nullptr) {
        zelvan_tpi_printf("Alloc failed\n");
        return 0;
    }
    memcpy(copy, arg, len);
    const int ret = parse_option(copy);
    zelvan_tpi_free(copy);
    return ret;
}

void zelvandp_utest_help_func()
{
    zelvan_tpi_puts(
        "The zelvandp integration tests take the following optional command line arguments:\n\n");
    zelvan_tpi_puts("Arguments:\n\n");
    zelvan_tpi_puts(
        "    --display=<display number>\n"
        "        For kernel tests which use only a single display, sets the display\n"
        "        number to use (typically 0 or 1)\n"
        "        Default: 0\n\n"
        "    --dpu=<dpu id>\n"
        "        Merged DRM: drmOpen uses the card busid (e.g. ACPI QEV QEVH5010:00);\n"
        "        this selects the CRTC pipe base (dpu0..dpu4). Default: dpu0\n\n");
}
