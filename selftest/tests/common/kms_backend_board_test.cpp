// The KMS fixture and the kernel test backend's display operations on the default
// board (facts in kms_board_helpers.h): the shared device, the overlay and output
// maps, mode setting, DPMS, gamma and the queries, checked against the board's own
// objects and its commit log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kms_board_helpers.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_busid.h"

// These tests rely on the linker's --wrap option for both functions: calls to the plain libdrm
// name land in the __wrap_ function, and the __real_ name reaches libdrm itself. Without the
// option the __real_ names would stay undefined at link time.
extern "C" int __real_drmModeDestroyPropertyBlob(int fd, uint32_t id);
extern "C" int __real_drmModeAddFB2WithModifiers(int fd, uint32_t width, uint32_t height,
                                                 uint32_t format, const uint32_t handles[4],
                                                 const uint32_t pitches[4],
                                                 const uint32_t offsets[4],
                                                 const uint64_t modifier[4], uint32_t *buf_id,
                                                 uint32_t flags);

namespace
{
// Declared here because the wrapper below fills it, and defined further down next to the gamma
// helpers. Both places are in the unnamed namespace of one translation unit, so they name the same
// object.
extern std::vector<uint8_t> g_destroyed_blob;

// The board has no GETFB2: the checks see the last framebuffer request on its way in.
struct AddedFb {
    // Holds only the latest request and is overwritten by each call, so a check has to read it
    // before the next framebuffer is made.
    uint32_t width, height, format, flags;
    uint32_t pitches[4];
    uint64_t modifiers[4];
} g_added_fb;
} // namespace

// Records the request before passing it on unchanged, so the values are there even when the real
// call fails. The result and buf_id come from libdrm.
extern "C" int __wrap_drmModeAddFB2WithModifiers(int fd, uint32_t width, uint32_t height,
                                                 uint32_t format, const uint32_t handles[4],
                                                 const uint32_t pitches[4],
                                                 const uint32_t offsets[4],
                                                 const uint64_t modifier[4], uint32_t *buf_id,
                                                 uint32_t flags)
{
    g_added_fb = {width, height, format, flags, {}, {}};
    for (int i = 0; i < 4; i++) {
        g_added_fb.pitches[i] = pitches[i];
        // The modifier array may be null, and then 0 is recorded. A recorded 0 can therefore mean
        // a linear modifier or none at all; the flags tell the two apart.
        g_added_fb.modifiers[i] = modifier ? modifier[i] : 0;
    }
    return __real_drmModeAddFB2WithModifiers(fd, width, height, format, handles, pitches, offsets,
                                             modifier, buf_id, flags);
}

// Copies the content first, because the blob can no longer be looked up by its id after the real
// call. Every destroyed blob replaces the copy, mode blobs included, so the copy has to be read
// before the next operation that destroys one. If the lookup fails, the earlier copy stays.
extern "C" int __wrap_drmModeDestroyPropertyBlob(int fd, uint32_t id)
{
    if (drmModePropertyBlobPtr blob = drmModeGetPropertyBlob(fd, id)) {
        const auto *bytes = static_cast<const uint8_t *>(blob->data);
        g_destroyed_blob.assign(bytes, bytes + blob->length);
        drmModeFreePropertyBlob(blob);
    }
    return __real_drmModeDestroyPropertyBlob(fd, id);
}

namespace
{

using namespace zdp_selftest;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Backend create(const char *alias)
{
    return Backend(zelvandp_kernel_test_backend_create(alias));
}

// The same, with what creation printed.
Backend create(const char *alias, std::string &printed)
{
    // The capture spans the creation alone and ends in the failing case too, so the printed text
    // can explain a null backend.
    CaptureStdout();
    Backend be = create(alias);
    printed = GetCapturedStdout();
    return be;
}

// DRM format codes keep their first character in the lowest byte. For NV12 the lowest byte is 'N'
// and the highest is '2', so the shifts give the name in reading order.
std::string fourcc(uint32_t f)
{
    return {char(f), char(f >> 8), char(f >> 16), char(f >> 24)};
}

// A null list gives an empty set. Order and repeats are lost, so comparisons with the result speak
// about membership only.
std::set<std::string> names(const array_u32 *list)
{
    std::set<std::string> s;
    for (uint32_t i = 0; list && i < list->n_elements; i++)
        s.insert(fourcc(list->elements[i]));
    return s;
}

// Looks the property up by name, since its id is assigned by the kernel. If the object has no such
// property the result is the largest 64-bit value, which keeps a missing property apart from one
// that is 0.
uint64_t property_value(int fd, uint32_t object, uint32_t type, const char *name)
{
    uint64_t value = std::numeric_limits<uint64_t>::max();
    drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(fd, object, type);
    for (uint32_t i = 0; props && i < props->count_props; i++) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p && std::strcmp(p->name, name) == 0)
            value = props->prop_values[i];
        drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return value;
}

// The board's connectors of CRTC `crtc`: its HDMI connector and its writeback connector.
struct Outputs {
    uint32_t hdmi = 0;
    uint32_t writeback = 0;
};

// Works from the connector list alone, without asking the backend, so the fixture's choice can be
// checked against it. For crtc 1 it takes the second writeback connector and the second of the
// others. An id stays 0 when there is no such connector. The kernel lists writeback connectors
// only to a client that has set DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, so fd must have that
// capability.
Outputs outputs_of(int fd, int crtc)
{
    Outputs o;
    drmModeResPtr res = drmModeGetResources(fd);
    int hdmi = 0, wb = 0;
    for (int i = 0; res && i < res->count_connectors; i++) {
        drmModeConnectorPtr c = drmModeGetConnector(fd, res->connectors[i]);
        if (c && c->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
            // The counter is compared before it is raised and moves on for every connector of its
            // kind, so the two kinds are numbered separately even when they are interleaved in the
            // list.
            if (wb++ == crtc)
                o.writeback = c->connector_id;
        } else if (c && hdmi++ == crtc) {
            o.hdmi = c->connector_id;
        }
        drmModeFreeConnector(c);
    }
    drmModeFreeResources(res);
    return o;
}

// Builds a new backend for display 0 before every test. The test body works on the backend's
// function table and, through fix, on the state behind it.
class KmsBackend : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The bus id has to be in place before the creation, which uses it to pick the CRTC; other
        // tests change it, so it is set again each time.
        set_busid("dpu0");
        be = create("zelvandp0", printed);
        // Stops the setup on a null backend, because the next lines follow its pointers.
        ASSERT_NE(be, nullptr) << printed;
        fix = be->priv;
        fd = zelvandp_kms_backend_get_fd(be.get());
        // Creation may have made commits of its own; clearing the log lets last_commit speak about
        // the test's steps only.
        clear_commit_log();
    }

    // The 1920x1080@60 mode the board lists first.
    drm_mode_modeinfo first_mode()
    {
        drm_mode_modeinfo *modes = nullptr;
        const int n = be->get_modes(be.get(), &modes);
        // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a
        // value. If no mode came back, the caller gets a zeroed one and its own checks stop there.
        EXPECT_EQ(n, 3);
        drm_mode_modeinfo m{};
        if (n > 0)
            m = modes[0];
        // get_modes hands over an allocated array that the caller has to release, so the first
        // entry is copied out before.
        free(modes);
        return m;
    }

    Backend be;
    // Points into the backend and is not owned here; it is valid only as long as be holds that
    // backend.
    kms_fixture *fix = nullptr;
    int fd = -1;
    std::string printed;
};

// Slots count the overlays of this fixture, while plane indices count those of the device. They
// agree for slots 0 to 3 and differ from there on: slot 4 is plane 5 and slot 6 is plane 7.
TEST_F(KmsBackend, OverlaysAreMastersThenSlavesWithTheirFeatures)
{
    // CRTC 0 drives planes 0-3 and, as slaves, 5-7 (plane 4 belongs to CRTC 1 only).
    struct Expect {
        uint32_t plane;
        uint32_t features;
    };
    const uint32_t common = KMS_OVL_FEATURE_SCALER | KMS_OVL_FEATURE_ROTATION |
                            KMS_OVL_FEATURE_FORMAT_MODIFIERS | KMS_OVL_FEATURE_DEGAMMA |
                            KMS_OVL_FEATURE_CHANNEL_SCALING;
    const uint32_t colour = KMS_OVL_FEATURE_CTM | KMS_OVL_FEATURE_GAMMA;
    const uint32_t slave = KMS_OVL_FEATURE_SLAVE;
    // The product table of 0x71 gives 0x8 to planes 0, 1, 4 and 5 (0x1f, 0x7f, 0x17, 0x77
    // per pipeline); two scalers per pipeline keep it.
    const uint32_t table = KMS_OVL_FEATURE_HW_TABLE;
    // Listed in slot order, so the position in this array is the slot. The features are compared
    // for equality, which also catches a feature reported where it does not belong.
    const Expect want[] = {{0, common | table},
                           {1, common | colour | table},
                           {2, common},
                           {3, common | colour},
                           {5, common | colour | slave | table},
                           {6, common | slave},
                           {7, common | colour | slave}};
    ASSERT_EQ(be->get_n_layers(be.get()), 7u);
    EXPECT_EQ(fix->n_atu_overlays, 0u);
    EXPECT_EQ(be->get_n_slaves(be.get()), 3);
    for (uint32_t slot = 0; slot < 7; slot++) {
        const kms_overlay *ovl = kms_get_overlay(fix, slot);
        ASSERT_NE(ovl, nullptr) << slot;
        EXPECT_EQ(ovl->plane->idx, want[slot].plane) << "slot " << slot;
        EXPECT_EQ(ovl->ovl_features, want[slot].features) << "slot " << slot;
        EXPECT_TRUE(be->layer_supports_features(be.get(), slot, want[slot].features));
        char line[64];
        // The plane index is padded to two digits, so slot 4 is announced as plane[05]. The last
        // number is the kernel's object id, which is neither the slot nor the index.
        std::snprintf(line, sizeof(line), "    overlay[%u] map to plane[%02u]: %u.\n", slot,
                      want[slot].plane, ovl->plane->id);
        EXPECT_NE(printed.find(line), std::string::npos) << line;
    }
    // Slot 7 is the first one past the seven mapped overlays, and 24 lies far beyond; both give
    // null instead of an unused entry.
    EXPECT_EQ(kms_get_overlay(fix, 7), nullptr);
    EXPECT_EQ(kms_get_overlay(fix, 24), nullptr);
    // Slot 0 is plane 0, whose feature set above has no colour matrix.
    EXPECT_FALSE(be->layer_supports_features(be.get(), 0, KMS_OVL_FEATURE_CTM));
    // An empty feature mask would be satisfied by any overlay, so the false can only come from the
    // slot being out of range.
    EXPECT_FALSE(be->layer_supports_features(be.get(), 9, 0));
    EXPECT_FALSE(be->layer_supports_features(be.get(), -1, 0));
    // Every mapped overlay counts as on screen until the first frame says otherwise.
    EXPECT_EQ(fix->active_overlays, 0x7Fu);
}

// The expected connectors come from outputs_of, which walks the kernel's list, so the test does
// not compare the fixture with itself.
TEST_F(KmsBackend, ClaimsTheCrtcsOutputsAndFormatLists)
{
    const Outputs o = outputs_of(fd, 0);
    ASSERT_NE(fix->primary, nullptr);
    ASSERT_NE(fix->wb_conn, nullptr);
    EXPECT_EQ(fix->primary->id, o.hdmi);
    EXPECT_EQ(fix->wb_conn->id, o.writeback);
    EXPECT_EQ(fix->primary->crtc, fix->crtc);
    EXPECT_EQ(fix->wb_conn->crtc, fix->crtc);
    EXPECT_NE(printed.find("    primary: " + std::to_string(o.hdmi) + ".\n"), std::string::npos);
    EXPECT_NE(printed.find("    wb_conn: " + std::to_string(o.writeback) + ".\n"),
              std::string::npos);

    const std::set<std::string> afbc_rgb = {"AB24", "XB24", "BG24", "AB15", "BG16", "AB30"};
    // The YUV formats are in the AFBC list only. This is why YUYV below is refused for split
    // blocks although it can be compressed.
    std::set<std::string> afbc = afbc_rgb;
    afbc.insert({"YUYV", "YU08", "YU10"});
    EXPECT_EQ(names(fix->afbc_formats), afbc);
    EXPECT_EQ(names(fix->splitblk_formats), afbc_rgb); // one split modifier, RGB only
    uint32_t n = 0;
    // The same array as the fixture's own is returned, not a copy, so the caller must not free it,
    // and it goes away with the fixture.
    const uint32_t *list = be->get_supported_afbc_formats(be.get(), &n);
    ASSERT_EQ(n, afbc.size());
    EXPECT_EQ(list, fix->afbc_formats->elements);
    // Without a place for the count the list would be of no use to a caller, and the result is
    // null.
    EXPECT_EQ(be->get_supported_afbc_formats(be.get(), nullptr), nullptr);
    EXPECT_TRUE(be->format_supports_splitblk(be.get(), DRM_FORMAT_ABGR8888));
    EXPECT_FALSE(be->format_supports_splitblk(be.get(), DRM_FORMAT_YUYV));
    EXPECT_NE(printed.find("supported_splitblk_formats::"), std::string::npos);

    // The writeback output is addressed with a special layer value in place of a slot and has a
    // shorter format list than the overlays.
    EXPECT_EQ(names(be->get_supported_formats(be.get(), ZELVANDP_BACKEND_WRITEBACK_LAYER)),
              (std::set<std::string>{"XR24", "XB24", "AR24", "AB24", "AB30"}));
    EXPECT_EQ(names(be->get_supported_formats(be.get(), 0)).count("NV12"), 1u);
    // Slot 12 has no overlay behind it, and the query answers null.
    EXPECT_EQ(be->get_supported_formats(be.get(), 12), nullptr);

    EXPECT_STREQ(be->get_device_name(be.get()), "QEVH5010:00");
    EXPECT_STREQ(be->get_module_name(be.get()), "zelvan_dp");
    // get_sysfs is given no length, so the caller has to bring a buffer that is large enough for
    // the path.
    char sysfs[256];
    EXPECT_EQ(be->get_sysfs(be.get(), sysfs), 0);
    EXPECT_STREQ(sysfs, "/sys/class/drm/card0/device");
}

TEST_F(KmsBackend, VrrRangeAndZposRangeComeFromTheProperties)
{
    // The board's HDMI connectors: variable_refresh_rate 4..45.
    EXPECT_TRUE(be->supports_features(be.get(), KMS_FIXTURE_FEATURE_VRR));
    EXPECT_FALSE(be->supports_features(be.get(), KMS_FIXTURE_FEATURE_SIDE_BY_SIDE));
    // The type selects the question before the call, and the answer comes back in the same
    // structure.
    backend_query_info info{};
    info.type = BACKEND_QUERY_VRR_RANGE;
    EXPECT_EQ(be->query_info(be.get(), &info), 0);
    EXPECT_EQ(info.vfp.min, 4u);
    EXPECT_EQ(info.vfp.max, 45u);

    // For a DRM range property values[0] is the minimum and values[1] the maximum.
    drmModePropertyPtr zpos = fix->overlays[0].plane->prop_zpos;
    ASSERT_NE(zpos, nullptr);
    // The 99s make it visible that both outputs are really written by the call.
    uint32_t lo = 99, hi = 99;
    EXPECT_EQ(be->get_layer_zpos_range(be.get(), 0, &lo, &hi), 0);
    EXPECT_EQ(lo, zpos->values[0]);
    EXPECT_EQ(hi, zpos->values[1]);
    EXPECT_EQ(be->get_layer_zpos_range(be.get(), 20, &lo, &hi), -1);
}

// Follows one mode through set, off and on. The kernel state loses the mode when the display goes
// off, so switching on again depends on the blob that the fixture keeps.
TEST_F(KmsBackend, ModeSetDpmsOffAndOnRestoreTheMode)
{
    drm_mode_modeinfo current{};
    // A result of 1 means that no mode is active, and 0 means that current was filled in.
    EXPECT_EQ(be->get_current_mode(be.get(), &current), 1); // the reset left nothing on

    CaptureStdout();
    // Level 0 is DRM's "on" and 3 is "off". Switching on needs a remembered mode, and a new
    // fixture has none.
    EXPECT_EQ(be->set_dpms(be.get(), 0), -1);
    EXPECT_EQ(GetCapturedStdout(), "pls set mode before turn on the display.");

    const drm_mode_modeinfo mode = first_mode();
    ASSERT_EQ(mode.hdisplay, 1920);
    ASSERT_EQ(be->set_mode(be.get(), &mode, false), 0);
    const Outputs o = outputs_of(fd, 0);
    LoggedCommit c = last_commit();
    // Changing the mode or the routing of a CRTC is refused by the kernel without this flag.
    EXPECT_EQ(c.flags, "ALLOW_MODESET");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.value(o.hdmi, "CRTC_ID"), fix->crtc->id);
    EXPECT_EQ(c.value(fix->crtc->id, "ACTIVE"), 1);
    // The commit refers to the very blob the fixture stores, which is the one used again after
    // DPMS off.
    EXPECT_EQ(c.value(fix->crtc->id, "MODE_ID"), fix->mode_blob);
    EXPECT_EQ(c.value(fix->crtc->id, "coprocessor"), 0);
    // The plane's CRTC and framebuffer have to be cleared together, since the kernel rejects a
    // plane that has only one of them. All seven are cleared because the fixture starts by
    // treating each overlay as active.
    for (uint32_t slot = 0; slot < 7; slot++) { // every overlay that may have been on
        EXPECT_EQ(c.value(fix->overlays[slot].plane->id, "CRTC_ID"), 0) << slot;
        EXPECT_EQ(c.value(fix->overlays[slot].plane->id, "FB_ID"), 0) << slot;
    }
    EXPECT_EQ(fix->active_overlays, 0u);
    EXPECT_EQ(be->get_current_mode(be.get(), &current), 0);
    EXPECT_EQ(std::memcmp(&current, &mode, sizeof(mode)), 0);

    clear_commit_log();
    // Off detaches both connectors and takes the mode from the CRTC in one commit. fix->mode_blob
    // outlives it, as the commit after the next call shows.
    ASSERT_EQ(be->set_dpms(be.get(), 3), 0);
    c = last_commit();
    EXPECT_EQ(c.value(o.hdmi, "CRTC_ID"), 0);
    EXPECT_EQ(c.value(o.writeback, "CRTC_ID"), 0);
    EXPECT_EQ(c.value(fix->crtc->id, "MODE_ID"), 0);
    EXPECT_EQ(c.value(fix->crtc->id, "ACTIVE"), 0);
    EXPECT_EQ(be->get_current_mode(be.get(), &current), 1);

    clear_commit_log();
    // Passes no mode: the blob, the connector and the active state all have to come from what the
    // fixture remembered.
    ASSERT_EQ(be->set_dpms(be.get(), 0), 0);
    c = last_commit();
    EXPECT_EQ(c.value(fix->crtc->id, "ACTIVE"), 1);
    EXPECT_EQ(c.value(o.hdmi, "CRTC_ID"), fix->crtc->id);
    EXPECT_EQ(c.value(fix->crtc->id, "MODE_ID"), fix->mode_blob);
    EXPECT_EQ(be->get_current_mode(be.get(), &current), 0);
    EXPECT_EQ(std::memcmp(&current, &mode, sizeof(mode)), 0);

    // Has the same visible effect as DPMS off, in that no mode is active afterwards.
    EXPECT_EQ(be->disable_and_flush(be.get()), 0);
    EXPECT_EQ(be->get_current_mode(be.get(), &current), 1);
}

// The third argument of set_mode becomes the CRTC's coprocessor property; the test above shows the
// 0 for false. The value is checked in the commit and again in the property read back, so a commit
// that was logged but not applied would be noticed.
TEST_F(KmsBackend, CoprocessorSwitchFollowsTheModeSet)
{
    const drm_mode_modeinfo mode = first_mode();
    ASSERT_EQ(be->set_mode(be.get(), &mode, true), 0);
    EXPECT_EQ(last_commit().value(fix->crtc->id, "coprocessor"), 1);
    EXPECT_EQ(property_value(fd, fix->crtc->id, DRM_MODE_OBJECT_CRTC, "coprocessor"), 1u);
}

TEST_F(KmsBackend, OfflineModeDrivesTheWritebackOnly)
{
    const Outputs o = outputs_of(fd, 0);
    // The last argument is the refresh rate, and 0 selects 60, as the mode's name and vrefresh
    // show below.
    ASSERT_EQ(be->offline_set_mode(be.get(), 1280, 720, 0), 0);
    const LoggedCommit c = last_commit();
    EXPECT_EQ(c.value(o.hdmi, "CRTC_ID"), 0);
    EXPECT_EQ(c.value(o.writeback, "CRTC_ID"), fix->crtc->id);
    // The fixture now points at the writeback connector as its output, in place of the HDMI
    // connector used by set_mode.
    EXPECT_EQ(fix->output_target, fix->wb_conn);
    drm_mode_modeinfo current{};
    ASSERT_EQ(be->get_current_mode(be.get(), &current), 0);
    EXPECT_STREQ(current.name, "1280x720@60-offline");
    EXPECT_EQ(current.vrefresh, 60u);
    EXPECT_EQ(current.hdisplay, 1280);
    EXPECT_EQ(current.vdisplay, 720);
}

// A new mode must replace the remembered one only after the kernel has accepted it. Storing it
// earlier would make the next DPMS on bring up a mode that was never shown.
TEST_F(KmsBackend, ARefusedCommitKeepsTheLastMode)
{
    const drm_mode_modeinfo mode = first_mode();
    ASSERT_EQ(be->set_mode(be.get(), &mode, false), 0);
    const uint32_t blob = fix->mode_blob;
    // The knob holds the errno for one commit: 22 is EINVAL, which comes back as -22. The DPMS
    // calls further down go through again.
    write_knob(card_knobs + "fail_next_commit", "22");
    drm_mode_modeinfo other = mode;
    CaptureStdout();
    EXPECT_EQ(be->offline_set_mode(be.get(), 640, 480, 0), -22);
    EXPECT_NE(GetCapturedStdout().find("drmModeAtomicCommit failed: Invalid argument\n"),
              std::string::npos);
    EXPECT_EQ(fix->mode_blob, blob);
    // The offline mode would have moved the target to the writeback connector; after the refusal
    // it is still the HDMI one.
    EXPECT_EQ(fix->output_target, fix->primary);
    // DPMS on after off still brings back the mode that was committed.
    ASSERT_EQ(be->set_dpms(be.get(), 1), 0);
    ASSERT_EQ(be->set_dpms(be.get(), 0), 0);
    ASSERT_EQ(be->get_current_mode(be.get(), &other), 0);
    EXPECT_EQ(std::memcmp(&other, &mode, sizeof(mode)), 0);

    // Here the failure comes before any commit, when the blob is created. ENOMEM is 12, hence the
    // -12, and the old blob has to stay in place again.
    write_knob(card_knobs + "fail_create_blob", "1");
    CaptureStdout();
    EXPECT_EQ(be->set_mode(be.get(), &mode, false), -12);
    EXPECT_EQ(GetCapturedStdout(),
              std::string("mode blob creation failed: ") + strerror(ENOMEM) + "\n");
    EXPECT_EQ(fix->mode_blob, blob);
}

TEST_F(KmsBackend, ClockRatioOfTheProcessorToThePixelClock)
{
    // Without a mode there is no pixel clock to divide by, and the answer is 0.
    EXPECT_EQ(be->get_clock_ratio(be.get()), 0u); // no mode yet
    const drm_mode_modeinfo mode = first_mode();
    // The mode's clock is in kHz, so this is 148.5 MHz. 800 / 148.5 is about 5.387: the 5 sits in
    // the upper 32 bits and the fraction in the lower ones. Times 2^32 it is 23137870954.88, and
    // the expected value shows that the rest is cut off, not rounded.
    ASSERT_EQ(mode.clock, 148500u);
    ASSERT_EQ(be->set_mode(be.get(), &mode, false), 0);
    // 800 MHz / 148.5 MHz in 32.32 fixed point.
    EXPECT_EQ(be->get_clock_ratio(be.get()), 23137870954ull);
}

// The board forgets a blob's content once its maker destroys it (the committed state
// holds it on): the last blob destroyed, as it was.
std::vector<uint8_t> g_destroyed_blob;

// The LUT the last gamma setting committed, which it destroyed after the commit.
std::vector<drm_color_lut> committed_gamma()
{
    // Each entry is four 16-bit values, 8 bytes, so a table of 1024 entries comes from 8192 bytes.
    // The result is the gamma table only if no other blob was destroyed since set_gamma.
    std::vector<drm_color_lut> lut(g_destroyed_blob.size() / sizeof(drm_color_lut));
    std::memcpy(lut.data(), g_destroyed_blob.data(), lut.size() * sizeof(drm_color_lut));
    return lut;
}

// x^(1/g) in 16 bits, truncated, for x = i / n.
std::vector<uint16_t> gamma_curve(double g, size_t n)
{
    // Dividing by n and not by n - 1 keeps the last entry below full scale: for g = 1 and n = 1024
    // it is 1023 / 1024 * 65535, which truncates to 65471.
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint16_t>(std::pow(double(i) / double(n), 1.0 / g) * 65535.0);
    return v;
}

TEST_F(KmsBackend, GammaLutsFromTheValueOrTheEdid)
{
    const drm_mode_modeinfo mode = first_mode();
    ASSERT_EQ(be->set_mode(be.get(), &mode, false), 0);
    ASSERT_EQ(fix->crtc->gamma_lut_size, 1024u);

    // A gamma of 1 makes the curve a straight line, so the entries can be checked by hand: 256 /
    // 1024 * 65535 is 16383.75 and becomes 16383.
    ASSERT_EQ(be->set_gamma(be.get(), BACKEND_GAMMA_MANUAL, 1.0f), 0);
    std::vector<drm_color_lut> lut = committed_gamma();
    ASSERT_EQ(lut.size(), 1024u);
    EXPECT_EQ(lut[0].red, 0);
    EXPECT_EQ(lut[256].green, 16383); // 0.25 of 65535, truncated
    EXPECT_EQ(lut[512].blue, 32767);
    EXPECT_EQ(lut[768].red, 49151);
    EXPECT_EQ(lut[1023].red, 65471); // stops below 65535
    EXPECT_EQ(last_commit().flags, "ALLOW_MODESET");

    ASSERT_EQ(be->set_gamma(be.get(), BACKEND_GAMMA_MANUAL, 2.4f), 0);
    lut = committed_gamma();
    // The setting is a float, and 2.4f is about 2.4000001 as a double. Using the plain double 2.4
    // could shift single entries by one, and the comparison below is exact.
    const std::vector<uint16_t> want = gamma_curve(double(2.4f), 1024);
    ASSERT_EQ(lut.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(lut[i].red, want[i]) << i;
        ASSERT_EQ(lut[i].green, want[i]) << i;
        ASSERT_EQ(lut[i].blue, want[i]) << i;
        ASSERT_EQ(lut[i].reserved, 0) << i;
    }

    // AUTO takes the gamma byte of the sink's EDID: (byte 23 + 100) / 100.
    drmModePropertyBlobPtr edid = drmModeGetPropertyBlob(
        fd, static_cast<uint32_t>(property_value(fd, fix->primary->id, DRM_MODE_OBJECT_CONNECTOR,
                                                 "EDID")));
    ASSERT_NE(edid, nullptr);
    // A byte of 120 gives (120 + 100) / 100 = 2.2. The value is computed as a float, the type
    // set_gamma works with, to reach the same curve.
    const float edid_gamma = (static_cast<const uint8_t *>(edid->data)[23] + 100) / 100.0f;
    drmModeFreePropertyBlob(edid);
    ASSERT_EQ(be->set_gamma(be.get(), BACKEND_GAMMA_AUTO, 0.0f), 0);
    EXPECT_EQ(committed_gamma()[700].red, gamma_curve(edid_gamma, 1024)[700]);

    // The backend has already destroyed its blob here, yet the CRTC still reports the id, because
    // the committed state holds its own reference.
    const uint32_t blob = static_cast<uint32_t>(last_commit().value(fix->crtc->id, "GAMMA_LUT"));
    EXPECT_NE(blob, 0u);
    EXPECT_EQ(property_value(fd, fix->crtc->id, DRM_MODE_OBJECT_CRTC, "GAMMA_LUT"), blob);
    // Removing the curve sets the property to 0 and commits without ALLOW_MODESET, unlike setting
    // one.
    ASSERT_EQ(be->set_gamma(be.get(), BACKEND_GAMMA_NONE, 0.0f), 0);
    EXPECT_EQ(last_commit().flags, "0");
    EXPECT_EQ(property_value(fd, fix->crtc->id, DRM_MODE_OBJECT_CRTC, "GAMMA_LUT"), 0u);
}

// The sink's EDID bytes as the card shows them.
std::string edid_of(int fd, uint32_t connector)
{
    std::string bytes;
    // A sink without an EDID ends in a failed blob lookup, for an id of 0 as well as for a missing
    // property, and the result is then an empty string.
    const uint64_t id = property_value(fd, connector, DRM_MODE_OBJECT_CONNECTOR, "EDID");
    if (drmModePropertyBlobPtr blob = drmModeGetPropertyBlob(fd, static_cast<uint32_t>(id))) {
        bytes.assign(static_cast<const char *>(blob->data), blob->length);
        drmModeFreePropertyBlob(blob);
    }
    return bytes;
}

// Writes by length, since EDID data contains zero bytes that would end a C string. The fclose
// result is checked because buffered data may fail only there. A failed ASSERT leaves this helper,
// not the calling test.
void write_bytes(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    EXPECT_EQ(std::fclose(f), 0);
}

TEST(KmsGamma, AutoWithoutAnEdidUsesTwoPointTwo)
{
    set_busid("dpu0");
    Backend be = create("zelvandp0");
    ASSERT_NE(be, nullptr);
    // Kept so that the sink can be given back its own EDID later; the board's state outlives this
    // test.
    const std::string edid = edid_of(be->priv->dev->fd, be->priv->primary->id);
    // An EDID is made of 128-byte blocks, so any other size means that the saved copy is not
    // complete.
    ASSERT_EQ(edid.size() % 128, 0u);
    ASSERT_FALSE(edid.empty());
    // The old backend has to go first. The assignment below would otherwise create the new one
    // while the old one still holds the connector.
    be.reset();

    const std::string knob = card_knobs + "connector/HDMI-A-1/edid";
    write_knob(knob, "\n"); // the sink has no EDID now
    be = create("zelvandp0");
    ASSERT_NE(be, nullptr);
    drm_mode_modeinfo *modes = nullptr;
    ASSERT_EQ(be->get_modes(be.get(), &modes), 3);
    ASSERT_EQ(be->set_mode(be.get(), &modes[0], false), 0);
    free(modes);
    // Drops anything recorded before, so that the table read below cannot be a leftover from an
    // earlier setting.
    g_destroyed_blob.clear();
    const int ret = be->set_gamma(be.get(), BACKEND_GAMMA_AUTO, 0.0f);
    const std::vector<drm_color_lut> lut = committed_gamma();
    be.reset();
    // Comes before the check of ret: a failed ASSERT returns from the test at once and would leave
    // the sink without its EDID for the tests that follow.
    write_bytes(knob, edid);
    ASSERT_EQ(ret, 0);
    const std::vector<uint16_t> want = gamma_curve(double(2.2f), 1024);
    ASSERT_EQ(lut.size(), want.size());
    // Steps of 97 sample 11 entries from 0 to 970; the whole curve is compared in the test with a
    // gamma of 2.4.
    for (size_t i = 0; i < want.size(); i += 97)
        EXPECT_EQ(lut[i].red, want[i]) << i;
    be = create("zelvandp0"); // the sink has its EDID back
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(edid_of(be->priv->dev->fd, be->priv->primary->id), edid);
}

TEST_F(KmsBackend, GammaRefusesValuesWithoutACurve)
{
    CaptureStdout();
    EXPECT_EQ(be->set_gamma(be.get(), static_cast<backend_gamma_flags>(3), 1.0f), -22);
    EXPECT_EQ(GetCapturedStdout(), "Unknown gamma setting.");
    // Zero would divide by zero in 1 / g, and a negative gamma turns the curve round. NaN is
    // listed because every ordered comparison with it is false, so a test for g <= 0 alone would
    // let it pass.
    for (const float g : {0.0f, -2.2f, std::numeric_limits<float>::quiet_NaN()}) {
        clear_commit_log();
        EXPECT_EQ(be->set_gamma(be.get(), BACKEND_GAMMA_MANUAL, g), -22) << g;
        // The refusal has to come before the commit; an error returned after the hardware state
        // was changed would leave an entry here.
        EXPECT_TRUE(commit_log().empty()) << g;
    }
}

TEST_F(KmsBackend, DebugfsPathsAndTheRegisterDump)
{
    char path[64];
    ASSERT_EQ(be->get_fsnode_path(be.get(), ZELVANDP_FSNODE_ROTMEM_SIZE, sizeof(path), path), 0);
    EXPECT_STREQ(path, "/sys/kernel/debug/dri/0/rotmem_size");
    // Ten bytes hold nine characters and the terminator, so the path is cut to "/sys/kern". The
    // call still returns 0, so a caller learns nothing of the cut and has to bring enough room.
    ASSERT_EQ(be->get_fsnode_path(be.get(), ZELVANDP_FSNODE_ATU_STATUS, 10, path), 0);
    EXPECT_STREQ(path, "/sys/kern");
    EXPECT_EQ(be->get_fsnode_path(be.get(), static_cast<fs_node>(2), sizeof(path), path), -1);

    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(be->dump_register(be.get(), out), 0);
    // open_memstream guarantees text and size only after a flush or close, so the stream is closed
    // before they are used. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    const std::string registers = read_file("/sys/kernel/debug/mirvek/register");
    ASSERT_FALSE(registers.empty());
    EXPECT_EQ(std::string(text, size),
              "Register file:/sys/kernel/debug/mirvek/register\n" + registers + "\n");
    free(text);
}

TEST_F(KmsBackend, DescriptorOnlyOfAKmsTable)
{
    EXPECT_EQ(fd, fix->dev->fd);
    EXPECT_GE(fd, 0);
    // The copy differs from the real table in its destroy function alone and is still refused, so
    // that pointer is what marks a table as one of the KMS backend.
    zelvandp_kernel_test_backend other = *be;
    other.destroy = [](zelvandp_kernel_test_backend *) {};
    EXPECT_EQ(zelvandp_kms_backend_get_fd(&other), -1);
    EXPECT_EQ(zelvandp_kms_backend_get_fd(nullptr), -1);
}

// Goes through the import with a compressed, a linear and a merged buffer and one without memory.
// The wrapper above supplies the sizes, pitches and modifiers that reached libdrm.
TEST_F(KmsBackend, DmaBufsBecomeFramebuffersWithTheirCropsAndModifiers)
{
    // AFBC 64x64 with 16 columns cropped on the right and 8 rows at the bottom: the
    // framebuffer holds the whole 80x72 image, under the modifier of the buffer's flags.
    zelvandp_buffer afbc{};
    buffer_init(&afbc, 80, 72, DRM_FORMAT_ABGR8888,
                ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_YTR | ZELVANDP_BUFFER_FLAG_SPARSE);
    ASSERT_EQ(be->device_alloc(be.get(), &afbc), 0);
    // The buffer is allocated at its full size and then described by its visible part. The import
    // has to add the crops back: 64 + 0 + 16 = 80 columns and 64 + 0 + 8 = 72 rows.
    afbc.width = 64;
    afbc.height = 64;
    afbc.afbc_crop = {0, 8, 0, 16}; // top, bottom, left, right
    CaptureStdout();
    const uint32_t fb = kms_fixture_import_buffer(fix, &afbc);
    EXPECT_EQ(GetCapturedStdout(), ""); // one handle, closed once
    ASSERT_NE(fb, 0u);
    EXPECT_EQ(g_added_fb.width, 80u);
    EXPECT_EQ(g_added_fb.height, 72u);
    EXPECT_EQ(g_added_fb.format, uint32_t{DRM_FORMAT_ABGR8888});
    EXPECT_EQ(g_added_fb.modifiers[0],
              DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_YTR |
                                      AFBC_FORMAT_MOD_SPARSE));
    EXPECT_EQ(g_added_fb.flags, uint32_t{DRM_MODE_FB_MODIFIERS});
    EXPECT_EQ(g_added_fb.pitches[0], afbc.planes[0].pitch);

    // Removing a framebuffer of the frame on screen clears its entry.
    fix->onscreen_fbs = array_u32_alloc(2);
    array_u32_add(fix->onscreen_fbs, fb);
    EXPECT_EQ(kms_fixture_rmfb(fix, fb), 0);
    // The entry is set to 0 and keeps its place in the list, so later entries do not move.
    EXPECT_EQ(fix->onscreen_fbs->elements[0], 0u);
    CaptureStdout();
    EXPECT_EQ(kms_fixture_rmfb(fix, fb), 0); // gone: the second removal is refused
    // rfind with position 0 tests for a prefix; the rest of the message is the system's error
    // text.
    EXPECT_EQ(GetCapturedStdout().rfind("drmModeRmFB failed: ", 0), 0u);
    be->device_free(be.get(), &afbc);

    // Linear NV12: two planes, no modifier flag.
    zelvandp_buffer nv12{};
    buffer_init(&nv12, 64, 32, DRM_FORMAT_NV12, 0);
    ASSERT_EQ(be->device_alloc(be.get(), &nv12), 0);
    const uint32_t linear = kms_fixture_import_buffer(fix, &nv12);
    ASSERT_NE(linear, 0u);
    EXPECT_EQ(g_added_fb.width, 64u);
    EXPECT_EQ(g_added_fb.height, 32u);
    EXPECT_EQ(g_added_fb.pitches[0], nv12.planes[0].pitch);
    EXPECT_EQ(g_added_fb.pitches[1], nv12.planes[1].pitch);
    EXPECT_EQ(g_added_fb.modifiers[1], 0u);
    EXPECT_EQ(g_added_fb.flags, 0u);
    EXPECT_EQ(kms_fixture_rmfb(fix, linear), 0);

    // Planes that share one dma-buf share one handle, which is closed once.
    zelvandp_buffer block{};
    // 64 x 48 bytes are just enough for a 64 x 32 NV12 image: 64 * 32 = 2048 for the luma and 64 *
    // 16 = 1024 for the chroma, together 3072.
    buffer_init(&block, 64, 48, DRM_FORMAT_R8, 0);
    ASSERT_EQ(be->device_alloc(be.get(), &block), 0);
    // Borrows the block's descriptor for both planes and owns nothing, so only block is freed
    // afterwards. The second plane starts at offset 2048, right behind the luma rows.
    zelvandp_buffer merged = nv12;
    merged.planes[0] = block.planes[0];
    merged.planes[0].pitch = 64;
    merged.planes[1] = block.planes[0];
    merged.planes[1].pitch = 64;
    merged.planes[1].offset = 64 * 32;
    CaptureStdout();
    const uint32_t shared = kms_fixture_import_buffer(fix, &merged);
    // Both planes resolve to one GEM handle, and closing it a second time would fail; the empty
    // output shows that no such error was reported.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_NE(shared, 0u);
    EXPECT_EQ(g_added_fb.pitches[1], 64u);
    EXPECT_EQ(kms_fixture_rmfb(fix, shared), 0);
    be->device_free(be.get(), &block);

    // A plane without memory makes no framebuffer.
    nv12.planes[1].fd = -1;
    CaptureStdout();
    // The first plane is fine and the second fails, so this covers an import that breaks off half
    // way. A 0 is never a valid framebuffer id.
    EXPECT_EQ(kms_fixture_import_buffer(fix, &nv12), 0u);
    EXPECT_EQ(GetCapturedStdout().rfind("drmPrimeFDToHandle failed on plane 1: ", 0), 0u);
    nv12.n_planes = 1;
    be->device_free(be.get(), &nv12);
}

TEST(KmsFixtures, TwoDisplaysShareOneDevice)
{
    set_busid("dpu0");
    Backend first = create("zelvandp0");
    ASSERT_NE(first, nullptr);
    std::string printed;
    Backend second = create("zelvandp1", printed);
    ASSERT_NE(second, nullptr);
    // The same device object and descriptor serve both displays, while each fixture has its own
    // CRTC and overlay map.
    EXPECT_EQ(first->priv->dev, second->priv->dev);
    EXPECT_EQ(zelvandp_kms_backend_get_fd(first.get()), zelvandp_kms_backend_get_fd(second.get()));
    EXPECT_EQ(first->priv->crtc->idx, 0u);
    EXPECT_EQ(second->priv->crtc->idx, 1u);
    // CRTC 1: masters 4-7, then its slaves 1-3.
    const uint32_t planes[] = {4, 5, 6, 7, 1, 2, 3};
    ASSERT_EQ(second->get_n_layers(second.get()), 7u);
    for (uint32_t slot = 0; slot < 7; slot++)
        EXPECT_EQ(kms_get_overlay(second->priv, slot)->plane->idx, planes[slot]) << slot;
    EXPECT_EQ(second->priv->primary->id, outputs_of(second->priv->dev->fd, 1).hdmi);

    // Destroying one of the two must not close the descriptor that the other still uses. A query
    // and a mode set on the second one prove that it is alive.
    first.reset();
    drm_mode_modeinfo *modes = nullptr;
    EXPECT_EQ(second->get_modes(second.get(), &modes), 3); // the device stays open
    ASSERT_EQ(second->set_mode(second.get(), &modes[0], false), 0);
    free(modes);
}

TEST(KmsFixtures, APipeBaseBeyondTheDeviceIsClampedToItsLastCrtc)
{
    set_busid("dpu2");
    std::string printed;
    Backend be = create("zelvandp0", printed);
    // Restored before the first ASSERT, so a failure here cannot leave the wrong bus id for later
    // tests.
    set_busid("dpu0");
    ASSERT_NE(be, nullptr) << printed;
    // The bus id asks for CRTC 2, but the device has only 0 and 1; the index is lowered to the
    // last one and the creation succeeds.
    EXPECT_NE(printed.find("merged KMS: crtc_idx 2 -> 1 (n_crtcs=2)\n"), std::string::npos);
    EXPECT_EQ(be->priv->crtc->idx, 1u);
}

TEST(KmsFixtures, ASecondFixtureOnOneCrtcGetsTheOutputsOnlyOnceTheFirstIsGone)
{
    set_busid("dpu0");
    Backend first = create("zelvandp0");
    ASSERT_NE(first, nullptr);
    std::string printed;
    Backend second = create("zelvandp0", printed);
    ASSERT_NE(second, nullptr);
    // The creation succeeds without outputs, so users of a fixture have to expect null here.
    EXPECT_EQ(second->priv->primary, nullptr);
    EXPECT_EQ(second->priv->wb_conn, nullptr);
    // The counts explain the null: of four connectors two are held by the first fixture and two
    // belong to the other CRTC, which leaves no candidate.
    EXPECT_NE(printed.find("primary is NULL: n_outputs=4 crtc_idx=0 skipped_assigned=2 "
                           "skipped_crtc_mismatch=2 wb_count=0 primary_candidates=0\n"),
              std::string::npos)
        << printed;
    CaptureStdout();
    EXPECT_EQ(second->offline_set_mode(second.get(), 640, 480, 0), -1);
    EXPECT_EQ(GetCapturedStdout(), "output is NULL in __kms_backend_set_mode\n");
    drm_mode_modeinfo *modes = nullptr;
    // With no connector there is nothing to read modes from, and the call fails instead of
    // returning an empty list.
    EXPECT_EQ(second->get_modes(second.get(), &modes), -1);

    // The claims go with the fixture that made them.
    first.reset();
    second.reset();
    Backend third = create("zelvandp0");
    ASSERT_NE(third, nullptr);
    // This backend keeps the shared device open while the third is destroyed. The fifth can then
    // get its connectors only if the third gave them up itself, not because the device was closed
    // and built again.
    Backend fourth = create("zelvandp1");
    ASSERT_NE(fourth, nullptr);
    third.reset();
    Backend fifth = create("zelvandp0");
    ASSERT_NE(fifth, nullptr);
    EXPECT_NE(fifth->priv->primary, nullptr);
    EXPECT_NE(fifth->priv->wb_conn, nullptr);
}

TEST(KmsFixtures, AnAliasWithoutAProcessorFallsBackToACrtcOfTheFirst)
{
    set_busid("dpu0");
    std::string printed;
    Backend be = create("zelvandp1", printed);
    ASSERT_NE(be, nullptr);
    // The 1 of the alias turns into CRTC 1 of the first processor when there is no second one to
    // be found.
    EXPECT_NE(printed.find("Couldn't found alias zelvandp1, try zelvandp0 crtc1.\n"),
              std::string::npos);
    EXPECT_EQ(be->priv->crtc->idx, 1u);

    // Released before the next creation, since the assignment would otherwise build the new
    // backend while this one still exists.
    be.reset();
    // Past the device's CRTCs the index is clamped to its last one, with a warning.
    be = create("zelvandp9", printed);
    ASSERT_NE(be, nullptr);
    EXPECT_NE(printed.find("merged KMS: crtc_idx 9 -> 1 (n_crtcs=2)\n"), std::string::npos);
    // A name that does not follow the zelvandp pattern has no fallback and gives null.
    EXPECT_EQ(create("display0"), nullptr);
}

TEST(KmsFixtures, ADeviceThatCannotBeModelledMakesNoFixture)
{
    set_busid("dpu0");
    write_knob(card_knobs + "corrupt_in_formats", "1");
    std::string printed;
    Backend be = create("zelvandp0", printed);
    // Put back before any check, so a failure below does not hand a corrupt device to the next
    // tests.
    write_knob(card_knobs + "corrupt_in_formats", "0");
    EXPECT_EQ(be, nullptr);
    EXPECT_NE(printed.find("Invalid IN_FORMATS blob"), std::string::npos) << printed;
    // Creating again on the same board shows that the failed attempt left no half-built shared
    // device for this one to pick up.
    EXPECT_NE(create("zelvandp0"), nullptr); // and nothing of the failure stays behind
}

} // namespace
