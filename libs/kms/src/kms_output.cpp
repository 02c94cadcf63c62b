// Outputs: connectors and writeback connectors, the display data of their sinks'
// EDIDs, and the re-reads that hot-plugs cause.
#include "zelvandp_kms_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "kms_internal.h"
#include "libedid.h"

using namespace zelvandp_kms;

namespace
{

// Drives both ends of a handle's life: zelvandp_output_init fills the fields through find_slot,
// and zelvandp_output_cleanup frees them through release_handles. A handle field left out of the
// table gets neither.
constexpr PropSlot<zelvandp_output> kOutputProps[] = {
    {ZELVANDP_CONN_PROP_EDID, &zelvandp_output::prop_edid},
    {ZELVANDP_CONN_PROP_DPMS, &zelvandp_output::prop_dpms},
    {ZELVANDP_CONN_PROP_CRTC_ID, &zelvandp_output::prop_crtc_id},
    {ZELVANDP_CONN_PROP_WB_PIXEL_FORMATS, &zelvandp_output::prop_wb_formats},
    {ZELVANDP_CONN_PROP_WB_FB_ID, &zelvandp_output::prop_wb_fb_id},
    {ZELVANDP_CONN_PROP_WB_OUT_FENCE_PTR, &zelvandp_output::prop_wb_out_fence_ptr},
    {ZELVANDP_CONN_PROP_WB_IN_FENCE_ID, &zelvandp_output::prop_wb_in_fence_fd},
    {ZELVANDP_CONN_PROP_VARIABLE_REFRESH_RATE, &zelvandp_output::prop_vrr},
    {ZELVANDP_CONN_PROP_COLOR_ENCODING, &zelvandp_output::prop_wb_color_encoding},
    {ZELVANDP_CONN_PROP_COLOR_RANGE, &zelvandp_output::prop_wb_color_range},
    {ZELVANDP_CONN_PROP_HDR_OUTPUT_METADATA, &zelvandp_output::prop_hdr_output_metadata},
    {ZELVANDP_CONN_PROP_HDR_DYNAMIC_METADATA, &zelvandp_output::prop_hdr_dynamic_metadata},
    {ZELVANDP_CONN_PROP_COLORSPACE, &zelvandp_output::prop_colorspace},
    {ZELVANDP_CONN_PROP_MAX_BPC, &zelvandp_output::prop_max_bpc},
    {ZELVANDP_CONN_PROP_CONTENT_TYPE, &zelvandp_output::prop_content_type},
    {ZELVANDP_CONN_PROP_PATH, &zelvandp_output::prop_path},
};
static_assert(std::size(kOutputProps) == 16);

// Connector properties the model has no use for.
constexpr const char *kIgnoredConnProps[] = {"link-status", "non-desktop", "TILE"};

// The EDID base block's gamma byte and chromaticity bytes end at byte 34.
constexpr uint32_t kEdidColourBytes = 35;

bool is_writeback(const drmModeConnector *conn)
{
    return conn && conn->connector_type == DRM_MODE_CONNECTOR_WRITEBACK;
}

bool is_ignored(const drmModePropertyRes *prop)
{
    for (const char *name : kIgnoredConnProps)
        if (property_name_is(prop, name))
            return true;
    return false;
}

// A 10-bit chromaticity value: the high byte and two low bits at `shift` of `low`.
uint16_t chromaticity(const uint8_t *edid, int high, int low, int shift)
{
    // The high byte supplies the upper eight bits. A high byte of 163 with low bits 3 gives 163 *
    // 4 + 3 = 655, which as a fraction of 1024 is about 0.64.
    return static_cast<uint16_t>(edid[high] << 2 | ((edid[low] >> shift) & 3));
}

// Reads up to byte 34 without checking the length, so the caller must ensure at least
// kEdidColourBytes of data.
void read_colour_data(zelvandp_edid *edid)
{
    const uint8_t *e = edid->edid_data;
    // The byte stores gamma times 100, less 100: 120 becomes 2.20.
    edid->gamma = (e[23] + 100) / 100.0f;
    edid->red_x = chromaticity(e, 27, 25, 6);
    // Byte 25 packs the low bits of red and green, byte 26 those of blue and white, two bits each
    // from the top down. With byte 25 at 0xC0, red_x gets low bits 3 and the other three get 0.
    edid->red_y = chromaticity(e, 28, 25, 4);
    edid->green_x = chromaticity(e, 29, 25, 2);
    edid->green_y = chromaticity(e, 30, 25, 0);
    edid->blue_x = chromaticity(e, 31, 26, 6);
    edid->blue_y = chromaticity(e, 32, 26, 4);
    edid->white_x = chromaticity(e, 33, 26, 2);
    edid->white_y = chromaticity(e, 34, 26, 0);
}

void read_edid_queries(zelvandp_output *output)
{
    void *info = libedid_init(output->edid.edid_data, output->edid.edid_data_length);
    if (!info)
        return;
    libedid_get_monitor_range(info, &output->min_vfreq, &output->max_vfreq);
    printf("Support min_vfreq:%d max_vfreq:%d", output->min_vfreq, output->max_vfreq);
    zelvandp_ext_hdr_properties_t &hdr = output->edid.hdr_prop;
    hdr.hdr_supported = libedid_display_supports_hdr_output(info);
    // The fields below are written only when HDR is supported, so readers have to check
    // hdr_supported before using them.
    if (hdr.hdr_supported) {
        hdr.hdr_PQ = libedid_display_supports_hdr_st2084(info);
        hdr.hdr_HLG = libedid_display_supports_hdr_hlg(info);
        hdr.hdr_max_luminance = static_cast<float>(libedid_display_hdr_max_lum(info));
        hdr.hdr_avg_luminance = static_cast<float>(libedid_display_hdr_fav_lum(info));
        hdr.hdr_min_luminance = static_cast<float>(libedid_display_hdr_min_lum(info));
        hdr.hdr_plus_supported = libedid_display_supports_hdr10_plus(info);
        printf("HDR support: PQ: %u HLG: %u max:%.2f fav:%.2f min:%.2f plus:%u", hdr.hdr_PQ,
               hdr.hdr_HLG, static_cast<double>(hdr.hdr_max_luminance),
               static_cast<double>(hdr.hdr_avg_luminance),
               static_cast<double>(hdr.hdr_min_luminance), hdr.hdr_plus_supported);
    }
    libedid_destroy(info);
}

} // namespace

// Fills in gamma and chromaticity only; the raw EDID bytes and the HDR fields are not touched. The
// coordinates use the same 1024 scale as chromaticity(): white_x 320 is 0.3125 and red_x 655 is
// about 0.64.
void set_default_edid(zelvandp_edid *edid)
{
    edid->gamma = 2.2f;
    edid->red_x = 655;
    edid->red_y = 337;
    edid->green_x = 307;
    edid->green_y = 614;
    edid->blue_x = 153;
    edid->blue_y = 61;
    edid->white_x = 320;
    edid->white_y = 336;
    printf("Use sRGB as default edid color-space.\n");
}

// Replaces the writeback format list with the blob's contents. The new array is complete before
// the old one is freed, so on any negative return the output keeps the list it had.
int parse_wb_formats_blob(zelvandp_kms_dev *dev, zelvandp_output *output, uint32_t blob_id)
{
    PropertyBlob blob(drmModeGetPropertyBlob(dev->fd, blob_id));
    if (!blob || (blob->length && !blob->data)) {
        printf("Invalid WRITEBACK_PIXEL_FORMATS blob: id=%u\n", blob_id);
        return -22;
    }
    // Each format takes four bytes: 32 bytes give 8 formats, while 30 bytes or an empty blob are
    // refused.
    if (blob->length == 0 || blob->length % 4) {
        printf("Unexpected WRITEBACK_PIXEL_FORMATS blob size: %u\n", blob->length);
        return -22;
    }
    const uint32_t n = blob->length / 4;
    array_u32 *formats = array_u32_alloc(n);
    if (!formats)
        return -12;
    const auto *bytes = static_cast<const uint8_t *>(blob->data);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t fourcc;
        // Copied rather than read through a uint32_t pointer, so the blob data needs no particular
        // alignment.
        std::memcpy(&fourcc, bytes + size_t{i} * 4, sizeof(fourcc));
        array_u32_add(formats, fourcc);
    }
    array_u32_free(output->wb_formats);
    output->wb_formats = formats;
    return 0;
}

// Expects a zeroed output: possible_crtcs is only ORed into, and keep_handle frees whatever the
// handle fields already hold. On failure the caller has to clean the output up.
int zelvandp_output_init(zelvandp_kms_dev *dev, zelvandp_output *output, uint32_t id, uint32_t idx)
{
    Connector conn(drmModeGetConnector(dev->fd, id));
    if (!conn)
        return -19;
    output->id = id;
    output->idx = idx;

    for (int i = 0; i < conn->count_encoders; i++) {
        Encoder enc(drmModeGetEncoder(dev->fd, conn->encoders[i]));
        if (!enc)
            continue;
        printf("Encode-%d, type: %d, possible_crtcs: 0x%x.\n", static_cast<int>(enc->encoder_id),
               static_cast<int>(enc->encoder_type), enc->possible_crtcs);
        // Collects the CRTCs reachable through any encoder: masks 0x1 and 0x2 give 0x3. An encoder
        // that cannot be read adds nothing.
        output->possible_crtcs |= enc->possible_crtcs;
    }

    for (int i = 0; i < conn->count_props; i++) {
        Property prop(drmModeGetProperty(dev->fd, conn->props[i]));
        if (!prop)
            continue;
        // prop_values runs parallel to props, so the same index gives this property's current
        // value.
        const uint64_t value = conn->prop_values[i];
        if (auto handle = find_slot(kOutputProps, prop.get())) {
            // Ownership moves to the output and prop is empty from here on, which is why the next
            // test compares the handle field instead of the property's name.
            keep_handle(output, handle, std::move(prop));
            if (handle == &zelvandp_output::prop_wb_formats &&
                parse_wb_formats_blob(dev, output, static_cast<uint32_t>(value)) < 0)
                printf("Skip invalid WRITEBACK_PIXEL_FORMATS on connector %u\n", id);
        } else if (property_name_is(prop.get(), ZELVANDP_CONN_PROP_VRR_CAPABLE)) {
            output->vrr_capable = value != 0;
        } else if (property_name_is(prop.get(), ZELVANDP_CONN_PROP_SUBCONNECTOR)) {
            output->subconnector = static_cast<uint32_t>(value);
        } else if (!is_ignored(prop.get())) {
            printf("unknown conn property: %s.\n", prop->name);
        }
    }

    printf("Output[%d]: conn_id %d, type: %d, connection: %d, n_encoder: %d, crtcs: 0x%x. sub=%d "
           "vrr_capable=%d\n",
           static_cast<int>(idx), static_cast<int>(id), static_cast<int>(conn->connector_type),
           static_cast<int>(conn->connection), conn->count_encoders, output->possible_crtcs,
           static_cast<int>(output->subconnector), output->vrr_capable);
    // Frees this function's own record; the update below fetches the one the output keeps. As
    // output->conn is still null, the update takes that record even without force.
    conn.reset();
    // The result is a hot-plug status, not an error code. Returned from here, a nonzero status
    // would make zelvandp_dev_probe_outputs treat the output as failed.
    zelvandp_output_update(dev, output, false);
    return 0;
}

int zelvandp_dev_probe_outputs(zelvandp_kms_dev *dev)
{
    const drmModeRes *res = dev->res;
    if (!res || res->count_connectors <= 0)
        return -19;
    const int n = res->count_connectors;
    // calloc matters here: zelvandp_output_init relies on null handles, a null conn and an empty
    // CRTC mask.
    dev->outputs = static_cast<zelvandp_output *>(calloc(n, sizeof(zelvandp_output)));
    dev->connectors = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    if (!dev->outputs || !dev->connectors)
        return -12;
    dev->outputs_capacity = n;
    dev->connectors_capacity = static_cast<uint32_t>(n);

    printf("cur=%d src=%d", n, static_cast<int>(dev->count_connectors));
    for (int i = 0; i < n; i++) {
        const uint32_t id = res->connectors[i];
        printf("not found connector%d create it.", static_cast<int>(id));
        zelvandp_output *output = &dev->outputs[i];
        const int ret = zelvandp_output_init(dev, output, id, static_cast<uint32_t>(i));
        if (ret) {
            // This output is not counted in n_outputs yet, so it is cleaned up here. Outputs set
            // up before it stay in dev and stay counted.
            zelvandp_output_cleanup(output);
            return ret;
        }
        dev->n_outputs++;
    }

    int connected = 0, wb = 0;
    for (int i = 0; i < dev->n_outputs; i++) {
        const drmModeConnector *conn = dev->outputs[i].conn;
        // conn may be null, because zelvandp_output_init succeeds even when the re-read in its
        // final update fails.
        connected += conn && conn->connection == DRM_MODE_CONNECTED;
        wb += is_writeback(conn);
    }
    printf("probe outputs done: total=%d connected=%d wb=%d non_wb=%d", dev->n_outputs, connected,
           wb, dev->n_outputs - wb);

    // The id list and its count are published only once every output has been set up.
    std::memcpy(dev->connectors, res->connectors, sizeof(uint32_t) * n);
    dev->count_connectors = static_cast<uint32_t>(n);
    return 0;
}

// Returns a negative value if the connector cannot be read, 0 if nothing was replaced, and
// otherwise the hot-plug status. The hot-plug path calls it with dev->lock held.
int zelvandp_output_update(zelvandp_kms_dev *dev, zelvandp_output *output, bool force_update)
{
    drmModeConnectorPtr fresh = drmModeGetConnector(dev->fd, output->id);
    if (!fresh)
        return -19;
    const bool connected = fresh->connection == DRM_MODE_CONNECTED;
    // Only the connection state is compared. A connector whose modes changed while it stayed
    // connected keeps its old record unless the update is forced.
    if (!force_update && output->conn && output->conn->connection == fresh->connection) {
        drmModeFreeConnector(fresh);
        return 0;
    }
    // The old record is freed here, so a pointer taken from output->conn must not be kept across
    // an update.
    drmModeFreeConnector(output->conn);
    output->conn = fresh;
    if (connected)
        zelvandp_output_update_edid(dev, output);
    return connected ? ZELVANDP_HOTPLUG_CONNECTED : ZELVANDP_HOTPLUG_DISCONNECTED;
}

// Takes the property values from the record in output->conn, so that has to be refreshed first. A
// missing or unreadable EDID still returns 0, with the default colour data in place.
int zelvandp_output_update_edid(zelvandp_kms_dev *dev, zelvandp_output *output)
{
    const drmModeConnector *conn = output->conn;
    if (!conn)
        return -19;

    uint32_t edid_blob = 0;
    for (int i = 0; i < conn->count_props; i++) {
        Property prop(drmModeGetProperty(dev->fd, conn->props[i]));
        if (!prop)
            continue;
        const uint64_t value = conn->prop_values[i];
        // The value of this property is a blob id, and 0 means the connector offers no EDID.
        if (property_name_is(prop.get(), ZELVANDP_CONN_PROP_EDID))
            edid_blob = static_cast<uint32_t>(value);
        else if (property_name_is(prop.get(), ZELVANDP_CONN_PROP_VARIABLE_REFRESH_RATE))
            keep_handle(output, &zelvandp_output::prop_vrr,
                        std::move(prop)); // its range is current
        else if (property_name_is(prop.get(), ZELVANDP_CONN_PROP_VRR_CAPABLE))
            output->vrr_capable = value != 0;
    }

    zelvandp_edid *edid = &output->edid;
    if (!edid_blob) {
        printf("Couldn't get edid blob.");
        set_default_edid(edid);
        return 0;
    }
    PropertyBlob blob(drmModeGetPropertyBlob(dev->fd, edid_blob));
    if (!blob || !blob->data || !blob->length) {
        printf("EDID drmModeGetPropertyBlob failed");
        set_default_edid(edid);
        return 0;
    }
    // The blob is freed when this function returns, so the output keeps its own copy. The old
    // buffer is released only after the new one has been filled.
    auto *copy = static_cast<uint8_t *>(malloc(blob->length));
    if (!copy) {
        printf("EDID copy failed: out of memory.");
        set_default_edid(edid);
        return 0;
    }
    std::memcpy(copy, blob->data, blob->length);
    free(edid->edid_data);
    edid->edid_data = copy;
    edid->edid_data_length = blob->length;

    read_edid_queries(output);
    // The last byte read_colour_data uses has index 34, so 35 bytes are just enough and 34 lead to
    // the defaults.
    if (edid->edid_data_length >= kEdidColourBytes) {
        read_colour_data(edid);
    } else {
        printf("EDID of %u bytes has no colour data.", edid->edid_data_length);
        set_default_edid(edid);
    }
    blob.reset();
    printf("gamma: %.2f", static_cast<double>(edid->gamma));
    return 0;
}

// The final zeroing clears the callback registration as well, and leaves the output in the state
// zelvandp_output_init expects.
void zelvandp_output_cleanup(zelvandp_output *output)
{
    release_handles(output, kOutputProps);
    drmModeFreeConnector(output->conn);
    free(output->edid.edid_data);
    array_u32_free(output->wb_formats);
    std::memset(static_cast<void *>(output), 0, sizeof(*output));
}

// Re-reads each output and reports the changed ones to their callbacks; true means at least one
// callback ran. With force_update, each readable output is reported, whether it changed or not.
bool zelvandp_output_hotplug(zelvandp_kms_dev *dev, bool connect_change, bool force_update)
{
    bool called = false;
    for (int i = 0; i < dev->n_outputs; i++) {
        zelvandp_output *output = &dev->outputs[i];
        int status;
        PFN_ON_HOTPLUG_CB cb;
        void *data;
        {
            // Covers the re-read and the copy of the callback pair, and ends before the callback
            // is called. std::mutex is not recursive, so a callback taking dev->lock would
            // otherwise deadlock.
            std::lock_guard<std::mutex> guard(dev->lock);
            status = zelvandp_output_update(dev, output, force_update);
            cb = output->on_hotplug_cb;
            data = output->cb_data;
        }
        // An unreadable connector has no state to report, forced or not.
        if (status < 0)
            continue;
        // Status 0 means no change and is dropped. With connect_change set only disconnects pass,
        // so a newly connected output is re-read but not reported.
        if (!force_update &&
            (status < 1 || (connect_change && status != ZELVANDP_HOTPLUG_DISCONNECTED)))
            continue;
        // Both pointers are needed: a callback registered with null data is not called.
        if (cb && data) {
            printf("hotplug cb : status=%d output=%d %p", status, i, static_cast<void *>(output));
            cb(output, data, static_cast<uint32_t>(status));
            called = true;
        } else {
            printf("output[%d] hotplug null", i);
        }
    }
    return called;
}

// Unforced, this reports only outputs whose connection state changed. Forced, it re-reads no
// connector and sends ZELVANDP_HOTPLUG_FORCED to each output that has a callback and data, so it
// differs from passing force_update to zelvandp_output_hotplug.
void zelvandp_dev_handle_hotplug(zelvandp_kms_dev *dev, bool force_hotplug)
{
    if (!force_hotplug) {
        zelvandp_output_hotplug(dev, false, false);
        return;
    }
    for (int i = 0; i < dev->n_outputs; i++) {
        zelvandp_output *output = &dev->outputs[i];
        PFN_ON_HOTPLUG_CB cb;
        void *data;
        {
            // Held just long enough to copy the pair, once per output, so the callback below runs
            // unlocked.
            std::lock_guard<std::mutex> guard(dev->lock);
            cb = output->on_hotplug_cb;
            data = output->cb_data;
        }
        if (cb && data)
            cb(output, data, ZELVANDP_HOTPLUG_FORCED);
    }
}
