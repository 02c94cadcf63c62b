// Scene allocation, layer defaults and release of fences and buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "zelvandp_scene.h"
#include "zelvandp_scene_alloc.h"

namespace
{

using ::testing::InSequence;
using ::testing::StrictMock;

// Checks how scenes are allocated, filled with defaults, named and destroyed, and when a layer
// uses an overlay. The destroy tests put real pipe descriptors in the fence fields, take a
// snapshot of the open descriptors, destroy the scene and compare with a second snapshot, so both
// a missed close and a wrong one show up. Buffer releases go through an allocator table that
// forwards to a strict mock, which fails on a free that was not expected. The fixture notes the
// descriptor numbers beforehand, because the scene cannot be read once it is destroyed.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The snapshot covers the whole process, so nothing else may open or close a descriptor between
// two that are compared. Numbers from 1024 up are not seen.
std::set<int> open_fds()
{
    std::set<int> fds;
    for (int fd = 0; fd < 1024; fd++)
        if (fd_open(fd))
            fds.insert(fd);
    return fds;
}

// Real descriptors, closed at the end unless the code under test closed them.
class Pipes
{
  public:
    int take()
    {
        int fds[2];
        if (pipe(fds) != 0)
            ADD_FAILURE() << "pipe failed";
        // Both ends are recorded although only the read end is handed out, so the write end stays
        // open, and in both snapshots, until the destructor runs.
        fds_.push_back(fds[0]);
        fds_.push_back(fds[1]);
        return fds[0];
    }
    ~Pipes()
    {
        for (int fd : fds_)
            close(fd); // EBADF for those already closed
    }

  private:
    std::vector<int> fds_;
};

class AllocatorMock
{
  public:
    MOCK_METHOD(void, free_buffer, (zelvandp_buffer *));
};

// A table whose free reaches the mock; the table comes first so the pointer converts.
struct MockAllocator {
    zelvandp_allocator base;
    AllocatorMock *mock;

    // The lambda captures nothing, so it can serve as a plain function pointer, and it finds its
    // mock through the self argument instead. The rest of the table stays zeroed.
    explicit MockAllocator(AllocatorMock *m) : base{}, mock(m)
    {
        base.free = [](const zelvandp_allocator *self, zelvandp_buffer *b) {
            reinterpret_cast<const MockAllocator *>(self)->mock->free_buffer(b);
        };
    }
};

// Descriptors and indexes must start at -1 because 0 is a valid one: a zeroed fence field would
// name descriptor 0, and a later destroy could close it. Only is_mem_output depends on the kind of
// layer, so the caller passes what it expects there.
void expect_layer_defaults(const zelvandp_layer &l, bool mem_output)
{
    EXPECT_EQ(l.acquire_fence, -1);
    EXPECT_EQ(l.release_fence, -1);
    EXPECT_EQ(l.overlay_idx, -1);
    EXPECT_EQ(l.zpos, -1);
    EXPECT_EQ(l.is_mem_output, mem_output);
    EXPECT_EQ(l.channel_scaling, 0x3fffffffu);
    EXPECT_EQ(l.plane_alpha, 255);
    EXPECT_EQ(l.vp_info_id, -1);
    for (const auto &p : l.buffer.planes)
        EXPECT_EQ(p.fd, -1);
    EXPECT_EQ(l.transform, 0u);
    EXPECT_EQ(l.blending, 0u);
    EXPECT_FALSE(l.has_buffer);
    EXPECT_FALSE(l.is_fb_target);
    EXPECT_EQ(l.layer_type, 0);
    EXPECT_EQ(l.source_crop.w, 0u);
    EXPECT_EQ(l.buffer.data_space.value, 0u);
    EXPECT_EQ(l.vp, nullptr);
}

TEST(SceneAlloc, LayersGetTheirDefaults)
{
    zelvandp_scene *s = zelvandp_alloc_scene(3, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_layers, 3u);
    EXPECT_EQ(s->n_xr_layers, 0u);
    EXPECT_EQ(s->xr_layers, nullptr);
    EXPECT_EQ(s->output_layer, nullptr);
    EXPECT_EQ(s->present_fence, -1);
    EXPECT_EQ(s->display_id, -1);
    EXPECT_TRUE(s->new_scene);
    EXPECT_EQ(s->name[0], '\0');
    for (uint32_t i = 0; i < s->n_layers; i++)
        expect_layer_defaults(s->layers[i], false);
    // A null allocator is enough here, as no layer owns a buffer and the fences are still -1.
    zelvandp_destroy_scene(nullptr, s, false);
}

// The output layer lives in the same array, one past the ordinary ones, and n_layers does not
// count it: with 2 layers it is layers[2], with none it is layers[0]. A loop bounded by n_layers
// therefore does not reach it.
TEST(SceneAlloc, OutputLayerFollowsTheOrdinaryLayers)
{
    zelvandp_scene *s = zelvandp_alloc_scene(2, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->output_layer, &s->layers[2]);
    expect_layer_defaults(*s->output_layer, true);
    expect_layer_defaults(s->layers[1], false);
    zelvandp_destroy_scene(nullptr, s, false);

    zelvandp_scene *empty = zelvandp_alloc_scene(0, true);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->n_layers, 0u);
    EXPECT_EQ(empty->output_layer, &empty->layers[0]);
    expect_layer_defaults(*empty->output_layer, true);
    zelvandp_destroy_scene(nullptr, empty, false);
}

// An XR layer is a pair of ordinary layer structs, one for each viewport, and both need the full
// defaults. They are counted in n_xr_layers, apart from n_layers.
TEST(SceneAlloc, XrLayersGetDefaultsOnBothViewports)
{
    zelvandp_scene *s = zelvandp_alloc_xr_scene(1, 2, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_layers, 1u);
    EXPECT_EQ(s->n_xr_layers, 2u);
    ASSERT_NE(s->xr_layers, nullptr);
    for (uint32_t i = 0; i < s->n_xr_layers; i++) {
        EXPECT_EQ(s->xr_layers[i].mode, 0u);
        expect_layer_defaults(s->xr_layers[i].vp_layer[VP_LEFT], false);
        expect_layer_defaults(s->xr_layers[i].vp_layer[VP_RIGHT], false);
    }
    expect_layer_defaults(*s->output_layer, true);
    zelvandp_destroy_scene(nullptr, s, false);
}

// In an XR scene one negative count is enough for refusal, even when the other is valid. The
// result is null, so there is nothing to destroy.
TEST(SceneAlloc, LayerCountsOutOfRangeAreRefused)
{
    EXPECT_EQ(zelvandp_alloc_scene(-1, false), nullptr);
    EXPECT_EQ(zelvandp_alloc_scene(INT_MIN, true), nullptr);
    EXPECT_EQ(zelvandp_alloc_xr_scene(-1, 1, false), nullptr);
    EXPECT_EQ(zelvandp_alloc_xr_scene(1, -1, false), nullptr);
}

// One scene holding every kind of descriptor the destroy has to tell apart.
class SceneDestroy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        scene = zelvandp_alloc_xr_scene(3, 1, true);
        ASSERT_NE(scene, nullptr);
        scene->present_fence = pipes.take();
        for (uint32_t i = 0; i < 3; i++) {
            scene->layers[i].release_fence = pipes.take();
            scene->layers[i].acquire_fence = pipes.take();
        }
        // The pipe taken for this field in the loop is not lost, since Pipes still holds both its
        // ends and closes them at the end.
        scene->layers[1].release_fence = -1; // nothing to close there
        scene->output_layer->release_fence = pipes.take();
        scene->xr_layers[0].vp_layer[VP_LEFT].release_fence = pipes.take();
        scene->xr_layers[0].vp_layer[VP_RIGHT].release_fence = pipes.take();

        // Layer 1 is left without a buffer, so the destroy has to go by has_buffer and not free
        // one for every layer.
        scene->layers[0].has_buffer = true;
        scene->layers[2].has_buffer = true;
        scene->output_layer->has_buffer = true;
        scene->xr_layers[0].vp_layer[VP_LEFT].has_buffer = true;
        scene->xr_layers[0].vp_layer[VP_RIGHT].has_buffer = true;

        // The release list also picks up the -1 of layer 1, which does no harm: erasing -1 from a
        // set of open descriptors removes nothing.
        present = scene->present_fence;
        for (uint32_t i = 0; i < 3; i++) {
            release.push_back(scene->layers[i].release_fence);
            acquire.push_back(scene->layers[i].acquire_fence);
        }
        release.push_back(scene->output_layer->release_fence);
        release.push_back(scene->xr_layers[0].vp_layer[VP_LEFT].release_fence);
        release.push_back(scene->xr_layers[0].vp_layer[VP_RIGHT].release_fence);
    }

    Pipes pipes;
    zelvandp_scene *scene = nullptr;
    int present = -1;
    std::vector<int> release, acquire;
};

TEST_F(SceneDestroy, ClosesPresentAndReleaseFencesAndFreesOwnedBuffersInOrder)
{
    StrictMock<AllocatorMock> mock;
    MockAllocator allocator(&mock);
    {
        // The order is part of what is checked: the output layer first, then the ordinary layers
        // upwards, then the right viewport before the left. The mock compares addresses only, so
        // these are taken while the scene still exists.
        InSequence order;
        EXPECT_CALL(mock, free_buffer(&scene->output_layer->buffer));
        EXPECT_CALL(mock, free_buffer(&scene->layers[0].buffer));
        EXPECT_CALL(mock, free_buffer(&scene->layers[2].buffer));
        EXPECT_CALL(mock, free_buffer(&scene->xr_layers[0].vp_layer[VP_RIGHT].buffer));
        EXPECT_CALL(mock, free_buffer(&scene->xr_layers[0].vp_layer[VP_LEFT].buffer));
    }
    // Six descriptors should vanish: the present fence and the release fences of layers 0 and 2,
    // the output layer and the two viewports.
    std::set<int> expected = open_fds();
    expected.erase(present);
    for (int fd : release)
        expected.erase(fd);
    zelvandp_destroy_scene(&allocator.base, scene, false);

    // Exactly the present and release fences are closed; acquire fences stay with
    // whoever made them.
    EXPECT_EQ(open_fds(), expected);
    for (int fd : acquire)
        EXPECT_TRUE(fd_open(fd));
}

// Closing the fences does not depend on the allocator; without one, only the buffers are left
// alone, even where has_buffer is set.
TEST_F(SceneDestroy, WithoutAllocatorClosesFencesAndLeavesBuffers)
{
    std::set<int> expected = open_fds();
    expected.erase(present);
    for (int fd : release)
        expected.erase(fd);
    zelvandp_destroy_scene(nullptr, scene, false);
    EXPECT_EQ(open_fds(), expected);
}

// The last argument overrides the rest: an allocator is passed and buffers are marked as owned,
// yet only the scene's own memory goes. The caller must have kept the fences and buffers
// elsewhere, as the fixture does with its pipes.
TEST_F(SceneDestroy, OnlyFreeStructLeavesFencesAndBuffersToTheCaller)
{
    StrictMock<AllocatorMock> mock; // any free call fails the test
    MockAllocator allocator(&mock);
    const std::set<int> before = open_fds();
    zelvandp_destroy_scene(&allocator.base, scene, true);
    EXPECT_EQ(open_fds(), before);
}

TEST(SceneDestroyEdges, NoBufferNoFenceTouchesNothing)
{
    StrictMock<AllocatorMock> mock;
    MockAllocator allocator(&mock);
    zelvandp_scene *s = zelvandp_alloc_xr_scene(2, 1, true);
    ASSERT_NE(s, nullptr);
    const std::set<int> before = open_fds();
    zelvandp_destroy_scene(&allocator.base, s, false);
    EXPECT_EQ(open_fds(), before);
    // A null scene is accepted too and must not reach the allocator.
    zelvandp_destroy_scene(&allocator.base, nullptr, false);
}

TEST(SceneName, FormatsAndCutsAt255)
{
    zelvandp_scene *s = zelvandp_alloc_scene(0, false);
    ASSERT_NE(s, nullptr);
    scene_set_name(s, "scene-%d-%s", 7, "x");
    EXPECT_STREQ(s->name, "scene-7-x");

    // Of the 300 characters 255 are kept, and the terminator takes index 255. The earlier, shorter
    // name is replaced, not extended.
    const std::string longer(300, 'n');
    scene_set_name(s, "%s", longer.c_str());
    EXPECT_EQ(std::string(s->name), std::string(255, 'n'));
    EXPECT_EQ(s->name[255], '\0');
    zelvandp_destroy_scene(nullptr, s, false);
}

// An overlay index of -1 is where the two kinds of layer part: an ordinary layer still counts as
// using an overlay, a frame buffer target does not. An index such as 0 or 3 counts as use, and -2
// rules it out for both kinds.
TEST(LayerOverlay, FrameBufferTargetsNeedAnExplicitOverlay)
{
    struct Case {
        bool fb_target;
        int32_t overlay;
        bool uses;
    };
    const Case cases[] = {
        {true, -1, false}, {true, 3, true},  {true, -2, false},
        {false, -1, true}, {false, 0, true}, {false, -2, false},
    };
    for (const auto &c : cases) {
        zelvandp_layer l{};
        l.is_fb_target = c.fb_target;
        l.overlay_idx = c.overlay;
        EXPECT_EQ(zelvandp_layer_uses_overlay(&l), c.uses)
            << "fb_target " << c.fb_target << " overlay " << c.overlay;
    }
}

} // namespace
