// A kernel test fixture record over a memfd allocator. In the test programs' build
// it sits inside a hand-made run of the framework, so that the library's checks land
// in a result set; in the scene player's build (ZDP_PIXELS_CONSOLE) the library's
// messages reach standard output, where a test can read them.
#pragma once

#include "support/memfd_allocator.h"
#ifndef ZDP_PIXELS_CONSOLE
#include "utf_run.h"
#endif
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_scene.h"
#include "zelvandp_test_common_pixel_access.h"

#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <deque>
#include <vector>

inline bool operator==(const zelvandp_test_pixel &a, const zelvandp_test_pixel &b)
{
    return std::equal(a.comp, a.comp + 4, b.comp);
}

inline void PrintTo(const zelvandp_test_pixel &p, std::ostream *os)
{
    *os << "(" << p.comp[0] << ", " << p.comp[1] << ", " << p.comp[2] << ", " << p.comp[3] << ")";
}

namespace zdp_selftest
{

inline zelvandp_test_pixel px(int c0, int c1, int c2, int c3)
{
    return {{uint16_t(c0), uint16_t(c1), uint16_t(c2), uint16_t(c3)}};
}

#ifdef ZDP_PIXELS_CONSOLE
using PixelsRun = testing::Test;
#else
using PixelsRun = utf_test::HandMadeRun;
#endif

class PixelsTest : public PixelsRun
{
  protected:
    void SetUp() override
    {
        PixelsRun::SetUp();
        kfix.alloc = const_cast<zelvandp_allocator *>(memfd.get());
    }

    void TearDown() override
    {
        for (zelvandp_buffer &b : buffers)
            memfd.get()->free(memfd.get(), &b);
        EXPECT_EQ(memfd.live_maps(), 0) << "a mapping was left behind";
        PixelsRun::TearDown();
    }

    // A buffer from the allocator (pitch alignment 64), owned by the test; kept in
    // a list so its address is stable until the test ends.
    zelvandp_buffer &make_buffer(uint32_t w, uint32_t h, uint32_t format, uint32_t flags = 0)
    {
        zelvandp_buffer b{};
        buffer_init(&b, w, h, format, flags);
        EXPECT_EQ(memfd.get()->alloc(memfd.get(), &b, 64), 0);
        buffers.push_back(b);
        return buffers.back();
    }

#ifndef ZDP_PIXELS_CONSOLE
    // The failure messages recorded in the run.
    std::vector<std::string> failures() const
    {
        std::vector<std::string> out;
        for (const auto &r : recorded())
            if (r.status == ZELVAN_UTF_RESULT_FAIL)
                out.push_back(r.message);
        return out;
    }
#endif

    MemfdAllocator memfd;
    zelvandp_kernel_test_fixture kfix{};
    std::deque<zelvandp_buffer> buffers;
};

// Maps a buffer for the scope's duration.
class Mapping
{
  public:
    Mapping(const zelvandp_allocator *a, zelvandp_buffer &b) : a_(a), b_(b)
    {
        EXPECT_EQ(a_->mmap(a_, &b_), 0);
    }
    ~Mapping() { a_->munmap(a_, &b_); }
    uint8_t *plane(int i) const
    {
        return static_cast<uint8_t *>(b_.planes[i].vaddr) + b_.planes[i].offset;
    }

  private:
    const zelvandp_allocator *a_;
    zelvandp_buffer &b_;
};

} // namespace zdp_selftest
