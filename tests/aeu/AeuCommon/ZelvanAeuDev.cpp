/*
 * Runs compression jobs on the AEU's V4L2 node. The constructor opens the node; a caller then sets
 * formats and AFBC flags, requests buffers, queues both directions, turns streaming on, waits in
 * fdSelect and dequeues. These steps share the descriptor and the manager's two buffer lists, and
 * the status kept on each buffer tells dequeueBuffers which ones the driver still holds. Set-up
 * and streaming errors are thrown as string literals, while dequeue and comparison errors go to
 * AeuLog::fail. Loading images, checking content and dumping registers sit beside that path.
 */
#include "ZelvanAeuDev.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ZelvanAeuLog.h"
#include "qpr_image.h"
#include "zelvandp_kms_props.h"
#include "zelvandp_pixel_format.h"

namespace
{

const char kVideoClass[] = "/sys/class/video4linux/";
constexpr uint32_t kCtrlTransLen = 0x981900;
constexpr uint32_t kCtrlClass = 0x980000;
constexpr uint32_t kCtrlAfbcModifier = 0x981901;
// Bit 35, above any 32-bit register value. dumpRegister puts it in the request number and also
// presets the value with it, so a value that comes back unchanged can be told from a real reading.
constexpr uint64_t kRegDumpBit = 0x800000000ull;
// Largest qpr image the loader accepts, per side.
constexpr uint32_t kMaxImageSide = 16384;

// Repeats the call only when a signal interrupted it. Other errors return at once with errno set,
// including EAGAIN from the non-blocking descriptor.
int xioctl(int fd, unsigned long req, void *arg)
{
    int ret;
    do
        ret = ioctl(fd, req, arg);
    while (ret < 0 && errno == EINTR);
    return ret;
}

// Usable only while the buffer is mapped, since it adds the plane's offset to the mapped address.
uint8_t *planeData(const zelvandp_buffer *buf, uint32_t i)
{
    return static_cast<uint8_t *>(buf->planes[i].vaddr) + buf->planes[i].offset;
}

// Unmaps on every way out of a scope that mapped a buffer.
struct Unmapper {
    ZelvanAeuBufMgr *mgr;
    ZelvanAeuBuf *buf;
    // Create the guard only after mmapBuf has succeeded, otherwise it would unmap something that
    // was never mapped.
    ~Unmapper() { mgr->munmapBuf(buf); }
};

} // namespace

// The position of a name is the register index that dumpRegister passes to REG. Moving or
// inserting an entry would print values under the wrong names, and the count has to match
// kRegCount.
const char *const ZelvanAeuDev::REG_NAME_ARRAY[kRegCount] = {
    "AEU_BLOCK_INFO",          "AEU_PIPELINE_INFO",      "AEU_IRQ_STATUS",
    "AEU_STATUS",              "AEU_CONTROL",            "AEU_AES_BLOCK_INFO",
    "AEU_AES_PIPELINE_INFO",   "AEU_AES_BLOCK_ID",       "AEU_AES_IRQ_RAW_STATUS",
    "AEU_AES_IRQ_MASK",        "AEU_AES_IRQ_STATUS",     "AEU_AES_COMMAND",
    "AEU_AES_STATUS",          "AEU_AES_CONTROL",        "AEU_AES_AXI_CONTROL",
    "AEU_AES_OUT_P0_PTR_LOW",  "AEU_AES_OUT_P0_PTR_HIGH", "AEU_AES_OUT_P1_PTR_LOW",
    "AEU_AES_OUT_P1_PTR_HIGH", "AEU_AES_FORMAT",         "AEU_AES_IN_HSIZE",
    "AEU_AES_IN_VSIZE",        "AEU_AES_BBOX_X_START",   "AEU_AES_BBOX_X_END",
    "AEU_AES_BBOX_Y_START",    "AEU_AES_BBOX_Y_END",     "AEU_AES_IN_P0_PTR_LOW",
    "AEU_AES_IN_P0_PTR_HIGH",  "AEU_AES_IN_P0_STRIDE",   "AEU_AES_IN_WRITE_ORDER",
    "AEU_AES_IN_P1_PTR_LOW",   "AEU_AES_IN_P1_PTR_HIGH", "AEU_AES_IN_P1_STRIDE",
    "AEU_DS_BLOCK_INFO",       "AEU_DS_PIPELINE_INFO",   "AEU_DS_IRQ_RAW_STATUS",
    "AEU_DS_IRQ_MASK",         "AEU_DS_IRQ_STATUS",      "AEU_DS_CONTROL",
    "AEU_DS_CONFIG_VALID",     "AEU_DS_PROG_LINE",       "AEU_DS_AXI_CONTROL",
    "AEU_DS_FORMAT",           "AEU_DS_IN_SIZE",         "AEU_DS_IN_P0_PTR_LOW",
    "AEU_DS_IN_P0_PTR_HIGH",   "AEU_DS_IN_P0_STRIDE",    "AEU_DS_IN_P1_PTR_LOW",
    "AEU_DS_IN_P1_PTR_HIGH",   "AEU_DS_IN_P1_STRIDE",    "AEU_DS_IN_P2_PTR_LOW",
    "AEU_DS_IN_P2_PTR_HIGH",   "AEU_DS_OUT_P0_PTR_LOW",  "AEU_DS_OUT_P0_PTR_HIGH",
    "AEU_DS_OUT_P0_STRIDE",    "AEU_DS_OUT_P1_PTR_LOW",  "AEU_DS_OUT_P1_PTR_HIGH",
    "AEU_DS_OUT_P1_STRIDE",
};

// A destructor does not run for an object whose constructor threw, so each failure after the open
// closes the descriptor by hand. The manager is never deleted here, which leaves it with the
// caller on failure.
ZelvanAeuDev::ZelvanAeuDev(ZelvanAeuBufMgr *mgr, int translen)
    : bufMgr(mgr), deviceNode(findDeviceNode())
{
    // With no matching node aeuFd stays -1, so a missing device and a failed open end in the same
    // throw. O_NONBLOCK makes VIDIOC_DQBUF return instead of sleeping, which is why fdSelect does
    // the waiting.
    if (!deviceNode.empty())
        aeuFd = ::open(("/dev/" + deviceNode).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (aeuFd < 0) {
        bufMgr = nullptr;
        throw "Failed to open aeu device, please insmode kernel driver first";
    }
    v4l2_control ctrl{};
    ctrl.id = kCtrlTransLen;
    ctrl.value = translen;
    if (xioctl(aeuFd, VIDIOC_S_CTRL, &ctrl) != 0) {
        closeFd();
        bufMgr = nullptr;
        throw "Failed to set transaction length";
    }
    // Only the success of the query counts, as a sign that the node answers V4L2 calls; the
    // returned fields are not used.
    v4l2_capability cap{};
    if (xioctl(aeuFd, VIDIOC_QUERYCAP, &cap) != 0) {
        closeFd();
        bufMgr = nullptr;
        throw "Failed to get Aeu device capability";
    }
    AeuLog::info << "Init Aeu device successfully" << std::endl;
}

// Buffers still marked as queued are asked back from the driver before their memory is freed, and
// the descriptor closes last because dequeuing needs it. After an earlier freeBufMgr the manager
// is null and only the descriptor remains to be closed.
ZelvanAeuDev::~ZelvanAeuDev()
{
    if (bufMgr != nullptr) {
        dequeueBuffers(0);
        dequeueBuffers(1);
        freeBufs(0);
        freeBufs(1);
        freeBufMgr();
    }
    closeFd();
}

// Resetting to -1 makes a second call harmless, so a descriptor number that has since been reused
// is not closed by mistake.
void ZelvanAeuDev::closeFd()
{
    if (aeuFd >= 0)
        ::close(aeuFd);
    aeuFd = -1;
}

// Returns the first match in readdir order, which is not sorted.
std::string ZelvanAeuDev::findDeviceNode()
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kVideoClass), closedir);
    if (!dir)
        return {};
    while (const dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream name(std::string(kVideoClass) + e->d_name + "/name");
        std::string word;
        // Reading a word drops the newline that ends a sysfs attribute. A name file that cannot be
        // opened fails the read, and the entry is passed over.
        if (name >> word && word == "zelvan-aeu")
            return e->d_name;
    }
    return {};
}

// For a node called video0 this gives /sys/class/video4linux/video0/device.
void ZelvanAeuDev::getSysFs(std::string &out) const
{
    out = std::string(kVideoClass) + deviceNode + "/device";
}

void ZelvanAeuDev::freeBufMgr()
{
    if (bufMgr == nullptr)
        return;
    // The back pointer is cleared first, so the manager's destructor finds no device to call into
    // while this one is being torn down.
    bufMgr->removeZelvanAeuDev();
    delete bufMgr;
    bufMgr = nullptr;
}

// Chosen from the manager's source format, whereas setV4l2Format chooses from the buffer's
// n_planes. The two must agree, or requests and streaming would address a different queue type
// from the one whose format was set.
uint32_t ZelvanAeuDev::srcQueueType() const
{
    return zelvandp_pixel_format_num_planes(uint32_t(bufMgr->getSrcFmt())) > 1
               ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE
               : V4L2_BUF_TYPE_VIDEO_OUTPUT;
}

// Sets the source format first, then the destination, and has to run before requestBuffers because
// V4L2 sizes its queues from the current format. Nothing is rolled back on a throw: a bad
// destination leaves the source format set.
int ZelvanAeuDev::setV4l2Format(ZelvanAeuBuf *in, ZelvanAeuBuf *out)
{
    v4l2_format fmt{};
    if (in->n_planes <= 1) {
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.width = in->validWidth;
        fmt.fmt.pix.height = in->validHeight;
        fmt.fmt.pix.pixelformat = in->format;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        fmt.fmt.pix.bytesperline = in->stride[0];
        fmt.fmt.pix.sizeimage = in->planes[0].size;
    } else {
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
        fmt.fmt.pix_mp.width = in->validWidth;
        fmt.fmt.pix_mp.height = in->validHeight;
        fmt.fmt.pix_mp.pixelformat = in->format;
        fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
        // The driver reads only as many plane entries as it is told there are.
        fmt.fmt.pix_mp.num_planes = uint8_t(in->n_planes);
        // stride has three entries, so the loop stops there whatever n_planes says.
        for (uint32_t i = 0; i < in->n_planes && i < 3; ++i) {
            fmt.fmt.pix_mp.plane_fmt[i].sizeimage = in->planes[i].size;
            fmt.fmt.pix_mp.plane_fmt[i].bytesperline = in->stride[i];
        }
    }
    if (xioctl(aeuFd, VIDIOC_S_FMT, &fmt) < 0)
        throw "Set input buffer format failed";
    // VIDIOC_S_FMT may succeed and still write back other values than those asked for, so the
    // returned size is compared with the request.
    const bool mp = in->n_planes > 1;
    const uint32_t w = mp ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width;
    const uint32_t h = mp ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height;
    if (w != in->validWidth || h != in->validHeight)
        throw "Input buffer format is different with what we set";
    // A driver that needs more bytes than a plane holds would read past it.
    if (mp) {
        for (uint32_t i = 0; i < in->n_planes && i < fmt.fmt.pix_mp.num_planes && i < 3; ++i)
            if (fmt.fmt.pix_mp.plane_fmt[i].sizeimage > in->planes[i].size)
                throw "Input buffer is smaller than the driver needs";
    } else if (fmt.fmt.pix.sizeimage > in->planes[0].size) {
        throw "Input buffer is smaller than the driver needs";
    }

    // The destination takes the source's pixel format; the AFBC layout travels separately, through
    // the control that applyAfbcFlags sets. A bytesperline of 0 leaves the stride to the driver.
    fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = out->width;
    fmt.fmt.pix.height = out->height;
    fmt.fmt.pix.pixelformat = in->format;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    fmt.fmt.pix.bytesperline = 0;
    fmt.fmt.pix.sizeimage = out->planes[0].size;
    if (xioctl(aeuFd, VIDIOC_S_FMT, &fmt) < 0)
        throw "Set output buffer format failed";
    if (fmt.fmt.pix.width != out->width || fmt.fmt.pix.height != out->height)
        throw "Output buffer format is different with what we set";
    if (fmt.fmt.pix.sizeimage > out->planes[0].size)
        throw "Output buffer is smaller than the driver needs";
    return 0;
}

// With cleanQueue the count is 0, which in V4L2 releases the buffers of a queue. The same path
// then serves set-up and clean-up, and the shortage checks cannot fail because no count is below
// 0.
int ZelvanAeuDev::requestBuffers(bool cleanQueue)
{
    v4l2_requestbuffers req{};
    const uint32_t srcWanted = cleanQueue ? 0 : uint32_t(bufMgr->getSrcBufQueueSize());
    req.count = srcWanted;
    req.type = srcQueueType();
    req.memory = bufMgr->getBufType();
    AeuLog::info << "Expected src buf cnt: " << req.count << std::endl;
    if (xioctl(aeuFd, VIDIOC_REQBUFS, &req) != 0)
        throw "Failed to request buf with VIDIOC_REQBUFS for Src";
    AeuLog::info << "Real src buf cnt: " << req.count << std::endl;
    // VIDIOC_REQBUFS can succeed with a smaller count. With 4 wanted and 2 granted, two buffers of
    // the list would have no slot in the driver, so this stops before any is queued.
    if (req.count < srcWanted)
        throw "Fewer src buffers granted by VIDIOC_REQBUFS than requested";

    // The driver has overwritten count with what it granted, so the request is filled in again for
    // the capture queue.
    const uint32_t dstWanted = cleanQueue ? 0 : uint32_t(bufMgr->getDstBufQueueSize());
    req.count = dstWanted;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = bufMgr->getBufType();
    AeuLog::info << "Expected dst buf cnt: " << req.count << std::endl;
    if (xioctl(aeuFd, VIDIOC_REQBUFS, &req) != 0)
        throw "Failed to request buf with VIDIOC_REQBUFS for Dst";
    AeuLog::info << "Real dst buf cnt: " << req.count << std::endl;
    if (req.count < dstWanted)
        throw "Fewer dst buffers granted by VIDIOC_REQBUFS than requested";
    return 0;
}

// A buffer is marked only after its own VIDIOC_QBUF succeeded. If the third of three fails, the
// first two stay marked as queued and the destructor still tries to take them back.
int ZelvanAeuDev::queueBuffers(int direct)
{
    for (ZelvanAeuBuf *buf : direct ? bufMgr->getDstBufList() : bufMgr->getSrcBufList()) {
        if (xioctl(aeuFd, VIDIOC_QBUF, &buf->v4l2Buf) < 0)
            throw "Failed to queue buf with VIDIOC_QBUF.";
        buf->setStatus(1);
    }
    return 0;
}

// Errors are logged and the loop goes on, so the result is 0 even after a failed job; callers
// learn of it through the fail stream. Not throwing also lets the destructor call this.
int ZelvanAeuDev::dequeueBuffers(int direct)
{
    std::list<ZelvanAeuBuf *> &list = direct ? bufMgr->getDstBufList() : bufMgr->getSrcBufList();
    for (ZelvanAeuBuf *queued : list) {
        if (!queued->isQueued())
            continue;
        // The driver hands buffers back in its own order: dequeue into a scratch
        // record and mark the buffer whose index comes back.
        v4l2_buffer done{};
        v4l2_plane planes[VIDEO_MAX_PLANES]{};
        done.type = queued->v4l2Buf.type;
        done.memory = queued->v4l2Buf.memory;
        // A multi-planar dequeue needs an array for the kernel to write plane details into. Using
        // a local one leaves the plane data of the queued buffer's own record untouched.
        if (V4L2_TYPE_IS_MULTIPLANAR(done.type)) {
            done.length = queued->v4l2Buf.length;
            done.m.planes = planes;
        }
        if (xioctl(aeuFd, VIDIOC_DQBUF, &done) != 0) {
            AeuLog::fail << "Failed to dequeue buffer with VIDIOC_DQBUF." << std::endl;
            continue;
        }
        bool found = false;
        for (ZelvanAeuBuf *buf : list)
            if (buf->isQueued() && buf->v4l2Buf.index == done.index) {
                buf->setStatus(2);
                found = true;
                break;
            }
        if (!found)
            AeuLog::fail << "VIDIOC_DQBUF returned buffer " << done.index
                         << ", which was not queued" << std::endl;
        // A failed job hands its destination back flagged or empty; what the buffer
        // holds then is not the job's output.
        if (direct && (done.flags & V4L2_BUF_FLAG_ERROR))
            AeuLog::fail << "Compression job failed: destination buffer " << done.index
                         << " dequeued with V4L2_BUF_FLAG_ERROR" << std::endl;
        else if (direct && done.bytesused == 0)
            AeuLog::fail << "Compression job failed: destination buffer " << done.index
                         << " dequeued with bytesused 0" << std::endl;
    }
    return 0;
}

// Handles the source queue before the destination; a throw at the second leaves the first already
// switched. VIDIOC_STREAMOFF drops whatever the driver still holds without changing the status
// kept here, so dequeue before turning streaming off.
int ZelvanAeuDev::streamOn(bool on)
{
    const unsigned long req = on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF;
    int type = int(srcQueueType());
    if (xioctl(aeuFd, req, &type) != 0)
        throw "Failed to turn\u3000ON stream for src queue";
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(aeuFd, req, &type) != 0)
        throw "Failed to turn\u3000ON stream for dst queue";
    return 0;
}

// On a memory-to-memory device POLLIN means a capture buffer is ready to dequeue, so both queues
// must be filled and streaming first. An interrupted wait starts again with the full
// kJobTimeoutMs.
int ZelvanAeuDev::fdSelect()
{
    AeuLog::info << "Waiting for jobs done..." << std::endl;
    pollfd p{aeuFd, POLLIN, 0};
    int ret;
    do
        ret = poll(&p, 1, kJobTimeoutMs);
    while (ret < 0 && errno == EINTR);
    if (ret == 0)
        throw "Timed out waiting for jobs done";
    if (ret < 0)
        throw "Failed to wait for jobs done";
    return ret;
}

// Uses the extended call because the modifier is 64 bits wide and a plain v4l2_control carries
// only 32. The control is written as 0 first and then with the new modifier.
int ZelvanAeuDev::applyAfbcFlags()
{
    v4l2_ext_control ctrl{};
    ctrl.id = kCtrlAfbcModifier;
    ctrl.value64 = 0;
    v4l2_ext_controls ctrls{};
    ctrls.ctrl_class = kCtrlClass;
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    if (xioctl(aeuFd, VIDIOC_S_EXT_CTRLS, &ctrls) < 0)
        throw "Failed to clear AFBC flags";
    // ctrls still points at ctrl, so changing the value here is enough for the second call.
    ctrl.value64 = int64_t(to_drm_modifiers(uint32_t(afbcFlags)));
    if (xioctl(aeuFd, VIDIOC_S_EXT_CTRLS, &ctrls) != 0)
        throw "Failed to set AFBC flags";
    return 0;
}

// The AFBC flags apply to the destination only, and a source is allocated with 0. setAfbcFlags
// therefore has to come before the destination is allocated, as later changes do not reach an
// existing buffer through this call.
ZelvanAeuBuf *ZelvanAeuDev::allocBuf(int w, int h, int fmt, int direct)
{
    ZelvanAeuBuf *buf = bufMgr->allocBuf(w, h, fmt, direct, direct ? int(afbcFlags) : 0);
    if (buf == nullptr)
        AeuLog::fail << "Failed to allocBuf w:" << w << " h:" << h << " fmt:" << fmt
                     << " direction:" << direct << std::endl;
    return buf;
}

void ZelvanAeuDev::freeBufs(int direct)
{
    bufMgr->freeBufs(direct);
}

// Any manager error becomes 1 after it is logged, so callers can only test for zero.
int ZelvanAeuDev::mmap(ZelvanAeuBuf *buf)
{
    if (bufMgr->mmapBuf(buf) != 0) {
        AeuLog::fail << "mmapBuf failed" << std::endl;
        return 1;
    }
    return 0;
}

int ZelvanAeuDev::munmap(ZelvanAeuBuf *buf)
{
    if (bufMgr->munmapBuf(buf) != 0) {
        AeuLog::fail << "munmapBuf failed" << std::endl;
        return 1;
    }
    return 0;
}

// Copies the bytes as one block without adjusting rows, so data must already have the plane's
// stride. A 32x32 image of 4-byte pixels is 4096 bytes only if the stride is 128. Data shorter
// than the plane leaves the rest of it unchanged, and every failure returns -14.
int ZelvanAeuDev::loadDataToBuf(const uint8_t *data, uint32_t size, ZelvanAeuBuf *buf)
{
    if (buf->n_planes >= 2) {
        AeuLog::fail << "loadDataToBuf(uint8_t* data, ...) only support 1 plane" << std::endl;
        return -14;
    }
    if (bufMgr->mmapBuf(buf) != 0) {
        AeuLog::fail << "mmap failed in loadDataToBuf(uint8_t* data, ...)" << std::endl;
        return -14;
    }
    Unmapper unmap{bufMgr, buf};
    if (size > buf->planes[0].size) {
        AeuLog::fail << "loadDataToBuf(uint8_t* data, ...) " << size
                     << " bytes do not fit in plane 0 of " << buf->planes[0].size << std::endl;
        return -14;
    }
    std::memcpy(planeData(buf, 0), data, size);
    return 0;
}

// Unlike the single-plane overload this one throws. Both arrays need at least n_planes entries.
int ZelvanAeuDev::loadDataToBuf(uint8_t **planes, const uint32_t *bytes, ZelvanAeuBuf *buf)
{
    if (bufMgr->mmapBuf(buf) != 0)
        throw "mmap failed in loadDataToBuf(uint8_t** planes, ...)";
    Unmapper unmap{bufMgr, buf};
    // All sizes are checked before the first copy, so a plane that is too small leaves the whole
    // buffer unchanged.
    for (uint32_t i = 0; i < buf->n_planes; ++i)
        if (bytes[i] > buf->planes[i].size)
            throw "loadDataToBuf(uint8_t** planes, ...) data larger than its plane";
    for (uint32_t i = 0; i < buf->n_planes; ++i)
        std::memcpy(planeData(buf, i), planes[i], bytes[i]);
    return 0;
}

// Looks at plane 0 only and stops at the first differing byte, returning 1; 0 means equal. A size
// of 0 compares nothing and counts as equal.
int ZelvanAeuDev::compareContent(ZelvanAeuBuf *buf, const uint8_t *content, uint32_t size)
{
    if (bufMgr->mmapBuf(buf) != 0) {
        AeuLog::fail << "mmapBuf failed in compareContent" << std::endl;
        return 1;
    }
    Unmapper unmap{bufMgr, buf};
    if (size > buf->planes[0].size) {
        AeuLog::fail << "compareContent of " << size << " bytes past plane 0 of "
                     << buf->planes[0].size << std::endl;
        return 1;
    }
    const uint8_t *real = planeData(buf, 0);
    for (uint32_t i = 0; i < size; ++i)
        if (real[i] != content[i]) {
            AeuLog::fail << "Compare error in plane[0].vaddr[" << i << "]" << std::endl;
            // Without the cast a uint8_t would be printed as a character instead of a number.
            AeuLog::fail << "real val is :" << unsigned(real[i]) << "\t" << std::endl;
            AeuLog::fail << "ref  val is :" << unsigned(content[i]) << std::endl;
            return 1;
        }
    return 0;
}

// The file is read twice: here only for its header, which gives the size and format to allocate,
// and then by the manager, which opens it again by path to fill the buffer.
ZelvanAeuBuf *ZelvanAeuDev::loadImgToBuf(const char *imgPath)
{
    std::FILE *file = std::fopen(imgPath, "r");
    if (file == nullptr) {
        AeuLog::fail << "Failed to open input image: " << imgPath << std::endl;
        return nullptr;
    }
    zelvandp_buffer header{};
    const int ret = qpr_query(file, &header);
    std::fclose(file);
    // The side limit also keeps the conversions to int below within range.
    if (ret != 0 || header.width == 0 || header.height == 0 || header.width > kMaxImageSide ||
        header.height > kMaxImageSide) {
        AeuLog::fail << "Not a usable qpr image: " << imgPath << std::endl;
        return nullptr;
    }
    ZelvanAeuBuf *buf = allocBuf(int(header.width), int(header.height), int(header.format), 0);
    if (buf == nullptr)
        return nullptr;
    if (bufMgr->mmapBuf(buf) != 0) {
        AeuLog::fail << "Failed to mmap buffer when loading input image: " << imgPath << std::endl;
        return nullptr;
    }
    ZelvanAeuBuf *loaded = bufMgr->loadImgToBuf(imgPath, buf);
    bufMgr->munmapBuf(buf);
    return loaded;
}

int ZelvanAeuDev::saveBufToImg(const char *imgPath)
{
    return bufMgr->saveBufToImg(imgPath);
}

int ZelvanAeuDev::saveRawBuffers(const char *rawPath)
{
    return bufMgr->saveRawBuffers(rawPath);
}

// Bit 32 is always set, the table sits in bits 16 to 31 and the register below it: REG(1, 5) is
// 0x100010005. reg is not masked, so it must stay below 0x10000 or it would spill into the table
// number.
uint64_t ZelvanAeuDev::REG(uint32_t tbl, uint32_t reg)
{
    return 0x100000000ull | uint64_t(tbl & 0xFFFF) << 16 | reg;
}

// Each bit of timepoints selects one table: 5 dumps table 0 and then table 2. Each call with a
// non-zero mask truncates the log, so earlier dumps in the same directory are lost.
void ZelvanAeuDev::dumpRegister(uint8_t timepoints, const std::string &dumpPath)
{
    if (timepoints == 0)
        return;
    const std::string path = dumpPath + "/aeu_reg.log";
    std::ofstream log(path, std::ios::trunc);
    if (!log) {
        AeuLog::fail << "Can't open " << path << std::endl;
        return;
    }
    struct TimePoint {
        const char *title;
        uint32_t table;
    };
    static const TimePoint kPoints[] = {
        {"--------- regisgers dump currently ------------", 0},
        {"--------- regisgers dump before post ----------", 1},
        {"--------- regisgers dump after post -----------", 2},
    };
    for (unsigned bit = 0; timepoints != 0; ++bit) {
        const uint8_t mask = uint8_t(1u << bit);
        if (!(timepoints & mask))
            continue;
        // Known bits below an unknown one are still dumped: 9 writes table 0, then stops at bit 3.
        if (bit >= 3) {
            AeuLog::fail << "Unknow dump timepoint, dump register failed!" << std::endl;
            return;
        }
        log << kPoints[bit].title << "\n";
        int errors = 0;
        for (uint32_t i = 0; i < kRegCount; ++i) {
            v4l2_dbg_register reg{};
            reg.match.type = V4L2_CHIP_MATCH_BRIDGE;
            // For table 1 and register 5 the request number becomes 0x900010005.
            reg.reg = REG(kPoints[bit].table, i) | kRegDumpBit;
            reg.val = kRegDumpBit;
            if (xioctl(aeuFd, VIDIOC_DBG_G_REGISTER, &reg) != 0) {
                AeuLog::fail << "Failed to get register : " << REG_NAME_ARRAY[i] << std::endl;
                ++errors;
            } else if (reg.val > 0xFFFFFFFFull) {
                AeuLog::fail << "Failed to get register : " << REG_NAME_ARRAY[i] << std::endl;
                log << REG_NAME_ARRAY[i] << " : NULL\n";
                ++errors;
            } else {
                log << std::left << std::setw(25) << REG_NAME_ARRAY[i] << ": 0x" << std::hex
                    << reg.val << std::dec << "\n";
            }
        }
        // VIDIOC_DBG_G_REGISTER works only in kernels built with CONFIG_VIDEO_ADV_DEBUG, so a
        // whole table failing points to the kernel and not to a single register.
        if (errors == kRegCount)
            AeuLog::fail << "Please make sure CONFIG_VIDEO_ADV_DEBUG is enabled in your kernel's .config"
                         << std::endl;
        log << "\n";
        // Clearing the handled bit is what ends the loop.
        timepoints = uint8_t(timepoints & ~mask);
    }
    log.close();
    AeuLog::info << "Zelvan Aeu registers have been dumped in " << path << std::endl;
}
