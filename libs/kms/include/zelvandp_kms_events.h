// Vertical blanks, page flips and hot-plugs of up to five devices, delivered on one
// event monitor's worker thread.
#pragma once

#include <cstdint>

#include <xf86drm.h>

#include "event_monitor.h"
#include "zelvandp_kms_dev.h"

#define ZELVANDP_KMS_MAX_EVENT_DEVS 5

struct zelvandp_kms_event_monitor {
    int n_devs;
    zelvandp_kms_dev *devs[ZELVANDP_KMS_MAX_EVENT_DEVS];
    int uevent_fd; // -1 when none
    event_monitor *evt_monitor;
};

// Version 4, with the vblank and page-flip handlers below. Every reader of a device's
// DRM descriptor dispatches with it, so an event reaches its owner whichever thread
// reads it.
extern drmEventContext zelvandp_drm_event_ctx;

// A vblank wait of its own, beside the CRTCs' event chains: a request whose user data
// is zelvandp_vblank_waiter_tag(waiter) reaches `on_vblank` instead of a CRTC's
// callback. The waiter must outlive every event it asked for.
struct zelvandp_vblank_waiter {
    void (*on_vblank)(zelvandp_vblank_waiter *waiter, int fd, unsigned int sequence,
                      unsigned int sec, unsigned int usec);
};
// CRTC records and waiters are both aligned, so bit 0 tells them apart.
uint64_t zelvandp_vblank_waiter_tag(zelvandp_vblank_waiter *waiter);

// Asks for one vblank event on the CRTC: 0, or the DRM result.
int zelvandp_crtc_request_vsync(zelvandp_crtc *crtc);
// Switches vsync (the first request is queued here) or flip delivery: 0, or the error of
// the first vblank request.
int zelvandp_crtc_event_control(zelvandp_crtc *crtc, uint32_t event_type, bool enable);

// One per process at a time; `n_devs` is 1 to 5. Null on failure, with nothing left open.
zelvandp_kms_event_monitor *zelvandp_setup_event_monitor(zelvandp_kms_dev **devs, int n_devs);
// Stops and joins the event thread, then frees the record; null is ignored.
void zelvandp_cleanup_event_monitor(zelvandp_kms_event_monitor *kms);

// Handlers on the event thread.
void zelvandp_on_drm_event(int fd, void *data);
void zelvandp_on_uevent(int fd, void *data);
void zelvandp_vblank_handler(int fd, unsigned int frame, unsigned int sec, unsigned int usec,
                             void *data);
void zelvandp_page_flip_handler(int fd, unsigned int sequence, unsigned int sec, unsigned int usec,
                                void *data);

// A kernel-object uevent socket, or -1.
int uevent_open_socket(int buf_sz, bool passcred);
