// The merged DRM device has one bus id per platform kind; the processor name
// only picks the first CRTC that belongs to it.
#include "zelvandp_test_common_busid.h"

#include "zelvandp_test_common_kernel_files.h"

#include "report.h"

#include <array>
#include <string_view>

namespace
{
namespace report = zelvandp::test_common::report;

constexpr const char *acpi_busid = "QEVH5010:00";
constexpr const char *dt_busid = "14010000.disp-controller";
constexpr std::array<std::string_view, 5> dpu_names = {"dpu0", "dpu1", "dpu2", "dpu3", "dpu4"};

const char *busid_in_force = nullptr;
int pipe_base_in_force = -1;
} // namespace

void set_busid(const char *dpu_id)
{
    busid_in_force = zelvandp_test_common_is_acpi_qev_platform() ? acpi_busid : dt_busid;
    pipe_base_in_force = 0;
    if (!dpu_id)
        return;
    for (std::size_t i = 0; i < dpu_names.size(); ++i) {
        if (dpu_names[i] == dpu_id) {
            pipe_base_in_force = static_cast<int>(i);
            return;
        }
    }
    report::error("Unknown display processor '%s', using pipe base 0\n", dpu_id);
}

const char *get_busid()
{
    return busid_in_force;
}

int get_dpu_crtc_pipe_base()
{
    return pipe_base_in_force;
}
