/*
 * Describes image buffers for the AEU and manages their lifetime. A ZelvanAeuBuf derives its
 * aligned size from format and flags. allocBuf creates one, gets its memory from the allocator,
 * and enlist then fills in the strides and the V4L2 descriptor and appends it to the source or
 * destination list. The lists own the buffers until freeBufs, which releases the memory and
 * deletes the objects. Throughout, a nonzero direction means destination and 0 means source.
 */
#include "ZelvanAeuBuf.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "ZelvanAeuLog.h"
#include "afbc_image.h"
#include "dma_heap_allocator.h"
#include "qpr_image.h"
#include "zelvandp_pixel_format.h"

namespace
{

uint32_t roundUp(uint32_t v, uint32_t to)
{
    // roundUp(100, 16) is 112. A multiple of 0 returns v unchanged, which is how getAlignedHeight
    // copes with an unknown subsampling.
    return to == 0 ? v : (v + to - 1) / to * to;
}

// Chroma subsampling of the AEU's source layouts (the same across and down).
uint32_t subsample(uint32_t format, int plane)
{
    if (plane == 0)
        return 1;
    if (format == aeuFourcc("P010") || format == aeuFourcc("YU12") || format == aeuFourcc("NV12"))
        return 2;
    if (format == aeuFourcc("YUYV") || format == aeuFourcc("UYVY"))
        return 1;
    // 0 marks a chroma plane of unknown layout; callers test for it before dividing.
    return 0;
}

} // namespace

ZelvanAeuBuf::ZelvanAeuBuf(uint32_t w, uint32_t h, uint32_t fmt, uint32_t afbcFlags)
    : zelvandp_buffer{}, status(2), v4l2Buf{}, validWidth(w), validHeight(h), stride{}
{
    for (zelvandp_color_plane_t &p : planes)
        p.fd = -1;
    // flags, format and n_planes must be set before the two calls below, which read all three.
    flags = afbcFlags;
    format = fmt;
    n_planes = zelvandp_pixel_format_num_planes(fmt);
    width = getAlignedWidth();
    height = getAlignedHeight();
}

ZelvanAeuBuf::~ZelvanAeuBuf()
{
    // `m` is a union: with several planes it holds the array made by enlist, with one plane a file
    // descriptor that must not be deleted. n_planes therefore has to stay as it was when the
    // buffer was enlisted.
    if (n_planes > 1)
        delete[] v4l2Buf.m.planes;
}

uint32_t ZelvanAeuBuf::getAlignedWidth() const
{
    if (flags & ZELVANDP_BUFFER_FLAG_AFBC)
        return roundUp(validWidth, 128);
    // The smallest width whose last plane has lines of a multiple of 16 bytes.
    const int p = n_planes > 0 ? int(n_planes) - 1 : 0;
    const uint32_t s = p > 0 ? getHorzSubsample(1) : 1;
    const uint32_t c = zelvandp_pixel_format_plane_cpp(format, p);
    if (c == 0 || s == 0)
        return 0;
    // Width 100 with s = 2 and c = 2 gives 50 samples, 100 bytes, rounded up to 112, and so 56
    // samples or 112 pixels. The first division rounds up so that an odd width keeps its last
    // chroma sample.
    const uint32_t samples = (validWidth + s - 1) / s;
    return roundUp(samples * c, 16) / c * s;
}

uint32_t ZelvanAeuBuf::getAlignedHeight() const
{
    if (flags & ZELVANDP_BUFFER_FLAG_AFBC)
        return roundUp(validHeight, (flags & ZELVANDP_BUFFER_FLAG_TILED_HEADERS) ? 128 : 16);
    return n_planes > 1 ? roundUp(validHeight, getVertSubsample(1)) : validHeight;
}

uint32_t ZelvanAeuBuf::getWidthAlignment() const
{
    return (flags & ZELVANDP_BUFFER_FLAG_AFBC) ? 128 : 16;
}

uint32_t ZelvanAeuBuf::getHorzSubsample(int plane) const
{
    return subsample(format, plane);
}

uint32_t ZelvanAeuBuf::getVertSubsample(int plane) const
{
    return subsample(format, plane);
}

ZelvanAeuBufMgr::ZelvanAeuBufMgr(int numDst, int numSrc, int srcW, int srcH, int dstW, int dstH,
                                 int srcFmt, int dstFmt)
    : numDstBufs(numDst), numSrcBufs(numSrc), srcQWidth(srcW), srcQHeight(srcH), dstQWidth(dstW),
      dstQHeight(dstH), srcQFmt(srcFmt), dstQFmt(dstFmt)
{
}

ZelvanAeuBufMgr::~ZelvanAeuBufMgr()
{
    // When a ZelvanAeuBufDmaMgr is destroyed, its own destructor has already emptied the lists and
    // cleared `allocator`, so both calls return early.
    freeBufs(0);
    freeBufs(1);
}

int ZelvanAeuBufMgr::freeBufs(int direction)
{
    // Without an allocator the list is left untouched, since the buffers' memory could not be
    // released.
    if (allocator == nullptr || allocator->free == nullptr)
        return -22;
    // Resetting the index makes the V4L2 numbering of the next buffers start at 0 again.
    std::list<ZelvanAeuBuf *> &list = direction ? dstBufList : srcBufList;
    (direction ? indexDst : indexSrc) = 0;
    for (ZelvanAeuBuf *buf : list) {
        // The memory goes first, because the allocator needs the buffer object that the next line
        // deletes.
        allocator->free(allocator, buf);
        delete buf;
    }
    list.clear();
    return 0;
}

int ZelvanAeuBufMgr::mmapBuf(ZelvanAeuBuf *buf)
{
    if (allocator == nullptr || allocator->mmap == nullptr)
        return -22;
    return allocator->mmap(allocator, buf);
}

int ZelvanAeuBufMgr::munmapBuf(ZelvanAeuBuf *buf)
{
    if (allocator == nullptr || allocator->munmap == nullptr)
        return -22;
    allocator->munmap(allocator, buf);
    return 0;
}

ZelvanAeuBuf *ZelvanAeuBufMgr::loadImgToBuf(const char *imgPath, ZelvanAeuBuf *buf)
{
    std::FILE *file = std::fopen(imgPath, "r");
    if (file == nullptr) {
        AeuLog::fail << "Failed to open input image: " << imgPath << std::endl;
        return nullptr;
    }
    const int ret = qpr_read(file, buf);
    // Closed before the result is looked at, so that both outcomes release the file.
    std::fclose(file);
    if (ret != 0) {
        AeuLog::fail << "Failed to read input image: " << imgPath << std::endl;
        return nullptr;
    }
    return buf;
}

int ZelvanAeuBufMgr::saveBufToImg(const char *imgPath)
{
    int i = 0;
    for (ZelvanAeuBuf *buf : dstBufList) {
        // The number advances even if mapping fails, so dump files keep the buffer's list position
        // and a skipped buffer leaves a gap.
        const std::string path = std::string(imgPath) + "/dump" + std::to_string(i++) + ".afb";
        if (mmapBuf(buf) != 0)
            continue;
        std::FILE *file = std::fopen(path.c_str(), "w+");
        if (file == nullptr) {
            // Undoes the mapping before leaving. A file that cannot be opened ends the whole dump
            // here, while saveRawBuffers goes on to the next buffer.
            munmapBuf(buf);
            return -13;
        }
        afbc_write(file, buf);
        munmapBuf(buf);
        std::fclose(file);
    }
    return 0;
}

int ZelvanAeuBufMgr::saveRawBuffers(const char *rawPath)
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm_mon counts from 0. Numbers are not zero-padded: 9 March, 07:05:03 gives "3-9_7:5:3_". The
    // stamp is taken once, so all files of one call share it.
    const std::string stamp = std::to_string(t.tm_mon + 1) + "-" + std::to_string(t.tm_mday) +
                              "_" + std::to_string(t.tm_hour) + ":" + std::to_string(t.tm_min) +
                              ":" + std::to_string(t.tm_sec) + "_";
    int i = 0;
    for (ZelvanAeuBuf *buf : dstBufList) {
        const std::string path =
            std::string(rawPath) + "/aeu_dump-" + stamp + std::to_string(i++) + ".afb";
        if (mmapBuf(buf) != 0)
            continue;
        if (std::FILE *file = std::fopen(path.c_str(), "w+")) {
            // Writes the bytes of plane 0 as they are, without the afbc_write step that
            // saveBufToImg uses.
            std::fwrite(static_cast<const uint8_t *>(buf->planes[0].vaddr) + buf->planes[0].offset,
                        1, buf->planes[0].size, file);
            std::fclose(file);
        }
        munmapBuf(buf);
    }
    return 0;
}

// Needs a buffer that already has its memory, as it copies plane sizes and file descriptors.
// Returns null if the plane array cannot be allocated; the lists and indexes are then unchanged
// and the caller still owns the buffer.
ZelvanAeuBuf *ZelvanAeuBufMgr::enlist(ZelvanAeuBuf *buf, int direction)
{
    for (uint32_t i = 0; i < buf->n_planes && i < 3; ++i) {
        const uint32_t s = buf->getVertSubsample(int(i));
        // Stride is derived from the allocated size: a chroma plane of 512 bytes with height 32
        // and subsampling 2 has 16 rows of 32 bytes.
        const uint32_t rows = s == 0 ? 0 : buf->height / s;
        buf->stride[i] = rows == 0 ? 0 : buf->planes[i].size / rows;
    }
    buf->v4l2Buf = {};
    if (direction) {
        buf->v4l2Buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf->v4l2Buf.index = uint32_t(indexDst);
    } else {
        buf->v4l2Buf.type =
            buf->n_planes > 1 ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE : V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf->v4l2Buf.index = uint32_t(indexSrc);
    }
    buf->v4l2Buf.memory = bufType;
    if (buf->n_planes > 1) {
        auto *planesArray = new (std::nothrow) v4l2_plane[buf->n_planes]{};
        if (planesArray == nullptr)
            return nullptr;
        // In multi-plane V4L2 buffers `length` is the number of planes; in the single-plane branch
        // below it is a size in bytes.
        buf->v4l2Buf.length = buf->n_planes;
        buf->v4l2Buf.m.planes = planesArray;
        for (uint32_t i = 0; i < buf->n_planes; ++i) {
            planesArray[i].bytesused = planesArray[i].length = buf->planes[i].size;
            planesArray[i].m.fd = buf->planes[i].fd;
        }
    } else {
        buf->v4l2Buf.m.fd = buf->planes[0].fd;
        buf->v4l2Buf.length = buf->v4l2Buf.bytesused = buf->planes[0].size;
    }
    // Counted only once nothing can fail any more, so the index given above matches the buffer's
    // place in the list.
    ++(direction ? indexDst : indexSrc);
    (direction ? dstBufList : srcBufList).push_back(buf);
    return buf;
}

ZelvanAeuBufDmaMgr::ZelvanAeuBufDmaMgr(int numDst, int numSrc, int srcW, int srcH, int dstW,
                                       int dstH, int srcFmt, int dstFmt)
    : ZelvanAeuBufMgr(numDst, numSrc, srcW, srcH, dstW, dstH, srcFmt, dstFmt)
{
    // ownAllocator remembers the one created here, because `allocator` may be replaced later.
    ownAllocator = allocator = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
    bufType = V4L2_MEMORY_DMABUF;
    if (allocator != nullptr)
        imgParser = image_parser_create(allocator);
}

ZelvanAeuBufDmaMgr::~ZelvanAeuBufDmaMgr()
{
    // Buffers still listed go with the manager rather than leak; a swapped-in
    // allocator belongs to whoever swapped it: only ours is destroyed.
    freeBufs(0);
    // Freeing goes through the current `allocator`, so a swapped-in one must still be alive at
    // this point.
    freeBufs(1);
    dma_heap_allocator_destroy(ownAllocator);
    ownAllocator = allocator = nullptr;
    image_parser_destroy(imgParser);
    imgParser = nullptr;
}

ZelvanAeuBuf *ZelvanAeuBufDmaMgr::allocBuf(int w, int h, int fmt, int direction, int flags)
{
    if (w <= 0 || h <= 0)
        return nullptr;
    // The unique_ptr deletes the object on every early return below.
    std::unique_ptr<ZelvanAeuBuf> buf(
        new (std::nothrow) ZelvanAeuBuf(uint32_t(w), uint32_t(h), uint32_t(fmt), uint32_t(flags)));
    if (!buf)
        return nullptr;
    if (direction) {
        // The destination is one AFBC plane; the YUV 4:2:0 layouts have AFBC fourccs of their own.
        buf->n_planes = 1;
        // Renamed only after the constructor has worked out width and height from the source
        // format.
        if (buf->format == aeuFourcc("NV12"))
            buf->format = aeuFourcc("YU08");
        else if (buf->format == aeuFourcc("P010"))
            buf->format = aeuFourcc("YU10");
    }
    if (allocator == nullptr || allocator->alloc == nullptr || allocator->alloc(allocator, buf.get(), 16) != 0)
        return nullptr;
    if (enlist(buf.get(), direction) == nullptr) {
        // Deleting the object does not give back its memory, so that has to be released by hand
        // here.
        allocator->free(allocator, buf.get());
        return nullptr;
    }
    // The list now owns the buffer; callers use the returned pointer but must not delete it.
    return buf.release();
}
