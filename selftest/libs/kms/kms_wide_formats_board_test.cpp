// A plane of more than 64 formats (the wide_formats board): its IN_FORMATS
// modifier records come in windows of 64 formats, and the AFBC and split-block
// lists must read each record through its own window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <drm_mode.h>
#include <xf86drmMode.h>

#include "zelvandp_kms_dev.h"

namespace
{

std::vector<std::string> names(const array_u32 *list)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; list && i < list->n_elements; i++) {
        const uint32_t f = list->elements[i];
        v.push_back({char(f), char(f >> 8), char(f >> 16), char(f >> 24)});
    }
    return v;
}

TEST(WideFormatPlane, ModifierRecordsPastTheFirst64FormatsAreRead)
{
    const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStdout();
    zelvandp_kms_dev *dev = zelvandp_dev_create(fd, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(dev, nullptr) << out;
    const zelvandp_plane &p = dev->planes[0];

    // The board's primary plane: 66 linear formats (AB24 first), then the AFBC
    // ones, so all AFBC formats but AB24 sit at indexes 66-73.
    ASSERT_NE(p.formats, nullptr);
    EXPECT_EQ(p.formats->n_elements, 74u);
    bool record_past_64 = false;
    for (uint32_t m = 0; m < p.n_modifiers; m++)
        record_past_64 |= p.modifiers[m].offset == 64;
    EXPECT_TRUE(record_past_64);

    array_u32 *afbc = zelvandp_plane_get_afbc_formats(&p);
    array_u32 *split = zelvandp_plane_get_splitblk_formats(&p);
    EXPECT_EQ(names(afbc), (std::vector<std::string>{"AB24", "XB24", "BG24", "AB15", "BG16",
                                                     "AB30", "YUYV", "YU08", "YU10"}));
    EXPECT_EQ(names(split),
              (std::vector<std::string>{"AB24", "XB24", "BG24", "AB15", "BG16", "AB30"}));
    array_u32_free(afbc);
    array_u32_free(split);
    zelvandp_dev_free(dev);
}

} // namespace
