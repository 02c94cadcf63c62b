/*
 * Checks compressed output bytes against stored reference fragments. Each compare() walks its own
 * reference format, lays the stored bytes at their places in the destination plane through a
 * Tally, and turns the counts of compared and differing bytes into 0 for a match or 1. The image
 * classes differ in how a reference is encoded and how much difference they accept. The references
 * are viewed and not copied, so their arrays must outlive the image objects defined at the end.
 */
#include "AfbcImage.h"

#include "AfbcReferenceData.h"
#include "ZelvanAeuBuf.h"
#include "zelvandp_test_common_afbc_images.h"

#include <new>
#include <vector>

namespace
{

// Assembles a little-endian number byte by byte, so record fields need no alignment.
uint32_t le(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Counts compared and differing bytes of runs laid against a plane of `size` bytes.
struct Tally {
    const uint8_t *data;
    uint32_t size;
    uint64_t compared = 0, differing = 0;

    void run(uint64_t place, const uint8_t *ref, uint32_t len)
    {
        // The bounds test comes first and short-circuits, so a byte beyond the plane counts as
        // differing without being read. `place` is 64 bits wide so that adding i cannot wrap back
        // into range.
        for (uint32_t i = 0; i < len; ++i, ++compared)
            differing += place + i >= size || data[place + i] != ref[i];
    }
    bool below(float share) const
    {
        // An empty tally never passes, which also avoids dividing by zero. The limit itself fails:
        // with 64 bytes and a share of 0.065, 4 differing bytes pass (0.0625) and 5 do not
        // (0.078).
        return compared != 0 && float(differing) / float(compared) < share;
    }
};

} // namespace

AfbcImage::AfbcImage(int w, int h, int fmt, const uint8_t *data, uint32_t size, bool yuvTrans,
                     bool blkSplit)
    : width(w), height(h), format(fmt), yuvTransform(yuvTrans), blockSplit(blkSplit),
      imageData(data), imageSize(size)
{
}

int AfbcImage::compare(const uint8_t *data, uint32_t size)
{
    Tally t{data, size};
    // A null reference leaves the tally empty and so reports a mismatch. Both getters are virtual,
    // which lets AfbcRleImage reuse this method with unpacked data.
    if (const uint8_t *ref = getImageData())
        t.run(0, ref, getImageSize());
    return t.below(0.065f) ? 0 : 1;
}

AfbcBodyImage::AfbcBodyImage(int w, int h, int fmt, const uint8_t *data, uint32_t size,
                             bool yuvTrans, bool blkSplit)
    : AfbcImage(w, h, fmt, nullptr, 0, yuvTrans, blkSplit), bodyAddr(data), bodySize(size)
{
}

int AfbcBodyImage::compare(const uint8_t *data, uint32_t size)
{
    Tally t{data, size};
    for (uint32_t at = 0; at + 4 <= bodySize;) {
        const uint32_t len = le(bodyAddr + at, 2), count = le(bodyAddr + at + 2, 2);
        // The data follows the list of places and is stored once for all of them. With len 16 and
        // count 2 it starts at at + 12, and the next record at at + 28.
        const uint32_t dataAt = at + 4 + 4 * count;
        // The places lie before the data, so this one test covers reading both.
        if (dataAt + len > bodySize)
            return 1; // a record that runs past the reference is no reference
        for (uint32_t k = 0; k < count; ++k)
            t.run(le(bodyAddr + at + 4 + 4 * k, 4), bodyAddr + dataAt, len);
        at = dataAt + len;
    }
    return t.below(0.11f) ? 0 : 1;
}

int AfbcBodyRepeatGroupImage::compare(const uint8_t *data, uint32_t size)
{
    Tally t{data, size};
    for (uint32_t at = 0; at + 2 <= bodySize;) {
        const uint32_t head = le(bodyAddr + at, 2);
        // The top bit tells the record kinds apart, which limits len to 0x7FFF. A head of 0x8010
        // is a direct record of 16 data bytes, 22 bytes in all.
        if (head & 0x8000) {
            const uint32_t len = head & 0x7FFF;
            if (at + 6 + len > bodySize)
                return 1;
            t.run(le(bodyAddr + at + 2, 4), bodyAddr + at + 6, len);
            at += 6 + len;
            continue;
        }
        // The loop condition only vouches for the head; the group count needs two more bytes.
        if (at + 4 > bodySize)
            return 1;
        const uint32_t groups = le(bodyAddr + at + 2, 2);
        const uint32_t dataAt = at + 4 + 6 * groups;
        if (dataAt + head > bodySize)
            return 1;
        for (uint32_t g = 0; g < groups; ++g) {
            const uint32_t repeat = le(bodyAddr + at + 4 + 6 * g, 2);
            const uint64_t place = le(bodyAddr + at + 6 + 6 * g, 4);
            // Copies lie back to back: len 16, repeat 3 and place 0x400 check 0x400, 0x410 and
            // 0x420.
            for (uint32_t k = 0; k < repeat; ++k)
                t.run(place + uint64_t(k) * head, bodyAddr + dataAt, head);
        }
        at = dataAt + head;
    }
    // No tolerance here, unlike the other references, but something must have been compared.
    return t.compared != 0 && t.differing == 0 ? 0 : 1;
}

AfbcRleImage::AfbcRleImage(int w, int h, int fmt, const uint8_t *rle, uint32_t size, bool yuvTrans,
                           bool blkSplit)
    : AfbcImage(w, h, fmt, nullptr, 0, yuvTrans, blkSplit), rleData(rle), rleSize(size)
{
}

uint32_t AfbcRleImage::getImageSize()
{
    // A size of 0, as set by the constructor, means not measured yet; a nonzero result is kept for
    // later calls.
    if (imageSize == 0 && rleData != nullptr) {
        // The unpacked length is known only by unpacking, into a scratch area of 1 MiB.
        std::vector<uint8_t> scratch(0x100000);
        // The decoder gets the address of a copy, so rleData still points at the start for the
        // second decode in getImageData.
        const uint8_t *in = rleData;
        imageSize = uint32_t(zelvandp_test_common_rle_decode(&in, rleSize, scratch.data(), scratch.size()));
    }
    return imageSize;
}

const uint8_t *AfbcRleImage::getImageData()
{
    if (decoded)
        return decoded.get();
    const uint32_t size = getImageSize();
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    const uint8_t *in = rleData;
    // A failed allocation, a null source and a wrong length all end in the same throw, and
    // `decoded` stays empty.
    if (!out || rleData == nullptr ||
        zelvandp_test_common_rle_decode(&in, rleSize, out.get(), size) != size)
        throw "Uncompress rle image failed";
    decoded = std::move(out);
    return decoded.get();
}

// sizeof needs name##Data to be a true array; a pointer would give the pointer's size.
#define AEU_REFERENCE(Class, name, fourcc)                                                         \
    Class name(32, 32, int(aeuFourcc(fourcc)), name##Data, sizeof name##Data, false, false)

AEU_REFERENCE(AfbcBodyImage, afbRG24Quad32x32, "RG24");
AEU_REFERENCE(AfbcBodyImage, afbRA30Quad32x32, "RA30");
AEU_REFERENCE(AfbcBodyImage, afbRA24Quad32x32, "RA24");
AEU_REFERENCE(AfbcBodyImage, afbRA15Quad32x32, "RA15");
AEU_REFERENCE(AfbcBodyImage, afbRG16Quad32x32, "RG16");
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbNV12Quad32x32, "NV12");
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbP10Quad32x32, "P010");
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbYUYVQuad32x32, "YUYV");
// Despite Rle in the names, these inherit the base compare: their bytes are laid flat from offset
// 0 and not unpacked.
AEU_REFERENCE(AfbcSolidHdrRleImage, afbRleRG16TileSolidQuad32x32, "RG16");
AEU_REFERENCE(AfbcSolidHdrRleImage, afbRleRA30TileSolidQuad32x32, "RA30");
AEU_REFERENCE(AfbcSolidHdrRleImage, afbRleRG24TileSolidQuad32x32, "RG24");
AEU_REFERENCE(AfbcSolidHdrRleImage, afbRleRA24TileSolidQuad32x32, "RA24");
AEU_REFERENCE(AfbcSolidHdrRleImage, afbRleRA15TileSolidQuad32x32, "RA15");
// The format is that of the source picture; allocBuf gives an NV12 destination the fourcc YU08.
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbRleNV12TileQuad32x32, "NV12");
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbRleP10TileQuad32x32, "P010");
AEU_REFERENCE(AfbcBodyRepeatGroupImage, afbRleYUYVTileQuad32x32, "YUYV");
