// One compression job of the quadrant pattern, in the steps the suites share:
// prepare (allocate, set formats, request, AFBC control, pattern, queue), run
// (stream on, wait, dequeue, stream off) and release. Device failures are thrown
// as the device's texts.
#pragma once

#include "AfbcImage.h"
#include "ZelvanAeuDev.h"

struct AeuJobBuffers {
    ZelvanAeuBuf *src = nullptr;
    ZelvanAeuBuf *dst = nullptr;
};

struct AeuJobSpec {
    int width, height, srcFormat, dstFormat;
    bool afbc;    // send the device's AFBC flags to the driver
    bool pattern; // draw the pattern into the source
};

// False when a buffer could not be allocated (the device has said why); both
// directions are then freed.
bool aeuPrepareJob(ZelvanAeuDev &dev, const AeuJobSpec &spec, AeuJobBuffers &out);
// Stream on and wait for the job.
void aeuStartJob(ZelvanAeuDev &dev);
// Dequeue both queues and stream off.
void aeuStopJob(ZelvanAeuDev &dev);
// Release the driver's queues and free both directions.
void aeuReleaseJob(ZelvanAeuDev &dev);
// The reference's comparison on the mapped destination: 0 matches, 1 does not
// (or the buffer could not be mapped).
int aeuCompareWithReference(ZelvanAeuDev &dev, ZelvanAeuBuf *dst, AfbcImage &ref);
