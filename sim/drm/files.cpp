// The driver's debugfs and sysfs files, the board's knobs and commit log, and the Device
// and File entry points the frame calls.
#include "driver.h"

#include <drm.h>
#include <drm_fourcc.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace simdrm
{

namespace
{

constexpr size_t kLogLimit = 4096; // commits kept in the log

// Strips blanks, tabs, newlines and NUL bytes from the end, but only blanks and tabs from the
// front, so a leading newline stays and makes the caller's comparison or number parse fail. Text
// of blanks alone comes back empty.
std::string trim(std::string_view s)
{
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return std::string(s);
}

// Reads one whole number, decimal or with a 0x prefix, and fails on empty text, trailing
// characters or a value outside T. from_chars takes no plus sign, and takes a minus only for
// signed T, so "-1" is refused for an unsigned field.
template <typename T> bool parse_num(std::string_view text, T &out)
{
    const std::string s = trim(text);
    if (s.empty())
        return false;
    const char *b = s.data(), *e = s.data() + s.size();
    int base = 10;
    // The size test keeps a bare "0x" on the decimal path, where parsing stops at the x and the
    // text is refused. "0x1F" skips two characters and gives 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        b += 2;
        base = 16;
    }
    auto r = std::from_chars(b, e, out, base);
    // Both tests are needed: ec catches overflow and text without digits, while ptr catches
    // leftovers, as in "12ab", which parses as 12 but stops before the a.
    return r.ec == std::errc() && r.ptr == e;
}

// "N [ERRNO]": `err` keeps its default when no errno is given.
template <typename T> bool parse_num_errno(std::string_view text, T &out, int &err)
{
    // Trimming first means that a newline or blank after N is not taken for the separator before
    // the errno.
    const std::string s = trim(text);
    const size_t sp = s.find(' ');
    // Without a blank, sp is npos and substr takes the whole text. "3 12" splits into 3 and 12. On
    // a bad errno, out has already been written, so callers parse into locals and store them only
    // on success.
    if (!parse_num(std::string_view(s).substr(0, sp), out))
        return false;
    return sp == std::string::npos || parse_num(std::string_view(s).substr(sp + 1), err);
}

// Table-driven CRC-32 over reflected bits. The value is inverted on entry and exit, so a result
// can be passed back in to continue the sum: start with 0, and feeding a buffer in pieces gives
// the same CRC as feeding it at once. crc_read relies on this, pixel by pixel.
uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    // Built on the first call and shared from then on; initialisation of a local static is
    // thread-safe.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The lowest byte is the first character: 0x34325258 gives 58 52 32 34, which is "XR24". Bytes are
// copied as they are, printable or not.
std::string fourcc_text(uint32_t f)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(f >> (8 * i));
    return s;
}

// Wraps a getter and an optional setter as a file whose read cannot fail or block. The getter runs
// afresh at each read, and the wrapper takes no lock, so each callback must take the device lock
// for the state it touches. Without a setter the node gets an empty write function.
FileNode value_file(std::string path, std::function<std::string()> get,
                    std::function<int(std::string_view)> set = nullptr)
{
    return FileNode{std::move(path),
                    [get = std::move(get)](std::string &out, bool) {
                        out = get();
                        return 0;
                    },
                    std::move(set)};
}

} // namespace

// Takes no lock itself, while the commit_log file reads and clears the same list under the device
// lock, so the caller must hold it. Once the limit is passed, the oldest entry goes.
void Device::Impl::log_commit(std::string entry)
{
    commit_log.push_back(std::move(entry));
    if (commit_log.size() > kLogLimit)
        commit_log.erase(commit_log.begin());
}

// Waits for the next frame of a CRTC, composes that frame again in software and prints its number
// with two CRCs. Returns -EINVAL while no CRC source is set, and -EIO if the CRTC is off or the
// device stops. A nonblocking read does not get a line: it ends in -EAGAIN once a source is set.
int Device::Impl::crc_read(uint32_t c, std::string &out, bool nonblock)
{
    Held held(*this);
    auto &lk = held.lk;
    // The reference is used again after the wait, during which the lock is free, so hw must not be
    // resized while a reader sleeps.
    CrtcHw &h = hw[c];
    if (h.crc_source.empty())
        return -EINVAL;
    if (!h.active)
        return nonblock ? -EAGAIN : -EIO;
    if (nonblock)
        return -EAGAIN;
    // One line per frame: the first frame after the read started.
    const uint64_t want = h.seq + 1;
    // Counted around the wait only, under the lock on both sides, so the counter covers exactly
    // the readers that are asleep or waking here.
    ++blocking_waiters;
    // The wait gives up the lock, which lets commits and frames go on. The condition also covers
    // shutdown and switching the CRTC off, since either could mean that the wanted frame does not
    // come.
    cv.wait(lk, [&] { return stopping || !h.active || h.seq >= want; });
    --blocking_waiters;
    if (!h.active || stopping)
        return -EIO;
    // Read again instead of using want, because more than one frame may have passed before this
    // thread got the lock back. With seq 10 at the start, want is 11, but the line may report 12.
    // The state taken next belongs to this same moment.
    const uint64_t frame = h.seq;
    StatePtr shown = h.shown;
    drm_mode_modeinfo m{};
    std::vector<Layer> layers;
    Frame f;
    const bool ok = mode_of(*shown, c, m) && layers_of(*shown, c, layers);
    const FrameSettings settings = frame_settings(*shown, c);
    // Both sums start at 0 and stay 0 if the state has no mode, its layers cannot be gathered or
    // composing fails; the read still succeeds with a line for the frame.
    uint32_t rg = 0, b = 0;
    if (ok && compose(m.hdisplay, m.vdisplay, layers, f, settings))
        for (const Rgba16 &p : f.pixels) {
            // Each 16-bit channel goes in high byte first, whatever the host's byte order: 0x1234
            // is fed as 12 then 34. Red and green share the first CRC and blue has the second, so
            // the order of bytes and pixels is part of the result.
            const uint8_t x[4] = {static_cast<uint8_t>(p.r >> 8), static_cast<uint8_t>(p.r),
                                  static_cast<uint8_t>(p.g >> 8), static_cast<uint8_t>(p.g)};
            const uint8_t y[2] = {static_cast<uint8_t>(p.b >> 8), static_cast<uint8_t>(p.b)};
            rg = crc32(rg, x, 4);
            b = crc32(b, y, 2);
        }
    char line[64];
    // The frame number is cut to 32 bits and padded to ten columns, so 255 prints as six blanks
    // and 0xff. A line is 33 characters, well within the buffer.
    std::snprintf(line, sizeof line, "%#10x 0x%08x 0x%08x\n", static_cast<unsigned>(frame), rg, b);
    out = line;
    return 0;
}

// Prints planes, CRTCs and connectors from the state in sw, whereas register_text reads the state
// each CRTC shows, so the two can differ. It takes the device lock itself and must be called
// without it.
std::string Device::Impl::state_text()
{
    Held lk(*this);
    std::ostringstream o;
    const State &s = *sw;
    for (uint32_t i = 0; i < plane_obj.size(); ++i) {
        const Object &p = plane(i);
        o << "plane[" << p.id << "]: plane-" << i << "\n";
        // A negative index means that the plane is bound to no CRTC, which prints as (null).
        const int c = crtc_index_of(s.get(p, K_CRTC_ID));
        o << "\tcrtc=" << (c >= 0 ? "crtc-" + std::to_string(c) : "(null)") << "\n";
        const auto fb = s.fb(s.get(p, K_FB_ID));
        o << "\tfb=" << (fb ? fb->id : 0) << "\n";
        // A plane without a framebuffer prints fb=0 and no format or size. std::dec after the
        // modifier matters: hex sticks to the stream and would turn the numbers that follow into
        // hex.
        if (fb)
            o << "\t\tformat=" << fourcc_text(fb->fourcc) << " modifier=0x" << std::hex
              << fb->modifier << std::dec << "\n\t\tsize=" << fb->width << "x" << fb->height
              << "\n";
        // Properties are held as unsigned 64-bit values, so the position is cast back to a signed
        // 32-bit number; a plane 16 pixels off the left edge prints -16.
        o << "\tcrtc-pos=" << s.get(p, K_CRTC_W) << "x" << s.get(p, K_CRTC_H) << "+"
          << static_cast<int32_t>(s.get(p, K_CRTC_X)) << "+"
          << static_cast<int32_t>(s.get(p, K_CRTC_Y)) << "\n";
        // Source coordinates are 16.16 fixed point. The shift keeps whole pixels and drops the
        // fraction: 0x07800000 prints as 1920.
        o << "\tsrc-pos=" << (s.get(p, K_SRC_W) >> 16) << "x" << (s.get(p, K_SRC_H) >> 16) << "+"
          << (s.get(p, K_SRC_X) >> 16) << "+" << (s.get(p, K_SRC_Y) >> 16) << "\n";
        o << "\trotation=" << s.get(p, K_ROTATION) << "\n\tzpos=" << s.get(p, K_ZPOS)
          << "\n\talpha=" << s.get(p, K_ALPHA) << "\n\tpixel-blend-mode=" << s.get(p, K_BLEND)
          << "\n";
    }
    for (uint32_t c = 0; c < crtc_obj.size(); ++c) {
        const Object &co = crtc(c);
        drm_mode_modeinfo m{};
        const bool enabled = mode_of(s, c, m);
        o << "crtc[" << co.id << "]: crtc-" << c << "\n\tenable=" << enabled
          << "\n\tactive=" << s.get(co, K_ACTIVE) << "\n";
        // m is filled only when mode_of succeeds, so a CRTC without a mode prints its enable and
        // active lines alone.
        if (enabled)
            o << "\tmode: \"" << m.name << "\": " << m.vrefresh << " " << m.clock << " "
              << m.hdisplay << " " << m.hsync_start << " " << m.hsync_end << " " << m.htotal << " "
              << m.vdisplay << " " << m.vsync_start << " " << m.vsync_end << " " << m.vtotal
              << " 0x" << std::hex << m.type << " 0x" << m.flags << std::dec << "\n";
    }
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        const Object &n = conn(i);
        const int c = crtc_index_of(s.get(n, K_CONN_CRTC_ID));
        o << "connector[" << n.id << "]: " << connector_name(i)
          << "\n\tcrtc=" << (c >= 0 ? "crtc-" + std::to_string(c) : "(null)") << "\n";
    }
    return o.str();
}

// Prints register-like lines from the state each CRTC currently shows, with the layers grouped
// under the CRTC they are bound to. Like state_text, it takes the lock itself.
std::string Device::Impl::register_text()
{
    Held lk(*this);
    std::ostringstream o;
    char line[96];
    // Values are cut to their low 32 bits, and all lines share the one buffer, which is copied to
    // the stream before the next use.
    const auto reg = [&](const std::string &name, uint64_t v) {
        std::snprintf(line, sizeof line, "%s: 0x%08x\n", name.c_str(), static_cast<unsigned>(v));
        o << line;
    };
    for (uint32_t c = 0; c < hw.size(); ++c) {
        const State &s = *hw[c].shown;
        drm_mode_modeinfo m{};
        const bool en = mode_of(s, c, m);
        const std::string p = "CRTC" + std::to_string(c) + "_";
        reg(p + "CONTROL", hw[c].active);
        // Width sits in the upper half and height in the lower: 1920x1080 gives 0x07800438.
        // Without a mode the size reads 0.
        reg(p + "SIZE", en ? (uint32_t{m.hdisplay} << 16 | m.vdisplay) : 0);
        for (uint32_t i = 0; i < plane_obj.size(); ++i) {
            const Object &pl = plane(i);
            // The test uses the shown state, so a layer moves to its new CRTC's group only once
            // that CRTC shows the change.
            if (s.get(pl, K_CRTC_ID) != crtc(c).id)
                continue;
            const auto fb = s.fb(s.get(pl, K_FB_ID));
            const std::string q = "LAYER" + std::to_string(i) + "_";
            reg(q + "CONTROL", 1);
            reg(q + "FORMAT", fb ? fb->fourcc : 0);
            reg(q + "SIZE", (s.get(pl, K_CRTC_W) << 16) | s.get(pl, K_CRTC_H));
            // The masks keep each coordinate in its own 16 bits. Without them a y of -1 would set
            // all the upper bits and wipe out x; with them it reads 0xffff in the lower half.
            reg(q + "OFFSET",
                ((s.get(pl, K_CRTC_X) & 0xffff) << 16) | (s.get(pl, K_CRTC_Y) & 0xffff));
        }
    }
    return o.str();
}

// Builds the file list without locking; the callbacks lock when they run. They hold a plain
// pointer to this Impl and references to its fields, so the nodes must not be used after the
// device is gone.
std::vector<FileNode> Device::Impl::debugfs_files()
{
    std::vector<FileNode> v;
    const std::string dir = "/sys/kernel/debug/dri/" + std::to_string(minor) + "/";
    // Makes a 0/1 file for one element of a flag vector. It keeps the vector and an index because
    // an element of vector<bool> is a proxy, not a bool that can be referred to. The vector must
    // therefore keep at least this many elements.
    const auto switch_file = [this](std::string path, std::vector<bool> &flags, size_t i,
                                    bool supported) {
        return value_file(
            std::move(path),
            [this, &flags, i] {
                Held lk(*this);
                return std::string(flags[i] ? "1\n" : "0\n");
            },
            [this, &flags, i, supported](std::string_view d) {
                unsigned x = 0;
                // Writing 0 is accepted even where the board lacks the feature; only switching it
                // on is refused there.
                if (!parse_num(d, x) || x > 1 || (x && !supported))
                    return -EINVAL;
                Held lk(*this);
                flags[i] = x;
                return 0;
            });
    };
    for (size_t i = 0; i < board.planes.size(); ++i)
        v.push_back(switch_file(dir + "plane-" + std::to_string(i) + "/force_layer_split",
                                layer_split, i, board.planes[i].layer_split));
    // The file name counts from 1 while the flag and the board entry count from 0, so Writeback-1
    // controls CRTC 0.
    for (size_t c = 0; c < scaling_split.size(); ++c)
        v.push_back(switch_file(dir + "Writeback-" + std::to_string(c + 1) + "/force_scaling_split",
                                scaling_split, c, board.crtcs[c].scaling_split));
    for (uint32_t c = 0; c < hw.size(); ++c) {
        const std::string crc = dir + "crtc-" + std::to_string(c) + "/crc/";
        v.push_back(value_file(
            crc + "control",
            [this, c] {
                Held lk(*this);
                return (hw[c].crc_source.empty() ? std::string("none") : hw[c].crc_source) + "\n";
            },
            [this, c](std::string_view d) {
                const std::string src = trim(d);
                // "none" and an empty write both store an empty source, which is the value
                // crc_read refuses with -EINVAL. Only "auto" turns the CRCs on.
                if (src != "auto" && src != "none" && src != "")
                    return -EINVAL;
                Held lk(*this);
                hw[c].crc_source = src == "auto" ? src : "";
                return 0;
            }));
        // Built directly, not through value_file, because this read can block or fail and needs
        // the nonblock argument that value_file drops.
        v.push_back(FileNode{
            crc + "data",
            [this, c](std::string &out, bool nonblock) { return crc_read(c, out, nonblock); },
            nullptr});
    }
    v.push_back(value_file(dir + "rotmem_size",
                           [this] { return std::to_string(board.rotmem_size) + "\n"; }));
    v.push_back(value_file(dir + "mirvek_atu_status", [this] {
        Held lk(*this);
        std::string s;
        for (uint32_t c = 0; c < hw.size(); ++c)
            s += "atu" + std::to_string(c) + ": idle\n";
        return s;
    }));
    v.push_back(value_file(dir + "name", [this] {
        // The driver, its device and the unique names of the master and the device.
        Held lk(*this);
        std::string s = board.driver_name + " dev=" + board.bus_id;
        if (master && master->unique_set)
            s += " master=" + board.bus_id;
        return s + " unique=" + board.bus_id + "\n";
    }));
    v.push_back(value_file(dir + "state", [this] { return state_text(); }));
    v.push_back(
        value_file("/sys/kernel/debug/mirvek/register", [this] { return register_text(); }));
    v.push_back(
        value_file("/sys/kernel/debug/zelvandp/reg/registers", [this] { return register_text(); }));
    return v;
}

// Builds the files that inject faults and change connectors. Setters check and parse the text
// before taking the lock and storing, so a refused write leaves the knob as it was.
std::vector<FileNode> Device::Impl::knob_files()
{
    std::vector<FileNode> v;
    const std::string dir = "/sys/kernel/debug/simboard/card" + std::to_string(minor) + "/";
    // The text is parsed in the field's own type, so a value that does not fit is refused, not
    // cut. The field is held by reference and must live as long as the node.
    const auto number = [this](std::string path, auto &field) {
        using T = std::remove_reference_t<decltype(field)>;
        return value_file(
            std::move(path),
            [this, &field] {
                Held lk(*this);
                return std::to_string(field) + "\n";
            },
            [this, &field](std::string_view d) {
                T x{};
                if (!parse_num(d, x))
                    return -EINVAL;
                Held lk(*this);
                field = x;
                return 0;
            });
    };
    v.push_back(value_file(
        dir + "fail_next_commit",
        [this] {
            Held lk(*this);
            return std::to_string(knobs.fail_next_commit) + "\n";
        },
        [this](std::string_view d) {
            int e = 0;
            if (!parse_num(d, e))
                return -EINVAL;
            Held lk(*this);
            // The errno is kept positive whichever sign is written: both "22" and "-22" store 22.
            knobs.fail_next_commit = e < 0 ? -e : e;
            return 0;
        }));
    v.push_back(number(dir + "drop_flip_events", knobs.drop_flip_events));
    v.push_back(number(dir + "flip_timestamp_shift_us", knobs.flip_shift_us));
    v.push_back(number(dir + "writeback_fence_delay_us", knobs.wb_fence_delay_us));
    // A 0/1 switch; `changed` runs (lock held) after each write.
    const auto flag = [this](std::string path, bool &field, std::function<void()> changed) {
        return value_file(
            std::move(path),
            [this, &field] {
                Held lk(*this);
                return std::string(field ? "1\n" : "0\n");
            },
            [this, &field, changed](std::string_view d) {
                unsigned x = 0;
                if (!parse_num(d, x) || x > 1)
                    return -EINVAL;
                Held lk(*this);
                field = x;
                // The callback comes after the new value is stored, so it can read the field. It
                // must not create a Held of its own, because the mutex is not recursive.
                if (changed)
                    changed();
                return 0;
            });
    };
    v.push_back(flag(dir + "writeback_fence_never", knobs.wb_fence_never, nullptr));
    v.push_back(flag(dir + "ignore_in_fence_fd", knobs.ignore_in_fences, nullptr));
    v.push_back(flag(dir + "accept_corrupt_modes", knobs.accept_corrupt_modes, nullptr));
    v.push_back(value_file(
        dir + "refuse_client_cap",
        [this] {
            Held lk(*this);
            return std::to_string(knobs.refuse_cap) + " " + std::to_string(knobs.refuse_cap_errno) +
                   "\n";
        },
        [this](std::string_view d) {
            uint64_t cap = 0;
            // The default when only the capability is written: "3" refuses with EINVAL, and "3 95"
            // stores 95 instead.
            int e = EINVAL;
            if (!parse_num_errno(d, cap, e))
                return -EINVAL;
            Held lk(*this);
            knobs.refuse_cap = cap;
            knobs.refuse_cap_errno = e < 0 ? -e : e;
            return 0;
        }));
    // Rewrites the contents of each plane's format blob in place as soon as the knob changes. The
    // blob ids stay the same, so properties that name them need no update.
    v.push_back(flag(dir + "corrupt_in_formats", knobs.corrupt_in_formats, [this] {
        for (size_t i = 0; i < board.planes.size(); ++i)
            driver_blobs[in_formats_blob[i]]->data =
                in_formats_data(board.planes[i], knobs.corrupt_in_formats);
    }));
    v.push_back(value_file(
        dir + "fail_create_blob",
        [this] {
            Held lk(*this);
            return std::to_string(knobs.fail_blob_nth) + " " +
                   std::to_string(knobs.fail_blob_errno) + "\n";
        },
        [this](std::string_view d) {
            uint32_t nth = 0;
            // A write of "2" stores ENOMEM with the count 2; "2 28" replaces the errno with 28.
            int e = ENOMEM;
            if (!parse_num_errno(d, nth, e))
                return -EINVAL;
            Held lk(*this);
            knobs.fail_blob_nth = nth;
            knobs.fail_blob_errno = e < 0 ? -e : e;
            return 0;
        }));
    v.push_back(value_file(
        dir + "writeback_formats_size",
        [this] {
            Held lk(*this);
            return std::to_string(knobs.wb_formats_size) + "\n";
        },
        [this](std::string_view d) {
            int64_t n = 0;
            // -1 is the lowest value accepted.
            if (!parse_num(d, n) || n < -1)
                return -EINVAL;
            Held lk(*this);
            // Stored before the blobs are rebuilt, since wb_formats_data is passed only the
            // connector index. Connectors with blob id 0 have no such blob and are passed over.
            knobs.wb_formats_size = n;
            for (uint32_t i = 0; i < conns.size(); ++i)
                if (wb_formats_blob[i])
                    driver_blobs[wb_formats_blob[i]]->data = wb_formats_data(i);
            return 0;
        }));
    // Faults of the pixel pipeline.
    v.push_back(flag(dir + "rotate_clockwise", knobs.faults.rotate_clockwise, nullptr));
    v.push_back(flag(dir + "ignore_src_x", knobs.faults.ignore_src_x, nullptr));
    v.push_back(flag(dir + "bleed_past_destination", knobs.faults.bleed, nullptr));
    v.push_back(flag(dir + "skip_degamma", knobs.faults.skip_degamma, nullptr));
    v.push_back(flag(dir + "grey_background", knobs.faults.grey_background, nullptr));
    v.push_back(flag(dir + "refuse_xr", knobs.refuse_xr, nullptr));
    // Reading joins the entries and leaves them in place; a write of any text empties the log.
    v.push_back(FileNode{dir + "commit_log",
                         [this](std::string &out, bool) {
                             Held lk(*this);
                             out.clear();
                             for (auto &e : commit_log)
                                 out += e;
                             return 0;
                         },
                         [this](std::string_view) {
                             Held lk(*this);
                             commit_log.clear();
                             return 0;
                         }});
    // Writeback connectors, which have a CRTC index of 0 or more here, get no status or EDID knob.
    for (uint32_t i = 0; i < conns.size(); ++i) {
        if (conn_wb_crtc[i] >= 0)
            continue;
        const std::string cdir = dir + "connector/" + connector_name(i) + "/";
        v.push_back(value_file(
            cdir + "status",
            [this, i] {
                Held lk(*this);
                return std::string(conn_hw[i].physical ? "connected\n" : "disconnected\n");
            },
            [this, i](std::string_view d) {
                const std::string s = trim(d);
                if (s != "connected" && s != "disconnected")
                    return -EINVAL;
                Held lk(*this);
                // The outcome of connected() is compared, not the written word, because a state
                // forced through the sysfs status file may hide the physical one. The connector is
                // refreshed only if the visible state changed.
                const bool before = conn_hw[i].connected();
                conn_hw[i].physical = s == "connected";
                if (conn_hw[i].connected() != before)
                    refresh_connector(i, true);
                return 0;
            }));
        // The data is binary and must not go through trim, since a valid EDID may end in a byte
        // equal to a blank, a newline or NUL.
        v.push_back(FileNode{cdir + "edid",
                             [this, i](std::string &out, bool) {
                                 Held lk(*this);
                                 out.assign(conn_hw[i].edid.begin(), conn_hw[i].edid.end());
                                 return 0;
                             },
                             [this, i](std::string_view d) {
                                 // Nothing, or the newline of `echo >`: a sink without EDID.
                                 if (d == "\n")
                                     d = {};
                                 // EDID comes in blocks of 128 bytes: 0, 128 or 256 bytes pass,
                                 // 129 do not. The contents and checksums are not looked at.
                                 if (d.size() % 128)
                                     return -EINVAL;
                                 Held lk(*this);
                                 conn_hw[i].edid.assign(d.begin(), d.end());
                                 refresh_connector(i, conn_hw[i].connected());
                                 return 0;
                             }});
    }
    return v;
}

// Builds one status file for each connector. Reading gives the state a client would see, force
// included, and writing sets the force; the physical state belongs to the knob file.
std::vector<FileNode> Device::Impl::sysfs_files()
{
    std::vector<FileNode> v;
    const std::string card = "card" + std::to_string(minor);
    for (uint32_t i = 0; i < conns.size(); ++i) {
        const bool wb = conn_wb_crtc[i] >= 0;
        v.push_back(value_file(
            "/sys/class/drm/" + card + "/" + card + "-" + connector_name(i) + "/status",
            [this, i, wb] {
                Held lk(*this);
                return std::string(wb                       ? "unknown\n"
                                   : conn_hw[i].connected() ? "connected\n"
                                                            : "disconnected\n");
            },
            [this, i, wb](std::string_view d) {
                const std::string s = trim(d);
                // "on" gives 1, "off" gives -1 and "detect" gives 0, which ends the forcing. The 2
                // only marks an unknown word and is not stored. Writeback connectors refuse even
                // the known words.
                const int force = s == "on" ? 1 : s == "off" ? -1 : s == "detect" ? 0 : 2;
                if (force == 2 || wb)
                    return -EINVAL;
                Held lk(*this);
                const bool before = conn_hw[i].connected();
                conn_hw[i].force = force;
                if (conn_hw[i].connected() != before)
                    refresh_connector(i, true);
                return 0;
            }));
    }
    return v;
}

// ---- entry points --------------------------------------------------------------------------

Held::Held(Device::Impl &d) : adopted(d.external)
{
    // With an external mutex the caller must already hold it at every entry point that creates a
    // Held: adopt_lock takes it over without locking. Otherwise the mutex is locked here, and a
    // second Held on the same thread would lock it twice.
    lk = d.external ? std::unique_lock<std::mutex>(d.mu, std::adopt_lock)
                    : std::unique_lock<std::mutex>(d.mu);
}

Held::~Held()
{
    // release() drops the mutex without unlocking it, so an external lock is still held when
    // control returns to its owner. In the other case lk unlocks as it is destroyed.
    if (adopted)
        lk.release();
}

File::File(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;

void File::set_notify(std::function<void()> notify)
{
    impl_->notify = std::move(notify);
}
void File::set_sink(std::function<bool(const std::vector<uint8_t> &)> sink)
{
    impl_->sink = std::move(sink);
}

Device::Device(Board board, Kernel &kernel, int minor, std::mutex *lock)
    : impl_(std::make_unique<Impl>(std::move(board), kernel, minor, lock))
{
}
Device::~Device() = default;

int Device::minor() const
{
    return impl_->minor;
}
const Board &Device::board() const
{
    return impl_->board;
}

// Sets up the per-file state under the lock. It must run on the opening client's thread or in its
// context, as the thread id and the privilege are asked of the kernel here and stored.
std::shared_ptr<File> Device::open()
{
    auto impl = std::make_shared<File::Impl>();
    Held h(*impl_);
    impl->opener = impl_->kernel.caller_tid();
    // ioctl tests this stored flag for calls that need authentication, so it is set before the
    // file is handed out.
    impl->authenticated = impl_->kernel.capable_sys_admin();
    impl_->open_master(*impl);
    impl_->last_open = impl;
    return std::shared_ptr<File>(new File(impl));
}

void Device::release(const std::shared_ptr<File> &file)
{
    Held h(*impl_);
    impl_->release(file->impl_, h.lk);
    // release, ioctl and read each run the deferred work last, still inside Held's scope, after
    // the call's own changes are complete.
    impl_->run_deferred(h.lk);
}

// Runs the permission checks, hands the call to its handler under the device lock, then runs
// deferred work. Calls turned down by the checks return at once and skip that work.
int Device::ioctl(File &file, unsigned long cmd, void *arg)
{
    auto &f = *file.impl_;
    Held h(*impl_);
    auto &lk = h.lk;
    if (f.closed)
        return -EBADF;
    // The core's permission checks come before any handler.
    const CoreIoctl *core = core_ioctl(_IOC_NR(cmd));
    // The table is searched by number alone, but the full code also holds the direction and
    // argument size. Requiring equality makes sure that a call with the same number but another
    // struct does not reach the casts below.
    if (!core || core->cmd != cmd)
        return -EINVAL;
    // The order decides which error a client sees: a call that needs both rights fails on master
    // first, and a no-op call still needs the rights its flags ask for.
    if ((core->flags & kIoctlMaster) && !impl_->is_master(f))
        return -EACCES;
    if ((core->flags & kIoctlAuth) && !f.authenticated)
        return -EACCES;
    if (core->flags & kIoctlNoop)
        return 0;
    if (core->flags & kIoctlInvalid)
        return -EINVAL;
    int r;
    switch (cmd) {
    case DRM_IOCTL_SET_MASTER:
    case DRM_IOCTL_DROP_MASTER:
    case DRM_IOCTL_GET_MAGIC:
    case DRM_IOCTL_AUTH_MAGIC:
        r = impl_->master_ioctl(f, file.impl_, cmd, arg);
        break;
    case DRM_IOCTL_MODE_CREATE_LEASE:
        r = impl_->create_lease(f, *static_cast<drm_mode_create_lease *>(arg));
        break;
    case DRM_IOCTL_MODE_LIST_LESSEES:
        r = impl_->list_lessees(f, *static_cast<drm_mode_list_lessees *>(arg));
        break;
    case DRM_IOCTL_MODE_GET_LEASE:
        r = impl_->get_lease(f, *static_cast<drm_mode_get_lease *>(arg));
        break;
    case DRM_IOCTL_MODE_REVOKE_LEASE:
        r = impl_->revoke_lease(f, *static_cast<drm_mode_revoke_lease *>(arg));
        break;
    case DRM_IOCTL_MODE_ATOMIC:
        // Handlers that may have to wait are given lk itself, because waiting on a condition
        // variable has to release the lock and take it back.
        r = impl_->atomic(f, file.impl_, *static_cast<drm_mode_atomic *>(arg), lk);
        break;
    case DRM_IOCTL_MODE_SETCRTC:
        r = impl_->set_crtc(f, file.impl_, *static_cast<drm_mode_crtc *>(arg), lk);
        break;
    case DRM_IOCTL_MODE_PAGE_FLIP:
        r = impl_->page_flip(f, file.impl_, *static_cast<drm_mode_crtc_page_flip *>(arg), lk);
        break;
    case DRM_IOCTL_MODE_SETPLANE:
        r = impl_->set_plane(f, file.impl_, *static_cast<drm_mode_set_plane *>(arg), lk);
        break;
    case DRM_IOCTL_MODE_CURSOR: // its argument is CURSOR2's without the hot spot, read as 0
    case DRM_IOCTL_MODE_CURSOR2:
        r = impl_->cursor(f, *static_cast<drm_mode_cursor2 *>(arg), lk);
        break;
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY: {
        auto &o = *static_cast<drm_mode_obj_set_property *>(arg);
        r = impl_->obj_set_property(f, file.impl_, o.obj_id, o.obj_type, o.prop_id, o.value, lk);
        break;
    }
    // The older call can name only a connector, so the object type is filled in and both calls
    // share obj_set_property.
    case DRM_IOCTL_MODE_SETPROPERTY: {
        auto &o = *static_cast<drm_mode_connector_set_property *>(arg);
        r = impl_->obj_set_property(f, file.impl_, o.connector_id, DRM_MODE_OBJECT_CONNECTOR,
                                    o.prop_id, o.value, lk);
        break;
    }
    case DRM_IOCTL_MODE_GETGAMMA:
    case DRM_IOCTL_MODE_SETGAMMA:
        r = impl_->gamma(f, file.impl_, *static_cast<drm_mode_crtc_lut *>(arg),
                         cmd == DRM_IOCTL_MODE_SETGAMMA, lk);
        break;
    case DRM_IOCTL_CRTC_QUEUE_SEQUENCE:
        r = impl_->crtc_queue_sequence(f, file.impl_, *static_cast<drm_crtc_queue_sequence *>(arg));
        break;
    case DRM_IOCTL_MODE_RMFB:
        r = impl_->rm_fb(f, *static_cast<uint32_t *>(arg), lk);
        break;
    case DRM_IOCTL_WAIT_VBLANK:
        r = impl_->wait_vblank(f, file.impl_, *static_cast<drm_wait_vblank *>(arg), lk);
        break;
    default:
        r = impl_->ioctl(f, cmd, arg);
        break;
    }
    impl_->run_deferred(lk);
    return r;
}

long Device::read(File &file, void *buf, size_t len, bool nonblock)
{
    Held h(*impl_);
    const long r = impl_->read(*file.impl_, buf, len, nonblock, h.lk);
    impl_->run_deferred(h.lk);
    return r;
}

// Reports whether events are queued at this moment; it does not wait.
bool Device::readable(File &file)
{
    Held h(*impl_);
    return !file.impl_->events.empty();
}

// Finds the object behind a mapping offset, first among this file's handles. *out and *mem_offset
// are written only on success. An offset inside an object the file has no handle for gives
// -EACCES, and one that matches nothing gives -EINVAL.
int Device::mmap_lookup(File &file, uint64_t offset, size_t len, std::shared_ptr<Memory> *out,
                        uint64_t *mem_offset)
{
    Held held(*impl_);
    for (auto &[h, g] : file.impl_->handles) {
        if (!g->mmap_offset || offset < g->mmap_offset)
            continue;
        // The offset may point into the middle of an object. For an object of 8192 bytes at
        // 0x100000, offset 0x101000 gives rel 4096; a length of 4096 then fits, while 8192 is
        // refused.
        const uint64_t rel = offset - g->mmap_offset;
        if (rel >= g->mem->size())
            continue;
        if (rel + len > g->mem->size())
            return -EINVAL;
        *out = g->mem;
        *mem_offset = rel;
        return 0;
    }
    // An offset of another file's object, or none at all.
    for (auto &w : impl_->gems)
        if (auto g = w.lock();
            g && offset >= g->mmap_offset && offset < g->mmap_offset + g->mem->size())
            return -EACCES;
    return -EINVAL;
}

// Wakes every waiter without changing any state or taking the lock. A wait with a condition, such
// as the one in crc_read, tests it again and goes back to sleep if nothing has changed.
void Device::interrupt()
{
    impl_->cv.notify_all();
}

std::vector<FileNode> Device::debugfs_files()
{
    return impl_->debugfs_files();
}
std::vector<FileNode> Device::knob_files()
{
    return impl_->knob_files();
}
std::vector<FileNode> Device::sysfs_files()
{
    return impl_->sysfs_files();
}

} // namespace simdrm
