/*
 * Walks a table of formats, giving each row its own fixture and taking it through prepare, start,
 * check, stop and release. Subclasses steer the walk: a non-zero setFlags or a thrown error ends
 * it, while a failed check is only reported. The suite's fixture is given up first, and a 64x64
 * RA24 one with queue size 1 is set up for the slot afterwards.
 */
#include "AeuKernelTableTest.h"

#include "zelvandp_pixel_format.h"

void AeuKernelTableTestCase::run(ZelvanAeuKernelTestFixture **fixture)
{
    // Each row needs a fixture of its own size and format: only the row's device is open.
    const int queueSize = *fixture ? (*fixture)->getBufQueueSize() : 1;
    delete *fixture;
    *fixture = nullptr;
    for (int i = 0; i < testNum; ++i) {
        const TestFmts &row = testFmtCases[i];
        try {
            auto rowFixture = std::make_unique<ZelvanAeuKernelTestFixture>(queueSize, row.width,
                                                                           row.height, row.inFmt);
            if (rowFixture->setupAeuDev() != 0)
                break;
            ZelvanAeuDev &dev = *rowFixture->getAeuDev();
            if (setFlags(dev) != 0)
                break;
            AeuJobBuffers job;
            if (!aeuPrepareJob(dev, {row.width, row.height, row.inFmt, row.outFmt, true, true}, job))
                break;
            aeuStartJob(dev);
            // The check needs the destination before it is freed. A mismatch still goes on to stop
            // and release, so the next row gets its turn.
            if (afterCompressJobDone(dev, job.dst, row.afbcImg) != 0)
                AeuLog::fail << "afterCompressJobDone() check failed" << std::endl;
            aeuStopJob(dev);
            aeuReleaseJob(dev);
        } catch (...) {
            aeuReportThrown(std::current_exception());
            break;
        }
    }
    *fixture = aeuReplacementFixture(1, 64, 64, int(aeuFourcc("RA24")));
}

int aeuReferenceCheck(ZelvanAeuDev &dev, ZelvanAeuBuf *outputBuf, AfbcImage *ref)
{
    // A row without a reference counts as a mismatch here.
    const int ret = ref ? aeuCompareWithReference(dev, outputBuf, *ref) : 1;
    if (ret != 0)
        AeuLog::fail << "Dumped frame content is wrong" << std::endl;
    return ret;
}

TestFmts aeuFmtRow(const char (&in)[5], const char (&out)[5], AfbcImage *ref)
{
    // Only plane 0 goes into the float columns, so for NV12 the chroma plane shows up in the plane
    // count alone.
    const uint32_t i = aeuFourcc(in), o = aeuFourcc(out);
    return {int(i),
            int(o),
            ref,
            32,
            32,
            float(zelvandp_pixel_format_plane_cpp(i, 0)),
            float(zelvandp_pixel_format_plane_cpp(o, 0)),
            zelvandp_pixel_format_num_planes(i),
            zelvandp_pixel_format_num_planes(o)};
}
