// Helpers for the image file tests: temporary files, hand-built headers and
// buffers allocated through the memfd allocator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/files.h"

#include "image_parser.h"
#include "support/memfd_allocator.h"
#include "zelvandp_buffer.h"

namespace image_test
{

using Bytes = std::vector<uint8_t>;

// Fourcc from its four characters, first character in the low byte.
constexpr uint32_t fourcc(const char (&s)[5])
{
    // Casting to uint8_t first keeps a char with its top bit set from sign-extending into the
    // higher bytes. "NV12" gives 0x3231564E.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Appends the low byte first and drops anything above 16 bits, so 1080 goes in as 38 04.
inline void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline uint32_t get16(const Bytes &b, size_t off)
{
    // at() throws past the end, so a file that came out too short fails the test instead of
    // reading stray memory.
    return b.at(off) | b.at(off + 1) << 8;
}
inline uint32_t get32(const Bytes &b, size_t off)
{
    return get16(b, off) | get16(b, off + 2) << 16;
}

class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zdp-image-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d)
            dir_ = d;
    }
    ~TempDir()
    {
        // An empty name means mkdtemp failed, which leaves nothing to remove.
        if (dir_.empty())
            return;
        if (DIR *d = opendir(dir_.c_str())) {
            // The clean-up is flat: unlink does not remove subdirectories, and the rmdir below
            // succeeds only on an empty directory.
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

inline void write_file(const std::string &path, const Bytes &b)
{
    // Truncating lets a test reuse one path. The stream is flushed and closed on return, before a
    // reader opens the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::string &path)
{
    const std::string text = selftest::read_file(path);
    return Bytes(text.begin(), text.end());
}

// A buffer description with no plane memory.
inline zelvandp_buffer describe(uint32_t w, uint32_t h, uint32_t format, uint32_t flags = 0)
{
    zelvandp_buffer b{};
    b.width = w;
    b.height = h;
    b.format = format;
    b.flags = flags;
    // Zero is a valid file descriptor, so zeroed planes need -1 to mean no memory.
    for (auto &p : b.planes)
        p.fd = -1;
    return b;
}

// Deterministic bytes for plane `plane`, row `row`, column byte `x`.
inline uint8_t pattern(unsigned plane, uint64_t row, uint64_t x)
{
    // The sum wraps modulo 256. Plane 1, row 2, byte 3 gives 21 + 26 + 101 + 1 = 149.
    return uint8_t(x * 7 + row * 13 + plane * 101 + 1);
}

// An allocated, mapped buffer freed at the end of the scope.
class MappedBuffer
{
  public:
    MappedBuffer(MemfdAllocator &a, zelvandp_buffer desc, uint32_t align = 64) : a_(a), b_(desc)
    {
        // Mapping is tried only after the allocation returned 0. A constructor cannot return an
        // error, so tests check ok() before touching rows.
        ok_ = a_.get()->alloc(a_.get(), &b_, align) == 0 && a_.get()->mmap(a_.get(), &b_) == 0;
    }
    ~MappedBuffer() { a_.get()->free(a_.get(), &b_); }
    // A copy would free the same planes a second time.
    MappedBuffer(const MappedBuffer &) = delete;
    MappedBuffer &operator=(const MappedBuffer &) = delete;

    bool ok() const { return ok_; }
    zelvandp_buffer *get() { return &b_; }
    uint8_t *row(unsigned plane, uint64_t r)
    {
        // The row index is not checked against the plane's height; the caller must stay inside it.
        auto &p = b_.planes[plane];
        return static_cast<uint8_t *>(p.vaddr) + p.offset + r * p.pitch;
    }
    // Fills every byte of every plane's memory with the pattern.
    void fill()
    {
        for (unsigned i = 0; i < b_.n_planes; ++i) {
            auto *base = static_cast<uint8_t *>(b_.planes[i].vaddr);
            // Rows here are 4096-byte chunks of memory, not image rows, so padding is filled as
            // well. Byte 5000 of plane 0 counts as row 1, column 904, and gets 198.
            for (uint64_t k = 0; k < b_.planes[i].size; ++k)
                base[k] = pattern(i, k / 4096, k % 4096);
        }
    }

  private:
    MemfdAllocator &a_;
    zelvandp_buffer b_;
    bool ok_ = false;
};

using ParserPtr = std::unique_ptr<image_parser, decltype(&image_parser_destroy)>;

// A parser over a memfd allocator and a scratch directory, for files of one type.
class ImageFileTest : public testing::Test
{
  protected:
    explicit ImageFileTest(int type) : type_(type) {}

    std::string path(const std::string &name) const { return dir_.path(name); }
    int read_path(const std::string &p, int req, zelvandp_buffer *b, int align = 64)
    {
        return image_parser_read(parser_.get(), p.c_str(), type_, req, align, b);
    }
    // Writes `file` to a scratch path and reads it.
    int read_bytes(const Bytes &file, int req, zelvandp_buffer *b)
    {
        write_file(path("in"), file);
        return read_path(path("in"), req, b);
    }
    int write_path(zelvandp_buffer *b, const std::string &p)
    {
        return image_parser_write(parser_.get(), b, p.c_str(), type_);
    }
    // Maps a buffer that image_parser_read returned unmapped.
    const uint8_t *map(zelvandp_buffer *b)
    {
        // A failed mapping is recorded but does not stop the test. The caller still owns the
        // buffer and ends with release().
        EXPECT_EQ(alloc_.get()->mmap(alloc_.get(), b), 0);
        return static_cast<const uint8_t *>(b->planes[0].vaddr);
    }
    Bytes plane_bytes(zelvandp_buffer *b, unsigned plane = 0)
    {
        EXPECT_EQ(alloc_.get()->mmap(alloc_.get(), b), 0);
        const auto *m = static_cast<const uint8_t *>(b->planes[plane].vaddr);
        // The copy must be made before munmap, which ends the life of the pointer. It spans the
        // whole plane, row padding included.
        Bytes out(m, m + b->planes[plane].size);
        alloc_.get()->munmap(alloc_.get(), b);
        return out;
    }
    void release(zelvandp_buffer *b) { alloc_.get()->free(alloc_.get(), b); }

    MemfdAllocator alloc_;
    TempDir dir_;
    // Declared after alloc_ so that it is created later and destroyed earlier; the parser is built
    // on that allocator.
    ParserPtr parser_{image_parser_create(alloc_.get()), image_parser_destroy};
    int type_;
};

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two calls is meaningful. It is 0 if the directory cannot be opened.
inline int open_fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

} // namespace image_test
