// Pixel access checked byte for byte against the DRM fourcc layouts.
//
// Packed formats: the expected word is built from the layout comment of the DRM
// fourcc header, quoted in the table below and parsed here, so no expectation comes
// from the library's own table. YUV formats: the bytes are written out by hand
// from the same header's plane descriptions.
#include "pixels_fixture.h"
#include "zelvandp_test_common_pixel_access.h"

#include <gtest/gtest.h>

#include <sstream>

using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;
using zdp_selftest::px;

namespace
{

// A distinct 10-bit value per component, so a swapped field shows.
constexpr zelvandp_test_pixel kValue = {{0x2A5, 0x15A, 0x3C3, 0x2D9}};

// A packed format and the layout text from which parse_layout() and expected_for() work out its
// expected bytes. Adding a row to kPacked covers a format in both the layout test and the fill
// test.
struct PackedRow {
    uint32_t format;
    // Bit range, field names and optional field widths, separated by blanks, with the most
    // significant field first.
    const char *drm_layout; // the DRM header's comment
};

// The comment's fields, most significant first, with their widths.
struct Field {
    std::string name;
    int bits;
};

// Splits a layout text into fields and passes the pixel size out through total_bits. "[31:0]
// A:R:G:B 2:10:10:10" gives 32 bits and the fields A 2, R 10, G 10, B 10.
std::vector<Field> parse_layout(const std::string &layout, int &total_bits)
{
    std::istringstream in(layout);
    std::string range, names, widths;
    in >> range >> names >> widths;
    // Takes the digits between the bracket and the colon: "[31:0]" yields 31, and the highest bit
    // number plus one is the size, 32.
    total_bits = std::stoi(range.substr(1, range.find(':') - 1)) + 1;
    std::vector<Field> fields;
    std::stringstream ns(names);
    for (std::string n; std::getline(ns, n, ':');)
        fields.push_back({n, 0});
    // Without a width list the bits are shared equally: "[23:0] R:G:B" gives 24 / 3 = 8 each. The
    // string is empty when the third extraction finds nothing, so that is tested before its first
    // character.
    if (widths.empty() || widths[0] < '0' || widths[0] > '9') {
        for (Field &f : fields)
            f.bits = total_bits / int(fields.size());
    } else {
        std::stringstream ws(widths);
        size_t i = 0;
        // The bound on i ignores surplus widths; a field without a width would keep 0 bits.
        for (std::string w; std::getline(ws, w, ':') && i < fields.size(); ++i)
            fields[i].bits = std::stoi(w);
    }
    return fields;
}

// Test-pixel component of a DRM channel name; -1 for padding.
int component_of(const std::string &name, uint32_t format)
{
    // Must come before the general "R" case below, which would put the value in component 0.
    if (format == DRM_FORMAT_R8 && name == "R")
        return 3; // the single 8-bit value travels in the fourth component
    if (name == "R" || name == "Y")
        return 0;
    if (name == "G" || name == "Cb")
        return 1;
    if (name == "B" || name == "Cr")
        return 2;
    if (name == "A")
        return 3;
    return -1;
}

// What one pixel should look like after a write: the packed word, how many bytes of it are stored,
// and the value a read should return once the bits the format can't hold are gone.
struct Expected {
    uint32_t word = 0;
    int bytes = 0;
    zelvandp_test_pixel read{};
};

// Walks the fields from the top bit down and places each component's highest bits. For ARGB2101010
// and kValue, alpha 0x2D9 >> 8 = 2 lands at bit 30, red 0x2A5 at bit 20, green 0x15A at bit 10 and
// blue 0x3C3 at bit 0; alpha reads back as 2 << 8 = 0x200.
Expected expected_for(const PackedRow &row, zelvandp_test_pixel v)
{
    Expected e;
    int total = 0;
    const auto fields = parse_layout(row.drm_layout, total);
    int pos = total;
    for (const Field &f : fields) {
        // Lowered before padding is skipped, because padding takes up bits too: in XRGB8888 the x
        // field moves pos to 24, so red lands at 16.
        pos -= f.bits;
        const int c = component_of(f.name, row.format);
        if (c < 0)
            continue;
        // Keeps the top bits of the 10-bit value: for a 5-bit field 0x2A5 >> 5 = 0x15, which reads
        // back as 0x2A0. Fields must not be wider than 10 bits, or the shift count would be
        // negative.
        const uint32_t raw = uint32_t(v.comp[c] & 1023) >> (10 - f.bits);
        e.word |= raw << pos;
        e.read.comp[c] = uint16_t(raw << (10 - f.bits));
    }
    e.bytes = total / 8;
    return e;
}

const PackedRow kPacked[] = {
    {DRM_FORMAT_ARGB2101010, "[31:0] A:R:G:B 2:10:10:10"},
    {DRM_FORMAT_ABGR2101010, "[31:0] A:B:G:R 2:10:10:10"},
    {DRM_FORMAT_RGBA1010102, "[31:0] R:G:B:A 10:10:10:2"},
    {DRM_FORMAT_BGRA1010102, "[31:0] B:G:R:A 10:10:10:2"},
    {DRM_FORMAT_ARGB8888, "[31:0] A:R:G:B 8:8:8:8"},
    {DRM_FORMAT_ABGR8888, "[31:0] A:B:G:R 8:8:8:8"},
    {DRM_FORMAT_RGBA8888, "[31:0] R:G:B:A 8:8:8:8"},
    {DRM_FORMAT_BGRA8888, "[31:0] B:G:R:A 8:8:8:8"},
    {DRM_FORMAT_XRGB8888, "[31:0] x:R:G:B 8:8:8:8"},
    {DRM_FORMAT_XBGR8888, "[31:0] x:B:G:R 8:8:8:8"},
    {DRM_FORMAT_RGBX8888, "[31:0] R:G:B:x 8:8:8:8"},
    {DRM_FORMAT_BGRX8888, "[31:0] B:G:R:x 8:8:8:8"},
    {DRM_FORMAT_RGB888, "[23:0] R:G:B"},
    {DRM_FORMAT_BGR888, "[23:0] B:G:R"},
    {DRM_FORMAT_R8, "[7:0] R"},
    {DRM_FORMAT_RGBA5551, "[15:0] R:G:B:A 5:5:5:1"},
    {DRM_FORMAT_ABGR1555, "[15:0] A:B:G:R 1:5:5:5"},
    {DRM_FORMAT_RGB565, "[15:0] R:G:B 5:6:5"},
    {DRM_FORMAT_BGR565, "[15:0] B:G:R 5:6:5"},
    {DRM_FORMAT_XYUV8888, "[31:0] X:Y:Cb:Cr 8:8:8:8"},
    {DRM_FORMAT_XVYU2101010, "[31:0] X:Cr:Y:Cb 2:10:10:10"},
};

// A fourcc keeps its first character in the lowest byte.
std::string name_of(uint32_t f)
{
    return std::string{char(f), char(f >> 8), char(f >> 16), char(f >> 24)};
}

class PixelAccess : public PixelsTest
{
  protected:
    // A mapped buffer with every byte 0xEE, and its context.
    struct Mapped {
        zelvandp_test_buffer tbuf{};
        std::unique_ptr<Mapping> map;
        // The destructor body runs before the members are destroyed, so the context goes while the
        // buffer is still mapped.
        ~Mapped() { zelvandp_pixel_access_ctx_delete(tbuf.ctx); }
    };

    // Order matters here. The mapping comes first because the fill needs the planes' vaddr, and
    // the descriptor is copied after it so that the copy carries those addresses. The context is
    // built on the copy inside the heap object, whose address stays the same when the unique_ptr
    // is returned.
    std::unique_ptr<Mapped> mapped(uint32_t w, uint32_t h, uint32_t format)
    {
        auto m = std::make_unique<Mapped>();
        zelvandp_buffer &b = make_buffer(w, h, format);
        m->map = std::make_unique<Mapping>(kfix.alloc, b);
        for (uint32_t i = 0; i < b.n_planes; ++i)
            std::memset(b.planes[i].vaddr, 0xEE, b.planes[i].size);
        m->tbuf.buf = b;
        m->tbuf.ctx = zelvandp_pixel_access_ctx_new(&m->tbuf.buf);
        // A function that returns a value can't use ASSERT, so a missing context is recorded and
        // the object returned anyway; the loops over format tables check ctx and move on.
        EXPECT_NE(m->tbuf.ctx, nullptr) << name_of(format);
        return m;
    }

    // Address of a byte in a plane. The column is given in bytes, not pixels, and the row counts
    // lines of that plane, so callers scale both for subsampled chroma.
    static uint8_t *at(zelvandp_test_buffer &t, int plane, uint32_t x_bytes, uint32_t row)
    {
        return static_cast<uint8_t *>(t.buf.planes[plane].vaddr) + t.buf.planes[plane].offset +
               size_t(t.buf.planes[plane].pitch) * row + x_bytes;
    }

    static zelvandp_test_pixel read(zelvandp_test_buffer &t, uint32_t x, uint32_t y)
    {
        zelvandp_test_pixel p{};
        zelvandp_pixel_access_get_pixel(&t, x, y, &p);
        return p;
    }
};

// Writes the centre of a 3 x 3 buffer, so there is a neighbour on each side to catch a write that
// is too wide or on the wrong row.
TEST_F(PixelAccess, PackedFormatsStoreTheDrmLayout)
{
    for (const PackedRow &row : kPacked) {
        SCOPED_TRACE(name_of(row.format));
        const Expected e = expected_for(row, kValue);
        auto m = mapped(3, 3, row.format);
        if (!m->tbuf.ctx)
            continue;
        zelvandp_pixel_access_set_pixel(&m->tbuf, 1, 1, kValue);
        const uint8_t *p = at(m->tbuf, 0, 1 * uint32_t(e.bytes), 1);
        // The word is stored lowest byte first; 24-bit formats compare three bytes and R8 one.
        for (int i = 0; i < e.bytes; ++i)
            EXPECT_EQ(p[i], uint8_t(e.word >> (8 * i))) << "byte " << i;
        // The neighbours and the rest of the row keep their bytes.
        EXPECT_EQ(p[-1], 0xEE);
        EXPECT_EQ(p[e.bytes], 0xEE);
        EXPECT_EQ(*at(m->tbuf, 0, 1 * uint32_t(e.bytes), 0), 0xEE);
        EXPECT_EQ(*at(m->tbuf, 0, 1 * uint32_t(e.bytes), 2), 0xEE);
        EXPECT_EQ(read(m->tbuf, 1, 1), e.read);
    }
}

TEST_F(PixelAccess, PackedWritesUseOnlyTheLowTenBits)
{
    auto m = mapped(2, 1, DRM_FORMAT_ARGB2101010);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 0, 0, {{0x7FF, 0x400, 0x401, 0x7}});
    // R 0x3FF, G 0, B 1, A 3 >> 8 = 0: A:R:G:B 2:10:10:10
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(at(m->tbuf, 0, 0, 0)), 0x3FFu << 20 | 1u);
    // Pixel 1 was never written and still holds the 0xEE fill, so a write that spilled into it
    // would make the two equal.
    EXPECT_NE(read(m->tbuf, 1, 0), read(m->tbuf, 0, 0));
}

TEST_F(PixelAccess, XChannelIsWrittenZeroAndReadsZero)
{
    auto m = mapped(1, 1, DRM_FORMAT_XRGB8888);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 0, 0, {{1023, 1023, 1023, 1023}});
    // Byte 3 is the x channel. It held 0xEE before, so zero shows that the write cleared it
    // instead of leaving it alone.
    EXPECT_EQ(at(m->tbuf, 0, 3, 0)[0], 0x00);
    EXPECT_EQ(read(m->tbuf, 0, 0).comp[3], 0);
}

TEST_F(PixelAccess, PackedYuv422KeepsChromaOfEvenColumns)
{
    // YUYV: [31:0] Cr0:Y1:Cb0:Y0, UYVY: [31:0] Y1:Cr0:Y0:Cb0.
    struct Row {
        uint32_t format;
        // Byte offsets of the samples within the four bytes shared by two neighbouring pixels.
        int y0, cb, y1, cr;
    };
    for (const Row &r : {Row{DRM_FORMAT_YUYV, 0, 1, 2, 3}, Row{DRM_FORMAT_UYVY, 1, 0, 3, 2}}) {
        SCOPED_TRACE(name_of(r.format));
        auto m = mapped(4, 2, r.format);
        zelvandp_pixel_access_set_pixel(&m->tbuf, 2, 1, {{0x200, 0x104, 0x3F8, 0}});
        // The odd column passes full-scale chroma, which would show up as 0xFF if it were stored.
        zelvandp_pixel_access_set_pixel(&m->tbuf, 3, 1, {{0x2FC, 0x3FF, 0x3FF, 0}});
        // Columns 2 and 3 share the four bytes that start at 2 x 2 = 4. Samples keep their top 8
        // bits: 0x200 >> 2 = 0x80, 0x104 >> 2 = 0x41.
        const uint8_t *p = at(m->tbuf, 0, 4, 1);
        EXPECT_EQ(p[r.y0], 0x80);
        EXPECT_EQ(p[r.cb], 0x41);
        EXPECT_EQ(p[r.cr], 0xFE);
        EXPECT_EQ(p[r.y1], 0xBF); // the odd pixel left chroma alone
        EXPECT_EQ(read(m->tbuf, 2, 1), px(0x200, 0x104, 0x3F8, 0));
        EXPECT_EQ(read(m->tbuf, 3, 1), px(0x2FC, 0, 0, 0));
        EXPECT_EQ(at(m->tbuf, 0, 0, 1)[0], 0xEE);
    }
}

TEST_F(PixelAccess, TwoAndThreePlaneYuvPlaceChromaPerDrm)
{
    // NV12: Cb:Cr plane [15:0] Cr:Cb; NV21 [15:0] Cb:Cr; YU12 planes Y, Cb, Cr;
    // YV12 planes Y, Cr, Cb.
    struct Row {
        uint32_t format;
        // Plane and byte position of each chroma sample, and the bytes from one chroma position to
        // the next: 2 where Cb and Cr are interleaved, 1 where each has its own plane.
        int cb_plane, cb_byte, cr_plane, cr_byte, chroma_cpp;
    };
    const Row rows[] = {
        {DRM_FORMAT_NV12, 1, 0, 1, 1, 2},
        {DRM_FORMAT_NV21, 1, 1, 1, 0, 2},
        {DRM_FORMAT_YUV420, 1, 0, 2, 0, 1},
        {DRM_FORMAT_YVU420, 2, 0, 1, 0, 1},
    };
    const zelvandp_test_pixel v = {{0x1F8, 0x0CC, 0x334, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(name_of(r.format));
        auto m = mapped(8, 6, r.format);
        if (!m->tbuf.ctx)
            continue;
        zelvandp_pixel_access_set_pixel(&m->tbuf, 4, 2, v);
        EXPECT_EQ(*at(m->tbuf, 0, 4, 2), 0x7E);
        // Chroma is halved both ways, so pixel (4,2) uses chroma sample 2 of row 1. NV12 keeps its
        // Cr at byte 2 x 2 + 1 = 5; the stored value is 0x0CC >> 2 = 0x33 for Cb and 0x334 >> 2 =
        // 0xCD for Cr.
        EXPECT_EQ(*at(m->tbuf, r.cb_plane, 2 * uint32_t(r.chroma_cpp) + uint32_t(r.cb_byte), 1), 0x33);
        EXPECT_EQ(*at(m->tbuf, r.cr_plane, 2 * uint32_t(r.chroma_cpp) + uint32_t(r.cr_byte), 1), 0xCD);
        // Off the grid only luma changes, and chroma reads 0.
        zelvandp_pixel_access_set_pixel(&m->tbuf, 5, 3, {{0x100, 0, 0, 0}});
        EXPECT_EQ(*at(m->tbuf, 0, 5, 3), 0x40);
        EXPECT_EQ(read(m->tbuf, 5, 3), px(0x100, 0, 0, 0));
        // Pixels (4,2) and (5,3) share one chroma sample, so this also shows that the second
        // write, with zero chroma, didn't erase it.
        EXPECT_EQ(read(m->tbuf, 4, 2), px(0x1F8, 0x0CC, 0x334, 0));
    }
}

TEST_F(PixelAccess, P010StoresMostSignificantBitAligned)
{
    // Y [15:0] Y:x 10:6; CbCr [31:0] Cr:x:Cb:x 10:6:10:6.
    auto m = mapped(4, 4, DRM_FORMAT_P010);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 2, 2, {{0x2A5, 0x15A, 0x3C3, 0}});
    const uint8_t *y = at(m->tbuf, 0, 4, 2);
    // The 10 bits sit at the top of a 16-bit little-endian word: 0x2A5 << 6 = 0xA940, stored as
    // 0x40 then 0xA9.
    EXPECT_EQ(y[0], uint8_t(0x2A5 << 6));
    EXPECT_EQ(y[1], uint8_t(0x2A5 >> 2));
    // Chroma sample 1 of row 1; a Cb and Cr pair takes 4 bytes, hence offset 4.
    const uint8_t *c = at(m->tbuf, 1, 4, 1);
    EXPECT_EQ(c[0] | c[1] << 8, 0x15A << 6);
    EXPECT_EQ(c[2] | c[3] << 8, 0x3C3 << 6);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 3, 2, {{0x001, 0x3FF, 0x3FF, 0}});
    EXPECT_EQ(c[0] | c[1] << 8, 0x15A << 6);
    EXPECT_EQ(read(m->tbuf, 2, 2), px(0x2A5, 0x15A, 0x3C3, 0));
    EXPECT_EQ(read(m->tbuf, 3, 2), px(0x001, 0, 0, 0));
}

// X0L2 [63:0] X3:X2:Y3:Cr0:Y2:X1:X0:Y1:Cb0:Y0 1:1:10:10:10:1:1:10:10:10; X0L0 the same
// with 8-bit samples in the top bits of each 10-bit field.
TEST_F(PixelAccess, TwoByTwoBlocksHoldFourLumaOneChromaAndFlags)
{
    auto m = mapped(4, 4, DRM_FORMAT_X0L2);
    // A block takes 8 bytes and covers two pixel rows, so the second row of blocks starts two
    // pitches down.
    auto *block = at(m->tbuf, 0, 8, 2); // block (1, 1): pixels x 2-3, y 2-3
    // The 0xEE fill already has the flag bits set, so the block is cleared to let the flags come
    // from the writes.
    std::memset(block, 0, 8);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 2, 2, {{0x111, 0x222, 0x333, 0}});
    zelvandp_pixel_access_set_pixel(&m->tbuf, 3, 2, {{0x044, 0x3FF, 0x3FF, 0}});
    zelvandp_pixel_access_set_pixel(&m->tbuf, 2, 3, {{0x055, 0x3FF, 0x3FF, 0}});
    zelvandp_pixel_access_set_pixel(&m->tbuf, 3, 3, {{0x3EE, 0x3FF, 0x3FF, 0}});
    uint64_t word = 0;
    std::memcpy(&word, block, 8);
    // Every pixel of the block was written, so all four flags are set.
    const uint64_t want = uint64_t(0x111) | uint64_t(0x222) << 10 | uint64_t(0x044) << 20 |
                          uint64_t(3) << 30 | uint64_t(0x055) << 32 | uint64_t(0x333) << 42 |
                          uint64_t(0x3EE) << 52 | uint64_t(3) << 62;
    EXPECT_EQ(word, want) << std::hex << word;
    // A set flag reads back as a full fourth component, 1023, although 0 was passed when writing.
    EXPECT_EQ(read(m->tbuf, 2, 2), px(0x111, 0x222, 0x333, 1023));
    EXPECT_EQ(read(m->tbuf, 3, 3), px(0x3EE, 0, 0, 1023));
    // Rows 0 and 2 are different blocks.
    EXPECT_EQ(*at(m->tbuf, 0, 8, 0), 0xEE);
}

TEST_F(PixelAccess, BlockFlagsFollowTheirPixel)
{
    // Flags: (0,0) bit 30, (0,1) bit 31, (1,0) bit 62, (1,1) bit 63.
    const struct {
        uint32_t x, y;
        int bit;
    } rows[] = {{0, 0, 30}, {0, 1, 31}, {1, 0, 62}, {1, 1, 63}};
    for (const auto &r : rows) {
        auto m = mapped(2, 2, DRM_FORMAT_X0L2);
        std::memset(at(m->tbuf, 0, 0, 0), 0, 8);
        // All components are zero, so the pixel's flag is the only bit that can appear in the
        // cleared block.
        zelvandp_pixel_access_set_pixel(&m->tbuf, r.x, r.y, {{0, 0, 0, 0}});
        uint64_t word = 0;
        std::memcpy(&word, at(m->tbuf, 0, 0, 0), 8);
        EXPECT_EQ(word, uint64_t(1) << r.bit) << r.x << "," << r.y;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                EXPECT_EQ(read(m->tbuf, x, y).comp[3], x == r.x && y == r.y ? 1023 : 0);
    }
}

TEST_F(PixelAccess, X0L0DropsTheTwoLowBits)
{
    auto m = mapped(2, 2, DRM_FORMAT_X0L0);
    zelvandp_pixel_access_set_pixel(&m->tbuf, 0, 0, {{0x2A7, 0x15B, 0x3C2, 0}});
    uint64_t word = 0;
    std::memcpy(&word, at(m->tbuf, 0, 0, 0), 8);
    // Each sample loses its two low bits: 0x2A7 becomes 0x2A4, 0x15B becomes 0x158 and 0x3C2
    // becomes 0x3C0.
    EXPECT_EQ(word & 0x3FF, 0x2A4u);
    EXPECT_EQ(word >> 10 & 0x3FF, 0x158u);
    EXPECT_EQ(word >> 42 & 0x3FF, 0x3C0u);
    // The flag reads as 1020 here, not the 1023 of X0L2: full scale in 8 bits, 255 << 2.
    EXPECT_EQ(read(m->tbuf, 0, 0), px(0x2A4, 0x158, 0x3C0, 1020));
}

TEST_F(PixelAccess, FormatsWithoutPixelAccessGetNoContext)
{
    struct Row {
        uint32_t format, flags;
    };
    const Row rows[] = {
        {DRM_FORMAT_RGB332, 0},       // RGB8: an RGB format outside the table
        {DRM_FORMAT_VUY888, 0},       // exists only inside AFBC
        {DRM_FORMAT_ABGR8888, 0x1},   // AFBC data
        {DRM_FORMAT_NV12, 0x1},       // AFBC data
        {DRM_FORMAT_XRGB2101010, 0},  // not in the table
        {DRM_FORMAT_YVYU, 0},         // not a YUV format of the display processor
    };
    for (const Row &r : rows) {
        zelvandp_buffer b{};
        buffer_init(&b, 16, 16, r.format, r.flags);
        b.n_planes = 1;
        EXPECT_EQ(zelvandp_pixel_access_ctx_new(&b), nullptr) << name_of(r.format);
    }
    zelvandp_buffer nv12{};
    buffer_init(&nv12, 16, 16, DRM_FORMAT_NV12, 0);
    // NV12 without flags does get a context in the tests above, so the plane count of 4 is what
    // has to cause the refusal.
    nv12.n_planes = 4;
    EXPECT_EQ(zelvandp_pixel_access_ctx_new(&nv12), nullptr);
}

// Every class: a fill changes exactly the rectangle (as pixel writes would), and a
// fill of zero width or height changes nothing.
TEST_F(PixelAccess, FillsWriteExactlyTheRectangle)
{
    std::vector<uint32_t> formats;
    for (const PackedRow &r : kPacked)
        formats.push_back(r.format);
    for (uint32_t f : {DRM_FORMAT_YUYV, DRM_FORMAT_UYVY, DRM_FORMAT_NV12, DRM_FORMAT_YUV420,
                       DRM_FORMAT_P010, DRM_FORMAT_X0L2, DRM_FORMAT_X0L0})
        formats.push_back(f);
    const zelvandp_test_pixel v = {{0x2A8, 0x158, 0x3C0, 0x2D8}};
    for (uint32_t f : formats) {
        SCOPED_TRACE(name_of(f));
        auto filled = mapped(10, 8, f);
        auto drawn = mapped(10, 8, f);
        zelvandp_test_rect r{};
        // Top 2, left 4, 4 x 4 pixels: the even edges make it cover whole chroma samples and whole
        // 2 x 2 blocks.
        test_rect_set(&r, 2, 4, 4, 4);
        zelvandp_pixel_access_fillrect(&filled->tbuf, r, v);
        for (uint32_t y = r.top; y < r.top + r.height; ++y)
            for (uint32_t x = r.left; x < r.left + r.width; ++x)
                zelvandp_pixel_access_set_pixel(&drawn->tbuf, x, y, v);
        // Both buffers started as 0xEE and whole planes are compared, so a fill that writes
        // outside the rectangle fails as well as one that misses part of it.
        for (uint32_t i = 0; i < filled->tbuf.buf.n_planes; ++i)
            EXPECT_EQ(std::memcmp(filled->tbuf.buf.planes[i].vaddr, drawn->tbuf.buf.planes[i].vaddr,
                                  filled->tbuf.buf.planes[i].size),
                      0)
                << "plane " << i;

        auto untouched = mapped(10, 8, f);
        // First zero height, then zero width, on the same buffer; afterwards each byte must still
        // be 0xEE.
        test_rect_set(&r, 2, 4, 4, 0);
        zelvandp_pixel_access_fillrect(&untouched->tbuf, r, v);
        test_rect_set(&r, 2, 4, 0, 4);
        zelvandp_pixel_access_fillrect(&untouched->tbuf, r, v);
        for (uint32_t i = 0; i < untouched->tbuf.buf.n_planes; ++i) {
            const auto *p = static_cast<const uint8_t *>(untouched->tbuf.buf.planes[i].vaddr);
            EXPECT_EQ(std::count(p, p + untouched->tbuf.buf.planes[i].size, 0xEE),
                      untouched->tbuf.buf.planes[i].size);
        }
    }
}

// Arguments are source depth, target depth and value. Widening only shifts, so 0xFF from 8 to 10
// bits is 0x3FC, not 0x3FF, and 0x1F from 5 to 6 bits is 0x3E. With equal depths, bits above the
// depth are dropped: 0x1FF becomes 0xFF.
TEST(PixelAccessDepth, ShiftsAndMasks)
{
    EXPECT_EQ(zelvandp_pixel_access_depth_convert(8, 10, 0xFF), 0x3FCu);
    EXPECT_EQ(zelvandp_pixel_access_depth_convert(10, 8, 0x3FF), 0xFFu);
    EXPECT_EQ(zelvandp_pixel_access_depth_convert(8, 8, 0x1FF), 0xFFu);
    EXPECT_EQ(zelvandp_pixel_access_depth_convert(5, 6, 0x1F), 0x3Eu);
}

} // namespace
