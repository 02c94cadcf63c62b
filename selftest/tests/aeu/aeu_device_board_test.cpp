// The AEU device on the board's driver, inside a hand-made framework run (its
// failures go to the running test): discovery, the register dump, the loaders'
// and comparison's size checks and the request counts.
#include "ZelvanAeuDev.h"
#include "ZelvanAeuLog.h"
#include "utf_run.h"
#include "zelvandp_pixel_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using utf_test::HandMadeRun;

namespace
{

// Drives one AEU device object on the board's video node: its discovery, register dump, buffer
// loading and comparison, and a whole job. A job runs in a fixed order: allocate, set the format,
// request, queue both sides, stream on, wait, dequeue, stream off, clean the queue, free. The
// fixture builds a new manager and device for each test inside a hand-made run, so what the device
// code reports lands in recorded(), and the tests check return codes and recorded messages side by
// side. Refusals come in two forms, a nonzero return value or a thrown C string, and callers must
// expect both.
uint32_t fc(const char *s)
{
    return zelvandp_pixel_format_str_to_value(s);
}

class AeuDeviceBoard : public HandMadeRun
{
protected:
    void SetUp() override
    {
        HandMadeRun::SetUp();
        // A raw pointer until the device is built: if the constructor throws, the catch block
        // deletes it. After that the fixture frees only the device.
        auto *mgr = new ZelvanAeuBufDmaMgr(1, 1, 32, 32, 32, 32, int(fc("RA24")), int(fc("RA24")));
        try {
            dev = std::make_unique<ZelvanAeuDev>(mgr, 1);
        } catch (const char *text) {
            delete mgr;
            FAIL() << text;
        }
        // The manager has to exist before the device that takes it, so the link back can only be
        // set here. FAIL() returns from SetUp, so a failed construction never reaches this line.
        mgr->setZelvanAeuDev(dev.get());
    }
    void TearDown() override
    {
        // The device goes first, so that anything its destruction reports still finds the
        // hand-made run in place.
        dev.reset();
        HandMadeRun::TearDown();
    }
    std::unique_ptr<ZelvanAeuDev> dev;
};

// Reads a file into lines without their newlines. A blank line becomes an empty string, and a
// missing file gives the same empty vector as an empty one.
std::vector<std::string> lines(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

TEST_F(AeuDeviceBoard, FoundByItsSysfsName)
{
    EXPECT_EQ(ZelvanAeuDev::findDeviceNode(), "video0");
    std::string sysfs;
    dev->getSysFs(sysfs);
    EXPECT_EQ(sysfs, "/sys/class/video4linux/video0/device");
    EXPECT_GE(dev->getFd(), 0);
}

TEST_F(AeuDeviceBoard, RegisterDumpOfTwoTimePoints)
{
    const std::string dir = "/mnt/dpu/aeu_regs";
    std::filesystem::create_directories(dir);
    dev->dumpRegister(5, dir);
    const auto l = lines(dir + "/aeu_reg.log");
    // Each time point writes a title, 58 registers and a blank line, 60 lines in all. So the
    // second title is at index 60, and the first block's registers are at 1 to 58.
    ASSERT_EQ(l.size(), 2u * (1 + 58 + 1));
    EXPECT_EQ(l[0], "--------- regisgers dump currently ------------");
    EXPECT_EQ(l[60], "--------- regisgers dump after post -----------");
    EXPECT_EQ(l[1].rfind("AEU_BLOCK_INFO           : 0x", 0), 0u) << l[1];
    EXPECT_EQ(l[58].rfind("AEU_DS_OUT_P1_STRIDE     : 0x", 0), 0u) << l[58];
    EXPECT_EQ(l[59], "");
    EXPECT_TRUE(recorded().empty());

    dev->dumpRegister(8, dir);
    // The 120 lines of the first dump are gone as well, so a refused time point leaves no old dump
    // that could pass for a new one.
    EXPECT_TRUE(lines(dir + "/aeu_reg.log").empty());
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(recorded()[0].message, "Unknow dump timepoint, dump register failed!");
    std::filesystem::remove_all(dir);
}

TEST_F(AeuDeviceBoard, LoadersAndComparisonStayInsideThePlane)
{
    ZelvanAeuBuf *buf = dev->allocBuf(32, 32, int(fc("RA24")), 0);
    ASSERT_NE(buf, nullptr);
    std::vector<uint8_t> data(4096);
    // Seven is odd, so 256 bytes in a row all differ and data loaded at a shifted place would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    EXPECT_EQ(dev->loadDataToBuf(data.data(), 4096, buf), 0);
    EXPECT_EQ(dev->compareContent(buf, data.data(), 4096), 0);
    EXPECT_EQ(dev->compareContent(buf, data.data(), 0), 0);
    EXPECT_TRUE(recorded().empty());

    std::vector<uint8_t> other = data;
    other[2] ^= 1;
    EXPECT_EQ(dev->compareContent(buf, other.data(), 4096), 1);
    // Must be an ASSERT, because the next line indexes the first record.
    ASSERT_EQ(recorded().size(), 3u);
    EXPECT_EQ(recorded()[0].message, "Compare error in plane[0].vaddr[2]");

    std::vector<uint8_t> big(8192);
    // Records pile up over the test, so the two refusals are counted from here.
    const size_t before = recorded().size();
    EXPECT_EQ(dev->loadDataToBuf(big.data(), 8192, buf), -14);
    EXPECT_EQ(dev->compareContent(buf, big.data(), 8192), 1);
    EXPECT_EQ(recorded().size(), before + 2) << "both refusals are reported";

    ZelvanAeuBuf *nv12 = dev->allocBuf(32, 32, int(fc("NV12")), 0);
    ASSERT_NE(nv12, nullptr);
    EXPECT_EQ(dev->loadDataToBuf(data.data(), 16, nv12), -14) << "one-plane form only";
    uint8_t *planes[2] = {big.data(), big.data()};
    // NV12 at 32x32 has 32 * 32 = 1024 bytes of luma and 32 * 16 = 512 of chroma. 513 is one byte
    // too many in the second plane alone, and this form throws where the one-plane form returns
    // -14.
    const uint32_t fits[2] = {1024, 512}, tooBig[2] = {1024, 513};
    EXPECT_EQ(dev->loadDataToBuf(planes, fits, nv12), 0);
    EXPECT_THROW(dev->loadDataToBuf(planes, tooBig, nv12), const char *);
}

TEST_F(AeuDeviceBoard, RequestsAndQueuesOfOneJob)
{
    ZelvanAeuBuf *src = dev->allocBuf(32, 32, int(fc("RA24")), 0);
    ZelvanAeuBuf *dst = dev->allocBuf(32, 32, int(fc("RA24")), 1);
    ASSERT_TRUE(src && dst);
    // Nothing was queued: no dequeue request, no failure.
    EXPECT_EQ(dev->dequeueBuffers(0), 0);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(dev->setV4l2Format(src, dst), 0);
    EXPECT_EQ(dev->requestBuffers(false), 0);
    // The info log already holds lines from the earlier calls; only what cleanBufferQueue adds
    // after this point is compared.
    const size_t logged = AeuLog::info.messages().size();
    EXPECT_EQ(dev->cleanBufferQueue(), 0);
    const auto &m = AeuLog::info.messages();
    std::vector<std::string> tail(std::next(m.begin(), long(logged)), m.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Expected src buf cnt: 0", "Real src buf cnt: 0",
                                              "Expected dst buf cnt: 0", "Real dst buf cnt: 0"}));
}

// A source plane smaller than the size the driver asks for is refused before the
// driver could read past it (the board raises sizeimage to what the format needs).
TEST_F(AeuDeviceBoard, SourceSmallerThanTheDriverNeedsIsRefused)
{
    for (const char *fourcc : {"RA24", "NV12"}) {
        SCOPED_TRACE(fourcc);
        ZelvanAeuBuf *src = dev->allocBuf(32, 32, int(fc(fourcc)), 0);
        ZelvanAeuBuf *dst = dev->allocBuf(32, 32, int(fc("RA24")), 1);
        ASSERT_TRUE(src && dst);
        EXPECT_EQ(dev->setV4l2Format(src, dst), 0);
        // The last plane is plane 0 for RA24 and the chroma plane 1 for NV12, so the check has to
        // look past the first plane.
        const uint32_t last = src->n_planes - 1, full = src->planes[last].size;
        src->planes[last].size = full - 16;
        try {
            dev->setV4l2Format(src, dst);
            // ADD_FAILURE does not return, so the size is still restored and the buffers are freed
            // for the next fourcc.
            ADD_FAILURE() << "a short source plane was accepted";
        } catch (const char *text) {
            EXPECT_STREQ(text, "Input buffer is smaller than the driver needs");
        }
        src->planes[last].size = full;
        dev->freeBufs(0);
        dev->freeBufs(1);
    }
}

// Sets a knob of the board for one test and clears it afterwards.
class BoardKnob
{
public:
    BoardKnob(const std::string &name, const std::string &value)
        : path("/sys/kernel/debug/simboard/" + name)
    {
        // The temporary stream closes at the end of this statement, so the value is written out
        // before the constructor returns.
        std::ofstream(path) << value;
    }
    ~BoardKnob() { std::ofstream(path) << "0"; }
    // A copy's destructor would write "0" while the original still counts on its value.
    BoardKnob(const BoardKnob &) = delete;
    BoardKnob &operator=(const BoardKnob &) = delete;

private:
    std::string path;
};

// A job the driver ends with the error flag, or whose destination comes back empty,
// fails with its own message even when the buffer holds the right bytes.
TEST_F(AeuDeviceBoard, FailedJobsFail)
{
    struct Case {
        const char *knob;
        const char *message; // nullptr: the job passes
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"aeu/fail_jobs", "Compression job failed: destination buffer 0 dequeued with V4L2_BUF_FLAG_ERROR"},
        {"aeu/empty_jobs", "Compression job failed: destination buffer 0 dequeued with bytesused 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knob ? c.knob : "no knob");
        // Lives for one pass of the loop, so the knob is cleared before the next case starts.
        std::unique_ptr<BoardKnob> knob;
        if (c.knob)
            knob = std::make_unique<BoardKnob>(c.knob, "1");
        const size_t before = recorded().size();
        ZelvanAeuBuf *src = dev->allocBuf(32, 32, int(fc("RA24")), 0);
        ZelvanAeuBuf *dst = dev->allocBuf(32, 32, int(fc("RA24")), 1);
        ASSERT_TRUE(src && dst);
        dev->setV4l2Format(src, dst);
        dev->requestBuffers(false);
        dev->queueBuffers(0);
        dev->queueBuffers(1);
        dev->streamOn(true);
        dev->fdSelect();
        dev->dequeueBuffers(0);
        dev->dequeueBuffers(1);
        dev->streamOn(false);
        dev->cleanBufferQueue();
        dev->freeBufs(0);
        dev->freeBufs(1);
        const auto r = recorded();
        std::vector<std::string> got;
        for (size_t i = before; i < r.size(); ++i)
            got.push_back(r[i].message);
        // The whole list is compared: an extra report fails the case just as a missing one does,
        // and the run without a knob must report nothing.
        EXPECT_EQ(got, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

} // namespace
