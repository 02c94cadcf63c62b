/*
 * Backs the planes of a zelvandp_buffer with memfd files and counts which are open and mapped. The
 * operations receive the base pointer and get from it to the table that holds the limit and the
 * counters. Allocation keeps n_planes at the number of planes that own a descriptor, and free and
 * unmap walk that number, so a half-finished allocation can be undone. Mapping is a separate step
 * after allocation, and free unmaps first.
 */
#include "support/memfd_allocator.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "zelvandp_pixel_format.h"

namespace
{

using table = MemfdAllocator::table;

table *of(const zelvandp_allocator *a)
{
    // Works because base is the first member of table and so shares its address; it must stay
    // first.
    return const_cast<table *>(reinterpret_cast<const table *>(a));
}

int make_plane(table *t, zelvandp_color_plane_t *p, uint64_t pitch, uint64_t size)
{
    // Checked before anything is created. The limit has to stay below 2^32, since the plane stores
    // its size in 32 bits; the default of 2^31 fits.
    if (size == 0 || size > t->max_plane_bytes)
        return -EINVAL;
    const int fd = memfd_create("zdp-test-plane", MFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -ENOMEM;
    }
    *p = {};
    p->fd = fd;
    p->pitch = static_cast<uint32_t>(pitch);
    p->size = static_cast<uint32_t>(size);
    p->pgsz = 4096;
    ++t->live_planes;
    return 0;
}

void do_munmap(const zelvandp_allocator *a, zelvandp_buffer *b)
{
    for (uint32_t i = 0; i < b->n_planes && i < ZELVANDP_MAX_PLANES; ++i) {
        auto &p = b->planes[i];
        if (p.vaddr) {
            ::munmap(p.vaddr, p.size);
            // Cleared so that a second unmap, or a free after an unmap, skips the plane and
            // live_maps stays right.
            p.vaddr = nullptr;
            --of(a)->live_maps;
        }
    }
}

void do_free(const zelvandp_allocator *a, zelvandp_buffer *b)
{
    do_munmap(a, b);
    for (uint32_t i = 0; i < b->n_planes && i < ZELVANDP_MAX_PLANES; ++i) {
        auto &p = b->planes[i];
        if (p.fd >= 0) {
            close(p.fd);
            // Marks the plane as closed, so freeing the buffer twice neither closes a reused
            // descriptor nor counts down again.
            p.fd = -1;
            --of(a)->live_planes;
        }
    }
}

int do_alloc(const zelvandp_allocator *a, zelvandp_buffer *b, uint32_t align)
{
    table *t = of(a);
    // Counted before the checks, so refused requests are included.
    ++t->alloc_calls;
    if (b->width == 0 || b->height == 0 || b->format == 0)
        return -EINVAL;
    b->n_planes = 0;
    if (b->flags & ZELVANDP_BUFFER_FLAG_AFBC) {
        // An AFBC buffer is one plane holding headers and body; the pitch the caller left in plane
        // 0 is kept.
        const size_t size = zelvandp_pixel_format_calculate_afbc_size(b);
        const int ret = make_plane(t, &b->planes[0], b->planes[0].pitch, size);
        b->n_planes = ret == 0 ? 1 : 0;
        return ret;
    }
    const uint32_t n = zelvandp_pixel_format_num_planes(b->format);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t pitch = zelvandp_pixel_format_plane_pitch(
            static_cast<int>(b->width), static_cast<int>(b->format), static_cast<int>(i),
            static_cast<int>(align ? align : 1));
        const uint64_t rows = zelvandp_pixel_format_plane_height(
            static_cast<int>(b->height), static_cast<int>(b->format), static_cast<int>(i));
        // Multiplied in 64 bits, so a huge geometry reaches the size limit instead of wrapping to
        // a small plane.
        const int ret = make_plane(t, &b->planes[i], pitch, pitch * rows);
        if (ret < 0) {
            do_free(a, b);
            return ret;
        }
        // Raised after each success: if plane 1 fails, n_planes is 1 and do_free closes plane 0
        // alone.
        b->n_planes = i + 1;
    }
    return 0;
}

int do_alloc_exact(const zelvandp_allocator *a, zelvandp_buffer *b)
{
    ++of(a)->alloc_calls;
    if (b->n_planes > ZELVANDP_MAX_PLANES)
        return -EINVAL;
    for (uint32_t i = 0; i < b->n_planes; ++i) {
        const auto want = b->planes[i];
        const int ret = make_plane(of(a), &b->planes[i], want.pitch, want.size);
        if (ret < 0) {
            // Cuts off the planes not yet made, whose fd fields still hold what the caller put
            // there and must not be closed.
            b->n_planes = i;
            do_free(a, b);
            return ret;
        }
    }
    return 0;
}

int do_mmap(const zelvandp_allocator *a, zelvandp_buffer *b)
{
    if (of(a)->fail_mmap)
        return -1;
    for (uint32_t i = 0; i < b->n_planes && i < ZELVANDP_MAX_PLANES; ++i) {
        auto &p = b->planes[i];
        void *addr = ::mmap(nullptr, p.size, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, 0);
        if (addr == MAP_FAILED) {
            // Undoes the planes mapped so far; the later ones still have the null vaddr from
            // make_plane and are skipped.
            do_munmap(a, b);
            return -1;
        }
        p.vaddr = addr;
        ++of(a)->live_maps;
    }
    return 0;
}

} // namespace

MemfdAllocator::MemfdAllocator(uint64_t max_plane_bytes) : table_{}
{
    table_.base = {do_alloc, do_alloc_exact, do_free, do_mmap, do_munmap};
    table_.max_plane_bytes = max_plane_bytes;
}
