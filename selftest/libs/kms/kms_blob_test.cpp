// The blob helper's ownership: a blob whose property cannot be added to the
// request is destroyed at once, since no caller ever learns its id.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "zelvandp_kms_props.h"

namespace
{

struct Calls {
    std::vector<uint32_t> destroyed;
    int add_result = 0;
    uint32_t next_id = 41;
} calls;

} // namespace

// Stand-ins for libdrm, linked in place of the real calls.
extern "C" int __wrap_drmModeCreatePropertyBlob(int, const void *, size_t, uint32_t *id)
{
    *id = calls.next_id++;
    return 0;
}

extern "C" int __wrap_drmModeDestroyPropertyBlob(int, uint32_t id)
{
    calls.destroyed.push_back(id);
    return 0;
}

extern "C" int __wrap_drmModeAtomicAddProperty(drmModeAtomicReqPtr, uint32_t, uint32_t, uint64_t)
{
    return calls.add_result;
}

namespace
{

TEST(PropertyBlobData, ABlobThatCannotBeAddedIsDestroyed)
{
    drmModePropertyRes prop{};
    prop.prop_id = 7;
    const uint8_t data[4] = {1, 2, 3, 4};

    calls = {};
    calls.add_result = 3; // the request's new item count
    uint32_t kept = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(property_add_blob_data(5, nullptr, 9, &prop, sizeof data, data, &kept), 3);
    EXPECT_EQ(kept, 41u);
    EXPECT_TRUE(calls.destroyed.empty());

    calls.add_result = -ENOMEM;
    uint32_t dropped = 77;
    EXPECT_EQ(property_add_blob_data(5, nullptr, 9, &prop, sizeof data, data, &dropped), -ENOMEM);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(calls.destroyed, std::vector<uint32_t>{42});
}

} // namespace
