// The list of the scene player's backends and the gamma-setting texts.
#include "vesk_backend.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace
{

using getter = vesk_backend_interface *(*)();
// A new backend needs its getter here; the size of the list below follows from this array.
constexpr getter kGetters[] = {kms_get_interface};

vesk_backend g_modules;

} // namespace

vesk_backend_module_list *vesk_backend_get_module_list()
{
    // A null pointer means the list has not been built. It is set only after the array is filled,
    // so a failed allocation changes nothing and the next call tries again.
    if (!g_modules.backends) {
        auto **backends = static_cast<vesk_backend_interface **>(
            std::calloc(std::size(kGetters), sizeof(vesk_backend_interface *)));
        if (!backends)
            return nullptr;
        for (getter get : kGetters)
            backends[g_modules.n_backends++] = get();
        g_modules.backends = backends;
    }
    return &g_modules;
}

int vesk_backend_parse_gamma(const char *text, vesk_backend_gamma_setting *out)
{
    if (!text)
        return -1;
    if (std::strcmp(text, "auto") == 0) {
        *out = VESK_BACKEND_GAMMA_AUTO;
        return 0;
    }
    if (std::strcmp(text, "none") == 0) {
        *out = VESK_BACKEND_GAMMA_NONE;
        return 0;
    }
    return -1;
}

// A value other than NONE reads as "auto", so the result is never null.
const char *vesk_backend_gamma_string(vesk_backend_gamma_setting setting)
{
    return setting == VESK_BACKEND_GAMMA_NONE ? "none" : "auto";
}
