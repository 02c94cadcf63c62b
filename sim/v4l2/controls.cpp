// The control framework for handlers of single-control clusters: lookups by id in id
// order (QUERYCTRL's NEXT_CTRL walks them), values rounded into range as the framework
// does before the driver sees them, and error_idx as the framework sets it: the count
// when the request is refused before any control is looked at (or, for G and S, while
// the controls are looked up and validated), else the index of the control at fault.
#include <algorithm>
#include <cstring>

#include "v4l2/v4l2.h"

namespace sim::v4l2
{
namespace
{

bool is_int(uint32_t type)
{
    return type != V4L2_CTRL_TYPE_INTEGER64 && type < V4L2_CTRL_COMPOUND_TYPES &&
           type != V4L2_CTRL_TYPE_STRING;
}

uint32_t elem_size(uint32_t type)
{
    return type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
}

// The framework's names of the control classes' own controls.
const char *class_name(uint32_t which)
{
    switch (which) {
    case V4L2_CTRL_CLASS_USER: return "User Controls";
    case V4L2_CTRL_CLASS_CODEC: return "Codec Controls";
    case V4L2_CTRL_CLASS_CAMERA: return "Camera Controls";
    default: return "Controls";
    }
}

constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

} // namespace

void ControlHandler::add(const ControlConfig &c)
{
    const uint32_t which = V4L2_CTRL_ID2WHICH(c.id);
    if (c.id < V4L2_CID_PRIVATE_BASE && c.type != V4L2_CTRL_TYPE_CTRL_CLASS &&
        !ctrls_.count(which | 1)) {
        ControlConfig cls;
        cls.id = which | 1;
        cls.type = V4L2_CTRL_TYPE_CTRL_CLASS;
        cls.name = class_name(which);
        cls.min = cls.max = cls.def = cls.step = 0;
        cls.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
        ctrls_[cls.id] = {cls, 0};
    }
    ctrls_[c.id] = {c, c.def};
}

void ControlHandler::set_ops(TryFn try_ctrl, SetFn s_ctrl)
{
    try_ = std::move(try_ctrl);
    set_ = std::move(s_ctrl);
}

int64_t ControlHandler::value(uint32_t id) const
{
    const Ctrl *c = find(id);
    return c ? c->cur : 0;
}

void ControlHandler::grab(uint32_t id, bool grabbed)
{
    Ctrl *c = find(id);
    if (!c || ((c->cfg.flags & V4L2_CTRL_FLAG_GRABBED) != 0) == grabbed)
        return;
    c->cfg.flags ^= V4L2_CTRL_FLAG_GRABBED;
    if (notify_)
        notify_(c->cfg.id, V4L2_EVENT_CTRL_CH_FLAGS, false);
}

// Old-style private ids (V4L2_CID_PRIVATE_BASE + n) name the n-th driver-private
// integer control of the user class.
const ControlHandler::Ctrl *ControlHandler::find(uint32_t id) const
{
    id &= V4L2_CTRL_ID_MASK;
    if (id >= V4L2_CID_PRIVATE_BASE) {
        uint32_t n = id - V4L2_CID_PRIVATE_BASE;
        for (const auto &[cid, c] : ctrls_)
            if (V4L2_CTRL_ID2WHICH(cid) == V4L2_CTRL_CLASS_USER && V4L2_CTRL_DRIVER_PRIV(cid) &&
                is_int(c.cfg.type) && n-- == 0)
                return &c;
        return nullptr;
    }
    auto it = ctrls_.find(id);
    return it == ctrls_.end() ? nullptr : &it->second;
}
ControlHandler::Ctrl *ControlHandler::find(uint32_t id)
{
    return const_cast<Ctrl *>(static_cast<const ControlHandler *>(this)->find(id));
}

void ControlHandler::changed(Ctrl &c, int64_t v)
{
    const bool differs = c.cur != v;
    c.cur = v;
    if (differs && notify_)
        notify_(c.cfg.id, V4L2_EVENT_CTRL_CH_VALUE, true);
}

bool ControlHandler::event_of(uint32_t id, uint32_t changes, v4l2_event &ev) const
{
    const Ctrl *c = find(id);
    if (!c)
        return false;
    std::memset(&ev, 0, sizeof ev);
    ev.type = V4L2_EVENT_CTRL;
    ev.id = c->cfg.id;
    ev.u.ctrl.changes = changes;
    ev.u.ctrl.type = c->cfg.type;
    ev.u.ctrl.flags = c->cfg.flags;
    ev.u.ctrl.value64 = c->cur;
    ev.u.ctrl.minimum = static_cast<int32_t>(c->cfg.min);
    ev.u.ctrl.maximum = static_cast<int32_t>(c->cfg.max);
    ev.u.ctrl.step = static_cast<int32_t>(c->cfg.step);
    ev.u.ctrl.default_value = static_cast<int32_t>(c->cfg.def);
    return true;
}

long ControlHandler::query_ext_ctrl(v4l2_query_ext_ctrl &q) const
{
    const uint32_t id = q.id & V4L2_CTRL_ID_MASK;
    const Ctrl *c = nullptr;
    if ((q.id & kNext) && !ctrls_.empty()) {
        // NEXT_CTRL alone: the next plain control; NEXT_COMPOUND alone: the next compound
        // one (there are none); both: any.
        const bool want_compound = (q.id & kNext) == V4L2_CTRL_FLAG_NEXT_COMPOUND;
        const bool any = (q.id & kNext) == kNext;
        for (auto it = ctrls_.upper_bound(id); it != ctrls_.end() && !c; ++it)
            if (any || !want_compound)
                c = &it->second;
    } else {
        c = find(id);
    }
    if (!c)
        return -EINVAL;
    std::memset(&q, 0, sizeof q);
    q.id = id >= V4L2_CID_PRIVATE_BASE ? id : c->cfg.id;
    std::snprintf(q.name, sizeof q.name, "%s", c->cfg.name.c_str());
    q.flags = c->cfg.flags;
    q.type = c->cfg.type;
    q.elem_size = elem_size(c->cfg.type);
    q.elems = 1;
    q.minimum = c->cfg.min;
    q.maximum = c->cfg.max;
    q.default_value = c->cfg.def;
    q.step = (c->cfg.type == V4L2_CTRL_TYPE_MENU || c->cfg.type == V4L2_CTRL_TYPE_INTEGER_MENU)
                 ? 1
                 : static_cast<uint64_t>(c->cfg.step);
    return 0;
}

long ControlHandler::queryctrl(v4l2_queryctrl &q) const
{
    v4l2_query_ext_ctrl e{};
    e.id = q.id;
    if (long r = query_ext_ctrl(e))
        return r;
    std::memset(&q, 0, sizeof q);
    q.id = e.id;
    q.type = e.type;
    q.flags = e.flags;
    std::snprintf(reinterpret_cast<char *>(q.name), sizeof q.name, "%s", e.name);
    // The 32-bit query has no room for other types' ranges.
    switch (e.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
    case V4L2_CTRL_TYPE_STRING:
    case V4L2_CTRL_TYPE_BITMASK:
        q.minimum = static_cast<int32_t>(e.minimum);
        q.maximum = static_cast<int32_t>(e.maximum);
        q.step = static_cast<int32_t>(e.step);
        q.default_value = static_cast<int32_t>(e.default_value);
        break;
    default: break;
    }
    return 0;
}

// Handlers hold integer controls only: no control has a menu.
long ControlHandler::querymenu(v4l2_querymenu &) const
{
    return -EINVAL;
}

// The framework's range rounding (step rounding included) for integer types; the class
// control takes nothing.
long ControlHandler::validate(const Ctrl &c, int64_t &v) const
{
    const ControlConfig &k = c.cfg;
    switch (k.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_INTEGER64: {
        const int64_t step = std::max<int64_t>(k.step, 1);
        if (k.type == V4L2_CTRL_TYPE_INTEGER)
            v = static_cast<int32_t>(v);
        if (k.max >= 0 && v >= k.max - step / 2)
            v = k.max;
        else
            v += step / 2;
        v = std::clamp(v, k.min, k.max);
        v = k.min + (v - k.min) / step * step;
        return 0;
    }
    case V4L2_CTRL_TYPE_BOOLEAN:
        v = v != 0;
        return 0;
    default: return -EINVAL;
    }
}

long ControlHandler::g_ctrl(v4l2_control &x) const
{
    const Ctrl *c = find(x.id);
    if (!c || !is_int(c->cfg.type))
        return -EINVAL;
    if (c->cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
        return -EACCES;
    x.value = static_cast<int32_t>(c->cur);
    return 0;
}

long ControlHandler::s_ctrl(v4l2_control &x)
{
    Ctrl *c = find(x.id);
    if (!c || !is_int(c->cfg.type))
        return -EINVAL;
    if (c->cfg.flags & V4L2_CTRL_FLAG_READ_ONLY)
        return -EACCES;
    int64_t v = x.value;
    if (long r = validate(*c, v))
        return r;
    if (c->cfg.flags & V4L2_CTRL_FLAG_GRABBED)
        return -EBUSY;
    if (try_)
        if (long r = try_(c->cfg.id, v))
            return r;
    if (v != c->cur && set_)
        if (long r = set_(c->cfg.id, v))
            return r;
    changed(*c, v);
    x.value = static_cast<int32_t>(v);
    return 0;
}

// Looks every control up: a control of another class than `which` names, an old-style
// private id or an unknown id refuses the request at its index.
long ControlHandler::prepare(v4l2_ext_controls &cs, const v4l2_ext_control *ctrls,
                             std::vector<Ctrl *> &found) const
{
    found.assign(cs.count, nullptr);
    for (uint32_t i = 0; i < cs.count; ++i) {
        const uint32_t id = ctrls[i].id & V4L2_CTRL_ID_MASK;
        cs.error_idx = i;
        if (cs.which && cs.which != V4L2_CTRL_WHICH_DEF_VAL && cs.which != V4L2_CTRL_WHICH_REQUEST_VAL &&
            V4L2_CTRL_ID2WHICH(id) != cs.which)
            return -EINVAL;
        if (id >= V4L2_CID_PRIVATE_BASE)
            return -EINVAL;
        const Ctrl *c = find(id);
        if (!c || (c->cfg.flags & V4L2_CTRL_FLAG_DISABLED))
            return -EINVAL;
        found[i] = const_cast<Ctrl *>(c);
    }
    return 0;
}

long ControlHandler::g_ext_ctrls(v4l2_ext_controls &cs, v4l2_ext_control *ctrls) const
{
    const bool is_default = cs.which == V4L2_CTRL_WHICH_DEF_VAL;
    cs.error_idx = cs.count;
    // No request API: a request's values are refused.
    if (cs.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return -EINVAL;
    cs.which = V4L2_CTRL_ID2WHICH(cs.which);
    if (cs.count == 0)
        return (cs.which == 0 || is_default || find(cs.which | 1)) ? 0 : -EINVAL;
    std::vector<Ctrl *> found;
    long r = prepare(cs, ctrls, found);
    cs.error_idx = cs.count;
    for (uint32_t i = 0; !r && i < cs.count; ++i)
        if (found[i]->cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
            r = -EACCES;
    for (uint32_t i = 0; !r && i < cs.count; ++i) {
        cs.error_idx = i;
        const Ctrl &c = *found[i];
        const int64_t v = is_default ? c.cfg.def : c.cur;
        if (c.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
            ctrls[i].value64 = v;
        else
            ctrls[i].value = static_cast<int32_t>(v);
    }
    return r;
}

long ControlHandler::try_ext_ctrls(v4l2_ext_controls &cs, v4l2_ext_control *ctrls, bool set)
{
    cs.error_idx = cs.count;
    if (cs.which == V4L2_CTRL_WHICH_DEF_VAL || cs.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return -EINVAL;
    cs.which = V4L2_CTRL_ID2WHICH(cs.which);
    if (cs.count == 0)
        return (cs.which == 0 || find(cs.which | 1)) ? 0 : -EINVAL;
    std::vector<Ctrl *> found;
    long r = prepare(cs, ctrls, found);
    // Validation: read-only and grabbed controls, values rounded into range in place.
    for (uint32_t i = 0; !r && i < cs.count; ++i) {
        cs.error_idx = i;
        Ctrl &c = *found[i];
        if (c.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY)
            r = -EACCES;
        else if (set && (c.cfg.flags & V4L2_CTRL_FLAG_GRABBED))
            r = -EBUSY;
        else {
            int64_t v = c.cfg.type == V4L2_CTRL_TYPE_INTEGER64 ? ctrls[i].value64 : ctrls[i].value;
            r = validate(c, v);
            if (c.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
                ctrls[i].value64 = v;
            else
                ctrls[i].value = static_cast<int32_t>(v);
        }
    }
    if (r) {
        if (set)
            cs.error_idx = cs.count;
        return r;
    }
    // Each control (a cluster of its own) is tried, then set if it changed.
    for (uint32_t i = 0; i < cs.count; ++i) {
        cs.error_idx = i;
        Ctrl &c = *found[i];
        int64_t v = c.cfg.type == V4L2_CTRL_TYPE_INTEGER64 ? ctrls[i].value64 : ctrls[i].value;
        if (try_)
            if (long e = try_(c.cfg.id, v))
                return e;
        if (set) {
            if (v != c.cur && set_)
                if (long e = set_(c.cfg.id, v))
                    return e;
            changed(c, v);
        }
        if (c.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
            ctrls[i].value64 = v;
        else
            ctrls[i].value = static_cast<int32_t>(v);
    }
    return 0;
}

} // namespace sim::v4l2
