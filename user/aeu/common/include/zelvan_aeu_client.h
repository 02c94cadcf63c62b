// One-shot AFBC compression of a layer's buffer through the AEU's V4L2
// memory-to-memory device: open, configure, run one job, close.
#pragma once

#include <cstdint>

#include <linux/videodev2.h>

#include "zelvandp_allocator.h"
#include "zelvandp_buffer.h"

// The scene player's own device and buffer classes; the AEU unit tests have others of
// the same names.
namespace vesk_aeu
{

// Direction 0: the source (V4L2 OUTPUT queue); 1: the destination (CAPTURE queue).
class ZelvanAeuBuf
{
  public:
    ZelvanAeuBuf(uint32_t fmt, int w, int h, const int *fd, uint32_t afbcFlags,
                 const uint32_t *offsets, const uint32_t *size, const uint32_t *stride,
                 int direction, int idx);
    ~ZelvanAeuBuf();
    ZelvanAeuBuf(const ZelvanAeuBuf &) = delete;
    ZelvanAeuBuf &operator=(const ZelvanAeuBuf &) = delete;

    static uint32_t getPlanesNum(uint32_t format);

    int mValidWidth;
    int mValidHeight;
    int mAlignedWidth; // rounded up to 128 for AFBC, else 0
    int mAlignedHeight;
    uint32_t mAfbcFlags;
    uint32_t mFormat;
    uint32_t mPlaneNum;
    uint32_t mStride[3];
    uint32_t mSize[3];
    v4l2_buffer mV4l2Buf;
};

class ZelvanAeuDev
{
  public:
    ZelvanAeuDev();
    ~ZelvanAeuDev();
    ZelvanAeuDev(const ZelvanAeuDev &) = delete;
    ZelvanAeuDev &operator=(const ZelvanAeuDev &) = delete;

    // Device steps throw their failure as a text (std::runtime_error).
    void setBufNumPerTransaction(int num);
    void setBuffers(ZelvanAeuBuf *inputBuf, ZelvanAeuBuf *outputBuf);
    void setV4l2Format();
    void requestBuffers(int queueSize);
    void clearBufferQueue();
    void setAfbcFlags();
    int getUnusedIdx();
    int setUnusedIdx(int idx);
    int addIdxToBuf();
    void start();
    void waitJobDone();
    void queueBuffers();
    void dequeueBuffers();
    void stop();
    void findDeviceNode();
    int getAeuFd() const { return mAeuFd; }
    static uint32_t getOutputFormat(uint32_t inputFormat);

    // How long one job may take before the device counts as hung.
    static constexpr int JOB_TIMEOUT_MS = 3000;

    int mAeuFd = -1;
    int mModelVer = 0;
    int mBufQueueSize[2] = {-1, -1};
    ZelvanAeuBuf *mCurrentInputBuf = nullptr;
    ZelvanAeuBuf *mCurrentOutputBuf = nullptr;
    uint32_t mBufQueueBitmap = 0;
    int mStatus = 0;

  private:
    void requireDevice() const;
    uint32_t sourceType() const;
};

// Runs one job: 0, or -1 after printing why it failed.
int zelvan_aeu_compress(ZelvanAeuBuf *in_buf, ZelvanAeuBuf *out_buf);

} // namespace vesk_aeu

// Bits of the control values and names the driver knows.
#define ZELVAN_AEU_CID_TRANSACTION 0x981900
#define ZELVAN_AEU_CID_AFBC_MODIFIER 0x981901
#define ZELVAN_AEU_CTRL_CLASS 0x980000
#define ZELVAN_AEU_NAME "zelvan-aeu"

// The AFBC fourcc the encoder produces from `input_format`, or 0 when it takes none.
uint32_t zelvan_aeu_get_output_format(uint32_t input_format);
// Compresses `in_buf` into the allocated AFBC buffer `out_buf`: 0, or -1.
int zelvan_aeu_compress(const zelvandp_buffer *in_buf, const zelvandp_buffer *out_buf);
// Replaces the linear buffer `src_buffer` by its AFBC compression: 0; on any failure
// (no compressed form, an AFBC source, allocation, the job) a negative value and the
// source is left as it was.
int zelvan_aeu_compress_layer(const zelvandp_allocator *allocator, zelvandp_buffer *src_buffer);
