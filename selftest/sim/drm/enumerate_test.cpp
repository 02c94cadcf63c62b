// Identity, client caps and the objects and properties a board turns into.
#include "device_fixture.h"

#include <algorithm>

namespace simdrm::test
{
namespace
{

// Checks what a client can learn from the board without showing a picture: driver identity, caps,
// properties, formats, connectors, and who owns blobs and buffers. The first two tests build their
// own device and a client without caps, because what is listed depends on the caps raised so far.
// The others start from the fixture's atomic client and open a second one where visibility or
// ownership matters. Many queries run twice, first for the counts or lengths and then with buffers
// of that size.
TEST(DriverIdentity, VersionUniqueAndCaps)
{
    TestKernel k;
    Device d(test_board(), k, 0);
    Client c(d);
    char name[64] = {}, shortname[4] = {};
    drm_version v{};
    ASSERT_EQ(c.io(DRM_IOCTL_VERSION, &v), 0);
    // With no buffers given, the call still reports the full length: "zelvan_dp" has nine
    // characters.
    EXPECT_EQ(v.name_len, 9u);
    v.name = name;
    v.name_len = sizeof name;
    v.date_len = v.desc_len = 0; // no room for those
    ASSERT_EQ(c.io(DRM_IOCTL_VERSION, &v), 0);
    EXPECT_STREQ(name, "zelvan_dp");
    // A short buffer gets what fits and the full length.
    v.name = shortname;
    // The length is both input and output. The call before left the full length in it, so the size
    // of the new buffer must be set again, or nine bytes would go into four.
    v.name_len = sizeof shortname;
    v.date_len = v.desc_len = 0;
    ASSERT_EQ(c.io(DRM_IOCTL_VERSION, &v), 0);
    // The four characters fill the buffer and leave no terminator, so the string is built with an
    // explicit length.
    EXPECT_EQ(std::string(shortname, 4), "zelv");
    EXPECT_EQ(v.name_len, 9u);

    // The master's unique name is the bus id once it asks for interface 1.1 or later.
    char bus[32] = {};
    drm_unique u{};
    ASSERT_EQ(c.io(DRM_IOCTL_GET_UNIQUE, &u), 0);
    // Before SET_VERSION the name is empty, which is why this is checked first.
    EXPECT_EQ(u.unique_len, 0u);
    // The two -1 values leave the driver's own interface version unasked; only the DRM interface
    // version 1.4 is requested.
    drm_set_version sv{1, 4, -1, -1};
    EXPECT_EQ(c.io(DRM_IOCTL_SET_VERSION, &sv), 0);
    EXPECT_EQ(sv.drm_di_minor, 4);
    // This call only fetches the length, as u still holds no buffer and a length of 0. The next
    // one copies the 11 characters of the bus id.
    ASSERT_EQ(c.io(DRM_IOCTL_GET_UNIQUE, &u), 0);
    u.unique = bus;
    ASSERT_EQ(c.io(DRM_IOCTL_GET_UNIQUE, &u), 0);
    EXPECT_EQ(std::string(bus, u.unique_len), "QEVH5010:00");
    // Version 1.4 is accepted and 1.5 is not, so the minor number has an upper limit.
    drm_set_version bad{1, 5, -1, -1};
    EXPECT_EQ(c.io(DRM_IOCTL_SET_VERSION, &bad), -EINVAL);

    drm_get_cap cap{DRM_CAP_DUMB_BUFFER, 0};
    ASSERT_EQ(c.io(DRM_IOCTL_GET_CAP, &cap), 0);
    EXPECT_EQ(cap.value, 1u);
    cap = {DRM_CAP_TIMESTAMP_MONOTONIC, 0};
    ASSERT_EQ(c.io(DRM_IOCTL_GET_CAP, &cap), 0);
    EXPECT_EQ(cap.value, 1u);
    // An unknown capability is an error, not a capability with value 0.
    cap = {0x7777, 0};
    EXPECT_EQ(c.io(DRM_IOCTL_GET_CAP, &cap), -EINVAL);
}

// One client raises its caps step by step and lists the resources again after each step. The order
// matters: the writeback cap is refused before atomic and accepted after it.
TEST(DriverIdentity, ClientCapsGateWhatIsListed)
{
    TestKernel k;
    Device d(test_board(), k, 0);
    Client c(d);
    // A legacy client sees the overlay planes and no writeback connectors.
    auto r = c.resources();
    EXPECT_EQ(r.planes.size(), 2u);
    EXPECT_EQ(r.connectors.size(), 2u);
    // Writeback connectors are for atomic clients only.
    EXPECT_EQ(c.cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), -EINVAL);
    // The value is checked as well as the cap: atomic takes 1 but not 3. Both refusals come before
    // the successful call, so the later counts also show that they changed nothing.
    EXPECT_EQ(c.cap(DRM_CLIENT_CAP_ATOMIC, 3), -EINVAL);
    EXPECT_EQ(c.cap(0x99, 1), -EINVAL);
    ASSERT_EQ(c.cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);
    r = c.resources();
    EXPECT_EQ(r.planes.size(), 4u); // atomic implies universal planes
    EXPECT_EQ(r.connectors.size(), 2u);
    ASSERT_EQ(c.cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
    r = c.resources();
    ASSERT_EQ(r.connectors.size(), 4u);
    drm_mode_get_connector g{};
    // Writeback connectors follow the two HDMI ones, so index 3 is the second of them.
    g.connector_id = r.connectors[3];
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(g.connector_type, 18u);

    // Another client without the cap cannot see that connector.
    Client other(d);
    // g still holds the id that just worked for the first client. Caps belong to the open file, so
    // to this one the object does not exist.
    EXPECT_EQ(other.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), -ENOENT);
}

using Enumerate = DriverTest;

// Property ids are found by name through the plane's own list, then each is queried for its flags.
// A wrong type or flag would mislead clients that choose how to encode a value from them.
TEST_F(Enumerate, PlanesCarryTheirPropertiesWithKernelTypes)
{
    auto p0 = c.props(plane(0), DRM_MODE_OBJECT_PLANE);
    EXPECT_EQ(p0.value["type"], kPlanePrimary);
    EXPECT_EQ(c.props(plane(1), DRM_MODE_OBJECT_PLANE).value["type"], kPlaneOverlay);
    // One row is the expected kind of one property. The atomic column is true for those that are
    // hidden from clients without the atomic cap.
    struct Want {
        const char *name;
        uint32_t type; // DRM_MODE_PROP_* type bits
        bool immutable, atomic;
    };
    const Want wants[] = {
        {"type", DRM_MODE_PROP_ENUM, true, false},
        {"FB_ID", DRM_MODE_PROP_OBJECT, false, true},
        {"CRTC_ID", DRM_MODE_PROP_OBJECT, false, true},
        {"CRTC_X", DRM_MODE_PROP_SIGNED_RANGE, false, true},
        {"CRTC_W", DRM_MODE_PROP_RANGE, false, true},
        {"SRC_X", DRM_MODE_PROP_RANGE, false, true},
        {"IN_FENCE_FD", DRM_MODE_PROP_SIGNED_RANGE, false, true},
        {"IN_FORMATS", DRM_MODE_PROP_BLOB, true, false},
        {"rotation", DRM_MODE_PROP_BITMASK, false, false},
        {"zpos", DRM_MODE_PROP_RANGE, false, false},
        {"alpha", DRM_MODE_PROP_RANGE, false, false},
        {"pixel blend mode", DRM_MODE_PROP_ENUM, false, false},
        {"COLOR_ENCODING", DRM_MODE_PROP_ENUM, false, false},
        {"COLOR_RANGE", DRM_MODE_PROP_ENUM, false, false},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(p0.id.count(w.name));
        drm_mode_get_property q{};
        q.prop_id = p0.id[w.name];
        ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETPROPERTY, &q), 0);
        // The extended types are numbers in a field, not single bits, so the whole masked field is
        // compared. Testing one bit could confuse an object property with another extended type.
        const uint32_t type = q.flags & (DRM_MODE_PROP_LEGACY_TYPE | DRM_MODE_PROP_EXTENDED_TYPE);
        EXPECT_EQ(type, w.type);
        EXPECT_EQ((q.flags & DRM_MODE_PROP_IMMUTABLE) != 0, w.immutable);
        EXPECT_EQ((q.flags & DRM_MODE_PROP_ATOMIC) != 0, w.atomic);
    }
    // Enum and bitmask entries by the names user space looks up.
    const auto entries = [&](const char *name) {
        drm_mode_get_property q{};
        q.prop_id = p0.id[name];
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETPROPERTY, &q), 0);
        std::vector<drm_mode_property_enum> e(q.count_enum_blobs);
        // The first call may have set a value count while values_ptr is still null. Zeroing it
        // leaves the second call only the enum entries to copy.
        q.count_values = 0;
        q.enum_blob_ptr = reinterpret_cast<uint64_t>(e.data());
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETPROPERTY, &q), 0);
        std::map<std::string, uint64_t> m;
        for (auto &x : e)
            m[x.name] = x.value;
        return m;
    };
    // For a bitmask the entry values are bit numbers: rotate-180 has 2 and is therefore set as 1
    // << 2 = 4.
    const auto rot = entries("rotation");
    EXPECT_EQ(rot, (std::map<std::string, uint64_t>{{"rotate-0", 0},
                                                    {"rotate-90", 1},
                                                    {"rotate-180", 2},
                                                    {"rotate-270", 3},
                                                    {"reflect-x", 4},
                                                    {"reflect-y", 5}}));
    EXPECT_EQ(p0.value["rotation"], 1u); // rotate-0 as a bit
    const auto blend = entries("pixel blend mode");
    EXPECT_EQ(blend.size(), 3u);
    EXPECT_TRUE(blend.count("None") && blend.count("Pre-multiplied") && blend.count("Coverage"));
    // The default is compared through the looked-up entry, so the test depends on the name and not
    // on the number behind it.
    EXPECT_EQ(p0.value["pixel blend mode"], blend.at("Pre-multiplied"));
    const auto enc = entries("COLOR_ENCODING");
    EXPECT_TRUE(enc.count("ITU-R BT.601 YCbCr") && enc.count("ITU-R BT.709 YCbCr") &&
                enc.count("ITU-R BT.2020 YCbCr"));
    const auto rng = entries("COLOR_RANGE");
    EXPECT_TRUE(rng.count("YCbCr limited range") && rng.count("YCbCr full range"));
    EXPECT_EQ(p0.value["alpha"], 0xffffu);
}

// Checks both presence and absence: plane 1 has the degamma table, plane 2 lacks it, and plane 0
// has a property that plane 2 lacks. A client must therefore look on each plane instead of
// assuming that all are alike.
TEST_F(Enumerate, PrivatePropertiesOnlyWhereTheBoardPutsThem)
{
    auto p1 = c.props(plane(1), DRM_MODE_OBJECT_PLANE);
    auto p2 = c.props(plane(2), DRM_MODE_OBJECT_PLANE);
    EXPECT_TRUE(p1.id.count("PLANE_DEGAMMA_LUT"));
    EXPECT_EQ(p1.value["PLANE_DEGAMMA_LUT_SIZE"], 1024u);
    EXPECT_EQ(p1.value["channel_scaling"], 0x3FFFFFFFu);
    EXPECT_FALSE(p2.id.count("PLANE_DEGAMMA_LUT"));
    EXPECT_FALSE(p2.id.count("LAYER_SPLIT"));
    EXPECT_FALSE(p2.id.count("VIEWPORT_OUTRECT"));
    EXPECT_TRUE(c.props(plane(0), DRM_MODE_OBJECT_PLANE).id.count("VIEWPORT_OUTRECT"));
    auto cr = c.props(crtc(0), DRM_MODE_OBJECT_CRTC);
    for (const char *n :
         {"ACTIVE", "MODE_ID", "OUT_FENCE_PTR", "GAMMA_LUT", "GAMMA_LUT_SIZE", "DEGAMMA_LUT", "CTM",
          "VRR_ENABLED", "hdr_framedata", "assertiveness", "sensor_buf_info", "PROTECTED_MODE"})
        EXPECT_TRUE(cr.id.count(n)) << n;
    EXPECT_FALSE(cr.id.count("coprocessor"));
    EXPECT_EQ(cr.value["GAMMA_LUT_SIZE"], 1024u);
    // A legacy client does not see atomic properties.
    Client legacy(dev);
    // The same CRTC is read through a client without caps. ACTIVE disappears while GAMMA_LUT
    // stays, so the filter works on single properties and not on whole objects.
    auto lp = legacy.props(crtc(0), DRM_MODE_OBJECT_CRTC);
    EXPECT_FALSE(lp.id.count("ACTIVE"));
    EXPECT_TRUE(lp.id.count("GAMMA_LUT"));
}

// The blob is a header, a list of formats and a list of modifiers, the lists located by byte
// offsets from the start of the blob. It is parsed here by hand as a client would do it.
TEST_F(Enumerate, InFormatsBlobHasTheKernelLayout)
{
    const auto blob = c.blob(static_cast<uint32_t>(value(plane(2), "IN_FORMATS")));
    ASSERT_GE(blob.size(), sizeof(drm_format_modifier_blob));
    drm_format_modifier_blob h;
    // The blob is a plain byte vector, so the header is copied out rather than read through a cast
    // pointer.
    std::memcpy(&h, blob.data(), sizeof h);
    EXPECT_EQ(h.version, 1u);
    // Both lists must end inside the blob before they are copied below. These are fatal checks
    // because a wrong count would make memcpy read past the end.
    ASSERT_LE(h.formats_offset + h.count_formats * 4, blob.size());
    ASSERT_LE(h.modifiers_offset + h.count_modifiers * sizeof(drm_format_modifier), blob.size());
    std::vector<uint32_t> fmts(h.count_formats);
    std::memcpy(fmts.data(), blob.data() + h.formats_offset, fmts.size() * 4);
    // Plane 2 lacks RGB565; the AFBC formats are in the list once.
    const std::vector<uint32_t> want = {
        DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888,    DRM_FORMAT_ABGR8888, DRM_FORMAT_XBGR8888,
        DRM_FORMAT_BGR888,   DRM_FORMAT_ABGR2101010, DRM_FORMAT_NV12};
    // The order is compared too, since the modifier entries refer to formats by their position in
    // this list.
    EXPECT_EQ(fmts, want);
    std::vector<drm_format_modifier> mods(h.count_modifiers);
    std::memcpy(mods.data(), blob.data() + h.modifiers_offset, mods.size() * sizeof mods[0]);
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].modifier, DRM_FORMAT_MOD_LINEAR);
    // Bit n stands for the format at position offset + n. Seven formats give bits 0 to 6, which is
    // 0x7F, so linear goes with every format in the list.
    EXPECT_EQ(mods[0].formats, 0x7Fu);
    EXPECT_EQ(mods[0].offset, 0u);
    EXPECT_EQ(mods[1].modifier, kAfbc16x16);
    EXPECT_EQ(mods[1].formats, (1u << 2) | (1u << 4)); // AB24 and BG24

    // GETPLANE lists the same formats.
    drm_mode_get_plane gp{};
    gp.plane_id = plane(2);
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETPLANE, &gp), 0);
    // No array is passed, so only the count is compared. The CRTC mask 0x3 has bits 0 and 1 set:
    // this plane can go to either CRTC.
    EXPECT_EQ(gp.count_format_types, want.size());
    EXPECT_EQ(gp.possible_crtcs, 0x3u);
}

// Covers a plugged output, an unplugged one and a writeback connector in turn, since the same
// query must answer differently for each.
TEST_F(Enumerate, ConnectorsEncodersAndEdid)
{
    drm_mode_get_connector g{};
    g.connector_id = hdmi[0];
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(g.connection, 1u);
    EXPECT_EQ(g.connector_type, static_cast<uint32_t>(DRM_MODE_CONNECTOR_HDMIA));
    // The first call passes no arrays and returns counts; the vector below is sized from this one.
    EXPECT_EQ(g.count_modes, 3u);
    EXPECT_EQ(g.mm_width, 600u);
    std::vector<drm_mode_modeinfo> modes(g.count_modes);
    uint32_t enc = 0;
    g.modes_ptr = reinterpret_cast<uint64_t>(modes.data());
    g.encoders_ptr = reinterpret_cast<uint64_t>(&enc);
    // The first call also returned a property count, but no property arrays are given. It must be
    // 0 so that the second call does not try to fill them.
    g.count_props = 0;
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(modes[0].hdisplay, 1920);
    EXPECT_TRUE(modes[0].type & DRM_MODE_TYPE_PREFERRED);
    EXPECT_EQ(modes[0].vrefresh, 60u);
    drm_mode_get_encoder e{};
    e.encoder_id = enc;
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETENCODER, &e), 0);
    // The mask has only bit 0, so this output works with CRTC 0 alone. The fixture's modeset()
    // relies on such a pairing by using one index for connector and CRTC.
    EXPECT_EQ(e.possible_crtcs, 0x1u);
    const auto edid = c.blob(static_cast<uint32_t>(value(hdmi[0], "EDID")));
    // An EDID comes in blocks of 128 bytes, and its fixed header has 0xff as the second byte.
    ASSERT_EQ(edid.size(), 128u);
    EXPECT_EQ(edid[1], 0xff);
    auto hp = c.props(hdmi[0], DRM_MODE_OBJECT_CONNECTOR);
    EXPECT_EQ(hp.value["vrr_capable"], 1u);
    EXPECT_TRUE(hp.id.count("variable_refresh_rate"));
    EXPECT_TRUE(hp.id.count("DPMS"));

    // The unplugged connector: no modes, no EDID.
    g = {};
    // The struct was cleared to drop the array pointers and counts of the query before, so this
    // call again asks for counts only.
    g.connector_id = hdmi[1];
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(g.connection, 2u);
    EXPECT_EQ(g.count_modes, 0u);
    EXPECT_EQ(value(hdmi[1], "EDID"), 0u);

    // Writeback: type 18, its formats, its own encoder.
    g = {};
    g.connector_id = wb[1];
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(g.connector_type, 18u);
    const auto wf = c.blob(static_cast<uint32_t>(value(wb[1], "WRITEBACK_PIXEL_FORMATS")));
    // Sixteen bytes are four format codes of 32 bits each, which the array below holds exactly.
    ASSERT_EQ(wf.size(), 16u);
    uint32_t f[4];
    std::memcpy(f, wf.data(), 16);
    EXPECT_EQ(f[0], DRM_FORMAT_XRGB8888);
    EXPECT_EQ(f[3], DRM_FORMAT_ABGR2101010);
    for (const char *n :
         {"CRTC_ID", "WRITEBACK_FB_ID", "WRITEBACK_OUT_FENCE_PTR", "COLOR_ENCODING", "COLOR_RANGE"})
        EXPECT_TRUE(c.props(wb[1], DRM_MODE_OBJECT_CONNECTOR).id.count(n)) << n;
}

// The error tells the cases apart: -ENOENT when no object has that id and type, -EINVAL when the
// object exists but cannot answer.
TEST_F(Enumerate, LookupsOfMissingObjects)
{
    drm_mode_get_connector g{};
    g.connector_id = 9999;
    EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), -ENOENT);
    drm_mode_obj_get_properties q{};
    q.obj_id = plane(0);
    // The id is valid but belongs to a plane; asking for it as a CRTC counts as not found.
    q.obj_type = DRM_MODE_OBJECT_CRTC;
    EXPECT_EQ(c.io(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q), -ENOENT);
    q.obj_id = prop(plane(0), "FB_ID"); // a property has no properties
    q.obj_type = DRM_MODE_OBJECT_ANY;
    EXPECT_EQ(c.io(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q), -EINVAL);
    drm_mode_get_blob b{};
    b.blob_id = 9999;
    EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETPROPBLOB, &b), -ENOENT);
    drm_mode_crtc cr{};
    cr.crtc_id = crtc(0);
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCRTC, &cr), 0);
    // No commit has run in this test, so the CRTC starts without a mode.
    EXPECT_EQ(cr.mode_valid, 0u);
}

TEST_F(Enumerate, BlobsAndBuffersBelongToTheirFile)
{
    const uint8_t data[26] = {1};
    const uint32_t blob = c.create_blob(data, sizeof data);
    Client other(dev);
    drm_mode_destroy_blob d{blob};
    // The blob is known to the other client but not its own, hence -EPERM. A foreign framebuffer
    // below gives -ENOENT instead.
    EXPECT_EQ(other.io(DRM_IOCTL_MODE_DESTROYPROPBLOB, &d), -EPERM);
    auto fb = c.dumb_fb(64, 32, DRM_FORMAT_XRGB8888);
    // 64 pixels of 4 bytes make a pitch of 256; 32 such rows need at least 8192 bytes.
    EXPECT_EQ(fb.pitch, 256u);
    EXPECT_GE(fb.size, 64u * 32 * 4);
    uint32_t id = fb.fb;
    EXPECT_EQ(other.io(DRM_IOCTL_MODE_RMFB, &id), -ENOENT);
    // PRIME round trip: the same dma-buf gives the same handle.
    drm_prime_handle ph{};
    ph.handle = fb.handle;
    ph.flags = DRM_CLOEXEC | DRM_RDWR;
    ASSERT_EQ(c.io(DRM_IOCTL_PRIME_HANDLE_TO_FD, &ph), 0);
    drm_prime_handle in{};
    in.fd = ph.fd;
    ASSERT_EQ(other.io(DRM_IOCTL_PRIME_FD_TO_HANDLE, &in), 0);
    drm_prime_handle again{};
    again.fd = ph.fd;
    // The second import must find the handle made by the first. A client that closes a handle once
    // per import would otherwise leave one open or close it too often.
    ASSERT_EQ(other.io(DRM_IOCTL_PRIME_FD_TO_HANDLE, &again), 0);
    EXPECT_EQ(in.handle, again.handle);
    ph.flags = 0x40;
    EXPECT_EQ(c.io(DRM_IOCTL_PRIME_HANDLE_TO_FD, &ph), -EINVAL);
    // An mmap offset of another file's buffer is refused.
    drm_mode_map_dumb m{};
    m.handle = fb.handle;
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
    std::shared_ptr<Memory> mem;
    uint64_t rel = 0;
    // The offset was handed to c. The other client is refused although it has just imported the
    // same buffer through PRIME.
    EXPECT_EQ(dev.mmap_lookup(*other.file, m.offset, 4096, &mem, &rel), -EACCES);
    drm_gem_close gc{fb.handle, 0};
    EXPECT_EQ(c.io(DRM_IOCTL_GEM_CLOSE, &gc), 0);
    // The handle went with the first close, so closing it again is an error and not a no-op.
    EXPECT_EQ(c.io(DRM_IOCTL_GEM_CLOSE, &gc), -EINVAL);

    // Closing the file drops its framebuffers and blobs.
    std::weak_ptr<Memory> weak = fb.mem;
    fb.mem.reset();
    // Releasing the file is what drops its objects. From here on c has no file, so the checks go
    // through the other client.
    dev.release(c.file);
    c.file.reset();
    EXPECT_EQ(other.blob(blob).size(), 0u);
    drm_mode_card_res r{};
    ASSERT_EQ(other.io(DRM_IOCTL_MODE_GETRESOURCES, &r), 0);
    EXPECT_EQ(r.count_fbs, 0u);
}

TEST_F(Enumerate, AddFb2Checks)
{
    auto fb = c.dumb_fb(64, 32, DRM_FORMAT_XRGB8888);
    // Starts from a valid 64x32 request and lets the caller change it, so a refusal can be traced
    // to that change. The struct is new on each call and nothing carries over.
    const auto add = [&](auto &&tweak) {
        drm_mode_fb_cmd2 f{};
        f.width = 64;
        f.height = 32;
        f.pixel_format = DRM_FORMAT_XRGB8888;
        f.handles[0] = fb.handle;
        f.pitches[0] = fb.pitch;
        tweak(f);
        return c.io(DRM_IOCTL_MODE_ADDFB2, &f);
    };
    // The unchanged request must pass; without this the refusals below would prove nothing.
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &) {}), 0);
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.pixel_format = DRM_FORMAT_C8; }), -EINVAL);
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.handles[0] = 77; }), -ENOENT);
    // A row needs 64 * 4 = 256 bytes, so a pitch of 100 is too short.
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.pitches[0] = 100; }), -EINVAL);
    // 64 rows of 256 bytes are 16384 bytes, twice what the buffer is asked to hold.
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.height = 64; }), -EINVAL); // beyond the buffer
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.modifier[0] = kAfbc16x16; }), -EINVAL); // no flag
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) {
                  f.flags = DRM_MODE_FB_MODIFIERS;
                  f.modifier[0] = kAfbc16x16; // no plane takes XR24 with AFBC
              }),
              -EINVAL);
    // AFBC: the headers and all eight 1024-byte superblock slots must fit, 9216 bytes
    // for 64x32, more than the 8192 of the linear buffer.
    const auto afbc = [&](drm_mode_fb_cmd2 &f) {
        f.pixel_format = DRM_FORMAT_ABGR8888;
        f.flags = DRM_MODE_FB_MODIFIERS;
        f.modifier[0] = kAfbc16x16;
    };
    EXPECT_EQ(add(afbc), -EINVAL);
    // Four more rows give 36 * 256 = 9216 bytes, just what the AFBC layout needs. The framebuffer
    // itself stays 64x32; only the memory behind it grows.
    auto big = c.dumb_fb(64, 36, DRM_FORMAT_XRGB8888);
    EXPECT_EQ(add([&](drm_mode_fb_cmd2 &f) {
                  afbc(f);
                  f.handles[0] = big.handle;
              }),
              0);
    // Entries past the format's planes count only with the modifier flag (older clients
    // left them uncleared); a modifier there is refused either way.
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.handles[1] = f.handles[0]; }), 0);
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) {
                  f.handles[1] = f.handles[0];
                  f.flags = DRM_MODE_FB_MODIFIERS;
              }),
              -EINVAL);
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.modifier[1] = 1; }), -EINVAL);
    EXPECT_EQ(add([](drm_mode_fb_cmd2 &f) { f.flags = 0x80; }), -EINVAL);
}

} // namespace
} // namespace simdrm::test
