// The AEU unit tests' handle on the AEU's V4L2 memory-to-memory device: the
// source image goes to the OUTPUT queue, its AFBC encoding comes back on the
// CAPTURE queue. Failures of set-up, format, request, queue and streaming calls
// are thrown as text.
#pragma once

#include <cstdint>
#include <string>

#include "ZelvanAeuBuf.h"

class ZelvanAeuDev
{
public:
    static constexpr int kRegCount = 58;
    static const char *const REG_NAME_ARRAY[kRegCount];
    // How long a job may take before the wait gives up.
    static constexpr int kJobTimeoutMs = 5000;

    // Takes the manager over only when construction succeeds.
    ZelvanAeuDev(ZelvanAeuBufMgr *bufMgr, int translen);
    ~ZelvanAeuDev();
    ZelvanAeuDev(const ZelvanAeuDev &) = delete;
    ZelvanAeuDev &operator=(const ZelvanAeuDev &) = delete;

    // The entry of /sys/class/video4linux whose name is "zelvan-aeu", or "".
    static std::string findDeviceNode();
    void getSysFs(std::string &out) const;

    ZelvanAeuBufMgr *getBufMgr() const { return bufMgr; }
    void freeBufMgr();
    void setAfbcFlags(uint32_t flags) { afbcFlags = flags; }
    uint32_t getAfbcFlags() const { return uint32_t(afbcFlags); }
    int getFd() const { return aeuFd; }

    int setV4l2Format(ZelvanAeuBuf *inputBuf, ZelvanAeuBuf *outputBuf);
    int requestBuffers(bool cleanQueue);
    int cleanBufferQueue() { return requestBuffers(true); }
    int queueBuffers(int direct);
    int dequeueBuffers(int direct);
    int streamOn(bool on);
    // Waits until a job is done; throws when none completes in time.
    int fdSelect();
    int applyAfbcFlags();

    ZelvanAeuBuf *allocBuf(int w, int h, int fmt, int direct);
    void freeBufs(int direct);
    int mmap(ZelvanAeuBuf *buf);
    int munmap(ZelvanAeuBuf *buf);
    int loadDataToBuf(const uint8_t *data, uint32_t size, ZelvanAeuBuf *buf);
    int loadDataToBuf(uint8_t **planes, const uint32_t *bytes, ZelvanAeuBuf *buf);
    int compareContent(ZelvanAeuBuf *buf, const uint8_t *content, uint32_t size);
    ZelvanAeuBuf *loadImgToBuf(const char *imgPath);
    int saveBufToImg(const char *imgPath);
    int saveRawBuffers(const char *rawPath);

    static uint64_t REG(uint32_t tbl, uint32_t reg);
    void dumpRegister(uint8_t timepoints, const std::string &dumpPath);

private:
    uint32_t srcQueueType() const;
    void closeFd();

    ZelvanAeuBufMgr *bufMgr;
    int aeuFd = -1;
    uint64_t afbcFlags = 0;
    std::string deviceNode;
};
