// The fixture of the end-to-end checks of vesk: each case gets a directory of its own
// with copies of the shipped example scenes, their pictures made for it, and a place
// for the dumps; vesk runs on the board the case runs on, its output on a pipe.
#pragma once

#include "support/files.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using selftest::Program;
using selftest::ProgramRun;
using selftest::run_program;

class VeskE2e : public ::testing::Test
{
  protected:
    fs::path dir_ = fs::temp_directory_path() / ("vesk_e2e." + std::to_string(getpid()));
    fs::path out_ = dir_ / "out";

    void SetUp() override
    {
        fs::create_directories(dir_ / "images");
        fs::create_directories(out_);
        for (const char *example : {"layers", "two-displays", "xr"}) {
            fs::create_directories(dir_ / example);
            fs::copy_file(fs::path(VESK_EXAMPLES) / example / (std::string(example) + ".xml"),
                          dir_ / example / (std::string(example) + ".xml"));
        }
        const ProgramRun gen = run_program(VESK_EXAMPLE_IMAGES, {(dir_ / "images").string()}, 30);
        ASSERT_EQ(gen.status, 0) << gen.output;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string example(const char *name) const
    {
        return (dir_ / name / (std::string(name) + ".xml")).string();
    }
    // A scene file of the test's own beside the examples (images in ../images).
    std::string scene_file(const std::string &name, const std::string &xml) const
    {
        const fs::path p = dir_ / "layers" / name;
        std::ofstream(p) << xml;
        return p.string();
    }
    // Without the display's output gamma: the written-back frame is the composition.
    ProgramRun vesk(std::vector<std::string> args, double timeout_s = 90)
    {
        args.insert(args.begin(), {"-n", "dpu0", "-g", "none"});
        return run_program(VESK_PATH, args, timeout_s);
    }
    static void knob(const std::string &path, const std::string &value)
    {
        ASSERT_TRUE(selftest::write_file(path, value)) << path;
    }
};
