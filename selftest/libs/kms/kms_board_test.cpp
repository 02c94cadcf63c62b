// The device model on the simulated board's default display processor: CRTCs, planes
// and their format lists, outputs and their display data, the reset commit, hot-plug,
// vblank and flip events, and the creation failures the board's knobs cause.
//
// The default board (sim/boards/default.json): product 0x71, core id 0x00710000,
// configuration 0xBA1000, driver "zelvan_dp"; two CRTCs; eight planes, 0 and 4 primary
// (CRTC 0 and CRTC 1 only), the others overlays on both CRTCs; planes take a linear set of
// 25 formats, AB24 XB24 BG24 AB15 BG16 AB30 under AFBC 16x16 and 32x8 modifiers (one of
// them with block split) and YUYV YU08 YU10 under split-free AFBC; two HDMI connectors,
// one per CRTC, and a writeback connector per CRTC.
#include <gtest/gtest.h>

#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <drm_fourcc.h>

#include "zelvandp_kms_dev.h"
#include "zelvandp_kms_events.h"
#include "zelvandp_kms_props.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

// The same node is opened twice per case: in SetUp for the device under test and in TearDown for
// putting the board back.
constexpr char kCard[] = "/dev/dri/card0";
// The test writes and deletes files here, and IdentityAndCapabilities also expects the device to
// report exactly this path in its sysfs field.
constexpr char kSysfs[] = "/sys/class/drm/card0/device";
// Knob names are appended to this directory and may hold subdirectories, as in
// "connector/HDMI-A-1/edid".
constexpr char kKnobs[] = "/sys/kernel/debug/simboard/card0";

// A fourcc keeps its first letter in the lowest byte, so each cast to char takes the low eight
// bits after the shift. DRM_FORMAT_XRGB8888 is 0x34325258: 0x58, 0x52, 0x32, 0x34 gives "XR24".
std::string fourcc_name(uint32_t f)
{
    return {char(f), char(f >> 8), char(f >> 16), char(f >> 24)};
}

// Turns a format list into readable names, so that a failed comparison prints "AB24" and not a
// number. A null list gives an empty vector, which then differs from a non-empty expectation
// instead of being dereferenced.
std::vector<std::string> names(const array_u32 *list)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; list && i < list->n_elements; i++)
        v.push_back(fourcc_name(list->elements[i]));
    return v;
}

// Whole-file reads and writes through stdio, as the board's knobs expect.
using selftest::read_file;

// Mode "w" creates a missing file, which lets BoardState put back a sysfs file that a case has
// deleted.
bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Short texts sit in the stdio buffer until the close, so a write the file refuses may show up
    // in fclose alone. It is called first in the condition, so the file is closed even after a
    // short fwrite.
    return fclose(f) == 0 && wrote;
}

// Returns false when the knob cannot be opened or refuses the value. Cases wrap it in ASSERT_TRUE,
// since a knob that was not set would make the rest of the case test nothing.
bool knob(const std::string &name, const std::string &value)
{
    return write_file(std::string(kKnobs) + "/" + name, value);
}

// The property names of an object, read from the kernel.
std::set<std::string> property_names(int fd, uint32_t id, uint32_t type)
{
    // The result comes straight from libdrm and not from the device records, which makes it an
    // independent yardstick for them. An object whose properties cannot be read gives an empty
    // set.
    std::set<std::string> out;
    drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(fd, id, type);
    for (uint32_t i = 0; props && i < props->count_props; i++) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p)
            out.insert(p->name);
        // Also reached when the property could not be read; libdrm's free functions accept null.
        drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return out;
}

// The handle fields of a record and the property each must hold.
template <typename Record> struct Handle {
    // A pointer to member lets one loop in expect_handles read any handle of any record type.
    drmModePropertyPtr Record::*field;
    const char *name;
};

// Writes one table row. It is undefined again after the three tables, so the short name does not
// reach the rest of the code.
#define H(record, field, name)                                                                     \
    Handle<record>                                                                                 \
    {                                                                                              \
        &record::field, name                                                                       \
    }
// CrtcsAndSlaveWindows compares this table's size, 15 rows plus two LUT sizes, with the number of
// properties a CRTC has. A property added to the board's CRTCs therefore needs a row here or a
// change to that sum.
const Handle<zelvandp_crtc> kCrtcHandles[] = {
    H(zelvandp_crtc, prop_active, "ACTIVE"),
    H(zelvandp_crtc, prop_mode_id, "MODE_ID"),
    H(zelvandp_crtc, prop_out_fence_ptr, "OUT_FENCE_PTR"),
    H(zelvandp_crtc, prop_gamma_lut, "GAMMA_LUT"),
    H(zelvandp_crtc, prop_degamma_lut, "DEGAMMA_LUT"),
    H(zelvandp_crtc, prop_ctm, "CTM"),
    H(zelvandp_crtc, prop_ctm_ext, "CTM_EXT"),
    H(zelvandp_crtc, prop_hdr_framedata, "hdr_framedata"),
    H(zelvandp_crtc, prop_assertiveness, "assertiveness"),
    H(zelvandp_crtc, prop_strength, "strength_limit"),
    H(zelvandp_crtc, prop_drc, "drc"),
    H(zelvandp_crtc, prop_coproc, "coprocessor"),
    H(zelvandp_crtc, prop_sensor_buf, "sensor_buf_info"),
    H(zelvandp_crtc, prop_protected_mode, "PROTECTED_MODE"),
    H(zelvandp_crtc, prop_vrr_enable, "VRR_ENABLED"),
};
// The strings are compared letter by letter with the kernel's names, so their mixed case matters.
// Several differ from the field names: prop_plane_alpha holds "alpha", prop_split holds
// "LAYER_SPLIT", and the plane's colour handles hold names starting with "PLANE_".
const Handle<zelvandp_plane> kPlaneHandles[] = {
    H(zelvandp_plane, prop_crtc_id, "CRTC_ID"),
    H(zelvandp_plane, prop_crtc_x, "CRTC_X"),
    H(zelvandp_plane, prop_crtc_y, "CRTC_Y"),
    H(zelvandp_plane, prop_crtc_w, "CRTC_W"),
    H(zelvandp_plane, prop_crtc_h, "CRTC_H"),
    H(zelvandp_plane, prop_src_x, "SRC_X"),
    H(zelvandp_plane, prop_src_y, "SRC_Y"),
    H(zelvandp_plane, prop_src_w, "SRC_W"),
    H(zelvandp_plane, prop_src_h, "SRC_H"),
    H(zelvandp_plane, prop_in_fence_fd, "IN_FENCE_FD"),
    H(zelvandp_plane, prop_fb_id, "FB_ID"),
    H(zelvandp_plane, prop_rotation, "rotation"),
    H(zelvandp_plane, prop_color_range, "COLOR_RANGE"),
    H(zelvandp_plane, prop_color_encoding, "COLOR_ENCODING"),
    H(zelvandp_plane, prop_plane_alpha, "alpha"),
    H(zelvandp_plane, prop_zpos, "zpos"),
    H(zelvandp_plane, prop_blend_mode, "pixel blend mode"),
    H(zelvandp_plane, prop_in_formats, "IN_FORMATS"),
    H(zelvandp_plane, prop_degamma_lut, "PLANE_DEGAMMA_LUT"),
    H(zelvandp_plane, prop_gamma_lut, "PLANE_GAMMA_LUT"),
    H(zelvandp_plane, prop_ctm, "PLANE_CTM"),
    H(zelvandp_plane, prop_ctm_ext, "PLANE_CTM_EXT"),
    H(zelvandp_plane, prop_viewport_outrect, "VIEWPORT_OUTRECT"),
    H(zelvandp_plane, prop_viewport_trans, "VIEWPORT_TRANS"),
    H(zelvandp_plane, prop_layer_projection, "LAYER_PROJECTION"),
    H(zelvandp_plane, prop_layer_quad, "LAYER_QUAD"),
    H(zelvandp_plane, prop_spline_coeff_r, "SPLINE_COEFF_R"),
    H(zelvandp_plane, prop_spline_coeff_g, "SPLINE_COEFF_G"),
    H(zelvandp_plane, prop_spline_coeff_b, "SPLINE_COEFF_B"),
    H(zelvandp_plane, prop_viewport_clamp, "VIEWPORT_CLAMP"),
    H(zelvandp_plane, prop_img_enhancement, "img_enhancement"),
    H(zelvandp_plane, prop_channel_scaling, "channel_scaling"),
    H(zelvandp_plane, prop_split, "LAYER_SPLIT"),
};
// HDMI and writeback outputs share this table although each has just some of the properties. For
// the others expect_handles demands a null handle.
const Handle<zelvandp_output> kOutputHandles[] = {
    H(zelvandp_output, prop_edid, "EDID"),
    H(zelvandp_output, prop_dpms, "DPMS"),
    H(zelvandp_output, prop_crtc_id, "CRTC_ID"),
    H(zelvandp_output, prop_wb_formats, "WRITEBACK_PIXEL_FORMATS"),
    H(zelvandp_output, prop_wb_fb_id, "WRITEBACK_FB_ID"),
    H(zelvandp_output, prop_wb_out_fence_ptr, "WRITEBACK_OUT_FENCE_PTR"),
    H(zelvandp_output, prop_wb_in_fence_fd, "WRITEBACK_IN_FENCE_ID"),
    H(zelvandp_output, prop_vrr, "variable_refresh_rate"),
    H(zelvandp_output, prop_wb_color_encoding, "COLOR_ENCODING"),
    H(zelvandp_output, prop_wb_color_range, "COLOR_RANGE"),
    H(zelvandp_output, prop_hdr_output_metadata, "HDR_OUTPUT_METADATA"),
    H(zelvandp_output, prop_hdr_dynamic_metadata, "HDR_DYNAMIC_METADATA"),
    H(zelvandp_output, prop_colorspace, "Colorspace"),
    H(zelvandp_output, prop_max_bpc, "max bpc"),
    H(zelvandp_output, prop_content_type, "content type"),
    H(zelvandp_output, prop_path, "PATH"),
};
#undef H

// Every listed handle is held exactly when the object has that property, and holds it.
template <typename Record, size_t N>
void expect_handles(const Record &r, const Handle<Record> (&table)[N],
                    const std::set<std::string> &has)
{
    // The check works in both directions. Plane 0 has no "PLANE_CTM", so its prop_ctm must be
    // null; plane 1 has it, so its handle must be set and carry that very name. EXPECT is used so
    // that one run reports each wrong handle.
    for (const auto &h : table) {
        const drmModePropertyRes *prop = r.*h.field;
        EXPECT_EQ(prop != nullptr, has.count(h.name) == 1) << h.name;
        // A handle missing by mistake is already reported by the line before; this guard keeps the
        // name comparison from reading through null.
        if (prop) {
            EXPECT_STREQ(prop->name, h.name);
        }
    }
}

// What the cases change on the board, taken before a case and put back after
// it, so that the cases also pass one after another in one board: the device's
// sysfs files, the knobs with a resting value, and each HDMI sink's plug state
// and EDID.
class BoardState
{
  public:
    // Has to run before a case changes anything, as SetUp does. It appends to sinks_, so it is
    // meant to be called once per object.
    void take(int fd)
    {
        for (const char *name : kSysfsFiles) {
            const std::string path = std::string(kSysfs) + "/" + name;
            // Presence is kept apart from the text because restore treats the two cases
            // differently: a file that was there is written back, one that was not is deleted.
            sysfs_[name] = {access(path.c_str(), F_OK) == 0, read_file(path)};
        }
        drmModeResPtr res = drmModeGetResources(fd);
        for (int i = 0; res && i < res->count_connectors; i++) {
            // The "Current" variant returns what the kernel already knows without forcing a new
            // probe of the connector, so looking does not disturb the state being saved.
            drmModeConnectorPtr c = drmModeGetConnectorCurrent(fd, res->connectors[i]);
            // Writeback connectors are passed over, since the cases change the plug state and EDID
            // of HDMI sinks alone.
            if (c && c->connector_type == DRM_MODE_CONNECTOR_HDMIA)
                sinks_.push_back({"HDMI-A-" + std::to_string(c->connector_type_id),
                                  c->connection == DRM_MODE_CONNECTED, edid_of(fd, c)});
            drmModeFreeConnector(c);
        }
        drmModeFreeResources(res);
    }
    // Takes its own descriptor because the one used for take may be closed by now. Differences are
    // reported with EXPECT, so one failed write does not keep the rest from being put back.
    void restore(int fd) const
    {
        for (const auto &[name, file] : sysfs_) {
            const std::string path = std::string(kSysfs) + "/" + name;
            // A file is rewritten just when its text differs, which covers both a changed file and
            // one the case deleted.
            if (file.present && read_file(path) != file.text)
                EXPECT_TRUE(write_file(path, file.text)) << path;
            else if (!file.present)
                unlink(path.c_str());
        }
        // Written without looking at the present value. A knob that acts once, such as
        // refuse_client_cap, has no resting value and is not in the list.
        for (const auto &[name, value] : kResting)
            knob(name, value);
        drmModeResPtr res = drmModeGetResources(fd);
        for (int i = 0; res && i < res->count_connectors; i++) {
            drmModeConnectorPtr c = drmModeGetConnectorCurrent(fd, res->connectors[i]);
            if (!c)
                continue;
            const std::string name = "HDMI-A-" + std::to_string(c->connector_type_id);
            for (const Sink &sink : sinks_) {
                if (sink.name != name)
                    continue;
                const bool connected = c->connection == DRM_MODE_CONNECTED;
                // An unchanged sink is left alone, so a case that did not touch the connectors
                // causes no plug events here.
                if (connected == sink.connected && edid_of(fd, c) == sink.edid)
                    continue;
                const std::string knobs = "connector/" + name;
                // The EDID goes in before the plug state, so a sink that is plugged in again
                // already has its old display data. An empty EDID is written as a newline because
                // writing an empty string would send no bytes to the knob.
                EXPECT_TRUE(knob(knobs + "/edid", sink.edid.empty() ? "\n" : sink.edid));
                EXPECT_TRUE(knob(knobs + "/status", sink.connected ? "connected" : "disconnected"));
            }
            drmModeFreeConnector(c);
        }
        drmModeFreeResources(res);
    }

  private:
    // The cases delete core_id and config_id and overwrite config_id and aclk_hz. A case that
    // changes another sysfs file needs it added here.
    static constexpr const char *kSysfsFiles[] = {"core_id", "config_id", "aclk_hz"};
    // These knobs keep their value until someone writes them, so a case that stops half-way would
    // otherwise pass its setting on to the next one.
    static constexpr std::pair<const char *, const char *> kResting[] = {
        {"corrupt_in_formats", "0"}, {"writeback_formats_size", "-1"},
        {"fail_create_blob", "0"},   {"drop_flip_events", "0"},
        {"flip_timestamp_shift_us", "0"}};
    struct File {
        bool present;
        std::string text;
    };
    struct Sink {
        // Already in the form the knobs use, so restore can build the path "connector/HDMI-A-1"
        // from it.
        std::string name;
        bool connected;
        // Raw bytes, zeros included; empty stands for a sink without an EDID.
        std::string edid;
    };
    // Returns the EDID blob's bytes, or an empty string when the connector lacks the property,
    // holds no blob or the blob cannot be read. restore compares these strings to see whether a
    // case changed the sink.
    static std::string edid_of(int fd, drmModeConnectorPtr c)
    {
        std::string edid;
        for (int i = 0; i < c->count_props; i++) {
            drmModePropertyPtr p = drmModeGetProperty(fd, c->props[i]);
            // The arrays props and prop_values run in parallel. A value of 0 means the property
            // exists but has no blob attached.
            if (p && strcmp(p->name, "EDID") == 0 && c->prop_values[i] != 0) {
                drmModePropertyBlobPtr b =
                    drmModeGetPropertyBlob(fd, static_cast<uint32_t>(c->prop_values[i]));
                // Assigned with its length, because an EDID starts with a zero byte and would be
                // cut to nothing as a C string.
                if (b)
                    edid.assign(static_cast<const char *>(b->data), b->length);
                drmModeFreePropertyBlob(b);
            }
            drmModeFreeProperty(p);
        }
        return edid;
    }
    std::map<std::string, File> sysfs_;
    std::vector<Sink> sinks_;
};

// Opens the card and saves the board's state, then leaves it to each case to set knobs and call
// create. The descriptor belongs to the fixture until create succeeds; from then on the device
// owns it. TearDown runs also after a failed assertion, so cases need no clean-up of their own for
// the device or the board.
class KmsBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Opened before the device exists, so that cases can make probe blobs on the same
        // descriptor device creation will use.
        fd = open(kCard, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << kCard << ": " << strerror(errno);
        // Done before the case body, while the board is still as the previous case left it.
        board.take(fd);
    }
    void TearDown() override
    {
        // Just one of the two may close the descriptor. After a failed creation dev is null and
        // the descriptor is still open, so the second branch takes it.
        if (dev)
            zelvandp_dev_free(dev); // closes fd
        else if (fd >= 0)
            close(fd);
        // A fresh descriptor is needed because the case's own is closed at this point. With that
        // close the kernel has also dropped the blobs and framebuffers the case left behind.
        const int probe = open(kCard, O_RDWR | O_CLOEXEC);
        board.restore(probe);
        close(probe);
    }
    // Holds the state from before the case, for TearDown.
    BoardState board;
    // Creates the device, keeping what creation printed.
    zelvandp_kms_dev *create()
    {
        // googletest allows one stdout capture at a time, so create must not be called while a
        // case is capturing. Cases start their own capture after it returns.
        CaptureStdout();
        // After a failure dev is null and fd still usable, so create may be called again on it, as
        // the refusal cases do. After a success a second call would lose the only pointer to the
        // first device.
        dev = zelvandp_dev_create(fd, 0);
        created_output = GetCapturedStdout();
        return dev;
    }
    // F_GETFD does nothing but look up the descriptor, and fails with EBADF once it is closed.
    bool fd_open() const { return fcntl(fd, F_GETFD) >= 0; }

    // Counts matching outputs from 0. The decrement is last in the condition, so it runs for
    // outputs of the right type alone: with nth 1 the first match compares 1 and leaves 0, and the
    // second match is returned. Returns null when there are too few.
    zelvandp_output *output_of_type(uint32_t type, int nth = 0)
    {
        for (int i = 0; i < dev->n_outputs; i++)
            if (dev->outputs[i].conn && dev->outputs[i].conn->connector_type == type && nth-- == 0)
                return &dev->outputs[i];
        return nullptr;
    }
    // Counts HDMI outputs in the device's own order; cases that rely on hdmi(0) being HDMI-A-1
    // assert the name first.
    zelvandp_output *hdmi(int nth) { return output_of_type(DRM_MODE_CONNECTOR_HDMIA, nth); }
    // The name the board's knobs use for a connector: "HDMI-A-1".
    static std::string connector_name(const zelvandp_output *o)
    {
        // The prefix is fixed, so this gives a usable knob name for HDMI outputs alone.
        return "HDMI-A-" + std::to_string(o->conn->connector_type_id);
    }

    // The value -1 tells TearDown that there is nothing to close when the open failed.
    int fd = -1;
    // Null before create and after a failed one; TearDown decides by it who closes fd.
    zelvandp_kms_dev *dev = nullptr;
    // What the latest create printed. Cases search it for messages and add it to their failure
    // text.
    std::string created_output;
};

// Compares the freshly built device with the values of the default board, which the fixture
// restores after each case.
TEST_F(KmsBoard, IdentityAndCapabilities)
{
    ASSERT_NE(create(), nullptr) << created_output;
    EXPECT_EQ(dev->fd, fd);
    EXPECT_STREQ(dev->sysfs, kSysfs);
    EXPECT_STREQ(dev->debugfs, "/sys/kernel/debug/dri/0");
    EXPECT_EQ(dev->core_id, 0x00710000u);
    EXPECT_EQ(dev->product_id, 0x71u);
    EXPECT_EQ(dev->hw_cfg.value, 0xBA1000u);
    ASSERT_NE(dev->version, nullptr);
    EXPECT_STREQ(dev->version->name, "zelvan_dp");
    EXPECT_TRUE(dev->supports_dump_create);
    EXPECT_EQ(dev->res, nullptr); // released once built
    // One display is set up per CRTC.
    EXPECT_EQ(dev->n_kms_displays, dev->n_crtcs);
    // The kernel never hands out 0 as an object id, so a 0 here would mean a gamut blob that was
    // not made.
    for (uint32_t id : dev->gamut_blob)
        EXPECT_NE(id, 0u);
}

// Checks each CRTC record against the kernel's own property list, then the masks of planes it may
// take as slaves.
TEST_F(KmsBoard, CrtcsAndSlaveWindows)
{
    ASSERT_NE(create(), nullptr) << created_output;
    ASSERT_EQ(dev->n_crtcs, 2);
    for (int i = 0; i < 2; i++) {
        const zelvandp_crtc &c = dev->crtcs[i];
        SCOPED_TRACE("CRTC " + std::to_string(i));
        EXPECT_EQ(c.idx, static_cast<uint32_t>(i));
        EXPECT_EQ(c.dev, dev);
        // Read per CRTC on the device's descriptor, and used both for the handles and for the
        // count.
        const auto has = property_names(fd, c.id, DRM_MODE_OBJECT_CRTC);
        expect_handles(c, kCrtcHandles, has);
        // This board's CRTCs have every one of them.
        EXPECT_EQ(has.size(), std::size(kCrtcHandles) + 2); // and the two LUT sizes
        EXPECT_EQ(c.gamma_lut_size, 1024u);
        EXPECT_EQ(c.degamma_lut_size, 1024u);
    }
    // CRTC 0 takes slaves from planes 4-7, CRTC 1 from planes 0-3; planes 0 and 4 can
    // drive one CRTC only, so plane 4 (CRTC 1, outside its window) is nobody's slave.
    EXPECT_EQ(dev->crtcs[0].slave_planes, 0xE0u);
    // Bit n stands for plane n. 0x0E is planes 1, 2 and 3: plane 0 lies in the window of CRTC 1
    // but can drive CRTC 0 alone. In the same way 0xE0 for CRTC 0 is planes 5, 6 and 7.
    EXPECT_EQ(dev->crtcs[1].slave_planes, 0x0Eu);
}

// Compares whole lists in order, not just their contents, so a format that moves within a list
// fails here as well as one that is missing or listed twice.
TEST_F(KmsBoard, PlanesAndTheirFormatLists)
{
    ASSERT_NE(create(), nullptr) << created_output;
    ASSERT_EQ(dev->n_planes, 8);
    const std::vector<std::string> linear = {"AR24", "XR24", "AB24", "XB24", "RA24", "BA24", "AR30",
                                             "AB30", "RA30", "BA30", "RG24", "BG24", "RG16", "BG16",
                                             "RA15", "AB15", "YUYV", "UYVY", "NV12", "YU12", "XYUV",
                                             "XV30", "X0L2", "X0L0", "P010"};
    // YU08 and YU10 exist under AFBC alone and follow the 25 linear formats. Formats offered both
    // ways, such as AB24, must appear once, so the full list has 27 entries.
    std::vector<std::string> all = linear;
    all.insert(all.end(), {"YU08", "YU10"});
    // In the planes' own list order.
    const std::vector<std::string> afbc = {"AB24", "XB24", "AB30", "BG24", "BG16",
                                           "AB15", "YUYV", "YU08", "YU10"};
    // The six RGB formats of the AFBC list; the YUV ones are missing because the board offers them
    // without block split alone.
    const std::vector<std::string> split = {"AB24", "XB24", "AB30", "BG24", "BG16", "AB15"};

    for (int i = 0; i < dev->n_planes; i++) {
        const zelvandp_plane &p = dev->planes[i];
        SCOPED_TRACE("plane " + std::to_string(i));
        EXPECT_EQ(p.idx, static_cast<uint32_t>(i));
        // Planes 0 and 4 give remainder 0 and are the primaries.
        EXPECT_EQ(p.type, i % 4 == 0 ? DRM_PLANE_TYPE_PRIMARY : DRM_PLANE_TYPE_OVERLAY);
        // Bit n stands for CRTC n: 0x1 is CRTC 0 alone, 0x2 CRTC 1 alone and 0x3 both.
        EXPECT_EQ(p.possible_crtcs, i == 0 ? 0x1u : i == 4 ? 0x2u : 0x3u);
        // The property set is read anew for each plane, because odd and even planes differ in
        // their colour properties.
        expect_handles(p, kPlaneHandles, property_names(fd, p.id, DRM_MODE_OBJECT_PLANE));
        EXPECT_NE(p.prop_in_formats, nullptr);
        EXPECT_NE(p.prop_split, nullptr);
        EXPECT_EQ(p.degamma_lut_size, 1024u);
        // Overlays 1, 3, 5 and 7 carry the plane colour matrix and gamma.
        const bool colour = i % 2 == 1;
        EXPECT_EQ(p.prop_ctm != nullptr, colour);
        EXPECT_EQ(p.prop_gamma_lut != nullptr, colour);
        // A plane without the gamma property must report size 0, not the 1024 of its neighbours.
        EXPECT_EQ(p.gamma_lut_size, colour ? 1024u : 0u);
        EXPECT_EQ(p.prop_viewport_outrect, nullptr);

        EXPECT_EQ(names(p.formats), all);
        // Both getters return a list the caller has to free. The checks in between are EXPECTs, so
        // the frees are reached even when a comparison fails.
        array_u32 *a = zelvandp_plane_get_afbc_formats(&p);
        array_u32 *s = zelvandp_plane_get_splitblk_formats(&p);
        EXPECT_EQ(names(a), afbc);
        EXPECT_EQ(names(s), split);
        array_u32_free(a);
        array_u32_free(s);
    }
}

// Removes the configuration file and expects creation to go on with a built-in value.
TEST_F(KmsBoard, MissingConfigurationWordUsesTheDefault)
{
    const std::string config = std::string(kSysfs) + "/config_id";
    // Makes sure there was a real value to take away before the file is deleted.
    ASSERT_EQ(read_file(config).empty(), false);
    ASSERT_EQ(unlink(config.c_str()), 0) << strerror(errno);
    ASSERT_NE(create(), nullptr) << created_output;
    // The default equals the board's own configuration, so this value alone cannot tell a fallback
    // from a successful read. The message checked next is what proves the fallback.
    EXPECT_EQ(dev->hw_cfg.value, 0xBA1000u);
    EXPECT_NE(created_output.find("read core id failed, use default: 0xba1000.\n"),
              std::string::npos)
        << created_output;
}

// Uses a word that differs from the default 0xBA1000, so falling back to it would be noticed.
TEST_F(KmsBoard, OtherConfigurationWordIsRead)
{
    ASSERT_TRUE(write_file(std::string(kSysfs) + "/config_id", "0x1A0FC0\n"));
    ASSERT_NE(create(), nullptr) << created_output;
    EXPECT_EQ(dev->hw_cfg.value, 0x1A0FC0u);
    // The low half of the word is 0x0FC0, which is 4032; the default's 0x1000 would have given
    // 4096.
    EXPECT_EQ(dev->hw_cfg.max_line_sz, 4032u);
    EXPECT_EQ(dev->hw_cfg.n_pipelines, 2u);
}

// Unlike the configuration word, the core id has no default: creation must give up, and must hand
// the descriptor back as it was.
TEST_F(KmsBoard, MissingCoreIdFailsAndLeavesTheDescriptorOpen)
{
    ASSERT_EQ(unlink((std::string(kSysfs) + "/core_id").c_str()), 0) << strerror(errno);
    EXPECT_EQ(create(), nullptr);
    EXPECT_NE(created_output.find("read core id failed: "), std::string::npos) << created_output;
    // An ASSERT, because the query that follows makes sense on an open descriptor alone.
    ASSERT_TRUE(fd_open());
    drmVersionPtr v = drmGetVersion(fd); // still a working descriptor
    ASSERT_NE(v, nullptr);
    drmFreeVersion(v);
}

// Refuses one client capability at a time and checks that creation names the refused one and
// stops.
TEST_F(KmsBoard, RefusedClientCapsFailCreation)
{
    // Each row pairs a capability with the message it must cause. The -1 in the text is the call's
    // return value, not the 22 given to the knob.
    const struct {
        int cap;
        const char *message;
    } cases[] = {
        {DRM_CLIENT_CAP_ATOMIC, "set DRM_CLIENT_CAP_ATOMIC failed: -1\n"},
        {DRM_CLIENT_CAP_UNIVERSAL_PLANES, "set DRM_CLIENT_CAP_UNIVERSAL_PLANES failed: -1\n"},
        {DRM_CLIENT_CAP_WRITEBACK_CONNECTORS,
         "set DRM_CLIENT_CAP_WRITEBACK_CONNECTORS failed: -1\n"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(knob("refuse_client_cap", std::to_string(c.cap) + " 22"));
        // All rounds share one descriptor, which works because a failed creation leaves it open.
        EXPECT_EQ(create(), nullptr);
        EXPECT_NE(created_output.find(c.message), std::string::npos) << created_output;
        EXPECT_TRUE(fd_open());
    }
    // The knob acts once: the next creation goes through.
    EXPECT_NE(create(), nullptr) << created_output;
}

// Makes the board hand out a damaged IN_FORMATS blob, then a good one on the same descriptor.
TEST_F(KmsBoard, ABadInFormatsBlobFailsCreation)
{
    ASSERT_TRUE(knob("corrupt_in_formats", "1"));
    EXPECT_EQ(create(), nullptr);
    // Counts and offsets past the blob's end are refused, not read.
    EXPECT_NE(created_output.find("Invalid IN_FORMATS blob: id="), std::string::npos)
        << created_output;
    EXPECT_NE(created_output.find("do not fit."), std::string::npos) << created_output;
    EXPECT_TRUE(fd_open());
    // Unlike refuse_client_cap, this knob has to be set back before a creation can succeed.
    ASSERT_TRUE(knob("corrupt_in_formats", "0"));
    EXPECT_NE(create(), nullptr) << created_output;
}

// The board numbers blobs in creation order, so the ids between two probe blobs are the
// ones device creation made on this descriptor.
uint32_t probe_blob(int fd)
{
    // The content does not matter and is not read back; the helper is called for the id alone. The
    // blob stays until the descriptor is closed. A failed creation is reported and gives id 0.
    const uint32_t word = 0x5A5A5A5A;
    uint32_t id = 0;
    EXPECT_EQ(drmModeCreatePropertyBlob(fd, &word, sizeof word, &id), 0);
    return id;
}

// The pointer is freed first and afterwards just compared with null, not read.
bool blob_exists(int fd, uint32_t id)
{
    drmModePropertyBlobPtr b = drmModeGetPropertyBlob(fd, id);
    drmModeFreePropertyBlob(b);
    return b != nullptr;
}

// Refuses the first, second, third and fourth gamut blob in turn. Whatever creation had made up to
// that point must be gone afterwards, while blobs made by the caller on the same descriptor must
// survive.
TEST_F(KmsBoard, AFailedGamutBlobDestroysTheOnesMadeBefore)
{
    // With nth 3, creation makes blobs before+1 and before+2, the third is refused and uses no id,
    // and the next probe gets before+3. With nth 1 nothing was made, so the loop over the ids in
    // between is empty.
    for (int nth = 1; nth <= 4; nth++) { // four gamut blobs
        // The knob counts from 1, while the message and gamut_blob count from 0.
        SCOPED_TRACE("gamut blob " + std::to_string(nth - 1) + " refused");
        const uint32_t before = probe_blob(fd);
        // Creation makes no other blob, so its nth is the nth gamut blob.
        ASSERT_TRUE(knob("fail_create_blob", std::to_string(nth) + " 12"));
        EXPECT_EQ(create(), nullptr);
        EXPECT_NE(
            created_output.find("Failed to create gamut blob[" + std::to_string(nth - 1) + "]\n"),
            std::string::npos)
            << created_output;
        ASSERT_TRUE(fd_open());
        const uint32_t after = probe_blob(fd);
        // This pins the number of blobs made before the refusal to nth - 1. Without it the check
        // below could pass simply because there was nothing to destroy.
        ASSERT_EQ(after, before + static_cast<uint32_t>(nth)) << "blobs made by creation";
        for (uint32_t id = before + 1; id < after; id++)
            EXPECT_FALSE(blob_exists(fd, id)) << "blob " << id << " left behind";
        // The caller's own blobs are not touched.
        EXPECT_TRUE(blob_exists(fd, before));
        // Also shows that blob_exists can find a live blob, so the false results above mean
        // something.
        EXPECT_TRUE(blob_exists(fd, after));
    }
    // Unrefused, the same four blobs are made and kept.
    const uint32_t before = probe_blob(fd);
    // An ASSERT, since dev is read below. This is the case's one successful creation, after four
    // failed ones on the same descriptor.
    ASSERT_NE(create(), nullptr) << created_output;
    for (int i = 0; i < 4; i++) {
        // Consecutive ids in index order show that creation made these four right after the probe
        // and nothing in between.
        EXPECT_EQ(dev->gamut_blob[i], before + 1 + static_cast<uint32_t>(i));
        drmModePropertyBlobPtr b = drmModeGetPropertyBlob(fd, dev->gamut_blob[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->length, 96u); // an extended colour matrix
        drmModeFreePropertyBlob(b);
    }
}

// Walks the four outputs and applies one set of checks to writeback outputs and another to HDMI
// outputs, counting each kind on the way.
TEST_F(KmsBoard, OutputsAndWritebackFormats)
{
    ASSERT_NE(create(), nullptr) << created_output;
    ASSERT_EQ(dev->n_outputs, 4);
    EXPECT_EQ(dev->count_connectors, 4u);
    int n_hdmi = 0, n_wb = 0;
    for (int i = 0; i < dev->n_outputs; i++) {
        const zelvandp_output &o = dev->outputs[i];
        SCOPED_TRACE("output " + std::to_string(i));
        ASSERT_NE(o.conn, nullptr);
        EXPECT_EQ(o.idx, static_cast<uint32_t>(i));
        // The outputs must follow the order of the device's connector list.
        EXPECT_EQ(o.id, dev->connectors[i]);
        // A new device has not yet tied an output to a CRTC.
        EXPECT_EQ(o.crtc, nullptr);
        expect_handles(o, kOutputHandles, property_names(fd, o.id, DRM_MODE_OBJECT_CONNECTOR));
        EXPECT_NE(o.prop_crtc_id, nullptr);
        if (o.conn->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
            // The counter serves as the CRTC index: the first writeback output must have mask 1
            // and the second mask 2. This holds because the board lists its connectors in CRTC
            // order.
            EXPECT_EQ(o.possible_crtcs, 1u << n_wb);
            EXPECT_NE(o.prop_wb_fb_id, nullptr);
            EXPECT_NE(o.prop_wb_out_fence_ptr, nullptr);
            EXPECT_NE(o.prop_wb_in_fence_fd, nullptr);
            ASSERT_NE(o.wb_formats, nullptr);
            EXPECT_GT(o.wb_formats->n_elements, 0u);
            // The lookup returns a position, so 0 is a hit and -1 means the format is absent.
            EXPECT_NE(array_u32_lookup(o.wb_formats, DRM_FORMAT_ABGR8888), -1);
            n_wb++;
        } else {
            EXPECT_EQ(o.conn->connection, DRM_MODE_CONNECTED);
            // Same scheme as for writeback, with the HDMI outputs counted on their own.
            EXPECT_EQ(o.possible_crtcs, 1u << n_hdmi);
            EXPECT_NE(o.prop_edid, nullptr);
            EXPECT_NE(o.prop_vrr, nullptr);
            EXPECT_TRUE(o.vrr_capable);
            EXPECT_EQ(o.wb_formats, nullptr);
            ASSERT_NE(o.edid.edid_data, nullptr);
            // 128 bytes is one EDID base block, the smallest an EDID can be.
            EXPECT_GE(o.edid.edid_data_length, 128u);
            n_hdmi++;
        }
    }
    // The counts make sure that both branches of the loop really ran.
    EXPECT_EQ(n_hdmi, 2);
    EXPECT_EQ(n_wb, 2);
    EXPECT_NE(created_output.find("probe outputs done: total=4 connected=2 wb=2 non_wb=2"),
              std::string::npos)
        << created_output;
}

// Calls the blob parser directly with a blob of a bad size, an id that names no blob and a good
// blob, in that order, so that the failures can be shown to leave the list alone.
TEST_F(KmsBoard, WritebackFormatBlobsOfAWrongSizeAreSkipped)
{
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_output *o = output_of_type(DRM_MODE_CONNECTOR_WRITEBACK);
    ASSERT_NE(o, nullptr);
    // Kept to compare the pointer after the failed calls. It is not read after the good blob has
    // replaced the list.
    array_u32 *board_formats = o->wb_formats;
    ASSERT_NE(board_formats, nullptr);

    const uint32_t two[2] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_NV12};
    uint32_t short_blob = 0, good_blob = 0;
    // Six bytes are one and a half 32-bit formats, so the blob cannot be a whole list.
    ASSERT_EQ(drmModeCreatePropertyBlob(fd, two, 6, &short_blob), 0);
    ASSERT_EQ(drmModeCreatePropertyBlob(fd, two, sizeof(two), &good_blob), 0);
    CaptureStdout();
    // -22 is -EINVAL.
    EXPECT_EQ(parse_wb_formats_blob(dev, o, short_blob), -22);
    // 0xBAD is 2989, the id that appears in the expected message.
    EXPECT_EQ(parse_wb_formats_blob(dev, o, 0xBAD), -22);
    const std::string out = GetCapturedStdout();
    // Compares the whole output, so each failure must print its one line and nothing more.
    EXPECT_EQ(out, "Unexpected WRITEBACK_PIXEL_FORMATS blob size: 6\n"
                   "Invalid WRITEBACK_PIXEL_FORMATS blob: id=2989\n");
    EXPECT_EQ(o->wb_formats, board_formats); // the list stands

    EXPECT_EQ(parse_wb_formats_blob(dev, o, good_blob), 0);
    // Two formats in blob order, without any of the board's earlier entries.
    EXPECT_EQ(names(o->wb_formats), (std::vector<std::string>{"XR24", "NV12"}));
}

// The same bad size, met during device creation. It costs the output its format list but must not
// fail the device or drop the output.
TEST_F(KmsBoard, MalformedWritebackFormatBlobsAreSkippedAtProbe)
{
    ASSERT_TRUE(knob("writeback_formats_size", "6"));
    ASSERT_NE(create(), nullptr) << created_output;
    ASSERT_EQ(dev->n_outputs, 4);
    int n_wb = 0;
    for (int i = 0; i < dev->n_outputs; i++) {
        const zelvandp_output &o = dev->outputs[i];
        if (o.conn->connector_type != DRM_MODE_CONNECTOR_WRITEBACK)
            continue;
        n_wb++;
        EXPECT_EQ(o.wb_formats, nullptr);
        EXPECT_NE(o.prop_wb_fb_id, nullptr); // the output is still made
        // The message carries the connector's id, so both writeback outputs have to report their
        // own blob.
        EXPECT_NE(created_output.find("Unexpected WRITEBACK_PIXEL_FORMATS blob size: 6\n"
                                      "Skip invalid WRITEBACK_PIXEL_FORMATS on connector " +
                                      std::to_string(o.id) + "\n"),
                  std::string::npos)
            << created_output;
    }
    // Guards against a loop that found no writeback output and so checked nothing.
    EXPECT_EQ(n_wb, 2);
    EXPECT_NE(created_output.find("probe outputs done: total=4 connected=2 wb=2 non_wb=2"),
              std::string::npos)
        << created_output;
}

// A 128-byte EDID base block with the given colour bytes, a range-limits descriptor and
// no extension.
std::string edid_base(uint8_t gamma, uint8_t min_v, uint8_t max_v)
{
    // The fixed eight-byte header that each EDID begins with. Bytes not set below stay zero.
    uint8_t e[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Three five-bit letters counted from A as 1: 00001 00010 00011 packs to 0x0443.
    e[8] = 0x04, e[9] = 0x43; // "ABC"
    // EDID version 1.3.
    e[18] = 1, e[19] = 3;
    // The top bit marks a digital input.
    e[20] = 0x80;
    // Stored as gamma times 100 minus 100, so 120 stands for 2.20.
    e[23] = gamma;
    // Chromaticity low bits and high bytes.
    e[25] = 0xA8, e[26] = 0x1B;
    // Each coordinate has ten bits: eight in its own byte here and the lowest two in byte 25 or
    // 26. Byte 25, 0xA8, is 10 10 10 00 for red x, red y, green x and green y; byte 26, 0x1B, is
    // 00 01 10 11 for blue x, blue y, white x and white y.
    e[27] = 0xA3, e[28] = 0x54, e[29] = 0x4C, e[30] = 0x99, e[31] = 0x26, e[32] = 0x0F,
    e[33] = 0x50, e[34] = 0x54;
    // Descriptor 1: range limits only.
    uint8_t *d = e + 54;
    // Tag 0xFD marks the range limits. The zero bytes in front of it tell a reader that this is a
    // descriptor and not a detailed timing.
    d[3] = 0xFD, d[5] = min_v, d[6] = max_v, d[10] = 1;
    // The last byte is chosen so that all 128 bytes add up to a multiple of 256. When the sum
    // already is one, 256 is cut to 0 by the cast.
    unsigned sum = 0;
    for (int i = 0; i < 127; i++)
        sum += e[i];
    e[127] = static_cast<uint8_t>(256 - sum % 256);
    // Built with an explicit length, since the block begins with a zero byte.
    return std::string(reinterpret_cast<const char *>(e), sizeof(e));
}

// Feeds a hand-made EDID to one connector and checks each value taken from it. The two low bits
// differ between several coordinates, so a mix-up of bit positions shows.
TEST_F(KmsBoard, EdidDisplayDataIsParsed)
{
    // The knob sets the first HDMI connector's EDID before the device is built.
    ASSERT_TRUE(knob("connector/HDMI-A-1/edid", edid_base(120, 48, 144)));
    ASSERT_NE(create(), nullptr) << created_output;
    const zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    // The knob was set by name and the output picked by position, so this confirms that both mean
    // the same connector.
    ASSERT_EQ(connector_name(o), "HDMI-A-1");
    // (120 + 100) / 100.
    EXPECT_FLOAT_EQ(o->edid.gamma, 2.20f);
    EXPECT_EQ(o->edid.red_x, (0xA3 << 2) | 2);   // 654
    EXPECT_EQ(o->edid.red_y, (0x54 << 2) | 2);   // byte 25 bits 5-4
    EXPECT_EQ(o->edid.green_x, (0x4C << 2) | 2); // bits 3-2
    EXPECT_EQ(o->edid.green_y, (0x99 << 2) | 0); // bits 1-0
    EXPECT_EQ(o->edid.blue_x, (0x26 << 2) | 0);  // byte 26 bits 7-6
    EXPECT_EQ(o->edid.blue_y, (0x0F << 2) | 1);
    EXPECT_EQ(o->edid.white_x, (0x50 << 2) | 2);
    EXPECT_EQ(o->edid.white_y, (0x54 << 2) | 3);
    // The range limits go to the output record itself, not into its edid member.
    EXPECT_EQ(o->min_vfreq, 48);
    EXPECT_EQ(o->max_vfreq, 144);
    // One block, since byte 126 announces no extension.
    EXPECT_EQ(o->edid.edid_data_length, 128u);
    // HDR data would come from an extension, and this EDID has none.
    EXPECT_EQ(o->edid.hdr_prop.hdr_supported, 0u);
    EXPECT_NE(created_output.find("Support min_vfreq:48 max_vfreq:144"), std::string::npos);
    EXPECT_NE(created_output.find("gamma: 2.20"), std::string::npos);
}

// The base block above with one CTA-861 extension holding an HDR static metadata block:
// SDR, ST 2084 and HLG, type 1, luminance codes 120, 96 and 64.
std::string edid_with_hdr()
{
    std::string e = edid_base(120, 48, 144);
    // Byte 126 holds the number of extension blocks. It is part of the checksum, so the one
    // computed by edid_base no longer fits and is computed again below.
    e[126] = 1;
    unsigned sum = 0;
    for (int i = 0; i < 127; i++)
        sum += static_cast<uint8_t>(e[i]);
    e[127] = static_cast<char>(256 - sum % 256);
    // Header: CTA tag 2, revision 3, and 11 as the offset where the data blocks end. The block
    // starts at byte 4: 0xE6 is extended tag 7 with length 6, then 0x06 for HDR static metadata,
    // 0x0D with bits 0, 2 and 3 for SDR, ST 2084 and HLG, 0x01 for type 1, and the three luminance
    // codes. 4 + 1 + 6 gives the 11.
    uint8_t x[128] = {0x02, 0x03, 11, 0x00, 0xE6, 0x06, 0x0D, 0x01, 0x78, 0x60, 0x40};
    sum = 0;
    for (int i = 0; i < 127; i++)
        sum += x[i];
    // An extension block has a checksum of its own, over its own 128 bytes.
    x[127] = static_cast<uint8_t>(256 - sum % 256);
    return e + std::string(reinterpret_cast<const char *>(x), sizeof(x));
}

// Uses the second HDMI connector, so the first can serve as the counterexample without HDR at the
// end.
TEST_F(KmsBoard, EdidHdrAbilitiesAreParsed)
{
    ASSERT_TRUE(knob("connector/HDMI-A-2/edid", edid_with_hdr()));
    ASSERT_NE(create(), nullptr) << created_output;
    const zelvandp_output *o = hdmi(1);
    ASSERT_NE(o, nullptr);
    // Base block and extension, 128 bytes each.
    EXPECT_EQ(o->edid.edid_data_length, 256u);
    const zelvandp_ext_hdr_properties_t &h = o->edid.hdr_prop;
    EXPECT_EQ(h.hdr_supported, 1u);
    EXPECT_EQ(h.hdr_PQ, 1u);
    EXPECT_EQ(h.hdr_HLG, 1u);
    // The code 120 gives the exponent 3.75, and 2^3.75 is about 13.454. The other expected values
    // follow from the formulas beside them: 50 * 8 is 400, and 672.72 * 0.063 / 100 is about
    // 0.424.
    EXPECT_NEAR(h.hdr_max_luminance, 672.72f, 0.01f); // 50 * 2^(120/32)
    EXPECT_NEAR(h.hdr_avg_luminance, 400.0f, 0.01f);  // 50 * 2^(96/32)
    EXPECT_NEAR(h.hdr_min_luminance, 0.424f, 0.001f); // max * (64/255)^2 / 100
    EXPECT_EQ(h.hdr_plus_supported, 0u);
    // The printed text rounds to two decimals, so the minimum reads 0.42, and "fav" is the average
    // luminance.
    EXPECT_NE(
        created_output.find("HDR support: PQ: 1 HLG: 1 max:672.72 fav:400.00 min:0.42 plus:0"),
        std::string::npos)
        << created_output;
    // The other HDMI output keeps its board EDID, without HDR.
    EXPECT_EQ(hdmi(0)->edid.hdr_prop.hdr_supported, 0u);
}

// 255 is the largest gamma byte and goes through the same formula as the others: (255 + 100) / 100
// is 3.55.
TEST_F(KmsBoard, EdidGammaByteOf255)
{
    ASSERT_TRUE(knob("connector/HDMI-A-1/edid", edid_base(0xFF, 0, 0)));
    ASSERT_NE(create(), nullptr) << created_output;
    // Asserted before the output is used, because hdmi returns null when it finds none.
    ASSERT_NE(hdmi(0), nullptr);
    EXPECT_FLOAT_EQ(hdmi(0)->edid.gamma, 3.55f);
    EXPECT_NE(created_output.find("gamma: 3.55"), std::string::npos);
}

// Calls the EDID update on an output that cannot have an EDID and expects the defaults with a
// return of 0: a missing EDID is not an error.
TEST_F(KmsBoard, NoEdidGivesTheSrgbDefaults)
{
    ASSERT_NE(create(), nullptr) << created_output;
    // A writeback connector has no EDID property.
    zelvandp_output *o = output_of_type(DRM_MODE_CONNECTOR_WRITEBACK);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->prop_edid, nullptr);
    // Moves two values off their defaults first, so the checks below prove that the call writes
    // them.
    o->edid.gamma = 1.0f;
    o->edid.red_x = 1;
    CaptureStdout();
    EXPECT_EQ(zelvandp_output_update_edid(dev, o), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Couldn't get edid blob.Use sRGB as default edid color-space.\n");
    EXPECT_EQ(o->edid.edid_data, nullptr);
    EXPECT_FLOAT_EQ(o->edid.gamma, 2.2f);
    // The sRGB coordinates times 1024, cut to whole numbers: 0.64 gives 655.36 and so 655, and
    // 0.33 gives 337.92 and so 337.
    EXPECT_EQ(std::tie(o->edid.red_x, o->edid.red_y), std::make_tuple(655, 337));
    EXPECT_EQ(std::tie(o->edid.green_x, o->edid.green_y), std::make_tuple(307, 614));
    EXPECT_EQ(std::tie(o->edid.blue_x, o->edid.blue_y), std::make_tuple(153, 61));
    // The white point, 0.3127 and 0.3290, scaled the same way to 320 and 336.
    EXPECT_EQ(std::tie(o->edid.white_x, o->edid.white_y), std::make_tuple(320, 336));
}

// The same numbers as in the case above, shared by the two cases in which a monitor, not a
// writeback connector, lacks its EDID.
void expect_srgb_defaults(const zelvandp_edid &e)
{
    EXPECT_FLOAT_EQ(e.gamma, 2.2f);
    EXPECT_EQ(std::tie(e.red_x, e.red_y), std::make_tuple(655, 337));
    EXPECT_EQ(std::tie(e.green_x, e.green_y), std::make_tuple(307, 614));
    EXPECT_EQ(std::tie(e.blue_x, e.blue_y), std::make_tuple(153, 61));
    EXPECT_EQ(std::tie(e.white_x, e.white_y), std::make_tuple(320, 336));
}

TEST_F(KmsBoard, AMonitorWithoutEdidGetsTheSrgbDefaults)
{
    // What `echo > edid` writes: the sink has no EDID at all.
    ASSERT_TRUE(knob("connector/HDMI-A-1/edid", "\n"));
    // The sink is changed before creation, so the fallback is taken while the device is being
    // built.
    ASSERT_NE(create(), nullptr) << created_output;
    const zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(connector_name(o), "HDMI-A-1");
    // The monitor stays plugged in: no EDID must not be mistaken for no sink.
    EXPECT_EQ(o->conn->connection, DRM_MODE_CONNECTED);
    // The property is still there and just has no blob, which sets this apart from a writeback
    // output, where the handle itself is null.
    EXPECT_NE(o->prop_edid, nullptr);
    EXPECT_EQ(o->edid.edid_data, nullptr);
    // Pointer and length have to agree, so that a reader going by either finds no data.
    EXPECT_EQ(o->edid.edid_data_length, 0u);
    expect_srgb_defaults(o->edid);
    EXPECT_NE(created_output.find("Couldn't get edid blob.Use sRGB as default edid color-space.\n"),
              std::string::npos)
        << created_output;
    // The other monitor keeps the board's EDID.
    EXPECT_NE(hdmi(1)->edid.edid_data, nullptr);
}

// Starts from an EDID whose gamma is far from the default, then takes it away. Values left over
// from the old EDID would be caught by the final check.
TEST_F(KmsBoard, AnEdidRemovedWhilePluggedFallsBackToTheDefaults)
{
    ASSERT_TRUE(knob("connector/HDMI-A-1/edid", edid_base(0xFF, 0, 0)));
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    ASSERT_FLOAT_EQ(o->edid.gamma, 3.55f);
    ASSERT_TRUE(knob("connector/HDMI-A-1/edid", "\n"));
    CaptureStdout();
    // The update is forced because the plug state does not change; an unforced one would find
    // nothing new, as UpdatesWithoutAChangeKeepTheRecord shows.
    EXPECT_EQ(zelvandp_output_update(dev, o, true), ZELVANDP_HOTPLUG_CONNECTED);
    EXPECT_EQ(GetCapturedStdout(),
              "Couldn't get edid blob.Use sRGB as default edid color-space.\n");
    expect_srgb_defaults(o->edid);
}

// The variable_refresh_rate range (the front-porch limits, 4 and 45 on the
// board) is read again on every display-data update: a stale handle is replaced.
TEST_F(KmsBoard, EachUpdateRefreshesTheVrrRange)
{
    // A connected HDMI output is needed, since the range belongs to its variable_refresh_rate
    // property.
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->prop_vrr, nullptr);
    ASSERT_EQ(o->prop_vrr->count_values, 2);
    // Spoils the values held in memory. The board still has 4 and 45, so seeing those again proves
    // a fresh read.
    o->prop_vrr->values[0] = 99;
    o->prop_vrr->values[1] = 100;
    CaptureStdout();
    EXPECT_EQ(zelvandp_output_update_edid(dev, o), 0);
    // Ends the capture and drops the text, which is of no interest here.
    GetCapturedStdout();
    // Looked up through the output again, because the update may have put another property object
    // in place of the spoiled one.
    ASSERT_NE(o->prop_vrr, nullptr);
    ASSERT_EQ(o->prop_vrr->count_values, 2);
    EXPECT_EQ(o->prop_vrr->values[0], 4u);
    EXPECT_EQ(o->prop_vrr->values[1], 45u);
}

// Separates an unforced update, which returns 0 and keeps the connector record when nothing
// changed, from a forced one, which reports the state anyway.
TEST_F(KmsBoard, UpdatesWithoutAChangeKeepTheRecord)
{
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    const drmModeConnector *before = o->conn;
    CaptureStdout();
    EXPECT_EQ(zelvandp_output_update(dev, o, false), 0);
    EXPECT_EQ(zelvandp_output_update(dev, o, false), 0);
    // The same pointer after two updates means that the record was neither freed nor read again.
    EXPECT_EQ(o->conn, before);
    // Forced, the state is reported again and the record replaced.
    EXPECT_EQ(zelvandp_output_update(dev, o, true), ZELVANDP_HOTPLUG_CONNECTED);
    GetCapturedStdout();
    // Just tested for null: a new record could land at the old address, so comparing with the
    // earlier pointer would prove nothing.
    EXPECT_NE(o->conn, nullptr);
}

// Follows one mode from a blob in a request, through a commit, to the CRTC's refreshed state, with
// the failure paths of the two blob helpers tried in between.
TEST_F(KmsBoard, ModeBlobsThroughTheBlobHelpers)
{
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_crtc *c = &dev->crtcs[0];
    drm_mode_modeinfo mode{};
    // The kernel's and libdrm's mode structures are copied and compared as raw bytes here, which
    // needs equal sizes.
    static_assert(sizeof(mode) == sizeof(drmModeModeInfo));
    memcpy(&mode, &hdmi(0)->conn->modes[0], sizeof(mode));

    drmModeAtomicReqPtr req = drmModeAtomicAlloc();
    uint32_t blob = 0;
    // This adds MODE_ID to the request as well as making the blob, and the request is committed
    // further down. A positive result means success, so the check is greater than 0, not equal to
    // 0.
    EXPECT_GT(property_add_blob_data(fd, req, c->id, c->prop_mode_id, sizeof(mode), &mode, &blob),
              0);
    ASSERT_NE(blob, 0u);
    drm_mode_modeinfo copy{};
    // Reads the blob back from the kernel and compares all bytes, padding included.
    EXPECT_EQ(property_blob_get_data(fd, blob, sizeof(copy), &copy), 0);
    EXPECT_EQ(memcmp(&copy, &mode, sizeof(mode)), 0);

    // A size that differs copies nothing.
    uint8_t small[64];
    // A fill pattern that shows whether the failed read wrote anything.
    memset(small, 0xA5, sizeof(small));
    CaptureStdout();
    // The mode has 68 bytes and the buffer 64. The sizes must match exactly; no shortened copy is
    // made.
    EXPECT_EQ(property_blob_get_data(fd, blob, sizeof(small), small), -22);
    EXPECT_EQ(property_blob_get_data(fd, 0xBAD, sizeof(copy), &copy), -22);
    EXPECT_EQ(GetCapturedStdout(), "blob length: 68 doesn't matched with expected: 64.\n"
                                   "Get Property blob failed. blob_id: 2989.\n");
    EXPECT_EQ(small[0], 0xA5);

    // A refused creation leaves the id as it was.
    uint32_t untouched = 77;
    CaptureStdout();
    // A size of 0 is what makes the blob creation fail here.
    EXPECT_LT(property_add_blob_data(fd, req, c->id, c->prop_mode_id, 0, &mode, &untouched), 0);
    EXPECT_EQ(GetCapturedStdout(), "Failed to create property: MODE_ID blob.\n");
    EXPECT_EQ(untouched, 77u);
    // A refused addition drops the new blob and gives id 0.
    uint32_t dropped = 77;
    CaptureStdout();
    // The null request lets the blob be made and then makes adding it fail, so the helper has a
    // new blob to get rid of.
    EXPECT_EQ(
        property_add_blob_data(fd, nullptr, c->id, c->prop_mode_id, sizeof(mode), &mode, &dropped),
        -EINVAL);
    EXPECT_EQ(GetCapturedStdout(),
              std::string("drmModeAtomicAddProperty failed: 22: ") + strerror(EINVAL) + "\n");
    EXPECT_EQ(dropped, 0u);

    // Committed, the blob becomes the CRTC's mode, which the state refresh reads back.
    const zelvandp_output *o = hdmi(0);
    // MODE_ID is already in the request. Together with the connector's CRTC_ID and ACTIVE it makes
    // a complete modeset.
    drmModeAtomicAddProperty(req, o->id, o->prop_crtc_id->prop_id, c->id);
    drmModeAtomicAddProperty(req, c->id, c->prop_active->prop_id, 1);
    ASSERT_EQ(drmModeAtomicCommit(fd, req, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr), 0);
    // The request can go as soon as the commit has returned, while the blob stays until the state
    // has been read back.
    drmModeAtomicFree(req);
    EXPECT_EQ(zelvandp_crtc_update_state(dev, c), 0);
    // The refresh also fills in the clock rate; the next case shows that it comes from the aclk_hz
    // file.
    EXPECT_EQ(c->aclk_rate, 800000000u);
    EXPECT_EQ(memcmp(&c->mode, &mode, sizeof(mode)), 0);
    // The helper leaves a successfully made blob to its caller, so it is destroyed here.
    drmModeDestroyPropertyBlob(fd, blob);
}

// CRTC 1 is not switched on in this case, so it has no mode blob. The refresh must then succeed
// and leave the stored mode as it was.
TEST_F(KmsBoard, StateRefreshOfAnIdleCrtcKeepsItsMode)
{
    ASSERT_NE(create(), nullptr) << created_output;
    zelvandp_crtc *c = &dev->crtcs[1];
    // A pattern that any write to the mode would disturb.
    memset(&c->mode, 0x5A, sizeof(c->mode));
    CaptureStdout();
    EXPECT_EQ(zelvandp_crtc_update_state(dev, c), 0); // no mode blob: nothing to copy
    EXPECT_EQ(GetCapturedStdout(), "Get Property blob failed. blob_id: 0.\n");
    EXPECT_EQ(c->aclk_rate, 800000000u);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&c->mode)[0], 0x5A);

    // A clock rate of 0 makes the refresh fail, unlike a missing mode. BoardState writes the old
    // rate back after the case.
    ASSERT_TRUE(write_file(std::string(kSysfs) + "/aclk_hz", "0\n"));
    EXPECT_EQ(zelvandp_crtc_update_state(dev, c), -22);
}

// ---- The reset commit ------------------------------------------------------------------

// One property of a request: object id, property name, value.
using Item = std::tuple<uint32_t, std::string, uint64_t>;

// One commit as the board logged it. The request's items are a multiset, so their order does not
// count but a property set twice does.
struct LoggedCommit {
    std::string flags;
    // Kept as the text from the log; "0x0" means no user data.
    std::string user_data;
    std::multiset<Item> items;
    // Starts at 1, which is neither success nor a negative error. A log without a result line
    // therefore cannot pass for a successful commit.
    int result = 1;
};

// The last commit of the board's log.
LoggedCommit last_commit(const std::string &log)
{
    // Returned unchanged, with result 1 and no items, when the log holds no commit.
    LoggedCommit c;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Each line is split by words, and its first word decides how the rest is read. Lines that
        // begin with another word are passed over.
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "commit") {
            // Each new commit throws away what was gathered before, so what is left at the end
            // belongs to the last one.
            c = LoggedCommit{};
            std::string n, f;
            // The flags are the fourth word and the user data the sixth; n and f just take up the
            // words around them.
            l >> n >> f >> c.flags >> f >> c.user_data;
        } else if (word == "result") {
            l >> c.result;
        } else if (word == "plane" || word == "crtc" || word == "connector") {
            uint32_t id = 0;
            l >> id;
            std::string rest;
            std::getline(l, rest);
            // " NAME (PROP_ID) = VALUE", the name possibly with spaces.
            const size_t open = rest.rfind(" (");
            // Searching from the right keeps a name intact even if it contains spaces or brackets.
            const size_t eq = rest.rfind(" = ");
            // For " pixel blend mode (45) = 2" the bracket is found at 17, so 16 characters from
            // position 1 are the name, and the value starts three characters after the equals
            // sign's leading space. A value that is no number makes stoull throw, which fails the
            // case.
            c.items.emplace(id, rest.substr(1, open - 1), std::stoull(rest.substr(eq + 3)));
        }
    }
    return c;
}

uint64_t enum_value(int fd, uint32_t plane_id, const char *prop, const char *entry)
{
    // All bits set means that the property or the entry was not found. Such a value would not
    // match a logged commit, so the mistake shows.
    uint64_t v = ~0ull;
    drmModeObjectPropertiesPtr props =
        drmModeObjectGetProperties(fd, plane_id, DRM_MODE_OBJECT_PLANE);
    // The number is asked from the kernel because enum values are the driver's choice; what is
    // fixed is the entry's name.
    for (uint32_t i = 0; props && i < props->count_props; i++) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p && std::string(p->name) == prop)
            for (int e = 0; e < p->count_enums; e++)
                if (std::string(p->enums[e].name) == entry)
                    v = p->enums[e].value;
        drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return v;
}

// Builds the expected request from the properties each object really has and compares it with the
// request the board logged, so that both a property left out and one too many are found.
TEST_F(KmsBoard, ResetCommitSwitchesEverythingOff)
{
    ASSERT_NE(create(), nullptr) << created_output;
    // Something on: a layer split forced on plane 0 first.
    const std::string split = "/sys/kernel/debug/dri/0/plane-0/force_layer_split";
    // Gives the reset something to undo outside the commit; the last check of the case reads this
    // file again.
    write_file(split, "1");
    // Without clearing, last_commit could return a commit made before the reset.
    ASSERT_TRUE(knob("commit_log", "clear"));

    CaptureStdout();
    EXPECT_EQ(zelvandp_dev_reset(dev), 0);
    const std::string out = GetCapturedStdout();
    // A successful reset prints nothing, so a stray warning fails here.
    EXPECT_EQ(out, "");

    const LoggedCommit c = last_commit(read_file(std::string(kKnobs) + "/commit_log"));
    // The exact text rules out further flags, such as a test-only or non-blocking commit.
    EXPECT_EQ(c.flags, "ALLOW_MODESET");
    EXPECT_EQ(c.user_data, "0x0");
    EXPECT_EQ(c.result, 0);

    // What the request must hold, from each object's own properties.
    std::multiset<Item> want;
    // CRTC_ID, FB_ID, alpha and blend mode are expected on each plane without a check; the other
    // properties just where the plane has them. On this board that makes the lists of odd and even
    // planes differ.
    for (int i = 0; i < dev->n_planes; i++) {
        const uint32_t id = dev->planes[i].id;
        const auto has = property_names(fd, id, DRM_MODE_OBJECT_PLANE);
        want.emplace(id, "CRTC_ID", 0);
        want.emplace(id, "FB_ID", 0);
        if (has.count("rotation"))
            want.emplace(id, "rotation", DRM_MODE_ROTATE_0);
        // 0xFFFF is full opacity, the plain state of a plane's alpha.
        want.emplace(id, "alpha", 0xFFFF);
        want.emplace(id, "pixel blend mode", enum_value(fd, id, "pixel blend mode", "None"));
        for (const char *name : {"img_enhancement", "PLANE_GAMMA_LUT", "PLANE_CTM", "PLANE_CTM_EXT",
                                 "PLANE_DEGAMMA_LUT"})
            if (has.count(name))
                want.emplace(id, name, 0);
        // An ASSERT, because with this property the expected list would have to hold more than it
        // does here.
        ASSERT_EQ(has.count("VIEWPORT_OUTRECT"), 0u); // no XR planes on this board
        if (has.count("channel_scaling"))
            want.emplace(id, "channel_scaling", 0x3FFFFFFF);
    }
    for (int i = 0; i < dev->n_outputs; i++)
        want.emplace(dev->outputs[i].id, "CRTC_ID", 0);
    for (int i = 0; i < dev->n_crtcs; i++) {
        const uint32_t id = dev->crtcs[i].id;
        const auto has = property_names(fd, id, DRM_MODE_OBJECT_CRTC);
        // Read-only properties such as the LUT sizes, and tuning ones such as "drc", are not part
        // of the request.
        for (const char *name : {"ACTIVE", "MODE_ID", "GAMMA_LUT", "CTM", "CTM_EXT", "DEGAMMA_LUT",
                                 "hdr_framedata", "coprocessor", "PROTECTED_MODE", "VRR_ENABLED"})
            if (has.count(name))
                want.emplace(id, name, 0);
    }
    EXPECT_EQ(c.items, want);
    // The commit does not carry the forced split, so this shows that the reset turned it off by
    // writing the debug file.
    EXPECT_EQ(read_file(split), "0\n");
}

// Takes the "None" entry away from one plane and expects the reset to leave out that one property,
// say so and still commit the rest.
TEST_F(KmsBoard, ResetLeavesOutABlendModeTheDriverDoesNotOffer)
{
    ASSERT_NE(create(), nullptr) << created_output;
    // As if plane 2's driver had no "None" entry.
    drmModePropertyPtr blend = dev->planes[2].prop_blend_mode;
    ASSERT_NE(blend, nullptr);
    // This changes the copy held in the device's record, not the driver, so just lookups made
    // through that record miss the entry. The enum name field has room for "Nothing".
    for (int e = 0; e < blend->count_enums; e++)
        if (std::string(blend->enums[e].name) == "None")
            strcpy(blend->enums[e].name, "Nothing");
    ASSERT_TRUE(knob("commit_log", "clear"));

    CaptureStdout();
    EXPECT_EQ(zelvandp_dev_reset(dev), 0);
    // The message must appear once, for plane 2, and for no other plane.
    EXPECT_EQ(GetCapturedStdout(), "property_get_enum_value failed: prop pixel blend mode can't "
                                   "find corresponding value for enum None!\n");
    const LoggedCommit c = last_commit(read_file(std::string(kKnobs) + "/commit_log"));
    EXPECT_EQ(c.result, 0);
    std::map<uint32_t, int> blends; // per plane
    for (const Item &item : c.items)
        if (std::get<1>(item) == "pixel blend mode")
            blends[std::get<0>(item)]++;
    EXPECT_EQ(blends.count(dev->planes[2].id), 0u);
    // Seven of the eight planes still set their blend mode. The count is taken per plane, so one
    // plane setting it twice could not hide another that is missing.
    EXPECT_EQ(blends.size(), static_cast<size_t>(dev->n_planes - 1));
}

// Makes the board refuse the reset's commit and expects the same error back as a negative value.
// The 16 given to the knob is EBUSY.
TEST_F(KmsBoard, FailedResetCommitIsReported)
{
    ASSERT_NE(create(), nullptr) << created_output;
    // Set after the device is built, so that the commit it hits is the reset's.
    ASSERT_TRUE(knob("fail_next_commit", "16"));
    CaptureStdout();
    EXPECT_EQ(zelvandp_dev_reset(dev), -EBUSY);
    EXPECT_EQ(GetCapturedStdout(), std::string("commit failed: ") + strerror(EBUSY) + ".\n");
}

// ---- Framebuffer lists -------------------------------------------------------------------

uint32_t dumb_framebuffer(int fd)
{
    // Makes a small real framebuffer and returns its id, or 0 when either step fails. The buffer
    // is not destroyed here; it goes when the descriptor is closed.
    drm_mode_create_dumb create{};
    create.width = 64, create.height = 64, create.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create))
        return 0;
    // XRGB8888 has a single plane, so the first entry is filled and the other three stay 0.
    const uint32_t handles[4] = {create.handle}, pitches[4] = {create.pitch}, offsets[4] = {};
    uint32_t id = 0;
    // The result is not looked at: on failure id keeps its 0, which the caller tests for.
    drmModeAddFB2(fd, 64, 64, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 0);
    return id;
}

// A framebuffer that is gone refuses a second removal.
bool removed(int fd, uint32_t id)
{
    // The question is also an action: if the framebuffer still exists, this call removes it and
    // returns 0, so the answer is false. Ask once per id.
    return drmModeRmFB(fd, id) == -ENOENT;
}

// Follows the list in current through three replacements: by itself, by another list and by
// nothing. The framebuffers of the old list must go in the last two cases and stay in the first.
TEST_F(KmsBoard, FramebufferListsAreRemovedWhenReplaced)
{
    ASSERT_NE(create(), nullptr) << created_output;
    const uint32_t a = dumb_framebuffer(fd), b = dumb_framebuffer(fd), c = dumb_framebuffer(fd);
    // A 0 among them would mean a framebuffer that was not made, and the removal checks would then
    // prove nothing.
    ASSERT_TRUE(a && b && c);

    array_u32 *shown = array_u32_alloc(2);
    array_u32_add(shown, a);
    array_u32_add(shown, b);
    array_u32 *current = shown;
    CaptureStdout();
    // If the same list were treated as a new one, its framebuffers would be removed while still in
    // use.
    zelvandp_replace_fbs(fd, &current, shown); // the same list: nothing happens
    EXPECT_EQ(current, shown);

    array_u32 *next = array_u32_alloc(3);
    array_u32_add(next, c);
    // No framebuffer has this id, 57005 in the expected message, nor the 0 added next. Both stand
    // after c, so the list mixes good and bad entries.
    array_u32_add(next, 0xDEAD);
    array_u32_add(next, 0);
    zelvandp_replace_fbs(fd, &current, next);
    EXPECT_EQ(current, next);
    // Both were still there to be removed without a complaint.
    EXPECT_EQ(GetCapturedStdout(), "");
    // ENOENT here, together with the silence checked before, means that the replacement itself
    // removed them.
    EXPECT_TRUE(removed(fd, a));
    EXPECT_TRUE(removed(fd, b));

    // A stale id and a 0 among them are reported and the others still go.
    CaptureStdout();
    // Replacing with null empties the holder and removes the whole last list.
    zelvandp_replace_fbs(fd, &current, nullptr);
    EXPECT_EQ(current, nullptr);
    // One line per bad entry, in list order, and none for c.
    EXPECT_EQ(GetCapturedStdout(),
              std::string("Failed to close fb_id object 57005: ") + strerror(ENOENT) +
                  "\nFailed to close fb_id object 0: " + strerror(ENOENT) + "\n");
    EXPECT_TRUE(removed(fd, c));
    // Freeing a null list has to be accepted.
    zelvandp_free_fbs(fd, nullptr);
}

// ---- Events ------------------------------------------------------------------------------

// Collects hot-plug and CRTC callbacks from the event thread.
struct Listener {
    // Guards the three vectors, which the event thread fills while the test thread reads them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<zelvandp_output *, uint32_t>> hotplugs;
    std::vector<zelvandp_event_t> events;
    // Copied inside the call because a later update may change the output; it shows what a
    // callback would have seen at that moment.
    std::vector<float> gamma_seen; // the output's gamma at each hot-plug call

    // The data pointer is the listener that was registered together with the callback.
    static void on_hotplug(zelvandp_output *o, void *data, uint32_t status)
    {
        auto *self = static_cast<Listener *>(data);
        std::lock_guard<std::mutex> g(self->m);
        self->hotplugs.emplace_back(o, status);
        self->gamma_seen.push_back(o->edid.gamma);
        self->cv.notify_all();
    }
    static void on_event(zelvandp_crtc *, void *data, zelvandp_event_t *e)
    {
        auto *self = static_cast<Listener *>(data);
        std::lock_guard<std::mutex> g(self->m);
        // The event is copied, so the stored ones do not depend on the pointer after the call
        // returns.
        self->events.push_back(*e);
        self->cv.notify_all();
    }
    // Counts from the start of the case, not from the call, so the second event is awaited with 2.
    // Events that came earlier satisfy it at once. After five seconds it returns false, and the
    // case fails instead of hanging.
    bool wait_hotplugs(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return hotplugs.size() >= n; });
    }
    // Counts events of all kinds together; a case that mixes vsync and flip events needs its own
    // count.
    bool wait_events(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return events.size() >= n; });
    }
};

// Adds a running event thread to a built device and captures what it prints. The thread uses the
// device and the listener, so it has to stop before either goes away; TearDown keeps that order.
class KmsBoardEvents : public KmsBoard
{
  protected:
    void SetUp() override
    {
        KmsBoard::SetUp();
        // Comes before the capture below, since create does a capture of its own and two cannot
        // overlap.
        ASSERT_NE(create(), nullptr) << created_output;
        // Starts before the thread does, so the thread's first messages are caught too.
        CaptureStdout();
        kms = zelvandp_setup_event_monitor(&dev, 1);
        ASSERT_NE(kms, nullptr) << GetCapturedStdout();
        // Tells TearDown that a capture is still open.
        capturing = true;
    }
    void TearDown() override
    {
        // Stopped first: after this no callback can reach the listener and nothing more is
        // printed. A case that has stopped the thread itself sets kms to null, and this call then
        // gets null.
        zelvandp_cleanup_event_monitor(kms);
        // A case that has called captured has already ended the capture, and ending it twice is
        // not allowed.
        if (capturing)
            GetCapturedStdout();
        KmsBoard::TearDown();
    }
    // Ends the capture of the event thread's messages.
    std::string captured()
    {
        // Clears the flag so that TearDown does not end the capture again. A case can call this
        // once.
        capturing = false;
        return GetCapturedStdout();
    }

    // Turns CRTC 0 on with its HDMI connector's preferred mode.
    int modeset(uint32_t flags = 0, void *user_data = nullptr)
    {
        // Returns 0 or a negative error. The caller's flags are added to ALLOW_MODESET, which is
        // how the flip case asks for a flip event with the CRTC as user data.
        const zelvandp_output *o = hdmi(0);
        const zelvandp_crtc &c = dev->crtcs[0];
        if (!o || !o->conn || o->conn->count_modes < 1)
            return -ENOENT;
        // A new blob is made for each call, even when the mode is the same as before.
        uint32_t blob = 0;
        if (drmModeCreatePropertyBlob(fd, &o->conn->modes[0], sizeof(drm_mode_modeinfo), &blob))
            return -EINVAL;
        drmModeAtomicReqPtr req = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(req, o->id, o->prop_crtc_id->prop_id, c.id);
        drmModeAtomicAddProperty(req, c.id, c.prop_active->prop_id, 1);
        drmModeAtomicAddProperty(req, c.id, c.prop_mode_id->prop_id, blob);
        // Without a non-blocking flag the call returns after the commit is done.
        const int ret =
            drmModeAtomicCommit(fd, req, DRM_MODE_ATOMIC_ALLOW_MODESET | flags, user_data);
        drmModeAtomicFree(req);
        return ret;
    }

    zelvandp_kms_event_monitor *kms = nullptr;
    // Belongs to the fixture and not to the case body, so it outlives the event thread even when a
    // case ends early.
    Listener listener;
    bool capturing = false;
};

// Unplugs a sink, gives it another EDID while it is away and plugs it in again. Two callbacks must
// come, and at the second the new display data must already be in place.
TEST_F(KmsBoardEvents, HotPlugReachesTheOutputs)
{
    zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    zelvandp_output_set_hotplug_cb(o, Listener::on_hotplug, &listener);
    const std::string status = "connector/" + connector_name(o) + "/status";

    ASSERT_TRUE(knob(status, "disconnected"));
    ASSERT_TRUE(listener.wait_hotplugs(1));
    EXPECT_EQ(listener.hotplugs[0], std::make_pair(o, uint32_t{ZELVANDP_HOTPLUG_DISCONNECTED}));
    {
        // The event thread replaces the connector record under this lock, so the test takes it
        // before reading through the output.
        std::lock_guard<std::mutex> g(dev->lock);
        EXPECT_EQ(o->conn->connection, DRM_MODE_DISCONNECTED);
    }

    // A new sink while unplugged: plugging it in reads its EDID before the callback.
    ASSERT_TRUE(knob("connector/" + connector_name(o) + "/edid", edid_base(0xFF, 50, 75)));
    // Comes after the EDID change, so that the plug event finds the new data.
    ASSERT_TRUE(knob(status, "connected"));
    ASSERT_TRUE(listener.wait_hotplugs(2));
    EXPECT_EQ(listener.hotplugs[1], std::make_pair(o, uint32_t{ZELVANDP_HOTPLUG_CONNECTED}));
    // 3.55 belongs to the new EDID. It was noted inside the callback, which proves that the EDID
    // was read first.
    EXPECT_FLOAT_EQ(listener.gamma_seen[1], 3.55f);
    {
        std::lock_guard<std::mutex> g(dev->lock);
        EXPECT_EQ(o->min_vfreq, 50);
        EXPECT_EQ(o->max_vfreq, 75);
    }
    // No third call: changing the EDID of an unplugged sink reports nothing.
    EXPECT_EQ(listener.hotplugs.size(), 2u);

    // Ends the capture with the thread still running; what was printed up to here is examined.
    const std::string out = captured();
    // The second HDMI output has no callback: it did not change, so it says nothing.
    EXPECT_EQ(out.find("hotplug null"), std::string::npos) << out;
    EXPECT_NE(out.find("hotplug cb : status=3 output=" + std::to_string(o->idx)), std::string::npos)
        << out;
}

TEST_F(KmsBoardEvents, OutputsWithoutACallbackSayNull)
{
    // This output gets no callback on purpose, so its unplugging can be seen in the printed text
    // alone.
    zelvandp_output *o = hdmi(1);
    ASSERT_NE(o, nullptr);
    // A listener on the other HDMI output tells when the event thread is done.
    zelvandp_output *other = hdmi(0);
    zelvandp_output_set_hotplug_cb(other, Listener::on_hotplug, &listener);
    // The output without a callback goes first; the other one then acts as the signal that the
    // event thread has been at work.
    ASSERT_TRUE(knob("connector/" + connector_name(o) + "/status", "disconnected"));
    ASSERT_TRUE(knob("connector/" + connector_name(other) + "/status", "disconnected"));
    ASSERT_TRUE(listener.wait_hotplugs(1));
    // Stopping the event thread lets it finish what it was printing.
    zelvandp_cleanup_event_monitor(kms);
    // Keeps TearDown from cleaning up the same monitor a second time.
    kms = nullptr;
    const std::string out = captured();
    EXPECT_NE(out.find("output[" + std::to_string(o->idx) + "] hotplug null"), std::string::npos)
        << out;
}

// Calls the hot-plug handler directly with force set, while the real plug state stays the same.
TEST_F(KmsBoardEvents, ForcedHotPlugReportsTheStateAndReadsNothing)
{
    zelvandp_output *o = hdmi(0);
    ASSERT_NE(o, nullptr);
    zelvandp_output_set_hotplug_cb(o, Listener::on_hotplug, &listener);
    const drmModeConnector *conn = o->conn;
    zelvandp_dev_handle_hotplug(dev, true);
    // No wait is needed: the handler runs on the test's own thread, so the callback has come
    // before it returns.
    ASSERT_EQ(listener.hotplugs.size(), 1u);
    // The status is FORCED and not CONNECTED, although the sink is plugged in.
    EXPECT_EQ(listener.hotplugs[0].second, uint32_t{ZELVANDP_HOTPLUG_FORCED});
    // The same pointer shows that the connector was not read again.
    EXPECT_EQ(o->conn, conn);
}

// The board's time of the latest vblank of CRTC 0: an immediate query.
bool last_vblank(int fd, uint64_t &ns, uint32_t &sequence)
{
    // A relative request for 0 vblanks returns at once with the latest count and time. No CRTC is
    // chosen in the request type, which means the first one. Returns false when the query is
    // refused.
    drmVBlank q{};
    q.request.type = DRM_VBLANK_RELATIVE;
    q.request.sequence = 0;
    if (drmWaitVBlank(fd, &q))
        return false;
    // The fields are signed, so they go through uint32_t before they are widened; sign bits would
    // otherwise spill into the upper half. Seconds and microseconds are both turned into
    // nanoseconds.
    ns = uint64_t{static_cast<uint32_t>(q.reply.tval_sec)} * 1000000000ull +
         uint64_t{static_cast<uint32_t>(q.reply.tval_usec)} * 1000ull;
    sequence = q.reply.sequence;
    return true;
}

TEST_F(KmsBoardEvents, VblankEventsCarryTheBoardsTimestamps)
{
    zelvandp_crtc *c = &dev->crtcs[0];
    zelvandp_crtc_set_event_cb(c, Listener::on_event, &listener);
    // An inactive CRTC has no vblanks to ask for.
    EXPECT_NE(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, true), 0);
    // A refused switch-on must not leave the flag set, or the device would believe that events are
    // coming.
    EXPECT_FALSE(c->en_vsync);

    // The CRTC has to be active before vblanks can be asked for.
    ASSERT_EQ(modeset(), 0);
    ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, true), 0);
    ASSERT_TRUE(listener.wait_events(4));
    std::vector<zelvandp_event_t> got;
    {
        // Copies the events under the lock, as the thread goes on adding more until vsync is
        // switched off.
        std::lock_guard<std::mutex> g(listener.m);
        got = listener.events;
    }
    ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, false), 0);

    const uint32_t vrefresh = hdmi(0)->conn->modes[0].vrefresh;
    // The length of a frame in nanoseconds; 16666666 at 60 Hz.
    const uint64_t period = 1000000000ull / vrefresh;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].event_type, ZELVANDP_EVENT_VSYNC);
        if (i) {
            // Events a whole number of frames apart (1 ms of rounding allowed):
            // on a loaded machine the next request may come after a vblank,
            // which the kernel then does not report.
            const uint64_t d = got[i].timestamp - got[i - 1].timestamp;
            // Adding half a period rounds to the nearest whole frame. At 60 Hz a gap of 33400000
            // ns gives 2 frames, which is 33333332 ns and within the allowed millisecond.
            const uint64_t frames = (d + period / 2) / period;
            // The same vblank reported twice would give 0 frames and fail here.
            EXPECT_GE(frames, 1u) << i;
            EXPECT_NEAR(static_cast<double>(d), static_cast<double>(frames * period), 1e6) << i;
        }
    }
    uint64_t now_ns = 0;
    uint32_t seq = 0;
    ASSERT_TRUE(last_vblank(fd, now_ns, seq));
    EXPECT_GE(now_ns, got.back().timestamp);
    // The timestamps are the board's clock, the one CLOCK_MONOTONIC shows.
    timespec ts{};
    // Read after the events, so none of them may lie later than this.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_LE(got.back().timestamp, uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec));
}

// Three off/on cycles in a row, as the performance test's three scenes switch vsync:
// each switch-on comes while the last request is still queued. Counted against the
// board's vblank counter, each vblank while on reaches the listener once.
TEST_F(KmsBoardEvents, EachVblankReachesTheListenerOnceAcrossOffOnCycles)
{
    // The cycles run on CRTC 0, the one last_vblank asks about.
    zelvandp_crtc *c = &dev->crtcs[0];
    zelvandp_crtc_set_event_cb(c, Listener::on_event, &listener);
    ASSERT_EQ(modeset(), 0);
    constexpr uint32_t kFrames = 30;
    struct Cycle {
        // Times rather than event counts mark a cycle, so events can be assigned to it afterwards
        // even if they were delivered late.
        uint64_t from_ns = 0, to_ns = 0; // the latest vblank at switch-on and at switch-off
        uint32_t vblanks = 0;            // vblanks between the two
    };
    std::vector<Cycle> cycles(3);
    for (Cycle &cycle : cycles) {
        uint32_t first = 0, last = 0;
        // The starting point is read before the switch-on, so each vblank after it can belong to
        // this cycle.
        ASSERT_TRUE(last_vblank(fd, cycle.from_ns, first));
        ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, true), 0);
        drmVBlank wait{};
        // Blocks this thread until the board's counter has reached 30 past the starting value,
        // independently of the events under test.
        wait.request.type = DRM_VBLANK_ABSOLUTE;
        wait.request.sequence = first + kFrames;
        ASSERT_EQ(drmWaitVBlank(fd, &wait), 0);
        // Read before the switch-off: the interval then ends at a vblank that came while events
        // were on.
        ASSERT_TRUE(last_vblank(fd, cycle.to_ns, last));
        ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, false), 0);
        // Unsigned subtraction gives the right distance even if the counter wraps in between.
        cycle.vblanks = last - first;
    }
    // The last request fires while off; then nothing more comes.
    drmVBlank settle{};
    settle.request.type = DRM_VBLANK_RELATIVE;
    // Three more vblanks leave time for a request still queued at the last switch-off to come
    // back.
    settle.request.sequence = 3;
    ASSERT_EQ(drmWaitVBlank(fd, &settle), 0);
    std::vector<zelvandp_event_t> got;
    {
        std::lock_guard<std::mutex> g(listener.m);
        got = listener.events;
    }
    // Timestamps must rise strictly. If a switch-on added a second chain of requests beside the
    // queued one, both would report the same vblank and two equal times would follow each other.
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_GT(got[i].timestamp, got[i - 1].timestamp) << "vblank reported twice, event " << i;
    for (size_t i = 0; i < cycles.size(); i++) {
        const Cycle &cycle = cycles[i];
        // The start is left out and the end included: the vblank at from_ns came before the
        // switch-on, the one at to_ns while events were on.
        const auto n = std::count_if(got.begin(), got.end(), [&](const zelvandp_event_t &e) {
            return e.timestamp > cycle.from_ns && e.timestamp <= cycle.to_ns;
        });
        // At most one per vblank; a loaded machine may answer a vblank late, so that
        // the chain's next request skips one, but most come.
        EXPECT_LE(n, cycle.vblanks) << "cycle " << i;
        // With 30 vblanks at least 15 must have been reported.
        EXPECT_GE(n, cycle.vblanks / 2) << "cycle " << i;
    }
}

// Commits with and without a request for a flip event, first with flips switched off and then on,
// and counts the calls. Vsync events run beside them as a clock and as proof that earlier events
// were handled.
TEST_F(KmsBoardEvents, FlipEventsOnlyWhileSwitchedOnAtTheFramesVblank)
{
    zelvandp_crtc *c = &dev->crtcs[0];
    zelvandp_crtc_set_event_cb(c, Listener::on_event, &listener);
    ASSERT_EQ(modeset(), 0);
    // Vsync events all along: they show where the frames are, and the DRM events of one
    // descriptor arrive in order, so a later vsync means an earlier flip was handled.
    ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, true), 0);
    // Takes the listener's lock itself, so it must not be called while that lock is held.
    const auto count = [&](zelvandp_event_type type) {
        std::lock_guard<std::mutex> g(listener.m);
        return std::count_if(listener.events.begin(), listener.events.end(),
                             [&](const zelvandp_event_t &e) { return e.event_type == type; });
    };
    // Like the listener's wait, but counts one type of event; wait_events would also be satisfied
    // by the vsync events running alongside. The number is a total since the start.
    const auto wait_for = [&](zelvandp_event_type type, long n) {
        std::unique_lock<std::mutex> l(listener.m);
        return listener.cv.wait_for(l, 5s, [&] {
            return std::count_if(listener.events.begin(), listener.events.end(),
                                 [&](const zelvandp_event_t &e) { return e.event_type == type; }) >=
                   n;
        });
    };

    // Asked for while flips are off: handled without a call.
    ASSERT_EQ(modeset(DRM_MODE_PAGE_FLIP_EVENT, c), 0);
    // The present count is taken before the wait starts, and two further vsyncs have to arrive, so
    // that a flip event from the commit above would have been handled by then.
    ASSERT_TRUE(wait_for(ZELVANDP_EVENT_VSYNC, count(ZELVANDP_EVENT_VSYNC) + 2));
    EXPECT_EQ(count(ZELVANDP_EVENT_FLIP), 0);

    // On: one call per commit that asks.
    ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_FLIP, true), 0);
    ASSERT_EQ(modeset(DRM_MODE_PAGE_FLIP_EVENT, c), 0);
    // Waits for the first flip before committing again, so each later flip can be told from it.
    ASSERT_TRUE(wait_for(ZELVANDP_EVENT_FLIP, 1));
    // A commit that does not ask for an event, placed between two that do. It must add no call,
    // which the final count of 2 shows.
    ASSERT_EQ(modeset(), 0);
    ASSERT_EQ(modeset(DRM_MODE_PAGE_FLIP_EVENT, c), 0);
    ASSERT_TRUE(wait_for(ZELVANDP_EVENT_FLIP, 2));
    // Leaves time for an unwanted third flip to arrive before the count is taken.
    ASSERT_TRUE(wait_for(ZELVANDP_EVENT_VSYNC, count(ZELVANDP_EVENT_VSYNC) + 2));
    ASSERT_EQ(zelvandp_crtc_event_control(c, ZELVANDP_EVENT_VSYNC, false), 0);
    EXPECT_EQ(count(ZELVANDP_EVENT_FLIP), 2);

    // A flip completes at a vblank: its time is a whole number of frames from a
    // reported vblank (a loaded machine may re-request vsync after the flip's
    // vblank, which is then not reported), to within 1 ms of rounding.
    const uint64_t period = 1000000000ull / hdmi(0)->conn->modes[0].vrefresh;
    // Held to the end of the case because the events are read in place; count and wait_for cannot
    // be used below this point.
    std::lock_guard<std::mutex> g(listener.m);
    std::vector<uint64_t> vblanks;
    for (const zelvandp_event_t &e : listener.events)
        if (e.event_type == ZELVANDP_EVENT_VSYNC)
            vblanks.push_back(e.timestamp);
    // The first vblank is taken as the reference below, which needs at least one.
    ASSERT_FALSE(vblanks.empty());
    for (const zelvandp_event_t &e : listener.events)
        if (e.event_type == ZELVANDP_EVENT_FLIP) {
            const uint64_t v = vblanks.front();
            // The times are unsigned, so the smaller is subtracted from the larger; a flip may lie
            // on either side of the reference.
            const uint64_t d = e.timestamp > v ? e.timestamp - v : v - e.timestamp;
            // A flip a little before a frame leaves a remainder close to a full period. At 60 Hz a
            // distance of 16666600 ns has the remainder 16666600, yet it is just 66 ns off, so the
            // smaller of the remainder and its complement is checked.
            const uint64_t off_frame = d % period;
            EXPECT_LE(std::min(off_frame, period - off_frame), 1000000u) << e.timestamp;
        }
}

} // namespace
