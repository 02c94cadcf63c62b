// Keyboard control through a FIFO standing in for the evdev device: whole 24-byte
// input_event records, as the kernel delivers them.
#include "vesk_keyboard.h"

#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The handler reads the FIFO on its own time, so a case that checks req_ after pressing keys first
// has to wait for them, through sync(), a polling loop or keyboard_wait_for_exit.
class Keyboard : public ::testing::Test
{
  protected:
    std::string path_ = "/tmp/vesk_keyboard_test." + std::to_string(getpid());
    // Stays open for the whole case, so the FIFO keeps a writer and the handler's reads don't meet
    // end of file between keys.
    int writer_ = -1;
    keyboard_request req_ = {};

    void SetUp() override
    {
        ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // Read-write: neither end blocks waiting for the other.
        writer_ = open(path_.c_str(), O_RDWR);
        ASSERT_GE(writer_, 0);
    }
    void TearDown() override
    {
        keyboard_destroy(&req_);
        close(writer_);
        unlink(path_.c_str());
    }
    void start()
    {
        captured([&] { keyboard_control_init(path_.c_str(), &req_); });
        ASSERT_GE(req_.fd, 0);
    }
    // One write carries the whole record; it is far below PIPE_BUF, so keys sent from a helper
    // thread can't interleave with others.
    void key(unsigned code, int value = 1, unsigned type = EV_KEY)
    {
        input_event ev = {};
        ev.type = static_cast<uint16_t>(type);
        ev.code = static_cast<uint16_t>(code);
        ev.value = value;
        ASSERT_EQ(write(writer_, &ev, sizeof(ev)), ssize_t(sizeof(ev)));
    }
    // Writes a scene key (harmless here) and waits until the handler applied it: the
    // keys written before it were handled first. Two scenes in turn, so that each call
    // waits for its own key and not for one handled earlier.
    void sync()
    {
        // The first call turns 7 into 8 and sends KEY_9, the next sends KEY_8. A case that presses
        // one of these itself could satisfy the wait too early.
        sentinel_ = sentinel_ == 8 ? 7 : 8;
        key(KEY_1 + static_cast<unsigned>(sentinel_));
        const auto end = Clock::now() + 2s;
        while (keyboard_scene_idx(&req_) != sentinel_ && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // A failed ASSERT leaves only sync(), not the case that called it.
        ASSERT_EQ(keyboard_scene_idx(&req_), sentinel_);
    }
    int sentinel_ = 7;
};

TEST_F(Keyboard, KeyPressesOnlyActOnce)
{
    start();
    key(KEY_F2, 2); // auto-repeat
    key(KEY_F2, 0); // release
    key(KEY_F2, 1, EV_REL);
    sync();
    EXPECT_FALSE(req_.en_ldc);
    key(KEY_F2);
    // If the repeat acted like a press, it would switch en_ldc off again and the check below would
    // fail.
    key(KEY_F2, 2);
    key(KEY_F3);
    key(KEY_F4);
    key(KEY_F1);
    sync();
    EXPECT_TRUE(req_.en_ldc);
    EXPECT_TRUE(req_.en_cac);
    EXPECT_TRUE(req_.en_clamp);
    EXPECT_TRUE(req_.reset_pose);
    key(KEY_F2);
    sync();
    EXPECT_FALSE(req_.en_ldc); // twice toggles back
    EXPECT_FALSE(req_.exit);
}

TEST_F(Keyboard, DigitsSelectScenes)
{
    start();
    const struct {
        unsigned code;
        int scene;
    } cases[] = {{KEY_1, 0}, {KEY_3, 2}, {KEY_9, 8}};
    // A digit selects the scene one below it: KEY_3 gives 2. KEY_0 has the code right after KEY_9,
    // so a range check that is one too wide would select scene 9.
    for (const auto &c : cases) {
        key(c.code);
        key(KEY_0); // no scene: ignored
        key(KEY_A);
        const auto end = Clock::now() + 2s;
        while (keyboard_scene_idx(&req_) != c.scene && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(keyboard_scene_idx(&req_), c.scene);
    }
}

TEST_F(Keyboard, WaitEndsOnAKeyOrTheDeadline)
{
    start();
    auto t0 = Clock::now();
    EXPECT_FALSE(keyboard_wait_for_exit(&req_, 0));
    EXPECT_LT(Clock::now() - t0, 100ms);

    // Keys that mean nothing do not wake the wait.
    std::thread ignored([&] {
        std::this_thread::sleep_for(100ms);
        key(KEY_0);
        key(KEY_B);
    });
    t0 = Clock::now();
    EXPECT_FALSE(keyboard_wait_for_exit(&req_, 1));
    // Waking on the ignored keys would end the wait near 100 ms; the bound sits 50 ms under the
    // full second to allow for timer rounding.
    EXPECT_GE(Clock::now() - t0, 950ms);
    ignored.join();

    std::thread stop([&] {
        std::this_thread::sleep_for(100ms);
        key(KEY_C);
    });
    t0 = Clock::now();
    EXPECT_TRUE(keyboard_wait_for_exit(&req_, 5));
    EXPECT_LT(Clock::now() - t0, 2s);
    stop.join();
    // The request outlasts the wait that reported it.
    EXPECT_TRUE(keyboard_exit_requested(&req_));
}

TEST_F(Keyboard, SwitchesApplyToACopyOfTheDisplay)
{
    // Only the addresses matter: each colour channel gets a distinct pointer, to show which ones
    // the switches keep.
    uint32_t blocks[3][4] = {};
    zelvandp_display_info info = {};
    for (auto &vp : info.viewport_info) {
        for (int c = 0; c < 3; c++)
            vp.gdc_buffer[c] = blocks[c];
        vp.clamp = true;
    }
    zelvandp_display_info copy;
    keyboard_copy_display_info(&info, &copy);

    // Without a keyboard the description stays as configured.
    keyboard_request none = {};
    none.fd = -1;
    EXPECT_EQ(keyboard_update_display_info(&none, &copy), 0);
    // Compares the raw bytes, so any field touched without a keyboard shows up.
    EXPECT_EQ(memcmp(&copy, &info, sizeof(info)), 0);
    EXPECT_FALSE(keyboard_wait_for_exit(&none, 5));

    start();
    keyboard_update_display_info(&req_, &copy); // every switch starts off
    for (const auto &vp : copy.viewport_info) {
        for (auto *b : vp.gdc_buffer)
            EXPECT_EQ(b, nullptr);
        EXPECT_TRUE(vp.gdc_buffer_changed);
        EXPECT_FALSE(vp.clamp);
    }
    key(KEY_F2);
    key(KEY_F4);
    sync();
    // The earlier update cleared the pointers in the copy, so each new switch state is applied to
    // a fresh copy of info.
    keyboard_copy_display_info(&info, &copy);
    keyboard_update_display_info(&req_, &copy); // correction without chromatic aberration
    EXPECT_EQ(copy.viewport_info[1].gdc_buffer[DMC_RED], nullptr);
    EXPECT_EQ(copy.viewport_info[1].gdc_buffer[DMC_GREEN], blocks[DMC_GREEN]);
    EXPECT_EQ(copy.viewport_info[1].gdc_buffer[DMC_BLUE], nullptr);
    EXPECT_TRUE(copy.viewport_info[0].clamp);
    key(KEY_F3);
    sync();
    keyboard_copy_display_info(&info, &copy);
    keyboard_update_display_info(&req_, &copy);
    // With all three switches on nothing may differ, which also means gdc_buffer_changed stays
    // false.
    EXPECT_EQ(memcmp(&copy, &info, sizeof(info)), 0);
}

TEST_F(Keyboard, DescriptorZeroIsADevice)
{
    const int saved = dup(0);
    captured([&] {
        // open() returns the lowest free descriptor, so the device gets 0. This has to happen
        // inside the capture, which is why start() isn't used.
        close(0); // after the capture took its own descriptors
        keyboard_control_init(path_.c_str(), &req_);
    });
    EXPECT_EQ(req_.fd, 0);
    key(KEY_C);
    EXPECT_TRUE(keyboard_wait_for_exit(&req_, 2));
    // Releases descriptor 0 before dup2 puts the saved one back; TearDown then calls
    // keyboard_destroy a second time on the same request.
    keyboard_destroy(&req_);
    dup2(saved, 0);
    close(saved);
}

TEST_F(Keyboard, AMissingDeviceMeansNoKeyboard)
{
    const std::string out = captured([&] { keyboard_control_init("/nonexistent/event9", &req_); });
    EXPECT_EQ(req_.fd, -1);
    EXPECT_NE(out.find("trying to open /nonexistent/event9\n"), std::string::npos);
    EXPECT_NE(out.find("Can't open keyboard:/nonexistent/event9\n"), std::string::npos);
    EXPECT_FALSE(keyboard_exit_requested(&req_));
}

} // namespace
