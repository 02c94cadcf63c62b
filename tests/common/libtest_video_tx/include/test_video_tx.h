// The test transmitter: a thin layer over a DRM connector's sysfs "status" file,
// which forces the connector connected ("on") or disconnected ("off") and gives
// it back to detection ("detect").
#pragma once

#include <cstddef>
#include <cstdint>

struct kms_fixture;
struct zelvandp_output;

struct test_tx {
    char sysfs[255];    // the connector's sysfs directory
    uint8_t display_no; // display the transmitter was opened for
    int conn_status;    // at opening: 1 connected, 0 disconnected, -1 other
};

// A transmitter for display `num`, only when its connector is connected; else null.
test_tx *test_video_tx_open(int num);
// Gives the connector back to detection and frees the handle; null is accepted.
void test_video_tx_close(test_tx *tx);
// `*connect`: 1 connected, 0 disconnected, -1 other. 0, or -1 when unreadable.
int test_video_tx_get_connected(test_tx *tx, int *connect);
// Forces the connector connected (non-zero) or disconnected: 0 or -1.
int test_video_tx_set_conn_status(test_tx *tx, int conn_status);
int test_video_tx_set_connected(test_tx *tx, bool connected);
// Milliseconds between the connector's polls.
int test_video_tx_get_polling_period(test_tx *tx);
int test_video_tx_set_polling(test_tx *tx, bool polling);
// Not supported by a sysfs transmitter: -1.
int test_video_tx_set_gamma(test_tx *tx, uint8_t gamma);
int test_video_tx_get_dpms(test_tx *tx);
int test_video_tx_set_cie_coords(test_tx *tx, uint16_t *coords);
int test_video_tx_get_cie_coords(test_tx *tx, uint16_t *coords);
// A transmitter can be opened for display `num`.
bool test_video_tx_is_available(int num);

// The connector name of a DRM state-file line "connector[<id>]: <name>": 0, or -1
// when the line has no name, the name does not fit `len` bytes or holds anything
// but letters, digits and '-' (it becomes a path component that is written to).
int video_tx_connector_name(const char *line, char *name, size_t len);
// The sysfs directory of the fixture's output `output` (255 bytes): 0 or -1.
int get_conn_sysfs(kms_fixture *fix, zelvandp_output *output, char *sysfs_dir);
// The same for the primary output of display `num`: 0 or -1.
int find_video_tx_sysfs(int num, char *sysfs_dir);
