// Connector control as the video-transmit suite's test transmitter drives it: the connector
// found by id in the DRM "state" file, its sysfs "status" file below the device's directory
// forced "on", "off" and given back with "detect", hot-plug uevents only on a change, and
// the connector's modes following.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "card.h"

namespace
{

using namespace drmtest;

class ConnectorControl : public Card
{
  protected:
    // The transmitter's look-up: the first "connector[<id>]: " line of the state file, its
    // second word the name, the directory "<device>/drm/card0/card0-<name>".
    std::string status_file(uint32_t conn)
    {
        std::istringstream state(selftest::read_file("/sys/kernel/debug/dri/0/state"));
        const std::string key = "connector[" + std::to_string(conn) + "]: ";
        std::string line, name;
        while (std::getline(state, line))
            if (line.find(key) != std::string::npos) {
                std::istringstream w(line);
                w >> name >> name;
                break;
            }
        char *dev = ::realpath("/sys/class/drm/card0/device", nullptr);
        EXPECT_TRUE(dev);
        const std::string dir = std::string(dev ? dev : "") + "/drm/card0/card0-" + name;
        std::free(dev);
        return name.empty() ? std::string() : dir + "/status";
    }
    int modes(uint32_t conn)
    {
        drmModeConnector *c = drmModeGetConnector(fd, conn);
        const int n = c ? c->count_modes : -1;
        drmModeFreeConnector(c);
        return n;
    }
};

TEST_F(ConnectorControl, StateFileListsEveryConnector)
{
    const std::string state = selftest::read_file("/sys/kernel/debug/dri/0/state");
    for (uint32_t id : outputs)
        EXPECT_NE(state.find("connector[" + std::to_string(id) + "]: HDMI-A-"), std::string::npos)
            << id;
    for (uint32_t id : writebacks)
        EXPECT_NE(state.find("connector[" + std::to_string(id) + "]: Writeback-"),
                  std::string::npos)
            << id;
    EXPECT_THAT(status_file(outputs[0]),
                ::testing::EndsWith("/QEVH5010:00/drm/card0/card0-HDMI-A-1/status"));
}

TEST_F(ConnectorControl, ForcedStatesRaiseHotplugsOnlyOnChange)
{
    const std::string status = status_file(outputs[0]);
    ASSERT_FALSE(status.empty());
    ASSERT_EQ(selftest::read_file(status), "connected\n");
    const int all_modes = modes(outputs[0]);
    ASSERT_GT(all_modes, 0);
    Hotplugs hotplugs;
    ASSERT_TRUE(hotplugs.bound());
    struct Step {
        const char *write, *reads;
        bool hotplug;
        bool has_modes;
    };
    const Step steps[] = {
        {"off", "disconnected\n", true, false},  {"off", "disconnected\n", false, false},
        {"on", "connected\n", true, true},       {"on", "connected\n", false, true},
        {"detect", "connected\n", false, true},  {"off\n", "disconnected\n", true, false},
        {"detect\n", "connected\n", true, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.write);
        ASSERT_TRUE(selftest::write_file(status, s.write));
        std::vector<std::string> msg;
        // A change is announced at once; the absence of one is checked for a short while.
        EXPECT_EQ(hotplugs.next(msg, s.hotplug ? 2000 : 200), s.hotplug);
        if (s.hotplug) {
            EXPECT_NE(std::find(msg.begin(), msg.end(), "DEVNAME=dri/card0"), msg.end());
            EXPECT_NE(std::find(msg.begin(), msg.end(), "CONNECTOR=" + std::to_string(outputs[0])),
                      msg.end());
        }
        EXPECT_EQ(selftest::read_file(status), s.reads);
        EXPECT_EQ(modes(outputs[0]), s.has_modes ? all_modes : 0);
    }
}

TEST_F(ConnectorControl, RefusesOtherWords)
{
    const std::string status = status_file(outputs[0]);
    for (const char *bad : {"maybe", "connected", "on off", "ON"})
        EXPECT_FALSE(selftest::write_file(status, bad)) << '"' << bad << '"';
    EXPECT_EQ(selftest::read_file(status), "connected\n");
    const std::string wb = status_file(writebacks[0]);
    EXPECT_EQ(selftest::read_file(wb), "unknown\n");
    EXPECT_FALSE(selftest::write_file(wb, "off"));
}

} // namespace
