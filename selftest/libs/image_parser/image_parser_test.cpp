/*
 * Tests the image parser's common entry points across TGA, QPR and AFBC files. Malformed files,
 * bad arguments and failing allocators are fed to image_parser_read() and image_parser_write(),
 * and each test checks the return code, often the message, and what is left behind: planes,
 * mappings, open descriptors and file contents. Two codes recur: -22 for arguments, headers and
 * geometry that are refused, and -1 for failed opening, reading or mapping and for unknown types.
 * The fixture supplies a working allocator and parser, while tests that count or break allocations
 * may build their own. The last test checks the seed files for the fuzzers.
 */
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "afbc_file.h"
#include "image_parser.h"
#include "qpr_file.h"

using namespace image_test;

namespace
{

// Leaves the base class without a fixed image type, because these tests pass the type with each
// call.
class ImageParserTest : public ImageFileTest
{
  protected:
    ImageParserTest() : ImageFileTest(IMAGE_PARSER_TYPE_UNKNOWN) {}
    // Goes through a real file, since the parser takes a path. The file named "in" is replaced by
    // each call.
    int read(const Bytes &file, int type, int req, zelvandp_buffer *b)
    {
        write_file(path("in"), file);
        return image_parser_read(parser_.get(), path("in").c_str(), type, req, 64, b);
    }
};

// Builds an 18-byte TGA header: 12 fixed bytes, two for each side of the picture, then the pixel
// depth and a descriptor byte. No pixels follow, so a test adds them or leaves them out on
// purpose.
Bytes tga_header(uint16_t w, uint16_t h, uint8_t bpp = 32)
{
    Bytes b{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(b, w);
    put16(b, h);
    b.push_back(bpp);
    b.push_back(0x28);
    return b;
}

// Returns the valid 100x50 spec with one edit applied. The edit runs last, so it may replace the
// body size too. The parameter is a plain function pointer, so the lambdas passed in cannot
// capture anything.
AfbcSpec afbc(void (*edit)(AfbcSpec &))
{
    AfbcSpec s;
    s.body_size = 29696;
    edit(s);
    return s;
}

// Malformed files of every type: each is refused with the reader's code and
// message, and nothing stays allocated or mapped. Only files whose header is
// sound reach the allocator at all.
TEST_F(ImageParserTest, MalformedFilesAreRefused)
{
    constexpr int TGA = IMAGE_PARSER_TYPE_TGA, QPR = IMAGE_PARSER_TYPE_QPR,
                  AFBC = IMAGE_PARSER_TYPE_AFBC;
    // AFBC files do not say which format they hold, so their cases request one; the TGA and QPR
    // cases pass 0.
    const int AB24 = int(fourcc("AB24"));
    // A full body for the default spec, so that a case with a broken header cannot fail for lack
    // of data. The case with the cut header has 32 + 8 = 40 bytes: its version 4 header is
    // complete, yet the reader is expected to refuse so short a file.
    const Bytes afbc_body = body_of(29696);
    // Takes the header by value and pads the copy, so the argument stays as it was.
    auto with_body = [](Bytes head, size_t n) {
        head.resize(head.size() + n, 0x11);
        return head;
    };
    // 63 of 64 pixel bytes: only the last pixel, [3, 3], is incomplete. The header is sound, so
    // the buffer is allocated first and must be freed again on the failure.
    Bytes tga_short_pixels = with_body(tga_header(4, 4), 4 * 4 * 4 - 1);
    // allocates tells whether the reader gets as far as the allocator, and message is a part of
    // the expected output. Some sizes sit at the 32-bit limit. A QPR width of 0x40000001 gives
    // 0x100000004 bytes per line, whose low 32 bits are the declared 4, so a product cut to 32
    // bits would match. 16369 * 4 * 65537 is 4291100612, which still fits in 32 bits and equals
    // the declared size, so that file is refused as too large and not as a mismatch.
    struct Case {
        const char *what;
        int type, req;
        Bytes file;
        int ret;
        bool allocates;
        const char *message;
    } cases[] = {
        // truncated
        {"tga header cut", TGA, 0, Bytes(10, 0), -1, false, "read tga header failed."},
        {"tga pixels cut", TGA, 0, tga_short_pixels, -1, true, "read tga pixel failed on [3, 3]."},
        {"afbc header cut", AFBC, AB24, afbc_file(afbc([](AfbcSpec &) {}), Bytes(8)), -1, false,
         "read AFBC header failed."},
        {"qpr header cut", QPR, 0, Bytes(20, 'D'), -1, false, "read QPR header failed."},
        {"qpr plane cut", QPR, 0,
         with_body(qpr_file_header(4, 4, fourcc("XR24"), 0, {{39, 64}}), 63), -1, true,
         "read qpr image failed on plane:0, line:3."},
        // oversized or empty
        {"tga 65535x16385", TGA, 0, tga_header(65535, 16385), -22, false, "unsupported image size"},
        {"tga zero width", TGA, 0, tga_header(0, 16), -22, false, "unsupported image size"},
        {"afbc 65535x65535", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.w = s.h = 65535, s.bw = s.bh = 4096; }), afbc_body),
         -22, false, "inconsistent geometry"},
        {"afbc zero height", AFBC, AB24, afbc_file(afbc([](AfbcSpec &s) { s.h = 0; }), afbc_body),
         -22, false, "inconsistent geometry"},
        {"qpr 16369x65537", QPR, 0,
         qpr_file_header(16369, 65537, fourcc("XR24"), 0, {{39, 16369u * 4 * 65537}}), -22, false,
         "too large"},
        {"qpr size wraps 32 bits", QPR, 0,
         qpr_file_header(0x40000001, 1, fourcc("XR24"), 0, {{39, 4}}), -22, false,
         "header plane size mismatch with head->widht/height."},
        {"qpr plane size", QPR, 0, qpr_file_header(4, 4, fourcc("XR24"), 0, {{39, 60}}), -22, false,
         "header plane size mismatch with head->widht/height."},
        // wrong version or header
        {"afbc magic", AFBC, AB24, afbc_file(afbc([](AfbcSpec &s) { s.sig[3] = 'D'; }), afbc_body),
         -22, false, "afbc_validate_header: wrong magic number: AFBD"},
        {"afbc version 3", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.version = 3; }), afbc_body), -22, false,
         "afbc_validate_header: unsupported version: 3"},
        {"afbc version 7", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.version = 7, s.hdr = 64; }), afbc_body), -22, false,
         "afbc_validate_header: unsupported version: 7"},
        {"afbc v4 64-byte header", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.hdr = 64; }), afbc_body), -22, false,
         "afbc_validate_header: wrong header size: 64"},
        {"afbc v6 32-byte header", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.version = 6; }), afbc_body), -22, false,
         "afbc_validate_header: wrong header(v6) size: 32"},
        {"afbc v4 block layout", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.b31 = 1; }), afbc_body), -22, false,
         "afbc_validate_header: unsupported block layout: 256"},
        {"qpr id", QPR, 0, qpr_file_header(4, 4, fourcc("XR24"), 0, {{39, 64}}, "PD"), -22, false,
         "Can't import file as header is invalid"},
        // inconsistent crops and geometry
        {"afbc v4 crop 16", AFBC, AB24, afbc_file(afbc([](AfbcSpec &s) { s.lc4 = 16; }), afbc_body),
         -22, false, "afbc_validate_header: wrong cropping values: 16,0 (deprecated in v6)"},
        {"afbc v6 crop past blocks", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.version = 6, s.hdr = 64, s.lc = 60000; }), afbc_body),
         -22, false, "inconsistent geometry"},
        {"afbc no blocks", AFBC, AB24, afbc_file(afbc([](AfbcSpec &s) { s.bw = 0; }), afbc_body),
         -22, false, "inconsistent geometry"},
        {"afbc tiled blocks unaligned", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.version = 6, s.hdr = 64, s.b30 = 1; }), afbc_body), -22,
         false, "inconsistent geometry"},
        // wrong component or plane count
        {"afbc 0 components", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.ncomp = 0; }), afbc_body), -22, false,
         "afbc_validate_header: wrong number of components: 0"},
        {"afbc 5 components", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.ncomp = 5; }), afbc_body), -22, false,
         "afbc_validate_header: wrong number of components: 5"},
        {"afbc bits of 3 components", AFBC, AB24,
         afbc_file(afbc([](AfbcSpec &s) { s.bits[3] = 0; }), afbc_body), -22, false,
         "afbc_validate_header: unsupported req_fmt: 34324241"},
        {"qpr AR24 in 2 planes", QPR, 0,
         qpr_file_header(4, 4, fourcc("AR24"), 0, {{39, 64}, {103, 64}}), -22, false,
         "Format: AR24 with 2 planes is unsupported."},
        {"qpr NV12 in 1 plane", QPR, 0, qpr_file_header(4, 4, fourcc("NV12"), 0, {{39, 16}}), -22,
         false, "Format: NV12 with 1 planes is unsupported."},
    };
    // Each case has its own allocator and parser, so the counts below start at zero and a leak
    // cannot show up under another case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MemfdAllocator a;
        ParserPtr p(image_parser_create(a.get()), image_parser_destroy);
        write_file(path("bad"), c.file);
        zelvandp_buffer b{};
        const std::string out = captured([&] {
            EXPECT_EQ(image_parser_read(p.get(), path("bad").c_str(), c.type, c.req, 64, &b),
                      c.ret);
        });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // A single call when the header was sound, none otherwise: bad sizes have to be caught
        // before memory is requested.
        EXPECT_EQ(a.alloc_calls(), c.allocates ? 1 : 0);
        EXPECT_EQ(a.live_planes(), 0);
        EXPECT_EQ(a.live_maps(), 0);
    }
}

// Names are matched exactly: lower case or a trailing space gives 0, the unknown type, and so does
// null. "QPR" and "YUV" share type 2, whose name reads back as "QPR", so the mapping does not
// reverse for "YUV". Type 0 has a name but no file extension, and numbers outside 0 to 3 give
// null.
TEST(ImageParserTypes, NamesAndExtensions)
{
    EXPECT_EQ(image_parser_name_to_type("TGA"), 1);
    EXPECT_EQ(image_parser_name_to_type("QPR"), 2);
    EXPECT_EQ(image_parser_name_to_type("YUV"), 2);
    EXPECT_EQ(image_parser_name_to_type("AFBC"), 3);
    EXPECT_EQ(image_parser_name_to_type("tga"), 0);
    EXPECT_EQ(image_parser_name_to_type("TGA "), 0);
    EXPECT_EQ(image_parser_name_to_type(nullptr), 0);
    EXPECT_STREQ(image_parser_type_to_name(0), "Unknown");
    EXPECT_STREQ(image_parser_type_to_name(1), "TGA");
    EXPECT_STREQ(image_parser_type_to_name(2), "QPR");
    EXPECT_STREQ(image_parser_type_to_name(3), "AFBC");
    EXPECT_EQ(image_parser_type_to_name(4), nullptr);
    EXPECT_EQ(image_parser_type_to_name(-1), nullptr);
    EXPECT_EQ(image_parser_type_to_fext_name(0), nullptr);
    EXPECT_STREQ(image_parser_type_to_fext_name(1), "tga");
    EXPECT_STREQ(image_parser_type_to_fext_name(2), "qpr");
    EXPECT_STREQ(image_parser_type_to_fext_name(3), "afb");
    EXPECT_EQ(image_parser_type_to_fext_name(4), nullptr);
}

TEST_F(ImageParserTest, SelectsTheFirstWriterThatTakesTheBuffer)
{
    // The buffers are described but never allocated, so the choice rests on format and flags
    // alone. NV12 falls through to QPR, and flag 0x1 moves the same AB24 picture from TGA to AFBC.
    zelvandp_buffer ab24 = describe(4, 4, fourcc("AB24"));
    zelvandp_buffer nv12 = describe(4, 4, fourcc("NV12"));
    zelvandp_buffer afbc = describe(4, 4, fourcc("AB24"), 0x1);
    EXPECT_EQ(image_parser_select_image_type(parser_.get(), &ab24), 1);
    EXPECT_EQ(image_parser_select_image_type(parser_.get(), &nv12), 2);
    EXPECT_EQ(image_parser_select_image_type(parser_.get(), &afbc), 3);
    EXPECT_EQ(image_parser_select_image_type(nullptr, &ab24), -22);
    EXPECT_EQ(image_parser_select_image_type(parser_.get(), nullptr), -22);
}

TEST_F(ImageParserTest, ReadArgumentsAndOpenFailure)
{
    zelvandp_buffer b{};
    write_file(path("f.tga"), tga_header(1, 1));
    // The path does not exist on purpose. Opening it gives -1, as checked further down, so the -22
    // of the calls with a null parser or buffer shows that arguments are checked before the file
    // is opened.
    const char *f = "/nonexistent/f.tga";
    EXPECT_EQ(image_parser_read(nullptr, f, 1, 0, 64, &b), -22);
    EXPECT_EQ(image_parser_read(parser_.get(), nullptr, 1, 0, 64, &b), -22);
    EXPECT_EQ(image_parser_read(parser_.get(), f, 1, 0, 64, nullptr), -22);
    // A copy of the allocator's function table without mmap. It is declared before the parser that
    // was given its address, and so outlives it.
    zelvandp_allocator no_mmap = *alloc_.get();
    no_mmap.mmap = nullptr;
    ParserPtr lacking(image_parser_create(&no_mmap), image_parser_destroy);
    EXPECT_EQ(image_parser_read(lacking.get(), path("f.tga").c_str(), 1, 0, 64, &b), -22);
    ParserPtr none(image_parser_create(nullptr), image_parser_destroy);
    EXPECT_EQ(image_parser_read(none.get(), path("f.tga").c_str(), 1, 0, 64, &b), -22);

    // Counted before the failing calls, so a descriptor left open by either of them shows in the
    // comparison below.
    const int fds = open_fd_count();
    std::string out =
        captured([&] { EXPECT_EQ(image_parser_read(parser_.get(), f, 1, 0, 64, &b), -1); });
    EXPECT_NE(out.find("open /nonexistent/f.tga failed."), std::string::npos) << out;
    // An unknown type reads nothing and allocates nothing; the file is closed.
    EXPECT_EQ(image_parser_read(parser_.get(), path("f.tga").c_str(), 7, 0, 64, &b), -1);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(alloc_.alloc_calls(), 0);
}

TEST_F(ImageParserTest, AllocationAndMappingFailuresLeaveNothing)
{
    // A complete 8x8 picture. The file is good, so the failures below can come only from the
    // allocator.
    Bytes file = tga_header(8, 8);
    file.resize(file.size() + 8 * 8 * 4, 0x42);
    {
        // The limit is 64 bytes, while the plane needs 8 * 8 * 4 = 256.
        MemfdAllocator tiny(64); // refuses the 8x8 plane
        ParserPtr p(image_parser_create(tiny.get()), image_parser_destroy);
        write_file(path("a.tga"), file);
        zelvandp_buffer b{};
        const std::string out = captured(
            [&] { EXPECT_LT(image_parser_read(p.get(), path("a.tga").c_str(), 1, 0, 64, &b), 0); });
        // 34325241 is the fourcc "AR24" as a hex number, the format a 32-bit TGA gets when none is
        // requested.
        EXPECT_NE(out.find("allocator buffer failed w:8 h:8 format: 34325241."), std::string::npos)
            << out;
        EXPECT_EQ(tiny.live_planes(), 0);
    }
    // Now the allocation succeeds and the mapping fails, so the reader has to give back a plane it
    // already holds.
    alloc_.fail_mmap(true);
    zelvandp_buffer b{};
    const std::string out = captured([&] { EXPECT_EQ(read(file, 1, 0, &b), -1); });
    EXPECT_NE(out.find("map buffer failed w:8 h:8 format: 34325241."), std::string::npos) << out;
    EXPECT_EQ(alloc_.alloc_calls(), 1);
    EXPECT_EQ(alloc_.live_planes(), 0);
    // Runs over the whole plane array, unused entries included: no stale descriptor number may
    // stay in a buffer whose read failed.
    for (const auto &pl : b.planes)
        EXPECT_EQ(pl.fd, -1);
}

TEST_F(ImageParserTest, WriteUnknownTypeLeavesAnEmptyFile)
{
    MappedBuffer buf(alloc_, describe(4, 4, fourcc("AB24")));
    ASSERT_TRUE(buf.ok());
    // The local variable hides the fixture's path(), even inside its own initialiser, so the call
    // has to be qualified.
    const std::string path = ImageFileTest::path("x");
    // Old content makes the truncation visible. The file is emptied although the type is then
    // refused, so a failed write does not keep what was there before.
    write_file(path, Bytes(100, 1));
    EXPECT_EQ(image_parser_write(parser_.get(), buf.get(), path.c_str(), 0), -1);
    EXPECT_TRUE(read_file(path).empty());
    EXPECT_NE(buf.get()->planes[0].vaddr, nullptr) << "a mapped buffer stays mapped";
}

TEST_F(ImageParserTest, WriteMapsAndUnmapsAnUnmappedBuffer)
{
    // Allocated but not mapped, unlike a MappedBuffer: the writer has to map the planes itself and
    // undo that afterwards, which leaves vaddr null again.
    zelvandp_buffer b = describe(4, 4, fourcc("XR24"));
    ASSERT_EQ(alloc_.get()->alloc(alloc_.get(), &b, 64), 0);
    const std::string path = ImageFileTest::path("w.qpr");
    EXPECT_EQ(image_parser_write(parser_.get(), &b, path.c_str(), IMAGE_PARSER_TYPE_QPR), 0);
    EXPECT_EQ(b.planes[0].vaddr, nullptr);
    EXPECT_EQ(alloc_.live_maps(), 0);
    // A 39-byte QPR header and 4 * 4 * 4 = 64 bytes of pixels.
    EXPECT_EQ(read_file(path).size(), 39u + 64);

    // Without an allocator an unmapped buffer cannot be written.
    ParserPtr none(image_parser_create(nullptr), image_parser_destroy);
    EXPECT_EQ(image_parser_write(none.get(), &b, path.c_str(), IMAGE_PARSER_TYPE_QPR), -22);
    EXPECT_EQ(image_parser_write(nullptr, &b, path.c_str(), 2), -22);
    EXPECT_EQ(image_parser_write(parser_.get(), nullptr, path.c_str(), 2), -22);
    EXPECT_EQ(image_parser_write(parser_.get(), &b, nullptr, 2), -22);

    // A failed mapping ends the write with an empty file, which is closed.
    alloc_.fail_mmap(true);
    const int fds = open_fd_count();
    // The file held 103 bytes from the first write, so finding it empty shows that it was
    // truncated before the mapping was tried.
    EXPECT_EQ(image_parser_write(parser_.get(), &b, path.c_str(), IMAGE_PARSER_TYPE_QPR), -1);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(read_file(path).empty());
    // The failed write leaves the buffer with its owner, who still has to free it.
    image_parser_free_buffer(parser_.get(), &b);
    EXPECT_EQ(alloc_.live_planes(), 0);
    // A null buffer or a null parser must be tolerated; the test simply has to get past both
    // calls.
    image_parser_free_buffer(parser_.get(), nullptr);
    image_parser_free_buffer(nullptr, &b);
}

TEST_F(ImageParserTest, WriteNeverFollowsASymbolicLink)
{
    MappedBuffer buf(alloc_, describe(4, 4, fourcc("AB24")));
    ASSERT_TRUE(buf.ok());
    const std::string victim = path("victim"), link = path("dump.tga");
    write_file(victim, Bytes{1, 2, 3});
    // The link sits where the dump would go and points at an existing file. The write must fail
    // and leave the three bytes of the target alone.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const int fds = open_fd_count();
    EXPECT_EQ(image_parser_write(parser_.get(), buf.get(), link.c_str(), IMAGE_PARSER_TYPE_TGA),
              -1);
    EXPECT_EQ(read_file(victim), (Bytes{1, 2, 3}));
    EXPECT_EQ(open_fd_count(), fds);

    // A plain file is created with mode 0644 (less the umask) or truncated.
    const std::string plain = path("plain.tga");
    // 5000 bytes are more than the new file has, so leftovers would show in the size: 18 for the
    // header, 64 for the pixels and 26 after them make 108.
    write_file(plain, Bytes(5000, 9));
    EXPECT_EQ(image_parser_write(parser_.get(), buf.get(), plain.c_str(), IMAGE_PARSER_TYPE_TGA),
              0);
    EXPECT_EQ(read_file(plain).size(), 18u + 64 + 26);
    const std::string fresh = path("fresh.tga");
    // Sets a known umask so that the mode does not depend on the environment: 0644 with the bits
    // of 022 removed is still 0644. The umask belongs to the whole process, so it is put back
    // right after the write.
    const mode_t old = umask(022);
    EXPECT_EQ(image_parser_write(parser_.get(), buf.get(), fresh.c_str(), IMAGE_PARSER_TYPE_TGA),
              0);
    umask(old);
    struct stat st {
    };
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The fuzzers start from these: each must be a file its reader accepts.
TEST_F(ImageParserTest, SeedCorpusFilesAreValid)
{
    // One directory for each type, with the formats to try. TGA and QPR are read once with 0,
    // while an AFBC file may match any of four formats, since it does not name its own.
    struct Dir {
        const char *name;
        int type;
        std::vector<uint32_t> formats;
    } dirs[] = {
        {"tga", IMAGE_PARSER_TYPE_TGA, {0}},
        {"qpr", IMAGE_PARSER_TYPE_QPR, {0}},
        {"afbc",
         IMAGE_PARSER_TYPE_AFBC,
         {fourcc("AB24"), fourcc("XB24"), fourcc("RG16"), fourcc("YU08")}},
    };
    int files = 0;
    for (const auto &d : dirs) {
        const std::string dir = std::string(ZDP_SEED_CORPUS) + "/" + d.name;
        DIR *dp = opendir(dir.c_str());
        ASSERT_NE(dp, nullptr) << dir;
        while (dirent *e = readdir(dp)) {
            // Skips the "." and ".." entries and hidden files.
            if (e->d_name[0] == '.')
                continue;
            const std::string path = dir + "/" + e->d_name;
            SCOPED_TRACE(path);
            int read_ok = 0;
            for (uint32_t f : d.formats) {
                zelvandp_buffer b{};
                if (image_parser_read(parser_.get(), path.c_str(), d.type, int(f), 64, &b) == 0) {
                    ++read_ok;
                    // Each successful read owns its planes, and b is declared anew for the next
                    // format, so they are freed here.
                    alloc_.get()->free(alloc_.get(), &b);
                }
            }
            // One matching format is enough; an AFBC file is expected to be refused for formats
            // with other component bits.
            EXPECT_GE(read_ok, 1);
            ++files;
        }
        closedir(dp);
    }
    // A lower bound, so that empty directories cannot pass as a valid corpus.
    EXPECT_GE(files, 9);
    EXPECT_EQ(alloc_.live_planes(), 0);
}

} // namespace
