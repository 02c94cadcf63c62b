// The AEU tests' harness: tests are objects, a fixture holds an opened AEU device,
// and a suite object binds the test objects of one framework suite to the
// framework's plain callbacks. No exception ever leaves a callback: the framework
// underneath unwinds with jump points.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "ZelvanAeuDev.h"
#include "ZelvanAeuLog.h"
#include "zelvan_utf.h"

class ZelvanAeuKernelTestFixture
{
public:
    ZelvanAeuKernelTestFixture(int bufQueueSize, int width, int height, int format);
    virtual ~ZelvanAeuKernelTestFixture();
    ZelvanAeuKernelTestFixture(const ZelvanAeuKernelTestFixture &) = delete;
    ZelvanAeuKernelTestFixture &operator=(const ZelvanAeuKernelTestFixture &) = delete;

    // Opens the device over a DMA-heap buffer manager; throws the device's text.
    virtual int setupAeuDev();

    ZelvanAeuDev *getAeuDev() const { return mAeuDev; }
    int getBufQueueSize() const { return bufQueueSize; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getFormat() const { return format; }
    void getAeuSysFS(std::string &out) const { out = mAeuSysFS; }

protected:
    std::string mAeuSysFS;
    ZelvanAeuDev *mAeuDev = nullptr;
    int bufQueueSize;
    int width;
    int height;
    int format;
};

class ZelvanAeuKernelTestCase
{
public:
    virtual ~ZelvanAeuKernelTestCase() = default;
    // `fixture` is the suite's fixture slot. A test may delete the fixture there;
    // it then leaves a replacement it set up, or null, and removal deletes that.
    virtual void run(ZelvanAeuKernelTestFixture **fixture) = 0;
    virtual const char *desc() { return "NotImplemented!"; }

    void setCaseId(uint32_t id) { mCaseId = id; }
    uint32_t getCaseId() const { return mCaseId; }
    void filterAndRun(ZelvanAeuKernelTestFixture **fixture) { run(fixture); }

private:
    uint32_t mCaseId = 0xFFFFFFFFu;
};

class AeuKernelTestSuite
{
public:
    explicit AeuKernelTestSuite(zelvan_utf_suite *suite);
    ~AeuKernelTestSuite();
    AeuKernelTestSuite(const AeuKernelTestSuite &) = delete;
    AeuKernelTestSuite &operator=(const AeuKernelTestSuite &) = delete;

    // Registers the test under its desc() text with the next id; owns it.
    void addTest(ZelvanAeuKernelTestCase *testCase);
    void addTestSmoke(ZelvanAeuKernelTestCase *testCase);
    ZelvanAeuKernelTestCase *getCase(uint32_t id) const;
    ZelvanAeuKernelTestCase *getCaseSmoke(uint32_t id) const;
    void removeTest() { mCases.clear(); }
    void removeTestSmoke() { mCasesSmoke.clear(); }

private:
    void add(std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> &list,
             ZelvanAeuKernelTestCase *testCase, zelvan_tpi_uint32 flags,
             zelvan_utf_test_func runner);

    std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> mCases;
    std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> mCasesSmoke;
    zelvan_utf_suite *mSuite;
};

// The framework's callbacks of every AEU suite.
void RemoveSuite(zelvan_utf_suite *suite);
void *createFixture(zelvan_utf_suite *suite);
void removeFixture(zelvan_utf_suite *suite);
void TestRunner(zelvan_utf_suite *suite);
void TestSmokeRunner(zelvan_utf_suite *suite);

// Writes whatever a step threw (a text, a standard exception or anything else) to
// `stream`.
void aeuReportThrown(std::exception_ptr thrown, ZelvanAeuLog &stream = AeuLog::fail);

// A fixture of these values with its device open, for a test to leave in its slot
// or use itself; null after the reason went to the fail stream.
ZelvanAeuKernelTestFixture *aeuReplacementFixture(int queueSize, int width, int height,
                                                  int format);

// A framework suite of one fixture variant holding the tests T..., in order; null
// when the suite or one of its tests cannot be registered.
zelvan_utf_suite *aeuCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                 zelvan_utf_suite *previous, const char *name,
                                 std::vector<ZelvanAeuKernelTestCase *> tests);

template <class... T>
zelvan_utf_suite *aeuCreateSuiteOf(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                   zelvan_utf_suite *previous, const char *name)
{
    return aeuCreateSuite(pool, results, previous, name, {new (std::nothrow) T()...});
}

