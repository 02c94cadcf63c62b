/*
 * Finds the sysfs directory of a display's DRM connector, then reads and writes the "status" file
 * in it. Opening creates a kernel test backend just long enough to learn the primary output's id,
 * turns that id into a connector name through the debugfs state file and builds the path from it.
 * The handle keeps the path, so later status calls need no backend. The polling, gamma, DPMS and
 * CIE calls ignore their arguments and return constants.
 */
#include "test_video_tx.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file_utils.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"

namespace
{

constexpr size_t sysfs_len = sizeof(test_tx{}.sysfs);

} // namespace

int video_tx_connector_name(const char *line, char *name, size_t len)
{
    // The second whitespace-separated word.
    const char *p = line;
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        ++p;
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t n = 0;
    while (p[n] && !isspace(static_cast<unsigned char>(p[n]))) {
        const unsigned char c = static_cast<unsigned char>(p[n]);
        if (!isalnum(c) && c != '-')
            return -1;
        ++n;
    }
    // Equality is refused too, because the terminator needs a byte: a 64-byte buffer takes names
    // of up to 63 characters.
    if (n == 0 || n >= len)
        return -1;
    memcpy(name, p, n);
    name[n] = '\0';
    return 0;
}

int get_conn_sysfs(kms_fixture *fix, zelvandp_output *output, char *sysfs_dir)
{
    if (output == nullptr)
        return -1;
    const unsigned minor = fix->dev->minor;
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/kernel/debug/dri/%u", minor);
    char key[32];
    // With the closing bracket in the key, output 5 cannot match the line of connector[54].
    snprintf(key, sizeof key, "connector[%u]: ", output->id);
    char *line = fgets_strstr(dir, "state", key);
    if (line == nullptr)
        return -1;
    char name[64];
    const int ret = video_tx_connector_name(line, name, sizeof name);
    free(line);
    if (ret != 0)
        return -1;
    const int n = snprintf(sysfs_dir, sysfs_len, "%s/drm/card%u/card%u-%s", fix->dev->sysfs, minor,
                           minor, name);
    // snprintf returns the length it wanted, so 255 or more means a cut-off path, which must not
    // be used.
    return n > 0 && static_cast<size_t>(n) < sysfs_len ? 0 : -1;
}

int find_video_tx_sysfs(int num, char *sysfs_dir)
{
    char alias[32];
    snprintf(alias, sizeof alias, "zelvandp%d", num);
    zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create(alias);
    if (be == nullptr)
        return -1;
    auto *fix = static_cast<kms_fixture *>(be->priv);
    const int ret = get_conn_sysfs(fix, fix->primary, sysfs_dir);
    // The fixture comes from the backend, so the path has to be built before this call.
    be->destroy(be);
    return ret;
}

test_tx *test_video_tx_open(int num)
{
    auto *tx = new (std::nothrow) test_tx{};
    if (tx == nullptr)
        return nullptr;
    int connected = -1;
    // The path must be filled in before the status is read through it. Numbers above 255 would not
    // fit display_no.
    if (num < 0 || num > 255 || find_video_tx_sysfs(num, tx->sysfs) != 0 ||
        test_video_tx_get_connected(tx, &connected) != 0 || connected != 1) {
        delete tx;
        return nullptr;
    }
    tx->conn_status = connected;
    tx->display_no = static_cast<uint8_t>(num);
    return tx;
}

void test_video_tx_close(test_tx *tx)
{
    if (tx == nullptr)
        return;
    fputs_dir(tx->sysfs, "status", "detect");
    delete tx;
}

int test_video_tx_get_connected(test_tx *tx, int *connect)
{
    if (connect == nullptr)
        return -1;
    char text[16];
    if (fgets_dir(tx->sysfs, "status", sizeof text, text) != 0)
        return -1;
    // A prefix comparison ignores a trailing newline. Text such as "unknown" gives -1 in *connect,
    // yet the call still returns 0.
    if (strncmp(text, "connected", 9) == 0)
        *connect = 1;
    else if (strncmp(text, "disconnected", 12) == 0)
        *connect = 0;
    else
        *connect = -1;
    return 0;
}

int test_video_tx_set_conn_status(test_tx *tx, int conn_status)
{
    return fputs_dir(tx->sysfs, "status", conn_status ? "on" : "off") < 0 ? -1 : 0;
}

int test_video_tx_set_connected(test_tx *tx, bool connected)
{
    return test_video_tx_set_conn_status(tx, connected ? 1 : 0);
}

int test_video_tx_get_polling_period(test_tx *)
{
    return 10000;
}

int test_video_tx_set_polling(test_tx *, bool)
{
    return 0;
}

int test_video_tx_set_gamma(test_tx *, uint8_t)
{
    return -1;
}

int test_video_tx_get_dpms(test_tx *)
{
    return -1;
}

int test_video_tx_set_cie_coords(test_tx *, uint16_t *)
{
    return -1;
}

int test_video_tx_get_cie_coords(test_tx *, uint16_t *)
{
    return -1;
}

// Opens and closes a transmitter, so a true result also means that "detect" was written and a
// forced state was dropped.
bool test_video_tx_is_available(int num)
{
    test_tx *tx = test_video_tx_open(num);
    const bool available = tx != nullptr;
    test_video_tx_close(tx);
    return available;
}
