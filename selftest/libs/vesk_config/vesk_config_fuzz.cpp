// Any file given as a scene configuration: read every scene, display and sensor record
// it describes; the sanitizers and the allocator's counters catch what goes wrong.
#include "vesk_config_elements.h"
#include "vesk_config_reader.h"

#include "support/memfd_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

const std::string &path()
{
    static const std::string p = "/tmp/vesk_config_fuzz." + std::to_string(getpid()) + ".xml";
    return p;
}

void remove_file()
{
    unlink(path().c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The readers explain every refusal on standard output; millions of lines help no one.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    atexit(remove_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(path().c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    static MemfdAllocator alloc(uint64_t{1} << 22);
    vesk_config_reader *reader = vesk_config_reader_create(alloc.get(), nullptr, "/nonexistent", path().c_str());
    if (!reader)
        return 0;
    const int n = vesk_config_reader_get_scene_num(reader);
    for (int i = 0; i < n && i < 8; i++) {
        zelvandp_scene *scene = vesk_config_reader_get_scene(reader, i, true, true, nullptr, 0);
        vesk_config_reader_free_scene(reader, scene);
        int type = 0, id = 0;
        uint32_t format = 0;
        char name[256];
        vesk_config_reader_get_output_prop(reader, i, &type, &format, name, sizeof(name));
        vesk_config_reader_get_scene_display_id(reader, i, &id);
    }
    zelvandp_display_info info[2] = {};
    vesk_config_reader_get_display(reader, 2, info);
    vesk_config_free_display_info(&info[0]);
    vesk_config_free_display_info(&info[1]);
    // The records only: starting a provider waits out the poses' durations.
    const xmlNode *sensor = vesk_config_get_child_by_idx(reader->root, "xr_sensor", 0);
    for (int i = 0; i < 8; i++) {
        const xmlNode *d = vesk_config_get_child_by_idx(sensor, "sensor-data", i);
        zelvandp_sensor_data record = {};
        if (d)
            vesk_config_get_sensor_data(d, &record);
    }
    vesk_config_reader_destroy(reader);
    if (alloc.live_planes() != 0)
        abort();
    return 0;
}
