// What the kernel tests use of the common test library and the framework.
#pragma once

#include "zelvan_utf.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_kms_dev.h"
#include "zelvandp_scene.h"
#include "zelvandp_test_common_afbc_images.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_test_common_display.h"
#include "zelvandp_test_common_hw_info.h"
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"
#include "zelvandp_test_common_pixel_access.h"
#include "zelvandp_test_common_scenes.h"

// The suite's kernel test fixture.
inline zelvandp_kernel_test_fixture *kernel_fixture(zelvan_utf_suite *suite)
{
    return static_cast<zelvandp_kernel_test_fixture *>(suite->fixture);
}
