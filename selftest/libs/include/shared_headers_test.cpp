// The shared records keep the layouts that files, the driver and other modules rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "array_u32.h"
#include "file_utils.h"
#include "zelvandp_allocator.h"
#include "zelvandp_enum.h"
#include "zelvandp_ldc.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_scene.h"

TEST(SharedHeaders, DataSpaceBytesAreGamutGammaRangeReserved)
{
    zelvandp_data_space_t ds{};
    ds.value = 0x44332211u;
    EXPECT_EQ(ds.gamut, 0x11);
    EXPECT_EQ(ds.gamma, 0x22);
    EXPECT_EQ(ds.depth_range, 0x33);
    EXPECT_EQ(ds.reserved, 0x44);
}

TEST(SharedHeaders, SetDataSpaceCutsToBytesAndKeepsReserved)
{
    zelvandp_data_space_t ds{};
    ds.reserved = 0x5a;
    set_data_space(&ds, 0x10a, ZELVANDP_DS_TRANSFER_HLG, ZELVANDP_DS_COLOR_DEPTH_NARROW);
    EXPECT_EQ(ds.gamut, 0x0a);
    EXPECT_EQ(ds.gamma, 7);
    EXPECT_EQ(ds.depth_range, 1);
    EXPECT_EQ(ds.reserved, 0x5a);
}

TEST(SharedHeaders, DriverRecordsHaveTheirWireLayout)
{
    EXPECT_EQ(sizeof(zelvandp_sensor_buffer_info), 24u);
    EXPECT_EQ(offsetof(zelvandp_sensor_buffer_info, element_num), 12u);
    EXPECT_EQ(offsetof(zelvandp_sensor_buffer_info, right_offset), 20u);
    EXPECT_EQ(sizeof(zelvandp_sensor_data), 32u);
    EXPECT_EQ(offsetof(zelvandp_sensor_data, quat), 16u);
    EXPECT_EQ(sizeof(zelvandp_atu_ldc_coeffs), 3u * 1024u * 4u);
}

TEST(SharedHeaders, InlineSettersStoreOnlyTheirFields)
{
    zelvandp_layer layer{};
    layer.buffer.n_planes = 3;
    layer.buffer.planes[0].fd = 9;
    layer_fast_config(&layer, 640, 480, 0x34324241u, 0x3);
    EXPECT_EQ(layer.source_crop.x, 0);
    EXPECT_EQ(layer.source_crop.w, 640u);
    EXPECT_EQ(layer.display_rect.h, 480u);
    EXPECT_EQ(layer.buffer.width, 640u);
    EXPECT_EQ(layer.buffer.height, 480u);
    EXPECT_EQ(layer.buffer.format, 0x34324241u);
    EXPECT_EQ(layer.buffer.flags, 0x3u);
    EXPECT_EQ(layer.buffer.n_planes, 3u);
    EXPECT_EQ(layer.buffer.planes[0].fd, 9);

    zelvandp_rect_t r{};
    rect_set(&r, -5, 7, 10, 20);
    EXPECT_EQ(r.x, -5);
    EXPECT_EQ(r.y, 7);
    EXPECT_EQ(r.w, 10u);
    EXPECT_EQ(r.h, 20u);
}
