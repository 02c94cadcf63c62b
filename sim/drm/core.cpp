// The DRM core's ioctl table: which command each number stands for and who may call it.
#include "device.h"

#include <drm.h>

#include <algorithm>
#include <array>

namespace simdrm
{

namespace
{

// Describes the DRM core commands as constant data and finds one by its ioctl number. Each row
// pairs a full command word with permission and behaviour flags, and the short aliases below keep
// those rows readable. From the rows come first the table size and then an array of pointers
// indexed by number, which core_ioctl() reads. Nothing here checks a caller or runs a command: the
// flags are handed back for the code that dispatches the ioctl to act on.
constexpr uint32_t A = kIoctlAuth, M = kIoctlMaster, R = kIoctlRoot, N = kIoctlNoop,
                   X = kIoctlInvalid;

// The core commands of a modesetting driver without the legacy (pre-KMS) interfaces:
// those numbers stay known and answer EINVAL once the caller may use them.
constexpr CoreIoctl kCore[] = {
    {DRM_IOCTL_VERSION, 0},
    {DRM_IOCTL_GET_UNIQUE, 0},
    {DRM_IOCTL_GET_MAGIC, 0},
    {DRM_IOCTL_IRQ_BUSID, X | M | R},
    {DRM_IOCTL_GET_MAP, X},
    {DRM_IOCTL_GET_CLIENT, 0},
    {DRM_IOCTL_GET_STATS, 0},
    {DRM_IOCTL_GET_CAP, 0},
    {DRM_IOCTL_SET_CLIENT_CAP, 0},
    {DRM_IOCTL_SET_VERSION, M},
    {DRM_IOCTL_SET_UNIQUE, X | A | M | R},
    {DRM_IOCTL_BLOCK, N | A | M | R},
    {DRM_IOCTL_UNBLOCK, N | A | M | R},
    {DRM_IOCTL_AUTH_MAGIC, M},
    {DRM_IOCTL_ADD_MAP, X | A | M | R},
    {DRM_IOCTL_RM_MAP, X | A},
    {DRM_IOCTL_SET_SAREA_CTX, X | A | M | R},
    {DRM_IOCTL_GET_SAREA_CTX, X | A},
    {DRM_IOCTL_SET_MASTER, 0},
    {DRM_IOCTL_DROP_MASTER, 0},
    {DRM_IOCTL_ADD_CTX, X | A | R},
    {DRM_IOCTL_RM_CTX, X | A | M | R},
    {DRM_IOCTL_MOD_CTX, X | A | M | R},
    {DRM_IOCTL_GET_CTX, X | A},
    {DRM_IOCTL_SWITCH_CTX, X | A | M | R},
    {DRM_IOCTL_NEW_CTX, X | A | M | R},
    {DRM_IOCTL_RES_CTX, X | A},
    {DRM_IOCTL_ADD_DRAW, N | A | M | R},
    {DRM_IOCTL_RM_DRAW, N | A | M | R},
    {DRM_IOCTL_LOCK, X | A},
    {DRM_IOCTL_UNLOCK, X | A},
    {DRM_IOCTL_FINISH, N | A},
    {DRM_IOCTL_ADD_BUFS, X | A | M | R},
    {DRM_IOCTL_MARK_BUFS, X | A | M | R},
    {DRM_IOCTL_INFO_BUFS, X | A},
    {DRM_IOCTL_MAP_BUFS, X | A},
    {DRM_IOCTL_FREE_BUFS, X | A},
    {DRM_IOCTL_DMA, X | A},
    {DRM_IOCTL_CONTROL, X | A | M | R},
    {DRM_IOCTL_SG_ALLOC, X | A | M | R},
    {DRM_IOCTL_SG_FREE, X | A | M | R},
    {DRM_IOCTL_WAIT_VBLANK, 0},
    {DRM_IOCTL_MODESET_CTL, N},
    {DRM_IOCTL_UPDATE_DRAW, N | A | M | R},
    {DRM_IOCTL_GEM_CLOSE, 0},
    {DRM_IOCTL_GEM_FLINK, A},
    {DRM_IOCTL_GEM_OPEN, A},
    {DRM_IOCTL_MODE_GETRESOURCES, 0},
    {DRM_IOCTL_PRIME_HANDLE_TO_FD, 0},
    {DRM_IOCTL_PRIME_FD_TO_HANDLE, 0},
    {DRM_IOCTL_MODE_GETPLANERESOURCES, 0},
    {DRM_IOCTL_MODE_GETCRTC, 0},
    {DRM_IOCTL_MODE_SETCRTC, M},
    {DRM_IOCTL_MODE_GETPLANE, 0},
    {DRM_IOCTL_MODE_SETPLANE, M},
    {DRM_IOCTL_MODE_CURSOR, M},
    {DRM_IOCTL_MODE_GETGAMMA, 0},
    {DRM_IOCTL_MODE_SETGAMMA, M},
    {DRM_IOCTL_MODE_GETENCODER, 0},
    {DRM_IOCTL_MODE_GETCONNECTOR, 0},
    {DRM_IOCTL_MODE_ATTACHMODE, N | M},
    {DRM_IOCTL_MODE_DETACHMODE, N | M},
    {DRM_IOCTL_MODE_GETPROPERTY, 0},
    {DRM_IOCTL_MODE_SETPROPERTY, M},
    {DRM_IOCTL_MODE_GETPROPBLOB, 0},
    {DRM_IOCTL_MODE_GETFB, 0},
    {DRM_IOCTL_MODE_GETFB2, 0},
    {DRM_IOCTL_MODE_ADDFB, 0},
    {DRM_IOCTL_MODE_ADDFB2, 0},
    {DRM_IOCTL_MODE_RMFB, 0},
    {DRM_IOCTL_MODE_PAGE_FLIP, M},
    {DRM_IOCTL_MODE_DIRTYFB, M},
    {DRM_IOCTL_MODE_CREATE_DUMB, 0},
    {DRM_IOCTL_MODE_MAP_DUMB, 0},
    {DRM_IOCTL_MODE_DESTROY_DUMB, 0},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, 0},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, M},
    {DRM_IOCTL_MODE_CURSOR2, M},
    {DRM_IOCTL_MODE_ATOMIC, M},
    {DRM_IOCTL_MODE_CREATEPROPBLOB, 0},
    {DRM_IOCTL_MODE_DESTROYPROPBLOB, 0},
    {DRM_IOCTL_SYNCOBJ_CREATE, 0},
    {DRM_IOCTL_SYNCOBJ_DESTROY, 0},
    {DRM_IOCTL_SYNCOBJ_HANDLE_TO_FD, 0},
    {DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE, 0},
    {DRM_IOCTL_SYNCOBJ_TRANSFER, 0},
    {DRM_IOCTL_SYNCOBJ_WAIT, 0},
    {DRM_IOCTL_SYNCOBJ_TIMELINE_WAIT, 0},
    {DRM_IOCTL_SYNCOBJ_RESET, 0},
    {DRM_IOCTL_SYNCOBJ_SIGNAL, 0},
    {DRM_IOCTL_SYNCOBJ_TIMELINE_SIGNAL, 0},
    {DRM_IOCTL_SYNCOBJ_QUERY, 0},
    {DRM_IOCTL_CRTC_GET_SEQUENCE, 0},
    {DRM_IOCTL_CRTC_QUEUE_SEQUENCE, 0},
    {DRM_IOCTL_MODE_CREATE_LEASE, M},
    {DRM_IOCTL_MODE_LIST_LESSEES, M},
    {DRM_IOCTL_MODE_GET_LEASE, M},
    {DRM_IOCTL_MODE_REVOKE_LEASE, M},
};

// Numbers past the last core command are unknown.
constexpr unsigned kCount = [] {
    // Starting at zero and storing number plus one makes the result a size, so the highest number
    // is still a valid index.
    unsigned n = 0;
    // The rows are not in numeric order, so the whole list is scanned. MODE_GETFB2 sits mid-list
    // with number 0xCE (206), above the last row's 0xC9, and gives a count of 207.
    for (const CoreIoctl &c : kCore)
        n = std::max(n, static_cast<unsigned>(_IOC_NR(c.cmd)) + 1);
    return n;
}();

// Indexed by _IOC_NR alone, so a command word with another size or direction still finds its row;
// the row's cmd keeps the full encoding for comparison.
const std::array<const CoreIoctl *, kCount> kByNr = [] {
    // The empty braces set every slot to null. Numbers without a row, such as the driver-private
    // range from 0x40 to 0x9F, depend on this to read as unknown.
    std::array<const CoreIoctl *, kCount> t{};
    // Iterates by reference because the stored address must point into kCore, which lives as long
    // as the program; a loop copy would leave dangling pointers. Two rows with the same number
    // would silently leave only the later one reachable.
    for (const CoreIoctl &c : kCore)
        t[_IOC_NR(c.cmd)] = &c;
    return t;
}();

} // namespace

// The bound is tested before indexing, so any unsigned value is accepted: 206 reads the last slot
// and 207 gives null. Null means unknown, whereas a legacy command returns a row flagged
// kIoctlInvalid, so callers can tell the two apart. The row is static and must not be freed.
const CoreIoctl *core_ioctl(unsigned nr)
{
    return nr < kCount ? kByNr[nr] : nullptr;
}

} // namespace simdrm
