#include "format.h"
#include "simafbc/afbc.h"

#include <cerrno>

namespace simafbc
{
namespace
{

constexpr uint64_t kKnownBits = 0xF | kYtr | kSplit | kSparse | kTiled | kSolidColour | kDoubleBody;

int fail(std::string *error, std::string text)
{
    if (error)
        *error = std::move(text);
    return -EINVAL;
}

constexpr uint64_t round_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

} // namespace

std::string fourcc_name(uint32_t code)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((code >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

uint32_t Layout::index(uint32_t bx, uint32_t by) const
{
    if (!(modifier & kTiled))
        return by * blocks_x + bx;
    // 8x8-superblock tiles in scan-line order, scan-line order inside each tile.
    uint32_t tiles_x = blocks_x / 8;
    return ((by / 8) * tiles_x + bx / 8) * 64 + (by % 8) * 8 + bx % 8;
}

bool is_afbc_format(uint32_t code)
{
    const detail::Format *f = detail::find_format(code);
    return f && f->afbc_bpp;
}

bool is_compatible(uint32_t linear, uint32_t afbc)
{
    const detail::Format *l = detail::find_format(linear);
    const detail::Format *a = detail::find_format(afbc);
    return l && a && a->afbc_bpp && l->linear != detail::Linear::None &&
           detail::same_components(*l, *a);
}

int compute_layout(uint32_t code, uint64_t modifier, const Geometry &g, Layout &out,
                   std::string *error)
{
    const detail::Format *f = detail::find_format(code);
    if (!f || !f->afbc_bpp)
        return fail(error, "fourcc " + fourcc_name(code) + " has no AFBC coding");
    if ((modifier >> 52) != (kModAfbc >> 52))
        return fail(error, "not an AFBC modifier");
    uint64_t mode = modifier & 0x000FFFFFFFFFFFFFull;
    uint64_t block = mode & 0xF;
    if (block != kBlock16x16 && block != kBlock32x8)
        return fail(error, "superblock size other than 16x16 or 32x8");
    if (mode & ~kKnownBits)
        return fail(error, "AFBC modifier bits the board does not take");
    if ((mode & kYtr) && !f->rgb)
        return fail(error, "YTR on a format that is not RGB");
    if (g.width == 0 || g.height == 0)
        return fail(error, "empty picture");
    uint64_t total_w = uint64_t(g.width) + g.crop.left + g.crop.right;
    uint64_t total_h = uint64_t(g.height) + g.crop.top + g.crop.bottom;
    if (total_w > 0xFFFF || total_h > 0xFFFF)
        return fail(error, "picture larger than 65535 pixels");
    if (g.width % f->sub_x || g.crop.left % f->sub_x || g.height % f->sub_y ||
        g.crop.top % f->sub_y)
        return fail(error, "picture or crop off the chroma grid");

    bool wide = block == kBlock32x8, tiled = mode & kTiled;
    uint32_t align_w = tiled ? (wide ? 256 : 128) : (wide ? 32 : 16);
    uint32_t align_h = tiled ? (wide ? 64 : 128) : (wide ? 8 : 16);
    uint32_t header_align = tiled ? 4096 : 1024;

    Layout l;
    l.fourcc = code;
    l.modifier = modifier;
    l.bpp = f->afbc_bpp;
    l.sb_width = wide ? 32 : 16;
    l.sb_height = wide ? 8 : 16;
    l.aligned_width = uint32_t(round_up(total_w, align_w));
    l.aligned_height = uint32_t(round_up(total_h, align_h));
    l.blocks_x = l.aligned_width / l.sb_width;
    l.blocks_y = l.aligned_height / l.sb_height;
    l.blocks = l.blocks_x * l.blocks_y;
    l.header_bytes = uint32_t(round_up(uint64_t(l.blocks) * 16, header_align));
    l.slot_bytes = uint32_t(round_up(uint64_t(l.bpp) * 32, 128));
    l.size = size_t(l.header_bytes) + size_t(l.blocks) * l.slot_bytes;
    if (l.size > 0xFFFFFFFFu)
        return fail(error, "buffer beyond the reach of 32-bit body offsets");
    out = l;
    return 0;
}

} // namespace simafbc
