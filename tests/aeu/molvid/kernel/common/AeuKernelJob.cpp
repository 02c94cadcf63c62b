/*
 * Drives one job on a device the caller has opened, with direction 0 as the source and 1 as the
 * destination. The functions keep no state of their own: prepare leaves the buffers queued in the
 * device, and start, stop and release then work on them in that order. Callers compare or dump the
 * output between start and stop.
 */
#include "AeuKernelJob.h"

#include "AeuPattern.h"
#include "ZelvanAeuLog.h"

bool aeuPrepareJob(ZelvanAeuDev &dev, const AeuJobSpec &spec, AeuJobBuffers &out)
{
    out.src = dev.allocBuf(spec.width, spec.height, spec.srcFormat, 0);
    // A failed source skips the destination, and the branch below then frees both directions.
    out.dst = out.src ? dev.allocBuf(spec.width, spec.height, spec.dstFormat, 1) : nullptr;
    if (out.src == nullptr || out.dst == nullptr) {
        dev.freeBufs(0);
        dev.freeBufs(1);
        out = {};
        return false;
    }
    dev.setV4l2Format(out.src, out.dst);
    dev.requestBuffers(false);
    if (spec.afbc)
        dev.applyAfbcFlags();
    if (spec.pattern)
        fillBufferWithPattern(&dev, out.src, 0);
    dev.queueBuffers(0);
    dev.queueBuffers(1);
    return true;
}

void aeuStartJob(ZelvanAeuDev &dev)
{
    AeuLog::info << "streaming on" << std::endl;
    dev.streamOn(true);
    dev.fdSelect();
}

void aeuStopJob(ZelvanAeuDev &dev)
{
    dev.dequeueBuffers(0);
    dev.dequeueBuffers(1);
    AeuLog::info << "streaming off" << std::endl;
    dev.streamOn(false);
}

void aeuReleaseJob(ZelvanAeuDev &dev)
{
    dev.cleanBufferQueue();
    dev.freeBufs(0);
    dev.freeBufs(1);
}

int aeuCompareWithReference(ZelvanAeuDev &dev, ZelvanAeuBuf *dst, AfbcImage &ref)
{
    if (dev.mmap(dst) != 0)
        return 1;
    // The data begins at the plane's offset, not at the mapped address.
    const int ret = ref.compare(static_cast<const uint8_t *>(dst->planes[0].vaddr) + dst->planes[0].offset,
                                dst->planes[0].size);
    dev.munmap(dst);
    return ret;
}
