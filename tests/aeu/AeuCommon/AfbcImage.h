// Reference fragments of the AEU's AFBC output and how a destination buffer is
// checked against them. Every comparison is told the size of the mapped plane:
// reference bytes that would lie beyond it count as differing.
#pragma once

#include <cstdint>
#include <memory>

class AfbcImage
{
public:
    AfbcImage(int w, int h, int fmt, const uint8_t *data, uint32_t size, bool yuvTrans,
              bool blkSplit);
    virtual ~AfbcImage() = default;
    AfbcImage(const AfbcImage &) = delete;
    AfbcImage &operator=(const AfbcImage &) = delete;

    virtual const uint8_t *getImageData() { return imageData; }
    virtual uint32_t getImageSize() { return imageSize; }
    // 0 when `data` (the start of plane 0, `size` bytes) matches, else 1. Flat
    // references match with fewer than 6.5 % of their bytes differing.
    virtual int compare(const uint8_t *data, uint32_t size);

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getFormat() const { return format; }

protected:
    int width, height, format;
    bool yuvTransform, blockSplit;
    const uint8_t *imageData;
    uint32_t imageSize;
};

// The first 64 bytes of a tiled header area, compared flat.
class AfbcSolidHdrRleImage : public AfbcImage
{
public:
    using AfbcImage::AfbcImage;
};

// Records {u16 len, u16 count, count x u32 place, len data}: the data must appear at
// every place; fewer than 11 % of the compared bytes may differ.
class AfbcBodyImage : public AfbcImage
{
public:
    AfbcBodyImage(int w, int h, int fmt, const uint8_t *data, uint32_t size, bool yuvTrans,
                  bool blkSplit);
    int compare(const uint8_t *data, uint32_t size) override;

protected:
    const uint8_t *bodyAddr;
    uint32_t bodySize;
};

// Direct records {u16 0x8000|len, u32 place, data} and group records {u16 len,
// u16 groups, groups x {u16 repeat, u32 place}, data}: every byte must match.
class AfbcBodyRepeatGroupImage : public AfbcBodyImage
{
public:
    using AfbcBodyImage::AfbcBodyImage;
    int compare(const uint8_t *data, uint32_t size) override;
};

// A flat reference stored packed with the test images' byte RLE, unpacked on first use.
class AfbcRleImage : public AfbcImage
{
public:
    AfbcRleImage(int w, int h, int fmt, const uint8_t *rle, uint32_t rleSize, bool yuvTrans,
                 bool blkSplit);
    // Throws "Uncompress rle image failed" when the data does not unpack to its size.
    const uint8_t *getImageData() override;
    uint32_t getImageSize() override;

private:
    const uint8_t *rleData;
    uint32_t rleSize;
    std::unique_ptr<uint8_t[]> decoded;
};

// The sixteen references of the quadrant pattern at 32x32.
extern AfbcBodyImage afbRG24Quad32x32;
extern AfbcBodyImage afbRA30Quad32x32;
extern AfbcBodyImage afbRA24Quad32x32;
extern AfbcBodyImage afbRA15Quad32x32;
extern AfbcBodyImage afbRG16Quad32x32;
extern AfbcBodyRepeatGroupImage afbNV12Quad32x32;
extern AfbcBodyRepeatGroupImage afbP10Quad32x32;
extern AfbcBodyRepeatGroupImage afbYUYVQuad32x32;
extern AfbcSolidHdrRleImage afbRleRG16TileSolidQuad32x32;
extern AfbcSolidHdrRleImage afbRleRA30TileSolidQuad32x32;
extern AfbcSolidHdrRleImage afbRleRG24TileSolidQuad32x32;
extern AfbcSolidHdrRleImage afbRleRA24TileSolidQuad32x32;
extern AfbcSolidHdrRleImage afbRleRA15TileSolidQuad32x32;
extern AfbcBodyRepeatGroupImage afbRleNV12TileQuad32x32;
extern AfbcBodyRepeatGroupImage afbRleP10TileQuad32x32;
extern AfbcBodyRepeatGroupImage afbRleYUYVTileQuad32x32;
