// The fault table end to end: each row runs its program on the board as a user
// would (its own buffering, output on a pipe, a deadline), with the row's knobs
// set, and checks the verdicts, the messages and the report the run leaves.
#include "fault_table.h"
#include "junit_report.h"
#include "support/files.h"
#include "support/idle.h"
#include "support/knob.h"
#include "support/power_settings.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fault_table::Row;
using fault_table::rows;
using Tool = fault_table::Program;

namespace
{

using selftest::Knob;
using selftest::ProgramRun;
using selftest::read_file;
using selftest::run_program;
using selftest::wait_devices_idle;

constexpr double kTimeoutS = 150;

const char *program_path(Tool p)
{
    switch (p) {
    case Tool::tarnis:
        return TARNIS_PATH;
    case Tool::molvid:
        return MOLVID_PATH;
    case Tool::vesk:
        return VESK_PATH;
    }
    return "";
}

// A row runs on the board this binary runs on; the sanitizer build leaves the long
// rows out.
bool runnable(const Row &r)
{
    if (bool(r.traits & fault_table::kXrBoard) != XR_BOARD)
        return false;
    return !(SANITIZED && (r.traits & fault_table::kLong));
}

std::vector<Row> runnable_rows()
{
    std::vector<Row> out;
    for (const Row &r : rows())
        if (runnable(r))
            out.push_back(r);
    return out;
}

// The framework's verdict lines of a test at the given levels ("Fail: S:{s} T:{t [...").
std::vector<std::string> verdict_lines(const std::string &out, const std::string &test,
                                       const std::vector<std::string> &levels)
{
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        for (const std::string &level : levels)
            if (line.rfind(level + ": S:{", 0) == 0 &&
                line.find("} T:{" + test + " [") != std::string::npos)
                found.push_back(line);
    return found;
}

const std::vector<std::string> kFailLevels = {"Fail", "Fatal", "Abort"};

class FaultTable : public testing::TestWithParam<Row>
{
};

void check_framework_run(const Row &r)
{
    const std::string settings = selftest::power_settings();
    const std::string report = std::string("fault_") + r.name + ".xml";
    std::vector<std::string> args;
    if (r.program == Tool::tarnis)
        args.push_back("--suite=kernel_integration");
    std::string list;
    for (const char *t : r.run)
        list += (list.empty() ? "" : "|") + std::string(t);
    args.insert(args.end(), {"--test-list=" + list, "-p", "-f", "-t", "-k",
                             "--xml_report_name=" + report});
    unlink(("/mnt/dpu/" + report).c_str());
    const ProgramRun o = run_program(program_path(r.program), args, kTimeoutS);
    ASSERT_FALSE(o.hung) << o.output;
    EXPECT_EQ(selftest::power_settings(), settings) << "the power settings were not put back";
    ASSERT_EQ(o.status >= 128, false) << "killed by a signal\n" << o.output;
    if (r.fails) {
        EXPECT_NE(o.status, 0) << o.output;
    } else {
        EXPECT_EQ(o.status, 0) << o.output;
    }
    if (!r.fails && r.message) {
        EXPECT_NE(o.output.find(r.message), std::string::npos)
            << "no \"" << r.message << "\"\n" << o.output;
    }
    for (const char *t : r.run) {
        const std::vector<std::string> failed = verdict_lines(o.output, t, kFailLevels);
        if (r.fails && std::string(t) == r.fails) {
            bool with_message = false;
            for (const std::string &line : failed)
                with_message |= line.find(r.message) != std::string::npos;
            EXPECT_TRUE(with_message) << t << " fails without \"" << r.message << "\"\n" << o.output;
        } else {
            EXPECT_TRUE(failed.empty()) << t << " is affected\n" << o.output;
            EXPECT_FALSE(verdict_lines(o.output, t, {"Pass"}).empty()) << t << "\n" << o.output;
        }
    }

    // The JUnit report of the run.
    std::vector<ExpectedCase> expected;
    for (const char *t : r.run)
        expected.push_back({t, r.fails && std::string(t) == r.fails ? r.message : nullptr});
    EXPECT_EQ(check_junit_report("/mnt/dpu/" + report, expected), "");
    unlink(("/mnt/dpu/" + report).c_str());
}

// A frame vesk wrote back: an uncompressed true-colour TGA of the display's size.
std::string check_tga(const fs::path &path, int width, int height)
{
    const std::string d = read_file(path);
    if (d.size() < 18)
        return path.string() + ": no TGA header";
    auto u16 = [&](size_t at) { return int(uint8_t(d[at])) | int(uint8_t(d[at + 1])) << 8; };
    const int bpp = uint8_t(d[16]);
    if (d[1] != 0 || d[2] != 2 || (bpp != 24 && bpp != 32))
        return path.string() + ": not an uncompressed true-colour TGA";
    if (u16(12) != width || u16(14) != height)
        return path.string() + ": " + std::to_string(u16(12)) + "x" + std::to_string(u16(14));
    const size_t body = 18 + uint8_t(d[0]) + size_t(width) * height * (bpp / 8);
    if (d.size() < body)
        return path.string() + ": " + std::to_string(d.size()) + " bytes, the pixels need " +
               std::to_string(body);
    return "";
}

// The shipped example scenes with their pictures, in a directory of the row's own.
class VeskScenes
{
  public:
    VeskScenes()
    {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "images");
        fs::create_directories(out_);
        for (const char *example : {"layers", "xr"}) {
            fs::create_directories(dir_ / example);
            fs::copy_file(fs::path(VESK_EXAMPLES) / example / (std::string(example) + ".xml"),
                          dir_ / example / (std::string(example) + ".xml"));
        }
        const ProgramRun gen = run_program(VESK_EXAMPLE_IMAGES, {(dir_ / "images").string()}, 30);
        ready_ = gen.status == 0;
        EXPECT_TRUE(ready_) << gen.output;
    }
    ~VeskScenes() { fs::remove_all(dir_); }
    bool ready() const { return ready_; }
    std::string arg(const std::string &a) const
    {
        if (a == "@out")
            return out_.string();
        if (a[0] == '@')
            return (dir_ / a.substr(1) / (a.substr(1) + ".xml")).string();
        return a;
    }
    const fs::path &out() const { return out_; }

  private:
    fs::path dir_ = fs::temp_directory_path() / ("fault_table." + std::to_string(getpid()));
    fs::path out_ = dir_ / "out";
    bool ready_ = false;
};

void check_vesk_run(const Row &r, const VeskScenes &scenes)
{
    std::vector<std::string> args = {"-n", "dpu0"};
    for (const char *a : r.run)
        args.push_back(scenes.arg(a));
    const ProgramRun o = run_program(VESK_PATH, args, kTimeoutS);
    EXPECT_FALSE(o.hung) << o.output;
    if (r.fails) {
        EXPECT_NE(o.status, 0) << o.output;
    } else {
        EXPECT_EQ(o.status, 0) << o.output;
    }
    EXPECT_NE(o.output.find(r.message), std::string::npos)
        << "no \"" << r.message << "\"\n" << o.output;
    // vesk writes no JUnit report: nothing of its run lands in the framework's directory.
    for (const auto &e : fs::directory_iterator("/mnt/dpu")) {
        EXPECT_NE(e.path().extension(), ".xml") << e.path();
    }
    if (!r.fails) {
        EXPECT_EQ(check_tga(scenes.out() / "disp0_frame0_dump.tga", 640, 480), "");
    }
}

TEST_P(FaultTable, Verdicts)
{
    const Row &r = GetParam();
    wait_devices_idle();
    // The pictures are made before the knobs are set: making them allocates.
    std::unique_ptr<VeskScenes> scenes;
    if (r.program == Tool::vesk) {
        scenes = std::make_unique<VeskScenes>();
        ASSERT_TRUE(scenes->ready());
    }
    std::vector<std::unique_ptr<Knob>> knobs;
    for (const fault_table::Knob &k : r.knobs) {
        knobs.push_back(std::make_unique<Knob>(k.path, k.value));
        ASSERT_TRUE(knobs.back()->ok()) << k.path;
    }
    if (scenes)
        check_vesk_run(r, *scenes);
    else
        check_framework_run(r);
    knobs.clear();
    // A module test that could not load the AEU's driver again leaves it out; the next
    // row of the same board finds it loaded, as the board started.
    if (read_file("/proc/modules").find("zelvan_aeu ") == std::string::npos) {
        EXPECT_EQ(std::system("insmod /zelvan-aeu.ko >/dev/null 2>&1"), 0);
    }
}
INSTANTIATE_TEST_SUITE_P(Board, FaultTable, testing::ValuesIn(runnable_rows()),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultTable);

} // namespace
