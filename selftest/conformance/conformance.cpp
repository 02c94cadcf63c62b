// Driver-independent uAPI cases: what the DRM core, dma-buf, DMA heaps, sync files and the
// VFS answer, one line per case ("name: answer"). Run on the simulated board and on a real
// kernel, the two outputs must agree line by line, apart from what a driver decides (see
// compare.sh). Every case finds its objects by itself (the first connected connector, its
// CRTC and primary plane), prints no object ids, and leaves the card as it found it.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <linux/sockios.h>
#include <linux/sync_file.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>
#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

namespace
{

// ---- printing -----------------------------------------------------------------------------

std::string err_name(int e)
{
    // strerrorname_np gives null for a number the C library has no name for. Such an errno still
    // prints as something that can be compared: 524, for example, becomes E524.
    const char *n = strerrorname_np(e);
    return n ? n : "E" + std::to_string(e);
}

// 0 or the errno name of a call that returns -1 on failure.
std::string rc(long r)
{
    // Reads errno, so the call under test must be the last thing that could have set it. A result
    // that is not negative is printed as a number, which is how a read shows its byte count and an
    // lseek its offset.
    return r < 0 ? err_name(errno) : std::to_string(r);
}

// Prints one case and flushes at once. A case that hangs or dies then leaves the earlier answers
// readable, and nothing printed here is still waiting in the stdio buffer when a later case forks.
void line(const std::string &name, const std::string &answer)
{
    std::printf("%s: %s\n", name.c_str(), answer.c_str());
    std::fflush(stdout);
}

// Goes straight to the system call, not through libdrm's drmIoctl, which calls again on EINTR and
// EAGAIN. Those two answers must reach the output as they are: the signal cases would otherwise
// wait until the vblank came and never show the interruption.
int raw_ioctl(int fd, unsigned long req, void *arg)
{
    return ::ioctl(fd, req, arg);
}

// ---- the card -----------------------------------------------------------------------------

struct Card {
    int fd = -1;
    // Zero stands for not found, as DRM object ids start above it. The first three must be set
    // before the cases run, which find_objects checks; writeback may stay 0, and each case that
    // needs it tests for that first.
    uint32_t conn = 0, crtc = 0, primary = 0, writeback = 0;
    // The position of the CRTC in the card's resource list, which is not its object id. It is the
    // bit number used in the possible_crtcs masks of encoders and planes: index 1 is tested with
    // the mask 0x2.
    int crtc_index = -1;
    drmModeModeInfo mode{};
};

// Finds a property's id by asking for each property of the object in turn and comparing names,
// since ids differ from card to card. Gives 0 when the object cannot be read or has no property of
// that name. It costs one ioctl per property looked at, which is fine here as no case depends on
// speed.
uint32_t prop_id(int fd, uint32_t obj, const char *name)
{
    drmModeObjectProperties *p = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
    uint32_t id = 0;
    for (uint32_t i = 0; p && i < p->count_props && !id; ++i) {
        drmModePropertyRes *q = drmModeGetProperty(fd, p->props[i]);
        if (q && std::strcmp(q->name, name) == 0)
            id = q->prop_id;
        drmModeFreeProperty(q);
    }
    drmModeFreeObjectProperties(p);
    return id;
}

// The current value of a named property. The name is first turned into an id by prop_id, then the
// id is looked up among the object's id and value pairs.
uint64_t prop_value(int fd, uint32_t obj, const char *name)
{
    drmModeObjectProperties *p = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
    const uint32_t id = prop_id(fd, obj, name);
    // Stays all ones when the property is missing: prop_id then gives 0, which matches no entry.
    // Such a case prints 18446744073709551615, which can be told from a real value of 0.
    uint64_t v = ~0ull;
    for (uint32_t i = 0; p && i < p->count_props; ++i)
        if (p->props[i] == id)
            v = p->prop_values[i];
    drmModeFreeObjectProperties(p);
    return v;
}

// Fills the card from its resources: the first connected connector with a mode, a CRTC one of its
// encoders can drive, that CRTC's primary plane, and the first writeback connector if there is
// one. False when one of the first three is missing. Needs c.fd to be open already.
bool find_objects(Card &c)
{
    // The order matters. The kernel accepts the writeback capability only from a client that has
    // the atomic one, and it lists writeback connectors only to clients that asked for them. The
    // atomic capability also brings universal planes, without which primary planes are not listed.
    drmSetClientCap(c.fd, DRM_CLIENT_CAP_ATOMIC, 1);
    drmSetClientCap(c.fd, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1);
    drmModeRes *res = drmModeGetResources(c.fd);
    if (!res)
        return false;
    for (int i = 0; i < res->count_connectors; ++i) {
        drmModeConnector *k = drmModeGetConnector(c.fd, res->connectors[i]);
        if (!k)
            continue;
        if (k->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
            if (!c.writeback)
                c.writeback = k->connector_id;
        } else if (!c.conn && k->connection == DRM_MODE_CONNECTED && k->count_modes > 0) {
            c.conn = k->connector_id;
            // The first mode is the fallback; the loop below replaces it by the first one marked
            // as preferred, if there is such a mode.
            c.mode = k->modes[0];
            for (int m = 0; m < k->count_modes; ++m)
                if (k->modes[m].type & DRM_MODE_TYPE_PREFERRED) {
                    c.mode = k->modes[m];
                    break;
                }
            // The inner break leaves only the loop over CRTCs. It is the test of crtc_index in
            // this condition that stops the search once an encoder has given a CRTC, so the first
            // match is the one that stays.
            for (int e = 0; e < k->count_encoders && c.crtc_index < 0; ++e) {
                drmModeEncoder *enc = drmModeGetEncoder(c.fd, k->encoders[e]);
                for (int j = 0; enc && j < res->count_crtcs; ++j)
                    if (enc->possible_crtcs & (1u << j)) {
                        c.crtc_index = j;
                        c.crtc = res->crtcs[j];
                        break;
                    }
                drmModeFreeEncoder(enc);
            }
        }
        drmModeFreeConnector(k);
    }
    drmModeFreeResources(res);
    drmModePlaneRes *pr = drmModeGetPlaneResources(c.fd);
    for (uint32_t i = 0; pr && i < pr->count_planes && !c.primary; ++i) {
        drmModePlane *p = drmModeGetPlane(c.fd, pr->planes[i]);
        // A plane counts when its mask holds the bit of the chosen CRTC and its type property says
        // primary. The mask is tested first, so the extra ioctls of prop_value are spent only on
        // planes that could serve.
        if (p && (p->possible_crtcs & (1u << c.crtc_index)) &&
            prop_value(c.fd, p->plane_id, "type") == DRM_PLANE_TYPE_PRIMARY)
            c.primary = p->plane_id;
        drmModeFreePlane(p);
    }
    drmModeFreePlaneResources(pr);
    return c.conn && c.crtc && c.primary;
}

// A dumb buffer and the framebuffer on it. Zero in either field means that part was not made, and
// drop skips it. The handle is valid only on the open file that created it, so the same descriptor
// has to be passed to drop.
struct Dumb {
    uint32_t handle = 0, fb = 0;
};

// Makes a 32 bit per pixel buffer and an XRGB8888 framebuffer of the same size. When the buffer
// cannot be made both fields are 0. When only the framebuffer fails, fb is 0 but the handle is
// live, so the result must go to drop in that case too.
Dumb dumb_fb(int fd, uint32_t w, uint32_t h)
{
    Dumb d;
    drm_mode_create_dumb c{};
    c.width = w;
    c.height = h;
    c.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &c))
        return d;
    d.handle = c.handle;
    // XRGB8888 has a single plane, so only the first entry of each array is filled and the others
    // are zero. The pitch is the one the driver chose, which may be larger than four bytes times
    // the width.
    uint32_t handles[4] = {c.handle}, pitches[4] = {c.pitch}, offsets[4] = {};
    drmModeAddFB2(fd, w, h, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &d.fb, 0);
    return d;
}

// Releases what dumb_fb made. The cases turn the output off before this, because the kernel takes
// a framebuffer that is removed while shown off its planes by itself, which would change the state
// behind a case's back.
void drop(int fd, Dumb &d)
{
    if (d.fb)
        drmModeRmFB(fd, d.fb);
    if (d.handle) {
        drm_mode_destroy_dumb x{d.handle};
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &x);
    }
    // Clearing the fields makes a second drop of the same object do nothing, instead of destroying
    // a handle number that may have been given out again.
    d = {};
}

// The connector on its CRTC showing `fb` full screen, or everything off (fb 0).
int modeset(Card &c, uint32_t fb, uint32_t flags = DRM_MODE_ATOMIC_ALLOW_MODESET)
{
    uint32_t blob = 0;
    // The mode reaches the kernel as a property blob. Turning off needs none: blob stays 0, and a
    // MODE_ID of 0 means no mode.
    if (fb && drmModeCreatePropertyBlob(c.fd, &c.mode, sizeof c.mode, &blob))
        return -errno;
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    const uint32_t w = c.mode.hdisplay, h = c.mode.vdisplay;
    drmModeAtomicAddProperty(r, c.conn, prop_id(c.fd, c.conn, "CRTC_ID"), fb ? c.crtc : 0);
    drmModeAtomicAddProperty(r, c.crtc, prop_id(c.fd, c.crtc, "MODE_ID"), blob);
    drmModeAtomicAddProperty(r, c.crtc, prop_id(c.fd, c.crtc, "ACTIVE"), fb ? 1 : 0);
    // Source coordinates are 16.16 fixed point while the CRTC ones are whole pixels. For a 1920
    // pixel wide mode SRC_W is 1920 << 16 = 125829120 and CRTC_W is 1920. With fb 0 every value
    // becomes 0, which detaches the plane from its CRTC.
    const std::pair<const char *, uint64_t> plane[] = {
        {"FB_ID", fb},     {"CRTC_ID", fb ? c.crtc : 0},  {"SRC_X", 0}, {"SRC_Y", 0},
        {"SRC_W", fb ? uint64_t{w} << 16 : 0}, {"SRC_H", fb ? uint64_t{h} << 16 : 0},
        {"CRTC_X", 0},     {"CRTC_Y", 0},                 {"CRTC_W", fb ? w : 0},
        {"CRTC_H", fb ? h : 0}};
    for (auto &[n, v] : plane)
        drmModeAtomicAddProperty(r, c.primary, prop_id(c.fd, c.primary, n), v);
    const int ret = drmModeAtomicCommit(c.fd, r, flags, nullptr);
    // Kept before the cleanup below, since freeing the request and destroying the blob may both
    // change errno.
    const int e = errno;
    drmModeAtomicFree(r);
    // The blob can go as soon as the commit has returned: a state that uses it holds its own
    // reference. blobs_in_use builds on this, finding the mode still readable after modeset has
    // destroyed its blob.
    if (blob)
        drmModeDestroyPropertyBlob(c.fd, blob);
    return ret ? -e : 0;
}

// The counterpart of rc for results that carry the error in themselves as a negative number, as
// libdrm and modeset return it. It does not look at errno, so it can be used after cleanup calls.
std::string rcn(int neg)
{
    return neg < 0 ? err_name(-neg) : std::to_string(neg);
}

// A commit's answer and then the fence value it left (the commit runs first).
std::string commit_and_fence(int fd, drmModeAtomicReq *r, uint32_t flags, const int32_t &fence)
{
    // The fence comes by reference and is turned into text only in the next statement. Reading it
    // in the same expression as the commit would leave the order open, and the printed value could
    // be the one from before the kernel wrote to it.
    const int ret = drmModeAtomicCommit(fd, r, flags, nullptr) ? -errno : 0;
    return rcn(ret) + " fence " + std::to_string(fence);
}

// Waits for one DRM event and gives its type, or "none".
std::string next_event(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // One means readable. A timeout gives 0 and an error -1, and both are reported as no event.
    // The poll is what keeps the read below from blocking forever on an empty queue.
    if (::poll(&p, 1, ms) != 1)
        return "none";
    // Room for several events. One read hands over as many whole events as fit and only the first
    // is reported, so a case must leave no older event in the queue when it wants to see its own.
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Covers both a failed read, where n is -1 and rc names the error, and one that gave fewer
    // bytes than an event header, where rc prints the count.
    if (n < static_cast<ssize_t>(sizeof(drm_event)))
        return "short read " + rc(n);
    drm_event e;
    // Copied out because a char array has no alignment that would suit a drm_event.
    std::memcpy(&e, buf, sizeof e);
    return "type " + std::to_string(e.type) + " length " + std::to_string(e.length);
}

// ---- cases --------------------------------------------------------------------------------

void foreign_ioctls(const std::string &what, int fd)
{
    // Every request below writes a different type through the same pointer. The union is as large
    // as the largest of them, so a descriptor that does answer one writes within it.
    union {
        int n;
        ifreq ifr;
        termios t;
    } arg{};
    // The two interface requests look a device up by name. With the loopback's name in place, a
    // descriptor that did take them would have something to find.
    std::strcpy(arg.ifr.ifr_name, "lo");
    const std::pair<const char *, unsigned long> reqs[] = {{"FIONREAD", FIONREAD},
                                                           {"TCGETS", TCGETS},
                                                           {"SIOCGIFINDEX", SIOCGIFINDEX},
                                                           {"SIOCGIFFLAGS", SIOCGIFFLAGS}};
    for (auto &[n, r] : reqs)
        line(what + ".ioctl." + n, rc(raw_ioctl(fd, r, &arg)));
}

void card_file(Card &c)
{
    foreign_ioctls("card", c.fd);
    char b[8] = {};
    line("card.write", rc(::write(c.fd, b, sizeof b)));
    line("card.lseek", rc(::lseek(c.fd, 0, SEEK_CUR)));
    // Asks for both directions with a timeout of 0, so this reports the state at this moment
    // without waiting. The revents mask is printed in hex; with nothing set the format gives a
    // plain 0.
    pollfd p{c.fd, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 0);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(p.revents));
    line("card.poll_idle", hex);
    // Three ways for a number to have no handler: a type letter other than DRM's 'd', a number
    // above the core's, and 0x9f, the last one of the range from 0x40 that is left to drivers.
    line("card.ioctl.foreign_type", rc(raw_ioctl(c.fd, _IO('x', 1), nullptr)));
    line("card.ioctl.beyond_core", rc(raw_ioctl(c.fd, _IO('d', 0xf0), nullptr)));
    line("card.ioctl.driver_range_unused", rc(raw_ioctl(c.fd, _IO('d', 0x9f), nullptr)));
}

void ioctl_sizes(Card &c)
{
    // GETRESOURCES with its struct 8 bytes short or long, and with no size and direction.
    struct {
        // The struct followed by eight more bytes, so that the call with the longer size has
        // memory of its own to read and write. drm_mode_card_res is 64 bytes, which makes the
        // sizes tried 56 and 72.
        drm_mode_card_res r;
        uint64_t extra;
    } big{};
    line("size.getresources.short",
         rc(raw_ioctl(c.fd, _IOC(_IOC_READ | _IOC_WRITE, 'd', 0xA0, sizeof(drm_mode_card_res) - 8),
                      &big)));
    // Cleared between calls because GETRESOURCES reads the counts as well as writing them. Counts
    // left from the call before would announce arrays of that length at null pointers, and the
    // answer would be about those instead of the size.
    big = {};
    line("size.getresources.long",
         rc(raw_ioctl(c.fd, _IOC(_IOC_READ | _IOC_WRITE, 'd', 0xA0, sizeof big), &big)));
    line("size.getresources.long.counts_crtcs", big.r.count_crtcs > 0 ? "some" : "none");
    big = {};
    // _IO encodes a size of 0 and no direction, so by the request number alone nothing is to be
    // copied either way, though the type and number are those of GETRESOURCES.
    line("size.getresources.none", rc(raw_ioctl(c.fd, _IO('d', 0xA0), &big)));
    uint64_t cap = DRM_CAP_DUMB_BUFFER;
    // The full drm_get_cap is a capability and a value, 16 bytes. This request announces eight,
    // which carry the question but have no room for the answer.
    line("size.get_cap.8", rc(raw_ioctl(c.fd, _IOWR('d', 0x0c, uint64_t), &cap)));
    drm_get_cap unknown{0xdead, 0};
    line("get_cap.unknown", rc(raw_ioctl(c.fd, DRM_IOCTL_GET_CAP, &unknown)));
    drm_get_cap dumb{DRM_CAP_DUMB_BUFFER, 0};
    raw_ioctl(c.fd, DRM_IOCTL_GET_CAP, &dumb);
    line("get_cap.dumb_buffer", std::to_string(dumb.value));
}

void identity(Card &c)
{
    drm_unique u{};
    // The answer is put into a variable before the line is built. The operands of + may be
    // evaluated in any order, so the length could otherwise be read before the ioctl had written
    // it. The same pattern is used wherever a line shows both a result and a field it fills.
    const std::string unique = rc(raw_ioctl(c.fd, DRM_IOCTL_GET_UNIQUE, &u));
    line("get_unique.before_set_version", unique + " length " + std::to_string(u.unique_len));
    // The first pair is the interface version asked for, the second the driver's; -1 leaves that
    // one unasked. 1.5 is tried before 1.4, so the refused request meets a file that has not yet
    // set a version.
    drm_set_version bad{1, 5, -1, -1};
    line("set_version.1.5", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_VERSION, &bad)));
    drm_set_version sv{1, 4, -1, -1};
    const std::string set = rc(raw_ioctl(c.fd, DRM_IOCTL_SET_VERSION, &sv));
    line("set_version.1.4", set + " " +
                                std::to_string(sv.drm_di_major) + "." +
                                std::to_string(sv.drm_di_minor));
    u = {};
    raw_ioctl(c.fd, DRM_IOCTL_GET_UNIQUE, &u);
    line("get_unique.after_set_version", u.unique_len > 0 ? "set" : "empty");
    drmDevicePtr dev = nullptr;
    const int r = drmGetDevice2(c.fd, 0, &dev);
    line("drmGetDevice2", rcn(r) + (dev ? " bus " + std::to_string(dev->bustype) : ""));
    if (dev) {
        line("drmGetDevice2.primary_node",
             (dev->available_nodes & (1 << DRM_NODE_PRIMARY)) ? dev->nodes[DRM_NODE_PRIMARY]
                                                              : "none");
        drmFreeDevice(&dev);
    }
    drmDevicePtr devs[8] = {};
    const int n = drmGetDevices2(0, devs, 8);
    line("drmGetDevices2", n > 0 ? "some" : rcn(n));
    // On an error n is negative, and a count of 0 is passed so that nothing is taken for a device.
    drmFreeDevices(devs, n > 0 ? n : 0);
    drm_mode_create_dumb huge{};
    huge.width = 64;
    huge.height = 64;
    // The largest depth a 32 bit field can hold. Multiplied by a width of 64 it does not fit in 32
    // bits, so this shows whether size arithmetic is checked before a buffer is made.
    huge.bpp = 0xffffffff;
    line("create_dumb.bpp_max", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &huge)));
    drm_mode_create_dumb zero{};
    zero.bpp = 32;
    line("create_dumb.zero_size", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &zero)));
    drm_gem_close gc{0x7fff, 0};
    line("gem_close.bogus", rc(raw_ioctl(c.fd, DRM_IOCTL_GEM_CLOSE, &gc)));
    // A pipe end is a valid descriptor but no dma-buf. The case after it uses the same number once
    // it is closed, which separates the answer for the wrong kind of file from the one for no file
    // at all.
    int pf[2];
    if (::pipe(pf) == 0) {
        drm_prime_handle ph{0, 0, pf[0]};
        line("prime.fd_to_handle.pipe", rc(raw_ioctl(c.fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &ph)));
        ::close(pf[0]);
        ::close(pf[1]);
        drm_prime_handle closed{0, 0, pf[0]};
        line("prime.fd_to_handle.closed",
             rc(raw_ioctl(c.fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &closed)));
    }
    Dumb d = dumb_fb(c.fd, 64, 64);
    int buf = -1;
    line("prime.handle_to_fd", rcn(drmPrimeHandleToFD(c.fd, d.handle, DRM_CLOEXEC | DRM_RDWR, &buf)));
    // Importing a buffer on the file that exported it is expected to lead back to the handle it
    // already has there. Starting from 0 makes a failed import show as no.
    uint32_t back = 0;
    drmPrimeFDToHandle(c.fd, buf, &back);
    line("prime.same_handle_back", back == d.handle ? "yes" : "no");
    // Seeking to the end of a dma-buf gives its size, and rc prints it. With a pitch of 256 bytes,
    // 64 rows make 16384.
    line("prime.dmabuf.lseek_end", rc(::lseek(buf, 0, SEEK_END)));
    ::close(buf);
    drop(c.fd, d);
}

bool is_master(int fd)
{
    // libdrm finds this out by trying to authenticate magic 0 and takes every answer but EACCES as
    // being master. The test changes nothing, so it can be placed between any two steps.
    return drmIsMaster(fd) != 0;
}

// Walks the master role between two open files of the card. Each answer depends on who holds the
// role at that point, so the steps cannot be reordered. It has to end with the first file as
// master again, because the modesetting cases that follow commit through it.
void master(Card &c)
{
    line("master.first_opener", is_master(c.fd) ? "1" : "0");
    const int b = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    line("master.second_opener", is_master(b) ? "1" : "0");
    drm_set_version sv{1, 4, -1, -1};
    line("master.second.set_version", rc(raw_ioctl(b, DRM_IOCTL_SET_VERSION, &sv)));
    line("master.second.set_master", rc(raw_ioctl(b, DRM_IOCTL_SET_MASTER, nullptr)));
    line("master.second.drop_master", rc(raw_ioctl(b, DRM_IOCTL_DROP_MASTER, nullptr)));
    // Without this capability the atomic ioctl could be refused for a reason other than the one
    // asked about, which is the missing master role.
    drmSetClientCap(b, DRM_CLIENT_CAP_ATOMIC, 1);
    drm_mode_atomic empty{};
    empty.flags = DRM_MODE_ATOMIC_TEST_ONLY;
    line("master.second.atomic_test_only", rc(raw_ioctl(b, DRM_IOCTL_MODE_ATOMIC, &empty)));
    drm_mode_crtc off{};
    off.crtc_id = c.crtc;
    line("master.second.setcrtc", rc(raw_ioctl(b, DRM_IOCTL_MODE_SETCRTC, &off)));
    drm_auth magic{};
    const std::string got = rc(raw_ioctl(b, DRM_IOCTL_GET_MAGIC, &magic));
    line("master.second.get_magic", got + (magic.magic ? " nonzero" : " zero"));
    // Each attempt gets a fresh copy of the magic, so what one call may do to its argument cannot
    // change what the next one sends. A magic is used up by the first successful authentication,
    // which is why the first file tries the same one twice.
    drm_auth again = magic;
    line("master.second.auth_magic", rc(raw_ioctl(b, DRM_IOCTL_AUTH_MAGIC, &again)));
    again = magic;
    line("master.first.auth_magic", rc(raw_ioctl(c.fd, DRM_IOCTL_AUTH_MAGIC, &again)));
    again = magic;
    line("master.first.auth_magic_again", rc(raw_ioctl(c.fd, DRM_IOCTL_AUTH_MAGIC, &again)));
    line("master.first.set_master", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    // From here the place is empty. The second file takes it, the first is then tried while it is
    // taken, and only after the second has closed does the first ask again.
    line("master.first.drop_master", rc(raw_ioctl(c.fd, DRM_IOCTL_DROP_MASTER, nullptr)));
    line("master.after_drop.first", is_master(c.fd) ? "1" : "0");
    line("master.second.set_master_free", rc(raw_ioctl(b, DRM_IOCTL_SET_MASTER, nullptr)));
    line("master.after_set.second", is_master(b) ? "1" : "0");
    line("master.first.set_master_taken", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    ::close(b); // the master's last close frees the place
    line("master.first.set_master_after_close", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    line("master.first.back", is_master(c.fd) ? "1" : "0");
}

// Runs from a CRTC that is off, through a modeset, flips and fences, back to off. The early
// requests are empty, are tests only or are meant to be refused, so none of them shows anything on
// screen before the modeset below.
void atomic(Card &c)
{
    drm_mode_atomic a{};
    line("atomic.empty", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ATOMIC, &a)));
    a = {};
    a.flags = DRM_MODE_PAGE_FLIP_EVENT;
    line("atomic.empty_with_event", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ATOMIC, &a)));
    a = {};
    // A bit that is not among the atomic flags, on an otherwise empty request, so the flags are
    // the only thing that could be refused.
    a.flags = 0x8000;
    line("atomic.unknown_flag", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ATOMIC, &a)));
    a = {};
    a.flags = DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT;
    line("atomic.test_only_with_event", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ATOMIC, &a)));

    // OUT_FENCE_PTR is written -1 at the start of every commit that names it.
    const uint32_t out_fence = prop_id(c.fd, c.crtc, "OUT_FENCE_PTR");
    // 77 is a mark: it is neither the -1 the kernel writes nor a descriptor this program is likely
    // to hold. If it is still there afterwards, the commit never reached the pointer. It is set
    // again before each request for the same reason.
    int32_t fence = 77;
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, c.crtc, out_fence, reinterpret_cast<uint64_t>(&fence));
    line("atomic.out_fence.test_only_off_crtc",
         commit_and_fence(c.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, fence));
    drmModeAtomicFree(r);
    fence = 77;
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, c.crtc, out_fence, reinterpret_cast<uint64_t>(&fence));
    drmModeAtomicAddProperty(r, c.crtc, out_fence, reinterpret_cast<uint64_t>(&fence));
    line("atomic.out_fence.twice",
         commit_and_fence(c.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, fence));
    drmModeAtomicFree(r);

    if (c.writeback) {
        fence = 77;
        r = drmModeAtomicAlloc();
        // Names a fence pointer but no framebuffer to write back to. The case after it does the
        // reverse, giving only a framebuffer of 0 and no fence.
        drmModeAtomicAddProperty(r, c.writeback,
                                 prop_id(c.fd, c.writeback, "WRITEBACK_OUT_FENCE_PTR"),
                                 reinterpret_cast<uint64_t>(&fence));
        line("atomic.writeback_fence_without_fb",
             commit_and_fence(c.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, fence));
        drmModeAtomicFree(r);
        r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, c.writeback, prop_id(c.fd, c.writeback, "WRITEBACK_FB_ID"),
                                 0);
        line("atomic.writeback_fb_zero",
             rcn(drmModeAtomicCommit(c.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, nullptr) ? -errno : 0));
        drmModeAtomicFree(r);
    }

    // ADDFB2 takes what a format's planes need and ignores the rest without the flag.
    drm_mode_create_dumb cd{};
    cd.width = 64;
    cd.height = 64;
    cd.bpp = 32;
    drmIoctl(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd);
    // The second entries describe a plane that XRGB8888 does not have. The same buffer is used for
    // both, so the handle itself is valid and only its being superfluous is tested.
    uint32_t handles[4] = {cd.handle, cd.handle}, pitches[4] = {cd.pitch, cd.pitch},
             offsets[4] = {}, fb = 0;
    line("addfb2.extra_plane_handle",
         rcn(drmModeAddFB2(c.fd, 64, 64, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &fb, 0)
                 ? -errno
                 : 0));
    // Removed only if it was made. The bad format case that follows then starts without a
    // framebuffer on this buffer.
    if (fb)
        drmModeRmFB(c.fd, fb);
    line("addfb2.bad_format",
         rcn(drmModeAddFB2(c.fd, 64, 64, 0, handles, pitches, offsets, &fb, 0) ? -errno : 0));
    drm_mode_destroy_dumb dd{cd.handle};
    drmIoctl(c.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dd);
    // RMFB takes a pointer to a bare 32 bit id, not to a struct. 0x7fff is the number used
    // throughout for an object that does not exist.
    uint32_t bogus = 0x7fff;
    line("rmfb.bogus", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_RMFB, &bogus)));

    // A modeset and what follows it.
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    // The same change three times: without permission for a modeset, as a test, and for real. The
    // first two must leave the CRTC off, or the third would no longer be a full modeset.
    line("modeset.without_allow_modeset", rcn(modeset(c, d.fb, 0)));
    line("modeset.test_only", rcn(modeset(c, d.fb, DRM_MODE_ATOMIC_ALLOW_MODESET |
                                                       DRM_MODE_ATOMIC_TEST_ONLY)));
    line("modeset", rcn(modeset(c, d.fb)));
    line("dpms.after_modeset", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, c.conn, prop_id(c.fd, c.conn, "DPMS"), DRM_MODE_DPMS_OFF);
    line("dpms.through_atomic", rcn(drmModeAtomicCommit(c.fd, r, 0, nullptr) ? -errno : 0));
    drmModeAtomicFree(r);

    // Reads give whole events.
    drm_wait_vblank w{};
    // Relative with a sequence of 1 means the next vblank, and the event flag makes the call
    // return at once and queue an event for it. The cast is needed because combining two
    // enumerators with | gives an integer in C++.
    w.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT);
    w.request.sequence = 1;
    line("vblank.event", rc(raw_ioctl(c.fd, DRM_IOCTL_WAIT_VBLANK, &w)));
    pollfd p{c.fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    // Eight bytes hold an event's header but not the 32 bytes of a vblank event. The poll above
    // makes sure the event is already there, so this read meets a waiting event, and the next line
    // shows whether it was left in the queue.
    char small[8];
    line("card.read.smaller_than_event", rc(::read(c.fd, small, sizeof small)));
    line("card.read.event", next_event(c.fd, 1000));

    // A flip and its event; a second non-blocking one while it is pending is refused.
    r = drmModeAtomicAlloc();
    // Puts the framebuffer that is already shown on the plane again, which is still a flip with an
    // event of its own. The request is used twice, so the second commit differs from the first
    // only in coming while that one is pending.
    drmModeAtomicAddProperty(r, c.primary, prop_id(c.fd, c.primary, "FB_ID"), d.fb);
    line("flip.nonblock_event", rcn(drmModeAtomicCommit(c.fd, r,
                                                        DRM_MODE_ATOMIC_NONBLOCK |
                                                            DRM_MODE_PAGE_FLIP_EVENT,
                                                        nullptr)
                                        ? -errno
                                        : 0));
    line("flip.second_while_pending",
         rcn(drmModeAtomicCommit(c.fd, r, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT,
                                 nullptr)
                 ? -errno
                 : 0));
    // Has to be read here: an event left in the queue would be taken for the answer of a later
    // case. A flip event is type 2 and 32 bytes long.
    line("flip.event", next_event(c.fd, 1000));
    drmModeAtomicFree(r);

    fence = 77;
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, c.crtc, out_fence, reinterpret_cast<uint64_t>(&fence));
    line("atomic.out_fence.test_only_on",
         commit_and_fence(c.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, fence));
    // The request that was just tested is committed for real, without the non-blocking flag. A
    // fence that is 0 or higher is a new descriptor which belongs to this process, so it is waited
    // on and closed below.
    const int commit = drmModeAtomicCommit(c.fd, r, 0, nullptr) ? -errno : 0;
    line("atomic.out_fence.commit", rcn(commit) + (fence >= 0 ? " fence made" : " no fence"));
    if (fence >= 0) {
        pollfd fp{fence, POLLIN, 0};
        line("atomic.out_fence.signalled", ::poll(&fp, 1, 1000) == 1 ? "yes" : "no");
        ::close(fence);
    }
    drmModeAtomicFree(r);

    line("modeset.off", rcn(modeset(c, 0)));
    line("dpms.after_off", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    drop(c.fd, d);
}

// Turns a format code into its four letters, the lowest byte first. 0x34325258 gives 58, 52, 32,
// 34 in hex, which reads XR24.
std::string fourcc_name(uint32_t f)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(f >> (8 * i));
    return s;
}

// Legacy modesetting: the calls an atomic driver serves through the atomic helpers.
// A legacy SETCRTC of the card's mode on its connector (`conn` holds its id) showing `fb`.
drm_mode_crtc setcrtc_with_mode(const Card &c, const uint32_t *conn, uint32_t fb)
{
    drm_mode_crtc set{};
    set.crtc_id = c.crtc;
    // Only the address is stored, so the caller's variable must live until the ioctl has been
    // made. That is why it comes in as a pointer and not as a value.
    set.set_connectors_ptr = reinterpret_cast<uintptr_t>(conn);
    set.count_connectors = 1;
    // libdrm's mode struct and the kernel's have the same layout, so a byte copy converts one into
    // the other.
    std::memcpy(&set.mode, &c.mode, sizeof set.mode);
    set.mode_valid = 1;
    set.fb_id = fb;
    return set;
}

void legacy(Card &c)
{
    const uint32_t w = c.mode.hdisplay, h = c.mode.vdisplay;
    drm_mode_create_dumb cd{};
    cd.width = w;
    cd.height = h;
    cd.bpp = 32;
    drmIoctl(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd);
    // The old call has no format code: 32 bits per pixel with a depth of 24 stands for XRGB8888.
    // The copy with a depth of 8 below matches no format with that pixel size.
    drm_mode_fb_cmd fb{};
    fb.width = w;
    fb.height = h;
    fb.pitch = cd.pitch;
    fb.bpp = 32;
    fb.depth = 24;
    fb.handle = cd.handle;
    line("legacy.addfb", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ADDFB, &fb)));
    drm_mode_fb_cmd bad = fb;
    bad.depth = 8;
    line("legacy.addfb.bpp32_depth8", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_ADDFB, &bad)));
    drm_mode_fb_cmd got{};
    got.fb_id = fb.fb_id;
    const std::string g = rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB, &got));
    line("legacy.getfb", g + " bpp " + std::to_string(got.bpp) + " depth " +
                             std::to_string(got.depth) + (got.handle ? " handle" : " no handle") +
                             (got.pitch == cd.pitch ? " pitch" : " other pitch"));
    drm_mode_fb_cmd2 got2{};
    got2.fb_id = fb.fb_id;
    const std::string g2 = rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB2, &got2));
    line("legacy.getfb2", g2 + " " + fourcc_name(got2.pixel_format) +
                              (got2.handles[0] ? " handle" : " no handle"));
    drm_mode_fb_cmd bogus{};
    bogus.fb_id = 0x7fff;
    line("legacy.getfb.bogus", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB, &bogus)));
    drm_mode_fb_cmd2 bogus2{};
    bogus2.fb_id = 0x7fff;
    line("legacy.getfb2.bogus", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB2, &bogus2)));

    uint32_t conn = c.conn;
    // One request is changed step by step: no framebuffer, one that does not exist, a viewport
    // that sticks out, and at last the valid one. The refused ones must leave the CRTC as it was,
    // so their order before the real modeset matters.
    drm_mode_crtc set = setcrtc_with_mode(c, &conn, 0);
    line("legacy.setcrtc.mode_without_fb", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
    set.fb_id = 0x7fff;
    line("legacy.setcrtc.bogus_fb", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
    set.fb_id = fb.fb_id;
    // The framebuffer is exactly as wide as the mode, so starting at column 8 needs eight columns
    // that are not there.
    set.x = 8;
    line("legacy.setcrtc.viewport_outside", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
    set.x = 0;
    line("legacy.setcrtc.on", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
    // Asks the CRTC for its state instead of trusting the return value: it should now have a mode
    // and show the framebuffer set above.
    drm_mode_crtc now{};
    now.crtc_id = c.crtc;
    raw_ioctl(c.fd, DRM_IOCTL_MODE_GETCRTC, &now);
    line("legacy.getcrtc", std::string(now.mode_valid ? "mode" : "no mode") +
                               (now.fb_id == fb.fb_id ? " fb shown" : " other fb"));
    line("legacy.dpms.after_setcrtc", std::to_string(prop_value(c.fd, c.conn, "DPMS")));

    drm_mode_crtc_page_flip flip{};
    flip.crtc_id = c.crtc;
    flip.fb_id = 0x7fff;
    line("legacy.page_flip.bogus_fb", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)));
    flip.fb_id = fb.fb_id;
    flip.flags = 0x8000;
    line("legacy.page_flip.unknown_flag", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)));
    // The event is asked for so that the flip can be waited for. The second flip comes while the
    // first is pending, and reading the event afterwards leaves the queue empty and the CRTC idle.
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = 7;
    line("legacy.page_flip.event", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)));
    line("legacy.page_flip.while_pending", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)));
    line("legacy.page_flip.its_event", next_event(c.fd, 1000));

    drm_mode_set_plane sp{};
    sp.plane_id = c.primary;
    sp.crtc_id = c.crtc;
    sp.fb_id = fb.fb_id;
    sp.crtc_w = w;
    sp.crtc_h = h;
    // One pixel more than the framebuffer has, in 16.16 fixed point: 1921 << 16 for a width of
    // 1920. Everything else about the plane fits, so the source rectangle is the only thing to
    // object to.
    sp.src_w = (w + 1) << 16;
    sp.src_h = h << 16;
    line("legacy.setplane.source_outside", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPLANE, &sp)));
    sp.src_w = w << 16;
    sp.flags = 0x80;
    line("legacy.setplane.unknown_flags", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPLANE, &sp)));
    sp.plane_id = 0x7fff;
    line("legacy.setplane.bogus_plane", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPLANE, &sp)));

    drm_mode_fb_dirty_cmd dirty{};
    dirty.fb_id = 0x7fff;
    line("legacy.dirtyfb.bogus", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_DIRTYFB, &dirty)));
    dirty.fb_id = fb.fb_id;
    dirty.flags = 0x100;
    line("legacy.dirtyfb.unknown_flags", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_DIRTYFB, &dirty)));

    const uint32_t dpms = prop_id(c.fd, c.conn, "DPMS");
    // Field order here is value, property, connector, and the object variant below adds the
    // object's type. Both ioctls reach the same DPMS property, one to switch it off and the other
    // to switch it on again.
    drm_mode_connector_set_property off{DRM_MODE_DPMS_OFF, dpms, c.conn};
    line("legacy.setproperty.dpms_off", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPROPERTY, &off)));
    line("legacy.dpms.after_off", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    // DPMS off stops the CRTC but is not the same as unsetting it. Reading the CRTC back shows
    // whether it still has its mode in this state.
    drm_mode_crtc after{};
    after.crtc_id = c.crtc;
    raw_ioctl(c.fd, DRM_IOCTL_MODE_GETCRTC, &after);
    line("legacy.getcrtc.after_dpms_off", after.mode_valid ? "mode" : "no mode");
    drm_mode_obj_set_property on{DRM_MODE_DPMS_ON, dpms, c.conn, DRM_MODE_OBJECT_CONNECTOR};
    line("legacy.obj_setproperty.dpms_on", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &on)));
    line("legacy.dpms.after_on", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    // The connector's real id under the wrong type. The request after it takes the opposite error:
    // an object with the right type that does not carry the DPMS property.
    drm_mode_obj_set_property wrong{DRM_MODE_DPMS_ON, dpms, c.conn, DRM_MODE_OBJECT_PLANE};
    line("legacy.obj_setproperty.wrong_type",
         rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &wrong)));
    drm_mode_obj_set_property foreign{0, dpms, c.crtc, DRM_MODE_OBJECT_CRTC};
    line("legacy.obj_setproperty.not_on_object",
         rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &foreign)));

    // Has to come while the CRTC runs, since it reads the vblank counter;
    // sequence_of_inactive_crtc asks the same of one that is off. The count and the time
    // themselves would differ on every run, so only whether there is a time is printed.
    drm_crtc_get_sequence gs{};
    gs.crtc_id = c.crtc;
    const std::string gsr = rc(raw_ioctl(c.fd, DRM_IOCTL_CRTC_GET_SEQUENCE, &gs));
    line("legacy.crtc_get_sequence", gsr + " active " + std::to_string(gs.active) +
                                         (gs.sequence_ns ? " stamped" : " unstamped"));
    drm_crtc_queue_sequence qs{};
    qs.crtc_id = c.crtc;
    qs.flags = DRM_CRTC_SEQUENCE_RELATIVE;
    qs.sequence = 1;
    qs.user_data = 9;
    line("legacy.crtc_queue_sequence", rc(raw_ioctl(c.fd, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &qs)));
    // Reads the event of the queued sequence before the refused request, so that the queue is
    // empty again for the cases that follow.
    line("legacy.crtc_queue_sequence.event", next_event(c.fd, 1000));
    qs.flags = 0x80;
    line("legacy.crtc_queue_sequence.unknown_flags",
         rc(raw_ioctl(c.fd, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &qs)));

    drm_mode_crtc lut_size{};
    lut_size.crtc_id = c.crtc;
    raw_ioctl(c.fd, DRM_IOCTL_MODE_GETCRTC, &lut_size);
    // One entry more than the gamma table has, so the call with the wrong size still has memory
    // for what it announces. A table of 256 gives vectors of 257, and the refusal is then about
    // the size and not about an address.
    std::vector<uint16_t> r(lut_size.gamma_size + 1), gr(r.size()), b(r.size());
    drm_mode_crtc_lut lut{c.crtc, lut_size.gamma_size + 1, reinterpret_cast<uintptr_t>(r.data()),
                          reinterpret_cast<uintptr_t>(gr.data()), reinterpret_cast<uintptr_t>(b.data())};
    line("legacy.getgamma.wrong_size", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETGAMMA, &lut)));
    lut.gamma_size = lut_size.gamma_size;
    line("legacy.getgamma", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETGAMMA, &lut)));

    // Nothing but the CRTC's id is set: no mode, no connectors and no framebuffer, which is how
    // the legacy call says off.
    drm_mode_crtc unset{};
    unset.crtc_id = c.crtc;
    line("legacy.setcrtc.off", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &unset)));
    line("legacy.dpms.after_setcrtc_off", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    drmModeRmFB(c.fd, fb.fb_id);
    drm_mode_destroy_dumb dd{cd.handle};
    drmIoctl(c.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dd);
}

volatile sig_atomic_t g_alarms = 0;
// Its use is to exist. With the default action SIGALRM would end the process, and if it were
// ignored it would not interrupt a wait. Only a signal with a handler can make a blocked ioctl
// return.
void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

// Interrupts a long vblank wait with an alarm, once without and once with SA_RESTART. The CRTC
// must be running, because one that is off has no vblanks to wait for.
void signals(Card &c)
{
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    if (modeset(c, d.fb)) {
        line("signals", "no modeset");
        drop(c.fd, d);
        return;
    }
    for (int restart : {0, 1}) {
        struct sigaction sa{};
        sa.sa_handler = on_alarm;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGALRM, &sa, nullptr);
        // Fires once, after 100 ms. The wait is for 150 vblanks, which at 60 Hz is 2.5 seconds, so
        // the alarm surely comes during it.
        itimerval t{{0, 0}, {0, 100000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        drm_wait_vblank w{};
        w.request.type = _DRM_VBLANK_RELATIVE;
        w.request.sequence = 150; // seconds away
        const std::string res = rc(raw_ioctl(c.fd, DRM_IOCTL_WAIT_VBLANK, &w));
        line(std::string("signal.wait_vblank") + (restart ? ".sa_restart" : ""), res);
        // A zero timer disarms the alarm. Only then can the default action be put back below
        // without a late signal ending the process.
        itimerval none{};
        setitimer(ITIMER_REAL, &none, nullptr);
    }
    signal(SIGALRM, SIG_DFL);
    modeset(c, 0);
    drop(c.fd, d);
}

// ---- sync files ---------------------------------------------------------------------------

struct SwSyncFence {
    // The argument of the sw_sync ioctl: value and name go in, fence comes out. The size, 40
    // bytes, is part of the request number built from it below, so a changed field would make a
    // different request.
    uint32_t value;
    char name[32];
    int32_t fence;
};
constexpr unsigned long kSwSyncCreate = _IOWR('W', 0, SwSyncFence);
constexpr unsigned long kSwSyncInc = _IOW('W', 1, uint32_t);

// Makes a fence on a timeline that signals once the timeline has counted up to the given value.
// The descriptor belongs to the caller, and -1 means it was not made. Names longer than 31
// characters are cut.
int sw_fence(int tl, uint32_t v, const char *name)
{
    SwSyncFence f{v, {}, -1};
    std::snprintf(f.name, sizeof f.name, "%s", name);
    return ::ioctl(tl, kSwSyncCreate, &f) ? -1 : f.fence;
}

// Context numbers and sequence numbers in a fence's name differ between kernels.
std::string without_numbers(const char *name)
{
    std::string out;
    // A run of digits becomes a single '#', however long it is, so numbers with different digit
    // counts still compare equal: both f9-1 and f10-234 give f#-#.
    for (const char *p = name; *p; ++p)
        if (*p < '0' || *p > '9')
            out += *p;
        else if (out.empty() || out.back() != '#')
            out += '#';
    return out;
}

// Describes a sync file by asking twice. The first call has no array and gives only the number of
// fences; the second fills an array of just that size. Prints the error's name if either call
// fails.
std::string info_of(int fd)
{
    sync_file_info info{};
    if (::ioctl(fd, SYNC_IOC_FILE_INFO, &info))
        return err_name(errno);
    std::vector<sync_fence_info> fences(info.num_fences);
    info.sync_fence_info = reinterpret_cast<uintptr_t>(fences.data());
    if (::ioctl(fd, SYNC_IOC_FILE_INFO, &info))
        return err_name(errno);
    // Status is 1 for signalled, 0 for active and negative for an error. Timestamps are shown only
    // as present or not, because their values differ from run to run.
    std::string s = std::string("name ") + without_numbers(info.name) + " status " + std::to_string(info.status) +
                    " fences " + std::to_string(info.num_fences);
    for (auto &f : fences)
        s += std::string(" [") + f.driver_name + " " + f.obj_name + " " +
             std::to_string(f.status) + (f.timestamp_ns ? " stamped" : "") + "]";
    return s;
}

// Merges two sync files and describes the result. The merged file is a new descriptor, closed
// here; both inputs stay open and unchanged, so they can be merged again.
std::string merged(int a, int b, const char *name)
{
    sync_merge_data m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.fd2 = b;
    if (::ioctl(a, SYNC_IOC_MERGE, &m))
        return err_name(errno);
    const std::string s = info_of(m.fence);
    ::close(m.fence);
    return s;
}

void sync_files()
{
    // Each open of sw_sync creates a timeline of its own, so two opens are needed for fences that
    // do not share one. The device may be at either path, and each open falls back to the other.
    int tl = ::open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
    if (tl < 0)
        tl = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    int other = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    if (other < 0)
        other = ::open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
    if (tl < 0 || other < 0) {
        line("sync", "no sw_sync");
        return;
    }
    // Two fences on one timeline, due at 1 and 2, and one on the other. This gives merges on a
    // single timeline, of a file with itself, and across timelines.
    const int f1 = sw_fence(tl, 1, "one"), f2 = sw_fence(tl, 2, "two"),
              g = sw_fence(other, 1, "other");
    foreign_ioctls("sync_file", f1);
    line("sync.info", info_of(f1));
    line("sync.merge.same_timeline", merged(f1, f2, "same"));
    line("sync.merge.itself", merged(f1, f1, "self"));
    line("sync.merge.two_timelines", merged(f1, g, "two"));
    sync_merge_data m{};
    m.fd2 = 999;
    line("sync.merge.bad_fd", rc(::ioctl(f1, SYNC_IOC_MERGE, &m)));
    m = {};
    m.fd2 = f2;
    m.flags = 1;
    line("sync.merge.flags", rc(::ioctl(f1, SYNC_IOC_MERGE, &m)));
    sync_file_info few{};
    // Announces room for one fence while the file merged from two timelines is expected to hold
    // two. The array does have one entry, so a kernel that wrote just one would not go out of
    // bounds.
    few.num_fences = 1;
    sync_merge_data two{};
    two.fd2 = g;
    ::ioctl(f1, SYNC_IOC_MERGE, &two);
    std::vector<sync_fence_info> one(1);
    few.sync_fence_info = reinterpret_cast<uintptr_t>(one.data());
    line("sync.info.too_few", rc(::ioctl(two.fence, SYNC_IOC_FILE_INFO, &few)));
    ::close(two.fence);
    char b[8];
    line("sync.read", rc(::read(f1, b, sizeof b)));
    pollfd p{f1, POLLIN, 0};
    line("sync.poll.before", std::to_string(::poll(&p, 1, 0)));
    // One step brings the first timeline to 1, which signals f1 but not f2. The poll before it
    // should therefore give 0 and the one after it 1.
    uint32_t one_step = 1;
    ::ioctl(tl, kSwSyncInc, &one_step);
    line("sync.poll.after", std::to_string(::poll(&p, 1, 100)));
    line("sync.info.signalled", info_of(f1));
    for (int fd : {f1, f2, g, tl, other})
        ::close(fd);
}

// ---- heaps and dma-bufs -------------------------------------------------------------------

void heaps()
{
    // Without this heap all the dma-buf cases below are left out as well, since they work on a
    // buffer allocated from it.
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    if (heap < 0) {
        line("heap", "no system heap");
        return;
    }
    foreign_ioctls("heap", heap);
    char b[16];
    line("heap.read", rc(::read(heap, b, sizeof b)));
    dma_heap_allocation_data d{};
    d.len = 4096;
    d.fd_flags = O_RDWR | O_CLOEXEC;
    line("heap.alloc", rc(::ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &d)));
    const int buf = static_cast<int>(d.fd);
    // The request struct with eight bytes more, 32 instead of 24, as a program built against a
    // later and larger version would send it.
    struct {
        dma_heap_allocation_data d;
        uint64_t extra;
    } longer{};
    longer.d.len = 4096;
    longer.d.fd_flags = O_RDWR | O_CLOEXEC;
    line("heap.alloc.longer_struct",
         rc(::ioctl(heap, _IOWR(DMA_HEAP_IOC_MAGIC, 0, decltype(longer)), &longer)));
    // The struct was zeroed and the descriptor is filled in only on success, so 0 means there is
    // nothing to close.
    if (longer.d.fd)
        ::close(static_cast<int>(longer.d.fd));
    line("heap.unknown_nr", rc(::ioctl(heap, _IOWR(DMA_HEAP_IOC_MAGIC, 1, uint64_t), b)));
    line("heap.other_type", rc(::ioctl(heap, _IO('x', 3), nullptr)));
    dma_heap_allocation_data z{};
    z.fd_flags = O_RDWR;
    line("heap.alloc.zero", rc(::ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &z)));

    foreign_ioctls("dmabuf", buf);
    line("dmabuf.read", rc(::read(buf, b, sizeof b)));
    line("dmabuf.write", rc(::write(buf, b, sizeof b)));
    // On a dma-buf seeking serves to find the size: the end gives the 4096 bytes allocated. The
    // two calls after it try what a regular file would allow, asking for the position and moving
    // to 100.
    line("dmabuf.lseek.end", rc(::lseek(buf, 0, SEEK_END)));
    line("dmabuf.lseek.cur", rc(::lseek(buf, 0, SEEK_CUR)));
    line("dmabuf.lseek.set_offset", rc(::lseek(buf, 100, SEEK_SET)));
    // Asks for 8192 bytes of a 4096 byte buffer. It is unmapped at once if it was granted, and its
    // memory is never touched.
    void *p = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, buf, 0);
    line("dmabuf.mmap.beyond", p == MAP_FAILED ? err_name(errno) : "mapped");
    if (p != MAP_FAILED)
        ::munmap(p, 8192);
    dma_buf_sync s{DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW};
    line("dmabuf.sync.end_without_start", rc(::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s)));
    // DMA_BUF_SYNC_START is 0, so these flags name neither reading nor writing. The case before it
    // had a direction but no start that it could end.
    s.flags = DMA_BUF_SYNC_START;
    line("dmabuf.sync.no_direction", rc(::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s)));
    line("dmabuf.set_name", rc(::ioctl(buf, DMA_BUF_SET_NAME, "conformance")));
    line("dmabuf.set_name.too_long",
         rc(::ioctl(buf, DMA_BUF_SET_NAME, "a name far longer than thirty-two bytes")));
    // The descriptor starts at -1 and stays so when the export fails, which the check below relies
    // on. Nothing is using the buffer, so the exported fence is expected to be signalled at once,
    // and the poll does not wait.
    dma_buf_export_sync_file e{DMA_BUF_SYNC_READ, -1};
    line("dmabuf.export_sync_file", rc(::ioctl(buf, DMA_BUF_IOCTL_EXPORT_SYNC_FILE, &e)));
    if (e.fd >= 0) {
        pollfd fp{e.fd, POLLIN, 0};
        line("dmabuf.export_sync_file.signalled", ::poll(&fp, 1, 0) == 1 ? "yes" : "no");
        ::close(e.fd);
    }
    dma_buf_export_sync_file none{0, -1};
    line("dmabuf.export_sync_file.no_flags",
         rc(::ioctl(buf, DMA_BUF_IOCTL_EXPORT_SYNC_FILE, &none)));
    ::close(buf);

    // A buffer whose descriptor is read-only. A shared mapping that may write needs a descriptor
    // open for writing, so this shows whether the access mode given at allocation reaches the
    // file.
    dma_heap_allocation_data ro{};
    ro.len = 4096;
    ro.fd_flags = O_RDONLY | O_CLOEXEC;
    line("heap.alloc.read_only", rc(::ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &ro)));
    p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(ro.fd), 0);
    line("dmabuf.read_only.mmap_writable", p == MAP_FAILED ? err_name(errno) : "mapped");
    if (p != MAP_FAILED)
        ::munmap(p, 4096);
    ::close(static_cast<int>(ro.fd));
    ::close(heap);
}

void kernel_log()
{
    // A line of our own makes sure the log holds one.
    const int w = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (w >= 0) {
        // The number in angle brackets is the log level, 6 for information. The length passed
        // leaves out the terminating zero, so a write that is taken whole answers 31.
        const char msg[] = "<6>conformance: a line of ours\n";
        line("kmsg.write", rc(::write(w, msg, sizeof msg - 1)));
        line("kmsg.write.again", rc(::write(w, msg, sizeof msg - 1)));
        ::close(w);
    }
    const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        line("kmsg.open", err_name(errno));
        return;
    }
    char rec[2048];
    // One read gives one record, starting with the oldest in the log, in the form
    // level,sequence,time,flag;text. Only that head is checked, as the text itself differs between
    // systems.
    const ssize_t n = ::read(fd, rec, sizeof rec);
    unsigned level = 0;
    unsigned long long seq = 0, usec = 0;
    char flag = 0;
    const bool ok = n > 0 && std::sscanf(rec, "%u,%llu,%llu,%c;", &level, &seq, &usec, &flag) == 4;
    line("kmsg.first_record", ok ? "well-formed" : rc(n));
    // Four bytes cannot hold a whole record, not even its head.
    char small[4];
    line("kmsg.read.small_buffer", rc(::read(fd, small, sizeof small)));
    ::close(fd);
}

// ---- DPMS outside its enum, and the sequence of a CRTC that is off --------------------------

// A legacy DPMS set to a value the enum does not list, on a running CRTC: an atomic driver
// takes anything but On as Off.
void dpms_out_of_range(Card &c)
{
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    line("dpms_7.modeset", rcn(modeset(c, d.fb)));
    const uint32_t dpms = prop_id(c.fd, c.conn, "DPMS");
    // The DPMS values run from 0 for On to 3 for Off, so 7 is outside them. It is sent once
    // through each of the two property ioctls.
    drm_mode_obj_set_property obj{7, dpms, c.conn, DRM_MODE_OBJECT_CONNECTOR};
    line("dpms_7.obj_setproperty", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &obj)));
    line("dpms_7.after_obj_setproperty", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    drm_mode_obj_set_property on{DRM_MODE_DPMS_ON, dpms, c.conn, DRM_MODE_OBJECT_CONNECTOR};
    // Back to On in between, so that the second ioctl also starts from a running CRTC. Otherwise
    // its result could not be told from what the first one left behind.
    raw_ioctl(c.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &on);
    drm_mode_connector_set_property conn{7, dpms, c.conn};
    line("dpms_7.setproperty", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPROPERTY, &conn)));
    line("dpms_7.after_setproperty", std::to_string(prop_value(c.fd, c.conn, "DPMS")));
    modeset(c, 0);
    drop(c.fd, d);
}

// CRTC_GET_SEQUENCE reads the CRTC's vblank counter, which a CRTC that is off does not run.
void sequence_of_inactive_crtc(Card &c)
{
    // The CRTC may well be off already. Switching it off here makes the case independent of those
    // before it.
    line("get_sequence_inactive.off", rcn(modeset(c, 0)));
    drm_crtc_get_sequence s{};
    s.crtc_id = c.crtc;
    line("get_sequence_inactive", rc(raw_ioctl(c.fd, DRM_IOCTL_CRTC_GET_SEQUENCE, &s)));
}

} // namespace

// What the cases below use besides the above.
#include <algorithm>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

namespace
{

// An overlay plane of the CRTC, or 0.
uint32_t overlay_plane(Card &c)
{
    drmModePlaneRes *pr = drmModeGetPlaneResources(c.fd);
    uint32_t found = 0;
    for (uint32_t i = 0; pr && i < pr->count_planes && !found; ++i) {
        drmModePlane *p = drmModeGetPlane(c.fd, pr->planes[i]);
        // The same search as for the primary plane in find_objects, only for an overlay. The type
        // read needs the atomic capability that was set there, so the card must have been through
        // it.
        if (p && (p->possible_crtcs & (1u << c.crtc_index)) &&
            prop_value(c.fd, p->plane_id, "type") == DRM_PLANE_TYPE_OVERLAY)
            found = p->plane_id;
        drmModeFreePlane(p);
    }
    drmModeFreePlaneResources(pr);
    return found;
}

// ---- the device as clients see it ---------------------------------------------------------

std::string fd_link(int fd)
{
    char path[64], target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // readlink does not write a terminating zero. One byte is held back for it, and it is added at
    // the returned length.
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n < 0)
        return err_name(errno);
    target[n] = '\0';
    return target;
}

// A re-open of the descriptor through /proc: a new open file, or the error.
std::string reopened(int fd, int flags, std::function<std::string(int)> what = nullptr)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Opening the /proc link of a device gives a new open file with its own state, unlike dup.
    // Files that have no open of their own answer with an error instead.
    const int n = ::open(path, flags | O_CLOEXEC);
    if (n < 0)
        return err_name(errno);
    std::string s = "opened";
    // The callback gets the new descriptor only while it is open and must not keep or close it.
    if (what)
        s += " " + what(n);
    ::close(n);
    return s;
}

std::string fs_name(long type)
{
    // The magic numbers that statfs reports for the file systems asked about. Any other is printed
    // in hex, so an unexpected one still shows which it was.
    static const std::pair<long, const char *> names[] = {{0x62656572, "sysfs"},
                                                          {0x64626720, "debugfs"},
                                                          {0x01021994, "tmpfs"},
                                                          {0x9fa0, "proc"},
                                                          {0x1cd1, "devpts"}};
    for (auto &[t, n] : names)
        if (t == type)
            return n;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#lx", type);
    return hex;
}

std::string statfs_of(const char *path)
{
    struct statfs s {
    };
    return ::statfs(path, &s) ? err_name(errno) : fs_name(static_cast<long>(s.f_type));
}

// debugfs's "name" file with each value named by what it equals.
std::string dri_name_shape(Card &c)
{
    FILE *f = std::fopen("/sys/kernel/debug/dri/0/name", "r");
    if (!f)
        return err_name(errno);
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    if (n == 0 || text[n - 1] != '\n')
        return "no line";
    // Overwrites the newline, which the check above has made sure is there. The last field would
    // otherwise carry it and match nothing.
    text[n - 1] = '\0';
    drmVersionPtr v = drmGetVersion(c.fd);
    const std::string driver = v ? v->name : "";
    drmFreeVersion(v);
    char dev[256] = {};
    char *real = ::realpath("/sys/dev/char/226:0/device", nullptr);
    // The link resolves to the device's place in sysfs, and the last part of that path is the name
    // the dev field is compared with.
    if (real)
        std::snprintf(dev, sizeof dev, "%s", std::strrchr(real, '/') + 1);
    std::free(real);
    char unique[256] = {};
    // The length passed leaves the last byte of the zeroed buffer untouched, so the result is a
    // terminated string whatever the kernel copies.
    drm_unique u{sizeof unique - 1, unique};
    raw_ioctl(c.fd, DRM_IOCTL_GET_UNIQUE, &u);
    // The driver's name, then "key=value" fields: each value is shown by what it equals.
    std::string out;
    char *save = nullptr;
    // For a driver called drv, the text "drv dev=gpu.0 unique=gpu.0" with both names equal to
    // gpu.0 becomes "driver dev=device unique=unique". The names are the board's own and would
    // differ between two machines; the shape should not.
    for (char *t = strtok_r(text, " ", &save); t; t = strtok_r(nullptr, " ", &save)) {
        const std::string tok = t;
        const size_t eq = tok.find('=');
        if (eq == std::string::npos) {
            out += tok == driver ? "driver" : "other";
            continue;
        }
        const std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
        const std::string &want = key == "dev" ? std::string(dev) : std::string(unique);
        out += " " + key + (val == want ? (key == "dev" ? "=device" : "=unique") : "=other");
    }
    return out;
}

void device_files(Card &c)
{
    line("link.card", fd_link(c.fd));
    // Two descriptors on the same node have equal device numbers whether or not they are one open
    // file. The magics tell them apart: each open DRM file gets its own, and asking the same file
    // again gives the same one.
    line("reopen.card", reopened(c.fd, O_RDWR, [&](int n) {
             struct stat a {
             }, b{};
             ::fstat(c.fd, &a);
             ::fstat(n, &b);
             drm_auth m1{}, m2{};
             raw_ioctl(c.fd, DRM_IOCTL_GET_MAGIC, &m1);
             raw_ioctl(n, DRM_IOCTL_GET_MAGIC, &m2);
             return std::string(S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev ? "same device"
                                                                             : "other device") +
                    (is_master(n) ? " master" : " not master") +
                    (m1.magic != m2.magic ? " new file" : " same file");
         }));
    Dumb d = dumb_fb(c.fd, 64, 64);
    int buf = -1;
    drmPrimeHandleToFD(c.fd, d.handle, DRM_CLOEXEC | DRM_RDWR, &buf);
    line("link.dmabuf", fd_link(buf));
    ::ioctl(buf, DMA_BUF_SET_NAME, "conformance");
    line("link.dmabuf.named", fd_link(buf));
    line("reopen.dmabuf", reopened(buf, O_RDWR));
    ::close(buf);
    drop(c.fd, d);
    const int tl = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    if (tl >= 0) {
        line("link.sw_sync", fd_link(tl));
        const int f = sw_fence(tl, 1, "link");
        line("link.sync_file", fd_link(f));
        line("reopen.sync_file", reopened(f, O_RDONLY));
        ::close(f);
        ::close(tl);
    }
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    if (heap >= 0) {
        line("link.heap", fd_link(heap));
        ::close(heap);
    }
    const int video = ::open("/dev/video0", O_RDWR | O_CLOEXEC);
    if (video >= 0) {
        line("link.video", fd_link(video));
        line("reopen.video", reopened(video, O_RDWR));
        ::close(video);
    }
    int pf[2];
    if (::pipe(pf) == 0) {
        // rfind with position 0 is a test for a prefix. The rest of the link is the inode number,
        // which changes from run to run.
        line("link.pipe", fd_link(pf[0]).rfind("pipe:[", 0) == 0 ? "pipe" : "other");
        ::close(pf[0]);
        ::close(pf[1]);
    }

    line("statfs.sys", statfs_of("/sys"));
    line("statfs.sys_class_drm", statfs_of("/sys/class/drm"));
    line("statfs.sys_card", statfs_of("/sys/dev/char/226:0/"));
    line("statfs.debugfs", statfs_of("/sys/kernel/debug"));
    line("statfs.debugfs_dri", statfs_of("/sys/kernel/debug/dri/0"));
    line("statfs.dev", statfs_of("/dev"));
    line("statfs.proc", statfs_of("/proc"));
    const int dir = ::open("/sys/class/drm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs s {
    };
    // The same question through a descriptor. The test for a failed open comes first, while errno
    // is still that of the open.
    line("fstatfs.sys", dir < 0              ? err_name(errno)
                        : ::fstatfs(dir, &s) ? err_name(errno)
                                             : fs_name(static_cast<long>(s.f_type)));
    if (dir >= 0)
        ::close(dir);
    line("debugfs.dri.name", dri_name_shape(c));

    drmModeConnector *k = drmModeGetConnector(c.fd, c.conn);
    drmModeRes *res = drmModeGetResources(c.fd);
    std::string clones = "no encoder";
    // possible_clones numbers encoders by their place in the resource list, so the index found
    // here is also the bit to test. The case shows whether an encoder lists itself among its
    // clones.
    for (int i = 0; k && res && k->count_encoders > 0 && i < res->count_encoders; ++i)
        if (res->encoders[i] == k->encoders[0]) {
            drmModeEncoder *e = drmModeGetEncoder(c.fd, k->encoders[0]);
            clones = e && (e->possible_clones & (1u << i)) ? "own bit" : "without own bit";
            drmModeFreeEncoder(e);
        }
    line("encoder.possible_clones", clones);
    drmModeFreeResources(res);
    drmModeFreeConnector(k);
}

// ---- authentication and master ------------------------------------------------------------

std::string client_of(int fd, int idx)
{
    // The fields the kernel should fill start at 77, so one that it leaves alone shows in the
    // line. The process id is printed as a number only when it is not the caller's own, as after a
    // fork.
    drm_client cl{};
    cl.idx = idx;
    cl.pid = 77;
    cl.uid = 77;
    cl.magic = 77;
    if (raw_ioctl(fd, DRM_IOCTL_GET_CLIENT, &cl))
        return err_name(errno);
    return std::string(static_cast<pid_t>(cl.pid) == ::getpid() ? "own pid"
                                                                : "pid " + std::to_string(cl.pid)) +
           " uid " + std::to_string(cl.uid) + " auth " + std::to_string(cl.auth) + " magic " +
           std::to_string(cl.magic) + " iocs " + std::to_string(cl.iocs);
}

void auth_and_master(Card &c)
{
    line("get_client.0", client_of(c.fd, 0));
    line("get_client.1", client_of(c.fd, 1));

    // B's magic belongs to the master it was issued under (the first opener's).
    const int b = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drm_auth magic{};
    raw_ioctl(b, DRM_IOCTL_GET_MAGIC, &magic);
    line("auth.drop_first", rc(raw_ioctl(c.fd, DRM_IOCTL_DROP_MASTER, nullptr)));
    // The first file has given up the role, so this open finds no master and becomes it, with a
    // fresh set of magics. The one issued to b before is not known there, which the next case
    // tests.
    const int later = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    line("auth.later_opener_is_master", is_master(later) ? "1" : "0");
    drm_auth m = magic;
    line("auth.later_master.auth_magic", rc(raw_ioctl(later, DRM_IOCTL_AUTH_MAGIC, &m)));
    ::close(later);
    line("auth.first.set_master_again", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    m = magic;
    line("auth.first_master.auth_magic", rc(raw_ioctl(c.fd, DRM_IOCTL_AUTH_MAGIC, &m)));
    ::close(b);

    // A forked child that is neither the opener nor privileged.
    int out[2];
    if (::pipe(out) != 0)
        return;
    // The child inherits the descriptor, so both processes use the same open DRM file and the same
    // master state. Only the process id and the privileges differ, which is what these answers are
    // about.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string s;
        // The group has to go first: after setuid the process may no longer change it. A failure
        // is written into the answer, and the cases still run.
        if (::setgid(65534) || ::setuid(65534))
            s = "setuid " + err_name(errno) + "\n";
        s += "master.child.drop_master: " + rc(raw_ioctl(c.fd, DRM_IOCTL_DROP_MASTER, nullptr)) +
             "\n";
        s +=
            "master.child.set_master: " + rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)) + "\n";
        s += "master.child.get_client: " + client_of(c.fd, 0) + "\n";
        s += std::string("master.child.is_master: ") + (is_master(c.fd) ? "1" : "0") + "\n";
        (void)!::write(out[1], s.data(), s.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    // Reads until the end of file, which comes only when no process holds the write end any more.
    // That is why the parent closed its own copy first; with it open this loop would never end.
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has built whole lines in the form line() prints, so its text goes out as it is.
    // Collecting it here keeps the child away from the parent's stdout buffer.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    line("master.after_child", is_master(c.fd) ? "1" : "0");
}

// ---- reading the DRM file -----------------------------------------------------------------

// Asks for a DRM_EVENT_CRTC_SEQUENCE one vblank away and waits until it is readable.
bool sequence_event(Card &c)
{
    drm_crtc_queue_sequence qs{};
    qs.crtc_id = c.crtc;
    qs.flags = DRM_CRTC_SEQUENCE_RELATIVE;
    qs.sequence = 1;
    // Fails when the CRTC has no running vblank counter, so the caller must have done a modeset.
    // On success the event is still in the queue, and whoever called has to read it.
    if (raw_ioctl(c.fd, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &qs))
        return false;
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
}

void card_reads(Card &c)
{
    // Addresses read() may not write: in the kernel's half, and a user page never mapped.
    volatile uintptr_t bad[2] = {0xffff800000001000ull, 8};
    void *const kernel_half = reinterpret_cast<void *>(bad[0]);
    void *const unmapped = reinterpret_cast<void *>(bad[1]);
    // Saved so that the blocking mode can be put back. An empty queue makes a blocking read wait
    // forever, so the cases that expect nothing to read are made non-blocking.
    const int fl = ::fcntl(c.fd, F_GETFL);
    line("read.kernel_address", rc(::read(c.fd, kernel_half, 64)));
    ::fcntl(c.fd, F_SETFL, fl | O_NONBLOCK);
    line("read.unmapped.nonblock_empty", rc(::read(c.fd, unmapped, 64)));
    char b[256];
    line("read.zero.nonblock_empty", rc(::read(c.fd, b, 0)));
    line("read.short.nonblock_empty", rc(::read(c.fd, b, 4)));
    ::fcntl(c.fd, F_SETFL, fl);

    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    // modeset gives nonzero on failure, so the event is asked for only on a CRTC that is on.
    // Either failure ends here, with the output off again.
    if (modeset(c, d.fb) || !sequence_event(c)) {
        line("read", "no event");
        modeset(c, 0);
        drop(c.fd, d);
        return;
    }
    // All reads up to the last use one and the same event. None of them has a buffer that could
    // take it, so each must leave it in the queue, and the full read at the end shows that it is
    // still there.
    line("read.unmapped.pending", rc(::read(c.fd, unmapped, 64)));
    line("read.zero.pending", rc(::read(c.fd, b, 0)));
    line("read.short.pending", rc(::read(c.fd, b, 4)));
    // One byte less than the eight of an event's header.
    line("read.shorter_than_header.pending", rc(::read(c.fd, b, 7)));
    ::fcntl(c.fd, F_SETFL, fl | O_NONBLOCK);
    line("read.short.pending.nonblock", rc(::read(c.fd, b, 4)));
    ::fcntl(c.fd, F_SETFL, fl);
    line("read.after_short", next_event(c.fd, 1000));

    // A reader blocked with a buffer too small for what comes: woken by it, it reads 0.
    struct Reader {
        int fd;
        // Neither a byte count nor the -1 of an error, so a value that was never written can be
        // recognised. The struct lives on this stack, so the thread must be joined before the
        // function returns, and both branches below do so.
        volatile long result = -100;
        volatile bool done = false;
    } rd{c.fd};
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *p) -> void * {
            auto *r = static_cast<Reader *>(p);
            char small[4];
            r->result = ::read(r->fd, small, sizeof small);
            r->done = true;
            return nullptr;
        },
        &rd);
    ::usleep(100000);
    // Taken before any event has been asked for. If the reader is done by now, it did not block at
    // all, and the answer says so.
    const bool early = rd.done;
    drm_crtc_queue_sequence qs{};
    qs.crtc_id = c.crtc;
    qs.flags = DRM_CRTC_SEQUENCE_RELATIVE;
    qs.sequence = 1;
    raw_ioctl(c.fd, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &qs);
    // At most 200 times 10 ms, two seconds, for an event that is due at the next vblank.
    for (int i = 0; i < 200 && !rd.done; ++i)
        ::usleep(10000);
    if (rd.done) {
        pthread_join(t, nullptr);
        line("read.short.blocked_reader",
             std::string(early ? "returned early " : "woken ") + std::to_string(rd.result));
    } else {
        line("read.short.blocked_reader", "still blocked");
        // read is a cancellation point, so a thread still blocked in it can be ended this way. The
        // join that follows then returns.
        pthread_cancel(t);
        pthread_join(t, nullptr);
    }
    line("read.short.blocked_reader.event_kept", next_event(c.fd, 1000));
    modeset(c, 0);
    drop(c.fd, d);
}

// ---- sync files ---------------------------------------------------------------------------

void timeline_close()
{
    const int tl = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    if (tl < 0) {
        line("sync.timeline_close", "no sw_sync");
        return;
    }
    // The fence is due at 5 and the timeline never moves from 0, so only closing the timeline can
    // change the fence's state.
    const int f = sw_fence(tl, 5, "pending");
    ::close(tl);
    pollfd p{f, POLLIN, 0};
    line("sync.timeline_close.poll_now", std::to_string(::poll(&p, 1, 0)));
    line("sync.timeline_close.info", info_of(f));
    ::close(f);
}

// ---- leases -------------------------------------------------------------------------------

struct Lease {
    // The lessee's open file. Whoever asked for the lease must close it, and -1 means that no
    // lease was made. The lessee id is what the lessor uses to revoke it.
    int fd = -1;
    uint32_t lessee = 0;
};

std::string create_lease(int fd, std::vector<uint32_t> objs, uint32_t flags, Lease *out,
                         uint64_t ptr = 0)
{
    drm_mode_create_lease cl{};
    // A nonzero ptr replaces the address of the list while the count still comes from objs. The
    // bad pointer case passes one dummy object so that the kernel has a reason to read there.
    cl.object_ids = ptr ? ptr : reinterpret_cast<uintptr_t>(objs.data());
    cl.object_count = static_cast<uint32_t>(objs.size());
    cl.flags = flags;
    cl.fd = 0xdead;
    if (raw_ioctl(fd, DRM_IOCTL_MODE_CREATE_LEASE, &cl))
        return err_name(errno);
    // Without a place to put the lease its descriptor is closed at once, which ends the lease. The
    // cases that only want the answer therefore leave no objects taken behind them.
    if (out) {
        out->fd = static_cast<int>(cl.fd);
        out->lessee = cl.lessee_id;
    } else
        ::close(static_cast<int>(cl.fd));
    return std::string("0") + (cl.lessee_id ? " lessee" : " no lessee");
}

std::string lessees(int fd)
{
    uint32_t ids[8] = {};
    drm_mode_list_lessees l{};
    l.count_lessees = 8;
    l.lessees_ptr = reinterpret_cast<uintptr_t>(ids);
    if (raw_ioctl(fd, DRM_IOCTL_MODE_LIST_LESSEES, &l))
        return err_name(errno);
    // Only the number of lessees is given. The ids are written into the array, which has room for
    // eight, but they are not shown because they differ between runs.
    return std::to_string(l.count_lessees);
}

std::vector<uint32_t> leased(int fd, int *err)
{
    drm_mode_get_lease g{};
    *err = raw_ioctl(fd, DRM_IOCTL_MODE_GET_LEASE, &g) ? errno : 0;
    // The first call gave the number of objects, and this one fetches as many. The list is then
    // cut to the second call's count in case that is lower, and sorted so that it can be compared
    // whatever order the kernel uses.
    std::vector<uint32_t> ids(g.count_objects);
    g.objects_ptr = reinterpret_cast<uintptr_t>(ids.data());
    if (!*err && raw_ioctl(fd, DRM_IOCTL_MODE_GET_LEASE, &g))
        *err = errno;
    ids.resize(std::min<size_t>(ids.size(), g.count_objects));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a file sees of the device: CRTCs, connectors, encoders, planes.
std::string view(int fd, size_t all_encoders)
{
    drm_mode_card_res r{};
    // Asked with counts of 0 and no arrays, so just the totals come back. The encoder count is
    // compared with the card's, since that number belongs to the board and not to the behaviour
    // under test.
    if (raw_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &r))
        return err_name(errno);
    drm_mode_get_plane_res p{};
    raw_ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &p);
    return "crtcs " + std::to_string(r.count_crtcs) + " connectors " +
           std::to_string(r.count_connectors) + " encoders " +
           (r.count_encoders == all_encoders ? "all" : std::to_string(r.count_encoders)) +
           " planes " + std::to_string(p.count_planes);
}

std::string get_crtc(int fd, uint32_t crtc)
{
    drm_mode_crtc g{};
    g.crtc_id = crtc;
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &g));
}

std::string get_connector(int fd, uint32_t conn)
{
    drm_mode_get_connector g{};
    g.connector_id = conn;
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &g));
}

std::string get_props(int fd, uint32_t obj)
{
    drm_mode_obj_get_properties g{};
    g.obj_id = obj;
    g.obj_type = DRM_MODE_OBJECT_ANY;
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g));
}

std::string revoke(int fd, uint32_t lessee)
{
    drm_mode_revoke_lease r{lessee};
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_REVOKE_LEASE, &r));
}

// The refused leases come first, then an empty and a full one, what a lessee may see and do,
// revocation, a lease without the primary plane, and last a lessor that goes away. The card must
// be master at the start and is made so again at the end.
void leases(Card &c)
{
    drmModeRes *res = drmModeGetResources(c.fd);
    if (!res)
        return;
    const size_t encoders = static_cast<size_t>(res->count_encoders);
    const uint32_t encoder = res->count_encoders ? res->encoders[0] : 0;
    drmModeFreeResources(res);
    // The least that can show a picture: connector, CRTC and primary plane. The cases below leave
    // one out, name one twice or use an object of another kind.
    const std::vector<uint32_t> objs = {c.conn, c.crtc, c.primary};

    line("lease.create.flags", create_lease(c.fd, objs, 0x4, nullptr));
    line("lease.create.bad_pointer", create_lease(c.fd, {0}, 0, nullptr, 8));
    line("lease.create.unknown_object", create_lease(c.fd, {0x7ffffff0}, 0, nullptr));
    line("lease.create.encoder", create_lease(c.fd, {encoder}, 0, nullptr));
    line("lease.create.twice_the_same",
         create_lease(c.fd, {c.conn, c.crtc, c.primary, c.crtc}, 0, nullptr));
    line("lease.create.no_connector", create_lease(c.fd, {c.crtc, c.primary}, 0, nullptr));
    line("lease.create.no_plane", create_lease(c.fd, {c.conn, c.crtc}, 0, nullptr));
    const int other = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    line("lease.create.not_master", create_lease(other, objs, 0, nullptr));
    line("lease.list.not_master", lessees(other));
    ::close(other);

    Lease empty, full;
    line("lease.create.empty", create_lease(c.fd, {}, O_CLOEXEC, &empty));
    line("lease.empty.view", view(empty.fd, encoders));
    line("lease.list.with_empty", lessees(c.fd));
    // Kept open, so the next request for the same objects finds them taken. Its flags are those
    // that the descriptor checks below look for.
    line("lease.create", create_lease(c.fd, objs, O_CLOEXEC | O_NONBLOCK, &full));
    line("lease.create.busy", create_lease(c.fd, objs, 0, nullptr));
    line("lease.list", lessees(c.fd));
    line("lease.ids_differ", full.lessee != empty.lessee ? "yes" : "no");
    drm_mode_list_lessees bad{};
    bad.pad = 1;
    line("lease.list.pad", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_LIST_LESSEES, &bad)));
    if (full.fd < 0)
        return;
    line("lease.lessee.link", fd_link(full.fd));
    line("lease.lessee.cloexec", (::fcntl(full.fd, F_GETFD) & FD_CLOEXEC) ? "1" : "0");
    line("lease.lessee.nonblock", (::fcntl(full.fd, F_GETFL) & O_NONBLOCK) ? "1" : "0");
    line("lease.lessee.is_master", is_master(full.fd) ? "1" : "0");
    line("lease.lessee.get_client", client_of(full.fd, 0));
    line("lease.lessee.view", view(full.fd, encoders));
    // Before this the lessee is not told about primary planes, which only clients with universal
    // planes see. The view is printed before and after to show its plane count change.
    drmSetClientCap(full.fd, DRM_CLIENT_CAP_ATOMIC, 1);
    line("lease.lessee.view.atomic", view(full.fd, encoders));
    int err = 0;
    std::vector<uint32_t> mine = objs, got = leased(full.fd, &err);
    std::sort(mine.begin(), mine.end());
    line("lease.lessee.get_lease", err           ? err_name(err)
                                   : got == mine ? "the leased objects"
                                                 : "others");
    // The lessor is not itself a lessee. Having more objects than were leased is taken to mean
    // that it is given all of them; the number is the board's and is not printed.
    got = leased(c.fd, &err);
    line("lease.owner.get_lease", err                        ? err_name(err)
                                  : got.size() > objs.size() ? "every object"
                                                             : "few");
    drm_mode_get_lease gp{};
    gp.pad = 1;
    line("lease.get_lease.pad", rc(raw_ioctl(full.fd, DRM_IOCTL_MODE_GET_LEASE, &gp)));
    line("lease.lessee.getcrtc", get_crtc(full.fd, c.crtc));
    line("lease.lessee.getconnector", get_connector(full.fd, c.conn));
    if (c.writeback) {
        line("lease.lessee.getconnector.unleased", get_connector(full.fd, c.writeback));
        line("lease.lessee.getproperties.unleased", get_props(full.fd, c.writeback));
    }
    line("lease.lessee.getproperties", get_props(full.fd, c.crtc));
    drm_mode_get_plane gp2{};
    // The mask is printed as the lessee sees it. It numbers CRTCs by their place in the lessee's
    // own list, which holds just the one leased, and not by their place on the card.
    gp2.plane_id = c.primary;
    const std::string plane_rc = rc(raw_ioctl(full.fd, DRM_IOCTL_MODE_GETPLANE, &gp2));
    line("lease.lessee.getplane",
         plane_rc + " possible_crtcs " + std::to_string(gp2.possible_crtcs));
    drmModeConnector *k = drmModeGetConnector(c.fd, c.conn);
    if (k && k->count_encoders) {
        drm_mode_get_encoder ge{};
        ge.encoder_id = k->encoders[0];
        const std::string enc_rc = rc(raw_ioctl(full.fd, DRM_IOCTL_MODE_GETENCODER, &ge));
        line("lease.lessee.getencoder",
             enc_rc + " possible_crtcs " + std::to_string(ge.possible_crtcs));
    }
    drmModeFreeConnector(k);
    line("lease.lessee.create_lease", create_lease(full.fd, {}, 0, nullptr));
    line("lease.lessee.list", lessees(full.fd));
    line("lease.lessee.revoke_itself", revoke(full.fd, full.lessee));
    line("lease.lessee.set_master", rc(raw_ioctl(full.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    line("lease.lessee.drop_master", rc(raw_ioctl(full.fd, DRM_IOCTL_DROP_MASTER, nullptr)));

    // A copy of the card with only the descriptor changed. The object ids are the same for lessor
    // and lessee, so modeset runs as it is, but with the lessee's rights. Its buffer must be made
    // on that descriptor too.
    Card l = c;
    l.fd = full.fd;
    Dumb d = dumb_fb(full.fd, c.mode.hdisplay, c.mode.vdisplay);
    line("lease.lessee.modeset.test_only",
         rcn(modeset(l, d.fb, DRM_MODE_ATOMIC_ALLOW_MODESET | DRM_MODE_ATOMIC_TEST_ONLY)));
    line("lease.lessee.modeset", rcn(modeset(l, d.fb)));
    line("lease.lessee.modeset.off", rcn(modeset(l, 0)));
    drop(full.fd, d);
    if (c.writeback) {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        // The property's id is looked up through the lessor, because the lessee cannot see this
        // connector. Only the commit goes through the lessee, so the refusal is its own.
        drmModeAtomicAddProperty(r, c.writeback, prop_id(c.fd, c.writeback, "CRTC_ID"), 0);
        line("lease.lessee.atomic.unleased",
             rcn(drmModeAtomicCommit(full.fd, r, DRM_MODE_ATOMIC_TEST_ONLY, nullptr) ? -errno : 0));
        drmModeAtomicFree(r);
    }

    // The lessor gives up the master: its lessees are no master either, and cannot become it.
    line("lease.owner.drop_master", rc(raw_ioctl(c.fd, DRM_IOCTL_DROP_MASTER, nullptr)));
    line("lease.lessee.is_master.owner_dropped", is_master(full.fd) ? "1" : "0");
    line("lease.lessee.set_master.owner_dropped",
         rc(raw_ioctl(full.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    line("lease.owner.set_master", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    line("lease.lessee.is_master.owner_back", is_master(full.fd) ? "1" : "0");

    line("lease.revoke.unknown", revoke(c.fd, 0x7fff));
    // After this the lessee's descriptor stays open but stands for nothing. The cases that follow
    // ask what it can still see before it is closed.
    line("lease.revoke", revoke(c.fd, full.lessee));
    line("lease.revoked.view", view(full.fd, encoders));
    line("lease.revoked.getcrtc", get_crtc(full.fd, c.crtc));
    got = leased(full.fd, &err);
    line("lease.revoked.get_lease", err ? err_name(err) : std::to_string(got.size()));
    line("lease.revoked.is_master", is_master(full.fd) ? "1" : "0");
    line("lease.list.after_revoke", lessees(c.fd));
    line("lease.revoke.again", revoke(c.fd, full.lessee));
    // Succeeds only if the revocation has given the objects back, although the old lessee is still
    // open. The new lease is closed at once, as no place for it is passed.
    line("lease.create.after_revoke", create_lease(c.fd, objs, 0, nullptr));
    ::close(full.fd);
    line("lease.revoke.closed", revoke(c.fd, full.lessee));
    line("lease.revoke.empty", revoke(c.fd, empty.lessee));
    ::close(empty.fd);
    line("lease.list.after_close", lessees(c.fd));

    // A lease of a CRTC without its primary plane: legacy calls that show on it are refused.
    const uint32_t overlay = overlay_plane(c);
    Lease part;
    // When there is no overlay, part keeps its -1 and the cases that need the lease are skipped.
    line("lease.without_primary",
         overlay ? create_lease(c.fd, {c.conn, c.crtc, overlay}, O_CLOEXEC, &part) : "no overlay");
    if (part.fd >= 0) {
        Dumb pd = dumb_fb(part.fd, c.mode.hdisplay, c.mode.vdisplay);
        drm_mode_crtc set{};
        // The same request that setcrtc_with_mode builds, but with a framebuffer that belongs to
        // the lessee.
        set.crtc_id = c.crtc;
        set.fb_id = pd.fb;
        set.set_connectors_ptr = reinterpret_cast<uintptr_t>(&c.conn);
        set.count_connectors = 1;
        std::memcpy(&set.mode, &c.mode, sizeof set.mode);
        set.mode_valid = 1;
        line("lease.without_primary.setcrtc", rc(raw_ioctl(part.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
        drm_mode_crtc_page_flip flip{};
        flip.crtc_id = c.crtc;
        flip.fb_id = pd.fb;
        line("lease.without_primary.page_flip",
             rc(raw_ioctl(part.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)));
        drm_mode_crtc off{};
        off.crtc_id = c.crtc;
        line("lease.without_primary.setcrtc_off",
             rc(raw_ioctl(part.fd, DRM_IOCTL_MODE_SETCRTC, &off)));
        drop(part.fd, pd);
        ::close(part.fd);
    }

    // A master's last close revokes its leases; its lessees are nobody's master after it.
    raw_ioctl(c.fd, DRM_IOCTL_DROP_MASTER, nullptr);
    // The first file has just dropped the role, so this open becomes master and can lease. Its
    // last close is the event the case is about.
    const int x = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drmSetClientCap(x, DRM_CLIENT_CAP_ATOMIC, 1);
    Lease of_x;
    line("lease.closed_lessor.create", create_lease(x, objs, O_CLOEXEC, &of_x));
    line("lease.closed_lessor.view_before", view(of_x.fd, encoders));
    ::close(x);
    line("lease.closed_lessor.view", view(of_x.fd, encoders));
    line("lease.closed_lessor.is_master", is_master(of_x.fd) ? "1" : "0");
    // The cases after this one commit through the first file, so it has to be master again.
    line("lease.closed_lessor.first_back", rc(raw_ioctl(c.fd, DRM_IOCTL_SET_MASTER, nullptr)));
    line("lease.closed_lessor.is_master_after", is_master(of_x.fd) ? "1" : "0");
    if (of_x.fd >= 0)
        ::close(of_x.fd);
}

// ---- libudev ------------------------------------------------------------------------------

#ifdef CONFORMANCE_LIBUDEV
// libudev's enumeration, declared here: the library is there without its headers.
extern "C" {
struct udev;
struct udev_enumerate;
struct udev_list_entry;
struct udev_device;
udev *udev_new();
udev *udev_unref(udev *);
udev_enumerate *udev_enumerate_new(udev *);
udev_enumerate *udev_enumerate_unref(udev_enumerate *);
int udev_enumerate_add_match_subsystem(udev_enumerate *, const char *);
int udev_enumerate_scan_devices(udev_enumerate *);
udev_list_entry *udev_enumerate_get_list_entry(udev_enumerate *);
udev_list_entry *udev_list_entry_get_next(udev_list_entry *);
const char *udev_list_entry_get_name(udev_list_entry *);
udev_device *udev_device_new_from_syspath(udev *, const char *);
udev_device *udev_device_unref(udev_device *);
const char *udev_device_get_devnode(udev_device *);
const char *udev_device_get_devtype(udev_device *);
}

// The DRM devices libudev finds: the card's node and whether connectors are among them.
void udev_devices()
{
    udev *u = udev_new();
    udev_enumerate *e = u ? udev_enumerate_new(u) : nullptr;
    if (!e) {
        line("udev", "no context");
        return;
    }
    // The filter must be in place before the scan, or every device of the system would be listed.
    udev_enumerate_add_match_subsystem(e, "drm");
    line("udev.scan", rcn(udev_enumerate_scan_devices(e)));
    std::string minors;
    int connectors = 0;
    for (udev_list_entry *l = udev_enumerate_get_list_entry(e); l;
         l = udev_list_entry_get_next(l)) {
        // May be null, for instance for a device that went away since the scan. It is then neither
        // a minor nor a connector, and there is nothing to release.
        udev_device *d = udev_device_new_from_syspath(u, udev_list_entry_get_name(l));
        const char *type = d ? udev_device_get_devtype(d) : nullptr;
        const char *node = d ? udev_device_get_devnode(d) : nullptr;
        if (type && std::strcmp(type, "drm_minor") == 0)
            minors += (minors.empty() ? "" : " ") + std::string(node ? node : "no node");
        else if (type && std::strcmp(type, "drm_connector") == 0)
            ++connectors;
        if (d)
            udev_device_unref(d);
    }
    line("udev.drm.minors", minors.empty() ? "none" : minors);
    // How many connectors there are depends on the board, so only their presence is printed.
    line("udev.drm.connectors", connectors ? "some" : "none");
    udev_enumerate_unref(e);
    udev_unref(u);
}
#else
void udev_devices()
{
    line("udev", "not built");
}
#endif
// ---- properties, framebuffers and blobs ---------------------------------------------------

std::string obj_setprop(int fd, uint32_t obj, uint32_t type, uint32_t prop, uint64_t value)
{
    drm_mode_obj_set_property s{value, prop, obj, type};
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &s));
}

std::string obj_getprops(int fd, uint32_t obj, uint32_t type)
{
    drm_mode_obj_get_properties g{};
    g.obj_id = obj;
    g.obj_type = type;
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g));
}

// Objects the core knows that carry no properties: framebuffers, blobs, encoders, properties.
void objects_without_properties(Card &c)
{
    Dumb d = dumb_fb(c.fd, 64, 64);
    // Used in two ways: as a real property to set on the wrong objects, and as an object itself,
    // since properties share the id space with everything else.
    const uint32_t active = prop_id(c.fd, c.crtc, "ACTIVE");
    uint32_t blob = 0;
    drmModeCreatePropertyBlob(c.fd, &c.mode, sizeof c.mode, &blob);
    drmModeConnector *k = drmModeGetConnector(c.fd, c.conn);
    const uint32_t encoder = k && k->count_encoders ? k->encoders[0] : 0;
    drmModeFreeConnector(k);
    const std::pair<const char *, std::pair<uint32_t, uint32_t>> objs[] = {
        {"framebuffer", {d.fb, DRM_MODE_OBJECT_FB}},
        {"blob", {blob, DRM_MODE_OBJECT_BLOB}},
        {"encoder", {encoder, DRM_MODE_OBJECT_ENCODER}},
        {"property", {active, DRM_MODE_OBJECT_PROPERTY}}};
    // Each object is asked for under its own type, under any type, and as the CRTC it is not. This
    // separates an object that is not found from one that is found but has no properties.
    for (auto &[name, o] : objs) {
        line("obj_setproperty." + std::string(name),
             obj_setprop(c.fd, o.first, o.second, active, 1));
        line("obj_setproperty." + std::string(name) + ".any",
             obj_setprop(c.fd, o.first, DRM_MODE_OBJECT_ANY, active, 1));
        line("obj_setproperty." + std::string(name) + ".as_crtc",
             obj_setprop(c.fd, o.first, DRM_MODE_OBJECT_CRTC, active, 1));
        line("obj_getproperties." + std::string(name), obj_getprops(c.fd, o.first, o.second));
        line("obj_getproperties." + std::string(name) + ".as_crtc",
             obj_getprops(c.fd, o.first, DRM_MODE_OBJECT_CRTC));
    }
    line("obj_setproperty.crtc.any", obj_setprop(c.fd, c.crtc, DRM_MODE_OBJECT_ANY, active, 0));
    drmModeDestroyPropertyBlob(c.fd, blob);
    drop(c.fd, d);
}

// GETFB and GETFB2 hand out a new handle on each call, to the master and to root only.
void framebuffer_handles(Card &c)
{
    Dumb d = dumb_fb(c.fd, 64, 64);
    // Starts with the handle the buffer already has, so that a call which returned it again would
    // not count as new.
    std::vector<uint32_t> seen = {d.handle};
    const auto fresh = [&](uint32_t h) {
        const bool is_new = h && std::find(seen.begin(), seen.end(), h) == seen.end();
        seen.push_back(h);
        return is_new ? "new handle" : h ? "handle seen before" : "no handle";
    };
    for (int i = 0; i < 2; ++i) {
        drm_mode_fb_cmd f{};
        f.fb_id = d.fb;
        const std::string r = rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB, &f));
        line("getfb.handle." + std::to_string(i), r + " " + fresh(f.handle));
    }
    for (int i = 0; i < 2; ++i) {
        drm_mode_fb_cmd2 f{};
        f.fb_id = d.fb;
        const std::string r = rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_GETFB2, &f));
        char flags[16];
        std::snprintf(flags, sizeof flags, "%#x", f.flags);
        line("getfb2.handle." + std::to_string(i),
             r + " " + fresh(f.handles[0]) + " flags " + flags + " unused planes " +
                 (f.handles[1] || f.pitches[1] || f.offsets[1] || f.modifier[1] ? "set" : "zero"));
    }
    // Each handle given out by the calls above is a reference on the buffer. They are closed one
    // by one here, except the first, which drop destroys.
    for (uint32_t h : seen)
        if (h != d.handle) {
            drm_gem_close g{h, 0};
            raw_ioctl(c.fd, DRM_IOCTL_GEM_CLOSE, &g);
        }
    // A second file is no master; as root it still gets handles, as another user none.
    const int other = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drm_mode_fb_cmd f{};
    f.fb_id = d.fb;
    const std::string r = rc(raw_ioctl(other, DRM_IOCTL_MODE_GETFB, &f));
    line("getfb.not_master.root", r + (f.handle ? " handle" : " no handle"));
    int result[2] = {-1, -1};
    if (::pipe(result) == 0) {
        // With the signal ignored the kernel removes the child by itself. The old handling is put
        // back as soon as the answer has been read.
        const auto old = std::signal(SIGCHLD, SIG_IGN); // the child needs no reaping
        if (::fork() == 0) {
            char answer[64] = "setresuid failed";
            // All three user ids are changed, so the child cannot go back to root. If this fails,
            // the text prepared above is sent in place of the answers.
            if (::setresuid(65534, 65534, 65534) == 0) {
                drm_mode_fb_cmd u{};
                u.fb_id = d.fb;
                drm_mode_fb_cmd2 u2{};
                u2.fb_id = d.fb;
                const std::string a = rc(raw_ioctl(other, DRM_IOCTL_MODE_GETFB, &u));
                const std::string b = rc(raw_ioctl(other, DRM_IOCTL_MODE_GETFB2, &u2));
                std::snprintf(answer, sizeof answer, "getfb %s%s getfb2 %s%s", a.c_str(),
                              u.handle ? " handle" : " no handle", b.c_str(),
                              u2.handles[0] ? " handle" : " no handle");
            }
            (void)!::write(result[1], answer, std::strlen(answer));
            ::_exit(0);
        }
        ::close(result[1]);
        // Waits until the child has written or ended. The parent's own write end is closed by now,
        // so a child that dies without a word gives an empty answer and not a hang.
        char answer[64] = {};
        (void)!::read(result[0], answer, sizeof answer - 1);
        ::close(result[0]);
        std::signal(SIGCHLD, old);
        line("getfb.not_master.other_user", answer);
    }
    ::close(other);
    drop(c.fd, d);
}

std::string blob_answer(int fd, uint64_t id)
{
    // Asked with a length of 0 and no buffer, so only the size comes back. A size equal to that of
    // a mode is named as such, because the id is not to be printed.
    drm_mode_get_blob g{};
    g.blob_id = static_cast<uint32_t>(id);
    const std::string r = rc(raw_ioctl(fd, DRM_IOCTL_MODE_GETPROPBLOB, &g));
    return r + (g.length == sizeof(drm_mode_modeinfo) ? " a mode"
                                                      : " length " + std::to_string(g.length));
}

// A blob a committed state uses lives on after its creator destroys it.
void blobs_in_use(Card &c)
{
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    line("blob.in_use.modeset", rcn(modeset(c, d.fb))); // destroys its MODE_ID blob
    const uint64_t mode = prop_value(c.fd, c.crtc, "MODE_ID");
    line("blob.in_use.after_destroy", blob_answer(c.fd, mode));
    // The id in the CRTC's state is that of a blob its creator has already destroyed. The state
    // still holds it, so reading it and destroying it a second time are two separate questions.
    drm_mode_destroy_blob again{static_cast<uint32_t>(mode)};
    line("blob.in_use.destroy_again", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_DESTROYPROPBLOB, &again)));
    line("blob.in_use.modeset_off", rcn(modeset(c, 0)));

    uint32_t conn = c.conn;
    drm_mode_crtc set = setcrtc_with_mode(c, &conn, d.fb);
    line("blob.setcrtc", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &set)));
    // The legacy call takes the mode by value, yet the CRTC's MODE_ID should name a blob
    // afterwards, one this program never created.
    line("blob.setcrtc.mode_id", blob_answer(c.fd, prop_value(c.fd, c.crtc, "MODE_ID")));
    drm_mode_crtc unset{};
    unset.crtc_id = c.crtc;
    line("blob.setcrtc.off", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETCRTC, &unset)));
    drop(c.fd, d);
}

std::string rectangles(int fd, uint32_t plane)
{
    std::string s;
    for (const char *n :
         {"CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H", "SRC_X", "SRC_Y", "SRC_W", "SRC_H"})
        s += (s.empty() ? "" : " ") + std::to_string(prop_value(fd, plane, n));
    return s;
}

// A legacy SETPLANE that disables a plane clears its rectangles.
void setplane_disable(Card &c)
{
    const uint32_t overlay = overlay_plane(c);
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    if (!overlay || modeset(c, d.fb)) {
        line("setplane.disable", "no overlay plane or no modeset");
        drop(c.fd, d);
        return;
    }
    drm_mode_set_plane sp{};
    sp.plane_id = overlay;
    sp.crtc_id = c.crtc;
    sp.fb_id = d.fb;
    // Every value is different, so a mixed up field would show. If the plane is accepted, the
    // rectangles read 8 16 64 32 262144 131072 4194304 2097152, the last four being 4, 2, 64 and
    // 32 in 16.16 fixed point.
    sp.crtc_x = 8;
    sp.crtc_y = 16;
    sp.crtc_w = 64;
    sp.crtc_h = 32;
    sp.src_x = 4 << 16;
    sp.src_y = 2 << 16;
    sp.src_w = 64 << 16;
    sp.src_h = 32 << 16;
    line("setplane.enable", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPLANE, &sp)));
    line("setplane.enable.rectangles", rectangles(c.fd, overlay));
    // A framebuffer of 0 disables the plane. The other fields keep their values on purpose, so a
    // rectangle read back as 0 was cleared by the kernel and not sent by the caller.
    sp.fb_id = 0;
    line("setplane.disable", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPLANE, &sp)));
    line("setplane.disable.rectangles", rectangles(c.fd, overlay));
    modeset(c, 0);
    drop(c.fd, d);
}

// ---- atomic and legacy commits ------------------------------------------------------------

// Two pages, the second unreadable: arrays placed to end at `edge` make the next element fault.
struct Guarded {
    // Both pointers stay null when the mapping fails, and the destructor then has nothing to
    // unmap.
    uint8_t *base = nullptr;
    uint8_t *edge = nullptr;
    Guarded()
    {
        void *p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base = static_cast<uint8_t *>(p);
        edge = base + 4096;
        ::mprotect(edge, 4096, PROT_NONE);
    }
    ~Guarded()
    {
        if (base)
            ::munmap(base, 8192);
    }
    // `n` values copied to end at the edge; their address.
    template <typename T> uint64_t at_edge(std::initializer_list<T> v)
    {
        // The values are placed so that the last one ends just before the unreadable page: two 32
        // bit values start eight bytes below the edge. Reading one element too many then faults.
        T *out = reinterpret_cast<T *>(edge) - v.size();
        std::copy(v.begin(), v.end(), out);
        return reinterpret_cast<uint64_t>(out);
    }
    // The first unreadable byte, for an array that must not be read at all. A case that answers
    // without EFAULT shows that the kernel did not look at it.
    uint64_t past() const { return reinterpret_cast<uint64_t>(edge); }
};

std::string atomic_raw(int fd, uint32_t flags, uint32_t count, uint64_t objs, uint64_t counts,
                       uint64_t props, uint64_t values, const int32_t *fence = nullptr)
{
    // Fills the ioctl's struct by hand. libdrm builds these arrays itself and always makes them
    // consistent, so it could not send bad pointers or counts that do not match.
    drm_mode_atomic a{};
    a.flags = flags;
    a.count_objs = count;
    a.objs_ptr = objs;
    a.count_props_ptr = counts;
    a.props_ptr = props;
    a.prop_values_ptr = values;
    const std::string r = rc(raw_ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &a));
    return fence ? r + " fence " + std::to_string(*fence) : r; // the fence as the commit left it
}

template <typename T> uint64_t addr(const T *p)
{
    return reinterpret_cast<uint64_t>(p);
}

// The core walks the objects and properties in order and reads each as it comes to it.
void atomic_walk(Card &c)
{
    // Each request has one fault, or an unreadable array that should not matter. The error that
    // comes back tells which the kernel met first: EFAULT for memory, ENOENT for an unknown object
    // or property.
    Guarded g;
    const uint32_t t = DRM_MODE_ATOMIC_TEST_ONLY, active = prop_id(c.fd, c.crtc, "ACTIVE");
    const uint32_t objs[] = {c.crtc, 0}, zero[] = {0, 0}, one[] = {1}, huge[] = {0xffffffff};
    const uint32_t unknown[] = {0x7fff};
    const uint64_t values[] = {0, 0};
    line("atomic.walk.huge_count_objs",
         atomic_raw(c.fd, t, 0xffffffff, addr(objs), addr(zero), g.past(), g.past()));
    line("atomic.walk.count_objs_past_readable",
         atomic_raw(c.fd, t, 0x10000000, g.at_edge<uint32_t>({c.crtc}), g.at_edge<uint32_t>({0}),
                    g.past(), g.past()));
    line("atomic.walk.unreadable_objects", atomic_raw(c.fd, t, 1, g.past(), addr(zero), 0, 0));
    line("atomic.walk.unknown_object_unreadable_counts",
         atomic_raw(c.fd, t, 1, addr(unknown), g.past(), 0, 0));
    line("atomic.walk.unreadable_counts", atomic_raw(c.fd, t, 1, addr(objs), g.past(), 0, 0));
    // The object has no properties, so the kernel has no reason to read the two property arrays,
    // although their addresses are bad.
    line("atomic.walk.no_properties_unreadable_arrays",
         atomic_raw(c.fd, t, 1, addr(objs), addr(zero), g.past(), g.past()));
    line("atomic.walk.unknown_property_unreadable_value",
         atomic_raw(c.fd, t, 1, addr(objs), addr(one), addr(unknown), g.past()));
    line("atomic.walk.unreadable_value",
         atomic_raw(c.fd, t, 1, addr(objs), addr(one), addr(&active), g.past()));
    line("atomic.walk.unreadable_property",
         atomic_raw(c.fd, t, 1, addr(objs), addr(one), g.past(), addr(values)));
    // The count claims 0xffffffff properties but the arrays hold two. The second is unknown, so a
    // walk that checks each as it comes ends there and never leaves the arrays.
    const uint32_t props[] = {active, 0x7fff};
    line("atomic.walk.huge_count_props",
         atomic_raw(c.fd, t, 1, addr(objs), addr(huge), addr(props), addr(values)));
    // Every pointer is bad and the flag is unknown as well, so the answer shows whether the flags
    // are checked before any memory is read.
    line("atomic.walk.unknown_flag_unreadable_arrays",
         atomic_raw(c.fd, 0x8000, 1, g.past(), g.past(), g.past(), g.past()));
    line("atomic.walk.none_unreadable_arrays",
         atomic_raw(c.fd, t, 0, g.past(), g.past(), g.past(), g.past()));
    Dumb d = dumb_fb(c.fd, 64, 64);
    const uint32_t fb_obj[] = {d.fb};
    line("atomic.walk.framebuffer_object", atomic_raw(c.fd, t, 1, addr(fb_obj), addr(zero), 0, 0));
    drop(c.fd, d);
}

// Out-fence pointers read -1 after a refused commit, wherever it was refused.
void refused_fences(Card &c)
{
    Guarded g;
    int32_t fence = 77;
    const uint32_t out = prop_id(c.fd, c.crtc, "OUT_FENCE_PTR");
    const uint32_t active = prop_id(c.fd, c.crtc, "ACTIVE");
    // Two properties are announced, but the values array placed at the edge holds only one. The
    // fence pointer is read and taken first, and reading the value of ACTIVE then fails.
    const uint32_t crtc[] = {c.crtc}, two[] = {2}, props[] = {out, active};
    line("atomic.fence.unreadable_value_after",
         atomic_raw(c.fd, 0, 1, addr(crtc), addr(two), addr(props),
                    g.at_edge<uint64_t>({addr(&fence)}), &fence));
    fence = 77;
    // The CRTC with its fence pointer comes first, and the walk then fails on an object that does
    // not exist. Its property count is 0, so nothing more is needed in the other arrays.
    const uint32_t objs[] = {c.crtc, 0x7fff}, counts[] = {1, 0};
    const uint64_t values[] = {addr(&fence)};
    line("atomic.fence.unknown_object_after",
         atomic_raw(c.fd, 0, 2, addr(objs), addr(counts), addr(&out), addr(values), &fence));
    fence = 77;
    const uint32_t one[] = {1};
    line("atomic.fence.off_crtc",
         atomic_raw(c.fd, 0, 1, addr(crtc), addr(one), addr(&out), addr(values), &fence));
    if (!c.writeback)
        return;
    const uint32_t wb_out = prop_id(c.fd, c.writeback, "WRITEBACK_OUT_FENCE_PTR");
    const uint32_t wb_crtc = prop_id(c.fd, c.writeback, "CRTC_ID");
    const uint32_t wb[] = {c.writeback}, wb_props[] = {wb_out, wb_crtc};
    fence = 77;
    line("atomic.writeback_fence.unreadable_value_after",
         atomic_raw(c.fd, 0, 1, addr(wb), addr(two), addr(wb_props),
                    g.at_edge<uint64_t>({addr(&fence)}), &fence));
    fence = 77;
    line("atomic.writeback_fence.without_fb",
         atomic_raw(c.fd, 0, 1, addr(wb), addr(one), addr(&wb_out), addr(values), &fence));
}

std::string flip(int fd, uint32_t crtc, uint32_t fb, uint32_t flags, uint32_t reserved = 0)
{
    drm_mode_crtc_page_flip f{};
    f.crtc_id = crtc;
    f.fb_id = fb;
    f.flags = flags;
    // The same field carries the target sequence when one of the target flags is set. Without them
    // it has to be 0, which is why a case passes 1 here.
    f.reserved = reserved;
    return rc(raw_ioctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &f));
}

double seconds_since(const timespec &t0)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds and nanoseconds are subtracted separately, and the second difference may be
    // negative: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
    return static_cast<double>(t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9;
}

// A process's answer through a pipe; the process is reaped by the kernel (SIGCHLD ignored).
template <typename Fn> int spawn(Fn fn)
{
    int p[2];
    if (::pipe(p))
        return -1;
    // The child sends whatever fn returns and leaves through _exit, so it neither runs the
    // parent's exit handlers nor flushes its stdio buffer. The parent gets the read end, which
    // answer_of must take and close.
    if (::fork() == 0) {
        ::close(p[0]);
        const std::string answer = fn();
        (void)!::write(p[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(p[1]);
    return p[0];
}

std::string answer_of(int pipe_fd)
{
    char b[128] = {};
    // Blocks until the process has answered or ended, so it also serves to wait for one. A
    // descriptor of -1, from a spawn that could not make its pipe, gives an empty answer.
    if (pipe_fd >= 0) {
        (void)!::read(pipe_fd, b, sizeof b - 1);
        ::close(pipe_fd);
    }
    return b;
}

void page_flips(Card &c)
{
    // These three are refused for their arguments alone, so they run before any modeset. Between
    // them they use an unknown CRTC, both target flags at once, and a sequence without a target
    // flag.
    line("page_flip.target_unknown_crtc",
         flip(c.fd, 0x7fff, 0, DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE));
    line("page_flip.both_targets", flip(c.fd, c.crtc, 0, DRM_MODE_PAGE_FLIP_TARGET));
    line("page_flip.sequence_without_target", flip(c.fd, c.crtc, 0, 0, 1));
    // Two framebuffers, so that each flip has another one to go to than the one a blocked commit
    // is putting on screen.
    Dumb a = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    Dumb b = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    if (modeset(c, a.fb)) {
        line("page_flip", "no modeset");
        drop(c.fd, a);
        drop(c.fd, b);
        return;
    }
    const uint32_t dpms = prop_id(c.fd, c.conn, "DPMS");
    drm_mode_connector_set_property off{DRM_MODE_DPMS_OFF, dpms, c.conn};
    line("page_flip.dpms_off", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPROPERTY, &off)));
    line("page_flip.after_dpms_off", flip(c.fd, c.crtc, b.fb, 0));
    line("page_flip.after_dpms_off.event", flip(c.fd, c.crtc, b.fb, DRM_MODE_PAGE_FLIP_EVENT));
    drm_mode_connector_set_property on{DRM_MODE_DPMS_ON, dpms, c.conn};
    line("page_flip.dpms_on", rc(raw_ioctl(c.fd, DRM_IOCTL_MODE_SETPROPERTY, &on)));

    // A blocking commit waiting for its in-fence holds the CRTC's locks: a flip, or a
    // non-blocking commit, waits for it; a signal ends the wait.
    int tl = ::open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
    if (tl < 0)
        tl = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    const auto old = std::signal(SIGCHLD, SIG_IGN);
    const uint32_t primary = c.primary, fb_prop = prop_id(c.fd, c.primary, "FB_ID");
    const uint32_t in_fence = prop_id(c.fd, c.primary, "IN_FENCE_FD");
    struct Follower {
        const char *name;
        bool atomic, interrupted;
    };
    const Follower followers[] = {{"page_flip.during_blocking_commit", false, false},
                                  {"page_flip.during_blocking_commit.signal", false, true},
                                  {"atomic.nonblock_during_blocking_commit", true, false}};
    // Counts up with the rounds: the fence of round n is due at n, and each round steps the
    // timeline by one. So every new fence is still unsignalled when its round begins.
    uint32_t gate_value = 0;
    for (const Follower &fl : followers) {
        const int gate = sw_fence(tl, ++gate_value, "gate");
        int ready[2] = {-1, -1};
        (void)!::pipe(ready);
        // A separate process, because the commit blocks. It shares the open DRM file with the
        // parent, and the byte it writes first tells the parent that it is running.
        const int committer = spawn([&] {
            (void)!::write(ready[1], ".", 1);
            drmModeAtomicReq *r = drmModeAtomicAlloc();
            drmModeAtomicAddProperty(r, primary, fb_prop, b.fb);
            drmModeAtomicAddProperty(r, primary, in_fence, static_cast<uint64_t>(gate));
            const int ret = drmModeAtomicCommit(c.fd, r, 0, nullptr) ? -errno : 0;
            drmModeAtomicFree(r);
            return rcn(ret);
        });
        ::close(gate);
        ::close(ready[1]);
        // Returns when the committer has written its byte. The pause after it gives that process
        // time to get from there into the wait for its fence.
        char started = 0;
        (void)!::read(ready[0], &started, 1);
        ::close(ready[0]);
        ::usleep(300000); // the commit waits for its fence by now
        // Lets the blocked commit go after 0.7 s, or after a full second in the round with the
        // signal. The alarm there comes at 0.2 s, well before it, so the flip's wait can only have
        // been ended by the signal.
        const int signaller = spawn([&] {
            ::usleep(fl.interrupted ? 1000000 : 700000);
            uint32_t step = 1;
            return rc(::ioctl(tl, kSwSyncInc, &step));
        });
        struct sigaction sa{};
        // No SA_RESTART is set, so an interrupted call is reported instead of being started again.
        // flip goes through raw_ioctl and does not repeat it either.
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        if (fl.interrupted) {
            itimerval t{{0, 0}, {0, 200000}};
            setitimer(ITIMER_REAL, &t, nullptr);
        }
        timespec t0{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        std::string r;
        if (fl.atomic) {
            drmModeAtomicReq *req = drmModeAtomicAlloc();
            drmModeAtomicAddProperty(req, primary, fb_prop, a.fb);
            r = rcn(drmModeAtomicCommit(c.fd, req, DRM_MODE_ATOMIC_NONBLOCK, nullptr) ? -errno : 0);
            drmModeAtomicFree(req);
        } else {
            r = flip(c.fd, c.crtc, a.fb, 0);
        }
        // Measured before anything else is done. A tenth of a second lies well below both ways a
        // wait can end, the alarm at 0.2 s and the fence later still, and far above what an
        // immediate answer takes.
        const double waited = seconds_since(t0);
        itimerval none{};
        setitimer(ITIMER_REAL, &none, nullptr);
        signal(SIGALRM, SIG_DFL);
        line(fl.name, r + (waited > 0.1 ? " after waiting" : " at once"));
        line(std::string(fl.name) + ".commit", answer_of(committer));
        // Its answer is not printed, but it has to be waited for: the next round's fence counts on
        // this round's step having been made.
        answer_of(signaller);
        ::usleep(100000); // the flip is on screen
    }
    std::signal(SIGCHLD, old);
    ::close(tl);
    modeset(c, 0);
    drop(c.fd, a);
    drop(c.fd, b);
}

// A CRTC's legacy cursor: the core's checks before the driver's cursor plane or hooks.
void cursors(Card &c)
{
    for (const unsigned long cmd : {DRM_IOCTL_MODE_CURSOR, DRM_IOCTL_MODE_CURSOR2}) {
        const std::string n = cmd == DRM_IOCTL_MODE_CURSOR ? "cursor" : "cursor2";
        // The struct of the newer call starts with all the fields of the older one, so a single
        // variable serves both requests.
        drm_mode_cursor2 r{};
        r.crtc_id = c.crtc;
        line(n + ".no_flags", rc(raw_ioctl(c.fd, cmd, &r)));
        r.flags = 0x80;
        line(n + ".unknown_flags", rc(raw_ioctl(c.fd, cmd, &r)));
        r.flags = DRM_MODE_CURSOR_MOVE;
        // The flag is a valid one by now, so the CRTC is what is left to refuse.
        r.crtc_id = 0x7fff;
        line(n + ".unknown_crtc", rc(raw_ioctl(c.fd, cmd, &r)));
    }
}

// A commit that passed as a test passes for real: one framebuffer on every plane of a CRTC.
void test_then_commit(Card &c)
{
    Dumb d = dumb_fb(c.fd, c.mode.hdisplay, c.mode.vdisplay);
    if (modeset(c, d.fb)) {
        line("atomic.one_fb_on_every_plane", "no modeset");
        drop(c.fd, d);
        return;
    }
    // Every plane that can be on this CRTC except cursors, which have their own limits on size and
    // format. The primary is in the list too and is left out when the request is built.
    std::vector<uint32_t> planes;
    drmModePlaneRes *pr = drmModeGetPlaneResources(c.fd);
    for (uint32_t i = 0; pr && i < pr->count_planes; ++i) {
        drmModePlane *p = drmModeGetPlane(c.fd, pr->planes[i]);
        if (p && (p->possible_crtcs & (1u << c.crtc_index)) &&
            prop_value(c.fd, p->plane_id, "type") != DRM_PLANE_TYPE_CURSOR)
            planes.push_back(p->plane_id);
        drmModeFreePlane(p);
    }
    drmModeFreePlaneResources(pr);
    const auto request = [&](bool on) {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        for (size_t i = 0; i < planes.size(); ++i) {
            const uint32_t p = planes[i];
            if (p == c.primary) // shows the framebuffer full screen since the modeset
                continue;
            // The planes are moved apart by their index: the one at index 2 shows 64 x 64 pixels
            // at (16, 16). With on false everything becomes 0, which turns the same planes off
            // again.
            const uint64_t x = 8 * i, size = on ? 64 : 0;
            const std::pair<const char *, uint64_t> kv[] = {{"FB_ID", on ? d.fb : 0},
                                                            {"CRTC_ID", on ? c.crtc : 0},
                                                            {"SRC_X", 0},
                                                            {"SRC_Y", 0},
                                                            {"SRC_W", size << 16},
                                                            {"SRC_H", size << 16},
                                                            {"CRTC_X", on ? x : 0},
                                                            {"CRTC_Y", on ? x : 0},
                                                            {"CRTC_W", size},
                                                            {"CRTC_H", size}};
            for (auto &[n, v] : kv)
                drmModeAtomicAddProperty(r, p, prop_id(c.fd, p, n), v);
        }
        return r;
    };
    drmModeAtomicReq *on = request(true);
    // The very same request is tested and then committed. A test changes no state, so both are
    // judged against the same starting point and should give the same answer.
    const int test = drmModeAtomicCommit(c.fd, on, DRM_MODE_ATOMIC_TEST_ONLY, nullptr) ? -errno : 0;
    const int real = drmModeAtomicCommit(c.fd, on, 0, nullptr) ? -errno : 0;
    drmModeAtomicFree(on);
    line("atomic.one_fb_on_every_plane", "test " + rcn(test) + " real " + rcn(real));
    drmModeAtomicReq *off = request(false);
    // Takes the overlays off before the modeset below, which only knows about the primary plane
    // and would leave the others attached to a CRTC that goes off.
    line("atomic.one_fb_on_every_plane.off",
         rcn(drmModeAtomicCommit(c.fd, off, 0, nullptr) ? -errno : 0));
    drmModeAtomicFree(off);
    modeset(c, 0);
    drop(c.fd, d);
}

} // namespace

// The exit status says only whether the cases could run, not whether their answers are right; that
// is judged by comparing the output. The order of the calls is part of the test, since the cases
// share one open file and each expects to find it as master with the CRTC off.
int main()
{
    Card c;
    // Opening the card while nobody else is its master makes this file the master, which the
    // modesetting cases need. With a display server running, that place would be taken.
    c.fd = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (c.fd < 0) {
        line("card.open", err_name(errno));
        return 1;
    }
    // The identity cases come first: setting an interface version changes GET_UNIQUE.
    identity(c);
    // Must come before the cases below, which use the ids it stores, and it sets the client
    // capabilities they depend on.
    if (!find_objects(c)) {
        line("card.objects", "no connected connector with a CRTC and primary plane");
        return 1;
    }
    card_file(c);
    ioctl_sizes(c);
    master(c);
    atomic(c);
    legacy(c);
    signals(c);
    sync_files();
    heaps();
    kernel_log();
    device_files(c);
    auth_and_master(c);
    card_reads(c);
    timeline_close();
    leases(c);
    udev_devices();
    dpms_out_of_range(c);
    sequence_of_inactive_crtc(c);
    objects_without_properties(c);
    framebuffer_handles(c);
    blobs_in_use(c);
    setplane_disable(c);
    atomic_walk(c);
    refused_fences(c);
    page_flips(c);
    cursors(c);
    test_then_commit(c);
    ::close(c.fd);
    return 0;
}
