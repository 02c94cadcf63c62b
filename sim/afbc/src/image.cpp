#include "format.h"
#include "simafbc/afbc.h"
#include "simafbc/rle.h"

#include <algorithm>
#include <cerrno>

namespace simafbc
{

int linear_layout(uint32_t code, uint32_t width, uint32_t height, LinearLayout &out)
{
    out = {};
    const detail::Format *f = detail::find_format(code);
    if (!f || (f->sub_x > 1 && width % 2) || (f->sub_y > 1 && height % 2))
        return -EINVAL;
    auto plane = [&](size_t pitch, size_t rows) {
        out.pitch[out.planes] = pitch;
        out.rows[out.planes] = rows;
        ++out.planes;
    };
    switch (f->linear) {
    case detail::Linear::Packed:
        plane(size_t(width) * f->cpp, height);
        break;
    case detail::Linear::Packed422:
        plane(size_t(width) * 2, height);
        break;
    case detail::Linear::SemiPlanar420:
        plane(size_t(width) * f->cpp, height);
        plane(size_t(width) * f->cpp, height / 2);
        break;
    case detail::Linear::Planar420:
        plane(width, height);
        plane(width / 2, height / 2);
        plane(width / 2, height / 2);
        break;
    case detail::Linear::None:
        return -EINVAL;
    }
    return 0;
}

LinearImage LinearImage::make(uint32_t code, uint32_t width, uint32_t height)
{
    LinearImage img;
    img.fourcc = code;
    img.width = width;
    img.height = height;
    LinearLayout l;
    if (linear_layout(code, width, height, l))
        return img;
    for (size_t i = 0; i < l.planes; ++i) {
        img.pitch[i] = l.pitch[i];
        img.planes[i].assign(l.pitch[i] * l.rows[i], 0);
    }
    return img;
}

ImageView LinearImage::view() const
{
    ImageView v{fourcc, width, height, {}};
    for (size_t i = 0; i < 3; ++i)
        if (!planes[i].empty())
            v.planes[i] = {planes[i].data(), pitch[i], planes[i].size()};
    return v;
}

MutableImageView LinearImage::mutable_view()
{
    MutableImageView v{fourcc, width, height, {}};
    for (size_t i = 0; i < 3; ++i)
        if (!planes[i].empty())
            v.planes[i] = {planes[i].data(), pitch[i], planes[i].size()};
    return v;
}

std::vector<uint8_t> rle_pack(std::span<const uint8_t> in)
{
    std::vector<uint8_t> out;
    out.reserve(in.size() / 4 + 16);
    for (size_t i = 0; i < in.size();) {
        size_t run = 1;
        while (i + run < in.size() && in[i + run] == in[i])
            ++run;
        // A pair always starts a run, so equal neighbours are never two literals.
        for (size_t left = run; left > 0;) {
            if (left == 1) {
                out.push_back(in[i]);
                break;
            }
            size_t n = std::min<size_t>(left, 255);
            out.insert(out.end(), {in[i], in[i], uint8_t(n)});
            left -= n;
        }
        i += run;
    }
    return out;
}

bool rle_unpack(std::span<const uint8_t> in, std::vector<uint8_t> &out)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        if (i + 1 < in.size() && in[i + 1] == in[i]) {
            if (i + 2 >= in.size())
                return false;
            out.insert(out.end(), in[i + 2], in[i]);
            i += 3;
        } else {
            out.push_back(in[i++]);
        }
    }
    return true;
}

} // namespace simafbc
