// One job of the AEU: the source read through its bytes per line, encoded with the
// board's AFBC encoder for the destination modifier, or copied row by row for
// modifier 0.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "drivers/aeu/aeu.h"
#include "simafbc/afbc.h"

namespace sim::aeu
{
namespace
{

// The reference to a char[5] takes just a four-character literal with its terminator, so a code of
// the wrong length does not compile.
constexpr uint32_t fc(const char (&s)[5])
{
    return simafbc::fourcc(s[0], s[1], s[2], s[3]);
}

// The cast comes before the addition, so data_offset counts bytes whatever type data() returns.
uint8_t *plane_data(const Plane &p)
{
    return reinterpret_cast<uint8_t *>(p.buf->data()) + p.data_offset;
}

JobResult fail(std::string why)
{
    return JobResult{false, 0, std::move(why)};
}

// Modifier 0: the source's planes one after another, each at the tight pitch of the
// destination's width.
JobResult copy_linear(const PixFormat &src, const Buffer &in, const PixFormat &dst, Buffer &out)
{
    // Two layouts are in play: l describes the destination and sets where each row lands, s
    // describes the source picture and sets how much of a row is real data. For AR24 at 60x30
    // going into 64x32, l.pitch is 256 with 32 rows, while s.pitch is 240 with 30 rows.
    simafbc::LinearLayout l;
    if (simafbc::linear_layout(src.fourcc, dst.width, dst.height, l))
        return fail("no linear layout of the destination");
    size_t total = 0;
    for (uint32_t i = 0; i < l.planes; ++i)
        total += l.pitch[i] * l.rows[i];
    // All planes go into the destination's plane 0, so their sum is held against that one length.
    // The check comes before the first write, so a refused job leaves the destination as it was.
    if (total > out.plane[0].length)
        return fail("destination of " + std::to_string(out.plane[0].length) +
                    " bytes, the copy needs " + std::to_string(total));
    simafbc::LinearLayout s;
    simafbc::linear_layout(src.fourcc, src.width, src.height, s);
    uint8_t *to = plane_data(out.plane[0]);
    // Clears what the row copies below don't reach, the right margin and the rows under the
    // picture. Without it, bytes of an earlier job would stay there.
    std::memset(to, 0, total);
    for (uint32_t i = 0; i < l.planes; ++i) {
        const uint8_t *from = plane_data(in.plane[i]);
        // The source advances by its own bytesperline and the destination by its tight pitch, and
        // s.pitch bytes are copied, so source padding never reaches the output.
        for (size_t r = 0; r < s.rows[i]; ++r)
            std::memcpy(to + r * l.pitch[i], from + r * src.plane[i].bytesperline, s.pitch[i]);
        // Skips the full destination plane, margin rows included. For NV12 at 64x32 the luma takes
        // 2048 bytes, so the chroma starts at offset 2048 and the total is 3072.
        to += l.pitch[i] * l.rows[i];
    }
    return JobResult{true, static_cast<uint32_t>(total), {}};
}

} // namespace

// The table is built on the first call and lives until the program ends, which is why find_format
// can hand out pointers into it.
const std::vector<Format> &formats()
{
    // Source fourcc -> the AFBC fourcc holding its components.
    static const std::vector<Format> kFormats = {
        {fc("AR24"), fc("AB24"), 1}, {fc("AB24"), fc("AB24"), 1}, {fc("RA24"), fc("AB24"), 1},
        {fc("BA24"), fc("AB24"), 1}, {fc("XR24"), fc("BG24"), 1}, {fc("XB24"), fc("BG24"), 1},
        {fc("RX24"), fc("BG24"), 1}, {fc("BX24"), fc("BG24"), 1}, {fc("AR30"), fc("AB30"), 1},
        {fc("AB30"), fc("AB30"), 1}, {fc("RA30"), fc("AB30"), 1}, {fc("BA30"), fc("AB30"), 1},
        {fc("RA15"), fc("AB15"), 1}, {fc("AB15"), fc("AB15"), 1}, {fc("RG16"), fc("BG16"), 1},
        {fc("BG16"), fc("BG16"), 1}, {fc("YUYV"), fc("YUYV"), 1}, {fc("UYVY"), fc("YUYV"), 1},
        {fc("NV12"), fc("YU08"), 2}, {fc("YU12"), fc("YU08"), 3}, {fc("P010"), fc("YU10"), 2},
    };
    return kFormats;
}

// Returns null for a fourcc without an entry; run_job turns that into a failed job.
const Format *find_format(uint32_t fourcc)
{
    const auto &all = formats();
    auto it = std::find_if(all.begin(), all.end(), [fourcc](const Format &f) {
        return f.fourcc == fourcc;
    });
    return it == all.end() ? nullptr : &*it;
}

bool modifier_supported(uint64_t m)
{
    if (m == 0)
        return true;
    // The top 12 bits must equal kModAfbc, the low four must name the 16x16 block, and a bit
    // outside the allowed set refuses the modifier. So 16x16 with kTiled passes, while the same
    // value with one further flag does not.
    const uint64_t allowed = simafbc::kBlock16x16 | simafbc::kYtr | simafbc::kSplit | simafbc::kTiled;
    return (m & 0xfff0000000000000ull) == simafbc::kModAfbc && (m & 0xf) == simafbc::kBlock16x16 &&
           (m & ~(simafbc::kModAfbc | allowed)) == 0;
}

JobResult run_job(const PixFormat &src, const Buffer &in, const PixFormat &dst, Buffer &out,
                  uint64_t modifier)
{
    // This also protects the unsigned subtractions for the crop, which would wrap if the source
    // were larger.
    if (dst.width < src.width || dst.height < src.height)
        return fail("destination " + std::to_string(dst.width) + "x" + std::to_string(dst.height) +
                    " smaller than the source " + std::to_string(src.width) + "x" +
                    std::to_string(src.height));
    if (modifier == 0)
        return copy_linear(src, in, dst, out);
    const Format *f = find_format(src.fourcc);
    if (!f)
        return fail("no source format");
    // The picture sits at the top left and the excess is cropped at the right and bottom:
    // 1920x1080 into 1920x1088 gives {0, 0, 0, 8}.
    const simafbc::Crop crop{0, 0, dst.width - src.width, dst.height - src.height};
    simafbc::Layout lay;
    std::string why;
    if (simafbc::compute_layout(f->afbc, modifier, {src.width, src.height, crop}, lay, &why))
        return fail(why);
    if (lay.size > out.plane[0].length)
        return fail("destination of " + std::to_string(out.plane[0].length) +
                    " bytes, the AFBC buffer needs " + std::to_string(lay.size));
    simafbc::ImageView v{src.fourcc, src.width, src.height, {}};
    // Knob blank_source: the job reads zeros, as from a source nothing was drawn into.
    std::vector<uint8_t> blank[3];
    for (uint32_t i = 0; i < src.planes; ++i) {
        // bytesused includes the data_offset bytes in front of the picture, so they are taken off
        // to match the pointer from plane_data.
        const size_t size = in.plane[i].bytesused - in.plane[i].data_offset;
        const uint8_t *data = plane_data(in.plane[i]);
        if (knob("blank_source")) {
            // The vectors are declared outside the loop because v keeps raw pointers into them
            // until encode_into has run.
            blank[i].assign(size, 0);
            data = blank[i].data();
        }
        v.planes[i] = {data, src.plane[i].bytesperline, size};
    }
    simafbc::EncodeOptions options;
    options.plain_rgb = true;
    if (simafbc::encode_into(v, f->afbc, modifier, crop,
                             std::span(plane_data(out.plane[0]), out.plane[0].length), options,
                             nullptr, &why))
        return fail(why);
    // The size reported is that of the computed layout, the same number checked against the
    // destination above.
    return JobResult{true, static_cast<uint32_t>(lay.size), {}};
}

} // namespace sim::aeu
