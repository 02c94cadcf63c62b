// The AFBC and split-block format lists of a plane, from its IN_FORMATS
// modifier records: each record's bit i stands for format offset + i.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <drm_fourcc.h>

#include "zelvandp_kms_dev.h"

namespace
{

constexpr uint64_t kAfbc16x16 = DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16);
constexpr uint64_t kAfbcSplit =
    DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_SPLIT |
                            AFBC_FORMAT_MOD_SPARSE);

// A plane whose formats are the numbers 1000 + index, with the given records,
// as the IN_FORMATS blob hands them over.
struct HandBuiltPlane {
    zelvandp_plane plane{};
    std::vector<drm_format_modifier> records;
    HandBuiltPlane(uint32_t n_formats, std::vector<drm_format_modifier> recs) : records(std::move(recs))
    {
        plane.formats = array_u32_alloc(n_formats);
        for (uint32_t i = 0; i < n_formats; i++)
            array_u32_add(plane.formats, 1000 + i);
        plane.modifiers = records.data();
        plane.n_modifiers = static_cast<uint32_t>(records.size());
    }
    ~HandBuiltPlane() { array_u32_free(plane.formats); }
};

std::vector<uint32_t> values(array_u32 *list)
{
    std::vector<uint32_t> v(list->elements, list->elements + list->n_elements);
    array_u32_free(list);
    return v;
}

TEST(PlaneFormats, RecordsAreReadThroughTheirOwnWindow)
{
    // 40 formats; an AFBC record at offset 32 covering bits 0 and 1, and the
    // linear record covering everything: the AFBC list is formats 32 and 33.
    HandBuiltPlane forty(40, {{0x3, 32, 0, kAfbc16x16}, {0xFFFFFFFFFFull, 0, 0, DRM_FORMAT_MOD_LINEAR}});
    EXPECT_EQ(values(zelvandp_plane_get_afbc_formats(&forty.plane)),
              (std::vector<uint32_t>{1032, 1033}));
    EXPECT_TRUE(values(zelvandp_plane_get_splitblk_formats(&forty.plane)).empty());

    // 70 formats: a full window at offset 0 and one at 64 holding only bit 1
    // (format 65); formats 64 and 66-69 are outside both.
    HandBuiltPlane seventy(70, {{~0ull, 0, 0, kAfbcSplit}, {0x2, 64, 0, kAfbcSplit}});
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 64; i++)
        expected.push_back(1000 + i);
    expected.push_back(1065);
    EXPECT_EQ(values(zelvandp_plane_get_afbc_formats(&seventy.plane)), expected);
    EXPECT_EQ(values(zelvandp_plane_get_splitblk_formats(&seventy.plane)), expected);
}

} // namespace
