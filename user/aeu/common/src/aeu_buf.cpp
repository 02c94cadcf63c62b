// V4L2 descriptions of the AEU's source and destination DMA buffers.
#include "zelvan_aeu_client.h"

#include "aeu_fourcc.h"

#include <cstring>

namespace vesk_aeu
{

namespace
{

// Rounds up to a multiple of 128: 1080 becomes 1152, while 1920 is already 15 * 128 and stays.
int align128(int v)
{
    return (v + 127) / 128 * 128;
}

} // namespace

// A format in neither table counts as one plane, which covers the packed RGB and YUV ones. The
// result is at most 3, the length of mStride and mSize.
uint32_t ZelvanAeuBuf::getPlanesNum(uint32_t format)
{
    static constexpr uint32_t two[] = {fourcc("P010"), fourcc("NV12"), fourcc("NV21"),
                                       fourcc("NV16"), fourcc("NV61")};
    static constexpr uint32_t three[] = {fourcc("YU11"), fourcc("YV11"), fourcc("YU12"),
                                         fourcc("YV12"), fourcc("YU16"), fourcc("YV16"),
                                         fourcc("YU24"), fourcc("YV24"), fourcc("YUV9"),
                                         fourcc("YVU9")};
    for (uint32_t f : two)
        if (f == format)
            return 2;
    for (uint32_t f : three)
        if (f == format)
            return 3;
    return 1;
}

// The arrays need an entry for each plane of `fmt`. The descriptors are only copied as numbers;
// the caller keeps them open until the job is done and closes them.
ZelvanAeuBuf::ZelvanAeuBuf(uint32_t fmt, int w, int h, const int *fd, uint32_t afbcFlags,
                           const uint32_t *offsets, const uint32_t *size, const uint32_t *stride,
                           int direction, int idx)
    : mValidWidth(w), mValidHeight(h), mAlignedWidth(0), mAlignedHeight(0),
      mAfbcFlags(afbcFlags), mFormat(fmt), mPlaneNum(getPlanesNum(fmt)), mStride(), mSize(),
      mV4l2Buf()
{
    if (afbcFlags & ZELVANDP_BUFFER_FLAG_AFBC) {
        mAlignedWidth = align128(w);
        mAlignedHeight = align128(h);
    }
    for (uint32_t i = 0; i < mPlaneNum; i++) {
        mStride[i] = stride[i];
        mSize[i] = size[i];
    }
    mV4l2Buf.memory = V4L2_MEMORY_DMABUF;
    mV4l2Buf.index = static_cast<uint32_t>(idx);
    // The destination is one plane whatever its format. With a single plane, the descriptor and
    // byte count sit directly in the v4l2_buffer.
    if (direction == 1 || mPlaneNum == 1) {
        mV4l2Buf.type = direction == 1 ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_OUTPUT;
        mV4l2Buf.m.fd = fd[0];
        mV4l2Buf.length = mV4l2Buf.bytesused = size[0];
        return;
    }
    mV4l2Buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    // For a multi-planar buffer V4L2 reads `length` as the number of array entries, not as bytes;
    // the byte counts go into each plane.
    mV4l2Buf.length = mPlaneNum;
    auto *planes = new v4l2_plane[mPlaneNum]();
    for (uint32_t i = 0; i < mPlaneNum; i++) {
        planes[i].m.fd = fd[i];
        planes[i].length = planes[i].bytesused = size[i];
        planes[i].data_offset = offsets[i];
    }
    mV4l2Buf.m.planes = planes;
}

ZelvanAeuBuf::~ZelvanAeuBuf()
{
    // `m` is a union: for the other types it holds a descriptor, which must not be taken for the
    // planes pointer. This object owns the array, hence the deleted copy operations.
    if (mV4l2Buf.type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE)
        delete[] mV4l2Buf.m.planes;
}

} // namespace vesk_aeu
