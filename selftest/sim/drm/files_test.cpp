// Hot-plug uevents, the debugfs and sysfs files, the knobs and the commit log.
#include "device_fixture.h"

#include <regex>

namespace simdrm::test
{
namespace
{

// Drives the device through its text files and checks the effect through ioctls, events and other
// files. The helpers find a file by path and call its handlers directly, with no file system
// between. Uevents gather in the test kernel, so tests count them to tell a real change from a
// repeated state. Fault knobs are armed by a write and observed on the calls that follow; those
// that stay set are put back before the next check depends on them.
class Files : public DriverTest
{
  protected:
    // Searches the three lists in turn. An unknown path fails the test and returns an empty node,
    // so the caller goes on with no handlers instead of crashing.
    FileNode node(const std::string &path)
    {
        for (auto *list : {&debug, &knobs, &sysfs})
            for (auto &n : *list)
                if (n.path == path)
                    return n;
        ADD_FAILURE() << "no file " << path;
        return {};
    }
    // For files that must be readable: a missing handler or an error fails the test. Tests that
    // expect a read error call the node's handler themselves.
    std::string read(const std::string &path)
    {
        std::string out;
        auto n = node(path);
        EXPECT_TRUE(n.read && n.read(out, false) == 0) << path;
        return out;
    }
    // Returns the handler's result so that refusals can be compared; a file without a write
    // handler answers -EACCES.
    int write(const std::string &path, std::string_view data)
    {
        auto n = node(path);
        return n.write ? n.write(data) : -EACCES;
    }
    // A uevent is a run of strings, each ended by a zero byte. The loop takes one and steps over
    // its terminator: for "ab", 0, "c", 0 it reads at 0 and then at 3. The lock is held while the
    // message is copied, and no event at all gives an empty list.
    std::vector<std::string> last_uevent()
    {
        std::lock_guard lk(kernel.mu);
        std::vector<std::string> out;
        if (kernel.uevents.empty())
            return out;
        const auto &m = kernel.uevents.back();
        for (size_t i = 0; i < m.size();) {
            const std::string s(&m[i]);
            out.push_back(s);
            i += s.size() + 1;
        }
        return out;
    }
    // The count covers the whole test and is never reset, so checks use either running totals or a
    // difference.
    size_t uevents()
    {
        std::lock_guard lk(kernel.mu);
        return kernel.uevents.size();
    }
    // Passes no arrays, so the result carries the connection state and the counts but no modes.
    drm_mode_get_connector connector(uint32_t id)
    {
        drm_mode_get_connector g{};
        g.connector_id = id;
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
        return g;
    }

    // The base class is built first, so dev exists when these lists are taken. They are fetched
    // once per test.
    std::vector<FileNode> debug = dev.debugfs_files(), knobs = dev.knob_files(),
                          sysfs = dev.sysfs_files();
    const std::string K = "/sys/kernel/debug/simboard/card0/";
    const std::string D = "/sys/kernel/debug/dri/0/";
};

TEST_F(Files, HotplugKnobSendsAUeventAndTheConnectorFollows)
{
    ASSERT_EQ(connector(hdmi[1]).connection, 2u);
    // The word is accepted with a trailing newline here and without one further down, as both
    // forms reach such files in practice.
    ASSERT_EQ(write(K + "connector/HDMI-A-2/status", "connected\n"), 0);
    ASSERT_EQ(uevents(), 1u);
    const auto ev = last_uevent();
    ASSERT_GE(ev.size(), 5u);
    EXPECT_EQ(ev[0], "change@/devices/platform/QEVH5010:00/drm/card0");
    for (const char *s : {"ACTION=change", "HOTPLUG=1", "DEVNAME=dri/card0", "SUBSYSTEM=drm",
                          "MAJOR=226", "MINOR=0"})
        EXPECT_NE(std::find(ev.begin(), ev.end(), s), ev.end()) << s;
    // The event names the connector by its object id, so a listener can tell which output to probe
    // again.
    EXPECT_NE(std::find(ev.begin(), ev.end(), "CONNECTOR=" + std::to_string(hdmi[1])), ev.end());
    const auto g = connector(hdmi[1]);
    EXPECT_EQ(g.connection, 1u);
    EXPECT_EQ(g.count_modes, 3u);
    EXPECT_EQ(c.blob(static_cast<uint32_t>(value(hdmi[1], "EDID"))).size(), 128u);
    // The same state again announces nothing.
    ASSERT_EQ(write(K + "connector/HDMI-A-2/status", "connected"), 0);
    EXPECT_EQ(uevents(), 1u);
    // A new EDID on a plugged connector is announced and reported.
    std::string edid(256, '\0');
    // Byte 1 marks this EDID: the board's own has 0xff there. The size differs as well, two blocks
    // of 128 bytes instead of one, so a stale blob would be noticed.
    edid[1] = '\x11';
    ASSERT_EQ(write(K + "connector/HDMI-A-2/edid", edid), 0);
    EXPECT_EQ(uevents(), 2u);
    const auto blob = c.blob(static_cast<uint32_t>(value(hdmi[1], "EDID")));
    ASSERT_EQ(blob.size(), 256u);
    EXPECT_EQ(blob[1], 0x11);
    EXPECT_EQ(write(K + "connector/HDMI-A-2/edid", "short"), -EINVAL);
    ASSERT_EQ(write(K + "connector/HDMI-A-2/status", "disconnected"), 0);
    EXPECT_EQ(uevents(), 3u);
    // Unplugging must take away the modes and the EDID that the new state no longer supports, not
    // just change the connection.
    EXPECT_EQ(connector(hdmi[1]).count_modes, 0u);
    EXPECT_EQ(value(hdmi[1], "EDID"), 0u);
    EXPECT_EQ(write(K + "connector/HDMI-A-2/status", "maybe"), -EINVAL);
}

// A forced state overrides what is plugged in, and "detect" returns to it. The board's first
// output is plugged, so "off" and then "detect" are two changes and two events, while "on" after
// that is none.
TEST_F(Files, SysfsStatusForcesAndDetects)
{
    const std::string st = "/sys/class/drm/card0/card0-HDMI-A-1/status";
    EXPECT_EQ(read(st), "connected\n");
    ASSERT_EQ(write(st, "off"), 0);
    EXPECT_EQ(read(st), "disconnected\n");
    EXPECT_EQ(uevents(), 1u);
    EXPECT_EQ(connector(hdmi[0]).connection, 2u);
    ASSERT_EQ(write(st, "detect"), 0);
    EXPECT_EQ(read(st), "connected\n");
    EXPECT_EQ(uevents(), 2u);
    ASSERT_EQ(write(st, "on"), 0); // already connected: no event
    EXPECT_EQ(uevents(), 2u);
    EXPECT_EQ(write(st, "sideways"), -EINVAL);
    EXPECT_EQ(read("/sys/class/drm/card0/card0-Writeback-1/status"), "unknown\n");
}

TEST_F(Files, DebugfsFiles)
{
    EXPECT_EQ(write(D + "plane-0/force_layer_split", "1"), 0);
    EXPECT_EQ(read(D + "plane-0/force_layer_split"), "1\n");
    // The file exists on plane 1 too, but there it refuses 1 and still accepts 0. A script can
    // therefore clear the setting without knowing which planes support it.
    EXPECT_EQ(write(D + "plane-1/force_layer_split", "1"), -EINVAL);
    EXPECT_EQ(write(D + "plane-1/force_layer_split", "0"), 0);
    EXPECT_EQ(write(D + "Writeback-1/force_scaling_split", "1"), -EINVAL);
    EXPECT_EQ(write(D + "Writeback-2/force_scaling_split", "0"), 0);
    EXPECT_EQ(read(D + "rotmem_size"), "0\n");
    EXPECT_NE(read(D + "mirvek_atu_status").find("atu0"), std::string::npos);

    // The state and register checks below expect an enabled CRTC, so a mode has to be set before
    // those files are read.
    ASSERT_EQ(set_mode(0, mode_480p()), 0);
    const std::string state = read(D + "state");
    EXPECT_NE(state.find("connector[" + std::to_string(hdmi[0]) + "]: HDMI-A-1\n"),
              std::string::npos);
    EXPECT_NE(state.find("connector[" + std::to_string(wb[1]) + "]: Writeback-2\n"),
              std::string::npos);
    EXPECT_NE(state.find("crtc[" + std::to_string(crtc(0)) + "]: crtc-0\n\tenable=1\n\tactive=1"),
              std::string::npos);
    EXPECT_NE(read("/sys/kernel/debug/mirvek/register").find("CRTC0_CONTROL: 0x00000001\n"),
              std::string::npos);

    // CRC: one line per frame once a source is chosen, "%#10x" frame and 0x%08x words.
    std::string line;
    // The handler is called directly because an error is the expected result; the read() helper
    // would report it as a failure.
    EXPECT_EQ(node(D + "crtc-0/crc/data").read(line, false), -EINVAL);
    ASSERT_EQ(write(D + "crtc-0/crc/control", "auto\n"), 0);
    ASSERT_EQ(node(D + "crtc-0/crc/data").read(line, false), 0);
    EXPECT_TRUE(std::regex_match(line, std::regex("[ 0-9a-fx]{10}( 0x[0-9a-f]{8}){2}\n"))) << line;
    // Ten characters of frame number, two words of 11 (a space, "0x" and eight digits) and the
    // newline make 33.
    EXPECT_EQ(line.size(), 10u + 2 * 11 + 1);
    EXPECT_EQ(write(D + "crtc-0/crc/control", "bogus"), -EINVAL);
    // The source was chosen for CRTC 0 only, so CRTC 1 still refuses to be read.
    EXPECT_EQ(node(D + "crtc-1/crc/data").read(line, true), -EINVAL);
}

// Sends one good and one bad commit, then looks for both in the log. Each property line gives the
// object, the property's name and id, and the value in decimal.
TEST_F(Files, CommitLogRecordsWhatWasSent)
{
    ASSERT_EQ(write(K + "commit_log", ""), 0);
    const uint32_t p = plane(2);
    Client::Request r;
    r.add(p, prop(p, "alpha"), 4660).add(p, prop(p, "zpos"), 3);
    ASSERT_EQ(c.commit(r, 0), 0);
    Client::Request bad;
    // The largest alpha is 0xffff, so 0x10000 is one too many. A failed test-only commit must be
    // logged like any other, with its number and the reason.
    bad.add(p, prop(p, "alpha"), 0x10000);
    ASSERT_EQ(c.commit(bad, DRM_MODE_ATOMIC_TEST_ONLY), -EINVAL);
    const std::string log = read(K + "commit_log");
    const std::string a = "  plane " + std::to_string(p) + " alpha (" +
                          std::to_string(prop(p, "alpha")) + ") = 4660\n";
    const std::string z =
        "  plane " + std::to_string(p) + " zpos (" + std::to_string(prop(p, "zpos")) + ") = 3\n";
    const size_t at_a = log.find(a), at_z = log.find(z);
    ASSERT_NE(at_a, std::string::npos) << log;
    ASSERT_NE(at_z, std::string::npos) << log;
    // alpha was added to the request before zpos, and the log has to show them in that order.
    EXPECT_LT(at_a, at_z);
    EXPECT_NE(log.find("commit 1 flags 0"), std::string::npos) << log;
    EXPECT_NE(log.find("result 0\n"), std::string::npos);
    EXPECT_NE(log.find("commit 2 flags TEST_ONLY"), std::string::npos) << log;
    EXPECT_NE(log.find("result -22 (invalid value for alpha)"), std::string::npos) << log;
}

TEST_F(Files, FaultKnobs)
{
    // Fail the next commit with an errno, once.
    ASSERT_EQ(write(K + "fail_next_commit", "16"), 0);
    // The same request is sent twice. As it succeeds the second time, the first failure came from
    // the knob and not from its contents.
    Client::Request r;
    r.add(plane(2), prop(plane(2), "alpha"), 1);
    EXPECT_EQ(c.commit(r, 0), -16);
    EXPECT_EQ(c.commit(r, 0), 0);
    EXPECT_EQ(write(K + "fail_next_commit", "x"), -EINVAL);

    // Refuse a client cap, once.
    ASSERT_EQ(write(K + "refuse_client_cap", "3 95"), 0);
    // The knob takes the cap number and the errno: 3 is the atomic cap, 95 the error to return. It
    // is armed on the device, so it meets the next client that asks, here a new one.
    Client fresh(dev);
    EXPECT_EQ(fresh.cap(DRM_CLIENT_CAP_ATOMIC, 1), -95);
    EXPECT_EQ(fresh.cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);

    // A corrupted IN_FORMATS blob claims more than it holds.
    ASSERT_EQ(write(K + "corrupt_in_formats", "1"), 0);
    auto blob = c.blob(static_cast<uint32_t>(value(plane(0), "IN_FORMATS")));
    drm_format_modifier_blob h;
    std::memcpy(&h, blob.data(), sizeof h);
    // These are the bounds a careful parser tests, the reverse of what an intact blob satisfies.
    // Both lists must appear to lie outside, so that a client trusting the header would read too
    // far.
    EXPECT_GT(h.formats_offset + h.count_formats * 4, blob.size());
    EXPECT_GT(h.modifiers_offset, blob.size());
    ASSERT_EQ(write(K + "corrupt_in_formats", "0"), 0);
    blob = c.blob(static_cast<uint32_t>(value(plane(0), "IN_FORMATS")));
    std::memcpy(&h, blob.data(), sizeof h);
    EXPECT_LE(h.modifiers_offset + h.count_modifiers * sizeof(drm_format_modifier), blob.size());
}

TEST_F(Files, CreateBlobFailsOnTheNthCall)
{
    const uint32_t word = 7;
    drm_mode_create_blob b{};
    b.data = reinterpret_cast<uint64_t>(&word);
    b.length = sizeof word;
    // Clears the id before each call, so an id of 0 afterwards proves that the failed call handed
    // out nothing.
    const auto create = [&] {
        b.blob_id = 0;
        return c.io(DRM_IOCTL_MODE_CREATEPROPBLOB, &b);
    };
    // The first number counts calls and the second is the errno: with "3 5" two calls pass and the
    // third returns -5.
    ASSERT_EQ(write(K + "fail_create_blob", "3 5"), 0);
    EXPECT_EQ(read(K + "fail_create_blob"), "3 5\n");
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(create(), -5);
    EXPECT_EQ(b.blob_id, 0u);
    EXPECT_EQ(create(), 0); // once
    EXPECT_NE(b.blob_id, 0u);
    // The counter has run down to 0, which means disarmed, while the errno stays readable.
    EXPECT_EQ(read(K + "fail_create_blob"), "0 5\n");
    // The errno defaults to ENOMEM; 0 disarms.
    ASSERT_EQ(write(K + "fail_create_blob", "1"), 0);
    EXPECT_EQ(create(), -ENOMEM);
    ASSERT_EQ(write(K + "fail_create_blob", "1"), 0);
    // Overwrites the armed "1" before any call uses it up, so the create that follows must
    // succeed.
    ASSERT_EQ(write(K + "fail_create_blob", "0"), 0);
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(write(K + "fail_create_blob", "x"), -EINVAL);
    EXPECT_EQ(write(K + "fail_create_blob", "1 y"), -EINVAL);
}

TEST_F(Files, WritebackFormatBlobsCutToTheKnobsSize)
{
    const uint32_t id = static_cast<uint32_t>(value(wb[0], "WRITEBACK_PIXEL_FORMATS"));
    const auto whole = c.blob(id);
    // The comparison below takes the first six bytes through iterators and needs at least that
    // many.
    ASSERT_GE(whole.size(), 8u);
    EXPECT_EQ(read(K + "writeback_formats_size"), "-1\n");
    // Format codes are 4 bytes long, so six bytes hold one code and half of another, a size no
    // valid list has.
    ASSERT_EQ(write(K + "writeback_formats_size", "6"), 0);
    EXPECT_EQ(value(wb[0], "WRITEBACK_PIXEL_FORMATS"), id); // the same blob, now malformed
    EXPECT_EQ(c.blob(id), std::vector<uint8_t>(whole.begin(), whole.begin() + 6));
    // The knob applies to the blobs of both writeback connectors, not just the one read first.
    EXPECT_EQ(c.blob(static_cast<uint32_t>(value(wb[1], "WRITEBACK_PIXEL_FORMATS"))).size(), 6u);
    ASSERT_EQ(write(K + "writeback_formats_size", "-1"), 0);
    // The full content comes back under the same id, so the cut applies to what is read and loses
    // nothing.
    EXPECT_EQ(c.blob(id), whole);
    EXPECT_EQ(write(K + "writeback_formats_size", "-2"), -EINVAL);
}

TEST_F(Files, AnEmptyEdidWriteRemovesTheEdid)
{
    ASSERT_NE(value(hdmi[0], "EDID"), 0u);
    // Kept so that each round can restore the EDID; the second round needs one in place to remove.
    const std::string board_edid = read(K + "connector/HDMI-A-1/edid");
    ASSERT_EQ(board_edid.size(), 128u);
    // Both what a program writes and what `echo >` writes.
    for (const char *empty : {"", "\n"}) {
        SCOPED_TRACE(testing::PrintToString(empty));
        // Earlier rounds have raised events already, so only the increase within this round is
        // checked.
        const size_t before = uevents();
        ASSERT_EQ(write(K + "connector/HDMI-A-1/edid", empty), 0);
        EXPECT_EQ(value(hdmi[0], "EDID"), 0u);
        EXPECT_EQ(read(K + "connector/HDMI-A-1/edid"), "");
        EXPECT_EQ(uevents(), before + 1); // the plugged sink is probed again
        ASSERT_EQ(write(K + "connector/HDMI-A-1/edid", board_edid), 0);
        const auto blob = c.blob(static_cast<uint32_t>(value(hdmi[0], "EDID")));
        EXPECT_EQ(std::string(blob.begin(), blob.end()), board_edid);
    }
    // A single newline counts as empty, but two are taken as content, and that is no valid EDID.
    EXPECT_EQ(write(K + "connector/HDMI-A-1/edid", "\n\n"), -EINVAL);
}

TEST_F(Files, FlipAndWritebackFenceKnobs)
{
    ASSERT_EQ(set_mode(0, mode_480p()), 0);
    // One frame in nanoseconds, blanking included: 420000 pixel clocks at 25.175 MHz last about
    // 16.68 ms.
    const int64_t period = 16683217; // 800 * 525 / 25.175 MHz
    auto fb = c.dumb_fb(64, 64, DRM_FORMAT_XRGB8888);
    auto out = c.dumb_fb(640, 480, DRM_FORMAT_XRGB8888);
    Client::Request show;
    ASSERT_EQ(c.commit(place(show, 1, 0, fb.fb, 0, 0, 64, 64), 0), 0);
    // The three flips below reuse this request. Only the first moves the plane, yet the repeats
    // must still complete and send their events.
    Client::Request move;
    move.add(plane(1), prop(plane(1), "CRTC_X"), 2);

    // Dropped flip events.
    ASSERT_EQ(write(K + "drop_flip_events", "1"), 0);
    ASSERT_EQ(c.commit(move, DRM_MODE_PAGE_FLIP_EVENT, 1), 0);
    // Waits two frames, 33 ms in whole milliseconds, and gets type 0 because no event arrived.
    EXPECT_EQ(c.next_event(static_cast<int>(2 * period / 1000000)).base.type, 0u);
    ASSERT_EQ(c.commit(move, DRM_MODE_PAGE_FLIP_EVENT, 2), 0);
    // The commit blocks until the flip is done, so its event is already there without waiting.
    // Finding 2 and not 1 shows that the first event was lost, not late.
    EXPECT_EQ(c.next_event(0).user_data, 2u);

    // Shifted flip timestamps: off the vblank grid by the shift.
    drm_wait_vblank w{};
    w.request.type = _DRM_VBLANK_RELATIVE;
    ASSERT_EQ(c.io(DRM_IOCTL_WAIT_VBLANK, &w), 0);
    // A real vblank time serves as the reference. It has whole microseconds only, which the
    // tolerance below allows for.
    const int64_t grid = int64_t{w.reply.tval_sec} * 1000000000 + w.reply.tval_usec * 1000;
    ASSERT_EQ(write(K + "flip_timestamp_shift_us", "150"), 0);
    ASSERT_EQ(c.commit(move, DRM_MODE_PAGE_FLIP_EVENT, 3), 0);
    const auto shifted = c.next_event(0);
    // Any number of frames may lie between the two times. The remainder after dividing by the
    // period removes them and leaves the shift, 150 us or 150000 ns.
    const int64_t off = (static_cast<int64_t>(ns_of(shifted)) - grid) % period;
    EXPECT_NEAR(static_cast<double>(off), 150000.0, 2000.0);
    // The fence check below measures from a flip's timestamp, which must no longer be shifted.
    ASSERT_EQ(write(K + "flip_timestamp_shift_us", "0"), 0);

    // A delayed writeback fence, then one that never signals.
    ASSERT_EQ(write(K + "writeback_fence_delay_us", "40000"), 0);
    int32_t fence = -1;
    Client::Request wbr;
    writeback(wbr, 0, out.fb, &fence);
    ASSERT_EQ(c.commit(wbr, DRM_MODE_PAGE_FLIP_EVENT, 4), 0);
    const auto flip = c.next_event(0);
    // The commit has stored the fence's number in the variable; the test kernel turns it into the
    // fence object.
    auto f = kernel.fence(fence);
    ASSERT_TRUE(f->wait(1000));
    const int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(f->at.time_since_epoch()).count();
    // The delay of 40000 us is 40000000 ns. Only a lower bound is checked, since a loaded machine
    // may signal later.
    EXPECT_GE(at - static_cast<int64_t>(ns_of(flip)), 40000000);
    ASSERT_EQ(write(K + "writeback_fence_delay_us", "0"), 0);
    ASSERT_EQ(write(K + "writeback_fence_never", "1"), 0);
    Client::Request wbr2;
    writeback(wbr2, 0, out.fb, &fence);
    ASSERT_EQ(c.commit(wbr2, 0), 0);
    // "Never" can only be tested for a limited time: three frames, about 50 ms. The delay was set
    // back to 0 before, so it cannot be what holds the fence up.
    EXPECT_FALSE(kernel.fence(fence)->wait(static_cast<int>(3 * period / 1000000)));
}

} // namespace
} // namespace simdrm::test
