// The product table, pruned per configuration word, and the display processor's
// line limits.
#include "zelvandp_test_common_hw_info.h"

#include "report.h"
#include "zelvandp_config_id.h"
#include "zelvandp_test_common_color_conversion.h"
#include "zelvandp_test_common_kernel_files.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace zelvandp::test_common;

namespace
{

// Supplies the capabilities that tests expect of a display processor. The product rows are built
// once; a lookup finds the row by the product part of the core id, copies it, prunes the copy by
// the configuration word and caches it per pair of product and word. A returned pointer therefore
// stays valid until the program ends, and later lookups of other words do not move it. The width
// limit does not use the table: it is decoded from the configuration word read through sysfs.
constexpr uint32_t kFeaturesOfBothProducts[8] = {0x1f,        0x7f,        0x17,        0x77,
                                                 0x8000001f,  0x8000007f,  0x80000017,  0x80000077};

zelvandp_hw_info product_row(const char *name, const char *compatible, uint32_t product_id)
{
    zelvandp_hw_info row{};
    std::snprintf(row.name, sizeof row.name, "%s", name);
    std::snprintf(row.compatible, sizeof row.compatible, "%s", compatible);
    row.product_id = product_id;
    row.n_scalers = 4;
    std::copy(std::begin(kFeaturesOfBothProducts), std::end(kFeaturesOfBothProducts),
              row.layer_features);
    row.max_downscale_x2 = 12;
    row.stride_share = true;
    row.get_yuv2rgb_coeffs = get_yuv2rgb_coeffs;
    row.get_rgb2yuv_coeffs = get_rgb2yuv_coeffs_12bit;
    row.convert_yuv2rgb = convert_yuv2rgb_kx4;
    row.convert_rgb2yuv = convert_rgb2yuv_12bit;
    row.min_layer_w = 4;
    row.min_layer_h = 4;
    return row;
}

const zelvandp_hw_info &product_table(size_t i)
{
    // Built on first use. C++ guards that initialisation against concurrent callers, which matters
    // because the lookup scans the rows before it takes its lock.
    static const zelvandp_hw_info rows[] = {
        product_row("Zelvan-KX3", "vantorix,zelvan-kx3", 0x60),
        product_row("Zelvan-KX4", "vantorix,zelvan-kx4", 0x71),
    };
    return rows[i];
}
constexpr size_t kProducts = 2;

// Takes out what the configuration lacks: scalers beyond its count and the colour
// matrix of layers that cannot be rich.
void hw_info_fixup_kx4(zelvandp_hw_info &row, zelvandp_config_id cfg)
{
    // The row holds the total over the pipelines: 2 scalers on each of 2 pipelines give 4.
    row.n_scalers = cfg.n_scalers * cfg.n_pipelines;
    // Below two scalers, bit 3 goes from every layer and bit 0 from four of them: layer 1 drops
    // from 0x7f to 0x77, layer 3 from 0x77 to 0x76.
    if (cfg.n_scalers < 2) {
        for (int i : {2, 3, 6, 7})
            row.layer_features[i] &= ~0x1u;
        for (uint32_t &f : row.layer_features)
            f &= ~0x8u;
    }
    if (cfg.n_richs < 2)
        for (int i : {2, 6})
            row.layer_features[i] &= ~0x20u;
}

} // namespace

const zelvandp_hw_info *zelvandp_test_common_get_hw_info(uint32_t core_id, uint32_t config_id)
{
    static std::mutex lock;
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<zelvandp_hw_info>> pruned;

    const uint32_t product = ZELVANDP_CORE_ID_PRODUCT_ID(core_id);
    for (size_t i = 0; i < kProducts; ++i) {
        if (product_table(i).product_id != product)
            continue;
        const std::lock_guard guard(lock);
        // A new pair inserts an empty pointer here; it is filled under the same lock, so no other
        // thread sees a half-pruned row.
        auto &row = pruned[{product, config_id}];
        if (!row) {
            row = std::make_unique<zelvandp_hw_info>(product_table(i));
            zelvandp_config_id cfg{};
            cfg.value = config_id;
            hw_info_fixup_kx4(*row, cfg);
        }
        return row.get();
    }
    return nullptr;
}

// Returns 0 when the directory or the identity words cannot be read, so 0 is a failure and not a
// width.
uint16_t zelvandp_test_common_get_max_width(int dev_id)
{
    char sysfs_dir[ZELVANDP_TEST_COMMON_PATH_LEN] = {};
    const int found = zelvandp_test_common_find_sysfs(dev_id, sysfs_dir);
    if (!ZDP_TC_CHECK_EQ(found, 0, "zelvandp_test_common_find_sysfs(dev_id, sysfs_dir)", "0",
                         "Couldn't find sysfs dir"))
        return 0;
    uint32_t core_id = 0;
    zelvandp_config_id cfg{};
    const int read = zelvandp_test_common_read_core_id(sysfs_dir, &core_id, &cfg.value);
    if (!ZDP_TC_CHECK_EQ(read, 0, "zelvandp_test_common_read_core_id(sysfs_dir, &core_id, &config_id)",
                         "0", "Couldn't get core_id or config_id"))
        return 0;
    return uint16_t(cfg.max_line_sz);
}

uint32_t zelvandp_test_common_get_max_height()
{
    return 4096;
}
