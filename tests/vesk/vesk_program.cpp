// Start-up of a run in its fixed order, and the teardown in reverse, which always runs.
#include "vesk_program.h"

#include "image_parser.h"
#include "vesk_config_reader.h"
#include "vesk_frame_loop.h"
#include "vesk_modes.h"

#include <cstdio>
#include <cstring>

namespace
{

// Both callers fill in display_info first, and this then marks the display as in use. `valid` is
// what set_modes and the poweroff in teardown go by.
void set_dump(zelvandp_display_ctrl *ctrl, const config_t *cfg)
{
    ctrl->gamma = cfg->gamma;
    ctrl->dump_type = image_parser_name_to_type(cfg->exporter);
    vesk_display_ctrl_set_dump_size(ctrl);
    ctrl->valid = true;
}

// The XML displays take over the command line's; displays the run does not use give
// their coefficient blocks back at once.
int read_displays(run_config_t *run, const config_t *cfg)
{
    zelvandp_display_info info[2] = {};
    const int ret = vesk_config_reader_get_display(run->cfg.vesk_reader, 2, info);
    if (ret != 0)
        return ret;
    for (int i = 0; i < 2; i++) {
        zelvandp_display_ctrl &ctrl = run->disp_ctrl[i];
        // A size of 0 or less means that the XML sets nothing for this index, and a display given
        // on the command line stays in place.
        if (info[i].width <= 0 || info[i].height <= 0) {
            vesk_config_free_display_info(&info[i]);
            continue;
        }
        // The XML thus never passes on a refresh of 0, which main_find_and_set_mode would take as
        // any rate.
        if (info[i].refresh < 1)
            info[i].refresh = 60;
        // A reference, not a copy: the message has to be printed before display_info is replaced
        // below.
        const zelvandp_display_info &old = ctrl.display_info;
        if (ctrl.valid && (old.width != info[i].width || old.height != info[i].height ||
                           old.refresh != info[i].refresh))
            printf("Display[%d]: command specified %dx%d@%d has been over-written to %dx%d@%d by "
                   "vesk config.\n",
                   i, old.width, old.height, old.refresh, info[i].width, info[i].height,
                   info[i].refresh);
        // The old coefficient blocks are released before the struct copy overwrites the only
        // pointers to them. The new ones then belong to the run, and teardown frees them.
        vesk_config_free_display_info(&ctrl.display_info);
        ctrl.display_info = info[i];
        set_dump(&ctrl, cfg);
    }
    return 0;
}

// Display 0 goes before display 1, and the first failure leaves the rest unset. `offline` takes
// precedence over `calculate_mode`. The caller turns any failure code into -1.
int set_modes(run_config_t *run, const config_t *cfg)
{
    for (int d = 0; d < 2; d++) {
        if (!run->disp_ctrl[d].valid)
            continue;
        const zelvandp_display_info &info = run->disp_ctrl[d].display_info;
        int ret;
        if (cfg->offline)
            ret = run->backend->offline_mode_set(run->backend_ctx, d, info.width, info.height,
                                                 info.refresh);
        else if (cfg->calculate_mode)
            ret = main_calculate_and_set_mode(run->backend, run->backend_ctx, run, d);
        else
            ret = main_find_and_set_mode(run->backend, run->backend_ctx, run, d);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Each step needs the one before it: the context gives the allocator, and the image parser and XML
// reader are created with that allocator. A failure returns at once without undoing anything,
// since run_program calls teardown in either case.
int start(run_config_t *run, config_t *cfg)
{
    vesk_backend_interface *backend = main_backend_find(cfg->backend);
    run->backend = backend;
    run->backend_ctx = backend ? backend->init_backend() : nullptr;
    if (!run->backend_ctx) {
        printf("Could not initialize backend :%s\n", cfg->backend);
        return -1;
    }
    run->allocator = backend->get_memory_interface(run->backend_ctx);
    if (!run->allocator) {
        printf("get allocator failed.\n");
        return -1;
    }
    run->iparser = image_parser_create(run->allocator);
    if (!run->iparser) {
        printf("Create iparser failed.\n");
        return -1;
    }
    // The command line's display; the index was checked with the options.
    run->default_display = cfg->display;
    zelvandp_display_ctrl &ctrl = run->disp_ctrl[cfg->display];
    ctrl.display_info.width = cfg->width;
    ctrl.display_info.height = cfg->height;
    ctrl.display_info.refresh = cfg->refresh;
    set_dump(&ctrl, cfg);
    // The image list from the command line. If an XML config is given as well, its scene count
    // replaces n_frames below.
    if (cfg->simple_enable) {
        run->cfg.n_frames = static_cast<uint32_t>(cfg->n_images);
        run->cfg.images = cfg->images;
        run->cfg.image_type = static_cast<uint32_t>(image_parser_name_to_type(cfg->importer));
    }
    if (cfg->config) {
        run->cfg.vesk_reader = vesk_config_reader_create(run->allocator, nullptr, nullptr, cfg->config);
        if (!run->cfg.vesk_reader) {
            printf("XML configuration creation failed\n");
            return -1;
        }
        const int n = vesk_config_reader_get_scene_num(run->cfg.vesk_reader);
        if (n <= 0) {
            printf("No scene here.\n");
            return -1;
        }
        run->cfg.n_frames = static_cast<uint32_t>(n);
        // Has to come before set_modes, so that the modes are set for the sizes from the XML and
        // not for those it replaced.
        const int ret = read_displays(run, cfg);
        if (ret != 0)
            return ret;
    }
    if (set_modes(run, cfg) != 0) {
        printf("Mode setting failed\n");
        return -1;
    }
    run->dump_path = cfg->dump_path;
    run->delay = cfg->delay;
    run->preload = cfg->preload;
    run->loop = cfg->loop;
    run->format = cfg->format;
    // Register dumps stay off, whatever the option says, when the backend has no hook for them.
    run->reg_dump = backend->register_dump ? cfg->reg_enable : 0;
    return 0;
}

// Also handles a start that stopped halfway: run_program zeroes the run, so whatever was not
// reached is still null or not valid. The reader and the parser go first because they were created
// with the backend's allocator.
void teardown(run_config_t *run, const config_t *cfg)
{
    vesk_config_reader_destroy(run->cfg.vesk_reader);
    run->cfg.vesk_reader = nullptr;
    image_parser_destroy(run->iparser);
    run->iparser = nullptr;
    for (auto &ctrl : run->disp_ctrl)
        vesk_config_free_display_info(&ctrl.display_info);
    // Without a context there is nothing to blank or destroy, and run->backend itself may be null.
    if (!run->backend_ctx)
        return;
    // Blanking needs a live context, so it comes before destroy_backend.
    if (cfg->poweroff) {
        for (int d = 0; d < 2; d++) {
            if (run->disp_ctrl[d].valid) {
                printf("Poweroff display\n");
                run->backend->blank(run->backend_ctx, d, VESK_BACKEND_BLANK);
            }
        }
    }
    run->backend->destroy_backend(run->backend_ctx);
    run->backend_ctx = nullptr;
}

} // namespace

int run_program(config_t *cfg)
{
    // The zeroed struct is what lets teardown tell which steps of start were reached.
    run_config_t run = {};
    int ret = start(&run, cfg);
    if (ret == 0) {
        // The result of the run is kept across teardown and returned; "Run Complete" is printed
        // even when it is negative.
        ret = run_config(&run);
        printf("Run Complete\n");
    }
    teardown(&run, cfg);
    return ret;
}
