/*
 * Allocates buffers as dma-bufs from one opened heap: normally one per plane, or, with
 * merge_planes, one that all planes share through duplicated descriptors and separate offsets.
 * Creation opens the heap and fills a function table, which callers pass back and which is cast to
 * the struct around it. A buffer goes through alloc or alloc_exact, mmap, munmap and free; mmap
 * starts CPU access and munmap ends it, so the two must pair. Descriptors and mappings are kept in
 * the buffer, while the allocator holds only the heap and its settings.
 */
#include "dma_heap_allocator.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelvandp_pixel_format.h"

namespace
{

// Indexed by dma_heap_type, so the order must follow that enum.
constexpr const char *HEAP_NODES[] = {
    "/dev/dma_heap/linux,cma",
    "/dev/dma_heap/system",
    "/dev/dma_heap/system-uncached",
};
constexpr uint32_t SYSTEM_PAGE_SIZE = 4096;
// Plane sizes are stored in 32 bits and results are ints: anything larger is refused.
constexpr uint64_t MAX_PLANE_SIZE = INT32_MAX;

// The cast works only because base is the first member of the struct.
const zelvandp_dma_heap_allocator *heap_of(const zelvandp_allocator *base)
{
    return reinterpret_cast<const zelvandp_dma_heap_allocator *>(base);
}

// Caps the count so that a wrong n_planes cannot lead a loop past the planes array.
uint32_t planes_in(const zelvandp_buffer *buff)
{
    return buff->n_planes < ZELVANDP_MAX_PLANES ? buff->n_planes : ZELVANDP_MAX_PLANES;
}

// Old descriptors are forgotten here, not closed, so a buffer must be freed before it is allocated
// again. Pitch and size are left alone, and both allocation paths that read them afterwards rely
// on that.
void reset_planes(zelvandp_buffer *buff)
{
    for (auto &p : buff->planes) {
        p.fd = -1;
        p.vaddr = nullptr;
    }
}

void sync_plane(const zelvandp_color_plane_t &plane, uint64_t flags)
{
    if (!plane.cached)
        return;
    dma_buf_sync sync{};
    sync.flags = flags;
    int ret;
    // The ioctl can be interrupted, and giving up then would leave the cache maintenance undone.
    // Other errors are only reported, as callers get no result.
    do {
        ret = ioctl(plane.fd, DMA_BUF_IOCTL_SYNC, &sync);
    } while (ret < 0 && (errno == EINTR || errno == EAGAIN));
    if (ret < 0)
        std::fprintf(stderr, "dma buf sync failed %d\n", errno);
}

int alloc_plane(const zelvandp_dma_heap_allocator *heap, zelvandp_color_plane_t *plane,
                uint64_t pitch, uint64_t size)
{
    plane->cached = true;
    if (size == 0 || size > MAX_PLANE_SIZE || pitch > UINT32_MAX) {
        std::fprintf(stderr, "alloc dmabuf failed!\n");
        return -EINVAL;
    }
    dma_heap_allocation_data data{};
    data.len = size;
    data.fd_flags = O_RDWR | O_CLOEXEC;
    if (ioctl(heap->dma_heap_fd, DMA_HEAP_IOCTL_ALLOC, &data) < 0) {
        std::fprintf(stderr, "alloc dmabuf failed!\n");
        return -EINVAL;
    }
    plane->fd = static_cast<int32_t>(data.fd);
    plane->size = static_cast<uint32_t>(size);
    plane->offset = 0;
    plane->pitch = static_cast<uint32_t>(pitch);
    plane->vaddr = nullptr;
    // CMA memory is contiguous, so the whole plane counts as one page; the other heaps use 4096.
    plane->pgsz = heap->heap_type == DMA_HEAP_TYPE_CMA ? plane->size : SYSTEM_PAGE_SIZE;
    return 0;
}

void heap_free(const zelvandp_allocator *base, zelvandp_buffer *buff);
void heap_munmap(const zelvandp_allocator *base, zelvandp_buffer *buff);

int refuse_size(const zelvandp_buffer *buff)
{
    std::fprintf(stderr, "no valid size for buffer %ux%u format %x flags %x!\n", buff->width,
                 buff->height, buff->format, buff->flags);
    return -EINVAL;
}

int alloc_afbc(const zelvandp_dma_heap_allocator *heap, zelvandp_buffer *buff)
{
    const size_t size = zelvandp_pixel_format_calculate_afbc_size(buff);
    if (size < 1 || size > MAX_PLANE_SIZE)
        return refuse_size(buff);
    reset_planes(buff);
    buff->n_planes = 0;
    // The pitch already in plane 0 is passed through unchanged; only the size is calculated.
    const int ret = alloc_plane(heap, &buff->planes[0], buff->planes[0].pitch, size);
    if (ret == 0)
        buff->n_planes = 1;
    return ret;
}

int alloc_linear(const zelvandp_dma_heap_allocator *heap, zelvandp_buffer *buff, uint32_t align)
{
    const uint32_t n = zelvandp_pixel_format_num_planes(buff->format);
    if (n > ZELVANDP_MAX_PLANES || buff->width > INT_MAX || buff->height > INT_MAX)
        return refuse_size(buff);
    const int w = static_cast<int>(buff->width), h = static_cast<int>(buff->height);
    // 0 asks for no alignment and becomes 1. A value that does not fit an int becomes 0 instead of
    // turning negative.
    const int a = align == 0 ? 1 : (align > INT_MAX ? 0 : static_cast<int>(align));
    uint64_t pitch[ZELVANDP_MAX_PLANES], size[ZELVANDP_MAX_PLANES], total = 0;
    // All sizes are worked out before the buffer is touched, so a refused request leaves it as it
    // was.
    for (uint32_t i = 0; i < n; ++i) {
        pitch[i] = zelvandp_pixel_format_plane_pitch(w, static_cast<int>(buff->format),
                                                     static_cast<int>(i), a);
        size[i] = pitch[i] * zelvandp_pixel_format_plane_height(h, static_cast<int>(buff->format),
                                                                static_cast<int>(i));
        // A plane of no bytes (no linear layout, or a bad alignment) cannot be made.
        if (size[i] == 0 || size[i] > MAX_PLANE_SIZE)
            return refuse_size(buff);
        total += size[i];
    }
    // Planes that pass one by one can still be too large together, and the total must fit plane
    // 0's size.
    if (heap->merge_planes && total > MAX_PLANE_SIZE)
        return refuse_size(buff);

    reset_planes(buff);
    buff->n_planes = 0;
    if (!heap->merge_planes) {
        for (uint32_t i = 0; i < n; ++i) {
            const int ret = alloc_plane(heap, &buff->planes[i], pitch[i], size[i]);
            if (ret < 0) {
                // n_planes counts only finished planes, so this closes exactly those made so far.
                heap_free(&heap->base, buff);
                return ret;
            }
            buff->n_planes++;
        }
        return 0;
    }

    // Plane 0 gets the total as its size, because mapping and unmapping a merged buffer use that
    // size for the whole dma-buf.
    const int ret = alloc_plane(heap, &buff->planes[0], pitch[0], total);
    if (ret < 0)
        return ret;
    buff->n_planes = 1;
    uint64_t offset = 0;
    for (uint32_t i = 1; i < n; ++i) {
        // For plane sizes 23040 and 11520 the total is 34560 and plane 1 starts at offset 23040.
        offset += size[i - 1];
        zelvandp_color_plane_t &p = buff->planes[i];
        p = buff->planes[0];
        // Each plane gets its own descriptor for the same dma-buf, so heap_free can close every
        // plane without closing one twice.
        p.fd = fcntl(buff->planes[0].fd, F_DUPFD_CLOEXEC, 0);
        if (p.fd < 0) {
            // Saved first, since the close calls in heap_free may change errno.
            const int err = errno;
            heap_free(&heap->base, buff);
            return -err;
        }
        p.offset = static_cast<uint32_t>(offset);
        p.pitch = static_cast<uint32_t>(pitch[i]);
        buff->n_planes++;
    }
    return 0;
}

int heap_alloc(const zelvandp_allocator *base, zelvandp_buffer *buff, uint32_t pitch_alignment)
{
    if (!base || !buff || buff->width == 0 || buff->height == 0 || buff->format == 0)
        return -EINVAL;
    const auto *heap = heap_of(base);
    if (buff->flags & ZELVANDP_BUFFER_FLAG_AFBC)
        return alloc_afbc(heap, buff);
    return alloc_linear(heap, buff, pitch_alignment);
}

// The caller supplies n_planes and each plane's pitch and size. n_planes stays set on failure, but
// planes not yet made hold fd -1, so heap_free skips them.
int heap_alloc_exact(const zelvandp_allocator *base, zelvandp_buffer *buff)
{
    if (!base || !buff || buff->n_planes > ZELVANDP_MAX_PLANES)
        return -EINVAL;
    reset_planes(buff);
    const uint32_t n = buff->n_planes;
    for (uint32_t i = 0; i < n; ++i) {
        zelvandp_color_plane_t &p = buff->planes[i];
        const int ret = alloc_plane(heap_of(base), &p, p.pitch, p.size);
        if (ret < 0) {
            heap_free(base, buff);
            return ret;
        }
    }
    return 0;
}

// Ends CPU access and unmaps the planes [0, n) that are mapped.
void unmap_planes(zelvandp_buffer *buff, uint32_t n, bool merged)
{
    // Merged planes share one address, so it is unmapped once, through plane 0, and then cleared
    // in all of them.
    if (merged) {
        zelvandp_color_plane_t &p = buff->planes[0];
        if (p.vaddr) {
            sync_plane(p, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW);
            ::munmap(p.vaddr, p.size);
        }
        for (uint32_t i = 0; i < n; ++i)
            buff->planes[i].vaddr = nullptr;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        zelvandp_color_plane_t &p = buff->planes[i];
        if (!p.vaddr)
            continue;
        sync_plane(p, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW);
        ::munmap(p.vaddr, p.size);
        p.vaddr = nullptr;
    }
}

void *map_plane(const zelvandp_color_plane_t &p)
{
    if (p.fd < 0 || p.size == 0)
        return nullptr;
    // The mapping starts at byte 0 of the dma-buf, so users of vaddr must add the plane's offset
    // themselves.
    void *addr = ::mmap(nullptr, p.size, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, 0);
    if (addr == MAP_FAILED)
        return nullptr;
    sync_plane(p, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW);
    return addr;
}

// Maps all planes or none. Each vaddr is overwritten, so a mapped buffer must be unmapped before
// it is mapped again.
int heap_mmap(const zelvandp_allocator *base, zelvandp_buffer *buff)
{
    if (!base || !buff || buff->n_planes > ZELVANDP_MAX_PLANES)
        return -EINVAL;
    const uint32_t n = buff->n_planes;
    if (heap_of(base)->merge_planes) {
        void *addr = n ? map_plane(buff->planes[0]) : nullptr;
        if (!addr)
            return -1;
        for (uint32_t i = 0; i < n; ++i)
            buff->planes[i].vaddr = addr;
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        void *addr = map_plane(buff->planes[i]);
        if (!addr) {
            // Only the planes this call mapped (and started) are ended and unmapped.
            unmap_planes(buff, i, false);
            return -1;
        }
        buff->planes[i].vaddr = addr;
    }
    return 0;
}

void heap_munmap(const zelvandp_allocator *base, zelvandp_buffer *buff)
{
    if (!base || !buff)
        return;
    unmap_planes(buff, planes_in(buff), heap_of(base)->merge_planes);
}

void heap_free(const zelvandp_allocator *base, zelvandp_buffer *buff)
{
    if (!base || !buff)
        return;
    // Plane 0 can speak for the whole buffer because heap_mmap never leaves it partly mapped.
    // Unmapping comes first, as the closing sync needs the descriptor still open.
    if (buff->planes[0].vaddr)
        heap_munmap(base, buff);
    for (uint32_t i = 0; i < planes_in(buff); ++i) {
        zelvandp_color_plane_t &p = buff->planes[i];
        if (p.fd >= 0) {
            close(p.fd);
            // Marks the plane as released, so a second free does not close a descriptor number
            // that may be in use elsewhere by then.
            p.fd = -1;
        }
    }
}

} // namespace

zelvandp_allocator *dma_heap_allocator_create(uint32_t heap_mask, bool merge_planes)
{
    uint32_t type;
    // Only a single bit is accepted: mask 2 opens the system heap, while 3 is refused.
    switch (heap_mask) {
    case DMA_HEAP_MASK_CMA:
        type = DMA_HEAP_TYPE_CMA;
        break;
    case DMA_HEAP_MASK_SYSTEM:
        type = DMA_HEAP_TYPE_SYSTEM;
        break;
    case DMA_HEAP_MASK_SYSTEM_UNCACHED:
        type = DMA_HEAP_TYPE_SYSTEM_UNCACHED;
        break;
    default:
        std::fprintf(stderr, "heap_mask %u is not supported!\n", heap_mask);
        return nullptr;
    }
    auto *heap = static_cast<zelvandp_dma_heap_allocator *>(
        std::calloc(1, sizeof(zelvandp_dma_heap_allocator)));
    if (!heap)
        return nullptr;
    heap->dma_heap_fd = -1;
    const char *node = HEAP_NODES[type];
    heap->dma_heap_fd = open(node, O_RDWR | O_CLOEXEC);
    if (heap->dma_heap_fd < 0) {
        std::fprintf(stderr, "open dma_heap %s failed!\n", node);
        std::free(heap);
        return nullptr;
    }
    std::fprintf(stderr, "open dma_heap %s succeed!\n", node);
    heap->heap_type = type;
    heap->base.alloc = heap_alloc;
    heap->base.alloc_exact = heap_alloc_exact;
    heap->base.free = heap_free;
    heap->base.mmap = heap_mmap;
    heap->base.munmap = heap_munmap;
    heap->merge_planes = merge_planes;
    return &heap->base;
}

// The function table goes with the allocator, so buffers to be unmapped or freed through it must
// be dealt with before this call.
void dma_heap_allocator_destroy(zelvandp_allocator *base)
{
    if (!base)
        return;
    auto *heap = reinterpret_cast<zelvandp_dma_heap_allocator *>(base);
    if (heap->dma_heap_fd >= 0)
        close(heap->dma_heap_fd);
    std::free(heap);
}

bool is_dma_heap_supported()
{
    struct stat st {
    };
    // Checks only the directory; a particular heap in it may still be absent or fail to open.
    const bool supported = stat("/dev/dma_heap", &st) == 0;
    std::fputs(supported ? "dma_heap is supported!\n" : "dma_heap is not supported!\n", stderr);
    return supported;
}
