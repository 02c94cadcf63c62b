/*
 * Loads and saves image files through a caller-supplied allocator, picking the handler for a file
 * type from one table. A read queries the header to fill a cleared description, has the allocator
 * make and map a buffer from it, then reads the pixels and unmaps, so the caller gets an allocated
 * but unmapped buffer. A write maps the buffer just for the call if it is not mapped already. The
 * remaining lookups by buffer, name or code use the same table.
 */
#include "image_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "afbc_image.h"
#include "image_io.h"
#include "qpr_image.h"
#include "tga_image.h"

namespace
{

// One row per file type: its names and its reader and writer.
struct type_entry {
    int type;
    const char *name;
    const char *ext;
    // Returns 0 with a description to allocate from; image_parser_read() goes on only for exactly
    // 0.
    int (*query)(FILE *, zelvandp_buffer *, int req_format);
    int (*read)(FILE *, zelvandp_buffer *);
    int (*write)(FILE *, zelvandp_buffer *);
    // Null in a row that has no files, which type selection then skips.
    bool (*supports)(zelvandp_buffer *);
};

// Fits qpr_query() to the table's signature; the requested format is dropped, since a QPR file
// carries its own.
int query_qpr(FILE *file, zelvandp_buffer *buff, int)
{
    return qpr_query(file, buff);
}

// Writers are tried in this order when a type is selected for a buffer.
constexpr type_entry TYPES[] = {
    {IMAGE_PARSER_TYPE_UNKNOWN, "Unknown", nullptr, nullptr, nullptr, nullptr, nullptr},
    {IMAGE_PARSER_TYPE_TGA, "TGA", "tga", tga_query, tga_read, tga_write, tga_is_buffer_supported},
    {IMAGE_PARSER_TYPE_QPR, "QPR", "qpr", query_qpr, qpr_read, qpr_write, qpr_is_buffer_supported},
    {IMAGE_PARSER_TYPE_AFBC, "AFBC", "afb", afbc_query, afbc_read, afbc_write,
     afbc_is_buffer_supported},
};

const type_entry *entry_of(int type)
{
    for (const auto &e : TYPES)
        if (e.type == type)
            return &e;
    return nullptr;
}

// The row of a type that has files; null for an unknown code.
const type_entry *file_type(int type)
{
    // entry_of() also finds the Unknown row, which has no functions, so a null query marks it as
    // not a file type.
    const type_entry *e = entry_of(type);
    return e && e->query ? e : nullptr;
}

bool can_allocate(const zelvandp_allocator *a)
{
    return a && a->alloc && a->free && a->mmap && a->munmap;
}

// A cleared description with the caller's gamut and gamma, and no plane memory.
void clear_description(zelvandp_buffer *buff)
{
    // Saved before the memset wipes them. The null plane addresses it leaves let is_mapped() tell
    // later whether mmap took effect.
    const uint8_t gamut = buff->data_space.gamut;
    const uint8_t gamma = buff->data_space.gamma;
    std::memset(buff, 0, sizeof(*buff));
    for (auto &p : buff->planes)
        p.fd = -1;
    buff->data_space.gamut = gamut;
    buff->data_space.gamma = gamma;
}

// Creates or truncates the file; a symbolic link as the last component is refused
// so that a dump cannot be redirected onto another file.
FILE *open_for_writing(const char *path)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("open %s failed: %s.\n", path, std::strerror(errno));
        return nullptr;
    }
    // The truncation was done by open(), as "w+" does not truncate in fdopen(). On success the
    // stream owns the descriptor; on failure it must still be closed here.
    FILE *file = fdopen(fd, "w+");
    if (!file)
        close(fd);
    return file;
}

} // namespace

image_parser *image_parser_create(const zelvandp_allocator *allocator)
{
    // The allocator is borrowed: it must outlive the parser, and image_parser_destroy() does not
    // free it.
    auto *p = static_cast<image_parser *>(std::calloc(1, sizeof(image_parser)));
    if (p)
        p->allocator = allocator;
    return p;
}

void image_parser_destroy(image_parser *iparser)
{
    std::free(iparser);
}

int image_parser_read(image_parser *iparser, const char *path, int image_type, int req_format,
                      int req_pitch_alignment, zelvandp_buffer *buff)
{
    if (!iparser || !path || !buff || !can_allocate(iparser->allocator))
        return -22;
    const zelvandp_allocator *a = iparser->allocator;
    FILE *file = std::fopen(path, "re");
    if (!file) {
        std::printf("open %s failed.\n", path);
        return -1;
    }
    clear_description(buff);

    // Kept apart from ret, because a failure after the allocation must free the buffer, while a
    // failed alloc must not be followed by free.
    bool allocated = false;
    const type_entry *t = file_type(image_type);
    // An unknown type ends in -1 here, so t is not null wherever ret is 0.
    int ret = t ? t->query(file, buff, req_format) : -1;
    if (ret == 0) {
        ret = a->alloc(a, buff, static_cast<uint32_t>(req_pitch_alignment));
        if (ret < 0) {
            std::printf("allocator buffer failed w:%d h:%d format: %x.\n", buff->width,
                        buff->height, buff->format);
        } else {
            allocated = true;
            ret = a->mmap(a, buff);
            if (ret < 0)
                std::printf("map buffer failed w:%d h:%d format: %x.\n", buff->width, buff->height,
                            buff->format);
            else
                ret = t->read(file, buff);
        }
    }
    // Runs on success as well as on failure, and before free. It tests the address rather than
    // ret, so the mapping is undone even when the pixel read failed.
    if (image_io::is_mapped(buff))
        a->munmap(a, buff);
    if (ret < 0 && allocated)
        a->free(a, buff);
    std::fclose(file);
    return ret;
}

int image_parser_write(image_parser *iparser, zelvandp_buffer *buff, const char *path,
                       int req_image_type)
{
    if (!iparser || !buff || !path)
        return -22;
    const zelvandp_allocator *a = iparser->allocator;
    const bool mapped = image_io::is_mapped(buff);
    // A buffer that is already mapped can be written without an allocator.
    if (!mapped && (!a || !a->mmap))
        return -22;
    FILE *file = open_for_writing(path);
    if (!file)
        return -1;
    int ret = 0;
    if (!mapped)
        ret = a->mmap(a, buff);
    if (ret == 0) {
        const type_entry *t = file_type(req_image_type);
        ret = t ? t->write(file, buff) : -1;
        // A mapping made by the caller is left in place.
        if (!mapped && a->munmap)
            a->munmap(a, buff);
    }
    // Data still buffered can fail to reach the file only at close.
    if (std::fclose(file) != 0 && ret == 0) {
        std::printf("write %s failed: %s.\n", path, std::strerror(errno));
        ret = -1;
    }
    return ret;
}

int image_parser_select_image_type(image_parser *iparser, zelvandp_buffer *buff)
{
    if (!iparser || !buff)
        return -22;
    // Table order decides: QPR takes any buffer without the AFBC flag, so TGA must come before it
    // or would never be chosen.
    for (const auto &e : TYPES)
        if (e.supports && e.supports(buff))
            return e.type;
    return IMAGE_PARSER_TYPE_UNKNOWN;
}

void image_parser_free_buffer(image_parser *iparser, zelvandp_buffer *buff)
{
    if (iparser && buff && iparser->allocator && iparser->allocator->free)
        iparser->allocator->free(iparser->allocator, buff);
}

int image_parser_name_to_type(const char *name)
{
    if (!name)
        return IMAGE_PARSER_TYPE_UNKNOWN;
    // An alias without a row of its own; image_parser_type_to_name() gives "QPR" back for it.
    // Matching is case-sensitive.
    if (std::strcmp(name, "YUV") == 0)
        return IMAGE_PARSER_TYPE_QPR;
    for (const auto &e : TYPES)
        if (e.type != IMAGE_PARSER_TYPE_UNKNOWN && std::strcmp(name, e.name) == 0)
            return e.type;
    return IMAGE_PARSER_TYPE_UNKNOWN;
}

const char *image_parser_type_to_name(int type)
{
    const type_entry *e = entry_of(type);
    return e ? e->name : nullptr;
}

const char *image_parser_type_to_fext_name(int type)
{
    // Null for an unknown code and also for the Unknown row, which has a name but no extension.
    const type_entry *e = entry_of(type);
    return e ? e->ext : nullptr;
}
