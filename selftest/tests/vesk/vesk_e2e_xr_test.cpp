// vesk end to end on the board with XR planes: the XR example with its sensor.
#include "vesk_e2e_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

using selftest::read_file;

const char COMMIT_LOG[] = "/sys/kernel/debug/simboard/card0/commit_log";

} // namespace

// The XR example on the XR board: poses reach the sensor buffer, and the last commit of
// the run detaches it (descriptor -1), with and without dumping.
TEST_F(VeskE2e, AnXrSceneWithASensorIsDetachedAtTheEnd)
{
    for (bool dumping : {false, true}) {
        knob(COMMIT_LOG, "clear");
        std::vector<std::string> args = {"-c", example("xr")};
        if (dumping)
            args.insert(args.end(), {"-d", out_.string()});
        const ProgramRun run = vesk(args);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Pose provider start working."), std::string::npos);
        EXPECT_EQ(run.output.find("Failed to detach"), std::string::npos) << run.output;
        const std::string log = read_file(COMMIT_LOG);
        // The attached buffer was seen with a published pose index ...
        EXPECT_NE(log.find("element_size 32 element_num 10"), std::string::npos) << log;
        // ... and the last commit carries a sensor description with descriptor -1.
        const size_t last = log.rfind("sensor_buf_info");
        ASSERT_NE(last, std::string::npos) << log;
        EXPECT_NE(log.find("[ffffffff", last), std::string::npos) << log.substr(last, 200);
        if (dumping) {
            EXPECT_TRUE(fs::exists(out_ / "disp0_frame0_dump.tga")) << run.output;
        }
    }
}
