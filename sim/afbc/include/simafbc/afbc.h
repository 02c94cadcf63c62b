// The board's AFBC coding: sizes, encoder and decoder (see sim/afbc/FORMAT.md).
//
// The simulated display processor decodes AFBC layers with it, the simulated AEU
// encodes with it, and the payload generator makes the product's built-in images
// with it. It is written from the container rules and shares no code with the
// product's pixel-format module, so the two can disagree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace simafbc
{

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
std::string fourcc_name(uint32_t code);

// DRM format modifier, AFBC family.
constexpr uint64_t kModAfbc = 0x0800000000000000ull;
constexpr uint64_t kBlock16x16 = 1, kBlock32x8 = 2;
constexpr uint64_t kYtr = 1ull << 4, kSplit = 1ull << 5, kSparse = 1ull << 6, kTiled = 1ull << 8,
                   kSolidColour = 1ull << 9, kDoubleBody = 1ull << 10;

struct Crop {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The visible picture and where it sits in the allocated area.
struct Geometry {
    uint32_t width = 0, height = 0;
    Crop crop;
};

// Where everything of one AFBC buffer lies.
struct Layout {
    uint32_t fourcc = 0;
    uint64_t modifier = 0;
    uint32_t bpp = 0; // bits per pixel inside AFBC
    uint32_t sb_width = 0, sb_height = 0;
    uint32_t aligned_width = 0, aligned_height = 0;
    uint32_t blocks_x = 0, blocks_y = 0, blocks = 0;
    uint32_t header_bytes = 0; // the header area, rounded up to its alignment
    uint32_t slot_bytes = 0;   // space of one superblock body
    size_t size = 0;           // the whole buffer

    // Storage index of superblock (bx, by): its header is index x 16, its slot
    // header_bytes + index x slot_bytes.
    uint32_t index(uint32_t bx, uint32_t by) const;
    size_t header_offset(uint32_t bx, uint32_t by) const { return size_t(index(bx, by)) * 16; }
    size_t slot_offset(uint32_t bx, uint32_t by) const
    {
        return header_bytes + size_t(index(bx, by)) * slot_bytes;
    }
};

// 0, or -EINVAL for a fourcc, modifier or geometry the coding does not take.
int compute_layout(uint32_t fourcc, uint64_t modifier, const Geometry &g, Layout &out,
                   std::string *error = nullptr);

bool is_afbc_format(uint32_t fourcc);
// True when a linear image in `linear` holds the components of AFBC format `afbc`
// (for example "AR24" for "AB24", "NV12" or "YU12" for "YU08").
bool is_compatible(uint32_t linear, uint32_t afbc);

struct PlaneView {
    const uint8_t *data = nullptr;
    size_t pitch = 0;
    size_t size = 0;
};
struct ImageView {
    uint32_t fourcc = 0;
    uint32_t width = 0, height = 0;
    std::array<PlaneView, 3> planes{};
};
struct MutablePlane {
    uint8_t *data = nullptr;
    size_t pitch = 0;
    size_t size = 0;
};
struct MutableImageView {
    uint32_t fourcc = 0;
    uint32_t width = 0, height = 0;
    std::array<MutablePlane, 3> planes{};
};

// The tightly packed planes of a linear fourcc the library reads: per plane the bytes
// of a row and the rows. 0, or -EINVAL for another fourcc or an odd size of a
// subsampled format.
struct LinearLayout {
    uint32_t planes = 0;
    std::array<size_t, 3> pitch{};
    std::array<size_t, 3> rows{};
};
int linear_layout(uint32_t fourcc, uint32_t width, uint32_t height, LinearLayout &out);

// A linear image with tightly packed planes, for tools and tests.
struct LinearImage {
    uint32_t fourcc = 0;
    uint32_t width = 0, height = 0;
    std::array<std::vector<uint8_t>, 3> planes;
    std::array<size_t, 3> pitch{};

    // An all-zero image; an unknown linear fourcc or an odd size of a subsampled
    // format gives an image without planes.
    static LinearImage make(uint32_t fourcc, uint32_t width, uint32_t height);
    ImageView view() const;
    MutableImageView mutable_view();
    bool empty() const { return planes[0].empty(); }
};

struct EncodeOptions {
    // Bodies one after another from the end of the header array, instead of each
    // in its own slot. Not with kSparse.
    bool packed = false;
    // Superblocks of RGB formats that are not solid are stored plain (bit planes, most
    // significant first), never coded: what the AEU writes.
    bool plain_rgb = false;
};

// Encodes `src` (a linear image compatible with `fourcc`) into a whole AFBC buffer of
// Layout::size bytes. `used` gets the end of the last byte written (headers and
// bodies); everything else is zero. 0, or -EINVAL.
int encode(const ImageView &src, uint32_t fourcc, uint64_t modifier, const Crop &crop,
           std::vector<uint8_t> &out, const EncodeOptions &options = {}, size_t *used = nullptr,
           std::string *error = nullptr);
// The same into caller memory of at least Layout::size bytes (-ENOSPC otherwise).
int encode_into(const ImageView &src, uint32_t fourcc, uint64_t modifier, const Crop &crop,
                std::span<uint8_t> out, const EncodeOptions &options = {}, size_t *used = nullptr,
                std::string *error = nullptr);

// Decodes the visible picture of an AFBC buffer into `dst` (a linear image compatible
// with `fourcc`, at least g.width x g.height). The buffer is untrusted: a header that
// points outside it or does not parse gives -EBADMSG with the superblock named in
// `error`; bad arguments give -EINVAL. Only superblocks that hold visible pixels are read.
int decode(std::span<const uint8_t> afbc, uint32_t fourcc, uint64_t modifier, const Geometry &g,
           const MutableImageView &dst, std::string *error = nullptr);

} // namespace simafbc
