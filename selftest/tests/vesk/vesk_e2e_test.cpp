// vesk end to end on the board: the shipped examples played and their written-back
// frames compared with compositions computed here from the examples' own pictures;
// pairing across displays, preloaded loops driven by the keyboard, simple mode, an XR
// scene with a sensor, and every board fault on the way ending with a message.
#include "example_images.h"
#include "vesk_e2e_fixture.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace
{

struct Rgb {
    int r, g, b;
};

// A written-back frame read from its TGA file.
struct Frame {
    int width = 0, height = 0;
    std::vector<Rgb> px;
    Rgb at(int x, int y) const { return px[size_t(y) * width + x]; }
};

bool read_tga(const fs::path &path, Frame *f)
{
    const std::string d = selftest::read_file(path);
    if (d.size() < 18 || d[2] != 2)
        return false;
    auto u16 = [&](size_t at) { return int(uint8_t(d[at])) | int(uint8_t(d[at + 1])) << 8; };
    f->width = u16(12);
    f->height = u16(14);
    const int cpp = uint8_t(d[16]) / 8;
    const bool top_down = uint8_t(d[17]) & 0x20;
    const size_t base = 18 + uint8_t(d[0]);
    if (cpp < 3 || d.size() < base + size_t(f->width) * f->height * cpp)
        return false;
    f->px.resize(size_t(f->width) * f->height);
    for (int y = 0; y < f->height; y++) {
        const int src_y = top_down ? y : f->height - 1 - y;
        for (int x = 0; x < f->width; x++) {
            const size_t at = base + (size_t(src_y) * f->width + x) * cpp;
            f->px[size_t(y) * f->width + x] = {uint8_t(d[at + 2]), uint8_t(d[at + 1]), uint8_t(d[at])};
        }
    }
    return true;
}

Rgb rgb_of(const char *image, uint32_t x, uint32_t y)
{
    const example_pixel p = find_example_image(image)->pixel(x, y);
    return {p.c[0], p.c[1], p.c[2]};
}

// BT.601, full range: the colour encoding and range of a YUV layer whose data space is
// left at its default (BT601_625, wide range).
Rgb yuv_to_rgb(const char *image, uint32_t x, uint32_t y)
{
    const example_pixel p = find_example_image(image)->pixel(x & ~1u, y & ~1u);
    const double Y = p.c[0], U = p.c[1] - 128.0, V = p.c[2] - 128.0;
    auto clamp = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {clamp(Y + 1.402 * V), clamp(Y - 0.344136 * U - 0.714136 * V), clamp(Y + 1.772 * U)};
}

Rgb blend(Rgb fg, Rgb bg, int alpha)
{
    auto mix = [&](int f, int b) { return (f * alpha + b * (255 - alpha) + 127) / 255; };
    return {mix(fg.r, bg.r), mix(fg.g, bg.g), mix(fg.b, bg.b)};
}

// The pixels of a region that differ from `expected` by more than `tol` in a channel;
// `margin` pixels along the region's edges and inner boundaries (`seams`) are skipped,
// where scaling filters legitimately mix neighbours.
struct Region {
    const char *what;
    int x, y, w, h;
    int tol;
    int margin;
};

template <typename F>
std::string mismatches(const Frame &f, const Region &r, F expected, std::vector<int> seams_x = {},
                       std::vector<int> seams_y = {})
{
    int bad = 0;
    std::ostringstream first;
    for (int y = r.y + r.margin; y < r.y + r.h - r.margin; y++) {
        for (int x = r.x + r.margin; x < r.x + r.w - r.margin; x++) {
            auto near = [&](const std::vector<int> &seams, int v) {
                for (int s : seams)
                    if (std::abs(v - s) < r.margin + 1)
                        return true;
                return false;
            };
            if (near(seams_x, x) || near(seams_y, y))
                continue;
            const Rgb got = f.at(x, y), want = expected(x - r.x, y - r.y, x, y);
            if (std::abs(got.r - want.r) > r.tol || std::abs(got.g - want.g) > r.tol ||
                std::abs(got.b - want.b) > r.tol) {
                if (bad++ < 3)
                    first << " (" << x << "," << y << ") got " << got.r << "," << got.g << ","
                          << got.b << " want " << want.r << "," << want.g << "," << want.b;
            }
        }
    }
    if (!bad)
        return "";
    return std::string(r.what) + ": " + std::to_string(bad) + " pixels differ:" + first.str();
}


Frame read_dump(const fs::path &dir, const char *name)
{
    Frame f;
    EXPECT_TRUE(read_tga(dir / name, &f)) << (dir / name);
    return f;
}

std::string sky_check(const Frame &f, Region r)
{
    return mismatches(f, r, [](int, int, int x, int y) { return rgb_of("sky.tga", x, y); });
}

} // namespace

TEST_F(VeskE2e, TheLayersExampleComposesAsItsPicturesSay)
{
    const ProgramRun run = vesk({"-c", example("layers"), "-d", out_.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Dump frame[0] to " + out_.string() + "/disp0_frame0_dump.tga done."),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Run Complete"), std::string::npos);
    const Frame f = read_dump(out_, "disp0_frame0_dump.tga");
    ASSERT_EQ(f.width, 640);
    ASSERT_EQ(f.height, 480);

    // The background where nothing covers it.
    EXPECT_EQ(sky_check(f, {"sky left", 0, 0, 40, 480, 1, 0}), "");
    EXPECT_EQ(sky_check(f, {"sky middle", 232, 0, 188, 480, 1, 0}), "");
    // The badge went through the AEU: AFBC is lossless, so its pixels are exactly those of
    // the uncompressed picture.
    EXPECT_EQ(mismatches(f, {"AEU badge", 440, 40, 128, 96, 0, 0},
                         [](int x, int y, int, int) { return rgb_of("badge.tga", x, y); }),
              "");
    EXPECT_EQ(mismatches(f, {"NV12 video", 40, 40, 160, 120, 3, 1},
                         [](int x, int y, int, int) { return yuv_to_rgb("video.qpr", x, y); },
                         {120}, {100}),
              "");
    // 64x48 shown at 192x144: every source pixel covers 3x3.
    EXPECT_EQ(mismatches(f, {"scaled tile", 40, 300, 192, 144, 2, 3},
                         [](int x, int y, int, int) { return rgb_of("tile.tga", x / 3, y / 3); },
                         {136}, {372}),
              "");
    EXPECT_EQ(mismatches(f, {"half-transparent pane", 420, 300, 160, 120, 2, 0},
                         [](int x, int y, int fx, int fy) {
                             return blend(rgb_of("glass.tga", x, y), rgb_of("sky.tga", fx, fy), 0x80);
                         }),
              "");
}

TEST_F(VeskE2e, TwoDisplaysArePostedAsAPairThenDumped)
{
    const ProgramRun run = vesk({"-c", example("two-displays"), "-d", out_.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const size_t post0 = run.output.find("Display[0]: setting scene number 0. name: first.");
    const size_t post1 = run.output.find("Display[1]: setting scene number 1. name: second.");
    const size_t dump0 = run.output.find("Dump frame[0]");
    const size_t dump1 = run.output.find("Dump frame[1]");
    ASSERT_NE(post0, std::string::npos) << run.output;
    ASSERT_NE(post1, std::string::npos) << run.output;
    EXPECT_LT(post1, dump0);
    EXPECT_LT(dump0, dump1);
    const Frame a = read_dump(out_, "disp0_frame0_dump.tga"), b = read_dump(out_, "disp1_frame1_dump.tga");
    EXPECT_EQ(sky_check(a, {"display 0", 0, 0, 100, 480, 1, 0}), "");
    EXPECT_EQ(mismatches(a, {"display 0 badge", 100, 100, 128, 96, 0, 0},
                         [](int x, int y, int, int) { return rgb_of("badge.tga", x, y); }),
              "");
    EXPECT_EQ(mismatches(b, {"display 1", 0, 0, 300, 480, 1, 0},
                         [](int, int, int x, int y) { return rgb_of("second.tga", x, y); }),
              "");
    EXPECT_EQ(mismatches(b, {"display 1 video", 300, 200, 160, 120, 3, 1},
                         [](int x, int y, int, int) { return yuv_to_rgb("video.qpr", x, y); },
                         {380}, {260}),
              "");
}

TEST_F(VeskE2e, SimpleModeShowsImageFiles)
{
    const std::string sky = (dir_ / "images/sky.tga").string();
    const ProgramRun run = vesk({"--simple", "-w", "640", "-h", "480", "-d", out_.string(), sky});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(sky_check(read_dump(out_, "disp0_frame0_dump.tga"), {"simple", 0, 0, 640, 480, 1, 0}), "");
}

// Three passes of a preloaded loop hold the same descriptors; a digit on the board's key
// device picks the scene, C ends the run cleanly.
TEST_F(VeskE2e, PreloadedLoopDrivenByTheKeyboard)
{
    const std::string xml = scene_file("loop.xml",
        "<vesk-config><display name=\"display-0\"><numeric width=\"640\"/><numeric height=\"480\"/>"
        "</display><scene name=\"a\"><layer><image format=\"AR24\" loader=\"TGA\" filename=\"../images/sky.tga\"/>"
        "</layer></scene><scene name=\"b\"><layer><image format=\"AR24\" loader=\"TGA\" "
        "filename=\"../images/badge.tga\"/></layer></scene></vesk-config>");
    // The board's key device: each key is a press, its auto-repeats and a release.
    auto press = [&](unsigned code, int repeats) {
        knob("/sys/kernel/debug/simboard/input/keys", std::to_string(code) + " " + std::to_string(repeats) + "\n");
    };
    Program p(VESK_PATH, {"-n", "dpu0", "-g", "none", "-c", xml, "-d", out_.string(), "--preload", "--loop",
                          "-k", "/dev/input/event0"});
    // Counted in the settling second after each post, when every pass holds the same.
    std::vector<int> fds;
    for (int pass = 1; pass <= 3; pass++) {
        ASSERT_TRUE(p.wait_for("Display[0]: setting scene number 0.", 30, size_t(pass))) << p.output();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fds.push_back(p.open_fds());
    }
    const std::string dumped = "Dump frame[0] to " + out_.string() + "/disp0_frame0_dump.tga done.";
    ASSERT_TRUE(p.wait_for(dumped, 30, 3)) << p.output();
    EXPECT_EQ(fds[1], fds[0]);
    EXPECT_EQ(fds[2], fds[0]);
    EXPECT_EQ(p.count("Display[0]: setting scene number 1."), 0u);
    press(KEY_2, 5); // held down: still one selection
    EXPECT_TRUE(p.wait_for("Dump frame[1] to " + out_.string() + "/disp0_frame1_dump.tga done.", 30))
        << p.output();
    press(KEY_C, 0);
    const ProgramRun run = p.finish(30);
    EXPECT_FALSE(run.hung) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Run Complete"), std::string::npos);
}

// Faults of the board on the way: each ends the run with a message and a non-zero
// status, never a hang.
TEST_F(VeskE2e, BoardFaultsEndTheRunWithAMessage)
{
    {
        // The post's commit refused: the mode is set right after the display line, then
        // the loop settles 5 s before its first commit; the knob is armed in between.
        Program p(VESK_PATH, {"-n", "dpu0", "-c", example("layers"), "-d", out_.string()});
        ASSERT_TRUE(p.wait_for("by vesk config.", 30)) << p.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        knob("/sys/kernel/debug/simboard/card0/fail_next_commit", "22");
        const ProgramRun run = p.finish(60);
        EXPECT_FALSE(run.hung) << run.output;
        EXPECT_EQ(run.status, 255) << run.output;
        EXPECT_NE(run.output.find("Failed to set scene number 0"), std::string::npos) << run.output;
    }
    const struct {
        const char *knob;
        const char *value;
        const char *reset;
        const char *message;
    } cases[] = {
        {"/sys/kernel/debug/simboard/aeu/never_complete", "1", "0",
         "AEU job did not complete within 3000 ms"},
        {"/sys/kernel/debug/simboard/fail_alloc", "1", "0", "Frame 0 failed on generation"},
    };
    for (const auto &c : cases) {
        knob(c.knob, c.value);
        const ProgramRun run = vesk({"-c", example("layers"), "-d", out_.string()}, 60);
        if (c.reset)
            knob(c.knob, c.reset);
        EXPECT_FALSE(run.hung) << c.knob << "\n" << run.output;
        EXPECT_NE(run.status, 0) << c.knob << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.knob << "\n" << run.output;
    }
}

// `-p` alone: no mode for a 0x0 display, and the display is still blanked.
TEST_F(VeskE2e, PowerOffOnly)
{
    const ProgramRun run = vesk({"-p"}, 30);
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find("Mode setting failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Poweroff display"), std::string::npos) << run.output;
}

// Scene files that cannot be played end the run before any mode is set.
TEST_F(VeskE2e, ScenesThatCannotBePlayed)
{
    const struct {
        const char *xml;
        const char *message;
    } cases[] = {
        {"<vesk-config><display name=\"display-0\"/></vesk-config>", "No scene here."},
        {"<scenes/>", "XML configuration creation failed"},
        {"<vesk-config><display name=\"display-0\"/><xr-display name=\"rift-0\"/><scene/></vesk-config>",
         "wrong configuration of display or xr-display node."},
    };
    for (const auto &c : cases) {
        const ProgramRun run = vesk({"-c", scene_file("bad.xml", c.xml)}, 30);
        EXPECT_EQ(run.status, 255) << c.xml << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.xml << "\n" << run.output;
        EXPECT_EQ(run.output.find("Run Complete"), std::string::npos) << c.xml;
    }
}

// Dumps that cannot be written: the run goes on, names the path and the reason, and
// ends with a count of the failed dumps and a failed status a script can read.
TEST_F(VeskE2e, DumpsThatCannotBeWrittenFailTheRun)
{
    for (const std::string dir : {"/nonexistent", "/proc"}) {
        const ProgramRun run = vesk({"-c", example("layers"), "-d", dir});
        EXPECT_EQ(run.status, 255) << dir << "\n" << run.output;
        EXPECT_NE(run.output.find("open " + dir + "/disp0_frame0_dump.tga failed: "), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Dump frame[0] to " + dir + "/disp0_frame0_dump.tga failed."),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("1 of 1 frame dumps failed.\nRun Complete\n"), std::string::npos)
            << run.output;
    }
}

// A stored scene file with numbers that carry a trailing part, and an exporter this
// build cannot write: played as it is without dumps, refused when dumps are asked for.
TEST_F(VeskE2e, StoredScenesWithLooseNumbersPlay)
{
    const std::string xml = scene_file("loose.xml",
        "<vesk-config><display name=\"display-0\"><numeric width=\"640px\"/><numeric height=\"480\"/>"
        "<numeric refresh=\"60.0\"/></display><scene name=\"a\" dumpexporter=\"PNG\"><layer zpos=\"0.0\">"
        "<image format=\"AR24\" loader=\"TGA\" filename=\"../images/sky.tga\"/></layer></scene></vesk-config>");
    const ProgramRun played = vesk({"-c", xml}, 60);
    EXPECT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("numeric: refresh \"60.0\" is read as the number at its start; \".0\" is ignored."),
              std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find("numeric: width \"640px\" is read as the number at its start"),
              std::string::npos);
    EXPECT_NE(played.output.find("Display[0]: setting scene number 0. name: a."), std::string::npos);
    EXPECT_NE(played.output.find("Run Complete"), std::string::npos);

    const ProgramRun dumped = vesk({"-c", xml, "-d", out_.string()}, 60);
    EXPECT_EQ(dumped.status, 255) << dumped.output;
    EXPECT_NE(dumped.output.find("scene: unknown image type \"PNG\" in dumpexporter."), std::string::npos)
        << dumped.output;
    EXPECT_NE(dumped.output.find("Frame 0 failed on generation"), std::string::npos);
}
