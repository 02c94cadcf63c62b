#include "crop_afbc_images.h"

#include "crop_afbc_image_data.h"

#include <array>
#include <cstddef>

#include <drm_fourcc.h>

namespace
{

// 16 superblock headers in row-major order, then one body of `S` bytes per
// superblock. Header i: u32 body offset 256 + S * i, then the packed sizes with S
// in the first sub-block and 0 ("as the previous") in the fifteen others, so each
// body is one uniform 4x4 sub-block of its colour. The centre four superblocks
// (5, 6, 9, 10) are fuchsia.
template <size_t S>
constexpr std::array<uint8_t, 256 + 16 * S> build(const std::array<uint8_t, S> &green,
                                                  const std::array<uint8_t, S> &fuchsia)
{
    std::array<uint8_t, 256 + 16 * S> img{};
    for (size_t i = 0; i < 16; ++i) {
        const size_t offset = 256 + S * i;
        for (size_t k = 0; k < 4; ++k)
            img[16 * i + k] = static_cast<uint8_t>(offset >> (8 * k));
        img[16 * i + 4] = static_cast<uint8_t>(S);
        const bool centre = i == 5 || i == 6 || i == 9 || i == 10;
        for (size_t k = 0; k < S; ++k)
            img[offset + k] = centre ? fuchsia[k] : green[k];
    }
    return img;
}

constexpr auto bg16 = build<4>({0xff, 0xff, 0x05, 0x02}, {0xff, 0xff, 0x7c, 0xbf});
constexpr auto bg24 = build<5>({0xff, 0xff, 0x27, 0x40, 0x00}, {0xff, 0xff, 0xe7, 0xdf, 0x3f});
constexpr auto ab24 = build<6>({0xff, 0xef, 0x7f, 0x02, 0x04, 0x00},
                               {0xff, 0xef, 0x7f, 0xfe, 0xfd, 0x03});
static_assert(bg16.size() == 320 && bg24.size() == 336 && ab24.size() == 352);

} // namespace

const source_crop_afbc_image afbc_test_images[] = {
    {64, 64, DRM_FORMAT_VUY888, sizeof vu24_crop_square_afbc, vu24_crop_square_afbc},
    {64, 64, DRM_FORMAT_VUY101010, sizeof vu30_crop_square_afbc, vu30_crop_square_afbc},
    {64, 64, DRM_FORMAT_YUV420_10BIT, sizeof yu10_crop_square_afbc, yu10_crop_square_afbc},
    {64, 64, DRM_FORMAT_YUV420_8BIT, sizeof yu08_crop_square_afbc, yu08_crop_square_afbc},
    {64, 64, DRM_FORMAT_YUYV, sizeof yuyv_crop_square_afbc, yuyv_crop_square_afbc},
    {64, 64, DRM_FORMAT_BGR565, bg16.size(), bg16.data()},
    {64, 64, DRM_FORMAT_BGR888, bg24.size(), bg24.data()},
    {64, 64, DRM_FORMAT_ABGR8888, ab24.size(), ab24.data()},
    {0, 0, 0, 0, nullptr},
};

const source_crop_afbc_image *find_source_crop_afbc_image(uint32_t format)
{
    for (const source_crop_afbc_image *img = afbc_test_images; img->format != 0; ++img)
        if (img->format == format)
            return img;
    return nullptr;
}
