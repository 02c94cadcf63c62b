// The DRM master: which file holds it, the magics each master issues and accepts, who may set
// and drop it, and what a file's last close gives up.
#include "driver.h"

#include <drm.h>

namespace simdrm
{

namespace
{

} // namespace

bool Device::Impl::is_master(const FileState &f) const
{
    // A lessee is master while its lessor is.
    return f.is_master && master && f.master->owner() == master.get();
}

void Device::Impl::new_master(FileState &f)
{
    f.master = std::make_shared<Master>();
    f.is_master = true;
    f.authenticated = true;
    master = f.master;
    f.was_master = true;
}

void Device::Impl::open_master(FileState &f)
{
    // The first opener makes the device's master; later ones belong to the master of the day.
    if (!master)
        new_master(f);
    else
        f.master = master;
}

int Device::Impl::master_perm(const FileState &f) const
{
    // The thread that opened a file it made master may, and CAP_SYS_ADMIN may.
    if (f.was_master && f.opener == kernel.caller_tid())
        return 0;
    return kernel.capable_sys_admin() ? 0 : -EACCES;
}

int Device::Impl::master_ioctl(FileState &f, const std::shared_ptr<FileState> &fp,
                               unsigned long cmd, void *arg)
{
    switch (cmd) {
    case DRM_IOCTL_SET_MASTER:
        if (int e = master_perm(f); e)
            return e;
        if (is_master(f))
            return 0;
        if (master)
            return -EBUSY;
        if (!f.master)
            return -EINVAL;
        if (!f.is_master) {
            new_master(f); // a file that never was master makes a new one
            return 0;
        }
        if (f.master->lessor)
            return -EINVAL; // a lessee is never the device's master
        master = f.master;
        f.was_master = true;
        return 0;
    case DRM_IOCTL_DROP_MASTER:
        if (int e = master_perm(f); e)
            return e;
        if (!is_master(f) || f.master->lessor)
            return -EINVAL;
        master.reset();
        return 0;
    case DRM_IOCTL_GET_MAGIC: {
        if (!f.magic && f.master) {
            f.magic = lowest_free(f.master->magics);
            f.master->magics[f.magic] = fp;
        }
        static_cast<drm_auth *>(arg)->magic = f.magic;
        return 0;
    }
    case DRM_IOCTL_AUTH_MAGIC: {
        // Only magics issued under the caller's own master; each authenticates once.
        auto &magics = f.master->magics;
        auto it = magics.find(static_cast<drm_auth *>(arg)->magic);
        auto who = it == magics.end() ? nullptr : it->second.lock();
        if (!who)
            return -EINVAL;
        who->authenticated = true;
        it->second.reset();
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void Device::Impl::release_master(FileState &f)
{
    if (!f.master)
        return;
    if (f.magic)
        f.master->magics.erase(f.magic);
    if (is_master(f) && master == f.master)
        master.reset(); // the device has no master until someone takes it
    if (f.is_master)
        revoke(*f.master); // its lessees keep their files but lose their objects
    f.master.reset();
}

} // namespace simdrm
