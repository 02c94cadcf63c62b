// The frame loop over a backend that records what it is asked to post: pairing across
// displays, write-back fences, dumps, the sensor detach, keyboard selections and
// failures. Each post costs the 5 s the loop waits after it, so the cases post little.
#include "vesk_frame_loop.h"

#include "support/capture_output.h"
#include "support/memfd_allocator.h"
#include "vesk_config_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// What one scene_set saw.
struct Post {
    int display;
    std::string first_layer_format;
    bool has_output;
    bool output_has_buffer;
    bool has_sensor;
    int sensor_fd;
    int n_layers;
    int open_fences; // write-back fences of earlier posts the loop still holds
};

struct Recorder {
    std::vector<Post> posts;
    int fail_from = -1;         // posts from this one on fail
    bool never_signal = false;  // write-back fences that never signal
    bool watch_fences = false;  // keep each fence's write end to see when it is closed
    std::vector<int> fence_ends; // write ends kept open so unsignalled fences stay so
};

// Fences whose read end is still open somewhere: a pipe's write end reports an error
// once no reader is left.
int open_fences(const std::vector<int> &write_ends)
{
    int n = 0;
    for (int fd : write_ends) {
        pollfd p = {fd, 0, 0};
        n += poll(&p, 1, 0) == 0 || !(p.revents & POLLERR);
    }
    return n;
}
Recorder *recorder;

int record_scene_set(vesk_backend_context *, int d, zelvandp_scene *scene)
{
    Post p = {};
    p.display = d;
    p.n_layers = int(scene->n_layers);
    p.has_output = scene->output_layer != nullptr;
    p.output_has_buffer = p.has_output && scene->output_layer->has_buffer;
    p.has_sensor = scene->has_sensor_buffer;
    p.sensor_fd = scene->sensor_buffer.dma_fd;
    p.open_fences = open_fences(recorder->fence_ends);
    recorder->posts.push_back(p);
    if (recorder->fail_from >= 0 && int(recorder->posts.size()) > recorder->fail_from)
        return -22;
    if (p.has_output) {
        // The write-back fence: a pipe, readable once "signalled".
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        if (!recorder->never_signal)
            (void)!write(fds[1], "x", 1);
        if (recorder->never_signal || recorder->watch_fences)
            recorder->fence_ends.push_back(fds[1]);
        else
            close(fds[1]);
        scene->output_layer->release_fence = fds[0];
    }
    return 0;
}

int no_wait(vesk_backend_context *, int, int)
{
    return 0;
}

class FrameLoop : public ::testing::Test
{
  protected:
    fs::path dir_ = fs::temp_directory_path() / ("vesk_frame_loop." + std::to_string(getpid()));
    MemfdAllocator alloc_;
    vesk_backend_interface backend_ = {};
    Recorder rec_;
    run_config_t run_ = {};
    image_parser *iparser_ = image_parser_create(alloc_.get());
    std::string out_;
    int ret_ = 0;

    FrameLoop()
    {
        recorder = &rec_;
        fs::create_directories(dir_ / "out");
        backend_.scene_set = record_scene_set;
        backend_.fence_wait = no_wait;
        run_.backend = &backend_;
        run_.allocator = const_cast<zelvandp_allocator *>(alloc_.get());
        run_.iparser = iparser_;
        for (auto &c : run_.disp_ctrl) {
            c.display_info.width = 64;
            c.display_info.height = 32;
            c.dump_width = 64;
            c.dump_height = 32;
            c.dump_type = IMAGE_PARSER_TYPE_TGA;
            c.valid = true;
        }
        // A 16 x 8 picture for the scenes.
        std::string tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 8, 0, 32, 0x28};
        tga.append(16 * 8 * 4, '\x55');
        std::ofstream(dir_ / "p.tga", std::ios::binary) << tga;
    }
    ~FrameLoop() override
    {
        vesk_config_reader_destroy(run_.cfg.vesk_reader);
        image_parser_destroy(iparser_);
        for (int fd : rec_.fence_ends)
            close(fd);
        config = config_t{};
        EXPECT_EQ(alloc_.live_planes(), 0);
        fs::remove_all(dir_);
    }
    void load(const std::string &scenes, const std::string &extra = "")
    {
        std::ofstream(dir_ / "c.xml") << "<vesk-config>" + extra + scenes + "</vesk-config>";
        run_.cfg.vesk_reader = vesk_config_reader_create(alloc_.get(), nullptr, nullptr,
                                                         (dir_ / "c.xml").c_str());
        ASSERT_NE(run_.cfg.vesk_reader, nullptr);
        run_.cfg.n_frames = uint32_t(vesk_config_reader_get_scene_num(run_.cfg.vesk_reader));
    }
    void run()
    {
        out_ = captured([&] { ret_ = run_config(&run_); });
    }
    std::string dump_path(const char *name) const { return (dir_ / "out" / name).string(); }
    // Frames for displays 0, 1, 0: the first two posted as a pair before both are
    // dumped, then the third alone.
    void expect_a_pair_then_one()
    {
        ASSERT_EQ(rec_.posts.size(), 3u);
        EXPECT_EQ(rec_.posts[0].display, 0);
        EXPECT_EQ(rec_.posts[1].display, 1);
        EXPECT_EQ(rec_.posts[2].display, 0);
        const size_t post1 = out_.find("Display[1]: setting scene number 1.");
        const size_t dump0 = out_.find("Dump frame[0] to " + dump_path("disp0_frame0_dump.tga") + " done.");
        const size_t dump1 = out_.find("Dump frame[1] to " + dump_path("disp1_frame1_dump.tga") + " done.");
        const size_t post2 = out_.find("Display[0]: setting scene number 2.");
        ASSERT_NE(post1, std::string::npos) << out_;
        ASSERT_NE(dump0, std::string::npos) << out_;
        ASSERT_NE(dump1, std::string::npos) << out_;
        ASSERT_NE(post2, std::string::npos) << out_;
        EXPECT_LT(post1, dump0);
        EXPECT_LT(dump0, dump1);
        EXPECT_LT(dump1, post2);
    }
};

std::string scene(const char *target, const char *extra = "")
{
    return std::string("<scene target=\"") + target + "\"" + extra +
           "><layer><image format=\"AR24\" loader=\"TGA\" filename=\"p.tga\"/></layer></scene>";
}

} // namespace

// Scenes for displays 0, 1, 0: the first two are one pair (both posts before both
// dumps), the third goes alone. Every dump waits for its write-back, is written and its
// fence closed.
TEST_F(FrameLoop, PairsAcrossDisplaysAndDumpsEachFrame)
{
    load(scene("display-0") + scene("display-1") + scene("display-0"));
    const std::string dump_dir = (dir_ / "out").string();
    run_.dump_path = dump_dir.c_str();
    const int fds_before = [] {
        int n = 0;
        for (auto &e : fs::directory_iterator("/proc/self/fd"))
            n += !e.path().empty();
        return n;
    }();
    run();
    ASSERT_EQ(ret_, 0) << out_;
    expect_a_pair_then_one();
    for (const Post &p : rec_.posts) {
        EXPECT_TRUE(p.output_has_buffer);
        EXPECT_FALSE(p.has_sensor);
    }
    EXPECT_NE(out_.find("disp0_frame2_dump.tga done."), std::string::npos) << out_;
    EXPECT_TRUE(fs::exists(dump_path("disp1_frame1_dump.tga")));
    // The write-back fences were closed after their dumps.
    int fds_after = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd"))
        fds_after += !e.path().empty();
    EXPECT_EQ(fds_after, fds_before);
}

TEST_F(FrameLoop, AWriteBackThatNeverCompletesFailsItsDumpAndTheRun)
{
    load(scene("display-0"));
    const std::string dump_dir = (dir_ / "out").string();
    run_.dump_path = dump_dir.c_str();
    rec_.never_signal = true;
    const auto t0 = std::chrono::steady_clock::now();
    run();
    EXPECT_EQ(ret_, -1) << out_;
    EXPECT_NE(out_.find("Dump frame[0]: the write-back did not complete within 3000 ms."),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("1 of 1 frame dumps failed."), std::string::npos) << out_;
    EXPECT_NE(out_.find("Dump frame[0] to " + dump_path("disp0_frame0_dump.tga") + " failed."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dump_path("disp0_frame0_dump.tga")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5 + 3 + 2));
}

// Preloaded scenes for displays 0, 1, 0: the first two are still one pair. Each dump
// closes its write-back fence at once, though the preloaded frame lives on until the end.
TEST_F(FrameLoop, PreloadedFramesPairAcrossDisplaysAndCloseTheirFencesAfterTheirDumps)
{
    load(scene("display-0") + scene("display-1") + scene("display-0"));
    const std::string dump_dir = (dir_ / "out").string();
    run_.dump_path = dump_dir.c_str();
    run_.preload = 1;
    rec_.watch_fences = true;
    run();
    ASSERT_EQ(ret_, 0) << out_;
    expect_a_pair_then_one();
    EXPECT_EQ(rec_.posts[1].open_fences, 1); // frame 0's, not yet dumped
    EXPECT_EQ(rec_.posts[2].open_fences, 0);
}

// Dumps that cannot be written: every frame is still posted and tried, the reason is
// given, and the run ends with a count of the failures and a failed status.
TEST_F(FrameLoop, FailedDumpsAreCountedAndFailTheRun)
{
    load(scene("display-0") + scene("display-0"));
    const std::string not_a_dir = (dir_ / "p.tga").string();
    run_.dump_path = not_a_dir.c_str();
    run();
    EXPECT_EQ(ret_, -1) << out_;
    EXPECT_EQ(rec_.posts.size(), 2u);
    EXPECT_NE(out_.find("open " + not_a_dir + "/disp0_frame0_dump.tga failed: Not a directory."),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("Dump frame[1] to " + not_a_dir + "/disp0_frame1_dump.tga failed."),
              std::string::npos)
        << out_;
    const std::string last = "2 of 2 frame dumps failed.\n";
    ASSERT_GE(out_.size(), last.size());
    EXPECT_EQ(out_.substr(out_.size() - last.size()), last) << out_;
}

// The last post of a run with a pose provider detaches the sensor buffer: descriptor -1
// and no output layer, even while dumping; a refused detach fails the run.
TEST_F(FrameLoop, TheSensorIsDetachedAtTheEnd)
{
    load(scene("display-0"), "<xr_sensor provider=\"hardcode\"><sensor-data><numeric time-duration=\"1\"/>"
                             "<quaternion w=\"1\"/><position x=\"0\" y=\"0\" z=\"0\"/></sensor-data></xr_sensor>");
    const std::string dump_dir = (dir_ / "out").string();
    run_.dump_path = dump_dir.c_str();
    rec_.fail_from = 1; // the detach is refused
    run();
    EXPECT_EQ(ret_, -1) << out_;
    ASSERT_EQ(rec_.posts.size(), 2u) << out_;
    EXPECT_TRUE(rec_.posts[0].has_sensor);
    EXPECT_GE(rec_.posts[0].sensor_fd, 0);
    EXPECT_TRUE(rec_.posts[0].output_has_buffer);
    EXPECT_TRUE(rec_.posts[1].has_sensor);
    EXPECT_EQ(rec_.posts[1].sensor_fd, -1);
    EXPECT_FALSE(rec_.posts[1].has_output);
    EXPECT_NE(out_.find("Failed to detach the sensor buffer from the display."), std::string::npos);
    EXPECT_NE(out_.find("pos: 0.000000, 0.000000, 0.000000"), std::string::npos);
}

// A digit selects a frame the pass has not generated yet: it is generated then, posted
// and destroyed after its dump; C ends the run.
TEST_F(FrameLoop, AKeyboardSelectionWithoutPreloadGeneratesTheFrame)
{
    load(scene("display-0") + scene("display-0") + "<scene target=\"display-0\"><layer/><layer/></scene>");
    const std::string fifo = (dir_ / "keys").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int keys = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keys, 0);
    config.keyboard_node = fifo.c_str();
    auto press = [&](unsigned code) {
        input_event ev = {};
        ev.type = EV_KEY;
        ev.code = uint16_t(code);
        ev.value = 1;
        (void)!write(keys, &ev, sizeof(ev));
    };
    std::thread operator_([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        press(KEY_3); // during the first post
        std::this_thread::sleep_for(std::chrono::seconds(5));
        press(KEY_C); // during the second
    });
    run();
    operator_.join();
    close(keys);
    EXPECT_EQ(ret_, 0) << out_;
    ASSERT_EQ(rec_.posts.size(), 2u) << out_;
    EXPECT_EQ(rec_.posts[0].n_layers, 1);
    EXPECT_EQ(rec_.posts[1].n_layers, 2); // scene 2, never reached by the pass itself
    EXPECT_NE(out_.find("Display[0]: setting scene number 2."), std::string::npos) << out_;
}

TEST_F(FrameLoop, FailuresEndTheRun)
{
    // A layer the AEU cannot compress (no encoder here) fails its frame before any post.
    load("<scene><layer><feature name=\"aeu_enable\" value=\"on\"/>"
         "<image format=\"AR24\" loader=\"TGA\" filename=\"p.tga\"/></layer></scene>");
    run();
    EXPECT_EQ(ret_, -1);
    EXPECT_TRUE(rec_.posts.empty());
    EXPECT_NE(out_.find("No valide aeu found, do nothing"), std::string::npos) << out_;
    EXPECT_NE(out_.find("Frame 0 failed on generation"), std::string::npos) << out_;
    vesk_config_reader_destroy(run_.cfg.vesk_reader);

    // A refused post ends the run at once.
    load(scene("display-1"));
    rec_.fail_from = 0;
    run();
    EXPECT_EQ(ret_, -1);
    EXPECT_NE(out_.find("Failed to set scene number 0"), std::string::npos) << out_;
    vesk_config_reader_destroy(run_.cfg.vesk_reader);

    // A scene for a display that takes no part is skipped, not posted.
    load(scene("display-1"));
    rec_.posts.clear();
    rec_.fail_from = -1;
    run_.disp_ctrl[1].valid = false;
    run();
    EXPECT_EQ(ret_, 0);
    EXPECT_TRUE(rec_.posts.empty());
    EXPECT_NE(out_.find("Frame-0 requested display-1 is not active, skip the post."), std::string::npos);
}
