// Leases of the default board's second CRTC: what the lessee's CRTC masks say and which CRTCs
// its commits may name (a real kernel with one CRTC cannot show either).
#include <drm_mode.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "card.h"

#include <cerrno>
#include <vector>

namespace
{

using namespace drmtest;

// Each test starts with the second CRTC, a connector and a primary plane that can reach it leased
// out by SetUp(). The tests then use two descriptors: fd, the lessor that sees the whole card, and
// lessee, which sees the leased objects only. The connector's encoder is remembered because its
// CRTC mask is compared as well.
class Lease : public Card
{
  protected:
    // The second CRTC with a connector and the primary plane it drives.
    void SetUp() override
    {
        Card::SetUp();
        ASSERT_GE(crtcs.size(), 2u);
        crtc = crtcs[1];
        for (uint32_t c : outputs) {
            drmModeConnector *k = drmModeGetConnector(fd, c);
            ASSERT_TRUE(k);
            drmModeEncoder *e = k->count_encoders ? drmModeGetEncoder(fd, k->encoders[0]) : nullptr;
            // Bit n of possible_crtcs stands for the n-th CRTC of the device, so the CRTC at index
            // 1 is mask 2.
            if (e && (e->possible_crtcs & 2u)) {
                conn = c;
                encoder = e->encoder_id;
            }
            drmModeFreeEncoder(e);
            drmModeFreeConnector(k);
        }
        for (uint32_t p : planes) {
            drmModePlane *pl = drmModeGetPlane(fd, p);
            ASSERT_TRUE(pl);
            if (!primary && (pl->possible_crtcs & 2u) && value(p, "type") == DRM_PLANE_TYPE_PRIMARY)
                primary = p;
            drmModeFreePlane(pl);
        }
        ASSERT_TRUE(conn && primary);
        std::vector<uint32_t> objs = {conn, crtc, primary};
        drm_mode_create_lease cl{};
        cl.object_ids = reinterpret_cast<uintptr_t>(objs.data());
        cl.object_count = static_cast<uint32_t>(objs.size());
        cl.flags = O_CLOEXEC;
        ASSERT_EQ(::ioctl(fd, DRM_IOCTL_MODE_CREATE_LEASE, &cl), 0) << std::strerror(errno);
        lessee = static_cast<int>(cl.fd);
        // The lease comes with a DRM file of its own, so capabilities set on fd do not carry over
        // and atomic has to be enabled again before crtc_id_of() can commit.
        ASSERT_EQ(drmSetClientCap(lessee, DRM_CLIENT_CAP_ATOMIC, 1), 0);
    }
    void TearDown() override
    {
        // Still -1 when SetUp() stopped at an assertion before the lease existed.
        if (lessee >= 0)
            ::close(lessee);
        Card::TearDown();
    }

    // A test-only commit of the lessee setting one object's CRTC_ID.
    int crtc_id_of(uint32_t obj, uint32_t to)
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, obj, prop(obj, "CRTC_ID"), to);
        const int ret =
            drmModeAtomicCommit(lessee, r,
                                DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr)
                ? errno
                : 0;
        drmModeAtomicFree(r);
        return ret;
    }

    uint32_t crtc = 0, conn = 0, encoder = 0, primary = 0;
    int lessee = -1;
};

// A lessee counts CRTCs within its lease: the device's index 1 becomes its index 0, so the same
// plane reports mask bit 1 here and mask bit 2 through fd.
TEST_F(Lease, TheLeasedCrtcIsTheLesseesFirst)
{
    drmModeRes *res = drmModeGetResources(lessee);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->count_crtcs, 1);
    EXPECT_EQ(res->crtcs[0], crtc);
    drmModeFreeResources(res);
    drmModeEncoder *e = drmModeGetEncoder(lessee, encoder);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->possible_crtcs, 1u);
    drmModeFreeEncoder(e);
    drmModePlane *p = drmModeGetPlane(lessee, primary);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->possible_crtcs, 1u);
    drmModeFreePlane(p);
    drmModePlane *mine = drmModeGetPlane(fd, primary);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->possible_crtcs & 2u, 2u) << "the lessor sees the device's numbering";
    drmModeFreePlane(mine);
}

TEST_F(Lease, ALesseeNamesOnlyItsOwnCrtc)
{
    EXPECT_EQ(crtc_id_of(conn, crtcs[0]), EACCES);
    EXPECT_EQ(crtc_id_of(primary, crtcs[0]), EACCES);
    // The commit sets a single property and may fail for other reasons, so only the permission
    // error is ruled out.
    EXPECT_NE(crtc_id_of(conn, crtc), EACCES) << "its own CRTC is checked as any";
    drm_mode_crtc get{};
    get.crtc_id = crtcs[0];
    EXPECT_EQ(::ioctl(lessee, DRM_IOCTL_MODE_GETCRTC, &get), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
