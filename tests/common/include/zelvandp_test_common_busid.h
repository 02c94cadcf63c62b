// Which display processor of the merged DRM device a program drives.
#pragma once

// Selects the bus id of the platform and the pipe base of "dpu0" to "dpu4"
// (null: pipe base 0). Any other name warns and selects pipe base 0.
void set_busid(const char *dpu_id);
// The bus id in force, or null before the first selection.
const char *get_busid();
// The index of the selected processor's first CRTC, or -1 before the first selection.
int get_dpu_crtc_pipe_base();
