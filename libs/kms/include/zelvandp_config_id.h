// The display processor's configuration word, as sysfs "config_id" gives it.
#pragma once

#include <cstdint>

union zelvandp_config_id {
    struct {
        uint32_t max_line_sz : 16; // maximum line width in pixels
        uint32_t n_pipelines : 2;
        uint32_t n_scalers : 2; // per pipeline
        uint32_t n_layers : 3;  // per pipeline
        uint32_t n_richs : 3;   // rich layers per pipeline
        uint32_t side_by_side : 1;
        uint32_t reserved_bits : 5;
    };
    uint32_t value;
};
static_assert(sizeof(zelvandp_config_id) == 4);

// Used when "config_id" cannot be read: 4096 pixels, 2 pipelines, 2 scalers,
// 3 layers, 1 rich layer.
#define ZELVANDP_CONFIG_ID_DEFAULT 0xBA1000u
