// A checked job with buffers from the CMA heap and from the system heap, for a
// device behind an IOMMU.
#include <sys/stat.h>

#include "AeuKernelJob.h"
#include "AeuKernelSuites.h"
#include "dma_heap_allocator.h"

namespace
{

const char *heapName(uint32_t heap)
{
    return heap == DMA_HEAP_MASK_CMA      ? "DMA_HEAP_TYPE_CMA_MASK"
           : heap == DMA_HEAP_MASK_SYSTEM ? "DMA_HEAP_TYPE_SYSTEM_MASK"
                                          : "UNKNOWN_HEAP_MASK";
}

class AeuKernelIOMMUMemoryTest : public ZelvanAeuKernelTestCase
{
public:
    const char *desc() override { return "aeu_kernel_iommu_different_memory_test"; }

    // The kernel puts an iommu_group link in the sysfs directory of a device that sits behind an
    // IOMMU, so the presence of that entry is the whole test. An empty directory name counts as
    // not attached.
    static bool isIOMMUAttached(ZelvanAeuKernelTestFixture *fixture)
    {
        std::string dir;
        fixture->getAeuSysFS(dir);
        struct stat st{};
        return !dir.empty() && stat((dir + "/iommu_group").c_str(), &st) == 0;
    }

    // Runs one compression job whose buffers come from `heap`, by swapping a heap allocator into
    // the device's buffer manager for the length of the call. False means that the allocator could
    // not be created or that something was thrown. A wrong picture is logged as a failure here,
    // yet still returns true.
    static bool encodingAndVerify(ZelvanAeuKernelTestFixture *fixture, uint32_t heap)
    {
        ZelvanAeuDev &dev = *fixture->getAeuDev();
        ZelvanAeuBufMgr &mgr = *dev.getBufMgr();
        zelvandp_allocator *kept = mgr.getAllocator();
        zelvandp_allocator *heapAllocator = dma_heap_allocator_create(heap, false);
        // Nothing has been swapped yet, so there is nothing to undo on this way out.
        if (heapAllocator == nullptr)
            return false;
        mgr.setAllocator(heapAllocator);
        dev.setAfbcFlags(ZELVANDP_BUFFER_FLAG_AFBC);
        bool ok = true;
        try {
            AeuJobBuffers job;
            const int fmt = fixture->getFormat();
            if (!aeuPrepareJob(dev, {fixture->getWidth(), fixture->getHeight(), fmt, fmt, true, true}, job))
                throw "Failed to allocate the job's buffers";
            dev.streamOn(true);
            dev.fdSelect();
            dev.dequeueBuffers(0);
            dev.dequeueBuffers(1);
            dev.streamOn(false);
            if (aeuCompareWithReference(dev, job.dst, afbRA24Quad32x32) != 0)
                AeuLog::fail << "output buffer is wrong!" << std::endl;
            dev.requestBuffers(true);
        } catch (...) {
            // No exception may leave this function: the frees and the allocator swap below have to
            // run after a failed job too.
            aeuReportThrown(std::current_exception());
            ok = false;
        }
        // The buffers go back to the heap that made them before the allocator is swapped back.
        dev.freeBufs(0);
        dev.freeBufs(1);
        mgr.setAllocator(kept);
        dma_heap_allocator_destroy(heapAllocator);
        return ok;
    }

    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        if (*fixture == nullptr || (*fixture)->getAeuDev() == nullptr)
            return;
        if (!isIOMMUAttached(*fixture)) {
            AeuLog::skip << "no iommu attached!" << std::endl;
            return;
        }
        // Memory from the CMA heap is physically contiguous, while system heap memory may be
        // scattered pages that need an IOMMU to look like one range to the device. A failure with
        // the first heap does not keep the second from being tried.
        for (uint32_t heap : {DMA_HEAP_MASK_CMA, DMA_HEAP_MASK_SYSTEM})
            if (!encodingAndVerify(*fixture, heap))
                AeuLog::fail << "iommu test failed with heap:" << heapName(heap) << std::endl;
    }
};

} // namespace

zelvan_utf_suite *aeuKernelIOMMUCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                            zelvan_utf_suite *previous)
{
    return aeuCreateSuiteOf<AeuKernelIOMMUMemoryTest>(pool, results, previous, "aeu_kernel_iommu_test");
}
