/*
 * Runs plain jobs across driver reloads and on several devices open together. Both tests copy the
 * queue size, dimensions and format out of the suite's fixture and build their own fixtures from
 * them. The reload test empties the slot first and refills it at the end, while the multi-open
 * test leaves it alone.
 */
#include "AeuKernelReloadTest.h"

#include "AeuKernelJob.h"
#include "AeuKernelModule.h"

void aeuPlainJob(ZelvanAeuKernelTestFixture &fixture)
{
    ZelvanAeuDev &dev = *fixture.getAeuDev();
    AeuJobBuffers job;
    const int fmt = fixture.getFormat();
    // Turning false into a throw lets the callers' catch blocks report it like a device error.
    if (!aeuPrepareJob(dev, {fixture.getWidth(), fixture.getHeight(), fmt, fmt, false, false}, job))
        throw "Failed to allocate the job's buffers";
    aeuStartJob(dev);
    dev.saveBufToImg("/");
    aeuStopJob(dev);
    aeuReleaseJob(dev);
}

void AeuKernelInsmodRmmodTest::run(ZelvanAeuKernelTestFixture **fixture)
{
    if (*fixture == nullptr)
        return;
    const int q = (*fixture)->getBufQueueSize(), w = (*fixture)->getWidth(),
              h = (*fixture)->getHeight(), fmt = (*fixture)->getFormat();
    // The module unloads only once no descriptor of its device is open.
    delete *fixture;
    *fixture = nullptr;
    for (int i = 0; i < cycles; ++i) {
        aeuReloadModule();
        if (!postFrame)
            continue;
        try {
            // Destroyed when the try block ends, after a throw too, so it is gone before the next
            // cycle's rmmod.
            auto cycleFixture = std::make_unique<ZelvanAeuKernelTestFixture>(q, w, h, fmt);
            cycleFixture->setupAeuDev();
            aeuPlainJob(*cycleFixture);
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
    }
    *fixture = aeuReplacementFixture(q, w, h, fmt);
}

void AeuKernelMultiOpenTest::run(ZelvanAeuKernelTestFixture **fixture)
{
    if (*fixture == nullptr)
        return;
    const int q = (*fixture)->getBufQueueSize(), w = (*fixture)->getWidth(),
              h = (*fixture)->getHeight(), fmt = (*fixture)->getFormat();
    // Holds the fixtures until the function returns: with devices at 5, the first is still alive
    // while the fifth is set up.
    std::vector<std::unique_ptr<ZelvanAeuKernelTestFixture>> open;
    try {
        for (int i = 0; i < devices; ++i) {
            open.push_back(std::make_unique<ZelvanAeuKernelTestFixture>(q, w, h, fmt));
            open.back()->setupAeuDev();
        }
        for (auto &f : open)
            aeuPlainJob(*f);
    } catch (...) {
        aeuReportThrown(std::current_exception());
    }
}
