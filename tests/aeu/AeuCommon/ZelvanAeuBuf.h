// The images the AEU tests hand to the AEU driver, and the managers that allocate,
// map, free and dump them. Direction 0 is the source (OUTPUT queue), 1 the
// destination (CAPTURE queue).
#pragma once

#include <cstdint>
#include <list>

#include <linux/videodev2.h>

#include "image_parser.h"
#include "zelvandp_allocator.h"
#include "zelvandp_buffer.h"

class ZelvanAeuDev;

constexpr uint32_t aeuFourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

class ZelvanAeuBuf : public zelvandp_buffer
{
public:
    ZelvanAeuBuf(uint32_t w, uint32_t h, uint32_t fmt, uint32_t afbcFlags);
    ~ZelvanAeuBuf();
    ZelvanAeuBuf(const ZelvanAeuBuf &) = delete;
    ZelvanAeuBuf &operator=(const ZelvanAeuBuf &) = delete;

    uint32_t getAlignedWidth() const;
    uint32_t getAlignedHeight() const;
    uint32_t getWidthAlignment() const;
    uint32_t getHorzSubsample(int plane) const;
    uint32_t getVertSubsample(int plane) const;
    bool isQueued() const { return status == 1; }
    void setStatus(uint32_t s) { status = int(s); }

    int status;                // 1 queued on the device, 2 not queued
    struct v4l2_buffer v4l2Buf; // how the buffer is queued and dequeued
    uint32_t validWidth;
    uint32_t validHeight;
    uint32_t stride[3];
};

class ZelvanAeuBufMgr
{
public:
    ZelvanAeuBufMgr(int numDst, int numSrc, int srcW, int srcH, int dstW, int dstH, int srcFmt,
                    int dstFmt);
    virtual ~ZelvanAeuBufMgr();
    ZelvanAeuBufMgr(const ZelvanAeuBufMgr &) = delete;
    ZelvanAeuBufMgr &operator=(const ZelvanAeuBufMgr &) = delete;

    virtual ZelvanAeuBuf *allocBuf(int w, int h, int fmt, int direction, int flags) = 0;
    virtual int freeBufs(int direction);
    virtual int mmapBuf(ZelvanAeuBuf *buf);
    virtual int munmapBuf(ZelvanAeuBuf *buf);

    // Reads a qpr file into a mapped buffer: the buffer, or null when the file
    // cannot be opened or read.
    ZelvanAeuBuf *loadImgToBuf(const char *imgPath, ZelvanAeuBuf *buf);
    // Every destination buffer as imgPath/dump<i>.afb; -13 at the first file
    // that cannot be made.
    int saveBufToImg(const char *imgPath);
    // Plane 0 of every destination buffer, raw, named after the time.
    int saveRawBuffers(const char *rawPath);

    void setZelvanAeuDev(ZelvanAeuDev *dev) { aeuDev = dev; }
    void removeZelvanAeuDev() { aeuDev = nullptr; }
    std::list<ZelvanAeuBuf *> &getSrcBufList() { return srcBufList; }
    std::list<ZelvanAeuBuf *> &getDstBufList() { return dstBufList; }
    int getSrcFmt() const { return srcQFmt; }
    int getSrcBufQueueSize() const { return numSrcBufs; }
    int getDstBufQueueSize() const { return numDstBufs; }
    v4l2_memory getBufType() const { return bufType; }
    void setBufType(v4l2_memory type) { bufType = type; }
    void setImgParser(image_parser *parser) { imgParser = parser; }
    // Replaces only the pointer: the caller keeps the old allocator.
    void setAllocator(zelvandp_allocator *a) { allocator = a; }
    zelvandp_allocator *getAllocator() const { return allocator; }

protected:
    // Queue type, V4L2 description and list entry of a freshly allocated buffer.
    ZelvanAeuBuf *enlist(ZelvanAeuBuf *buf, int direction);

    zelvandp_allocator *allocator = nullptr;
    image_parser *imgParser = nullptr;
    int numDstBufs;
    int numSrcBufs;
    v4l2_memory bufType = V4L2_MEMORY_DMABUF;
    int srcQWidth, srcQHeight, dstQWidth, dstQHeight;
    int srcQFmt, dstQFmt;
    ZelvanAeuDev *aeuDev = nullptr;
    std::list<ZelvanAeuBuf *> srcBufList;
    std::list<ZelvanAeuBuf *> dstBufList;
    int indexSrc = 0;
    int indexDst = 0;
};

// Buffers from the system DMA heap, handed to the driver as dma-buf descriptors.
class ZelvanAeuBufDmaMgr : public ZelvanAeuBufMgr
{
public:
    ZelvanAeuBufDmaMgr(int numDst, int numSrc, int srcW, int srcH, int dstW, int dstH, int srcFmt,
                       int dstFmt);
    ~ZelvanAeuBufDmaMgr() override;
    ZelvanAeuBuf *allocBuf(int w, int h, int fmt, int direction, int flags) override;

private:
    zelvandp_allocator *ownAllocator = nullptr;
};
