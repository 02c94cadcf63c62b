// The frame loop of a run: frames generated from the XML scenes (or from image files
// in simple mode), posted one at a time or as a pair across two displays, written back
// into image files, paced by a delay or the keyboard.
#pragma once

#include <cstdint>

#include "vesk_cmdline.h"

// One generated frame; owned by the frame table.
struct vesk_frame {
    zelvandp_scene *scene;
    int idx;             // scene index, or image index in simple mode
    char name[64];       // the scene's name; empty in simple mode
    char dump_fname[256]; // relative to the dump directory
    uint32_t dump_type;
};

// 0, -1, or the nonzero result of a failed scene lookup.
int run_config(run_config_t *run_cfg);
vesk_frame *generate_frame(run_config_t *run_cfg, int idx);
// Compresses the layer through the AEU when it asks for it and points XR viewport
// layers at their display's viewport: 0, or the compression's failure.
int vesk_prepare_layer(run_config_t *run_cfg, zelvandp_scene *scene, zelvandp_layer *layer);
// 0, or the allocator's (or the dump name's) failure.
int alloc_frame_dump_buffer(run_config_t *run_cfg, vesk_frame *frame);
// None is allowed.
void destroy_frame(run_config_t *run_cfg, vesk_frame *frame);
void dump_scene(zelvandp_scene *scene);
