// The display engine: vblanks on CLOCK_MONOTONIC at each active CRTC's own rate, commits
// latched at vblanks, fences and events, the writeback worker, and vblank waits.
#include "driver.h"

#include <drm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace simdrm
{

namespace
{

// The mode clock is in kHz, so pixels per frame times 1000000 divided by it gives nanoseconds, and
// half the clock is added to round to nearest. For 2200 x 1125 at 148500 this is 16666667. The
// multiplication starts in 64 bits because the product does not fit in 32.
int64_t frame_period_ns(const drm_mode_modeinfo &m)
{
    // A zero clock would divide by zero; callers raise the returned 0 to their own 1000 ns floor.
    if (!m.clock)
        return 0;
    return static_cast<int64_t>((uint64_t{m.htotal} * m.vtotal * 1000000 + m.clock / 2) / m.clock);
}

// The kernel's wrap-safe "has this vblank count been reached".
bool vblank_passed(uint64_t seq, uint64_t ref)
{
    // The subtraction is unsigned, so a count still ahead wraps to a huge value: seq 12 against
    // ref 10 gives 2 and has passed, seq 10 against ref 12 gives 2^64 - 2 and has not. A ref more
    // than 2^23 counts behind also reads as not reached.
    return seq - ref <= (1u << 23);
}

} // namespace

std::vector<uint8_t> Device::Impl::vblank_event(uint32_t type, uint64_t user_data, int64_t ts,
                                                uint64_t seq, uint32_t crtc_id)
{
    drm_event_vblank e{};
    e.base.type = type;
    e.base.length = sizeof e;
    e.user_data = user_data;
    // Time is split by truncation: 1234567890 ns becomes 1 s and 234567 us.
    e.tv_sec = static_cast<uint32_t>(ts / 1000000000);
    e.tv_usec = static_cast<uint32_t>((ts % 1000000000) / 1000);
    // This event has room for only the low 32 bits of the count.
    e.sequence = static_cast<uint32_t>(seq);
    e.crtc_id = crtc_id;
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), &e, sizeof e);
    return out;
}

std::vector<uint8_t> Device::Impl::request_event(const VblankRequest &r, int64_t ts, uint64_t seq,
                                                 uint32_t crtc_id)
{
    // The request's flag picks the wire format. The sequence event keeps the full 64-bit count and
    // nanosecond time, but carries no CRTC id.
    if (!r.sequence)
        return vblank_event(DRM_EVENT_VBLANK, r.user_data, ts, seq, crtc_id);
    drm_event_crtc_sequence e{};
    e.base.type = DRM_EVENT_CRTC_SEQUENCE;
    e.base.length = sizeof e;
    e.user_data = r.user_data;
    e.time_ns = ts;
    e.sequence = seq;
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), &e, sizeof e);
    return out;
}

// With reserved set, the caller has already taken the event's bytes out of event_space; otherwise
// they are taken here, and the event is silently dropped if they do not fit. An event for a closed
// or vanished file is dropped too.
void Device::Impl::queue_event(const std::weak_ptr<FileState> &wf, std::vector<uint8_t> bytes,
                               bool reserved)
{
    auto f = wf.lock();
    if (!f || f->closed)
        return;
    if (!reserved) {
        if (f->event_space < bytes.size())
            return;
        f->event_space -= bytes.size();
    }
    if (f->sink) {
        // The frame's descriptor is the queue now; its room is the reader's.
        f->event_space += bytes.size();
        f->sink(bytes);
        return;
    }
    f->events.push_back({std::move(bytes)});
    // The file's notifier is only collected here; run_deferred() calls it later, once the engine's
    // state has settled. The condition variable wakes a blocked read().
    deferred.notifies.push_back(f->notify);
    cv.notify_all();
}

void Device::Impl::run_deferred(std::unique_lock<std::mutex> &)
{
    // Fences and wake-ups go out with the lock held, as the frame's services require.
    Deferred d;
    // Swapping the batch out first means that anything deferred while it runs lands in the emptied
    // member, not in the list being walked.
    std::swap(d, deferred);
    d.run();
}

void Device::Impl::start_crtc(uint32_t c, const State &s, int64_t now)
{
    CrtcHw &h = hw[c];
    drm_mode_modeinfo m{};
    mode_of(s, c, m);
    // The floor also keeps the period from being zero, which engine_loop() divides by.
    h.period_ns = std::max<int64_t>(frame_period_ns(m), 1000);
    // The kernel is told only on a real off-to-on change, so the old flag has to be tested before
    // it is set.
    if (!h.active)
        kernel.crtc_power_on(c);
    h.active = true;
    // The first vblank comes one full period from now. The count is not touched, so it carries on
    // from before the CRTC was stopped.
    h.next_ns = now + h.period_ns;
}

void Device::Impl::stop_crtc(uint32_t c)
{
    CrtcHw &h = hw[c];
    if (h.active)
        kernel.crtc_power_off(c);
    h.active = false;
    // Waiters and queued vblank events are released with the last count.
    for (auto &r : h.requests)
        queue_event(r.file, request_event(r, h.last_ts, h.seq, crtc(c).id), true);
    h.requests.clear();
    // Blocked wait_vblank() callers test the active flag, so it must be false before they are
    // woken.
    cv.notify_all();
}

// Finishes a commit for one CRTC only. A commit spanning several is done when each has latched:
// with crtcs 0b11, CRTC 0 leaves latched at 0b01 and CRTC 1 brings it to 0b11. Callers hold their
// own reference to the commit, because it may be popped from the queue here.
void Device::Impl::complete_on(uint32_t c, Commit &k, int64_t ts)
{
    CrtcHw &h = hw[c];
    // The fence signals before the event is queued, as the kernel's event helper does.
    if (k.present[c])
        k.present[c]->signal();
    if (k.flip_event[c]) {
        if (knobs.drop_flip_events) {
            --knobs.drop_flip_events;
            // The event will never be read, so the space reserved for it is handed back here.
            if (auto f = k.file.lock())
                f->event_space += sizeof(drm_event_vblank);
        } else {
            queue_event(k.file,
                        vblank_event(DRM_EVENT_FLIP_COMPLETE, k.user_data,
                                     ts + knobs.flip_shift_us * 1000, h.seq, crtc(c).id),
                        true);
        }
    }
    for (auto &w : k.writeback)
        if (w.crtc == c) {
            // The job takes the delay and never-signal knobs as they are now; changing them later
            // does not affect a queued job.
            wb_jobs.push_back(
                {k.state, c, w.fb, w.fence, knobs.wb_fence_delay_us, knobs.wb_fence_never});
            wb_cv.notify_one();
        }
    k.latched |= 1u << c;
    if (!h.queue.empty() && h.queue.front().get() == &k)
        h.queue.pop_front();
    if (k.latched == k.crtcs) {
        k.done = true;
        cv.notify_all();
    }
}

// Runs after engine_loop() has advanced the count and timestamp. Vblank requests are served first,
// then at most one commit is latched, the one at the head of the queue.
void Device::Impl::on_vblank(uint32_t c)
{
    CrtcHw &h = hw[c];
    const uint32_t id = crtc(c).id;
    for (size_t i = 0; i < h.requests.size();) {
        if (vblank_passed(h.seq, h.requests[i].target)) {
            queue_event(h.requests[i].file, request_event(h.requests[i], h.last_ts, h.seq, id),
                        true);
            // Erasing moves the next request into slot i, so the index only advances when nothing
            // was removed.
            h.requests.erase(h.requests.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    // Waking everyone at each vblank is skipped unless someone is blocked in wait_vblank().
    if (blocking_waiters)
        cv.notify_all();
    if (h.queue.empty())
        return;
    auto k = h.queue.front();
    // An armed commit switched this CRTC on in run_idle_commits(), which already made its state
    // the shown one; only its completion was left for this first vblank.
    if (k->armed >> c & 1) {
        k->armed &= ~(1u << c);
        complete_on(c, *k, h.last_ts);
        return;
    }
    // A commit that is not ready stays at the head and is tried again next vblank, holding back
    // those behind it.
    if (!k->ready(h.last_ts))
        return;
    // A new mode is a modeset: the CRTC's configuration is programmed in full.
    if (!h.shown || h.shown->get(crtc(c), K_MODE_ID) != k->state->get(crtc(c), K_MODE_ID))
        h.reset = false;
    h.shown = k->state;
    const bool stays_on = k->state->get(crtc(c), K_ACTIVE);
    complete_on(c, *k, h.last_ts);
    // Stopping comes after completion, so the flip event is queued before the events that
    // stop_crtc() releases.
    if (!stays_on) {
        stop_crtc(c);
        return;
    }
    drm_mode_modeinfo m{};
    mode_of(*h.shown, c, m);
    const int64_t period = std::max<int64_t>(frame_period_ns(m), 1000);
    // A changed rate is counted from this vblank, replacing the next time engine_loop() had set
    // using the old period. With an equal period the schedule is left alone.
    if (period != h.period_ns) {
        h.period_ns = period;
        h.next_ns = h.last_ts + period;
    }
}

// A CRTC that is off has no vblanks, so its commits latch as soon as they are ready. The loop
// drains commits that leave it off and stops at the first that turns it on, or at one not ready,
// which sets waiting.
void Device::Impl::run_idle_commits(int64_t now, bool &waiting)
{
    for (uint32_t c = 0; c < hw.size(); ++c) {
        CrtcHw &h = hw[c];
        while (!h.active && !h.queue.empty()) {
            auto k = h.queue.front();
            if (!k->ready(now)) {
                waiting = true;
                break;
            }
            // Switching the CRTC on programs its configuration in full; a CRTC the driver
            // believes on (stopped under it) just runs again.
            if (!h.shown || !h.shown->get(crtc(c), K_ACTIVE))
                h.reset = false;
            h.shown = k->state;
            if (k->state->get(crtc(c), K_ACTIVE)) {
                // Switched on: the frame is shown from the first vblank.
                start_crtc(c, *k->state, now);
                h.last_ts = now;
                // The commit stays at the head of the queue with this bit set, and on_vblank()
                // completes it.
                k->armed |= 1u << c;
                break;
            }
            h.last_ts = now;
            complete_on(c, *k, now);
        }
    }
    // These commits are not tied to a vblank here: being ready is enough to be done.
    for (auto it = loose.begin(); it != loose.end();) {
        if ((*it)->ready(now)) {
            (*it)->done = true;
            cv.notify_all();
            it = loose.erase(it);
        } else {
            waiting = true;
            ++it;
        }
    }
}

// Holds the lock except while sleeping. Each pass handles due vblanks, then commits on idle CRTCs,
// then deferred notifications, and sleeps only when nothing was left to send.
void Device::Impl::engine_loop()
{
    std::unique_lock lk(mu);
    while (!stopping) {
        const int64_t now = mono_ns();
        for (uint32_t c = 0; c < hw.size(); ++c) {
            CrtcHw &h = hw[c];
            if (!h.active || now < h.next_ns)
                continue;
            // Every vblank is handled with its own count and time, also when the engine
            // comes late to several (a busy machine): events keep the vblank they waited
            // for. Only a long stall skips ahead to the last one.
            int64_t n = (now - h.next_ns) / h.period_ns + 1;
            if (n > 64) {
                // For n = 100, count and time move on by 99 and the loop below handles the
                // hundredth.
                h.seq += static_cast<uint64_t>(n - 1);
                h.next_ns += (n - 1) * h.period_ns;
                n = 1;
            }
            // The active flag is tested each round because on_vblank() may switch the CRTC off.
            for (int64_t i = 0; i < n && h.active; ++i) {
                ++h.seq;
                h.last_ts = h.next_ns;
                h.next_ns += h.period_ns;
                on_vblank(c);
            }
        }
        bool waiting = false;
        run_idle_commits(mono_ns(), waiting);
        if (!deferred.notifies.empty()) {
            run_deferred(lk);
            // Going round again looks at the clock and the queues afresh before sleeping, since
            // sending the notifications took time.
            continue;
        }
        int64_t deadline = INT64_MAX;
        for (const CrtcHw &h : hw)
            if (h.active)
                deadline = std::min(deadline, h.next_ns);
        // Commits that are not ready are polled, at most 1 ms apart.
        if (waiting)
            deadline = std::min(deadline, mono_ns() + 1000000);
        // Woken at a vblank, the engine gets the lock before any waiting system call.
        struct Urgent {
            std::unique_lock<std::mutex> &lk;
            simdrm::Kernel &k;
            void lock()
            {
                k.urgent(true);
                lk.lock();
                k.urgent(false);
            }
            void unlock() { lk.unlock(); }
        } urgent{lk, kernel};
        // With no active CRTC and nothing to poll there is no deadline, so only a notification
        // wakes the engine.
        if (deadline == INT64_MAX)
            cv.wait(urgent);
        else
            cv.wait_until(
                urgent, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    }
}

namespace
{

// A LUT or matrix blob of the state, or nothing.
template <typename T, typename Make>
std::shared_ptr<const T> from_blob(const State &s, uint64_t id, Make make)
{
    // Id 0 means that no blob is set; the null result leaves that colour stage absent.
    const Blob *b = id ? s.blob(id) : nullptr;
    return b ? make(std::span<const uint8_t>(b->data)) : nullptr;
}

// An XR viewport layer is drawn scaled into its VIEWPORT_OUTRECT ({int32 x, y; uint32 w,
// h}) instead of its CRTC rectangle, unwarped; with VIEWPORT_CLAMP the rectangle is first
// clamped to the mode's active area, so the whole picture stays on the screen. An empty
// rectangle draws nothing.
void place_in_viewport(const State &s, const Object &p, const drm_mode_modeinfo &m, Layer &l)
{
    const uint64_t id = s.get(p, K_VIEWPORT_OUTRECT);
    const Blob *b = id ? s.blob(id) : nullptr;
    // Without a blob of exactly 16 bytes the layer keeps its CRTC rectangle.
    if (!b || b->data.size() != 16)
        return;
    int32_t x, y;
    uint32_t w, h;
    std::memcpy(&x, &b->data[0], 4);
    std::memcpy(&y, &b->data[4], 4);
    std::memcpy(&w, &b->data[8], 4);
    std::memcpy(&h, &b->data[12], 4);
    // The edges are computed in 64 bits because x + w can exceed the 32-bit range. Clamping x =
    // -100, w = 300 gives 0 to 200; the source rectangle is untouched, so the picture is squeezed
    // rather than cropped.
    int64_t x0 = x, y0 = y, x1 = x0 + w, y1 = y0 + h;
    if (s.get(p, K_VIEWPORT_CLAMP)) {
        x0 = std::max<int64_t>(x0, 0);
        y0 = std::max<int64_t>(y0, 0);
        x1 = std::min<int64_t>(x1, m.hdisplay);
        y1 = std::min<int64_t>(y1, m.vdisplay);
    }
    if (x1 <= x0 || y1 <= y0) {
        l.crtc_w = l.crtc_h = 0;
        return;
    }
    l.crtc_x = static_cast<int32_t>(x0);
    l.crtc_y = static_cast<int32_t>(y0);
    l.crtc_w = static_cast<uint32_t>(x1 - x0);
    l.crtc_h = static_cast<uint32_t>(y1 - y0);
}

} // namespace

// Builds the list in plane index order, not by zpos. False means that a plane on this CRTC has no
// usable framebuffer, and the list may then be partly filled.
bool Device::Impl::layers_of(const State &s, uint32_t c, std::vector<Layer> &out) const
{
    out.clear();
    if (hw[c].reset)
        return true; // no plane is enabled in the hardware
    drm_mode_modeinfo m{};
    mode_of(s, c, m);
    for (uint32_t i = 0; i < plane_obj.size(); ++i) {
        const Object &p = plane(i);
        if (s.get(p, K_CRTC_ID) != crtc(c).id)
            continue;
        const auto fb = s.fb(s.get(p, K_FB_ID));
        if (!fb || !fb->gem[0])
            return false;
        Layer l;
        // The layer points straight into the framebuffer's memory, so the state must outlive the
        // list.
        Memory &mem = *fb->gem[0]->mem;
        l.src.base = mem.data() + fb->offsets[0];
        l.src.size = mem.size() - fb->offsets[0];
        l.src.pitch = fb->pitches[0];
        for (size_t k = 0; k < 2; ++k)
            if (const auto &g = fb->gem[k + 1]) {
                l.src.chroma[k] = g->mem->data() + fb->offsets[k + 1];
                l.src.chroma_pitch[k] = fb->pitches[k + 1];
            }
        l.src.width = fb->width;
        l.src.height = fb->height;
        l.src.fourcc = fb->fourcc;
        l.src.modifier = fb->modifier;
        const uint64_t sx = s.get(p, K_SRC_X), sy = s.get(p, K_SRC_Y);
        const uint64_t sw = s.get(p, K_SRC_W), sh = s.get(p, K_SRC_H);
        // Source coordinates are 16.16 fixed point: 0x18000 splits into 1 and 0x8000, that is 1.5.
        l.src_x = static_cast<uint32_t>(sx >> 16);
        l.src_y = static_cast<uint32_t>(sy >> 16);
        l.src_w = static_cast<uint32_t>(sw >> 16);
        l.src_h = static_cast<uint32_t>(sh >> 16);
        l.src_x_frac = static_cast<uint32_t>(sx & 0xffff);
        l.src_y_frac = static_cast<uint32_t>(sy & 0xffff);
        l.src_w_frac = static_cast<uint32_t>(sw & 0xffff);
        l.src_h_frac = static_cast<uint32_t>(sh & 0xffff);
        l.crtc_x = static_cast<int32_t>(s.get(p, K_CRTC_X));
        l.crtc_y = static_cast<int32_t>(s.get(p, K_CRTC_Y));
        l.crtc_w = static_cast<uint32_t>(s.get(p, K_CRTC_W));
        l.crtc_h = static_cast<uint32_t>(s.get(p, K_CRTC_H));
        // Has to follow the CRTC rectangle, which it overwrites.
        place_in_viewport(s, p, m, l);
        l.alpha = static_cast<uint16_t>(s.get(p, K_ALPHA));
        l.blend = static_cast<uint32_t>(s.get(p, K_BLEND));
        l.zpos = static_cast<uint32_t>(s.get(p, K_ZPOS));
        l.plane_id = p.id;
        // A plane without this property keeps the layer's default rotation.
        if (s.has(p, K_ROTATION))
            l.rotation = static_cast<uint32_t>(s.get(p, K_ROTATION));
        l.colour.encoding = static_cast<uint32_t>(s.get(p, K_COLOR_ENCODING));
        l.colour.range = static_cast<uint32_t>(s.get(p, K_COLOR_RANGE));
        l.colour.stages.degamma = from_blob<Lut>(s, s.get(p, K_PLANE_DEGAMMA_LUT), make_lut);
        l.colour.stages.matrix = from_blob<Matrix>(s, s.get(p, K_PLANE_CTM), make_matrix);
        l.colour.stages.gamma = from_blob<Lut>(s, s.get(p, K_PLANE_GAMMA_LUT), make_lut);
        out.push_back(l);
    }
    return true;
}

FrameSettings Device::Impl::frame_settings(const State &s, uint32_t c) const
{
    FrameSettings f;
    const Object &o = crtc(c);
    f.crtc.degamma = from_blob<Lut>(s, s.get(o, K_DEGAMMA_LUT), make_lut);
    f.crtc.matrix = from_blob<Matrix>(s, s.get(o, K_CTM), make_matrix);
    f.crtc.gamma = from_blob<Lut>(s, s.get(o, K_GAMMA_LUT), make_lut);
    // The knobs are shared, so wb_loop() calls this before letting go of the lock.
    f.faults = knobs.faults;
    return f;
}

// Takes one job at a time. Layers and settings are gathered under the lock, while composing and
// the delay run without it so that vblanks are not held up.
void Device::Impl::wb_loop()
{
    std::unique_lock lk(mu);
    std::vector<Layer> layers;
    while (true) {
        // On stopping the worker returns at once, even with jobs still queued.
        wb_cv.wait(lk, [&] { return stopping || !wb_jobs.empty(); });
        if (stopping)
            return;
        WritebackJob job = std::move(wb_jobs.front());
        wb_jobs.pop_front();
        drm_mode_modeinfo m{};
        const bool ok = mode_of(*job.state, job.crtc, m) && layers_of(*job.state, job.crtc, layers);
        const FrameSettings settings = frame_settings(*job.state, job.crtc);
        lk.unlock();
        // The job's state and framebuffers are immutable and held by the job. The frame is
        // scaled down to a writeback smaller than the mode.
        if (ok) {
            ImageView out;
            out.base = job.fb->gem[0]->mem->data() + job.fb->offsets[0];
            out.pitch = job.fb->pitches[0];
            out.width = job.fb->width;
            out.height = job.fb->height;
            out.fourcc = job.fb->fourcc;
            compose_scaled(m.hdisplay, m.vdisplay, layers, out, settings);
        }
        if (job.delay_us)
            std::this_thread::sleep_for(std::chrono::microseconds(job.delay_us));
        lk.lock();
        // Signalled only after the pixels are written, and also when there was nothing to compose,
        // so that waiters are not left hanging unless the knob asks for it.
        if (job.fence && !job.never)
            job.fence->signal();
    }
}

int Device::Impl::wait_vblank(FileState &, const std::shared_ptr<FileState> &fp, drm_wait_vblank &w,
                              std::unique_lock<std::mutex> &lk)
{
    const uint32_t type = w.request.type;
    if (type & ~(_DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK | _DRM_VBLANK_HIGH_CRTC_MASK))
        return -EINVAL;
    if (type & _DRM_VBLANK_SIGNAL)
        return -EINVAL;
    const uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    // A non-zero high field names the CRTC directly; otherwise the secondary flag chooses between
    // 0 and 1.
    const uint32_t pipe = high ? high : (type & _DRM_VBLANK_SECONDARY) ? 1 : 0;
    if (pipe >= hw.size() || !hw[pipe].active)
        return -EINVAL;
    CrtcHw &h = hw[pipe];
    const uint64_t seq = h.seq;
    // An absolute request has only 32 bits, so it is widened by its signed distance from the
    // current count. At 0x100000005 a request for 7 is 2 ahead and gives 0x100000007.
    uint64_t target =
        (type & _DRM_VBLANK_RELATIVE)
            ? seq + w.request.sequence
            : seq + static_cast<int32_t>(w.request.sequence - static_cast<uint32_t>(seq));
    if ((type & _DRM_VBLANK_NEXTONMISS) && vblank_passed(seq, target))
        target = seq + 1;
    if (type & _DRM_VBLANK_EVENT) {
        if (fp->event_space < sizeof(drm_event_vblank))
            return -ENOMEM;
        // Space is reserved now, so the event is sure of its room when the vblank arrives.
        fp->event_space -= sizeof(drm_event_vblank);
        const uint64_t user = w.request.signal;
        if (vblank_passed(seq, target)) {
            queue_event(fp, vblank_event(DRM_EVENT_VBLANK, user, h.last_ts, seq, crtc(pipe).id),
                        true);
            w.reply.sequence = static_cast<uint32_t>(seq);
        } else {
            h.requests.push_back({target, user, fp});
            w.reply.sequence = static_cast<uint32_t>(target);
        }
        return 0;
    }
    if (!vblank_passed(seq, target)) {
        // This count makes on_vblank() wake the condition variable; it is changed under the lock.
        ++blocking_waiters;
        // A CRTC switched off also ends the wait, and the call then succeeds with the last count.
        // Three seconds without any of these gives EBUSY.
        const bool ok = cv.wait_for(lk, std::chrono::seconds(3), [&] {
            return stopping || !h.active || vblank_passed(h.seq, target) ||
                   kernel.signal_pending();
        });
        --blocking_waiters;
        if (kernel.signal_pending())
            return -EINTR; // with or without SA_RESTART, as the kernel's vblank wait
        if (!ok)
            return -EBUSY;
    }
    // Read again rather than taken from seq, because the count may have moved on during the wait.
    w.reply.sequence = static_cast<uint32_t>(h.seq);
    w.reply.tval_sec = static_cast<long>(h.last_ts / 1000000000);
    w.reply.tval_usec = static_cast<long>((h.last_ts % 1000000000) / 1000);
    return 0;
}

// Hands out whole events only. One that does not fit stays queued, so a buffer too small for the
// first event returns 0, as does a wait ended by closing or stopping.
long Device::Impl::read(FileState &f, void *buf, size_t len, bool nonblock,
                        std::unique_lock<std::mutex> &lk)
{
    if (f.events.empty()) {
        if (nonblock)
            return -EAGAIN;
        cv.wait(lk, [&] { return stopping || f.closed || !f.events.empty(); });
    }
    size_t n = 0;
    while (!f.events.empty()) {
        auto &e = f.events.front().bytes;
        if (e.size() > len - n)
            break;
        std::memcpy(static_cast<uint8_t *>(buf) + n, e.data(), e.size());
        n += e.size();
        // The space goes back before the pop, which destroys the event that e refers to.
        f.event_space += e.size();
        f.events.pop_front();
    }
    return static_cast<long>(n);
}

// ---- system sleep -----------------------------------------------------------------------

void Device::suspend()
{
    Impl &d = *impl_;
    Held lk(d);
    for (uint32_t c = 0; c < d.hw.size(); ++c) {
        // Recorded before stop_crtc() clears the flag, so that resume() restarts just the CRTCs
        // that were running.
        d.hw[c].suspended = d.hw[c].active;
        if (d.hw[c].active)
            d.stop_crtc(c);
    }
    // Stopping may have queued events, whose notifications are sent here rather than left for the
    // engine's next pass.
    d.run_deferred(lk.lk);
}

void Device::resume()
{
    Impl &d = *impl_;
    Held lk(d);
    const int64_t now = mono_ns();
    for (uint32_t c = 0; c < d.hw.size(); ++c) {
        CrtcHw &h = d.hw[c];
        h.reset = false;
        // A CRTC that a commit has already switched on again is left alone; the others restart
        // with the mode of the last shown state.
        if (h.suspended && !h.active && h.shown) {
            d.start_crtc(c, *h.shown, now);
            h.last_ts = now;
        }
        h.suspended = false;
    }
    // The engine may be asleep without a deadline and must work out the new one.
    d.cv.notify_all();
}

void Device::reset_hardware()
{
    Impl &d = *impl_;
    Held lk(d);
    // The CRTCs keep their vblanks, but layers_of() reports no planes until a mode change, a
    // switch-on or resume() clears the flag.
    for (CrtcHw &h : d.hw)
        h.reset = true;
}

} // namespace simdrm
