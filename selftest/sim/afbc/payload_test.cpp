// The committed payload sources: the test library's images decode to their pictures,
// the AEU references hold what the board's AEU writes for the quadrant pattern, and the
// generator reproduces both files.
#include "AfbcReferenceData.h"
#include "pixels.h"
#include "simafbc/rle.h"
#include "zelvandp_afbc_test_image_data.h"

#include <gtest/gtest.h>

#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace afbc_test;
using namespace simafbc;
namespace fs = std::filesystem;

namespace
{

// Base modifier that tests extend by OR-ing kYtr, kSplit or kTiled onto it. The tiled-image test
// builds its own because its wide rows need another block size.
constexpr uint64_t k16 = kModAfbc | kBlock16x16;

// Borrowed view of a committed array. It owns nothing, so the array has to outlive it.
struct Payload {
    const uint8_t *data;
    size_t size;
};
// This has to be a macro or see the array itself: sizeof on a pointer parameter would give the
// pointer's size. The header must therefore declare the arrays with their bounds.
#define P(name)                                                                                    \
    Payload                                                                                        \
    {                                                                                              \
        name, sizeof name                                                                          \
    }

// The decoder writes into a linear image, so the two 4:2:0 AFBC codes are swapped for their
// two-plane linear formats. Other codes serve for both sides unchanged.
uint32_t linear_of(uint32_t afbc)
{
    return afbc == fc("YU08") ? fc("NV12") : afbc == fc("YU10") ? fc("P010") : afbc;
}

// Chooses the colour table in expect_quadrants. It expects the AFBC code: NV12 and P010 are not
// listed, so passing the linear code of a 4:2:0 image would select the RGB table.
bool yuv(uint32_t afbc)
{
    for (const char *f : {"UYVY", "YUYV", "VU24", "VU30", "YU08", "YU10"})
        if (fc(f) == afbc)
            return true;
    return false;
}

// Maps a 10-bit value to the given depth, adding 511 so that the division rounds to nearest. For
// 498 at 8 bits: (498 * 255 + 511) / 1023 = 124. At depth 10 the value comes back unchanged.
uint32_t scale(uint32_t v10, uint32_t depth)
{
    return (v10 * ((1u << depth) - 1) + 511) / 1023;
}

// Channels for which depth_of gives 0 stay 0 whatever the table holds, so the 1023 alpha in the
// RGB table drops out for formats without alpha.
Comps scaled(uint32_t code, Comps v10)
{
    Comps v{};
    for (int c = 0; c < 4; ++c)
        if (uint32_t d = depth_of(code, c))
            v[size_t(c)] = scale(v10[size_t(c)], d);
    return v;
}

// Unpacks the bytes if needed, pads them to the layout's size and decodes them to a linear image.
// The checks are EXPECT because ASSERT needs a void function, so after a failure the caller still
// gets an image and compares its pixels.
LinearImage decode_payload(const Payload &p, bool rle, uint32_t afbc, uint64_t mod, uint32_t size)
{
    std::vector<uint8_t> bytes(p.data, p.data + p.size);
    if (rle) {
        std::vector<uint8_t> raw;
        EXPECT_TRUE(rle_unpack(bytes, raw));
        bytes = raw;
    }
    Layout l;
    EXPECT_EQ(compute_layout(afbc, mod, {size, size, {}}, l), 0);
    // Must come before the resize, which would silently cut off a payload longer than the layout.
    EXPECT_LE(bytes.size(), l.size);
    // The arrays may stop after their last used byte, while the buffer given to decode has the
    // full AFBC size. The tail is zero.
    bytes.resize(l.size, 0);
    LinearImage out = LinearImage::make(linear_of(afbc), size, size);
    std::string why;
    EXPECT_EQ(decode(bytes, afbc, mod, {size, size, {}}, out.mutable_view(), &why), 0) << why;
    return out;
}

// Green, blue, red, white quadrants (top-left, top-right, bottom-left, bottom-right).
void expect_quadrants(const LinearImage &img, uint32_t afbc)
{
    // Both tables hold 10-bit values in quadrant order and are scaled down to the image's depths.
    // The blue quadrant is not pure: its green of 498 becomes 124 at 8 bits.
    const Comps rgb[4] = {
        {0, 1023, 0, 1023}, {0, 498, 1023, 1023}, {1023, 72, 0, 1023}, {1023, 1023, 1023, 1023}};
    // Y, Cb, Cr order, with the alpha slot left at 0.
    const Comps yuvq[4] = {
        {512, 0, 0, 0}, {512, 1023, 0, 0}, {512, 0, 1023, 0}, {1023, 512, 512, 0}};
    // Width serves for both directions, so the image must be square.
    uint32_t n = img.width;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            // Row half times two plus column half. With n = 64, pixel (40, 10) gives 0 * 2 + 1 =
            // 1, the blue quadrant.
            int q = (y >= n / 2) * 2 + (x >= n / 2);
            // The two codes differ on purpose: the AFBC code selects the table, while the linear
            // code gives the depths of the pixels that get reads.
            Comps want = scaled(img.fourcc, yuv(afbc) ? yuvq[q] : rgb[q]);
            // ASSERT leaves this function at the first wrong pixel, which avoids thousands of
            // messages, and the caller's loop still goes on to its next row.
            ASSERT_EQ(get(img, x, y), want) << x << "," << y;
        }
}

} // namespace

// Many arrays appear under several codes, such as rgba8888_quad_ytr_afbc under AR24, AB24, RA24
// and BA24. The same picture is expected each time, since the coded data holds components and the
// code's channel order only matters in the linear image.
TEST(AfbcPayloads, QuadrantImagesDecodeToTheirPicture)
{
    // ytr and split become modifier bits and must match how the array was encoded. rle only says
    // whether the array has to be unpacked first.
    struct Row {
        const char *fourcc;
        bool ytr, split, rle;
        Payload p;
    };
    const Row rows[] = {
        {"UYVY", 0, 0, 1, P(uyuv422_quad_afbc_rle)},
        {"VU24", 0, 0, 0, P(xyuv8888_quad_afbc)},
        {"VU24", 0, 0, 1, P(vuy888_quad_afbc_rle)},
        {"VU30", 0, 0, 1, P(vuy101010_quad_afbc_rle)},
        {"VU30", 0, 0, 0, P(yuv101010_quad_afbc)},
        {"YU10", 0, 0, 1, P(yuv10_420_quad_afbc_rle)},
        {"YU08", 0, 0, 1, P(nv12_quad_afbc_rle)},
        {"RG16", 1, 0, 0, P(rgb565_quad_ytr_afbc)},
        {"AR30", 1, 0, 0, P(argb2101010_quad_ytr_afbc)},
        {"RA15", 1, 0, 0, P(rgba5551_quad_ytr_afbc)},
        {"RG24", 1, 0, 0, P(rgb888_quad_ytr_afbc)},
        {"BG24", 0, 0, 0, P(rgb888_quad_afbc)},
        {"RG24", 0, 0, 0, P(rgb888_quad_afbc)},
        {"AR24", 1, 0, 0, P(rgba8888_quad_ytr_afbc)},
        {"YUYV", 0, 0, 1, P(uyuv422_quad_afbc_rle)},
        {"BG16", 1, 0, 0, P(rgb565_quad_ytr_afbc)},
        {"AB30", 1, 0, 0, P(argb2101010_quad_ytr_afbc)},
        {"RA30", 1, 0, 0, P(argb2101010_quad_ytr_afbc)},
        {"BA30", 1, 0, 0, P(argb2101010_quad_ytr_afbc)},
        {"AB15", 1, 0, 0, P(rgba5551_quad_ytr_afbc)},
        {"BG24", 1, 0, 0, P(rgb888_quad_ytr_afbc)},
        {"AB24", 1, 0, 0, P(rgba8888_quad_ytr_afbc)},
        {"RA24", 1, 0, 0, P(rgba8888_quad_ytr_afbc)},
        {"BA24", 1, 0, 0, P(rgba8888_quad_ytr_afbc)},
        {"AR30", 0, 1, 1, P(argb2101010_quad_bs_rle)},
        {"AB30", 0, 1, 1, P(argb2101010_quad_bs_rle)},
        {"RA30", 0, 1, 1, P(argb2101010_quad_bs_rle)},
        {"BA30", 0, 1, 1, P(argb2101010_quad_bs_rle)},
        {"AR24", 0, 1, 1, P(argb8888_quad_bs_rle)},
        {"AB24", 1, 1, 1, P(rgba8888_quad_bs_ytr_rle)},
        {"BG24", 1, 1, 1, P(rgb888_quad_bs_ytr_rle)},
        {"AB30", 1, 1, 1, P(rgba1010102_quad_bs_ytr_rle)},
        {"AB24", 0, 1, 1, P(argb8888_quad_bs_rle)},
        {"RA24", 0, 1, 1, P(argb8888_quad_bs_rle)},
        {"BA24", 0, 1, 1, P(argb8888_quad_bs_rle)},
        {"RG24", 0, 1, 1, P(rgb888_quad_bs_rle)},
        {"BG24", 0, 1, 1, P(rgb888_quad_bs_rle)},
        {"VU24", 0, 1, 1, P(yuv888_quad_bs_rle)},
        {"YU10", 0, 1, 1, P(yuv10_420_quad_bs_rle)},
        {"VU30", 0, 1, 1, P(yuv10_444_quad_bs_rle)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fourcc);
        uint32_t code = fc(r.fourcc);
        uint64_t mod = k16 | (r.ytr ? kYtr : 0) | (r.split ? kSplit : 0);
        expect_quadrants(decode_payload(r.p, r.rle, code, mod, 64), code);
    }
    // The non-RLE images are small: bodies follow the headers.
    EXPECT_LT(sizeof rgba8888_quad_ytr_afbc, 1024u);
}

TEST(AfbcPayloads, TiledImagesDecodeToTheirPicture)
{
    // No rle flag here: the loop unpacks each of these arrays.
    struct Row {
        const char *fourcc;
        bool wide;
        Payload p;
    };
    const Row rows[] = {
        {"AB30", 0, P(ab30_quad_tiled_afb_rle)},     {"AB24", 0, P(ab24_quad_tiled_afb_rle)},
        {"BG24", 0, P(bg24_quad_tiled_afb_rle)},     {"AB15", 0, P(ab15_quad_tiled_afb_rle)},
        {"BG16", 0, P(bg16_quad_tiled_afb_rle)},     {"YUYV", 0, P(yuv8_422_quad_tiled_afb_rle)},
        {"YU08", 0, P(yuv8_420_quad_tiled_afb_rle)}, {"YU10", 0, P(yuv10_420_quad_tiled_afb_rle)},
        {"AB30", 1, P(ab30_quad_tiled_wb_afb_rle)},  {"AB24", 1, P(ab24_quad_tiled_wb_afb_rle)},
        {"BG24", 1, P(bg24_quad_tiled_wb_afb_rle)},  {"AB15", 1, P(ab15_quad_tiled_wb_afb_rle)},
        {"BG16", 1, P(bg16_quad_tiled_wb_afb_rle)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.fourcc) + (r.wide ? " wide" : ""));
        // Starts from kModAfbc and not k16, because the block size is a choice of one value.
        // OR-ing 32x8 onto 16x16 would not select 32x8.
        uint64_t mod = kModAfbc | (r.wide ? kBlock32x8 : kBlock16x16) | kTiled;
        expect_quadrants(decode_payload(r.p, true, fc(r.fourcc), mod, 64), fc(r.fourcc));
    }
}

TEST(AfbcPayloads, HoleImagesDecodeToTheirPicture)
{
    // flavor is the row index into the hole table below, 0 to 4.
    struct Row {
        const char *fourcc;
        bool ytr;
        int flavor;
        Payload p;
    };
    const Row rows[] = {
        {"AR24", 0, 0, P(argb8888_red_white_alpha_afb)},
        {"AB24", 1, 0, P(argb8888_red_white_alpha_afb_ytr)},
        {"AR24", 0, 1, P(argb8888_red_white_alpha_premult_afb)},
        {"AB24", 1, 1, P(argb8888_red_white_alpha_premult_afb_ytr)},
        {"AR24", 0, 2, P(argb8888_red_white_alpha_premult_2_3_afb)},
        {"AB24", 1, 2, P(argb8888_red_white_alpha_premult_2_3_afb_ytr)},
        {"AR24", 0, 3, P(argb8888_red_white_alpha_premult_3_afb)},
        {"AB24", 1, 3, P(argb8888_red_white_alpha_premult_3_afb_ytr)},
        {"RG16", 0, 4, P(rgb565_red_white_afb)},
        {"AB24", 0, 0, P(argb8888_red_white_alpha_afb)},
        {"AB24", 0, 1, P(argb8888_red_white_alpha_premult_afb)},
        {"AB24", 0, 2, P(argb8888_red_white_alpha_premult_2_3_afb)},
        {"AB24", 0, 3, P(argb8888_red_white_alpha_premult_3_afb)},
        {"BG16", 0, 4, P(rgb565_red_white_afb)},
        {"BG16", 1, 4, P(rgb565_red_white_afb_ytr)},
    };
    // What fills the 16x16 hole: transparent white, transparent black, white at 2/3 and
    // at 1/3 alpha premultiplied, opaque white.
    const uint32_t hole[5][4] = {{255, 255, 255, 0},
                                 {0, 0, 0, 0},
                                 {170, 170, 170, 170},
                                 {85, 85, 85, 85},
                                 {255, 255, 255, 255}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.fourcc) + " flavor " + std::to_string(r.flavor));
        uint32_t code = fc(r.fourcc);
        // At 32x32 with 16x16 superblocks there are four of them, and the centred hole takes an
        // 8x8 corner of each.
        LinearImage img = decode_payload(r.p, false, code, k16 | (r.ytr ? kYtr : 0), 32);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // The hole is tested first, as it covers parts of both the red left half and the
                // white right half.
                bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
                Comps want = inside ? Comps{hole[r.flavor][0], hole[r.flavor][1], hole[r.flavor][2],
                                            hole[r.flavor][3]}
                             : x < 16 ? Comps{255, 0, 0, 255}
                                      : Comps{255, 255, 255, 255};
                // The list is built in full before the assignment, so each element reads the old
                // 8-bit value. The 565 rows use flavor 4, where the colours are 0 or 255, so the
                // divisions are exact: 255 * 63 / 255 = 63. A 5551 format would also have 5 bits
                // here and lose its alpha, so it would need a case of its own.
                if (depth_of(code, 0) == 5) // 565: scale the 8-bit values, no alpha
                    want = {want[0] * 31 / 255, want[1] * 63 / 255, want[2] * 31 / 255, 0};
                ASSERT_EQ(get(img, x, y), want) << x << "," << y;
            }
    }
}

namespace
{

// The AEU tests' quadrant pattern, from their table of resulting pixel values.
LinearImage aeu_pattern(uint32_t code)
{
    // One packed pixel value per colour, written in the format's own bit layout, with bytes as the
    // pixel size.
    struct Rgb {
        const char *fourcc;
        int bytes;
        uint32_t red, green, blue;
    };
    // The colours are not pure primaries: AR24 green is 0xFF01FF00, with a red of 1. Keep such
    // stray bits, since the encoded result is compared with reference bytes.
    static const Rgb kRgb[] = {
        {"AR24", 4, 0xFFFF0000, 0xFF01FF00, 0xFF0001FF},
        {"AB24", 4, 0xFF0001FF, 0xFF01FF00, 0xFFFF0000},
        {"RA24", 4, 0xFF0001FF, 0x01FF01FF, 0x0001FFFF},
        {"BA24", 4, 0x0001FFFF, 0x01FF01FF, 0xFF0001FF},
        {"RG24", 3, 0xFF0001, 0x01FF01, 0x0001FF},
        {"AR30", 4, 0xFFF00000, 0xC01FFC00, 0xC00007FF},
        {"AB30", 4, 0xC00007FF, 0xC01FFC00, 0xFFF00000},
        {"RA30", 4, 0xFFC00007, 0x007FF007, 0x00001FFF},
        {"BA30", 4, 0x00001FFF, 0x007FF007, 0xFFC00007},
        {"RG16", 2, 0xF801, 0x0FE1, 0x003F},
        {"BG16", 2, 0x003F, 0x0FE1, 0xF801},
        {"AB15", 2, 0x803F, 0x87E0, 0xFC00},
        {"RA15", 2, 0xF803, 0x0FC3, 0x007F},
    };
    // Made before the table search because both the RGB and the YCbCr path fill it.
    LinearImage img = LinearImage::make(code, 32, 32);
    for (const Rgb &r : kRgb) {
        if (fc(r.fourcc) != code)
            continue;
        // White needs no table column: it is all ones in these formats. The order is red, green,
        // blue, white, unlike the green, blue, red, white of expect_quadrants.
        const uint32_t colour[4] = {r.red, r.green, r.blue, 0xFFFFFFFF};
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                store(img.planes[0].data() + y * img.pitch[0] + x * uint32_t(r.bytes), r.bytes,
                      colour[(y >= 16) * 2 + (x >= 16)]);
        // A code without a table row falls through to the YCbCr values below, so a new RGB source
        // needs a row above.
        return img;
    }
    // Red, green, blue, white in 8-bit Y, Cb, Cr (10-bit for P010).
    const Comps q8[4] = {
        {0x80, 0x00, 0xFF, 0}, {0x80, 0x00, 0x00, 0}, {0x80, 0xFF, 0x00, 0}, {0xFF, 0x80, 0x80, 0}};
    const Comps q10[4] = {
        {512, 0, 1023, 0}, {512, 0, 0, 0}, {512, 1023, 0, 0}, {1023, 512, 512, 0}};
    // The quadrant edge at 16 is even, so a chroma sample shared by 2x2 pixels lies within one
    // colour.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            put(img, x, y, (code == fc("P010") ? q10 : q8)[(y >= 16) * 2 + (x >= 16)]);
    return img;
}

// Sources that differ in channel order share one output format, which is why a single reference
// can serve several rows in the test below.
uint32_t aeu_destination(uint32_t src)
{
    for (const char *f : {"AR24", "AB24", "RA24", "BA24"})
        if (fc(f) == src)
            return fc("AB24");
    for (const char *f : {"AR30", "AB30", "RA30", "BA30"})
        if (fc(f) == src)
            return fc("AB30");
    if (src == fc("RA15") || src == fc("AB15"))
        return fc("AB15");
    if (src == fc("RG16") || src == fc("BG16"))
        return fc("BG16");
    if (src == fc("UYVY") || src == fc("YUYV"))
        return fc("YUYV");
    if (src == fc("NV12") || src == fc("YU12"))
        return fc("YU08");
    if (src == fc("P010"))
        return fc("YU10");
    // Reached by RG24 among the tested sources.
    return fc("BG24");
}

// Encodes the pattern as the reference's counterpart. tiled changes two arguments together: the
// modifier bit and the last of the four numbers.
std::vector<uint8_t> aeu_output(uint32_t src, bool tiled)
{
    std::vector<uint8_t> out;
    LinearImage img = aeu_pattern(src);
    EncodeOptions aeu;
    aeu.plain_rgb = true;
    EXPECT_EQ(encode(img.view(), aeu_destination(src), k16 | (tiled ? kTiled : 0),
                     {0, 0, 96, tiled ? 96u : 0u}, out, aeu),
              0);
    return out;
}

// Selects both how compare reads a reference and how much difference matches allows.
enum class Kind { Body, Group, Flat };

// Totals over the runs. A byte covered by two runs counts twice, and places keeps the order of the
// records, which the test's first_places relies on.
struct Compared {
    size_t bytes = 0, differing = 0;
    std::vector<std::pair<uint32_t, uint32_t>> places; // offset, length of each run
};

// Walks a reference's records as the AEU tests read them.
Compared compare(Kind kind, const uint8_t *ref, size_t size, const std::vector<uint8_t> &out)
{
    Compared c;
    auto u16 = [&](size_t at) { return uint32_t(load(ref + at, 2)); };
    auto u32 = [&](size_t at) { return load(ref + at, 4); };
    // Compares one run with the output. The range test comes first, so a run past the end of out
    // counts as differing bytes and is not read.
    auto run = [&](uint32_t at, const uint8_t *data, uint32_t len) {
        c.places.push_back({at, len});
        for (uint32_t i = 0; i < len; ++i, ++c.bytes)
            c.differing += at + i >= out.size() || out[at + i] != data[i];
    };
    // A flat reference has no records: its bytes are the output's own from offset 0.
    if (kind == Kind::Flat) {
        run(0, ref, uint32_t(size));
        return c;
    }
    for (size_t at = 0; at < size;) {
        uint32_t head = u16(at);
        // Record: data length, offset count, the 4-byte offsets, then one copy of the data
        // expected at each offset. With length 40 and two offsets, the data starts 12 bytes in and
        // the next record 52 bytes on.
        if (kind == Kind::Body) {
            uint32_t count = u16(at + 2);
            const uint8_t *data = ref + at + 4 + 4 * count;
            for (uint32_t k = 0; k < count; ++k)
                run(u32(at + 4 + 4 * k), data, head);
            at += 4 + 4 * count + head;
        } else if (head & 0x8000) {
            // The top bit marks a single run: the low 15 bits are its length, followed by a 4-byte
            // offset and the data. A head of 0x8026 means 38 bytes, and the record takes 44.
            uint32_t len = head & 0x7FFF;
            run(u32(at + 2), ref + at + 6, len);
            at += 6 + len;
        } else {
            // Otherwise head is the length of a repeated piece, and each 6-byte group holds a
            // 2-byte repeat count and a 4-byte start. Repeats follow one another: length 5 from
            // 1062 gives 1062, 1067, 1072. The groups share the one piece stored after them.
            uint32_t groups = u16(at + 2);
            const uint8_t *data = ref + at + 4 + 6 * groups;
            for (uint32_t g = 0; g < groups; ++g)
                for (uint32_t k = 0; k < u16(at + 4 + 6 * g); ++k)
                    run(u32(at + 6 + 6 * g) + k * head, data, head);
            at += 4 + 6 * groups + head;
        }
    }
    return c;
}

bool matches(Kind kind, const Compared &c)
{
    // Comparing nothing must not pass, and the division below needs a nonzero count.
    if (c.bytes == 0)
        return false;
    // The limits apply to the share of bytes. For a 64-byte flat reference 4 differing bytes pass
    // (0.0625) and 5 fail (0.078). Group references must match exactly.
    float share = float(c.differing) / float(c.bytes);
    return kind == Kind::Flat   ? share < 0.065f
           : kind == Kind::Body ? share < 0.11f
                                : c.differing == 0;
}

} // namespace

TEST(AfbcPayloads, AeuReferencesMatchEveryRowThatUsesThem)
{
    // rows lists the source formats whose output is held against this reference. first_places pins
    // the first runs that compare must find, so a misread record shows even if the bytes happen to
    // agree.
    struct Ref {
        const char *name;
        Payload p;
        Kind kind;
        bool tiled;
        std::vector<const char *> rows;
        std::vector<std::pair<uint32_t, uint32_t>>
            first_places; // offset and length of the first runs
    };
    // Each list holds sources that aeu_destination sends to the same output format.
    const std::vector<const char *> k30{"AB30", "AR30", "RA30", "BA30"},
        k24{"AR24", "AB24", "RA24", "BA24"}, k15{"RA15", "AB15"}, k16s{"RG16", "BG16"};
    const Ref refs[] = {
        {"RG24", P(afbRG24Quad32x32Data), Kind::Body, false, {"RG24"}, {{1024, 40}, {6912, 40}}},
        {"RA30", P(afbRA30Quad32x32Data), Kind::Body, false, k30, {{1024, 54}, {9216, 54}}},
        {"RA24", P(afbRA24Quad32x32Data), Kind::Body, false, k24, {{1024, 54}, {9216, 54}}},
        {"RA15", P(afbRA15Quad32x32Data), Kind::Body, false, k15, {{1024, 32}, {5120, 32}}},
        {"RG16", P(afbRG16Quad32x32Data), Kind::Body, false, k16s, {{1024, 32}, {5120, 32}}},
        {"NV12",
         P(afbNV12Quad32x32Data),
         Kind::Group,
         false,
         {"NV12", "YU12"},
         {{1024, 38}, {1062, 5}, {1067, 5}}},
        {"P010", P(afbP10Quad32x32Data), Kind::Group, false, {"P010"}, {{1024, 45}, {1069, 6}}},
        {"YUYV",
         P(afbYUYVQuad32x32Data),
         Kind::Group,
         false,
         {"YUYV", "UYVY"},
         {{1024, 45}, {1069, 6}}},
        {"RG16 tiled", P(afbRleRG16TileSolidQuad32x32Data), Kind::Flat, true, k16s, {{0, 64}}},
        {"RA30 tiled", P(afbRleRA30TileSolidQuad32x32Data), Kind::Flat, true, k30, {{0, 64}}},
        {"RG24 tiled", P(afbRleRG24TileSolidQuad32x32Data), Kind::Flat, true, {"RG24"}, {{0, 64}}},
        {"RA24 tiled", P(afbRleRA24TileSolidQuad32x32Data), Kind::Flat, true, k24, {{0, 64}}},
        {"RA15 tiled", P(afbRleRA15TileSolidQuad32x32Data), Kind::Flat, true, k15, {{0, 64}}},
        {"NV12 tiled",
         P(afbRleNV12TileQuad32x32Data),
         Kind::Group,
         true,
         {"NV12", "YU12"},
         {{4096, 38}, {7168, 43}, {4134, 5}}},
        {"P010 tiled",
         P(afbRleP10TileQuad32x32Data),
         Kind::Group,
         true,
         {"P010"},
         {{1024, 45}, {1069, 6}}},
        {"YUYV tiled",
         P(afbRleYUYVTileQuad32x32Data),
         Kind::Group,
         true,
         {"YUYV", "UYVY"},
         {{4096, 45}, {4141, 6}}},
    };
    // Runs parallel to refs, by index. A new reference needs its size at the same position, or the
    // loop reads past the end.
    const size_t sizes[] = {96, 124, 124, 80, 80, 114, 130, 130, 64, 64, 64, 64, 64, 114, 130, 130};
    for (size_t i = 0; i < std::size(refs); ++i) {
        const Ref &r = refs[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.p.size, sizes[i]);
        for (const char *row : r.rows) {
            std::vector<uint8_t> out = aeu_output(fc(row), r.tiled);
            Compared c = compare(r.kind, r.p.data, r.p.size, out);
            // ASSERT, since the loop below indexes places up to this count.
            ASSERT_GE(c.places.size(), r.first_places.size());
            for (size_t k = 0; k < r.first_places.size(); ++k)
                EXPECT_EQ(c.places[k], r.first_places[k]) << "run " << k;
            EXPECT_TRUE(matches(r.kind, c)) << row << ": " << c.differing << " of " << c.bytes;
            // A fault in the first superblock's payload shows.
            std::vector<uint8_t> bad = out;
            uint32_t at = r.first_places[0].first;
            // Group allows no difference, so one changed byte is enough. The other kinds need more
            // to pass their limits: in a flat reference at most 4 of 64 bytes differed, so
            // changing 12 leaves at least 8 wrong, a share of 0.125.
            for (size_t k = 0; k < (r.kind == Kind::Group ? 1u : 12u); ++k)
                bad[at + k] ^= 0x5A;
            EXPECT_FALSE(matches(r.kind, compare(r.kind, r.p.data, r.p.size, bad))) << row;
        }
    }
}

namespace
{

} // namespace

// Runs the generator in a child process on an empty temporary directory, then compares the files
// it wrote with those in the source tree.
TEST(AfbcPayloads, GeneratorReproducesTheCommittedSources)
{
    // A writable array, because mkdtemp replaces the X characters in place. tmpl then holds the
    // real directory name.
    char tmpl[] = "/tmp/simafbc_gen.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The argument list is variadic, so its end needs a true char pointer; a bare NULL might
        // be passed as an integer. execl returns only on failure.
        execl(SIMAFBC_GEN, SIMAFBC_GEN, dir.c_str(), static_cast<char *>(nullptr));
        // _exit skips the exit handlers and the flush of stdio buffers copied from the test
        // process. The nonzero 127 makes the parent's status check fail.
        _exit(127);
    }
    int status = 0;
    // The files may be read only after the child has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. Death by
    // a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char *file :
         {"tests/common/zelvandp_afbc_test_image_data.h",
          "tests/common/zelvandp_afbc_test_image_data.cpp",
          "tests/kernel/src/crop_afbc_image_data.h", "tests/kernel/src/crop_afbc_image_data.cpp",
          "tests/aeu/AeuCommon/AfbcReferenceData.h", "tests/aeu/AeuCommon/AfbcReferenceData.cpp"}) {
        std::string made = selftest::read_file(dir / file), committed = selftest::read_file(fs::path(SOURCE_ROOT) / file);
        // Two empty strings would compare equal below, so emptiness is checked on its own.
        EXPECT_FALSE(made.empty()) << file;
        // Comparing inside EXPECT_TRUE keeps whole generated files out of the failure message. As
        // EXPECT does not return, the remaining files are still checked and the directory is
        // removed.
        EXPECT_TRUE(made == committed) << file << " differs from a fresh run of the generator";
    }
    fs::remove_all(dir);
}
