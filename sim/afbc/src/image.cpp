#include "format.h"
#include "simafbc/afbc.h"
#include "simafbc/rle.h"

#include <algorithm>

namespace simafbc
{

LinearImage LinearImage::make(uint32_t code, uint32_t width, uint32_t height)
{
    LinearImage img;
    img.fourcc = code;
    img.width = width;
    img.height = height;
    const detail::Format *f = detail::find_format(code);
    if (!f || (f->sub_x > 1 && width % 2) || (f->sub_y > 1 && height % 2))
        return img;
    auto plane = [&](int i, size_t pitch, size_t rows) {
        img.pitch[size_t(i)] = pitch;
        img.planes[size_t(i)].assign(pitch * rows, 0);
    };
    switch (f->linear) {
    case detail::Linear::Packed:
        plane(0, size_t(width) * f->cpp, height);
        break;
    case detail::Linear::Packed422:
        plane(0, size_t(width) * 2, height);
        break;
    case detail::Linear::SemiPlanar420:
        plane(0, size_t(width) * f->cpp, height);
        plane(1, size_t(width) * f->cpp, height / 2);
        break;
    case detail::Linear::Planar420:
        plane(0, width, height);
        plane(1, width / 2, height / 2);
        plane(2, width / 2, height / 2);
        break;
    case detail::Linear::None:
        break;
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
