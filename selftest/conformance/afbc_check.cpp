// Whether an AFBC buffer (a file) decodes, with the board's decoder, to a linear picture
// (another file): the check of a frame streamed through the AEU.
//
//   afbc_check SRC_FOURCC AFBC_FOURCC WIDTH HEIGHT BUFFER_WIDTH BUFFER_HEIGHT MODIFIER SOURCE AFBC
//
// The picture sits at (0, 0) of a buffer of BUFFER_WIDTH x BUFFER_HEIGHT. Exit 0 when it
// decodes to the source, 1 when it does not, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simafbc/afbc.h"

namespace
{

std::vector<uint8_t> slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t fourcc(const char *s)
{
    return std::string(s).size() == 4 ? simafbc::fourcc(s[0], s[1], s[2], s[3]) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 10) {
        std::fprintf(stderr, "usage: afbc_check SRC_FOURCC AFBC_FOURCC W H BUFFER_W BUFFER_H MODIFIER SOURCE AFBC\n");
        return 2;
    }
    const uint32_t src = fourcc(argv[1]), afbc = fourcc(argv[2]);
    const auto num = [](const char *s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); };
    const uint32_t w = num(argv[3]), h = num(argv[4]), bw = num(argv[5]), bh = num(argv[6]);
    const uint64_t modifier = std::strtoull(argv[7], nullptr, 0);
    simafbc::LinearImage want = simafbc::LinearImage::make(src, w, h);
    if (!src || !afbc || want.empty() || bw < w || bh < h) {
        std::fprintf(stderr, "afbc_check: bad format or size\n");
        return 2;
    }
    const std::vector<uint8_t> source = slurp(argv[8]), buffer = slurp(argv[9]);
    size_t at = 0;
    for (auto &plane : want.planes) {
        if (at + plane.size() > source.size()) {
            std::printf("afbc_check: the source holds %zu bytes, the picture needs more\n", source.size());
            return 1;
        }
        std::copy(source.begin() + static_cast<long>(at), source.begin() + static_cast<long>(at + plane.size()),
                  plane.begin());
        at += plane.size();
    }
    simafbc::LinearImage got = simafbc::LinearImage::make(src, w, h);
    std::string why;
    if (simafbc::decode(buffer, afbc, modifier, {w, h, {0, 0, bw - w, bh - h}}, got.mutable_view(), &why)) {
        std::printf("afbc_check: %zu bytes do not decode: %s\n", buffer.size(), why.c_str());
        return 1;
    }
    if (got.planes != want.planes) {
        std::printf("afbc_check: the %ux%u picture decodes, but not to the source\n", w, h);
        return 1;
    }
    std::printf("afbc_check: the %ux%u %s picture decodes to the source\n", w, h, argv[1]);
    return 0;
}
