// Any byte string as an EDID blob of that length: parsing and every query must
// stay inside the blob.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "edid_parser.h"
#include "libedid.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser's diagnostics would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> blob(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(blob.get(), data, size);
    void *h = libedid_init(blob.get(), size);
    if (!h)
        return 0;
    volatile unsigned sink = 0;
    int lo = 0, hi = 0;
    libedid_get_monitor_range(h, &lo, &hi);
    sink = sink + unsigned(lo + hi) + libedid_get_display_productid(h) + libedid_get_display_sno(h);
    sink = sink + unsigned(std::strlen(libedid_get_display_vendor(h)));
    sink = sink + libedid_get_preferred_mode(h)->hactive;
    for (auto q : {libedid_display_supports_ycbcr, libedid_display_supports_dcip3,
                   libedid_display_supports_bt2020, libedid_display_supports_dc,
                   libedid_display_supports_dc420, libedid_display_supports_audio,
                   libedid_display_supports_hdr_output, libedid_display_supports_hdr10_plus})
        sink = sink + q(h);
    sink = sink + libedid_display_max_tmds_clk_mhz(h) + libedid_display_deepest_420_color_depth(h);
    sink = sink + unsigned(libedid_display_hdr_max_lum(h) > libedid_display_hdr_min_lum(h));
    const auto *info = static_cast<const edid_info *>(h);
    for (const uint8_t *p = info->cea_blks.hdr_dmd.data,
                       *end = p ? p + info->cea_blks.hdr_dmd.size : nullptr;
         p != end; ++p)
        sink = sink + *p;
    for (int tag = 0; tag < 8; ++tag) {
        uint8_t len = 0;
        if (const uint8_t *b = find_data_block_in_edid(info, &len, cea_data_block_tags(tag)))
            sink = sink + b[len]; // the block's last payload byte must be inside the blob
    }
    libedid_destroy(h);
    return 0;
}
