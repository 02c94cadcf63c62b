// The frame loop: generation, posting, write-back dumps, pacing, the pose thread.
#include "vesk_frame_loop.h"

#include "dma_heap_allocator.h"
#include "file_utils.h"
#include "image_parser.h"
#include "vesk_config_reader.h"
#include "vesk_keyboard.h"
#include "zelvan_aeu_client.h"
#include "zelvandp_enum.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_pose_provider.h"
#include "zelvandp_scene_alloc.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

// post waits this long after a scene is accepted, before it restores the display info and closes
// the present fence.
constexpr int POST_SETTLE_S = 5;
constexpr int WRITEBACK_TIMEOUT_MS = 3000;

void sleep_s(int s)
{
    if (s > 0)
        std::this_thread::sleep_for(std::chrono::seconds(s));
}

// What a run keeps beside the run configuration.
struct vesk_run {
    run_config_t *cfg;
    // A descriptor below 0 means no keyboard, in which case the frames run in order.
    keyboard_request kbd;
    vesk_sensor_data sensor;
    zelvandp_buffer sensor_buf;
    bool pose_thread_started;
    pthread_t pose_thread;
    char reg_folder[256];
    // A copy of the configured delay, so run_config can shorten it for register dumps without
    // changing the configuration.
    int delay;
    // Table of n slots. A null slot is a frame not yet generated, or one already destroyed after
    // its step.
    vesk_frame **frames;
    int n;
    bool exit;
    int dumps;        // dumps attempted
    int failed_dumps; // of which failed: the run then fails too
};

bool has_keyboard(const vesk_run &run)
{
    return run.kbd.fd >= 0;
}

bool dumping(const run_config_t *cfg)
{
    return cfg->dump_path != nullptr;
}

// A scene with display -1 names none and takes the default. Callers use the result as an index
// into disp_ctrl, which has two entries.
int display_of(const run_config_t *cfg, const zelvandp_scene *scene)
{
    return scene->display_id == -1 ? cfg->default_display : scene->display_id;
}

// Setting the descriptor to -1 makes a second call harmless; otherwise it could close an unrelated
// file that was given the same number.
void close_fence(int32_t *fence)
{
    if (*fence >= 0)
        close(*fence);
    *fence = -1;
}

// 0 once the fence signalled (or there is none), -1 when it did not in time.
int wait_fence(int fence, int timeout_ms)
{
    if (fence < 0)
        return 0;
    pollfd p = {fence, POLLIN, 0};
    int ret;
    // A signal may interrupt poll, which is then repeated with the full timeout. A result of 1
    // without POLLIN, such as an error event alone, counts as a failure.
    do {
        ret = poll(&p, 1, timeout_ms);
    } while (ret < 0 && errno == EINTR);
    return ret == 1 && (p.revents & POLLIN) ? 0 : -1;
}

// Builds the frame from the configuration reader's scene, or in simple mode from image number idx
// as a scene of one layer. The caller owns the result and releases it with destroy_frame. Null
// means that no scene could be made, and nothing is left allocated for the caller to free.
vesk_frame *generate(run_config_t *cfg, int idx, bool with_output)
{
    auto *frame = static_cast<vesk_frame *>(calloc(1, sizeof(vesk_frame)));
    if (!frame)
        return nullptr;
    zelvandp_scene *scene = nullptr;
    vesk_config_reader *reader = cfg->cfg.vesk_reader;
    if (reader) {
        scene = vesk_config_reader_get_scene(reader, idx, true, with_output, frame->name,
                                             sizeof(frame->name));
        if (!scene)
            printf("get scene failed.\n");
        // The first layer that cannot be prepared stops both loops, and the scene is then dropped
        // as a whole, so a partly prepared scene is not returned.
        int ret = 0;
        for (uint32_t l = 0; scene && ret == 0 && l < scene->n_layers; l++)
            ret = vesk_prepare_layer(cfg, scene, &scene->layers[l]);
        for (uint32_t x = 0; scene && ret == 0 && x < scene->n_xr_layers; x++)
            for (auto &vp : scene->xr_layers[x].vp_layer)
                if (ret == 0)
                    ret = vesk_prepare_layer(cfg, scene, &vp);
        if (scene && ret != 0) {
            zelvandp_destroy_scene(cfg->allocator, scene, false);
            scene = nullptr;
        }
    } else {
        scene = zelvandp_alloc_scene(1, with_output);
        if (scene) {
            zelvandp_layer &layer = scene->layers[0];
            const char *path = cfg->cfg.images[idx];
            if (image_parser_read(cfg->iparser, path, static_cast<int>(cfg->cfg.image_type),
                                  static_cast<int>(cfg->format), 64, &layer.buffer) != 0) {
                printf("reader image :%s failed.\n", path);
                zelvandp_destroy_scene(cfg->allocator, scene, true);
                scene = nullptr;
            } else {
                layer.has_buffer = true;
                // Crop and display rectangle are the same size, so a 1280x720 image is shown
                // unscaled in the top left corner.
                rect_set(&layer.source_crop, 0, 0, layer.buffer.width, layer.buffer.height);
                rect_set(&layer.display_rect, 0, 0, layer.buffer.width, layer.buffer.height);
                scene->display_id = cfg->default_display;
            }
        }
    }
    if (!scene) {
        printf("Frame %d failed on generation\n", idx);
        free(frame);
        return nullptr;
    }
    frame->scene = scene;
    frame->idx = idx;
    return frame;
}

// The frame of number f, generated now when the table has none (a keyboard
// selection the pass has not reached).
vesk_frame *frame_at(vesk_run &run, int f)
{
    if (!run.frames[f]) {
        run.frames[f] = generate_frame(run.cfg, f);
        // Writes the default into the scene itself, so the backend receives a real display number
        // and not -1.
        if (run.frames[f] && run.frames[f]->scene->display_id == -1)
            run.frames[f]->scene->display_id = run.cfg->default_display;
    }
    return run.frames[f];
}

// With a keyboard the selected scene replaces i + k, and the pass counter then only paces the
// steps.
int frame_number(vesk_run &run, int i, int k)
{
    return has_keyboard(run) ? keyboard_scene_idx(&run.kbd) : i + k;
}

bool frame_in_range(const vesk_run &run, int f)
{
    // Without a keyboard the number stays below n, because step takes a second frame only when i +
    // 1 is in range. The pause below keeps a selection past the end from printing its message at
    // full speed.
    if (f < run.n)
        return true;
    printf("Invalid frame number %d, the max val is %d\n", f, run.n - 1);
    sleep_s(1);
    return false;
}

void set_sensor(const vesk_run &run, zelvandp_scene *scene, int dma_fd)
{
    const zelvandp_sensor_buffer_info &info = run.sensor.sensor_buf_info;
    scene->has_sensor_buffer = true;
    scene->sensor_buffer = {dma_fd, info.offset, info.element_size, info.element_num, 0, 0};
}

// Sets one frame on its display. A frame for a display outside the run is skipped and still
// returns 0; a result of -1 makes step end the run.
int post(vesk_run &run, int f)
{
    run_config_t *cfg = run.cfg;
    vesk_frame *frame = frame_at(run, f);
    if (!frame)
        return -1;
    const int d = display_of(cfg, frame->scene);
    if (!cfg->disp_ctrl[d].valid) {
        printf("Frame-%d requested display-%d is not active, skip the post.\n", f, d);
        return 0;
    }
    printf("Display[%d]: setting scene number %d. name: %s.\n", d, f, frame->name);
    // The write-back target is part of the scene, so it has to exist before scene_set. dump also
    // relies on the file name and type chosen here.
    if (dumping(cfg) && alloc_frame_dump_buffer(cfg, frame) != 0)
        return -1;
    if (run.sensor.prvi)
        set_sensor(run, frame->scene, run.sensor.sensor_buf_info.dma_fd);
    // The keyboard's changes to the display info apply to this post only. vesk_prepare_layer
    // points layers into this same record, so the changes also show in frames generated earlier.
    // The saved copy goes back on both the failing and the normal path, or the changes would add
    // up from post to post.
    zelvandp_display_info &live = cfg->disp_ctrl[d].display_info;
    zelvandp_display_info saved;
    keyboard_copy_display_info(&live, &saved);
    keyboard_update_display_info(&run.kbd, &live);
    const int ret = cfg->backend->scene_set(cfg->backend_ctx, d, frame->scene);
    if (ret != 0) {
        keyboard_copy_display_info(&saved, &live);
        printf("Failed to set scene number %d\n", f);
        return -1;
    }
    sleep_s(POST_SETTLE_S);
    keyboard_copy_display_info(&saved, &live);
    close_fence(&frame->scene->present_fence);
    return 0;
}

// Runs after post, which filled in the output buffer and file name. Frames without an output
// buffer or on an inactive display are left out and not counted. A failure is counted and the run
// continues; run_config turns the count into its result.
void dump(vesk_run &run, int f)
{
    run_config_t *cfg = run.cfg;
    vesk_frame *frame = run.frames[f];
    if (!frame)
        return;
    zelvandp_layer *out = frame->scene->output_layer;
    const int d = display_of(cfg, frame->scene);
    if (!dumping(cfg) || !cfg->disp_ctrl[d].valid || !out || !out->has_buffer)
        return;
    char path[256];
    const int n = snprintf(path, sizeof(path), "%s/%s", cfg->dump_path, frame->dump_fname);
    // snprintf returns the length the whole path needs, so 255 characters fit and 256 would be cut
    // off. A cut path would name a different file.
    bool ok = n > 0 && static_cast<size_t>(n) < sizeof(path);
    if (!ok)
        printf("Dump frame[%d]: the path %s/%s is too long.\n", f, cfg->dump_path,
               frame->dump_fname);
    if (ok && cfg->backend->fence_wait)
        ok = cfg->backend->fence_wait(cfg->backend_ctx, out->release_fence, WRITEBACK_TIMEOUT_MS) == 0;
    // The written-back frame is complete only once its fence signals.
    if (ok && wait_fence(out->release_fence, WRITEBACK_TIMEOUT_MS) != 0) {
        printf("Dump frame[%d]: the write-back did not complete within %d ms.\n", f,
               WRITEBACK_TIMEOUT_MS);
        ok = false;
    }
    if (ok)
        ok = image_parser_write(cfg->iparser, &out->buffer, path, static_cast<int>(frame->dump_type)) == 0;
    printf("Dump frame[%d] to %s %s.\n", f, path, ok ? "done" : "failed");
    // Closed on failure too, since the fence belongs to this one post and a preloaded frame is
    // posted again on the next pass of a loop.
    close_fence(&out->release_fence);
    run.dumps++;
    run.failed_dumps += !ok;
}

// Without a pose provider the pointer stays null, which post and stop_sensor both test, and the
// run goes on without a sensor buffer.
int start_sensor(vesk_run &run)
{
    run_config_t *cfg = run.cfg;
    run.sensor.prvi = vesk_config_reader_get_sensor_data_provider(cfg->cfg.vesk_reader);
    if (!run.sensor.prvi)
        return 0;
    run.sensor.sensor_buf_info = {-1, VESK_SENSOR_OFFSET, VESK_SENSOR_ELEMENT_SIZE,
                                  VESK_SENSOR_ELEMENT_NUM, 0, 0};
    zelvandp_buffer &b = run.sensor_buf;
    // 0 is a valid descriptor, so zeroed planes would look as if they already had a buffer.
    for (auto &p : b.planes)
        p.fd = -1;
    // The buffer is laid out as an R8 image one pixel wide, with one row for each byte of the
    // offset and the elements together.
    buffer_init(&b, 1, VESK_SENSOR_OFFSET + VESK_SENSOR_ELEMENT_SIZE * VESK_SENSOR_ELEMENT_NUM,
                zelvandp_pixel_format_str_to_value("R8"), 0);
    // run_config returns at once when this function fails and does not call stop_sensor, so each
    // failing path here has to release what was set up before it.
    if (cfg->allocator->alloc(cfg->allocator, &b, 64) != 0) {
        printf("alloc fail!\n");
        run.sensor.prvi->pose_exit(&run.sensor.prvi);
        return -1;
    }
    run.sensor.sensor_buf_info.dma_fd = b.planes[0].fd;
    run.sensor.stop.store(false);
    // The thread gets a pointer into run, a local of run_config, so the descriptor and stop flag
    // are set first and the thread must be joined before run_config returns.
    if (pthread_create(&run.pose_thread, nullptr, vesk_thread_post_sensor, &run.sensor) != 0) {
        printf("Create thread fail!");
        fflush(stdout);
        run.sensor.prvi->pose_exit(&run.sensor.prvi);
        cfg->allocator->free(cfg->allocator, &b);
        run.sensor.sensor_buf_info.dma_fd = -1;
        return -1;
    }
    run.pose_thread_started = true;
    sleep_s(1);
    return 0;
}

// Detaches the sensor buffer from the display (a post with descriptor -1, without a
// write-back) before the thread stops and the buffer goes: 0, or -1.
int stop_sensor(vesk_run &run)
{
    if (!run.sensor.prvi)
        return 0;
    run_config_t *cfg = run.cfg;
    int ret = -1;
    // run_config has freed the frame table by now, so frame 0 is generated again. Calling generate
    // directly leaves out the output layer even when dumping is on.
    vesk_frame *frame = generate(cfg, 0, false);
    if (frame) {
        set_sensor(run, frame->scene, -1);
        ret = cfg->backend->scene_set(cfg->backend_ctx, display_of(cfg, frame->scene), frame->scene);
        close_fence(&frame->scene->present_fence);
        destroy_frame(cfg, frame);
    }
    if (ret != 0)
        printf("Failed to detach the sensor buffer from the display.\n");
    // The thread reaches the buffer through run.sensor, so it is told to stop and joined before
    // the buffer is freed and the provider closed.
    run.sensor.stop.store(true, std::memory_order_release);
    if (run.pose_thread_started)
        pthread_join(run.pose_thread, nullptr);
    run.pose_thread_started = false;
    cfg->allocator->free(cfg->allocator, &run.sensor_buf);
    run.sensor.sensor_buf_info.dma_fd = -1;
    run.sensor.prvi->pose_exit(&run.sensor.prvi);
    return ret;
}

void find_register_folder(vesk_run &run)
{
    char *line = fgets_strstr("/proc", "mounts", "debugfs");
    char mount_point[200] = "/sys/kernel/debug";
    // Without a match the usual mount point set above stays in place. At most 199 characters, a
    // slash and the 12 of the folder name make 212, which fits the 256 bytes of reg_folder.
    if (line)
        sscanf(line, "%*s %199s", mount_point);
    free(line);
    snprintf(run.reg_folder, sizeof(run.reg_folder), "%s/%s", mount_point, "zelvandp/reg");
}

// One step of a pass: frame i alone or frames i and i + 1 on displays 0 and 1. Returns
// the frames handled, or -1 / a failed lookup's result as a negative or positive
// value through `ret`.
int step(vesk_run &run, int i, int *ret)
{
    // For scenes on displays 0, 1, 0, 0, 1 the steps are frames 0 and 1, then 2, then 3 and 4. A
    // pair forms only in the order display 0, display 1.
    run_config_t *cfg = run.cfg;
    int c = 1;
    if (cfg->preload) {
        if (i + 1 < run.n && run.frames[i + 1] && display_of(cfg, run.frames[i]->scene) == 0 &&
            display_of(cfg, run.frames[i + 1]->scene) == 1)
            c = 2;
    } else {
        // Returning 0 frames is paired with a nonzero result, which ends the caller's loop;
        // without it the same frame would be tried again endlessly.
        if (!frame_at(run, i)) {
            *ret = -1;
            return 0;
        }
        int next = -1;
        if (display_of(cfg, run.frames[i]->scene) == 0 && i + 1 < run.n && cfg->cfg.vesk_reader) {
            // Asks the reader for the next scene's display without generating that scene. In
            // simple mode and for the last frame next stays -1, so the frame goes alone.
            const int r = vesk_config_reader_get_scene_display_id(cfg->cfg.vesk_reader, i + 1, &next);
            if (r != 0) {
                *ret = r;
                return 0;
            }
        }
        if (next == 1) {
            if (!frame_at(run, i + 1)) {
                *ret = -1;
                return 0;
            }
            c = 2;
        }
    }
    // Both frames of a pair are posted before either is dumped, so waiting for the first
    // write-back does not hold up the second display.
    for (int k = 0; k < c; k++) {
        const int f = frame_number(run, i, k);
        if (frame_in_range(run, f) && post(run, f) != 0) {
            *ret = -1;
            return 0;
        }
    }
    for (int k = 0; k < c; k++) {
        const int f = frame_number(run, i, k);
        if (!frame_in_range(run, f))
            continue;
        dump(run, f);
        if (!cfg->preload) {
            destroy_frame(cfg, run.frames[f]);
            // The empty slot makes frame_at generate the frame again on the next pass and keeps
            // the final cleanup from freeing it twice.
            run.frames[f] = nullptr;
        }
        if (cfg->reg_dump) {
            sleep_s(1);
            cfg->backend->register_dump(cfg->backend_ctx, run.reg_folder, f);
        }
        if (!has_keyboard(run)) {
            sleep_s(run.delay);
        } else if (keyboard_wait_for_exit(&run.kbd, run.delay)) {
            // The flag ends the pass and the outer loop. A second frame of the pair that is still
            // in the table is freed by run_config.
            run.exit = true;
            break;
        }
    }
    return c;
}

} // namespace

// Asks for an output layer only when a dump path is set, since that layer is what a write-back
// needs.
vesk_frame *generate_frame(run_config_t *run_cfg, int idx)
{
    return generate(run_cfg, idx, dumping(run_cfg));
}

int vesk_prepare_layer(run_config_t *run_cfg, zelvandp_scene *scene, zelvandp_layer *layer)
{
    const int d = display_of(run_cfg, scene);
    // Only a linear buffer the scene owns can be compressed; a shared right eye or a
    // frame-buffer target has none.
    if (layer->en_aeu && layer->has_buffer && !(layer->buffer.flags & ZELVANDP_BUFFER_FLAG_AFBC)) {
        const int ret = zelvan_aeu_compress_layer(run_cfg->allocator, &layer->buffer);
        if (ret != 0) {
            printf("Compressing a layer through the AEU failed (%d).\n", ret);
            return ret;
        }
    }
    // A negative id means no viewport. The layer gets a pointer into the run configuration, not a
    // copy, so that record must outlive the scene.
    if (layer->vp_info_id >= 0 && layer->vp_info_id < VP_NUM && d >= 0 && d < 2)
        layer->vp = &run_cfg->disp_ctrl[d].display_info.viewport_info[layer->vp_info_id];
    return 0;
}

int alloc_frame_dump_buffer(run_config_t *run_cfg, vesk_frame *frame)
{
    zelvandp_layer *out = frame->scene->output_layer;
    if (!out)
        return -22;
    const int d = display_of(run_cfg, frame->scene);
    const zelvandp_display_ctrl &ctrl = run_cfg->disp_ctrl[d];
    frame->dump_type = static_cast<uint32_t>(ctrl.dump_type);
    // Emptied first, so that a name the reader did not supply can be told apart below and replaced
    // by a generated one.
    frame->dump_fname[0] = '\0';
    uint32_t format = zelvandp_pixel_format_str_to_value("XB24");
    if (run_cfg->cfg.vesk_reader) {
        int type = static_cast<int>(frame->dump_type);
        // Only -22 is treated as a failure here; after other results the type, format and name are
        // used as they then stand.
        if (vesk_config_reader_get_output_prop(run_cfg->cfg.vesk_reader, frame->idx, &type, &format,
                                               frame->dump_fname, sizeof(frame->dump_fname)) == -22)
            return -22;
        frame->dump_type = static_cast<uint32_t>(type);
    }
    if (!frame->dump_fname[0]) {
        const char *ext = image_parser_type_to_fext_name(static_cast<int>(frame->dump_type));
        if (!ext) {
            printf("Frame %d: no image type to dump it as.\n", frame->idx);
            return -22;
        }
        // Frame 3 on display 0 becomes disp0_frame3_dump with the extension of the image type.
        snprintf(frame->dump_fname, sizeof(frame->dump_fname), "disp%d_frame%d_dump.%s", d,
                 frame->idx, ext);
    }
    // An output read from the scene's template (or kept from an earlier post of this
    // frame) is posted as it is.
    if (out->has_buffer)
        return 0;
    buffer_init(&out->buffer, static_cast<uint32_t>(ctrl.dump_width),
                static_cast<uint32_t>(ctrl.dump_height), format, 0);
    const int ret = run_cfg->allocator->alloc(run_cfg->allocator, &out->buffer, 64);
    if (ret != 0) {
        printf("Couldn't allocate frame-specific dump buffer\n");
        return ret;
    }
    printf("Frame-specific dump allocation success!\n");
    rect_set(&out->source_crop, 0, 0, out->buffer.width, out->buffer.height);
    // The source is the buffer's size but the target is the display's: a 1280x720 dump of a
    // 1920x1080 display gets a crop of 1280x720 and a display rectangle of 1920x1080.
    rect_set(&out->display_rect, 0, 0, static_cast<uint32_t>(ctrl.display_info.width),
             static_cast<uint32_t>(ctrl.display_info.height));
    // Set last, so after a failed allocation the layer does not claim a buffer that it lacks.
    out->has_buffer = true;
    return 0;
}

void destroy_frame(run_config_t *run_cfg, vesk_frame *frame)
{
    // Null is accepted so that the final cleanup can pass each slot of the table, filled or not.
    if (!frame)
        return;
    zelvandp_destroy_scene(run_cfg->allocator, frame->scene, false);
    free(frame);
}

void dump_scene(zelvandp_scene *scene)
{
    printf("******************\n");
    printf("Scene dump:\n");
    printf(" Number of layers: %d\n", scene->n_layers);
    for (uint32_t i = 0; i < scene->n_layers; i++) {
        const zelvandp_layer &l = scene->layers[i];
        const char *blending = zelvandp_enum_value_to_str("blending", static_cast<int>(l.blending));
        const char *transform = zelvandp_enum_value_to_str("transform", static_cast<int>(l.transform));
        char format[8] = "";
        zelvandp_pixel_format_value_to_str(l.buffer.format, format, sizeof(format));
        printf("Layer[%d] MappingHWLayer: %d.\n", i, l.overlay_idx);
        printf("  bCursor: %d, bSkip: %d, bSideband: %d bFB_target: %d.\n", l.is_cursor, l.is_skip,
               l.is_sideband, l.is_fb_target);
        printf("  Blending: %s\n", blending ? blending : "(unknown)");
        printf("  Transform: %s\n", transform ? transform : "(unknown)");
        printf("  Plane Alpha: 0x%x\n", l.plane_alpha);
        printf("  Source Crop: (%d, %d, %d, %d)\n", l.source_crop.x, l.source_crop.y,
               l.source_crop.w, l.source_crop.h);
        printf("  Display Rectangle: (%d, %d, %d, %d)\n", l.display_rect.x, l.display_rect.y,
               l.display_rect.w, l.display_rect.h);
        printf("  Layer Buffer:\n");
        printf("   Width: %d\n", l.buffer.width);
        printf("   Height: %d\n", l.buffer.height);
        printf("   Format: %s\n", format);
        printf("   Flags: 0x%x\n", l.buffer.flags);
        printf("   Number of planes: %d\n", l.buffer.n_planes);
        // The second bound keeps a plane count larger than the array from reading past it.
        for (uint32_t p = 0; p < l.buffer.n_planes && p < ZELVANDP_MAX_PLANES; p++)
            printf("    Plane[%d]: Offset: %d, Stride: %d\n", p, l.buffer.planes[p].offset,
                   l.buffer.planes[p].pitch);
    }
    printf("******************\n");
}

// Sets up the sensor, the keyboard and the frame table, runs the passes, then takes everything
// down again. After start_sensor has succeeded, errors are kept in ret and do not return early, so
// that the cleanup at the end is reached on each path.
int run_config(run_config_t *run_cfg)
{
    vesk_run run = {};
    run.cfg = run_cfg;
    run.delay = run_cfg->delay;
    run.kbd.fd = -1;
    run.sensor.sensor_buf_info.dma_fd = -1;
    int ret = start_sensor(run);
    if (ret != 0)
        return ret;
    if (config.keyboard_node)
        keyboard_control_init(config.keyboard_node, &run.kbd);
    run.n = static_cast<int>(run_cfg->cfg.n_frames);
    printf("Number of frames in configuration %d\n", run.n);
    // calloc may return null for a size of zero, which would look like lack of memory, so an empty
    // configuration still gets one slot.
    run.frames = static_cast<vesk_frame **>(calloc(run.n > 0 ? run.n : 1, sizeof(vesk_frame *)));
    if (!run.frames)
        ret = -1;
    if (ret == 0 && run.n > 0 && run_cfg->preload) {
        printf("Pre-loading configuration\n");
        for (int i = 0; ret == 0 && i < run.n; i++) {
            run.frames[i] = generate_frame(run_cfg, i);
            if (!run.frames[i])
                ret = -1;
            else if (run.frames[i]->scene->display_id == -1)
                run.frames[i]->scene->display_id = run_cfg->default_display;
        }
        if (ret == 0)
            printf("Pre-load complete\n");
    }
    // With a delay of 3 the value becomes 2, and with the one second that step waits before a
    // register dump the frame still takes 3.
    if (ret == 0 && run_cfg->reg_dump) {
        find_register_folder(run);
        if (run.delay > 0)
            run.delay--; // the second before each register dump makes up for it
    }
    while (ret == 0 && run.n > 0) {
        // There is no increment here because step returns how many frames it handled, one or two.
        for (int i = 0; ret == 0 && i < run.n && !run.exit;)
            i += step(run, i, &ret);
        if (!run_cfg->loop || run.exit)
            break;
    }
    for (int i = 0; run.frames && i < run.n; i++)
        destroy_frame(run_cfg, run.frames[i]);
    free(run.frames);
    // The sensor is stopped even after a failed run, and an earlier error keeps its own code.
    if (stop_sensor(run) != 0 && ret == 0)
        ret = -1;
    if (has_keyboard(run))
        keyboard_destroy(&run.kbd);
    // The run goes on after a failed dump, but does not end as a success.
    if (run.failed_dumps > 0) {
        printf("%d of %d frame dumps failed.\n", run.failed_dumps, run.dumps);
        if (ret == 0)
            ret = -1;
    }
    return ret;
}
