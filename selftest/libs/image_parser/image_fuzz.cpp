#include "image_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "image_parser.h"
#include "support/memfd_allocator.h"
#include "zelvandp_pixel_format.h"

namespace image_fuzz
{

namespace
{

struct State {
    // 1 MiB per plane keeps each run fast; larger images are refused by it.
    MemfdAllocator alloc{1u << 20};
    image_parser *parser = image_parser_create(alloc.get());
    int input = memfd_create("fuzz-input", MFD_CLOEXEC);
    std::string input_path = "/proc/self/fd/" + std::to_string(input);
    std::string dir;
    std::string output_path;

    State()
    {
        // Written files go to memory when the machine has a tmpfs for it.
        char shm[] = "/dev/shm/zdp-fuzz-XXXXXX", tmp[] = "/tmp/zdp-fuzz-XXXXXX";
        const char *made = mkdtemp(shm);
        if (!made)
            made = mkdtemp(tmp);
        if (!made || input < 0 || !parser)
            std::abort();
        dir = made;
        output_path = dir + "/out";
        // The readers' diagnostics would drown the fuzzer's own output.
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
    }
    // The fuzzer ends its timed runs with exit(), so the scratch directory goes with it.
    ~State()
    {
        unlink(output_path.c_str());
        rmdir(dir.c_str());
    }
};

State &state()
{
    static State s;
    return s;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "image fuzz: %s\n", what);
        std::abort();
    }
}

bool same_geometry(const zelvandp_buffer &a, const zelvandp_buffer &b)
{
    if (a.width != b.width || a.height != b.height || a.format != b.format || a.flags != b.flags ||
        a.n_planes != b.n_planes || std::memcmp(&a.afbc_crop, &b.afbc_crop, sizeof a.afbc_crop))
        return false;
    for (uint32_t i = 0; i < a.n_planes; ++i)
        if (a.planes[i].pitch != b.planes[i].pitch || a.planes[i].size != b.planes[i].size)
            return false;
    return true;
}

// TGA files hold no X channel: a 32-bit X byte reads back as 255 and is not compared.
bool same_bytes(State &s, int type, zelvandp_buffer &a, zelvandp_buffer &b)
{
    const zelvandp_allocator *al = s.alloc.get();
    check(al->mmap(al, &a) == 0 && al->mmap(al, &b) == 0, "map");
    const bool skip_x =
        type == IMAGE_PARSER_TYPE_TGA && zelvandp_pixel_format_has_x_channel(a.format);
    bool same = true;
    for (uint32_t i = 0; i < a.n_planes && same; ++i) {
        const auto *pa = static_cast<const uint8_t *>(a.planes[i].vaddr);
        const auto *pb = static_cast<const uint8_t *>(b.planes[i].vaddr);
        for (uint32_t k = 0; k < a.planes[i].size && same; ++k)
            same = (skip_x && k % 4 == 3) || pa[k] == pb[k];
    }
    al->munmap(al, &a);
    al->munmap(al, &b);
    return same;
}

void round_trip(State &s, int type, uint32_t req, zelvandp_buffer &first)
{
    if (image_parser_write(s.parser, &first, s.output_path.c_str(), type) != 0)
        return; // a legitimate refusal, such as a crop the file version cannot hold
    check(s.alloc.live_maps() == 0, "write left a mapping");
    zelvandp_buffer again{};
    check(image_parser_read(s.parser, s.output_path.c_str(), type, int(req), 64, &again) == 0,
          "a written file does not read back");
    check(same_geometry(first, again), "geometry changed in a round trip");
    check(same_bytes(s, type, first, again), "bytes changed in a round trip");
    s.alloc.get()->free(s.alloc.get(), &again);
}

} // namespace

void run(int type, const std::vector<uint32_t> &req_formats, const uint8_t *data, size_t size)
{
    State &s = state();
    check(ftruncate(s.input, 0) == 0, "truncate");
    check(pwrite(s.input, data, size, 0) == static_cast<ssize_t>(size), "write input");
    for (uint32_t req : req_formats) {
        zelvandp_buffer b{};
        const int ret = image_parser_read(s.parser, s.input_path.c_str(), type, int(req), 64, &b);
        check(s.alloc.live_maps() == 0, "read left a mapping");
        if (ret != 0) {
            check(s.alloc.live_planes() == 0, "a refused file left memory allocated");
            continue;
        }
        check(b.n_planes >= 1 && s.alloc.live_planes() == int(b.n_planes), "planes of a read");
        round_trip(s, type, req, b);
        s.alloc.get()->free(s.alloc.get(), &b);
        check(s.alloc.live_planes() == 0, "free left memory allocated");
    }
}

} // namespace image_fuzz
