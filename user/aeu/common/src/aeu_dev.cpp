// The AEU device: found by its sysfs name, driven through one memory-to-memory job.
#include "zelvan_aeu_client.h"

#include "zelvandp_kms_props.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vesk_aeu
{

namespace
{

constexpr char V4L2_CLASS[] = "/sys/class/video4linux/";
// Separate bits of mStatus, set by requestBuffers, queueBuffers and start and cleared by their
// counterparts; with a job running all three are set, which makes 7.
constexpr int STATUS_REQUESTED = 1, STATUS_QUEUED = 2, STATUS_STREAMING = 4;

// The text travels up to zelvan_aeu_compress, which prints it and returns -1.
[[noreturn]] void fail(const char *text)
{
    throw std::runtime_error(text);
}

// A signal can interrupt the call before it has done its work, so EINTR is retried. Other errors
// come back as a negative result with errno set.
int xioctl(int fd, unsigned long request, void *arg)
{
    int ret;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

// The first word of the entry's "name" file.
bool is_aeu(const char *entry)
{
    const std::string path = std::string(V4L2_CLASS) + entry + "/name";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    // The 63 in the scan format leaves room for the terminator; the two numbers have to change
    // together.
    char word[64] = "";
    const bool ok = fscanf(f, "%63s", word) == 1;
    fclose(f);
    return ok && strcmp(word, ZELVAN_AEU_NAME) == 0;
}

// Serves the packed source and the AFBC destination alike. Fields not set here stay zero.
v4l2_format single_plane(uint32_t type, int w, int h, uint32_t fourcc, uint32_t stride,
                         uint32_t size)
{
    v4l2_format f = {};
    f.type = type;
    f.fmt.pix.width = static_cast<uint32_t>(w);
    f.fmt.pix.height = static_cast<uint32_t>(h);
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.bytesperline = stride;
    f.fmt.pix.sizeimage = size;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    return f;
}

} // namespace

uint32_t ZelvanAeuDev::getOutputFormat(uint32_t inputFormat)
{
    return zelvan_aeu_get_output_format(inputFormat);
}

// A missing device is no error at this point: the descriptor stays -1, and the first step that
// calls requireDevice throws.
ZelvanAeuDev::ZelvanAeuDev()
{
    findDeviceNode();
    if (mAeuFd >= 0) {
        mBufQueueSize[0] = mBufQueueSize[1] = -1;
        setBufNumPerTransaction(1);
    }
}

ZelvanAeuDev::~ZelvanAeuDev()
{
    if (mAeuFd >= 0)
        close(mAeuFd);
}

// Scans the sysfs class directory for the first entry whose name file matches. The search ends
// there even if opening the node fails, which leaves -1.
void ZelvanAeuDev::findDeviceNode()
{
    mAeuFd = -1;
    DIR *dir = opendir(V4L2_CLASS);
    if (!dir)
        return;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || !is_aeu(e->d_name))
            continue;
        // The sysfs entry and the device node share their name, so an entry video3 is opened as
        // /dev/video3.
        const std::string node = std::string("/dev/") + e->d_name;
        // Non-blocking, so a dequeue does not wait for the encoder; waitJobDone does the waiting
        // with poll.
        mAeuFd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        break;
    }
    closedir(dir);
}

void ZelvanAeuDev::requireDevice() const
{
    if (mAeuFd < 0)
        fail("No valide aeu found, do nothing");
}

// Format, buffer request and streaming must all name the same queue type. It is derived from the
// current input, so setBuffers has to come first and the input must stay the same through the job.
uint32_t ZelvanAeuDev::sourceType() const
{
    return mCurrentInputBuf && mCurrentInputBuf->mPlaneNum > 1 ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE
                                                              : V4L2_BUF_TYPE_VIDEO_OUTPUT;
}

void ZelvanAeuDev::setBufNumPerTransaction(int num)
{
    requireDevice();
    v4l2_control ctrl = {};
    ctrl.id = ZELVAN_AEU_CID_TRANSACTION;
    ctrl.value = num;
    xioctl(mAeuFd, VIDIOC_S_CTRL, &ctrl); // the driver's default is the same
}

// The pointers are only borrowed: the caller keeps both buffers alive until the job is over and
// deletes them.
void ZelvanAeuDev::setBuffers(ZelvanAeuBuf *inputBuf, ZelvanAeuBuf *outputBuf)
{
    mCurrentInputBuf = inputBuf;
    mCurrentOutputBuf = outputBuf;
}

// Needs both buffers set, as they are dereferenced unchecked. It runs before requestBuffers
// because V4L2 drivers generally refuse a new format once buffers are allocated.
void ZelvanAeuDev::setV4l2Format()
{
    requireDevice();
    const ZelvanAeuBuf &in = *mCurrentInputBuf;
    const ZelvanAeuBuf &out = *mCurrentOutputBuf;
    v4l2_format src = {};
    src.type = sourceType();
    if (src.type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        src.fmt.pix_mp.width = static_cast<uint32_t>(in.mValidWidth);
        src.fmt.pix_mp.height = static_cast<uint32_t>(in.mValidHeight);
        src.fmt.pix_mp.pixelformat = in.mFormat;
        src.fmt.pix_mp.field = V4L2_FIELD_ANY;
        // The driver sizes its planes from this count.
        src.fmt.pix_mp.num_planes = static_cast<uint8_t>(in.mPlaneNum);
        for (uint32_t i = 0; i < in.mPlaneNum; i++) {
            src.fmt.pix_mp.plane_fmt[i].sizeimage = in.mSize[i];
            src.fmt.pix_mp.plane_fmt[i].bytesperline = in.mStride[i];
        }
    } else {
        src = single_plane(V4L2_BUF_TYPE_VIDEO_OUTPUT, in.mValidWidth, in.mValidHeight, in.mFormat,
                           in.mStride[0], in.mSize[0]);
    }
    if (xioctl(mAeuFd, VIDIOC_S_FMT, &src) < 0)
        fail("Set input v4l2 format failed");
    // The destination is named by the source's fourcc; the AFBC layout follows from it.
    v4l2_format dst = single_plane(V4L2_BUF_TYPE_VIDEO_CAPTURE, out.mAlignedWidth,
                                   out.mAlignedHeight, in.mFormat, out.mStride[0], out.mSize[0]);
    if (xioctl(mAeuFd, VIDIOC_S_FMT, &dst) < 0)
        fail("Set output v4l2 format failed");
}

// Asks for at most 4 buffers per queue. The driver writes the number it grants back into `count`,
// and the capture queue is asked for that number rather than the original one.
void ZelvanAeuDev::requestBuffers(int queueSize)
{
    requireDevice();
    v4l2_requestbuffers req = {};
    req.count = static_cast<uint32_t>(queueSize > 4 ? 4 : queueSize);
    req.memory = V4L2_MEMORY_DMABUF;
    req.type = sourceType();
    if (xioctl(mAeuFd, VIDIOC_REQBUFS, &req) < 0)
        fail("input VIDIOC_REQBUFS Failed\n");
    mBufQueueSize[0] = static_cast<int>(req.count);
    v4l2_requestbuffers dst = {};
    dst.count = req.count;
    dst.memory = V4L2_MEMORY_DMABUF;
    dst.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(mAeuFd, VIDIOC_REQBUFS, &dst) < 0)
        fail("output VIDIOC_REQBUFS Failed\n");
    mBufQueueSize[1] = static_cast<int>(dst.count);
    // An index is used on both queues at once, so only the smaller count is usable: grants of 4
    // and 3 leave indices 0 to 2.
    if (mBufQueueSize[0] != mBufQueueSize[1])
        mBufQueueSize[0] = mBufQueueSize[1] = std::min(mBufQueueSize[0], mBufQueueSize[1]);
    mBufQueueBitmap = 0;
    mStatus |= STATUS_REQUESTED;
}

void ZelvanAeuDev::clearBufferQueue()
{
    try {
        // In V4L2 a request for 0 buffers frees the queue. It passes through the same code, which
        // sets STATUS_REQUESTED again, so the bit is cleared afterwards.
        requestBuffers(0);
    } catch (const std::runtime_error &) {
        fail("Failed to clear v4l2 buffer queue");
    }
    mStatus &= ~STATUS_REQUESTED;
}

// Writes 0 first and then the modifier built from the destination's flags, each with its own error
// text so that the failing step can be told apart.
void ZelvanAeuDev::setAfbcFlags()
{
    requireDevice();
    auto set = [this](uint64_t value, const char *error) {
        v4l2_ext_control ctrl = {};
        ctrl.id = ZELVAN_AEU_CID_AFBC_MODIFIER;
        // A size of 0 tells V4L2 that the value sits in the struct itself and not behind a
        // pointer.
        ctrl.size = 0;
        ctrl.value64 = static_cast<int64_t>(value);
        v4l2_ext_controls ctrls = {};
        ctrls.ctrl_class = ZELVAN_AEU_CTRL_CLASS;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
        if (xioctl(mAeuFd, VIDIOC_S_EXT_CTRLS, &ctrls) < 0)
            fail(error);
    };
    set(0, "Failed to clear AFBC flags");
    set(to_drm_modifiers(mCurrentOutputBuf->mAfbcFlags), "Failed to set AFBC flags");
}

// Hands out the lowest free index and marks it as taken. The bitmap has 32 bits, hence the second
// bound; -11 means that none is free.
int ZelvanAeuDev::getUnusedIdx()
{
    for (int i = 0; i < mBufQueueSize[1] && i < 32; i++) {
        if (!(mBufQueueBitmap & (1u << i))) {
            mBufQueueBitmap |= 1u << i;
            return i;
        }
    }
    return -11;
}

// Gives an index back. The range check also keeps the shift below the 32 bits of the bitmap.
int ZelvanAeuDev::setUnusedIdx(int idx)
{
    if (idx < 0 || idx >= mBufQueueSize[1] || idx >= 32)
        return -22;
    mBufQueueBitmap &= ~(1u << idx);
    return 0;
}

int ZelvanAeuDev::addIdxToBuf()
{
    const int idx = getUnusedIdx();
    if (idx < 0 || !mCurrentInputBuf || !mCurrentOutputBuf)
        return -22;
    // Source and destination carry the same index, so one bit in the bitmap stands for the pair.
    mCurrentInputBuf->mV4l2Buf.index = static_cast<uint32_t>(idx);
    mCurrentOutputBuf->mV4l2Buf.index = static_cast<uint32_t>(idx);
    return 0;
}

// A memory-to-memory job takes one buffer from each queue, so both have to be handed over before
// it can run.
void ZelvanAeuDev::queueBuffers()
{
    requireDevice();
    if (xioctl(mAeuFd, VIDIOC_QBUF, &mCurrentInputBuf->mV4l2Buf) < 0)
        fail("Queue input buffer failed");
    if (xioctl(mAeuFd, VIDIOC_QBUF, &mCurrentOutputBuf->mV4l2Buf) < 0) {
        xioctl(mAeuFd, VIDIOC_DQBUF, &mCurrentInputBuf->mV4l2Buf);
        fail("Queue output buffer failed");
    }
    mStatus |= STATUS_QUEUED;
}

// The job can begin once both queues stream. The ioctl takes the queue type by pointer, hence the
// local variable.
void ZelvanAeuDev::start()
{
    requireDevice();
    int type = static_cast<int>(sourceType());
    if (xioctl(mAeuFd, VIDIOC_STREAMON, &type) < 0)
        fail("Source VIDIOC_STREAMON faild");
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(mAeuFd, VIDIOC_STREAMON, &type) < 0)
        fail("Destination VIDIOC_STREAMON faild");
    mStatus |= STATUS_STREAMING;
}

// Bounded: a hung encoder fails the layer instead of the whole run.
void ZelvanAeuDev::waitJobDone()
{
    requireDevice();
    // POLLIN reports that a finished capture buffer is ready to be dequeued.
    pollfd p = {mAeuFd, POLLIN, 0};
    int ret;
    // After a signal the wait starts again with the full timeout.
    do {
        ret = poll(&p, 1, JOB_TIMEOUT_MS);
    } while (ret < 0 && errno == EINTR);
    // poll returns 0 only on a timeout, so a hung job gets a message of its own.
    if (ret == 0)
        fail("AEU job did not complete within 3000 ms");
    if (ret < 0 || (p.revents & (POLLERR | POLLNVAL)))
        fail("Waiting for the AEU job failed");
}

// Runs after waitJobDone, because on this non-blocking descriptor a dequeue fails at once when no
// buffer is finished.
void ZelvanAeuDev::dequeueBuffers()
{
    requireDevice();
    if (xioctl(mAeuFd, VIDIOC_DQBUF, &mCurrentInputBuf->mV4l2Buf) < 0)
        fail("Dequeue input buffer faild");
    if (xioctl(mAeuFd, VIDIOC_DQBUF, &mCurrentOutputBuf->mV4l2Buf) < 0)
        fail("Dequeue output buffer faild");
    mStatus &= ~STATUS_QUEUED;
}

// Has to come before clearBufferQueue, since V4L2 does not free the buffers of a queue that is
// still streaming.
void ZelvanAeuDev::stop()
{
    requireDevice();
    int type = static_cast<int>(sourceType());
    if (xioctl(mAeuFd, VIDIOC_STREAMOFF, &type) < 0)
        fail("Source VIDIOC_STREAMOFF faild");
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(mAeuFd, VIDIOC_STREAMOFF, &type) < 0)
        fail("Destination VIDIOC_STREAMOFF faild");
    mStatus &= ~STATUS_STREAMING;
}

// The order of the calls is the V4L2 sequence: formats, buffers, controls, queueing, streaming,
// then the same backwards. The device is opened for this one job and closed again when `dev` goes
// out of scope.
int zelvan_aeu_compress(ZelvanAeuBuf *in_buf, ZelvanAeuBuf *out_buf)
{
    ZelvanAeuDev dev;
    try {
        dev.setBuffers(in_buf, out_buf);
        dev.setV4l2Format();
        dev.requestBuffers(1);
        dev.setAfbcFlags();
        dev.addIdxToBuf();
        dev.queueBuffers();
        dev.start();
        dev.waitJobDone();
        dev.dequeueBuffers();
        dev.stop();
        dev.clearBufferQueue();
        // The buffers belong to the caller, so the device drops its pointers to them.
        dev.setBuffers(nullptr, nullptr);
    } catch (const std::runtime_error &e) {
        // Closing the descriptor drops the queues in whatever state the failed step left them, so
        // no step has to be undone one by one. The -1 below keeps the destructor from closing it a
        // second time.
        if (dev.mAeuFd >= 0)
            close(dev.mAeuFd);
        dev.mAeuFd = -1;
        printf("%s\n", e.what());
        return -1;
    }
    return 0;
}

} // namespace vesk_aeu
