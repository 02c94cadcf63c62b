#include "pixels.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

using namespace afbc_test;
using namespace simafbc;

namespace
{

constexpr uint64_t k16 = kModAfbc | kBlock16x16, k32 = kModAfbc | kBlock32x8;

// Smooth areas, flat areas, an edge and noise, so that every kind of sub-block appears.
LinearImage make_picture(uint32_t code, uint32_t w, uint32_t h, uint32_t seed)
{
    LinearImage img = LinearImage::make(code, w, h);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Comps v{};
            for (int c = 0; c < 4; ++c) {
                uint32_t d = depth_of(code, c);
                if (!d)
                    continue;
                uint32_t max = (1u << d) - 1;
                uint32_t value;
                if (x < w / 4)
                    value = rng() & max; // noise
                else if (x < w / 2)
                    value = (x * 7 + y * 3 + uint32_t(c) * 11) & max; // gradient
                else if (y < h / 2)
                    value = c == 3 ? max : (max / 3) * uint32_t(c); // flat
                else
                    value = ((x + y) % 9 < 4) ? max : 0; // edges
                v[size_t(c)] = value;
            }
            put(img, x, y, v);
        }
    return img;
}

struct Case {
    uint32_t afbc, linear;
    uint32_t w, h;
    Crop crop;
};

std::vector<Case> cases()
{
    const char *rgb[] = {"AB24", "AR24", "RA24", "BA24", "XB24", "XR24", "RX24", "BX24", "BG24",
                         "RG24", "AB30", "AR30", "RA30", "BA30", "BG16", "RG16", "AB15", "RA15"};
    const char *yuv444[] = {"VU24", "XYUV", "VU30", "XV30"};
    struct Pair {
        const char *afbc, *linear;
    };
    const Pair sub[] = {
        {"YUYV", "YUYV"}, {"UYVY", "UYVY"}, {"YU08", "NV12"}, {"YU08", "YU12"}, {"YU10", "P010"}};
    std::vector<Case> out;
    auto sizes = [&](uint32_t a, uint32_t l, bool odd) {
        out.push_back({a, l, 16, 16, {}});
        out.push_back({a, l, 64, 32, {}});
        out.push_back({a, l, odd ? 37u : 38u, odd ? 21u : 22u, {}});
        out.push_back({a, l, 100, 50, {6, 4, 10, 2}});
    };
    for (const char *f : rgb)
        sizes(fc(f), fc(f), true);
    for (const char *f : yuv444)
        sizes(fc(f), fc(f), true);
    for (const Pair &p : sub)
        sizes(fc(p.afbc), fc(p.linear), false);
    return out;
}

std::vector<uint64_t> modifiers(bool rgb)
{
    std::vector<uint64_t> out;
    for (uint64_t block : {k16, k32})
        for (uint64_t extra : {uint64_t(0), kSplit, kSparse, kTiled, kSolidColour, kDoubleBody,
                               kSplit | kSparse | kTiled | kSolidColour})
            for (uint64_t ytr : {uint64_t(0), kYtr})
                if (rgb || !ytr)
                    out.push_back(block | extra | ytr);
    return out;
}

bool is_rgb(uint32_t code)
{
    return !(code == fc("YUYV") || code == fc("UYVY") || code == fc("YU08") || code == fc("YU10") ||
             code == fc("VU24") || code == fc("XYUV") || code == fc("VU30") || code == fc("XV30"));
}

} // namespace

// Lossless: every format, size and modifier decodes to exactly the source, with the
// bodies in their slots and packed after the headers.
TEST(AfbcCodec, RoundTripIsExact)
{
    int checked = 0;
    for (const Case &c : cases()) {
        LinearImage src = make_picture(c.linear, c.w, c.h, c.w * 31 + c.afbc);
        for (uint64_t mod : modifiers(is_rgb(c.afbc))) {
            for (int way = 0; way < 3; ++way) {
                const bool packed = way == 1, plain = way == 2;
                if ((packed && (mod & kSparse)) || (plain && !is_rgb(c.afbc)))
                    continue;
                SCOPED_TRACE(name(c.afbc) + " from " + name(c.linear) + " " + std::to_string(c.w) +
                             "x" + std::to_string(c.h) + " modifier " + std::to_string(mod) +
                             (packed ? " packed" : plain ? " plain" : ""));
                std::vector<uint8_t> buf;
                std::string why;
                EncodeOptions opt;
                opt.packed = packed;
                opt.plain_rgb = plain;
                ASSERT_EQ(encode(src.view(), c.afbc, mod, c.crop, buf, opt, nullptr, &why), 0)
                    << why;
                Layout l;
                ASSERT_EQ(compute_layout(c.afbc, mod, {c.w, c.h, c.crop}, l), 0);
                ASSERT_EQ(buf.size(), l.size);
                LinearImage out = LinearImage::make(c.linear, c.w, c.h);
                ASSERT_EQ(decode(buf, c.afbc, mod, {c.w, c.h, c.crop}, out.mutable_view(), &why), 0)
                    << why;
                for (size_t p = 0; p < 3; ++p)
                    ASSERT_EQ(out.planes[p], src.planes[p]) << "plane " << p;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 3000);
}

// Fourccs that hold the same components in another order give the same payload.
TEST(AfbcCodec, ComponentOrderDoesNotChangeThePayload)
{
    struct Family {
        const char *afbc;
        std::vector<const char *> linear;
    };
    const Family families[] = {
        {"AB24", {"AB24", "AR24", "RA24", "BA24"}},
        {"BG24", {"BG24", "RG24", "XB24", "XR24", "RX24", "BX24"}},
        {"AB30", {"AB30", "AR30", "RA30", "BA30"}},
        {"BG16", {"BG16", "RG16"}},
        {"AB15", {"AB15", "RA15"}},
        {"YUYV", {"YUYV", "UYVY"}},
        {"YU08", {"NV12", "YU12"}},
        {"VU24", {"VU24", "XYUV"}},
        {"VU30", {"VU30", "XV30"}},
    };
    for (const Family &f : families) {
        uint32_t afbc = fc(f.afbc);
        for (uint64_t mod : {k16, k16 | kSplit | kTiled, k32 | kSolidColour}) {
            std::vector<uint8_t> first;
            for (const char *lin : f.linear) {
                SCOPED_TRACE(std::string(lin) + " as " + f.afbc);
                LinearImage src = make_picture(fc(lin), 48, 40, 5);
                std::vector<uint8_t> buf;
                ASSERT_EQ(encode(src.view(), afbc, mod, {}, buf), 0);
                if (first.empty())
                    first = buf;
                else
                    EXPECT_EQ(buf, first);
            }
        }
        // An AFBC buffer named by another member of the family reads the same.
        LinearImage src = make_picture(fc(f.linear[0]), 32, 32, 9);
        std::vector<uint8_t> a, b;
        ASSERT_EQ(encode(src.view(), afbc, k16, {}, a), 0);
        if (is_afbc_format(fc(f.linear.back()))) {
            ASSERT_EQ(encode(src.view(), fc(f.linear.back()), k16, {}, b), 0);
            EXPECT_EQ(a, b);
        } else {
            EXPECT_EQ(std::string(f.afbc), "YU08");
        }
    }
}

// The sizes of the container rules' worked examples.
TEST(AfbcLayout, SizesOfTheWorkedExamples)
{
    struct Row {
        const char *fourcc;
        uint32_t w, h;
        uint64_t mod;
        uint32_t aw, ah;
        size_t size;
    };
    const Row rows[] = {
        {"AB24", 100, 50, k16, 112, 64, 29696},
        {"AB24", 100, 50, k32, 128, 56, 29696},
        {"AB24", 100, 50, k16 | kTiled, 128, 128, 69632},
        {"YU08", 1920, 1080, k16, 1920, 1088, 3264512},
        {"AB24", 100, 50, k32 | kTiled, 256, 64, 4096 + 64 * 1024},
    };
    for (const Row &r : rows) {
        Layout l;
        ASSERT_EQ(compute_layout(fc(r.fourcc), r.mod, {r.w, r.h, {}}, l), 0);
        EXPECT_EQ(l.aligned_width, r.aw) << r.fourcc;
        EXPECT_EQ(l.aligned_height, r.ah) << r.fourcc;
        EXPECT_EQ(l.size, r.size) << r.fourcc;
    }
}

// Where the AEU's 32x32 pictures put their headers and bodies: a 128-pixel-wide
// destination, 32 high (or 128 with tiled headers).
TEST(AfbcLayout, HeaderAndSlotPlacesOfTheAeuSizes)
{
    struct Row {
        const char *fourcc;
        bool tiled;
        uint32_t header_area, slot, second_row;
    };
    const Row rows[] = {
        {"AB24", false, 1024, 1024, 9216}, {"AB30", false, 1024, 1024, 9216},
        {"AB15", false, 1024, 512, 5120},  {"BG16", false, 1024, 512, 5120},
        {"BG24", false, 1024, 768, 7168},  {"YUYV", false, 1024, 512, 5120},
        {"YU10", false, 1024, 512, 5120},  {"YU08", false, 1024, 384, 4096},
        {"AB24", true, 4096, 1024, 12288}, {"YUYV", true, 4096, 512, 8192},
        {"YU08", true, 4096, 384, 7168},   {"YU10", true, 4096, 512, 8192},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.fourcc) + (r.tiled ? " tiled" : ""));
        uint64_t mod = k16 | (r.tiled ? kTiled : 0);
        Geometry g{32, 32, {0, 0, 96, r.tiled ? 96u : 0u}};
        Layout l;
        ASSERT_EQ(compute_layout(fc(r.fourcc), mod, g, l), 0);
        EXPECT_EQ(l.header_bytes, r.header_area);
        EXPECT_EQ(l.slot_bytes, r.slot);
        EXPECT_EQ(l.slot_offset(0, 0), r.header_area);
        EXPECT_EQ(l.slot_offset(0, 1), r.second_row);
        EXPECT_EQ(l.header_offset(0, 1), 8u * 16);
        // The encoder writes those places into the headers.
        uint32_t lin = fc(r.fourcc) == fc("YU08")   ? fc("NV12")
                       : fc(r.fourcc) == fc("YU10") ? fc("P010")
                                                    : fc(r.fourcc);
        LinearImage src = make_picture(lin, 32, 32, 1);
        std::vector<uint8_t> buf;
        ASSERT_EQ(encode(src.view(), fc(r.fourcc), mod, g.crop, buf), 0);
        EXPECT_EQ(load(buf.data(), 4), r.header_area);
        EXPECT_EQ(load(buf.data() + 8 * 16, 4), r.second_row);
    }
    // Tiles of 8x8 superblocks, one after another along the rows.
    Layout l;
    ASSERT_EQ(compute_layout(fc("AB24"), k16 | kTiled, {256, 256, {}}, l), 0);
    EXPECT_EQ(l.index(7, 0), 7u);
    EXPECT_EQ(l.index(0, 1), 8u);
    EXPECT_EQ(l.index(8, 0), 64u);
    EXPECT_EQ(l.index(0, 8), 128u);
    EXPECT_EQ(l.index(9, 9), 128u + 64 + 9);
}

// A superblock of one colour costs one sub-block and fifteen copies; with SC or TILED only its
// header.
TEST(AfbcCodec, UniformSuperblockCost)
{
    struct Row {
        const char *fourcc;
        uint64_t mod;
        Comps colour;
        int bytes; // payload of the first sub-block
    };
    const Row rows[] = {
        {"AB24", k16, {10, 20, 30, 40}, 6},        // 4 codes, 4 x 8 bits
        {"AB24", k16 | kYtr, {10, 20, 30, 40}, 7}, // 4 codes, Y, U, V 9 bits, A 8
        {"AB24", k16, {0, 0, 0, 0}, 2},            // codes only
        {"AB24", k16, {255, 0, 255, 255}, 2},      // all-ones and zero fields are implied
        {"BG16", k16, {5, 10, 15, 0}, 4},          // 3 codes, 5 + 6 + 5 bits
        {"AB30", k16, {1, 2, 3, 1}, 6},            // 16 + 32 bits
        {"YUYV", k16, {100, 50, 60, 0}, 5},        // 12 + 24 bits
        {"BG24", k32, {1, 2, 3, 0}, 5},            // 12 + 24 bits, 32x8 superblocks
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fourcc);
        // Two superblocks of either shape.
        LinearImage src = LinearImage::make(fc(r.fourcc), 32, 16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                put(src, x, y, r.colour);
        std::vector<uint8_t> buf;
        size_t used = 0;
        ASSERT_EQ(encode(src.view(), fc(r.fourcc), r.mod, {}, buf, {true}, &used), 0);
        Layout l;
        ASSERT_EQ(compute_layout(fc(r.fourcc), r.mod, {32, 16, {}}, l), 0);
        EXPECT_EQ(buf[4], r.bytes);
        for (int i = 5; i < 16; ++i)
            EXPECT_EQ(buf[size_t(i)], 0) << "header byte " << i;
        size_t superblocks = l.blocks_x * l.blocks_y;
        EXPECT_EQ(used, superblocks * 16 + superblocks * size_t(r.bytes));

        ASSERT_EQ(encode(src.view(), fc(r.fourcc), r.mod | kSolidColour, {}, buf, {true}, &used),
                  0);
        EXPECT_EQ(used, superblocks * 16);
        EXPECT_EQ(load(buf.data(), 4), 0u) << "no body";
    }
    // The solid colour fills bytes 4-15: R, G, B, A bit by bit from the top, each bit
    // three times. R 0x80, G 0x01, B 0xFF, A 0: the top level 111 000 111 000, six
    // levels 000 000 111 000, the lowest 000 111 111 000.
    LinearImage src = LinearImage::make(fc("AR24"), 16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            put(src, x, y, {0x80, 0x01, 0xFF, 0});
    for (uint64_t mod : {k16 | kSolidColour, k16 | kTiled}) {
        std::vector<uint8_t> buf;
        ASSERT_EQ(encode(src.view(), fc("AB24"), mod, {}, buf), 0);
        const std::vector<uint8_t> want{0, 0, 0, 0, 0xc7, 0x01, 0x1c, 0xc0,
                                        0x01, 0x1c, 0xc0, 0x01, 0x1c, 0xc0, 0x81, 0x1f};
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), want) << mod;
    }
}

// Plain bodies, as the AEU writes RGB: bit planes from the top level down, sub-block
// after sub-block, so the leading bytes carry the high bits of every pixel and the low
// bits come last. YUV superblocks stay coded.
TEST(AfbcCodec, PlainBodiesLeadWithTheHighBits)
{
    EncodeOptions plain;
    plain.plain_rgb = true;
    LinearImage src = LinearImage::make(fc("AB24"), 16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            put(src, x, y, {0x80, 0x7F, 0xFF, 0x00});
    std::vector<uint8_t> buf;
    ASSERT_EQ(encode(src.view(), fc("AB24"), k16, {}, buf, plain), 0);
    const uint8_t *body = buf.data() + 1024;
    EXPECT_EQ(load(buf.data(), 4), 1024u);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(buf[size_t(4 + k * 6 / 8)] >> (k * 6 % 8) & 63, 1) << "size " << k;
    // Bit 7: R 1, G 0, B 1, A 0 for each of the sixteen sub-blocks; bit 6: R 0, G 1, B 1.
    const std::vector<uint8_t> top{0xff, 0xff, 0, 0, 0xff, 0xff, 0, 0};
    const std::vector<uint8_t> next{0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(std::vector<uint8_t>(body + 8 * k, body + 8 * k + 8), top) << k;
        EXPECT_EQ(std::vector<uint8_t>(body + 128 + 8 * k, body + 136 + 8 * k), next) << k;
    }
    // Low bits change only the last levels.
    LinearImage low = src;
    put(low, 3, 3, {0x81, 0x7E, 0xFF, 0x01});
    std::vector<uint8_t> other;
    ASSERT_EQ(encode(low.view(), fc("AB24"), k16, {}, other, plain), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024 + 7 * 128, other.begin()));
    EXPECT_NE(buf, other);

    LinearImage yuv = make_picture(fc("YUYV"), 32, 32, 2);
    std::vector<uint8_t> coded, asked;
    ASSERT_EQ(encode(yuv.view(), fc("YUYV"), k16, {}, coded), 0);
    ASSERT_EQ(encode(yuv.view(), fc("YUYV"), k16, {}, asked, plain), 0);
    EXPECT_EQ(asked, coded);
}

// Pixels outside the picture are coded as zero; superblocks wholly outside cost a
// 2-byte body.
TEST(AfbcCodec, SuperblocksOutsideThePicture)
{
    LinearImage src = make_picture(fc("AB24"), 32, 32, 3);
    std::vector<uint8_t> buf;
    ASSERT_EQ(encode(src.view(), fc("AB24"), k16, {0, 0, 96, 0}, buf), 0);
    for (uint32_t bx = 2; bx < 8; ++bx) {
        const uint8_t *h = buf.data() + bx * 16;
        EXPECT_EQ(load(h, 4), 1024u + bx * 1024);
        EXPECT_EQ(h[4], 2);
        const uint8_t *body = buf.data() + 1024 + bx * 1024;
        EXPECT_EQ(body[0], 0);
        EXPECT_EQ(body[1], 0);
    }
}

namespace
{

struct Corrupt {
    std::vector<uint8_t> buf;
    LinearImage out = LinearImage::make(fc("AB24"), 64, 64);

    Corrupt()
    {
        LinearImage src = make_picture(fc("AB24"), 64, 64, 11);
        EXPECT_EQ(encode(src.view(), fc("AB24"), k16 | kSplit, {}, buf), 0);
    }
    int decode_it(uint64_t mod = k16 | kSplit, size_t size = 0)
    {
        std::span<const uint8_t> s(buf.data(), size ? size : buf.size());
        std::string why;
        int r = decode(s, fc("AB24"), mod, {64, 64, {}}, out.mutable_view(), &why);
        if (r) {
            EXPECT_NE(why.find("superblock"), std::string::npos) << why;
        }
        return r;
    }
    void set_size(int hdr, int k, int v)
    {
        uint8_t *h = buf.data() + hdr * 16 + 4 + 3 * (k / 4);
        uint32_t packed = load(h, 3);
        packed = (packed & ~(63u << (6 * (k % 4)))) | uint32_t(v) << (6 * (k % 4));
        store(h, 3, packed);
    }
};

} // namespace

TEST(AfbcDecode, RefusesHeadersPointingOutside)
{
    {
        Corrupt c;
        ASSERT_EQ(c.decode_it(), 0);
        store(c.buf.data() + 5 * 16, 4, uint32_t(c.buf.size()));
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "offset at the end";
    }
    {
        Corrupt c;
        store(c.buf.data() + 3 * 16, 4, 0xFFFFFFF0u);
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "offset far past the end";
    }
    {
        Corrupt c;
        store(c.buf.data() + 15 * 16, 4, uint32_t(c.buf.size() - 3));
        c.set_size(15, 0, 1);
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "sizes past the body";
    }
    {
        Corrupt c;
        store(c.buf.data(), 4, 16);
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "body inside the header array";
    }
    {
        Corrupt c;
        EXPECT_EQ(c.decode_it(k16 | kSplit, 100), -EBADMSG) << "buffer shorter than its headers";
    }
    {
        Corrupt c;
        store(c.buf.data() + 2 * 16, 4, 0);
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "solid header without SC or TILED";
        EXPECT_EQ(c.decode_it(k16 | kSplit | kSolidColour), -EBADMSG) << "its copies disagree";
        std::fill(c.buf.begin() + 2 * 16 + 4, c.buf.begin() + 3 * 16, uint8_t(0));
        EXPECT_EQ(c.decode_it(k16 | kSplit | kSolidColour), 0) << "transparent black";
        c.buf[2 * 16 + 15] = 0x80;
        EXPECT_EQ(c.decode_it(k16 | kSplit | kSolidColour), -EBADMSG) << "a lone bit";
    }
    {
        Corrupt c;
        c.set_size(2, 0, 0);
        EXPECT_EQ(c.decode_it(), -EBADMSG) << "first sub-block a copy";
    }
    {
        Corrupt c;
        uint32_t off = load(c.buf.data() + 6 * 16, 4);
        store(c.buf.data() + 6 * 16, 4, off + 1);
        EXPECT_EQ(c.decode_it(k16 | kSplit | kSparse), -EBADMSG) << "SPARSE body off its slot";
    }
}

// With SPLIT the first eight sub-blocks must end before the second half begins.
TEST(AfbcDecode, RefusesAFirstHalfPastTheSplitPoint)
{
    LinearImage src = make_picture(fc("BG16"), 16, 16, 4);
    LinearImage out = LinearImage::make(fc("BG16"), 16, 16);
    std::vector<uint8_t> buf;
    ASSERT_EQ(encode(src.view(), fc("BG16"), k16 | kSplit, {}, buf), 0);
    uint32_t packed = 63 | 63 << 6 | 63 << 12 | 63 << 18;
    store(buf.data() + 4, 3, packed);
    store(buf.data() + 7, 3, packed); // 8 x 63 bytes against a 256-byte half
    std::string why;
    EXPECT_EQ(decode(buf, fc("BG16"), k16 | kSplit, {16, 16, {}}, out.mutable_view(), &why),
              -EBADMSG);
    EXPECT_NE(why.find("split point"), std::string::npos) << why;
}

TEST(AfbcDecode, RefusesPayloadsThatDoNotParse)
{
    // The flat top-right area codes sub-block 0 of superblock 3 as a short payload.
    Corrupt c;
    const uint8_t *h = c.buf.data() + 3 * 16;
    int s0 = h[4] & 63;
    ASSERT_GT(s0, 1);
    c.set_size(3, 0, s0 + 1);
    EXPECT_EQ(c.decode_it(), -EBADMSG) << "size larger than the coding";
    c.set_size(3, 0, s0 - 1);
    EXPECT_EQ(c.decode_it(), -EBADMSG) << "size smaller than the coding";
    c.set_size(3, 0, s0);
    ASSERT_EQ(c.decode_it(), 0);
    uint8_t *body = c.buf.data() + load(h, 4);
    body[0] = uint8_t((body[0] & 0xF0) | 13);
    EXPECT_EQ(c.decode_it(), -EBADMSG) << "mode 13";
}

namespace
{

// One BG16 16x16 superblock whose sub-block 0 is a hand-made payload and the other
// fifteen copies of it: R5 G6 B5, so the 12 mode bits leave padding in the last byte.
int decode_bg16_payload(const std::vector<uint8_t> &payload, Comps *first = nullptr)
{
    std::vector<uint8_t> buf(1024 + 512, 0); // 1024-byte header area, one 512-byte slot
    store(buf.data(), 4, 1024);
    store(buf.data() + 4, 3, uint32_t(payload.size())); // size of sub-block 0; the rest 0
    std::copy(payload.begin(), payload.end(), buf.begin() + 1024);
    LinearImage out = LinearImage::make(fc("BG16"), 16, 16);
    int r = decode(buf, fc("BG16"), k16, {16, 16, {}}, out.mutable_view());
    if (first)
        *first = get(out, 15, 15);
    return r;
}

// Fields least significant bit first, as the coding fills its bytes.
std::vector<uint8_t> bits_of(std::initializer_list<std::pair<uint32_t, int>> fields)
{
    std::vector<uint8_t> out;
    int at = 0;
    for (auto [v, n] : fields)
        for (int i = 0; i < n; ++i, ++at) {
            if (at % 8 == 0)
                out.push_back(0);
            out.back() |= uint8_t(((v >> i) & 1) << (at % 8));
        }
    return out;
}

} // namespace

TEST(AfbcDecode, RefusesNonZeroPaddingAndSamplesOutOfRange)
{
    // Modes 15, 15, 15 and R 1, G 2, B 3: 28 bits, 4 of padding.
    std::vector<uint8_t> flat = bits_of({{15, 4}, {15, 4}, {15, 4}, {1, 5}, {2, 6}, {3, 5}});
    ASSERT_EQ(flat.size(), 4u);
    Comps c{};
    EXPECT_EQ(decode_bg16_payload(flat, &c), 0);
    EXPECT_EQ(c, (Comps{1, 2, 3, 0}));
    flat[3] |= 0x80;
    EXPECT_EQ(decode_bg16_payload(flat), -EBADMSG) << "padding bit set";

    // R in mode 1: base, then one bit a sample; the last sample one above the base.
    auto ramp = [](uint32_t base) {
        return bits_of({{1, 4}, {15, 4}, {15, 4}, {base, 5}, {1u << 15, 16}, {2, 6}, {3, 5}});
    };
    EXPECT_EQ(decode_bg16_payload(ramp(30), &c), 0);
    EXPECT_EQ(c, (Comps{31, 2, 3, 0}));
    EXPECT_EQ(decode_bg16_payload(ramp(31)), -EBADMSG) << "R of 32 in 5 bits";
}

// Random damage never crashes the decoder or makes it read outside the buffer.
TEST(AfbcDecode, SurvivesRandomDamage)
{
    std::mt19937 rng(1234);
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        Corrupt c;
        int hits = 1 + int(rng() % 8);
        for (int i = 0; i < hits; ++i) {
            size_t at = round % 2 ? rng() % (64 * 16) : rng() % c.buf.size();
            c.buf[at] ^= uint8_t(1u << (rng() % 8));
        }
        size_t size = round % 5 == 0 ? 1024 + rng() % (c.buf.size() - 1024) : 0;
        int r = c.decode_it(round % 3 ? k16 | kSplit : k16 | kSplit | kSolidColour, size);
        ASSERT_TRUE(r == 0 || r == -EBADMSG) << r;
        refused += r != 0;
    }
    EXPECT_GT(refused, 100);
}

TEST(AfbcCodec, RefusesWhatTheCodingDoesNotTake)
{
    LinearImage src = make_picture(fc("AB24"), 32, 32, 2);
    LinearImage nv12 = make_picture(fc("NV12"), 32, 32, 2);
    std::vector<uint8_t> buf;
    std::string why;
    EXPECT_EQ(encode(src.view(), fc("AB24"), 0, {}, buf, {}, nullptr, &why), -EINVAL);
    EXPECT_EQ(encode(src.view(), fc("AB24"), k16 | (1ull << 7), {}, buf), -EINVAL) << "CBR";
    EXPECT_EQ(encode(src.view(), fc("AB24"), kModAfbc | 3, {}, buf), -EINVAL) << "64x4";
    EXPECT_EQ(encode(src.view(), fc("NV12"), k16, {}, buf), -EINVAL) << "linear-only fourcc";
    EXPECT_EQ(encode(src.view(), fc("BG24"), k16, {}, buf), -EINVAL) << "other components";
    EXPECT_EQ(encode(nv12.view(), fc("YU08"), k16 | kYtr, {}, buf), -EINVAL) << "YTR on YUV";
    EXPECT_EQ(encode(nv12.view(), fc("YU08"), k16, {1, 0, 0, 0}, buf), -EINVAL) << "odd crop";
    EXPECT_EQ(encode(src.view(), fc("AB24"), k16 | kSparse, {}, buf, {true}), -EINVAL);
    ImageView short_view = src.view();
    short_view.planes[0].size -= 1;
    EXPECT_EQ(encode(short_view, fc("AB24"), k16, {}, buf), -EINVAL) << "plane too small";
    std::vector<uint8_t> small(100);
    EXPECT_EQ(encode_into(src.view(), fc("AB24"), k16, {}, small), -ENOSPC);
    ASSERT_EQ(encode(src.view(), fc("AB24"), k16, {}, buf), 0);
    LinearImage tiny = LinearImage::make(fc("AB24"), 16, 16);
    EXPECT_EQ(decode(buf, fc("AB24"), k16, {32, 32, {}}, tiny.mutable_view()), -EINVAL);
}

namespace
{

// A solid-colour header holds the canonical components (Y, U, V bit by bit), so it
// shows which bits of a linear word the coder takes for which component:
// DRM's XVYU2101010 is X:Cr:Y:Cb 2:10:10:10, Cb in bits 0-9, Y 10-19, Cr 20-29.
TEST(Codec, Xv30WordIsDrmsCbYCr)
{
    const uint32_t y = 940, cb = 100, cr = 600;
    for (const char *afbc : {"XV30", "VU30"}) {
        SCOPED_TRACE(afbc);
        LinearImage img = LinearImage::make(fc("XV30"), 16, 16);
        ASSERT_FALSE(img.empty());
        const uint32_t word = cb | y << 10 | cr << 20;
        for (size_t i = 0; i < img.planes[0].size(); i += 4)
            std::memcpy(&img.planes[0][i], &word, 4);
        std::vector<uint8_t> out;
        ASSERT_EQ(encode(img.view(), fc(afbc), k16 | kSolidColour, {}, out), 0);
        // Three copies of each bit, Y, U, V at each level from bit 9 down.
        uint32_t got_y = 0, got_cb = 0, got_cr = 0;
        for (int level = 0; level < 10; ++level)
            for (int c = 0; c < 3; ++c) {
                const size_t bit = 32 + size_t(9 * level + 3 * c);
                const uint32_t b = (out[bit / 8] >> (bit % 8)) & 1;
                uint32_t &v = c == 0 ? got_y : c == 1 ? got_cb : got_cr;
                v |= b << (9 - level);
            }
        EXPECT_EQ(got_y, y);
        EXPECT_EQ(got_cb, cb);
        EXPECT_EQ(got_cr, cr);
        // And back into the same word.
        LinearImage back = LinearImage::make(fc("XV30"), 16, 16);
        ASSERT_EQ(decode(out, fc(afbc), k16 | kSolidColour, {16, 16, {}}, back.mutable_view()), 0);
        uint32_t got = 0;
        std::memcpy(&got, back.planes[0].data(), 4);
        EXPECT_EQ(got, word);
    }
}

} // namespace
