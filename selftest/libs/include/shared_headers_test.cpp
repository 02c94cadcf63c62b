// The shared records keep the layouts that files, the driver and other modules rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "zelvandp_allocator.h"
#include "zelvandp_ldc.h"
#include "zelvandp_scene.h"
#include "zelvandp_scene_alloc.h"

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

// The records the driver reads byte for byte: each field lands where the
// driver's little-endian layout puts it (a swap of two same-sized fields keeps
// every size right, not the bytes).
TEST(SharedHeaders, DriverRecordsHaveTheirWireLayout)
{
    zelvandp_sensor_buffer_info info{};
    info.dma_fd = -2;
    info.offset = 0x11223344;
    info.element_size = 0x55;
    info.element_num = 0x66;
    info.left_offset = 0x77;
    info.right_offset = 0x88;
    const uint8_t info_bytes[24] = {0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11,
                                    0x55, 0,    0,    0,    0x66, 0,    0,    0,
                                    0x77, 0,    0,    0,    0x88, 0,    0,    0};
    ASSERT_EQ(sizeof info, sizeof info_bytes);
    EXPECT_EQ(memcmp(&info, info_bytes, sizeof info), 0);

    // timestamp, position x y z, quaternion x y z w; 1.0f is 0x3F800000,
    // 2.0f 0x40000000, -1.0f 0xBF800000, 0.5f 0x3F000000.
    zelvandp_sensor_data pose{};
    pose.timestamp = 0x01020304;
    pose.pos = {1.0f, 2.0f, -1.0f};
    pose.quat = {0.5f, 0.0f, 2.0f, 1.0f};
    const uint8_t pose_bytes[32] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0x80, 0x3F, 0, 0, 0,    0x40,
                                    0,    0,    0x80, 0xBF, 0, 0, 0,    0x3F, 0, 0, 0,    0,
                                    0,    0,    0,    0x40, 0, 0, 0x80, 0x3F};
    ASSERT_EQ(sizeof pose, sizeof pose_bytes);
    EXPECT_EQ(memcmp(&pose, pose_bytes, sizeof pose), 0);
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
