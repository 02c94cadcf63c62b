// Control events of one handle: SUBSCRIBE_EVENT (with the initial event on request),
// UNSUBSCRIBE_EVENT and DQEVENT, in the order the events were queued, each with the
// handle's next sequence number.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "v4l2/v4l2.h"

namespace sim::v4l2
{

// event_of doubles as the check that the control exists, so an unknown id is refused before
// anything is stored. A repeated subscription succeeds but keeps the first one's flags and sends
// no second initial event.
long Events::subscribe(const v4l2_event_subscription &s, const ControlHandler *h)
{
    if (s.type != V4L2_EVENT_CTRL || !h)
        return -EINVAL;
    v4l2_event ev{};
    uint32_t changes = V4L2_EVENT_CTRL_CH_FLAGS;
    if (!h->event_of(s.id, changes, ev))
        return -EINVAL;
    auto it = std::find_if(subs_.begin(), subs_.end(),
                           [&](const Sub &x) { return x.type == s.type && x.id == s.id; });
    if (it != subs_.end())
        return 0; // already listening
    Sub sub;
    sub.type = s.type;
    sub.id = s.id;
    sub.flags = s.flags;
    subs_.push_back(sub);
    // A control class has no value to announce.
    if ((s.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && ev.u.ctrl.type != V4L2_CTRL_TYPE_CTRL_CLASS) {
        if (!(ev.u.ctrl.flags & V4L2_CTRL_FLAG_WRITE_ONLY))
            changes |= V4L2_EVENT_CTRL_CH_VALUE;
        h->event_of(s.id, changes, ev);
        queue(subs_.back(), ev);
    }
    return 0;
}

long Events::unsubscribe(const v4l2_event_subscription &s)
{
    auto gone = [&](const Sub &x) {
        return s.type == V4L2_EVENT_ALL || (x.type == s.type && x.id == s.id);
    };
    // The count must drop while the entries are still intact, because erasing a subscription
    // discards its queued event with it. Matching nothing still succeeds.
    for (const Sub &x : subs_)
        if (gone(x) && x.queued)
            --available_;
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(), gone), subs_.end());
    return 0;
}

// A subscription holds one event at most: a new one replaces an undelivered one, inherits its
// change bits and moves to the back of the order. A waiting value change (1) followed by a flags
// change (2) is delivered once with changes 3, and available_ ends where it was.
void Events::queue(Sub &s, const v4l2_event &ev)
{
    uint32_t older = 0;
    if (s.queued) {
        older = s.ev.u.ctrl.changes;
        --available_;
    }
    s.ev = ev;
    s.ev.u.ctrl.changes |= older;
    s.ev.sequence = sequence_++;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    s.ev.timestamp = now;
    s.queued = true;
    s.order = order_++;
    ++available_;
}

void Events::ctrl_changed(const ControlHandler &h, uint32_t id, uint32_t changes, bool by_caller)
{
    for (Sub &s : subs_) {
        if (s.type != V4L2_EVENT_CTRL || s.id != id)
            continue;
        if (by_caller && !(s.flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK))
            continue;
        v4l2_event ev{};
        if (h.event_of(id, changes, ev))
            queue(s, ev);
    }
}

long Events::dequeue(v4l2_event &ev)
{
    // subs_ is in subscription order, so the oldest event has to be found by its order number.
    Sub *first = nullptr;
    for (Sub &s : subs_)
        if (s.queued && (!first || s.order < first->order))
            first = &s;
    if (!first)
        return -ENOENT;
    first->queued = false;
    --available_;
    ev = first->ev;
    // Taken after the decrement, so it counts the events left behind this one: 0 for the last.
    ev.pending = available_;
    return 0;
}

} // namespace sim::v4l2
