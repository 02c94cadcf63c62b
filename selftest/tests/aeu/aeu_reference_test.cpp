// The reference images and their comparisons. What a correct AEU writes is made by
// the board's own encoder from the product's pattern, so every table row must match;
// then single bytes are changed at the thresholds.
#include "AeuPattern.h"
#include "AfbcImage.h"
#include "ZelvanAeuBuf.h"
#include "zelvandp_pixel_format.h"

#include "simafbc/afbc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Checks the reference images against outputs made in software, with no device. aeuOutput draws
// the product's pattern into a linear image, lets mangle spoil it if asked, and encodes it as AFBC
// with 16x16 blocks; a reference's compare then has to return 0 for the right picture and 1 for a
// wrong one. Later tests flip bytes or shorten the stated size to pin down how much each kind of
// reference tolerates and where it looks. The last tests build small references by hand for the
// empty and the run-length packed case.
constexpr uint64_t k16 = simafbc::kModAfbc | simafbc::kBlock16x16;

// The tables name destinations by their linear fourcc, but the encoder is given YU08 for NV12 and
// YU10 for P010. Every other destination passes through unchanged.
uint32_t afbcFourcc(uint32_t dst)
{
    return dst == aeuFourcc("NV12") ? aeuFourcc("YU08") : dst == aeuFourcc("P010") ? aeuFourcc("YU10") : dst;
}

// What becomes of the drawn source before the AEU encodes it.
enum class Source { Pattern, Blank, RedBlueSwapped, TopLeftLikeTopRight };

// Red and blue of an RGB source: depth and bit position of each (the pattern's layout).
struct RedBlue {
    const char *fourcc;
    int bytes, depth, red, blue;
};
// Bit positions count from the lowest bit of the little-endian pixel word; in RA24 red starts at
// bit 24 and blue at 8. In RG16 and BG16 the depth of 5 holds for red and blue alone, as green has
// six bits and is not moved.
const RedBlue kRedBlue[] = {
    {"AR24", 4, 8, 16, 0}, {"AB24", 4, 8, 0, 16},   {"RA24", 4, 8, 24, 8},  {"BA24", 4, 8, 8, 24},
    {"RG24", 3, 8, 16, 0}, {"AR30", 4, 10, 20, 0},  {"AB30", 4, 10, 0, 20}, {"RA30", 4, 10, 22, 2},
    {"BA30", 4, 10, 2, 22}, {"RG16", 2, 5, 11, 0},  {"BG16", 2, 5, 0, 11},  {"AB15", 2, 5, 0, 10},
    {"RA15", 2, 5, 11, 1},
};

// Changes the drawn 32x32 image in place. Blank clears every plane and works for any format; the
// other two touch plane 0 and need the source's row in kRedBlue.
void mangle(simafbc::LinearImage &img, const char *src, Source how)
{
    std::vector<uint8_t> &px = img.planes[0];
    const size_t pitch = img.pitch[0];
    if (how == Source::Blank) {
        for (auto &p : img.planes)
            std::fill(p.begin(), p.end(), uint8_t(0));
        return;
    }
    const RedBlue *rb = nullptr;
    for (const RedBlue &r : kRedBlue)
        if (std::string(r.fourcc) == src)
            rb = &r;
    // A fatal assertion needs a void function, and it leaves mangle alone: aeuOutput still goes on
    // to encode the unchanged picture, though the test is marked failed.
    ASSERT_NE(rb, nullptr) << src;
    const size_t n = size_t(rb->bytes);
    for (size_t y = 0; y < 32; ++y)
        for (size_t x = 0; x < 32; ++x) {
            uint8_t *p = px.data() + y * pitch + x * n;
            if (how == Source::TopLeftLikeTopRight) {
                // Each top-left pixel takes the pixel at column 16 of its row, so red turns green.
                // Column 16 is never written itself, so the order of the loop does not matter.
                if (x < 16 && y < 16)
                    std::copy_n(px.data() + y * pitch + 16 * n, n, p);
                continue;
            }
            uint32_t w = 0;
            for (size_t i = 0; i < n; ++i)
                w |= uint32_t(p[i]) << (8 * i);
            // A depth of 10 gives 0x3FF, a depth of 5 gives 0x1F.
            const uint32_t mask = (1u << rb->depth) - 1;
            const uint32_t r = (w >> rb->red) & mask, b = (w >> rb->blue) & mask;
            // Clears both fields, then puts each value in the other's place. RG16 red 0xF801 holds
            // red 31 and blue 1 and becomes 0x081F; green and alpha bits stay.
            w = (w & ~(mask << rb->red) & ~(mask << rb->blue)) | b << rb->red | r << rb->blue;
            for (size_t i = 0; i < n; ++i)
                p[i] = uint8_t(w >> (8 * i));
        }
}

// The AEU's output for a 32x32 source in `src`, encoded as destination `dst`.
std::vector<uint8_t> aeuOutput(const char *src, const char *dst, bool tiled,
                               Source how = Source::Pattern)
{
    const uint32_t fmt = zelvandp_pixel_format_str_to_value(src);
    simafbc::LinearImage img = simafbc::LinearImage::make(fmt, 32, 32);
    // EXPECT and not ASSERT here and below, since a function that returns a value cannot hold a
    // fatal assertion.
    EXPECT_FALSE(img.empty()) << src;
    if (zelvandp_pixel_format_is_yuv(fmt)) {
        uint8_t *planes[3] = {img.planes[0].data(), img.planes[1].data(), img.planes[2].data()};
        zelvanAeuGenerateQuadRgbwYUV(planes, int(fmt), 32, 32, 32);
    } else {
        // The image's own pitch is passed on, so the pattern's rows land where the encoder will
        // read them.
        EXPECT_GT(zelvanAeuGenerateQuadRgbwRGB(img.planes[0].data(), int(fmt), 32, 32, 32,
                                               int(img.pitch[0])),
                  0);
    }
    if (how != Source::Pattern)
        mangle(img, src, how);
    std::vector<uint8_t> out;
    std::string why;
    simafbc::EncodeOptions aeu;
    aeu.plain_rgb = true;
    // Zero means success; on failure the encoder's reason is printed next to the source's name.
    EXPECT_EQ(simafbc::encode(img.view(), afbcFourcc(zelvandp_pixel_format_str_to_value(dst)),
                              k16 | (tiled ? simafbc::kTiled : 0), {0, 0, 96, tiled ? 96u : 0u}, out,
                              aeu, nullptr, &why),
              0)
        << src << ": " << why;
    return out;
}

struct Row {
    const char *src, *dst;
    // Points to one of the shared reference objects; the row does not own it.
    AfbcImage *ref;
};

} // namespace

TEST(AeuReference, EveryTableRowMatchesACorrectOutput)
{
    // Sources that end in the same destination share one reference, though their drawn colours
    // differ slightly: AR24's red has blue 0 and RA24's has blue 1. Both have to pass.
    const Row flat[] = {
        {"AB30", "AB30", &afbRA30Quad32x32}, {"AR30", "AB30", &afbRA30Quad32x32},
        {"RA30", "AB30", &afbRA30Quad32x32}, {"BA30", "AB30", &afbRA30Quad32x32},
        {"AR24", "AB24", &afbRA24Quad32x32}, {"AB24", "AB24", &afbRA24Quad32x32},
        {"RA24", "AB24", &afbRA24Quad32x32}, {"BA24", "AB24", &afbRA24Quad32x32},
        {"RA15", "AB15", &afbRA15Quad32x32}, {"AB15", "AB15", &afbRA15Quad32x32},
        {"RG16", "BG16", &afbRG16Quad32x32}, {"BG16", "BG16", &afbRG16Quad32x32},
        {"YUYV", "YUYV", &afbYUYVQuad32x32}, {"UYVY", "YUYV", &afbYUYVQuad32x32},
        {"NV12", "NV12", &afbNV12Quad32x32}, {"YU12", "NV12", &afbNV12Quad32x32},
        {"P010", "P010", &afbP10Quad32x32},
    };
    for (const Row &r : flat) {
        std::vector<uint8_t> out = aeuOutput(r.src, r.dst, false);
        EXPECT_EQ(r.ref->compare(out.data(), uint32_t(out.size())), 0) << r.src;
    }
    // The same check with the tiled flag set, which needs references of its own.
    const Row tiled[] = {
        {"AB30", "AB30", &afbRleRA30TileSolidQuad32x32}, {"BA30", "AB30", &afbRleRA30TileSolidQuad32x32},
        {"AR24", "AB24", &afbRleRA24TileSolidQuad32x32}, {"RA24", "AB24", &afbRleRA24TileSolidQuad32x32},
        {"RA15", "AB15", &afbRleRA15TileSolidQuad32x32}, {"AB15", "AB15", &afbRleRA15TileSolidQuad32x32},
        {"RG16", "BG16", &afbRleRG16TileSolidQuad32x32}, {"BG16", "BG16", &afbRleRG16TileSolidQuad32x32},
        {"NV12", "NV12", &afbRleNV12TileQuad32x32},      {"YUYV", "YUYV", &afbRleYUYVTileQuad32x32},
    };
    for (const Row &r : tiled) {
        std::vector<uint8_t> out = aeuOutput(r.src, r.dst, true);
        EXPECT_EQ(r.ref->compare(out.data(), uint32_t(out.size())), 0) << r.src << " tiled";
    }
    // A picture of another format family is not mistaken for the reference.
    std::vector<uint8_t> other = aeuOutput("RG16", "BG16", false);
    EXPECT_EQ(afbRA24Quad32x32.compare(other.data(), uint32_t(other.size())), 1);
}

// Every RGB reference takes the output of each source its rows compress and refuses
// outputs that carry the wrong picture.
TEST(AeuReference, RgbReferencesSeeThePicture)
{
    struct Ref {
        const char *name;
        AfbcImage *ref;
        bool tiled;
        const char *dst;
        std::vector<const char *> sources; // the reference's own source first
    };
    // The local k16 is a list of RG16 sources and hides the modifier constant of the same name;
    // aeuOutput, defined outside, still uses the constant.
    const std::vector<const char *> k30{"RA30", "AB30", "AR30", "BA30"},
        k24{"RA24", "AR24", "AB24", "BA24"}, k15{"RA15", "AB15"}, k16{"RG16", "BG16"};
    const Ref refs[] = {
        {"RG24 body", &afbRG24Quad32x32, false, "BG24", {"RG24"}},
        {"RA30 body", &afbRA30Quad32x32, false, "AB30", k30},
        {"RA24 body", &afbRA24Quad32x32, false, "AB24", k24},
        {"RA15 body", &afbRA15Quad32x32, false, "AB15", k15},
        {"RG16 body", &afbRG16Quad32x32, false, "BG16", k16},
        {"RG16 header", &afbRleRG16TileSolidQuad32x32, true, "BG16", k16},
        {"RA30 header", &afbRleRA30TileSolidQuad32x32, true, "AB30", k30},
        {"RG24 header", &afbRleRG24TileSolidQuad32x32, true, "BG24", {"RG24"}},
        {"RA24 header", &afbRleRA24TileSolidQuad32x32, true, "AB24", k24},
        {"RA15 header", &afbRleRA15TileSolidQuad32x32, true, "AB15", k15},
    };
    auto compare = [](AfbcImage *ref, const std::vector<uint8_t> &out) {
        return ref->compare(out.data(), uint32_t(out.size()));
    };
    for (const Ref &r : refs) {
        SCOPED_TRACE(r.name);
        for (const char *src : r.sources)
            EXPECT_EQ(compare(r.ref, aeuOutput(src, r.dst, r.tiled)), 0) << src;
        // The wrong pictures are made from the reference's own source, so a refusal comes from the
        // damage and not from a difference between sources.
        const char *own = r.sources.front();
        const std::vector<uint8_t> good = aeuOutput(own, r.dst, r.tiled);
        // Not the same as the blank case below: here the encoded bytes themselves are zero, while
        // there a black source is properly encoded.
        EXPECT_EQ(compare(r.ref, std::vector<uint8_t>(good.size(), 0)), 1) << "all zero";
        EXPECT_EQ(compare(r.ref, aeuOutput(own, r.dst, r.tiled, Source::Blank)), 1) << "blank";
        EXPECT_EQ(compare(r.ref, aeuOutput(own, r.dst, r.tiled, Source::RedBlueSwapped)), 1)
            << "red and blue swapped";
        EXPECT_EQ(compare(r.ref, aeuOutput(own, r.dst, r.tiled, Source::TopLeftLikeTopRight)), 1)
            << "one quadrant wrong";
        std::vector<uint8_t> half = good;
        // Flipping every second byte makes half of them wrong, far above what the tolerance tests
        // below allow.
        for (size_t i = 0; i < half.size(); i += 2)
            half[i] ^= 0xFF;
        EXPECT_EQ(compare(r.ref, half), 1) << "half corrupted";
    }
}

TEST(AeuReference, BodyToleratesElevenOfItsHundredAndEightBytes)
{
    // Two records of 54 bytes, at 1024 and 9216.
    std::vector<uint8_t> out = aeuOutput("RA24", "AB24", false);
    // Six wrong bytes in the first record and five in the second: the limit applies to the sum
    // over both records, 11 of 108 or about 10.2 %.
    for (int i = 0; i < 6; ++i)
        out[size_t(1024 + i)] ^= 0xFF;
    for (int i = 0; i < 5; ++i)
        out[size_t(9216 + i)] ^= 0xFF;
    EXPECT_EQ(afbRA24Quad32x32.compare(out.data(), uint32_t(out.size())), 0) << "11 of 108";
    // The twelfth wrong byte makes 11.1 %, so the limit lies between the two.
    out[9216 + 5] ^= 0xFF;
    EXPECT_EQ(afbRA24Quad32x32.compare(out.data(), uint32_t(out.size())), 1) << "12 of 108";
}

TEST(AeuReference, SolidHeaderToleratesFourOfSixtyFourBytes)
{
    std::vector<uint8_t> out = aeuOutput("RA24", "AB24", true);
    // A 32x32 picture has four 16x16 blocks with a 16-byte header each, 64 bytes in all. One bit
    // is flipped in the first byte of each header; four wrong bytes are 6.25 %.
    for (int i = 0; i < 4; ++i)
        out[size_t(i * 16)] ^= 0x01;
    EXPECT_EQ(afbRleRA24TileSolidQuad32x32.compare(out.data(), uint32_t(out.size())), 0);
    // A fifth wrong byte, the last of the fourth header, makes 7.8 % and is refused.
    out[63] ^= 0x01;
    EXPECT_EQ(afbRleRA24TileSolidQuad32x32.compare(out.data(), uint32_t(out.size())), 1);
}

TEST(AeuReference, RepeatGroupsMatchExactly)
{
    // The direct record at 1024 and the groups that cover the rest of the slot.
    for (size_t at : {size_t(1024), size_t(1062), size_t(1062 + 5 * 24 - 1), size_t(4139), size_t(4096 + 42)}) {
        // Encoded anew for each place, so exactly one byte is wrong each time. One is enough, as
        // these groups have no tolerance, unlike the records of the RGB bodies.
        std::vector<uint8_t> out = aeuOutput("NV12", "NV12", false);
        out[at] ^= 0x40;
        EXPECT_EQ(afbNV12Quad32x32.compare(out.data(), uint32_t(out.size())), 1) << at;
    }
    std::vector<uint8_t> out = aeuOutput("P010", "P010", false);
    out[5120 + 50] ^= 0x02;
    EXPECT_EQ(afbP10Quad32x32.compare(out.data(), uint32_t(out.size())), 1);
}

TEST(AeuReference, PlacesBeyondTheBufferNeverMatch)
{
    std::vector<uint8_t> out = aeuOutput("RA24", "AB24", false);
    // The second record lies at 9216: a plane that ends before it holds half the bytes.
    EXPECT_EQ(afbRA24Quad32x32.compare(out.data(), 9216), 1);
    // 9270 is the first size that holds the second record completely.
    EXPECT_EQ(afbRA24Quad32x32.compare(out.data(), 9216 + 54), 0);
    std::vector<uint8_t> yuv = aeuOutput("NV12", "NV12", false);
    // This size ends just before byte 4138, one of the places that must match exactly, so a single
    // missing byte is enough to fail.
    EXPECT_EQ(afbNV12Quad32x32.compare(yuv.data(), 4096 + 42), 1);
    std::vector<uint8_t> hdr = aeuOutput("RA24", "AB24", true);
    // The header limit again, now with missing bytes: 64 - 60 = 4 are tolerated, 64 - 59 = 5 are
    // not.
    EXPECT_EQ(afbRleRA24TileSolidQuad32x32.compare(hdr.data(), 60), 0) << "4 of 64 beyond";
    EXPECT_EQ(afbRleRA24TileSolidQuad32x32.compare(hdr.data(), 59), 1) << "5 of 64 beyond";
}

TEST(AeuReference, BodyReferencesHaveNoFlatData)
{
    // These references describe records at certain places and hold no image bytes, so code that
    // reads getImageData must be ready for null with size 0.
    for (AfbcImage *ref : std::initializer_list<AfbcImage *>{&afbRA24Quad32x32, &afbNV12Quad32x32, &afbRleYUYVTileQuad32x32}) {
        EXPECT_EQ(ref->getImageData(), nullptr);
        EXPECT_EQ(ref->getImageSize(), 0u);
        EXPECT_EQ(ref->getWidth(), 32);
        EXPECT_EQ(ref->getHeight(), 32);
    }
    // A solid header reference does hold flat data, four headers of 16 bytes.
    EXPECT_EQ(afbRleRA15TileSolidQuad32x32.getImageSize(), 64u);
    EXPECT_EQ(uint32_t(afbP10Quad32x32.getFormat()), aeuFourcc("P010"));
    // An empty flat reference compares nothing and so never matches.
    uint8_t byte = 0;
    AfbcImage empty(32, 32, int(aeuFourcc("RA24")), nullptr, 0, false, false);
    EXPECT_EQ(empty.compare(&byte, 1), 1);
}

TEST(AeuReference, RlePackedFlatReference)
{
    // 41 41 05 42 unpacks to five 0x41 and a 0x42.
    static const uint8_t packed[] = {0x41, 0x41, 0x05, 0x42};
    // Two equal bytes are followed by the length of the whole run, the two included, so 41 41 05
    // gives five bytes and not seven. The single 42 stands for itself.
    AfbcRleImage img(32, 32, int(aeuFourcc("RA24")), packed, sizeof packed, false, false);
    EXPECT_EQ(img.getImageSize(), 6u);
    const std::vector<uint8_t> want{0x41, 0x41, 0x41, 0x41, 0x41, 0x42};
    ASSERT_NE(img.getImageData(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(img.getImageData(), img.getImageData() + 6), want);
    EXPECT_EQ(img.compare(want.data(), 6), 0);
    std::vector<uint8_t> other = want;
    // One wrong byte of six is about 16.7 %; in so short a reference no wrong byte fits within the
    // limit.
    other[5] = 0;
    EXPECT_EQ(img.compare(other.data(), 6), 1) << "1 of 6 is more than 6.5 %";

    // A run without its count unpacks to nothing, which never matches.
    static const uint8_t broken[] = {0x41, 0x41};
    AfbcRleImage bad(32, 32, int(aeuFourcc("RA24")), broken, sizeof broken, false, false);
    // The constructor does not throw on the cut-off run: it leaves size 0, and compare then
    // refuses data just as the empty reference above does.
    EXPECT_EQ(bad.getImageSize(), 0u);
    EXPECT_EQ(bad.compare(want.data(), 6), 1);
}
