/*
 * Connects the AEU test cases to the C test framework. aeuCreateSuite registers cases with a suite
 * object kept in the suite's user state; the framework then creates a fixture, a runner looks up
 * the case by id and runs it on that fixture, and removeFixture deletes whatever the slot holds.
 * Exceptions from device set-up and from cases are caught here and logged, so they do not unwind
 * through the framework.
 */
#include "ZelvanAeuKernelTest.h"

ZelvanAeuKernelTestFixture::ZelvanAeuKernelTestFixture(int bufQueueSize, int width, int height,
                                                       int format)
    : bufQueueSize(bufQueueSize), width(width), height(height), format(format)
{
}

ZelvanAeuKernelTestFixture::~ZelvanAeuKernelTestFixture()
{
    delete mAeuDev;
}

// The new device is built before the old one is deleted, so a failed set-up leaves the fixture
// with its former device.
int ZelvanAeuKernelTestFixture::setupAeuDev()
{
    auto *mgr = new ZelvanAeuBufDmaMgr(bufQueueSize, bufQueueSize, width, height, width, height,
                                       format, format);
    ZelvanAeuDev *dev;
    try {
        dev = new ZelvanAeuDev(mgr, 1);
    } catch (...) {
        // The device takes the manager over only on success, so here it still belongs to this
        // function.
        delete mgr;
        throw;
    }
    delete mAeuDev;
    mAeuDev = dev;
    mAeuDev->getSysFs(mAeuSysFS);
    mgr->setZelvanAeuDev(mAeuDev);
    return 0;
}

AeuKernelTestSuite::AeuKernelTestSuite(zelvan_utf_suite *suite) : mSuite(suite)
{
    zelvan_utf_set_suite_user_data(suite, this, RemoveSuite);
}

AeuKernelTestSuite::~AeuKernelTestSuite()
{
    removeTest();
    removeTestSmoke();
}

// Takes ownership of testCase. Ids count both lists together: after two ordinary cases and one
// smoke case the next id is 3. The id registered and the id stored on the case must match, because
// the runners find the case by it.
void AeuKernelTestSuite::add(std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> &list,
                             ZelvanAeuKernelTestCase *testCase, zelvan_tpi_uint32 flags,
                             zelvan_utf_test_func runner)
{
    const auto id = zelvan_tpi_uint32(mCases.size() + mCasesSmoke.size());
    list.emplace_back(testCase);
    if (flags != 0)
        zelvan_utf_add_test_with_filters(mSuite, id, testCase->desc(), runner, flags);
    else
        zelvan_utf_add_test(mSuite, id, testCase->desc(), runner);
    testCase->setCaseId(id);
}

void AeuKernelTestSuite::addTest(ZelvanAeuKernelTestCase *testCase)
{
    add(mCases, testCase, 0, TestRunner);
}

void AeuKernelTestSuite::addTestSmoke(ZelvanAeuKernelTestCase *testCase)
{
    add(mCasesSmoke, testCase, ZELVAN_UTF_FLAG_SMOKETEST, TestSmokeRunner);
}

namespace
{

ZelvanAeuKernelTestCase *findCase(const std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> &list,
                                  uint32_t id)
{
    for (const auto &c : list)
        if (c->getCaseId() == id)
            return c.get();
    return nullptr;
}

AeuKernelTestSuite *suiteObject(zelvan_utf_suite *suite)
{
    return static_cast<AeuKernelTestSuite *>(suite->user_state);
}

// Runs the test on the suite's own fixture slot: what the slot holds afterwards
// is what removal deletes.
void runCase(zelvan_utf_suite *suite, ZelvanAeuKernelTestCase *testCase)
{
    if (testCase == nullptr)
        return;
    auto *slot = static_cast<ZelvanAeuKernelTestFixture *>(suite->fixture);
    try {
        testCase->filterAndRun(&slot);
    } catch (...) {
        aeuReportThrown(std::current_exception());
    }
    // Written back after a throw as well: the case may have replaced the fixture before failing,
    // and the old pointer could then be stale.
    suite->fixture = slot;
}

} // namespace

ZelvanAeuKernelTestCase *AeuKernelTestSuite::getCase(uint32_t id) const
{
    return findCase(mCases, id);
}

ZelvanAeuKernelTestCase *AeuKernelTestSuite::getCaseSmoke(uint32_t id) const
{
    return findCase(mCasesSmoke, id);
}

// Rethrows to find the type. The first handler takes the string literals that ZelvanAeuDev throws,
// which are not std::exception objects. thrown must not be null.
void aeuReportThrown(std::exception_ptr thrown, ZelvanAeuLog &stream)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const char *text) {
        stream << text << std::endl;
    } catch (const std::exception &e) {
        stream << e.what() << std::endl;
    } catch (...) {
        stream << "Unknown error thrown" << std::endl;
    }
}

void RemoveSuite(zelvan_utf_suite *suite)
{
    delete suiteObject(suite);
    suite->user_state = nullptr;
}

void *createFixture(zelvan_utf_suite *suite)
{
    auto *fixture = new (std::nothrow) ZelvanAeuKernelTestFixture(1, 32, 32, int(aeuFourcc("RA24")));
    if (fixture == nullptr) {
        AeuLog::fatal << "Create Fixture Failed" << std::endl;
        return nullptr;
    }
    try {
        fixture->setupAeuDev();
    } catch (...) {
        aeuReportThrown(std::current_exception(), AeuLog::fatal);
        delete fixture;
        return nullptr;
    }
    // Stored only after set-up succeeded, so the slot never points at the fixture deleted above.
    suite->fixture = fixture;
    return fixture;
}

void removeFixture(zelvan_utf_suite *suite)
{
    delete static_cast<ZelvanAeuKernelTestFixture *>(suite->fixture);
    suite->fixture = nullptr;
}

void TestRunner(zelvan_utf_suite *suite)
{
    if (AeuKernelTestSuite *s = suiteObject(suite))
        runCase(suite, s->getCase(suite->this_test->id));
}

void TestSmokeRunner(zelvan_utf_suite *suite)
{
    if (AeuKernelTestSuite *s = suiteObject(suite))
        runCase(suite, s->getCaseSmoke(suite->this_test->id));
}

// Takes ownership of the tests, even when it returns null.
zelvan_utf_suite *aeuCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                 zelvan_utf_suite *previous, const char *name,
                                 std::vector<ZelvanAeuKernelTestCase *> tests)
{
    // Frees the tests not yet handed over on an early return. If the second of three is null, the
    // first already belongs to the suite object and the third is deleted here.
    std::vector<std::unique_ptr<ZelvanAeuKernelTestCase>> owned(tests.begin(), tests.end());
    zelvan_utf_suite *suite =
        zelvan_utf_create_suite(pool, name, 1, createFixture, removeFixture, results, previous);
    if (suite == nullptr)
        return nullptr;
    // The constructor registers the object as the suite's user data with RemoveSuite, which
    // deletes it, so it is not freed on the paths below.
    auto *object = new (std::nothrow) AeuKernelTestSuite(suite);
    if (object == nullptr)
        return nullptr;
    for (auto &test : owned) {
        if (!test)
            return nullptr;
        object->addTest(test.release());
    }
    // addTest returns nothing, so the suite's status is checked once after all registrations.
    return suite->status == ZELVAN_UTF_RESULT_FATAL ? nullptr : suite;
}

// Returns a fixture that is fully set up and owned by the caller, or null after logging the
// reason; a half-built one is freed by the unique_ptr.
ZelvanAeuKernelTestFixture *aeuReplacementFixture(int queueSize, int width, int height, int format)
{
    try {
        auto fixture =
            std::make_unique<ZelvanAeuKernelTestFixture>(queueSize, width, height, format);
        fixture->setupAeuDev();
        return fixture.release();
    } catch (...) {
        aeuReportThrown(std::current_exception());
        return nullptr;
    }
}
