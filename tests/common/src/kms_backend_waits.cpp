// The kernel test backend's waits (vblanks, fences), dumb buffers exported as
// dma-bufs, the event listener and the CRTC's CRC readout.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xf86drm.h>

#include "file_utils.h"
#include "kms_backend_internal.h"
#include "zelvandp_driver.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_scene.h"

// Events of one CRTC's vblank waits. The handler runs on whichever thread reads the
// device's descriptor (the waiting one, or the event thread while a listener is
// installed) and wakes the waiter through `wake_fd`.
struct kms_vblank_waiter {
    // Must stay the first member: vblank_event_handler receives a pointer to the hook and casts it
    // to the whole waiter.
    zelvandp_vblank_waiter hook;
    int drm_fd;
    int wake_fd; // eventfd
    std::mutex lock;
    drm_event_vblank event; // the latest event, under `lock`
};

namespace
{

using Clock = std::chrono::steady_clock; // deadlines must not jump with the wall clock

constexpr int kDeadlinePassed = -62; // -ETIME
constexpr uint32_t kCrcCapacity = 10;
constexpr int kCrcFrameField = 10;
constexpr int kCrcValueField = 11; // " 0x" and eight digits
// A full line of ten values, its line end and the terminator, with room to spare.
constexpr int kCrcLineMax = 128;

// The device the process's event monitor reads; one monitor per process.
std::atomic<zelvandp_kms_dev *> g_monitored_dev{nullptr};

kms_fixture *fixture(zelvandp_kernel_test_backend *be)
{
    return be->priv;
}

// Stores the event first and signals wake_fd second. A waiter woken before the store could read
// the old sequence and go back to sleep with its wake-up used up.
void vblank_event_handler(zelvandp_vblank_waiter *hook, int fd, unsigned int sequence,
                          unsigned int tv_sec, unsigned int tv_usec)
{
    auto *w = reinterpret_cast<kms_vblank_waiter *>(hook);
    // An event from another descriptor is dropped, because its sequence may count a different
    // device's vblanks.
    if (fd != w->drm_fd) {
        std::fprintf(stderr, "Got vblank event for fd %d, not ours!\n", fd);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->event.sequence = sequence;
        w->event.tv_sec = tv_sec;
        w->event.tv_usec = tv_usec;
    }
    // An eventfd takes writes of exactly eight bytes and adds them up, so several events before
    // the next read merge into one wake-up.
    const uint64_t one = 1;
    if (write(w->wake_fd, &one, sizeof(one)) < 0)
        std::fprintf(stderr, "vblank wake-up lost: %s\n", strerror(errno));
}

drm_event_vblank latest(kms_vblank_waiter *w)
{
    std::lock_guard<std::mutex> guard(w->lock);
    return w->event;
}

// Prepares the waiter for a new wait: wake-ups left from an earlier one are drained, and the event
// is set to the vblank just seen, so that the comparison with the target starts from a current
// sequence.
void seed(kms_vblank_waiter *w, const drmVBlankReply &reply)
{
    uint64_t drained;
    while (read(w->wake_fd, &drained, sizeof(drained)) > 0) {
    }
    std::lock_guard<std::mutex> guard(w->lock);
    w->event.sequence = reply.sequence;
    w->event.tv_sec = static_cast<uint32_t>(reply.tval_sec);
    w->event.tv_usec = static_cast<uint32_t>(reply.tval_usec);
}

// Places the CRTC index in the request type's bits for it: with the shift of 1, index 2 becomes 4,
// and index 0 adds nothing.
uint32_t high_crtc(const zelvandp_crtc *crtc)
{
    return (crtc->idx << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK;
}

// Milliseconds left until the deadline, rounded up; 0 when none is left.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding down would turn the last 0.3 ms into 0, which kms_backend_wait_vsync takes for a
    // passed deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Each descriptor is set to -1 once closed, so that a later kms_backend_device_free does not close
// a number the process has since reused.
void close_planes(zelvandp_buffer *buffer, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (buffer->planes[i].fd >= 0)
            close(buffer->planes[i].fd);
        buffer->planes[i].fd = -1;
    }
}

std::string crc_dir(const kms_fixture *fix)
{
    char dir[128];
    std::snprintf(dir, sizeof(dir), ZELVANDP_DEBUGFS_CRC_DIR, static_cast<int>(fix->dev->minor),
                  static_cast<int>(fix->crtc->idx));
    return dir;
}

struct kms_crc {
    uint32_t value[kCrcCapacity];
    uint32_t number;
};

// Reads one line of CRC data and parses it. -1 covers both a failed read and a malformed line, and
// `number` is set on success alone.
int kms_read_crc(zelvandp_kernel_test_backend *be, kms_crc *crc)
{
    char line[kCrcLineMax];
    if (fgets_dir(crc_dir(fixture(be)).c_str(), ZELVANDP_DEBUGFS_CRC_DATA, sizeof(line), line))
        return -1;
    const int n = zelvandp::test_common::detail::parse_crc_line(line, crc->value, kCrcCapacity);
    if (n < 0)
        return -1;
    crc->number = static_cast<uint32_t>(n);
    return 0;
}

} // namespace

// The caller owns the waiter and releases it with kms_vblank_waiter_destroy. drm_fd is borrowed
// and not closed there, unlike wake_fd.
kms_vblank_waiter *kms_vblank_waiter_create(int drm_fd)
{
    auto *w = new (std::nothrow) kms_vblank_waiter{};
    if (!w)
        return nullptr;
    w->hook.on_vblank = vblank_event_handler;
    w->drm_fd = drm_fd;
    // Non-blocking mode is essential: seed and the wait loop read until nothing is left and would
    // hang on a blocking descriptor.
    w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->wake_fd < 0) {
        delete w;
        return nullptr;
    }
    return w;
}

void kms_vblank_waiter_destroy(kms_vblank_waiter *waiter)
{
    if (!waiter)
        return;
    close(waiter->wake_fd);
    delete waiter;
}

// Waits for n vblanks in two stages: a blocking wait for the next one supplies the base sequence,
// then a single event is requested for the n-th. A negative timeout means no deadline. Returns 0
// on success, -62 when the deadline has passed and -1 for other failures.
int kms_backend_wait_vsync(zelvandp_kernel_test_backend *be, unsigned n, int timeout_ms)
{
    if (n == 0)
        return 0;
    kms_fixture *fix = fixture(be);
    kms_vblank_waiter *w = fix->vblank_waiter;
    const int fd = fix->dev->fd;
    const bool has_deadline = timeout_ms >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);

    drmVBlank vbl{};
    vbl.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | high_crtc(fix->crtc));
    vbl.request.sequence = 1;
    if (drmWaitVBlank(fd, &vbl)) {
        std::printf("drmWaitVBlank failed: %s\n", strerror(errno));
        return -1;
    }
    std::printf("Got first event  seq %d at % 8ld s %+07ld us\n", static_cast<int>(vbl.reply.sequence),
                vbl.reply.tval_sec, vbl.reply.tval_usec);
    if (n == 1)
        return 0;
    if (has_deadline && remaining_ms(deadline) == 0)
        return kDeadlinePassed;

    // Must come before the event is requested. Afterwards, draining could swallow the event's
    // wake-up and seeding could overwrite its sequence.
    seed(w, vbl.reply);
    // The vblank already seen counts as the first: with sequence 100 and n = 3 the target is 102.
    const uint32_t target = vbl.reply.sequence + n - 1;
    drmVBlank req{};
    req.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_ABSOLUTE | DRM_VBLANK_EVENT |
                                                     high_crtc(fix->crtc));
    req.request.sequence = target;
    // The kernel hands this value back with the event, which lets the dispatcher find this
    // waiter's hook.
    req.request.signal = static_cast<unsigned long>(zelvandp_vblank_waiter_tag(&w->hook));
    if (drmWaitVBlank(fd, &req)) {
        std::printf("drmWaitVBlank failed: %s\n", strerror(errno));
        return -1;
    }

    // Sequences wrap at 32 bits: a late reader may see the target already passed.
    auto reached = [&] { return static_cast<int32_t>(latest(w).sequence - target) >= 0; };
    // Across a wrap, with target 1, a latest sequence of 0xFFFFFFFF differs by -2 and the loop
    // goes on, while 2 differs by +1 and ends it. An event left over from an earlier, timed-out
    // wait has a lower sequence and merely costs another round.
    while (!reached()) {
        // While the event thread reads the descriptor, only the wake-up tells us.
        const bool monitored = g_monitored_dev.load() == fix->dev;
        // revents starts at 0, so when just the first entry is polled, the tests of the second
        // below see no event.
        pollfd fds[2] = {{w->wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int wait = has_deadline ? remaining_ms(deadline) : -1;
        if (has_deadline && wait == 0)
            return kDeadlinePassed;
        const int ready = poll(fds, monitored ? 1 : 2, wait);
        if (ready == 0)
            return kDeadlinePassed;
        if (ready < 0) {
            // Going back to the top recomputes the time left, so signals do not extend the wait.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // The counter is emptied before the sequence is checked again, so an event that
            // arrives after the check makes the next poll return at once.
            while (read(w->wake_fd, &count, sizeof(count)) > 0) {
            }
        } else if (!(fds[1].revents & POLLIN)) {
            return -1; // an error condition, no event
        }
        // Without a monitor this thread must read the event itself. The dispatch reaches
        // vblank_event_handler, which updates the sequence that the loop condition then tests.
        if ((fds[1].revents & POLLIN) && drmHandleEvent(fd, &zelvandp_drm_event_ctx) != 0)
            return -1;
    }
    const drm_event_vblank got = latest(w);
    std::printf("Got target event seq %d at % 8d s %+07d us\n", static_cast<int>(got.sequence),
                static_cast<int>(got.tv_sec), static_cast<int>(got.tv_usec));
    return 0;
}

// A fence is a descriptor that becomes readable once signalled. A timeout, an error and a negative
// fence all give -1. The descriptor is not closed here, so it stays with the caller.
int kms_backend_wait_fence(zelvandp_kernel_test_backend *, int fence, int timeout_ms)
{
    if (fence < 0)
        return -1;
    pollfd p{fence, POLLIN, 0};
    int ret;
    do {
        ret = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (ret < 0 && errno == EINTR);
    // Errors are tested before POLLIN, so a fence that reports both counts as failed.
    if (ret <= 0 || (p.revents & (POLLERR | POLLNVAL)))
        return -1;
    return (p.revents & POLLIN) ? 0 : -1;
}

// The writeback fence of a posted frame is its output layer's release fence, which the
// commit had the kernel write.
int kms_backend_wait_for_writeback(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                                   int timeout_ms)
{
    if (!scene || !scene->output_layer)
        return -1;
    return be->wait_fence(be, scene->output_layer->release_fence, timeout_ms);
}

// Creates one dumb buffer per plane and exports each as a dma-buf whose descriptor goes into
// `buffer`; kms_backend_device_free releases them. A plane size that is already set on entry
// decides that plane's allocation. Unsuitable formats give -22 before `buffer` is changed, and
// later failures undo what was created and give -1.
int kms_backend_device_alloc(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer)
{
    kms_fixture *fix = fixture(be);
    const uint32_t fourcc = buffer->format;
    const bool afbc = buffer->flags & ZELVANDP_BUFFER_FLAG_AFBC;
    uint32_t n = zelvandp_pixel_format_num_planes(fourcc);
    if (n == 0)
        return -22;
    // AFBC data goes into a single allocation, whatever the plane count of the format.
    if (afbc)
        n = 1;
    n = std::min<uint32_t>(n, ZELVANDP_MAX_PLANES);
    // Formats without a size per pixel cannot be laid out in dumb buffers.
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t bpp = afbc ? zelvandp_pixel_format_afbc_bpp(fourcc, false)
                                  : zelvandp_pixel_format_plane_cpp(fourcc, static_cast<int>(i)) * 8u;
        if (bpp == 0)
            return -22;
    }
    // From here n_planes counts the buffers created so far, which is how `fail` knows which
    // handles and descriptors to undo.
    buffer->n_planes = 0;

    uint32_t handles[ZELVANDP_MAX_PLANES] = {};
    auto fail = [&] {
        close_planes(buffer, buffer->n_planes);
        for (uint32_t i = 0; i < buffer->n_planes; i++)
            kms_fixture_destroy_dumb_buffer(fix, handles[i]);
        return -1;
    };
    for (uint32_t i = 0; i < n; i++) {
        zelvandp_color_plane_t &plane = buffer->planes[i];
        drm_mode_create_dumb create{};
        create.bpp = afbc ? zelvandp_pixel_format_afbc_bpp(fourcc, false)
                          : zelvandp_pixel_format_plane_cpp(fourcc, static_cast<int>(i)) * 8u;
        if (plane.size) {
            create.width = buffer->width;
            // With 1920 pixels at 32 bits a row is 7680 bytes, so a preset size of 8294400 gives
            // 1080 rows. The product is 64-bit because width times bits can exceed 32, and a zero
            // row is kept out of the division.
            const uint64_t row = uint64_t{create.width} * create.bpp / 8;
            create.height = row ? static_cast<uint32_t>(plane.size / row) : 0;
        } else if (afbc) {
            const size_t size = zelvandp_pixel_format_calculate_afbc_size(buffer);
            if (size == 0 || plane.pitch == 0) {
                std::printf("Could not calculate AFBC buffer size ");
                return fail();
            }
            create.width = static_cast<uint32_t>(uint64_t{plane.pitch} * 8 / create.bpp);
            // Rounded up so that the rows cover the whole compressed size: 8300000 bytes at a
            // pitch of 7680 need 1081 rows, as 1080 hold just 8294400.
            create.height = static_cast<uint32_t>((size + plane.pitch - 1) / plane.pitch);
        } else {
            create.height = zelvandp_pixel_format_plane_height(static_cast<int>(buffer->height),
                                                               static_cast<int>(fourcc),
                                                               static_cast<int>(i));
            plane.pitch = static_cast<uint32_t>(zelvandp_pixel_format_plane_pitch(
                static_cast<int>(buffer->width), static_cast<int>(fourcc), static_cast<int>(i), 16));
            // The width comes from the pitch and not from the buffer, so that row padding is
            // allocated too: a pitch of 112 bytes for 100 pixels at 8 bits asks for a width of
            // 112.
            create.width = static_cast<uint32_t>(uint64_t{plane.pitch} * 8 / create.bpp);
        }
        if (drmIoctl(fix->dev->fd, DRM_IOCTL_MODE_CREATE_DUMB, &create)) {
            std::printf("Dumb buffer creation failed: %s\n", strerror(errno));
            return fail();
        }
        handles[i] = create.handle;
        // Set before the count goes up: if the export fails, `fail` would otherwise close whatever
        // number the field held on entry.
        plane.fd = -1;
        buffer->n_planes++;
        int fd = -1;
        if (drmPrimeHandleToFD(fix->dev->fd, create.handle, DRM_RDWR | DRM_CLOEXEC, &fd)) {
            std::printf("drmPrimeHandleToFD failed: %s\n", strerror(errno));
            return fail();
        }
        plane.fd = fd;
        plane.offset = 0;
        plane.size = static_cast<uint32_t>(create.size);
        plane.vaddr = nullptr;
        std::printf("Exported handle %d plane %d as fd %d\n", static_cast<int>(create.handle),
                    static_cast<int>(i), fd);
    }
    std::printf("%d planes allocated\n", static_cast<int>(buffer->n_planes));
    // The dma-bufs keep the memory.
    bool destroyed = true;
    // The destroy call stands left of the &&, so one failure does not keep the remaining handles
    // from being destroyed.
    for (uint32_t i = 0; i < buffer->n_planes; i++)
        destroyed = kms_fixture_destroy_dumb_buffer(fix, handles[i]) == 0 && destroyed;
    if (!destroyed) {
        close_planes(buffer, buffer->n_planes);
        return -1;
    }
    return 0;
}

void kms_backend_device_free(zelvandp_kernel_test_backend *, zelvandp_buffer *buffer)
{
    // Freed planes have their descriptor set to -1, so a second call ends here.
    if (buffer->planes[0].fd < 0)
        return;
    for (uint32_t i = 0; i < buffer->n_planes && i < ZELVANDP_MAX_PLANES; i++) {
        zelvandp_color_plane_t &plane = buffer->planes[i];
        if (plane.vaddr) {
            // The length is the plane's size as device_alloc stored it, so it must not change
            // while the plane is mapped.
            munmap(plane.vaddr, plane.size);
            plane.vaddr = nullptr;
        }
        if (plane.fd >= 0) {
            close(plane.fd);
            plane.fd = -1;
        }
    }
}

// Installs a listener, or removes it when cb is null; removing with none installed gives -1. The
// event monitor starts with the first listener and keeps running after a removal, so later calls
// just swap the callback.
int kms_backend_set_event_listener(zelvandp_kernel_test_backend *be, zelvandp_event_cb cb,
                                   void *context)
{
    kms_fixture *fix = fixture(be);
    if (!cb) {
        // Removes an installed listener, so that its context may go.
        std::lock_guard<std::mutex> guard(fix->listener_lock);
        if (!fix->event_cb)
            return -1;
        fix->event_cb = nullptr;
        fix->cb_context = nullptr;
        return 0;
    }
    if (!fix->evt) {
        zelvandp_kms_dev *devs[] = {fix->dev};
        fix->evt = zelvandp_setup_event_monitor(devs, 1);
        if (!fix->evt) {
            std::printf("setup event monitor failed");
            return -1;
        }
        // From here on kms_backend_wait_vsync leaves the descriptor to the event thread and sleeps
        // on wake_fd alone, so that two threads do not compete for the same events.
        g_monitored_dev = fix->dev;
    }
    // Callback and context change together under the lock, so a reader holding it does not pair
    // one listener's callback with another's context.
    std::lock_guard<std::mutex> guard(fix->listener_lock);
    fix->event_cb = cb;
    fix->cb_context = context;
    return 0;
}

void kms_fixture_stop_events(kms_fixture *fix)
{
    if (fix->evt) {
        zelvandp_cleanup_event_monitor(fix->evt);
        fix->evt = nullptr;
        // The exchange needs a local copy because it overwrites its expected value on a mismatch.
        // It clears the global just when it still names this device, leaving an entry for another
        // one in place.
        zelvandp_kms_dev *dev = fix->dev;
        g_monitored_dev.compare_exchange_strong(dev, nullptr);
    }
    std::lock_guard<std::mutex> guard(fix->listener_lock);
    fix->event_cb = nullptr;
    fix->cb_context = nullptr;
}

int kms_backend_event_control(zelvandp_kernel_test_backend *be, uint32_t event_type, bool enable)
{
    return zelvandp_crtc_event_control(fixture(be)->crtc, event_type, enable);
}

// Treats an existing CRC directory as support. It also selects the "auto" CRC source, which
// get_crc's later reads depend on.
bool kms_fixture_crc_supported(kms_fixture *fix)
{
    const std::string dir = crc_dir(fix);
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    fputs_dir(dir.c_str(), ZELVANDP_DEBUGFS_CRC_CONTROL, "auto");
    return true;
}

// On entry *n is the room in `values`, and on success it becomes the number written. A negative
// fence skips the wait; otherwise the fence has 100 ms to signal, so that the CRC is read after
// it.
int kms_backend_get_crc(zelvandp_kernel_test_backend *be, int fence, uint64_t *values, uint32_t *n)
{
    if (fence >= 0 && be->wait_fence(be, fence, 100) != 0) {
        std::printf("Wait fence failed.");
        return -1;
    }
    kms_crc crc{};
    const int ret = kms_read_crc(be, &crc);
    if (ret) {
        std::printf("Read crc failed.");
        return ret;
    }
    // Two 32-bit words make one value, so room for 2 values accepts up to 4 words. The product is
    // 64-bit so that a large *n cannot wrap.
    if (crc.number > 2 * uint64_t{*n}) {
        std::printf("Please check the crc number..");
        return -1;
    }
    // The lower word comes first: 0x11111111 followed by 0x22222222 becomes 0x2222222211111111.
    // The division drops an odd last word.
    const uint32_t pairs = crc.number / 2;
    for (uint32_t i = 0; i < pairs; i++)
        values[i] = uint64_t{crc.value[2 * i + 1]} << 32 | crc.value[2 * i];
    *n = pairs;
    return 0;
}

namespace zelvandp::test_common::detail
{

// Skips the ten-character frame field without checking it and returns the number of words that
// follow, which is 0 for a line with a frame alone. -1 means a line too short for the frame field
// or a malformed word, in which case `words` may be partly filled.
int parse_crc_line(const char *line, uint32_t *words, int capacity)
{
    const size_t len = strcspn(line, "\n");
    if (len < static_cast<size_t>(kCrcFrameField))
        return -1;
    int n = 0;
    // Fields start at 10, 21, 32 and so on, so two words make a line of 32 characters. Words
    // beyond the capacity are left unread, and a remainder shorter than a field is an error.
    for (size_t pos = kCrcFrameField; pos < len && n < capacity; pos += kCrcValueField) {
        // Each field is exactly a blank, "0x" and eight hexadecimal digits.
        if (len - pos < static_cast<size_t>(kCrcValueField) || line[pos] != ' ' ||
            line[pos + 1] != '0' || (line[pos + 2] != 'x' && line[pos + 2] != 'X'))
            return -1;
        uint32_t value = 0;
        for (int d = 3; d < kCrcValueField; d++) {
            const char c = line[pos + d];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return -1;
            // Each digit moves the earlier ones up four bits: "1a" goes from 1 to 1 * 16 + 10 =
            // 26. Eight digits fill the 32 bits exactly.
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        words[n++] = value;
    }
    return n;
}

} // namespace zelvandp::test_common::detail
