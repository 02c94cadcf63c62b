// The AEU's video device as the board checks drive it: found by its sysfs name, opened
// read-write and non-blocking, V4L2 calls through the uAPI header, dma-bufs from the
// system heap, and a job run as the products run one.
#pragma once

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/mman.h>

#include <cstring>
#include <ostream>
#include <dirent.h>
#include <string>
#include <vector>

#include "support/knob.h"
#include "../kernel/helpers.h"

namespace aeutest
{

using simtest::read_file;
using simtest::write_file;

// Both control ids lie in the class kCtrlClass: 0x981901 with its low 16 bits cleared is 0x980000,
// which set_modifier passes as ctrl_class beside the id.
constexpr uint32_t kCidTransLen = 0x981900, kCidModifier = 0x981901, kCtrlClass = 0x980000;
// The last three are single bits that do not overlap kAfbc16, so they can be ORed into it: kAfbc16
// | kYtr is 0x0800000000000011.
constexpr uint64_t kAfbc16 = 0x0800000000000001ull, kYtr = 0x10, kSplit = 0x20, kTiled = 0x100;
// The trailing slash is needed because Knob appends the bare knob name.
inline const std::string kKnobs = "/sys/kernel/debug/simboard/aeu/";

// Needs at least four characters, the first in the lowest byte: "RA24" gives 0x34324152.
constexpr uint32_t fc(const char *s)
{
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// The entry of /sys/class/video4linux whose name's first word is "zelvan-aeu".
inline std::string find_entry()
{
    DIR *d = ::opendir("/sys/class/video4linux");
    if (!d)
        return {};
    // Stays empty when no entry matches, the same result as for a directory that cannot be opened,
    // so callers have one failure value to test.
    std::string found;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string name = read_file(std::string("/sys/class/video4linux/") + e->d_name + "/name");
        // The cut at a space or newline drops the rest of the line, so "zelvan-aeu\n" matches and
        // "zelvan-aeu2\n" does not. Without either character find_first_of gives npos and the
        // whole text is compared.
        if (name.substr(0, name.find_first_of(" \n")) == "zelvan-aeu") {
            // Copied into a string because the dirent belongs to the stream that closedir ends.
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Looks the entry up on each call; a path kept across an unload and reload may name an entry that
// no longer exists. The "device" link leads to the parent device, whose runtime PM is read.
inline std::string power_dir()
{
    return "/sys/class/video4linux/" + find_entry() + "/device/power/";
}

inline int number(const std::string &path)
{
    // -1 stands for text that does not start with a number, empty text included, so a caller
    // expecting a count or a delay can tell failure from 0.
    int v = -1;
    return std::sscanf(read_file(path).c_str(), "%d", &v) == 1 ? v : -1;
}
inline std::string word(const std::string &path)
{
    const std::string t = read_file(path);
    // Cuts at the newline only, so spaces within the first line are kept.
    return t.substr(0, t.find('\n'));
}

// A dma-buf of the system heap with its mapping.
struct DmaBuf {
    int fd = -1;
    size_t size = 0;
    uint8_t *map = nullptr;

    // Reports failure through the fields alone: fd stays -1 if the heap or the allocation fails,
    // and map stays null if only the mapping does.
    explicit DmaBuf(size_t n) : size(n)
    {
        const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
        fd = heap >= 0 ? simtest::heap_alloc(heap, n) : -1;
        // The buffer has its own descriptor, so the heap's is needed only for the allocation.
        if (heap >= 0)
            ::close(heap);
        if (fd >= 0) {
            void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            // mmap reports failure as MAP_FAILED, not null; turning it into null lets the
            // destructor test map alone.
            map = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        }
    }
    ~DmaBuf()
    {
        if (map)
            ::munmap(map, size);
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would unmap and close the same buffer twice.
    DmaBuf(const DmaBuf &) = delete;
    DmaBuf &operator=(const DmaBuf &) = delete;
    // Drops the descriptor while map stays usable, since a mapping holds its own reference to the
    // buffer. Setting fd to -1 keeps the destructor from closing a number that may have been
    // reused.
    void close_fd()
    {
        ::close(fd);
        fd = -1;
    }
};

// One open of the device.
struct Dev {
    int fd = -1;

    Dev()
    {
        const std::string e = find_entry();
        // O_NONBLOCK makes a DQBUF with nothing finished return EAGAIN instead of blocking. With
        // no entry found, fd is -1 and the caller has to check it.
        fd = e.empty() ? -1 : ::open(("/dev/" + e).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Dev()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Dev(const Dev &) = delete;
    Dev &operator=(const Dev &) = delete;

    // 0 or the errno of the call.
    int call(unsigned long req, void *arg) const { return ::ioctl(fd, req, arg) == 0 ? 0 : errno; }

    int set_modifier(uint64_t m) const
    {
        v4l2_ext_control c{};
        c.id = kCidModifier;
        c.value64 = static_cast<int64_t>(m);
        v4l2_ext_controls cs{};
        cs.ctrl_class = kCtrlClass;
        cs.count = 1;
        cs.controls = &c;
        return call(VIDIOC_S_EXT_CTRLS, &cs);
    }

    // Source format: single-planar for one plane, else multi-planar (num_planes left 0).
    int set_source(uint32_t fourcc, uint32_t w, uint32_t h, const std::vector<uint32_t> &bpl,
                   const std::vector<uint32_t> &size, v4l2_format *back = nullptr) const
    {
        // bpl and size run in parallel and need equal lengths, at most VIDEO_MAX_PLANES. The
        // length of bpl picks the buffer type, by the same test as output_type, so later calls on
        // the queue must use that function's answer for the same plane count.
        v4l2_format f{};
        if (bpl.size() == 1) {
            f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            f.fmt.pix = {};
            f.fmt.pix.width = w;
            f.fmt.pix.height = h;
            f.fmt.pix.pixelformat = fourcc;
            f.fmt.pix.bytesperline = bpl[0];
            f.fmt.pix.sizeimage = size[0];
        } else {
            f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
            f.fmt.pix_mp.width = w;
            f.fmt.pix_mp.height = h;
            f.fmt.pix_mp.pixelformat = fourcc;
            for (size_t i = 0; i < bpl.size(); ++i) {
                f.fmt.pix_mp.plane_fmt[i].bytesperline = bpl[i];
                f.fmt.pix_mp.plane_fmt[i].sizeimage = size[i];
            }
        }
        const int r = call(VIDIOC_S_FMT, &f);
        // Filled whether or not the ioctl succeeded, so look at the result before reading adjusted
        // values from it.
        if (back)
            *back = f;
        return r;
    }
    int set_destination(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t size,
                        uint32_t bpl = 0, v4l2_format *back = nullptr) const
    {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        f.fmt.pix.pixelformat = fourcc;
        // With the default of 0 the request names no stride and leaves the choice to the driver.
        f.fmt.pix.bytesperline = bpl;
        f.fmt.pix.sizeimage = size;
        const int r = call(VIDIOC_S_FMT, &f);
        if (back)
            *back = f;
        return r;
    }
    int reqbufs(uint32_t type, uint32_t count, uint32_t *granted = nullptr,
                uint32_t memory = V4L2_MEMORY_DMABUF) const
    {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = type;
        r.memory = memory;
        const int e = call(VIDIOC_REQBUFS, &r);
        // The driver may change the count, so a caller that depends on an exact number should read
        // this.
        if (granted)
            *granted = r.count;
        return e;
    }
    int stream(uint32_t type, bool on) const
    {
        return call(on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }

    struct Planes {
        std::vector<int> fd;
        // offset may be empty, which means 0 for each plane; otherwise it needs one entry per fd,
        // as size does.
        std::vector<uint32_t> size, offset;
    };
    // QBUF (or DQBUF) of buffer `index`; `b` gets what the driver handed back.
    int queue(unsigned long req, uint32_t type, uint32_t index, const Planes &p,
              v4l2_buffer *back = nullptr, std::vector<v4l2_plane> *planes_back = nullptr) const
    {
        v4l2_buffer b{};
        std::vector<v4l2_plane> pl(VIDEO_MAX_PLANES);
        b.type = type;
        b.memory = V4L2_MEMORY_DMABUF;
        b.index = index;
        if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
            // For multi-planar buffers length counts planes; in the single-planar branch below it
            // is a size in bytes.
            b.length = static_cast<uint32_t>(p.fd.size());
            b.m.planes = pl.data();
            for (size_t i = 0; i < p.fd.size(); ++i) {
                pl[i].m.fd = p.fd[i];
                pl[i].length = pl[i].bytesused = p.size[i];
                pl[i].data_offset = p.offset.empty() ? 0 : p.offset[i];
            }
        } else if (!p.fd.empty()) {
            b.m.fd = p.fd[0];
            b.length = b.bytesused = p.size[0];
        }
        const int r = call(req, &b);
        // In a multi-planar record m.planes refers to this call's own vector, so take plane data
        // from planes_back.
        if (back)
            *back = b;
        if (planes_back)
            *planes_back = pl;
        return r;
    }

    bool readable(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        // Needs POLLIN itself: an error event such as POLLERR also wakes poll, but gives false.
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
    }

    // What poll and select report, which must agree: readable (a capture buffer done) and
    // an exceptional condition (an event pending); after waiting up to 5 s for what
    // `wait_for` names (what the board sent may still be on its way).
    struct Readiness {
        bool in = false, pri = false;
        // EXPECT_EQ in readiness() compares with this and prints both sides through PrintTo.
        bool operator==(const Readiness &) const = default;
        friend void PrintTo(const Readiness &r, std::ostream *os)
        {
            *os << (r.in ? "POLLIN" : "no POLLIN") << ", " << (r.pri ? "POLLPRI" : "no POLLPRI");
        }
    };
    Readiness readiness() const { return readiness(Readiness{false, false}); }
    Readiness readiness(Readiness wait_for) const
    {
        // Zero when nothing is waited for; the loop is then skipped and the state is sampled at
        // once.
        const short want = static_cast<short>((wait_for.in ? POLLIN : 0) | (wait_for.pri ? POLLPRI : 0));
        for (int waited = 0; want && waited < 5000; waited += 10) {
            pollfd w{fd, want, 0};
            // Both bits must show in the same poll when both are wanted; a failing poll ends the
            // wait too.
            if (::poll(&w, 1, 10) < 0 || (w.revents & want) == want)
                break;
        }
        // Samples both conditions afresh with no timeout, whatever was waited for, so an
        // unexpected one is reported as well.
        pollfd p{fd, POLLIN | POLLPRI, 0};
        EXPECT_GE(::poll(&p, 1, 0), 0);
        const Readiness polled{(p.revents & POLLIN) != 0, (p.revents & POLLPRI) != 0};
        fd_set r, x;
        FD_ZERO(&r);
        FD_ZERO(&x);
        FD_SET(fd, &r);
        FD_SET(fd, &x);
        // A zero timeout makes select return at once, so it samples close to the same moment as
        // the poll above.
        timeval now{};
        EXPECT_GE(::select(fd + 1, &r, nullptr, &x, &now), 0);
        const Readiness selected{FD_ISSET(fd, &r) != 0, FD_ISSET(fd, &x) != 0};
        EXPECT_EQ(polled, selected) << "poll and select disagree";
        return polled;
    }
};

inline uint32_t output_type(size_t planes)
{
    // Has to split the cases as set_source does: only exactly one plane is single-planar.
    return planes == 1 ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

// A knob of the AEU set for one scope.
struct Knob : selftest::Knob {
    Knob(const std::string &name, const std::string &value) : selftest::Knob(kKnobs + name, value)
    {
        // Not fatal: a knob that could not be set marks the test failed, but its body goes on.
        EXPECT_TRUE(ok()) << name;
    }
};

} // namespace aeutest
