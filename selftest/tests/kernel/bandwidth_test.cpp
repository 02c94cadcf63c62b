// The highest-bandwidth mode picker on hand-made mode lists.
#include <vector>

#include <gtest/gtest.h>

#include "bandwidth.h"

namespace
{

drm_mode_modeinfo mode(unsigned w, unsigned h, unsigned refresh)
{
    drm_mode_modeinfo m{};
    m.hdisplay = static_cast<__u16>(w);
    m.vdisplay = static_cast<__u16>(h);
    m.vrefresh = refresh;
    return m;
}

struct PickCase {
    const char *what;
    std::vector<drm_mode_modeinfo> modes;
    size_t expected;
};

void PrintTo(const PickCase &c, std::ostream *os)
{
    *os << c.what;
}

class Picker : public testing::TestWithParam<PickCase>
{
};

TEST_P(Picker, PicksTheLargestPixelRate)
{
    const PickCase &c = GetParam();
    EXPECT_EQ(zelvandp_highest_bandwidth_index(c.modes.data(), c.modes.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Picker,
    testing::Values(
        PickCase{"single", {mode(640, 480, 60)}, 0},
        PickCase{"largest later", {mode(1280, 720, 60), mode(1920, 1080, 60), mode(640, 480, 60)}, 1},
        PickCase{"refresh counts", {mode(3840, 2160, 30), mode(1920, 1080, 60), mode(3840, 2160, 60)}, 2},
        // 3840x2160@30 and 1920x1080@120 move the same pixels: the earlier wins.
        PickCase{"tie keeps first", {mode(640, 480, 60), mode(3840, 2160, 30), mode(1920, 1080, 120)}, 1},
        PickCase{"all zero", {mode(0, 0, 0), mode(1920, 1080, 0)}, 0},
        // 8192 x 8192 x 64 is exactly 2^32: a 32-bit product would make it 0.
        PickCase{"beyond 32 bits", {mode(1920, 1080, 60), mode(8192, 8192, 64)}, 1}));

// More modes than an 8-bit index can name.
TEST(Picker, IndexBeyond255)
{
    std::vector<drm_mode_modeinfo> modes(300, mode(640, 480, 60));
    modes[280] = mode(1920, 1080, 60);
    EXPECT_EQ(zelvandp_highest_bandwidth_index(modes.data(), modes.size()), 280u);
}

} // namespace
