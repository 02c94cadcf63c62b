// All public headers of the display libraries in one translation unit.
#include "all_public_headers.h"

#include <gtest/gtest.h>

#include <type_traits>

TEST(PublicHeaders, KmsDisplayDataCarriesTheSceneHdrRecord)
{
    // The KMS output model and the scene commit exchange one HDR record type.
    static_assert(std::is_same_v<decltype(zelvandp_edid::hdr_prop), zelvandp_ext_hdr_properties_t>);
    zelvandp_edid edid{};
    edid.hdr_prop.hdr_max_luminance = 672.72f;
    zelvandp_ext_hdr_properties_t copy = edid.hdr_prop;
    EXPECT_FLOAT_EQ(copy.hdr_max_luminance, 672.72f);
}
