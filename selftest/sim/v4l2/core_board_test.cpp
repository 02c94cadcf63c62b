// The V4L2 core's rules on the board's only video device, the AEU: capabilities, priorities,
// chip info, the control framework (lists, rounding, error_idx), control events, format
// descriptions and sanitising, and videobuf2's MMAP memory (offsets, mmap, EXPBUF,
// CREATE_BUFS) in a whole job. Expected values are the uAPI's and the kernel's rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "../aeu/aeu_device.h"
#include "simafbc/afbc.h"

namespace
{

using namespace aeutest;

// `value` and `value64` share a union in v4l2_ext_control, so storing through the 64-bit member
// serves both control types here. On a little-endian machine the low half is what `value` reads:
// 40 reads as 40, and -5 still reads as -5. The size stays 0, which marks a plain value and not a
// pointer payload.
v4l2_ext_control ctrl(uint32_t id, int64_t v = 0)
{
    v4l2_ext_control c{};
    c.id = id;
    c.value64 = v;
    return c;
}

// Both fields are compared whole, so an additional capability bit fails the test as surely as a
// lacking one. `capabilities` is the same set plus V4L2_CAP_DEVICE_CAPS, the bit that tells a
// caller that `device_caps` is filled in.
TEST(V4l2Core, QuerycapAddsExtPixFormat)
{
    Dev d;
    v4l2_capability cap{};
    ASSERT_EQ(d.call(VIDIOC_QUERYCAP, &cap), 0);
    const uint32_t caps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    EXPECT_EQ(cap.device_caps, caps);
    EXPECT_EQ(cap.capabilities, caps | V4L2_CAP_DEVICE_CAPS);
    EXPECT_STREQ(reinterpret_cast<char *>(cap.driver), "zelvan_aeu");
    EXPECT_THAT(reinterpret_cast<char *>(cap.bus_info), ::testing::StartsWith("platform:"));
}

// A handle at RECORD priority keeps every other from the calls that change the device.
TEST(V4l2Core, Priorities)
{
    // Two handles on one device. G_PRIORITY reports the highest priority among the open handles,
    // not the caller's own, which is why `b` reads RECORD after `a` has set it and INTERACTIVE
    // again after `a` is closed.
    Dev a, b;
    uint32_t p = 0;
    ASSERT_EQ(b.call(VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, uint32_t{V4L2_PRIORITY_INTERACTIVE});
    // The values just outside the valid range: UNSET is 0, below BACKGROUND (1), and 4 is one past
    // RECORD (3).
    for (uint32_t bad : {uint32_t{V4L2_PRIORITY_UNSET}, 4u}) {
        p = bad;
        EXPECT_EQ(a.call(VIDIOC_S_PRIORITY, &p), EINVAL) << bad;
    }
    p = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(a.call(VIDIOC_S_PRIORITY, &p), 0);
    ASSERT_EQ(b.call(VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, uint32_t{V4L2_PRIORITY_RECORD});

    // The format comes from the device itself, so S_FMT and TRY_FMT have nothing to refuse in its
    // content, and the answers in the table depend on the priority alone.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ASSERT_EQ(b.call(VIDIOC_G_FMT, &f), 0);
    v4l2_control c{kCidTransLen, 2};
    v4l2_ext_control x = ctrl(kCidTransLen, 2);
    v4l2_ext_controls cs{};
    cs.count = 1;
    cs.controls = &x;
    // The count stays 0, so this request frees buffers instead of allocating them. In the second
    // pass it succeeds and leaves no buffers behind for the calls after it.
    v4l2_requestbuffers r{};
    r.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    r.memory = V4L2_MEMORY_MMAP;
    // Even lowering its own priority is refused to `b` while `a` holds RECORD. In the second pass
    // the call succeeds and leaves `b` at BACKGROUND, which does no harm because no other open
    // handle ranks above it.
    uint32_t type = V4L2_BUF_TYPE_VIDEO_OUTPUT, prio = V4L2_PRIORITY_BACKGROUND;
    struct Case {
        const char *what;
        unsigned long req;
        void *arg;
        int busy; // the answer while `a` holds RECORD
    } cases[] = {
        {"S_FMT", VIDIOC_S_FMT, &f, EBUSY},
        {"S_CTRL", VIDIOC_S_CTRL, &c, EBUSY},
        {"S_EXT_CTRLS", VIDIOC_S_EXT_CTRLS, &cs, EBUSY},
        {"REQBUFS", VIDIOC_REQBUFS, &r, EBUSY},
        {"STREAMOFF", VIDIOC_STREAMOFF, &type, EBUSY},
        {"S_PRIORITY", VIDIOC_S_PRIORITY, &prio, EBUSY},
        {"TRY_FMT", VIDIOC_TRY_FMT, &f, 0},
        {"G_CTRL", VIDIOC_G_CTRL, &c, 0},
    };
    // First pass: `b` is at INTERACTIVE (2), below the RECORD (3) of `a`. Calls that change state
    // answer EBUSY, while TRY_FMT and G_CTRL change nothing and still work. The same table runs
    // again below with 0 expected for each row.
    for (const Case &k : cases)
        EXPECT_EQ(b.call(k.req, k.arg), k.busy) << k.what;
    // The holder is not kept out; once it is gone the others are free again.
    EXPECT_EQ(a.call(VIDIOC_S_CTRL, &c), 0);
    ::close(a.fd);
    // The descriptor number is stale after the close and a later open may reuse it, so `a` must
    // not keep it.
    a.fd = -1;
    ASSERT_EQ(b.call(VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, uint32_t{V4L2_PRIORITY_INTERACTIVE});
    for (const Case &k : cases)
        EXPECT_EQ(b.call(k.req, k.arg), 0) << k.what;
}

TEST(V4l2Core, ChipInfo)
{
    Dev d;
    v4l2_dbg_chip_info ci{};
    ci.match.type = V4L2_CHIP_MATCH_BRIDGE;
    // The name and the flags are filled with junk first, so the checks below pass only if the
    // ioctl writes both fields. The last byte of the name stays 0, which keeps it a terminated
    // string even if nothing is written.
    std::memset(ci.name, 'x', sizeof ci.name - 1);
    ci.flags = 0xff;
    ASSERT_EQ(d.call(VIDIOC_DBG_G_CHIP_INFO, &ci), 0);
    EXPECT_THAT(ci.name, ::testing::StartsWith("zelvan_aeu "));
    EXPECT_EQ(ci.flags, uint32_t{V4L2_CHIP_FL_READABLE}) << "registers are read, never written";
    // The bridge match knows one chip, at address 0, so address 1 has to be refused.
    ci.match.addr = 1;
    EXPECT_EQ(d.call(VIDIOC_DBG_G_CHIP_INFO, &ci), EINVAL);
    ci.match = {};
    ci.match.type = V4L2_CHIP_MATCH_SUBDEV;
    EXPECT_EQ(d.call(VIDIOC_DBG_G_CHIP_INFO, &ci), EINVAL) << "no sub-devices";
    v4l2_dbg_register r{};
    r.reg = 0x100000000ull;
    // ENOTTY says that the device does not offer the call at all, as opposed to EINVAL for a bad
    // register address.
    EXPECT_EQ(d.call(VIDIOC_DBG_S_REGISTER, &r), ENOTTY);
}

// QUERYCTRL's walk, the 32-bit query of a 64-bit control, the old-style private ids.
TEST(V4l2Controls, List)
{
    Dev d;
    struct Want {
        uint32_t id, type;
        int32_t min, max, step, def;
        uint32_t flags;
    };
    // The rows are in the order of the walk, by rising id. The 64-bit control shows zeros for its
    // range because v4l2_queryctrl has only 32-bit fields; its true range is read through
    // QUERY_EXT_CTRL below.
    const Want want[] = {
        {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0,
         V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
        {kCidTransLen, V4L2_CTRL_TYPE_INTEGER, 1, 16, 1, 1, 0},
        {kCidModifier, V4L2_CTRL_TYPE_INTEGER64, 0, 0, 0, 0, 0},
    };
    v4l2_queryctrl q{};
    // NEXT_CTRL asks for the first control with an id above the given one, so starting from 0
    // finds the lowest. The answer replaces q.id with the plain id found.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    size_t n = 0;
    while (d.call(VIDIOC_QUERYCTRL, &q) == 0) {
        // Stops the walk before it reads past the end of `want` when the device lists more
        // controls than expected. The size check after the loop catches the opposite, a list that
        // ends early.
        ASSERT_LT(n, std::size(want));
        const Want &w = want[n++];
        EXPECT_EQ(q.id, w.id);
        EXPECT_EQ(q.type, w.type) << std::hex << q.id;
        EXPECT_EQ(q.minimum, w.min) << std::hex << q.id;
        EXPECT_EQ(q.maximum, w.max) << std::hex << q.id;
        EXPECT_EQ(q.step, w.step) << std::hex << q.id;
        EXPECT_EQ(q.default_value, w.def) << std::hex << q.id;
        EXPECT_EQ(q.flags, w.flags) << std::hex << q.id;
        // The answer came back without the flag, so it is set again to move on. Without it the
        // next call would query the same control once more.
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    EXPECT_EQ(n, std::size(want));

    v4l2_query_ext_ctrl e{};
    e.id = kCidModifier;
    ASSERT_EQ(d.call(VIDIOC_QUERY_EXT_CTRL, &e), 0);
    EXPECT_EQ(e.minimum, 0);
    EXPECT_EQ(e.maximum, LLONG_MAX);
    EXPECT_EQ(e.elem_size, 8u);
    EXPECT_EQ(e.elems, 1u);
    // Old-style private ids count the driver's private integer controls of the user class.
    q = {};
    q.id = V4L2_CID_PRIVATE_BASE;
    ASSERT_EQ(d.call(VIDIOC_QUERYCTRL, &q), 0);
    // The old id comes back as it was asked and is not translated to kCidTransLen. The maximum of
    // 16 is what shows which control stands behind it.
    EXPECT_EQ(q.id, uint32_t{V4L2_CID_PRIVATE_BASE});
    EXPECT_EQ(q.maximum, 16);
    q.id = V4L2_CID_PRIVATE_BASE + 1;
    EXPECT_EQ(d.call(VIDIOC_QUERYCTRL, &q), EINVAL) << "the 64-bit control is not one";
    v4l2_querymenu m{};
    m.id = kCidTransLen;
    EXPECT_EQ(d.call(VIDIOC_QUERYMENU, &m), EINVAL);
    v4l2_control c{V4L2_CID_USER_CLASS, 0};
    EXPECT_EQ(d.call(VIDIOC_G_CTRL, &c), EACCES) << "write-only";
    EXPECT_EQ(d.call(VIDIOC_S_CTRL, &c), EACCES) << "read-only";
}

// G/S/TRY_EXT_CTRLS: the answer and error_idx of each refusal, as the framework sets them.
TEST(V4l2Controls, ExtCtrlsErrorIdx)
{
    // kUnknown belongs to the user class (0x980000) but names no control, so those cases test an
    // unknown id and not a wrong class.
    constexpr uint32_t kUnknown = 0x981999, kCodec = 0x990000;
    // In these rows, a G or S call refused before any control is handled sets error_idx to the
    // count, while TRY gives the index of the culprit: an unknown id at index 1 of two gives 2 for
    // get and set, but 1 for try. A value refused while it is being set gives its index, hence 0
    // in "set refused value". After success the index of the last control handled remains, so two
    // controls leave 1.
    struct Case {
        const char *what;
        unsigned long req;
        uint32_t which;
        std::vector<v4l2_ext_control> ctrls;
        int error;
        uint32_t error_idx;
    } cases[] = {
        {"get unknown", VIDIOC_G_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen), ctrl(kUnknown)}, EINVAL, 2},
        {"try unknown", VIDIOC_TRY_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen, 2), ctrl(kUnknown)}, EINVAL, 1},
        {"set unknown", VIDIOC_S_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen, 2), ctrl(kUnknown)}, EINVAL, 2},
        {"set other class", VIDIOC_S_EXT_CTRLS, kCodec, {ctrl(kCidTransLen, 2)}, EINVAL, 1},
        {"try other class", VIDIOC_TRY_EXT_CTRLS, kCodec, {ctrl(kCidTransLen, 2)}, EINVAL, 0},
        {"try refused value", VIDIOC_TRY_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen, 2), ctrl(kCidModifier, 1)}, EINVAL, 1},
        {"set refused value", VIDIOC_S_EXT_CTRLS, 0, {ctrl(kCidModifier, 1)}, EINVAL, 0},
        {"set read-only", VIDIOC_S_EXT_CTRLS, kCtrlClass, {ctrl(V4L2_CID_USER_CLASS)}, EACCES, 1},
        {"try read-only", VIDIOC_TRY_EXT_CTRLS, kCtrlClass, {ctrl(V4L2_CID_USER_CLASS)}, EACCES, 0},
        {"get write-only", VIDIOC_G_EXT_CTRLS, kCtrlClass, {ctrl(V4L2_CID_USER_CLASS)}, EACCES, 1},
        {"set default value", VIDIOC_S_EXT_CTRLS, V4L2_CTRL_WHICH_DEF_VAL, {ctrl(kCidTransLen, 2)}, EINVAL, 1},
        {"old-style private", VIDIOC_G_EXT_CTRLS, 0, {ctrl(V4L2_CID_PRIVATE_BASE)}, EINVAL, 1},
        {"get none", VIDIOC_G_EXT_CTRLS, kCtrlClass, {}, 0, 0},
        {"get none of other class", VIDIOC_G_EXT_CTRLS, kCodec, {}, EINVAL, 0},
        {"get two", VIDIOC_G_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen), ctrl(kCidModifier)}, 0, 1},
        {"set two", VIDIOC_S_EXT_CTRLS, kCtrlClass, {ctrl(kCidTransLen, 3), ctrl(kCidModifier, kAfbc16)}, 0, 1},
    };
    for (Case &k : cases) {
        // A fresh handle for each case, so that no case builds on calls an earlier one made
        // through its handle.
        Dev d;
        v4l2_ext_controls cs{};
        cs.which = k.which;
        cs.count = static_cast<uint32_t>(k.ctrls.size());
        cs.controls = k.ctrls.data();
        // 77 matches no expected index, so a call that leaves the field unwritten fails the check,
        // also in the rows that expect 0.
        cs.error_idx = 77;
        EXPECT_EQ(d.call(k.req, &cs), k.error) << k.what;
        EXPECT_EQ(cs.error_idx, k.error_idx) << k.what;
    }
}

// Values are rounded into range before the driver sees them, and TRY hands them back.
TEST(V4l2Controls, TryRoundsIntoRange)
{
    Dev d;
    // Each value lies outside its range on a different side: 40 is above the maximum of 16 and
    // becomes 16, -5 is below the minimum of 0 and becomes 0. `which` stays 0 below, so the call
    // is not tied to one control class.
    std::vector<v4l2_ext_control> x = {ctrl(kCidTransLen, 40), ctrl(kCidModifier, -5)};
    v4l2_ext_controls cs{};
    cs.count = 2;
    cs.controls = x.data();
    ASSERT_EQ(d.call(VIDIOC_TRY_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(x[0].value, 16);
    EXPECT_EQ(x[1].value64, 0);
    v4l2_control c{kCidTransLen, 0};
    ASSERT_EQ(d.call(VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 1) << "TRY sets nothing";
}

// The same struct serves SUBSCRIBE_EVENT and UNSUBSCRIBE_EVENT. For the latter the type and id
// pick the subscription, so the tests pass one `s` to both calls.
v4l2_event_subscription sub(uint32_t id, uint32_t flags, uint32_t type = V4L2_EVENT_CTRL)
{
    v4l2_event_subscription s{};
    s.type = type;
    s.id = id;
    s.flags = flags;
    return s;
}

TEST(V4l2Events, ControlEvents)
{
    Dev d;
    // SEND_INITIAL queues an event at the moment of subscribing that carries the current state, so
    // the first DQEVENT succeeds without a change: value 1 is the default, and both the value and
    // the flags count as changed.
    v4l2_event_subscription s = sub(kCidTransLen, V4L2_EVENT_SUB_FL_SEND_INITIAL);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    v4l2_event ev{};
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.type, uint32_t{V4L2_EVENT_CTRL});
    EXPECT_EQ(ev.id, kCidTransLen);
    EXPECT_EQ(ev.u.ctrl.changes, uint32_t{V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS});
    EXPECT_EQ(ev.u.ctrl.value, 1);
    EXPECT_EQ(ev.u.ctrl.maximum, 16);
    EXPECT_EQ(ev.pending, 0u);
    // ENOENT is how a non-blocking handle answers when its event queue is empty; a blocking one
    // would wait here. The tests use it to prove that no event was queued.
    EXPECT_EQ(d.call(VIDIOC_DQEVENT, &ev), ENOENT);
    // Its own change reaches the handle only with ALLOW_FEEDBACK.
    v4l2_control c{kCidTransLen, 5};
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(d.call(VIDIOC_DQEVENT, &ev), ENOENT);
    s = sub(kCidTransLen, V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK);
    // Flags are given when subscribing, so the old subscription is removed first and made anew
    // with ALLOW_FEEDBACK.
    ASSERT_EQ(d.call(VIDIOC_UNSUBSCRIBE_EVENT, &s), 0);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    // It has to differ from the 5 set before, because a control event reports a change. Only the
    // value changes this time, so CH_FLAGS is absent from the event.
    c.value = 6;
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.u.ctrl.changes, uint32_t{V4L2_EVENT_CTRL_CH_VALUE});
    EXPECT_EQ(ev.u.ctrl.value, 6);
    // The class control has no initial event; unknown controls and other events are refused.
    s = sub(V4L2_CID_USER_CLASS, V4L2_EVENT_SUB_FL_SEND_INITIAL);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    EXPECT_EQ(d.call(VIDIOC_DQEVENT, &ev), ENOENT);
    s = sub(0x981999, 0);
    EXPECT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), EINVAL);
    s = sub(0, 0, V4L2_EVENT_EOS);
    EXPECT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), EINVAL);
    // V4L2_EVENT_ALL removes every subscription of the handle at once, and the id plays no part.
    // The change from 6 to 7 below would otherwise have raised an event through the ALLOW_FEEDBACK
    // subscription.
    s = sub(0, 0, V4L2_EVENT_ALL);
    EXPECT_EQ(d.call(VIDIOC_UNSUBSCRIBE_EVENT, &s), 0);
    c.value = 7;
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(d.call(VIDIOC_DQEVENT, &ev), ENOENT) << "unsubscribed";
}

// One MMAP job at a time on a handle: AR24 32x32 through the single-planar queues, both
// streaming; run() leaves the capture buffer done, take() dequeues both buffers.
struct MmapJobs {
    // Held by reference, so the Dev must outlive this object. A test declares the Dev first and
    // the jobs after it, and the destructor can then still issue its calls on the open handle.
    const Dev &d;
    v4l2_buffer src{}, dst{};
    explicit MmapJobs(const Dev &dev) : d(dev)
    {
        // The source has 32 pixels of 4 bytes per line, 128 bytes, times 32 lines: 4096. The
        // destination of 128x32 splits into 8 x 2 blocks of 16x16 pixels, 1024 bytes each, behind
        // a 1024-byte header: 1024 + 16 * 1024 = 17408. EXPECT is used because gtest's ASSERT
        // macros return from the function, which a constructor cannot do.
        EXPECT_EQ(d.set_source(fc("AR24"), 32, 32, {128}, {4096}), 0);
        EXPECT_EQ(d.set_destination(fc("AR24"), 128, 32, 17408), 0);
        EXPECT_EQ(d.set_modifier(kAfbc16), 0);
        // Both structs keep index 0, the one buffer of each queue. The queues are switched on
        // while empty and stay on between jobs, so run() merely has to queue the two buffers to
        // start one.
        for (v4l2_buffer *b : {&src, &dst}) {
            b->type = b == &src ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b->memory = V4L2_MEMORY_MMAP;
            EXPECT_EQ(d.reqbufs(b->type, 1, nullptr, V4L2_MEMORY_MMAP), 0);
            EXPECT_EQ(d.stream(b->type, true), 0);
        }
    }
    ~MmapJobs()
    {
        for (uint32_t t : {V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_BUF_TYPE_VIDEO_CAPTURE}) {
            // Streaming has to stop before the buffers are freed, since videobuf2 answers EBUSY to
            // REQBUFS on a streaming queue.
            EXPECT_EQ(d.stream(t, false), 0);
            EXPECT_EQ(d.reqbufs(t, 0, nullptr, V4L2_MEMORY_MMAP), 0);
        }
    }
    void run()
    {
        // Set for each run because DQBUF in take() writes to the same struct. The source memory is
        // never filled here: the tests using this helper look at readiness and not at pixels.
        src.bytesused = 4096;
        ASSERT_EQ(d.call(VIDIOC_QBUF, &src), 0);
        ASSERT_EQ(d.call(VIDIOC_QBUF, &dst), 0);
        ASSERT_TRUE(d.readable(5000));
    }
    void take()
    {
        // Both buffers have to come back before the next run() can queue them again. Taking the
        // capture buffer is also what ends the readable state.
        ASSERT_EQ(d.call(VIDIOC_DQBUF, &src), 0);
        ASSERT_EQ(d.call(VIDIOC_DQBUF, &dst), 0);
    }
};

using Ready = Dev::Readiness;
// The first member is readability, the second the exceptional condition: a finished capture buffer
// sets the first, a pending event the second.
constexpr Ready kNothing{false, false}, kEvent{false, true}, kDone{true, false}, kBoth{true, true};

// poll and select report an exceptional condition exactly while the handle has an event
// pending, without readability; DQEVENT and UNSUBSCRIBE that leave none end it.
TEST(V4l2Events, PendingEventsSignalPriority)
{
    Dev d, other;
    EXPECT_EQ(d.readiness(), kNothing);
    v4l2_event_subscription s = sub(kCidTransLen, V4L2_EVENT_SUB_FL_SEND_INITIAL);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    EXPECT_EQ(d.readiness(kEvent), kEvent) << "the initial event";
    EXPECT_EQ(other.readiness(), kNothing) << "another handle's event";
    {
        // POLLPRI alone is requested, so a finished buffer could not end this wait in place of the
        // event.
        pollfd p{d.fd, POLLPRI, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "a waiter for it wakes";
    }
    v4l2_event ev{};
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(d.readiness(), kNothing);

    // Two controls' events: the first DQEVENT leaves one pending.
    v4l2_event_subscription m = sub(kCidModifier, V4L2_EVENT_SUB_FL_SEND_INITIAL);
    // This queues the first of two events. The second follows from S_CTRL below, once kCidTransLen
    // is subscribed again with ALLOW_FEEDBACK, as the handle's own change would stay silent
    // without it.
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &m), 0);
    s = sub(kCidTransLen, V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK);
    ASSERT_EQ(d.call(VIDIOC_UNSUBSCRIBE_EVENT, &s), 0);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    v4l2_control c{kCidTransLen, 3};
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(d.readiness(kEvent), kEvent);
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    // `pending` counts what is left after this dequeue: two events were queued and one was taken,
    // so 1.
    EXPECT_EQ(ev.pending, 1u);
    EXPECT_EQ(d.readiness(kEvent), kEvent) << "one still pending";
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(d.readiness(), kNothing);
    // Unsubscribing drops the pending event of the control.
    c.value = 4;
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(d.readiness(kEvent), kEvent);
    ASSERT_EQ(d.call(VIDIOC_UNSUBSCRIBE_EVENT, &s), 0);
    EXPECT_EQ(d.readiness(), kNothing);
    // Many rounds: each new pending event is signalled again.
    for (int i = 0; i < 300; ++i) {
        // Stays within 1 to 16: round 15 sets 16 and round 16 sets 1 again. kCidTransLen was
        // unsubscribed above, so this change queues nothing. The event of each round comes from
        // subscribing to kCidModifier anew with SEND_INITIAL, which is why one DQEVENT empties the
        // queue.
        c.value = 1 + i % 16;
        ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
        m = sub(kCidModifier, V4L2_EVENT_SUB_FL_SEND_INITIAL);
        ASSERT_EQ(d.call(VIDIOC_UNSUBSCRIBE_EVENT, &m), 0);
        ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &m), 0);
        ASSERT_EQ(d.readiness(kEvent), kEvent) << "round " << i;
        ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
        ASSERT_EQ(d.readiness(), kNothing) << "round " << i;
    }
}

// A done capture buffer and a pending event are independent: each ends by its own call,
// in either order, whichever came first.
TEST(V4l2Events, PriorityBesideReadability)
{
    Dev d;
    MmapJobs jobs(d);
    v4l2_event ev{};
    v4l2_control c{kCidTransLen, 2};
    v4l2_event_subscription s = sub(kCidTransLen, V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK);
    ASSERT_EQ(d.call(VIDIOC_SUBSCRIBE_EVENT, &s), 0);
    struct Case {
        const char *what;
        // The four rows are the full set of combinations of these two choices.
        bool event_first, dequeue_event_first;
    } cases[] = {
        {"event, job; DQEVENT, DQBUF", true, true},
        {"event, job; DQBUF, DQEVENT", true, false},
        {"job, event; DQEVENT, DQBUF", false, true},
        {"job, event; DQBUF, DQEVENT", false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Steps through 1 to 16 and wraps from 16 to 1, so each S_CTRL is a real change and raises
        // an event; setting the same value again would not. Starting from 2, the four cases set 3,
        // 4, 5 and 6.
        c.value = c.value % 16 + 1;
        if (k.event_first) {
            ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
            EXPECT_EQ(d.readiness(kEvent), kEvent);
        }
        jobs.run();
        if (!k.event_first) {
            EXPECT_EQ(d.readiness(kDone), kDone);
            ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
        }
        EXPECT_EQ(d.readiness(kBoth), kBoth);
        if (k.dequeue_event_first) {
            ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
            EXPECT_EQ(d.readiness(kDone), kDone);
            jobs.take();
        } else {
            jobs.take();
            EXPECT_EQ(d.readiness(kEvent), kEvent);
            ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
        }
        EXPECT_EQ(d.readiness(), kNothing);
    }
    // A new event while a done buffer waits after an event was taken: the dequeue leaves
    // only the new event.
    c.value = c.value % 16 + 1;
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    jobs.run();
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    c.value = c.value % 16 + 1;
    ASSERT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(d.readiness(kBoth), kBoth);
    jobs.take();
    EXPECT_EQ(d.readiness(kEvent), kEvent);
    // A second job finishes while the event is still waiting. It has to add readability beside the
    // event, and taking its buffers must again leave the event in place.
    jobs.run();
    EXPECT_EQ(d.readiness(kBoth), kBoth);
    jobs.take();
    EXPECT_EQ(d.readiness(kEvent), kEvent);
    ASSERT_EQ(d.call(VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(d.readiness(), kNothing);
}

// The core's descriptions of the formats it knows (the V4L2 meaning of the fourcc), the
// driver's for the others; the device lists its single-planar flavour only.
TEST(V4l2Core, FormatDescriptions)
{
    // RG16 shows that the V4L2 meaning counts: V4L2 uses this code for 16-bit Bayer data, while
    // DRM uses it for RGB 5-6-5. AR30 carries its own code as text, the driver's description.
    const std::pair<const char *, const char *> want[] = {
        {"AR24", "32-bit BGRA 8-8-8-8"}, {"XR24", "32-bit BGRX 8-8-8-8"}, {"AB24", "32-bit RGBA 8-8-8-8"},
        {"XB24", "32-bit RGBX 8-8-8-8"}, {"RA24", "32-bit ABGR 8-8-8-8"}, {"RX24", "32-bit XBGR 8-8-8-8"},
        {"BA24", "32-bit ARGB 8-8-8-8"}, {"BX24", "32-bit XRGB 8-8-8-8"}, {"RA15", "16-bit RGBA 5-5-5-1"},
        {"AB15", "16-bit ABGR 1-5-5-5"}, {"RG16", "16-bit Bayer RGRG/GBGB"}, {"YUYV", "YUYV 4:2:2"},
        {"UYVY", "UYVY 4:2:2"},          {"AR30", "AR30"},
    };
    Dev d;
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_BUF_TYPE_VIDEO_CAPTURE}) {
        std::map<uint32_t, std::string> listed;
        v4l2_fmtdesc fd{};
        fd.type = type;
        // Index 0 comes from the initialiser, and the loop ends with the first index the device
        // refuses.
        while (d.call(VIDIOC_ENUM_FMT, &fd) == 0) {
            listed[fd.pixelformat] = reinterpret_cast<char *>(fd.description);
            ++fd.index;
        }
        // operator[] adds an empty entry for a format that was not listed, so a missing format
        // fails the comparison like a wrong text does. NV12 is not in `want`, so this cannot
        // disturb the count checked next.
        for (auto [f, text] : want)
            EXPECT_EQ(listed[fc(f)], text) << f << " type " << type;
        EXPECT_EQ(listed.count(fc("NV12")), 0u) << "a multi-plane format";
    }
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
        v4l2_fmtdesc fd{};
        fd.type = type;
        EXPECT_EQ(d.call(VIDIOC_ENUM_FMT, &fd), EINVAL) << type;
    }
}

// Single-planar formats come back marked as extended; extended fields a caller did not mark
// valid read as zero.
TEST(V4l2Core, ExtendedPixFormat)
{
    Dev d;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    f.fmt.pix.width = f.fmt.pix.height = 32;
    f.fmt.pix.pixelformat = fc("AR24");
    // `priv` is still 0 here, so the extended fields do not count as valid and the value has to
    // come back as 0.
    f.fmt.pix.xfer_func = V4L2_XFER_FUNC_SRGB;
    ASSERT_EQ(d.call(VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.priv, uint32_t{V4L2_PIX_FMT_PRIV_MAGIC});
    EXPECT_EQ(f.fmt.pix.xfer_func, 0u) << "not marked valid";
    // The first call has put the magic number into `priv`, and `f` is passed on as it came back.
    // This time the same value is therefore valid and must survive.
    f.fmt.pix.xfer_func = V4L2_XFER_FUNC_SRGB;
    ASSERT_EQ(d.call(VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.xfer_func, uint32_t{V4L2_XFER_FUNC_SRGB});
    // The destination's colorimetry follows the source's.
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(d.call(VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.priv, uint32_t{V4L2_PIX_FMT_PRIV_MAGIC});
    EXPECT_EQ(g.fmt.pix.xfer_func, uint32_t{V4L2_XFER_FUNC_SRGB});
    EXPECT_EQ(g.fmt.pix.colorspace, f.fmt.pix.colorspace);
}

// Maps on construction and unmaps on destruction. A failed mmap is kept as MAP_FAILED for the
// caller to check, and the destructor then skips munmap, so the tests can also use it for mappings
// that must be refused.
struct Mapping {
    void *p = MAP_FAILED;
    size_t n = 0;
    Mapping(int fd, size_t len, int prot, off_t off, int flags = MAP_SHARED) : n(len)
    {
        p = ::mmap(nullptr, len, prot, flags, fd, off);
    }
    ~Mapping()
    {
        if (p != MAP_FAILED)
            ::munmap(p, n);
    }
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
};

// A whole job in MMAP memory: the queues' buffers mapped through the device at the offsets
// QUERYBUF gives (the capture queue's from 1 << 30), the result exported as a dma-buf.
TEST(V4l2Vb2, MmapJob)
{
    Dev d;
    const uint32_t ot = V4L2_BUF_TYPE_VIDEO_OUTPUT, ct = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(d.set_source(fc("AR24"), 32, 32, {128}, {4096}), 0);
    ASSERT_EQ(d.set_destination(fc("AR24"), 128, 32, 17408), 0);
    ASSERT_EQ(d.set_modifier(kAfbc16), 0);
    for (uint32_t t : {ot, ct}) {
        v4l2_requestbuffers r{};
        r.type = t;
        // USERPTR is refused first and the same request is then repeated with MMAP, so the memory
        // type is the sole difference between the two answers. The capability bits checked below
        // accordingly lack USERPTR.
        r.memory = V4L2_MEMORY_USERPTR;
        r.count = 1;
        EXPECT_EQ(d.call(VIDIOC_REQBUFS, &r), EINVAL);
        r.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(d.call(VIDIOC_REQBUFS, &r), 0);
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.capabilities, uint32_t{V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF |
                                           V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS});
    }
    v4l2_buffer src{}, dst{};
    src.type = ot;
    dst.type = ct;
    ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &dst), 0);
    EXPECT_EQ(src.memory, uint32_t{V4L2_MEMORY_MMAP});
    EXPECT_EQ(src.m.offset, 0u);
    EXPECT_EQ(src.length, 4096u);
    EXPECT_EQ(dst.m.offset, 1u << 30);
    EXPECT_EQ(dst.length, 17408u);
    // Not mapped yet. The flag is expected once `out` exists and the buffer has been dequeued.
    EXPECT_EQ(dst.flags & V4L2_BUF_FLAG_MAPPED, 0u);
    {
        Mapping priv(d.fd, 4096, PROT_READ | PROT_WRITE, 0, MAP_PRIVATE);
        EXPECT_EQ(priv.p, MAP_FAILED) << "shared mappings only";
        Mapping beyond(d.fd, 8192, PROT_READ | PROT_WRITE, 0);
        EXPECT_EQ(beyond.p, MAP_FAILED) << "longer than the plane";
        Mapping bogus(d.fd, 4096, PROT_READ | PROT_WRITE, 4096);
        EXPECT_EQ(bogus.p, MAP_FAILED) << "no plane there";
    }
    Mapping in(d.fd, src.length, PROT_READ | PROT_WRITE, src.m.offset);
    Mapping out(d.fd, dst.length, PROT_READ, dst.m.offset);
    ASSERT_NE(in.p, MAP_FAILED);
    ASSERT_NE(out.p, MAP_FAILED);
    simafbc::LinearImage image = simafbc::LinearImage::make(fc("AR24"), 32, 32);
    // The row number i / 128 is added because 128 * 7 is 896, or 128 modulo 256, so without it
    // every second row would be the same. The rows now start with 0, 129 (897 - 768) and 2 (1794 -
    // 1792), and a swapped row shows up in the comparison.
    for (size_t i = 0; i < image.planes[0].size(); ++i)
        image.planes[0][i] = static_cast<uint8_t>(i * 7 + i / 128);
    std::memcpy(in.bytes(), image.planes[0].data(), 4096);
    src.bytesused = 4096;
    ASSERT_EQ(d.call(VIDIOC_QBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_QBUF, &dst), 0);
    // Each queue already holds its buffer, but the job needs both queues streaming, so it can
    // start only with the second of these calls.
    ASSERT_EQ(d.stream(ot, true), 0);
    ASSERT_EQ(d.stream(ct, true), 0);
    ASSERT_TRUE(d.readable(5000));
    ASSERT_EQ(d.call(VIDIOC_DQBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_DQBUF, &dst), 0);
    EXPECT_EQ(dst.bytesused, 17408u);
    EXPECT_EQ(dst.flags & V4L2_BUF_FLAG_ERROR, 0u);
    EXPECT_TRUE(dst.flags & V4L2_BUF_FLAG_MAPPED);
    simafbc::LinearImage back = simafbc::LinearImage::make(fc("AR24"), 32, 32);
    // The payload is decoded as AB24 although the queue's format is AR24, and the result must
    // equal the AR24 source. The picture is 32 wide in a frame of 128, which leaves the surplus of
    // 96 given here.
    ASSERT_EQ(simafbc::decode({out.bytes(), 17408}, fc("AB24"), kAfbc16, {32, 32, {0, 0, 96, 0}},
                              back.mutable_view()),
              0);
    EXPECT_EQ(back.planes[0], image.planes[0]);

    // EXPBUF: the same memory as a dma-buf; only MMAP memory, known flags.
    v4l2_exportbuffer e{};
    e.type = ct;
    e.flags = O_RDONLY | O_CLOEXEC;
    ASSERT_EQ(d.call(VIDIOC_EXPBUF, &e), 0);
    {
        Mapping exported(e.fd, 17408, PROT_READ, 0);
        ASSERT_NE(exported.p, MAP_FAILED);
        EXPECT_EQ(std::memcmp(exported.bytes(), out.bytes(), 17408), 0);
    }
    ::close(e.fd);
    e.flags = O_NONBLOCK;
    EXPECT_EQ(d.call(VIDIOC_EXPBUF, &e), EINVAL) << "flags";
    // The flags go back to a valid value, so the next refusal can come only from the plane: this
    // buffer has a single one, number 0.
    e.flags = 0;
    e.plane = 1;
    EXPECT_EQ(d.call(VIDIOC_EXPBUF, &e), EINVAL) << "plane";
    ASSERT_EQ(d.stream(ot, false), 0);
    ASSERT_EQ(d.stream(ct, false), 0);

    // CREATE_BUFS adds buffers of the queue's memory that hold the format.
    v4l2_create_buffers cb{};
    cb.count = 1;
    cb.memory = V4L2_MEMORY_MMAP;
    cb.format.type = ot;
    // Filled from the queue's own format, so the requested size is one that fits. Index 1 is
    // expected because REQBUFS has already created buffer 0.
    ASSERT_EQ(d.call(VIDIOC_G_FMT, &cb.format), 0);
    ASSERT_EQ(d.call(VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.index, 1u);
    EXPECT_EQ(cb.count, 1u);
    cb.format.fmt.pix.sizeimage = 1024;
    EXPECT_EQ(d.call(VIDIOC_CREATE_BUFS, &cb), EINVAL) << "too small for the format";
    // Restores the full size, so the following refusal is due to the memory type and not to the
    // 1024 bytes, which are less than the 4096 the format needs.
    ASSERT_EQ(d.call(VIDIOC_G_FMT, &cb.format), 0);
    cb.memory = V4L2_MEMORY_DMABUF;
    EXPECT_EQ(d.call(VIDIOC_CREATE_BUFS, &cb), EINVAL) << "another memory";
    // Nothing is allocated for count 0. The index of 2 also proves that the two refused calls
    // added no buffer: one came from REQBUFS and one from CREATE_BUFS.
    cb.count = 0;
    cb.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(d.call(VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.index, 2u) << "count 0 tells the next index";
    // Freed while mapped: the mapping keeps its memory (orphaned buffers).
    ASSERT_EQ(d.reqbufs(ct, 0, nullptr, V4L2_MEMORY_MMAP), 0);
    EXPECT_EQ(std::memcmp(back.planes[0].data(), image.planes[0].data(), 4096), 0);
    EXPECT_NE(out.bytes()[0] | out.bytes()[1] | out.bytes()[2], 0) << "still readable";
}

// Multi-planar MMAP buffers: one offset per plane, the capture queue's from 1 << 30; a
// queue no format named takes the flavour REQBUFS names.
TEST(V4l2Vb2, MmapPlanes)
{
    Dev d;
    // The luma plane takes 32 * 32 = 1024 bytes and the chroma plane, at half the height, 512. No
    // capture format is set, so that queue learns its flavour from REQBUFS.
    ASSERT_EQ(d.set_source(fc("NV12"), 32, 32, {32, 32}, {1024, 512}), 0);
    ASSERT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 2, nullptr, V4L2_MEMORY_MMAP), 0);
    ASSERT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, 1, nullptr, V4L2_MEMORY_MMAP), 0);
    // Offsets advance by whole pages because mmap takes page-aligned offsets. Planes of 1024 and
    // 512 bytes take one page each, with pages of up to 64 KiB alike, so the two source buffers
    // start at 0 and at 2 * page.
    const long page = ::sysconf(_SC_PAGESIZE);
    struct Want {
        uint32_t type, index, planes;
        std::vector<uint32_t> offsets, lengths;
    } want[] = {
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 0, 2, {0, uint32_t(page)}, {1024, 512}},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 1, 2, {uint32_t(2 * page), uint32_t(3 * page)}, {1024, 512}},
        {V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, 0, 1, {1u << 30}, {2048}},
    };
    for (const Want &w : want) {
        v4l2_buffer b{};
        v4l2_plane pl[VIDEO_MAX_PLANES] = {};
        b.type = w.type;
        b.index = w.index;
        // On input `length` is the capacity of the planes array, on return the number of planes in
        // the buffer. This is why it is set for each row and compared with w.planes afterwards.
        b.length = VIDEO_MAX_PLANES;
        b.m.planes = pl;
        ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &b), 0) << w.type << " " << w.index;
        ASSERT_EQ(b.length, w.planes);
        for (uint32_t i = 0; i < w.planes; ++i) {
            EXPECT_EQ(pl[i].m.mem_offset, w.offsets[i]) << w.type << " " << w.index << " plane " << i;
            EXPECT_EQ(pl[i].length, w.lengths[i]) << w.type << " " << w.index << " plane " << i;
            Mapping m(d.fd, pl[i].length, PROT_READ | PROT_WRITE, pl[i].m.mem_offset);
            EXPECT_NE(m.p, MAP_FAILED) << w.type << " " << w.index << " plane " << i;
        }
        // One entry is too few for the two planes of NV12. The capture buffer has one plane, for
        // which it would suffice, so that row is skipped.
        b.length = 1;
        if (w.planes > 1) {
            EXPECT_EQ(d.call(VIDIOC_QUERYBUF, &b), EINVAL) << "a planes array too short";
        }
    }
}

// The planar flavours on the one node: the capabilities name the single-planar one, whose
// formats G_FMT reports until the caller names the multi-planar types (9 and 10); then a
// whole job runs through them and each queue keeps its flavour until its buffers are freed.
TEST(V4l2Vb2, MultiPlanarTypes)
{
    Dev d;
    const uint32_t omp = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, cmp = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    const uint32_t ot = V4L2_BUF_TYPE_VIDEO_OUTPUT, ct = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Returns the bare answer of G_FMT. The test uses it as a probe for the flavour a queue has at
    // the moment: 0 for the one in force, EINVAL for the other.
    auto g_fmt = [&](uint32_t type) {
        v4l2_format f{};
        f.type = type;
        return d.call(VIDIOC_G_FMT, &f);
    };
    for (uint32_t t : {omp, cmp})
        EXPECT_EQ(g_fmt(t), EINVAL) << "type " << t << " before the caller names it";
    for (uint32_t t : {ot, ct})
        EXPECT_EQ(g_fmt(t), 0) << t;

    // NV12 32x32 into 128x32 YU08: 1024 header bytes and 16 slots of 384.
    const uint32_t afbc = 1024 + 16 * 384;
    v4l2_format f{};
    f.type = omp;
    f.fmt.pix_mp.width = f.fmt.pix_mp.height = 32;
    f.fmt.pix_mp.pixelformat = fc("NV12");
    ASSERT_EQ(d.call(VIDIOC_S_FMT, &f), 0);
    ASSERT_EQ(f.fmt.pix_mp.num_planes, 2);
    EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, 1024u);
    EXPECT_EQ(f.fmt.pix_mp.plane_fmt[1].sizeimage, 512u);
    // Cleared so that plane sizes returned for the source do not slip into the capture request.
    // The compressed result is a single plane, although NV12 has two on the source side.
    f = {};
    f.type = cmp;
    f.fmt.pix_mp.width = 128;
    f.fmt.pix_mp.height = 32;
    f.fmt.pix_mp.pixelformat = fc("NV12");
    f.fmt.pix_mp.plane_fmt[0].sizeimage = afbc;
    ASSERT_EQ(d.call(VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix_mp.num_planes, 1);
    for (uint32_t t : {omp, cmp})
        EXPECT_EQ(g_fmt(t), 0) << t;
    for (uint32_t t : {ot, ct})
        EXPECT_EQ(g_fmt(t), EINVAL) << "type " << t << " once the queue is multi-planar";
    ASSERT_EQ(d.set_modifier(kAfbc16), 0);
    ASSERT_EQ(d.reqbufs(omp, 1, nullptr, V4L2_MEMORY_MMAP), 0);
    ASSERT_EQ(d.reqbufs(cmp, 1, nullptr, V4L2_MEMORY_MMAP), 0);

    // A streaming session takes one flavour: the other is refused on each queue.
    v4l2_buffer b{};
    b.type = ot;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(d.call(VIDIOC_QUERYBUF, &b), EINVAL);
    EXPECT_EQ(d.call(VIDIOC_QBUF, &b), EINVAL);
    EXPECT_EQ(d.reqbufs(ot, 1, nullptr, V4L2_MEMORY_MMAP), EINVAL);
    EXPECT_EQ(d.reqbufs(ct, 1, nullptr, V4L2_MEMORY_MMAP), EINVAL);
    EXPECT_EQ(d.stream(ot, true), EINVAL);
    EXPECT_EQ(d.stream(ct, true), EINVAL);
    // EBUSY and not EINVAL: the format cannot change while the queue has buffers. The same call
    // succeeds at the end of the test, after they are freed.
    EXPECT_EQ(d.set_source(fc("AR24"), 32, 32, {128}, {4096}), EBUSY);

    // src and dst point into these arrays, and QUERYBUF and DQBUF write their results there, so
    // they must live as long as the buffer structs are used.
    v4l2_plane sp[2] = {}, dp[1] = {};
    v4l2_buffer src{}, dst{};
    src.type = omp;
    src.memory = dst.memory = V4L2_MEMORY_MMAP;
    src.length = 2;
    src.m.planes = sp;
    dst.type = cmp;
    dst.length = 1;
    dst.m.planes = dp;
    ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &dst), 0);
    simafbc::LinearImage image = simafbc::LinearImage::make(fc("NV12"), 32, 32);
    // Held by pointer because a growing vector would copy Mapping objects, and destroying the old
    // copies would unmap memory still in use.
    std::vector<std::unique_ptr<Mapping>> in;
    for (uint32_t i = 0; i < 2; ++i) {
        in.push_back(std::make_unique<Mapping>(d.fd, sp[i].length, PROT_READ | PROT_WRITE, sp[i].m.mem_offset));
        ASSERT_NE(in[i]->p, MAP_FAILED);
        // i * 101 sets the planes apart, with first bytes of 0 and 101, and k / 32 adds the row
        // number, so swapped planes or rows do not compare equal.
        for (size_t k = 0; k < image.planes[i].size(); ++k)
            image.planes[i][k] = static_cast<uint8_t>(k * 13 + i * 101 + k / 32);
        std::memcpy(in[i]->bytes(), image.planes[i].data(), image.planes[i].size());
        // With multi-planar types the payload size is given per plane, not in the bytesused of
        // v4l2_buffer.
        sp[i].bytesused = static_cast<uint32_t>(image.planes[i].size());
    }
    Mapping out(d.fd, dp[0].length, PROT_READ, dp[0].m.mem_offset);
    ASSERT_NE(out.p, MAP_FAILED);
    ASSERT_EQ(d.call(VIDIOC_QBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_QBUF, &dst), 0);
    ASSERT_EQ(d.stream(omp, true), 0);
    ASSERT_EQ(d.stream(cmp, true), 0);
    ASSERT_TRUE(d.readable(5000));
    EXPECT_EQ(d.readiness(kDone), kDone);
    ASSERT_EQ(d.call(VIDIOC_DQBUF, &src), 0);
    ASSERT_EQ(d.call(VIDIOC_DQBUF, &dst), 0);
    EXPECT_EQ(d.readiness(), kNothing);
    EXPECT_EQ(dp[0].bytesused, afbc);
    EXPECT_EQ(dst.flags & V4L2_BUF_FLAG_ERROR, 0u);
    simafbc::LinearImage back = simafbc::LinearImage::make(fc("NV12"), 32, 32);
    // The payload of the NV12 capture format is decoded as YU08 and has to give back both NV12
    // planes. The 96 is again the frame width of 128 less the 32 of the picture.
    ASSERT_EQ(simafbc::decode({out.bytes(), afbc}, fc("YU08"), kAfbc16, {32, 32, {0, 0, 96, 0}},
                              back.mutable_view()),
              0);
    EXPECT_EQ(back.planes[0], image.planes[0]);
    EXPECT_EQ(back.planes[1], image.planes[1]);
    v4l2_exportbuffer e{};
    e.type = cmp;
    e.flags = O_RDONLY | O_CLOEXEC;
    ASSERT_EQ(d.call(VIDIOC_EXPBUF, &e), 0);
    ::close(e.fd);

    // Freed, the queues take the single-planar flavour again from its format.
    for (uint32_t t : {omp, cmp}) {
        ASSERT_EQ(d.stream(t, false), 0);
        ASSERT_EQ(d.reqbufs(t, 0, nullptr, V4L2_MEMORY_MMAP), 0);
    }
    // Naming the single-planar types in S_FMT switches the flavour back, which works now that no
    // buffers are left. The probes below expect the reverse of the answers seen while the queue
    // was multi-planar.
    ASSERT_EQ(d.set_source(fc("AR24"), 32, 32, {128}, {4096}), 0);
    ASSERT_EQ(d.set_destination(fc("AR24"), 128, 32, 17408), 0);
    EXPECT_EQ(g_fmt(ot), 0);
    EXPECT_EQ(g_fmt(omp), EINVAL);
    EXPECT_EQ(d.reqbufs(ot, 1, nullptr, V4L2_MEMORY_MMAP), 0);
    EXPECT_EQ(d.reqbufs(ot, 0, nullptr, V4L2_MEMORY_MMAP), 0);
}

} // namespace
