// Displays, XR displays and the sensor records of the pose provider.
#include "vesk_config_elements.h"

#include "zelvandp_pose_provider.h"

#include <cstdio>
#include <cstdlib>

namespace
{

// These are inclusive upper bounds: a width of 16384 is accepted, while 16385 is refused with -22.
constexpr int MAX_DISPLAY_SIZE = 16384;
constexpr int MAX_REFRESH = 1000;

// Tries the names in table order and stores the first one the element carries through its member
// pointer, so one numeric element sets at most one field. Absence (-1) moves on to the next name;
// 0 or -22 ends the search and goes straight back to read_display.
int read_display_numeric(const xmlNode *c, zelvandp_display_info *info)
{
    static const struct {
        const char *name;
        int zelvandp_display_info::*field;
        int hi;
    } fields[] = {
        {"width", &zelvandp_display_info::width, MAX_DISPLAY_SIZE},
        {"height", &zelvandp_display_info::height, MAX_DISPLAY_SIZE},
        {"refresh", &zelvandp_display_info::refresh, MAX_REFRESH},
    };
    for (const auto &f : fields) {
        const int ret = vesk_config_get_int_prop(c, f.name, &(info->*f.field), 0, f.hi);
        if (ret != -1)
            return ret;
    }
    // No known attribute was present. Returning 0 lets the display survive an unknown numeric.
    printf("unknown display->numeric.\n");
    return 0;
}

// Fills the caller's record while walking the children and stops at the first malformed one.
// Whatever was written before that stays in the record, so the caller has to release it.
int read_display(const xmlNode *node, zelvandp_display_info *info)
{
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        int ret = 0;
        if (is_node_matched(c, "numeric")) {
            ret = read_display_numeric(c, info);
        } else if (is_node_matched(c, "viewport")) {
            // The -1 start value sends a viewport without a name to the unsupported message below,
            // instead of letting it overwrite viewport 0.
            int id = -1;
            ret = vesk_config_get_keyword_prop(c, "name", "viewport_id", &id);
            if (ret == -1)
                ret = 0;
            // The id indexes viewport_info, so only 0 and 1 may pass. A viewport that cannot be
            // read is reported, but ret stays 0 and the display is still accepted.
            if (ret == 0 && (id == 0 || id == 1)) {
                if (vesk_config_get_viewport(c, &info->viewport_info[id]) != 0)
                    printf("failed to get viewport info.\n");
            } else if (ret == 0) {
                printf("unsupported viewport id.\n");
            }
        } else if (is_node_matched(c, "feature")) {
            if (is_prop_vstr_equal(c, "name", "coproc")) {
                info->en_coproc = is_prop_vstr_equal(c, "value", "on");
            } else {
                // xmlGetProp returns an allocated string, which is released with xmlFree once the
                // message is printed.
                xmlChar *name = xmlGetProp(c, reinterpret_cast<const xmlChar *>("name"));
                printf("unknown display feature name: %s.\n",
                       name ? reinterpret_cast<const char *>(name) : "(none)");
                xmlFree(name);
            }
        } else {
            printf("unknown child node of display.\n");
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

} // namespace

void vesk_config_free_display_info(zelvandp_display_info *info)
{
    if (!info)
        return;
    for (auto &vp : info->viewport_info)
        vesk_config_free_gdc(&vp);
}

int vesk_config_reader_get_display(vesk_config_reader *reader, int n_disp,
                                   zelvandp_display_info *disp_info)
{
    if (!reader || !disp_info)
        return -1;
    for (int i = 0; i < n_disp && i < 2; i++) {
        char name[32], xr_name[32];
        snprintf(name, sizeof(name), "display-%d", i);
        snprintf(xr_name, sizeof(xr_name), "rift-%d", i);
        const xmlNode *plain = vesk_config_get_child_by_prop(reader->root, "display", name);
        const xmlNode *xr = vesk_config_get_child_by_prop(reader->root, "xr-display", xr_name);
        // A display that is not described keeps its record untouched and is no error, so display-1
        // can be given without display-0.
        if (!plain && !xr)
            continue;
        // Both element kinds fill the same record, so having both for one index leaves no single
        // description to use.
        if (plain && xr) {
            printf("wrong configuration of display or xr-display node.\n");
            return -1;
        }
        disp_info[i].is_xr_display = xr != nullptr;
        if (read_display(xr ? xr : plain, &disp_info[i]) != 0) {
            printf("display %d: malformed description.\n", i);
            // Viewports read earlier may hold coefficient blocks, so records 0 to i are all
            // cleared, including the half-filled one. The caller receives nothing to free after
            // this failure.
            for (int k = 0; k <= i; k++)
                vesk_config_free_display_info(&disp_info[k]);
            return -1;
        }
    }
    return 0;
}

zelvandp_pose_provider *vesk_config_reader_get_sensor_data_provider(vesk_config_reader *reader)
{
    if (!reader)
        return nullptr;
    const xmlNode *sensor = vesk_config_get_child_by_idx(reader->root, "xr_sensor", 0);
    const int n = vesk_config_count_children(sensor, "sensor-data");
    if (!sensor || n == 0)
        return nullptr;
    if (!is_prop_vstr_equal(sensor, "provider", "hardcode")) {
        printf("Can't find valid pose provider, please check your provider type.\n");
        return nullptr;
    }
    // The array is sized by the number of sensor-data children. The loop below advances k only for
    // that same name, so k cannot pass n.
    auto *records = static_cast<zelvandp_sensor_data *>(calloc(static_cast<size_t>(n),
                                                               sizeof(zelvandp_sensor_data)));
    if (!records) {
        printf("Unable to allocate buffer for sensor_data\n");
        return nullptr;
    }
    int k = 0;
    for (const xmlNode *c = sensor->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_node_matched(c, "sensor-data")) {
            printf("invalid child node of sensor node.\n");
            continue;
        }
        if (vesk_config_get_sensor_data(c, &records[k++]) != 0) {
            printf("sensor-data %d is malformed.\n", k - 1);
            free(records);
            return nullptr;
        }
    }
    // The array belongs to this function and is released whether or not a provider was started.
    zelvandp_pose_provider *provider = zelvandp_pose_provider_start(records, n);
    free(records);
    return provider;
}
