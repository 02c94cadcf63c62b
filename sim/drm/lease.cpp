// Leases, as the DRM core gives them to every modesetting driver: a master lends CRTCs,
// connectors and planes to a lessee, a new file that sees and uses only those.
#include "driver.h"

#include <drm.h>
#include <fcntl.h>

#include <algorithm>

namespace simdrm
{

bool Device::Impl::lease_held(const FileState &f, uint32_t id) const
{
    const Master *m = f.master.get();
    return !m || !m->lessor || m->leases.count(id) > 0;
}

uint32_t Device::Impl::filter_crtcs(const FileState &f, uint32_t crtcs) const
{
    // A lessee's CRTC bits count only its CRTCs.
    if (!f.master || !f.master->lessor)
        return crtcs;
    uint32_t out = 0, n = 0;
    for (uint32_t i = 0; i < crtc_obj.size(); ++i)
        if (lease_held(f, crtc(i).id)) {
            if (crtcs & (1u << i))
                out |= 1u << n;
            ++n;
        }
    return out;
}

const Object *Device::Impl::find_object(const FileState &f, uint32_t id) const
{
    // Every object with properties is a CRTC, plane or connector: leased ones only.
    const Object *o = find_object(id);
    return o && lease_held(f, o->id) ? o : nullptr;
}

bool Device::Impl::mode_object(uint32_t id) const
{
    return find_object(id) || prop_by_id.count(id) || blobs.count(id) || fbs.count(id) ||
           std::find(encoder_ids.begin(), encoder_ids.end(), id) != encoder_ids.end();
}

int Device::Impl::create_lease(FileState &f, drm_mode_create_lease &r)
{
    if (r.flags & ~static_cast<uint32_t>(O_CLOEXEC | O_NONBLOCK))
        return -EINVAL;
    Master *lessor = f.master.get();
    if (!lessor || lessor->lessor)
        return -EINVAL; // no sub-leases
    std::set<uint32_t> objs;
    if (r.object_count) {
        if (r.object_count > (4u << 20) / 4)
            return -ENOMEM; // more than the kernel copies in at once
        std::vector<uint32_t> ids(r.object_count);
        if (kernel.copy_from_user(ids.data(), r.object_ids, ids.size() * 4))
            return -EFAULT;
        std::vector<const Object *> found;
        for (uint32_t id : ids) {
            const Object *o = find_object(f, id);
            if (!o)
                return mode_object(id) ? -EINVAL : -ENOENT; // encoders and others are not lent
            found.push_back(o);
        }
        // At least a CRTC and a connector, and a plane for a client that sees planes.
        auto has = [&](Kind k) {
            return std::any_of(found.begin(), found.end(),
                               [&](const Object *o) { return o->kind == k; });
        };
        if (!has(Kind::Crtc) || !has(Kind::Connector) || (f.universal && !has(Kind::Plane)))
            return -EINVAL;
        for (const Object *o : found) {
            if (!objs.insert(o->id).second)
                return -ENOSPC;
            // A client without planes leases a CRTC with its primary plane.
            if (o->kind == Kind::Crtc && !f.universal && primary_plane[o->index] >= 0 &&
                !objs.insert(plane(static_cast<uint32_t>(primary_plane[o->index])).id).second)
                return -ENOSPC;
        }
    }
    for (uint32_t id : objs)
        for (auto &w : lessor->lessees)
            if (auto l = w.lock(); l && l->leases.count(id))
                return -EBUSY;
    Master *owner = lessor->owner();
    std::erase_if(owner->lessee_ids, [](const auto &e) { return e.second.expired(); });
    std::erase_if(lessor->lessees, [](const auto &w) { return w.expired(); });
    int fd = -1;
    if (int e = kernel.open_file(static_cast<int>(r.flags & O_CLOEXEC), &fd); e)
        return e;
    auto file = last_open.lock();
    if (!file)
        return -ENOMEM;
    auto lessee = std::make_shared<Master>();
    lessee->lessor = f.master;
    lessee->lessee_id = lowest_free(owner->lessee_ids);
    lessee->leases = std::move(objs);
    owner->lessee_ids[lessee->lessee_id] = lessee;
    lessor->lessees.push_back(lessee);
    // The new file is the lessee's master.
    file->master = lessee;
    file->is_master = true;
    file->authenticated = true;
    r.fd = static_cast<uint32_t>(fd);
    r.lessee_id = lessee->lessee_id;
    return 0;
}

int Device::Impl::list_lessees(FileState &f, drm_mode_list_lessees &r)
{
    if (r.pad)
        return -EINVAL;
    // Revoked (and empty) leases are not listed.
    uint32_t n = 0;
    for (auto &w : f.master->lessees) {
        auto l = w.lock();
        if (!l || l->leases.empty())
            continue;
        if (n < r.count_lessees &&
            kernel.copy_to_user(r.lessees_ptr + uint64_t{n} * 4, &l->lessee_id, 4))
            return -EFAULT;
        ++n;
    }
    r.count_lessees = n;
    return 0;
}

int Device::Impl::get_lease(FileState &f, drm_mode_get_lease &r)
{
    if (r.pad)
        return -EINVAL;
    // The device's master may use every object; a lessee its own.
    std::vector<uint32_t> ids;
    if (f.master->lessor)
        ids.assign(f.master->leases.begin(), f.master->leases.end());
    else {
        for (const Object &o : objects)
            ids.push_back(o.id);
        ids.insert(ids.end(), encoder_ids.begin(), encoder_ids.end());
        for (auto &[id, p] : prop_by_id)
            ids.push_back(id);
        for (auto &[id, b] : blobs)
            ids.push_back(id);
        for (auto &[id, fb] : fbs)
            ids.push_back(id);
        std::sort(ids.begin(), ids.end());
    }
    for (uint32_t i = 0; i < ids.size() && i < r.count_objects; ++i)
        if (kernel.copy_to_user(r.objects_ptr + uint64_t{i} * 4, &ids[i], 4))
            return -EFAULT;
    r.count_objects = static_cast<uint32_t>(ids.size());
    return 0;
}

int Device::Impl::revoke_lease(FileState &f, drm_mode_revoke_lease &r)
{
    Master *lessor = f.master.get();
    auto &ids = lessor->owner()->lessee_ids;
    auto it = ids.find(r.lessee_id);
    auto lessee = it == ids.end() ? nullptr : it->second.lock();
    if (!lessee)
        return -ENOENT;
    if (lessee->lessor.get() != lessor)
        return -EACCES;
    revoke(*lessee);
    return 0;
}

void Device::Impl::revoke(Master &m)
{
    m.leases.clear();
    for (auto &w : m.lessees)
        if (auto l = w.lock())
            revoke(*l);
}

} // namespace simdrm
