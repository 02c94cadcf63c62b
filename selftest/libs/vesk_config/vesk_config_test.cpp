// The XML scene configuration read from small files: the records each snippet must
// produce, or the message it must give; nothing stays allocated after a refusal.
#include "vesk_config_elements.h"
#include "vesk_config_reader.h"

#include "support/capture_output.h"
#include "support/files.h"
#include "support/memfd_allocator.h"
#include "zelvandp_pose_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Packs the four characters with the first in the lowest byte, so "AR24" (0x41, 0x52, 0x32, 0x34)
// becomes 0x34325241. The parameter type takes an array of exactly five chars, four and the
// terminator, so a shorter code has to be padded with spaces, as "R8  " is further down.
constexpr uint32_t fourcc(const char (&s)[5])
{
    // The cast to uint8_t comes before the widening: where char is signed, a character above 0x7f
    // would otherwise sign-extend and set bits in the bytes above its own.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A 32-bit top-left TGA image of w x h pixels.
std::string tga(uint16_t w, uint16_t h)
{
    // The first twelve header bytes; the 2 in the third one marks an uncompressed true-colour
    // image. With no identifier and no colour map, the pixels follow straight after the 18-byte
    // header.
    std::string b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Width and then height, low byte first, as the TGA header stores them: a width of 8 is
    // written as 08 00 and one of 300 as 2c 01.
    for (uint16_t v : {w, h}) {
        b.push_back(char(v & 0xff));
        b.push_back(char(v >> 8));
    }
    b.push_back(32);
    // The image descriptor: bit 5 (0x20) puts the first row at the top, and the low four bits give
    // 8 bits of alpha per pixel.
    b.push_back(0x28);
    // The widening to size_t comes first, since two uint16_t values multiply as int and large
    // sizes would overflow it. tga(8, 4) appends 128 bytes and so makes a file of 146.
    b.append(size_t(w) * h * 4, '\x40');
    return b;
}

// Holds one reader and one scene at a time and releases whatever is left when the test ends.
// open() and scene() overwrite the pointers without freeing what they held, so a test that loops
// over cases has to free the scene, destroy the reader and clear both pointers itself before the
// next round.
class VeskConfig : public ::testing::Test
{
  protected:
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process share the name, which works because the destructor removes the
    // directory before the next fixture is built.
    fs::path dir_ = fs::temp_directory_path() / ("vesk_config_test." + std::to_string(getpid()));
    MemfdAllocator alloc_;
    vesk_config_reader *reader_ = nullptr;
    zelvandp_scene *scene_ = nullptr;
    std::string out_;

    VeskConfig() { fs::create_directories(dir_ / "conf"); }
    // The scene goes first because freeing it takes the reader. After a refusal one or both
    // pointers are still null, and the two calls are made all the same. The plane count is checked
    // once both are released, so a buffer that a test or the library failed to give back fails the
    // test here.
    ~VeskConfig() override
    {
        vesk_config_reader_free_scene(reader_, scene_);
        vesk_config_reader_destroy(reader_);
        EXPECT_EQ(alloc_.live_planes(), 0);
        fs::remove_all(dir_);
    }
    void write(const fs::path &p, const std::string &text)
    {
        // Binary mode keeps the bytes of images and coefficient files as given. The temporary
        // stream is closed at the end of this statement, so the file is complete before a reader
        // opens it; an existing file of that name is replaced.
        std::ofstream(p, std::ios::binary) << text;
    }
    // Creates the reader for `xml` (the configuration lives in dir_/conf).
    bool open(const std::string &xml, const char *image_dir = nullptr)
    {
        write(dir_ / "conf/c.xml", xml);
        const std::string path = (dir_ / "conf/c.xml").string();
        // Replaces the text of earlier calls, so out_ starts afresh with each configuration.
        // reader_ is assigned even when creation fails and is null then, which is what the return
        // value reports.
        out_ = captured([&] { reader_ = vesk_config_reader_create(alloc_.get(), nullptr, image_dir, path.c_str()); });
        return reader_ != nullptr;
    }
    // Scene 0 of a configuration holding `body` inside one scene element.
    zelvandp_scene *scene(const std::string &scene_xml, bool read_input = false,
                          bool read_output = false, const std::string &extra = "")
    {
        // scene_xml brings its own scene elements and may hold several; the others are then
        // reached by index through reader_. `extra` lands in front of them, directly under the
        // root. A null result can mean that the document or that the scene was refused; in the
        // second case reader_ is still set and has to be destroyed.
        if (!open("<vesk-config>" + extra + scene_xml + "</vesk-config>"))
            return nullptr;
        // Appended rather than assigned, so that messages given while the reader was created stay
        // in front of those of the scene.
        out_ += captured([&] {
            scene_ = vesk_config_reader_get_scene(reader_, 0, read_input, read_output, nullptr, 0);
        });
        return scene_;
    }
    // Dereferences scene_ unchecked: call it after an ASSERT that scene() gave a result, and with
    // an index below the scene's layer count.
    zelvandp_layer &layer(int i = 0) { return scene_->layers[i]; }
};

// Wraps one layer in one scene. `attrs` is pasted into the start tag and `body` between the tags,
// both unescaped, so they have to be well-formed XML themselves.
std::string layer_xml(const std::string &attrs, const std::string &body = "")
{
    return "<scene><layer " + attrs + ">" + body + "</layer></scene>";
}

// --- The reader itself ---

TEST_F(VeskConfig, RefusesDocumentsThatAreNoConfiguration)
{
    // Each document is refused while the reader is created, before a scene is asked for. The
    // entity case is well formed: "&b;" would expand to four times "aaaa", so the refusal comes
    // from the document type declaration itself. The product cases show that a bad attribute under
    // the root is enough to refuse the whole file.
    const struct {
        const char *xml;
        const char *message;
    } cases[] = {
        {"<foo/>", "Expected root element to be vesk-config, but got foo."},
        {"<vesk-config><scene>", "Could not parse config file:"},
        {"", "Could not parse config file:"},
        {"<!DOCTYPE vesk-config [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<vesk-config><scene name=\"&b;\"/></vesk-config>",
         "document type declarations are not accepted"},
        {"<vesk-config><scene name=\"&undeclared;\"/></vesk-config>", "Could not parse config file:"},
        {"<vesk-config><product name=\"kx5\" major=\"x1\"/></vesk-config>", "attribute major"},
        {"<vesk-config><product name=\"kx5\" minor=\"256\"/></vesk-config>", "attribute minor"},
        {"<vesk-config><product name=\"kx5|kx1\"/></vesk-config>", "must name one product_id"},
    };
    for (const auto &c : cases) {
        // A refused open() leaves reader_ null, so this loop has nothing to destroy between cases.
        EXPECT_FALSE(open(c.xml)) << c.xml;
        EXPECT_NE(out_.find(c.message), std::string::npos) << c.xml << "\n" << out_;
    }
}

// The fuzzer's seeds are configurations (all but the three that show refusals), so that
// it starts from documents that reach the element readers.
TEST_F(VeskConfig, FuzzSeedsAreConfigurations)
{
    int files = 0;
    for (const auto &e : fs::directory_iterator(ZDP_SEED_CORPUS)) {
        const std::string name = e.path().filename().string();
        const std::string xml = selftest::read_file(e.path().string());
        // The refusals are recognised by file name: a new seed that is meant to be refused has to
        // be added here, or the expectation below fails for it.
        const bool refused = name == "doctype.xml" || name == "wrong_root.xml" || name == "product_xor.xml";
        EXPECT_EQ(open(xml), !refused) << name << "\n" << out_;
        // Reached for refused seeds too, where the pointer is null. Clearing it afterwards keeps
        // the destructor from destroying the last reader a second time.
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
        files++;
    }
    // Without a lower bound the test would pass on an empty or half-copied seed directory, because
    // the loop would have little or nothing to check.
    EXPECT_GE(files, 30);
}

TEST_F(VeskConfig, CoreIdOfTheProduct)
{
    // The expected ids carry the product in the upper bits, major from bit 12 and minor from bit
    // 4: kx1 2.3 is 0x320000 + 0x2000 + 0x30 = 0x322030. A minor of 256 would become 0x1000 and
    // run into major, and the refusals above include that value.
    const struct {
        const char *product;
        uint32_t core_id;
    } cases[] = {
        {"", 0x720000},                                         // none: kx5 0.0
        {"<product name=\"kx1\" major=\"2\" minor=\"3\"/>", 0x322030},
        {"<product name=\"nosuch\"/>", 0x710000},               // the table's default
        {"<product name=\"kx3\" major=\"15\"/><product name=\"kx1\"/>", 0x60f000}, // first only
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(open(std::string("<vesk-config>") + c.product + "</vesk-config>")) << out_;
        EXPECT_EQ(reader_->vesk_hw_id, c.core_id) << c.product;
        // A configuration without scenes is valid and counts 0, while a null reader gives -1, so a
        // caller can tell the two apart.
        EXPECT_EQ(vesk_config_reader_get_scene_num(reader_), 0);
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
    }
    EXPECT_EQ(vesk_config_reader_get_scene_num(nullptr), -1);
}

TEST_F(VeskConfig, TwoReadersInOneProcess)
{
    // Two empty scenes, read by two readers of the same file in one process. Destroying one must
    // not tear down parser state or a document that the other still uses.
    ASSERT_TRUE(open("<vesk-config><scene/><scene/></vesk-config>"));
    vesk_config_reader *second = nullptr;
    const std::string path = (dir_ / "conf/c.xml").string();
    second = vesk_config_reader_create(alloc_.get(), nullptr, nullptr, path.c_str());
    ASSERT_NE(second, nullptr);
    vesk_config_reader_destroy(second);
    // The first reader's document is still usable after the second is gone.
    EXPECT_EQ(vesk_config_reader_get_scene_num(reader_), 2);
    // Starts at a value that is not a possible default, so the -1 below shows that the call wrote
    // it. A scene without a target returns 0 with the id -1; index 2 is one past the last scene
    // and returns -1 itself.
    int id = 5;
    EXPECT_EQ(vesk_config_reader_get_scene_display_id(reader_, 1, &id), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(vesk_config_reader_get_scene_display_id(reader_, 2, &id), -1);
}

// --- Layers ---

TEST_F(VeskConfig, LayerFields)
{
    // One snippet with the checks on the scene it gives. The checks are functions because each
    // snippet fills different fields of the record.
    struct Case {
        std::string xml;
        std::function<void(zelvandp_scene *)> check;
    };
    const Case cases[] = {
        {layer_xml(""), [](zelvandp_scene *s) {
             // What a layer holds when its element says nothing: -1 stands for not given in the
             // overlay, the z position and the display id, and the alpha is fully opaque.
             EXPECT_EQ(s->layers[0].overlay_idx, -1);
             EXPECT_EQ(s->layers[0].zpos, -1);
             EXPECT_EQ(s->layers[0].plane_alpha, 0xff);
             EXPECT_EQ(s->display_id, -1);
         }},
        {layer_xml("target=\"Simple-2\" zpos=\"4\" alpha=\"80\""), [](zelvandp_scene *s) {
             EXPECT_EQ(s->layers[0].overlay_idx, 3);
             EXPECT_EQ(s->layers[0].zpos, 4);
             // Alpha is read as hexadecimal, so "80" is 128 and not eighty.
             EXPECT_EQ(s->layers[0].plane_alpha, 0x80);
         }},
        {layer_xml("target=\"Slave.Rich-2\""), [](zelvandp_scene *s) { EXPECT_EQ(s->layers[0].overlay_idx, 6); }},
        // Keywords are matched as prefixes: "r2" is r270, "pre" premult; transforms combine.
        {layer_xml("", "<enum name=\"transform\" value=\"r2\"/><enum name=\"blending\" value=\"pre\"/>"
                   "<enum name=\"dst_gamut\" value=\"BT2020\"/><enum name=\"dst_gamma\" value=\"ST2084\"/>"),
         [](zelvandp_scene *s) {
             // "r2" is enough because of r90 and r270 just the latter begins with it. The next
             // case joins two keywords with "|" and gets both in a single value.
             EXPECT_EQ(s->layers[0].transform, 3u);
             EXPECT_EQ(s->layers[0].blending, 1u);
             EXPECT_EQ(s->layers[0].dst_gamut, 10u);
             EXPECT_EQ(s->layers[0].dst_gamma, 6u);
         }},
        {layer_xml("", "<enum name=\"transform\" value=\"r90|flip_h\"/>"),
         [](zelvandp_scene *s) { EXPECT_EQ(s->layers[0].transform, 5u); }},
        {layer_xml("", "<feature name=\"aeu_enable\" value=\"on\"/><feature name=\"layer_split\" value=\"onn\"/>"
                   "<compositor><usage_hint name=\"cursor\"/><usage_hint name=\"skip\"/></compositor>"),
         [](zelvandp_scene *s) {
             EXPECT_TRUE(s->layers[0].en_aeu);
             // The prefix rule works one way: the text has to be the beginning of a keyword. "onn"
             // is longer than "on" and so matches nothing, which leaves the feature off without
             // refusing the scene.
             EXPECT_FALSE(s->layers[0].en_layer_split);
             EXPECT_TRUE(s->layers[0].is_cursor);
             EXPECT_TRUE(s->layers[0].is_skip);
             EXPECT_FALSE(s->layers[0].is_fb_target);
         }},
        // Sizes not given come from the image, swapped on the display for r90.
        {layer_xml("", "<rect name=\"source_crop\" left=\"8\" top=\"4\"/>"
                   "<rect name=\"display_rect\" left=\"-2\" top=\"3\" width=\"50\"/>"
                   "<enum name=\"transform\" value=\"r90\"/>"
                   "<image format=\"AR24\"><numeric width=\"100\"/><numeric height=\"40\"/></image>"),
         [](zelvandp_scene *s) {
             const zelvandp_layer &l = s->layers[0];
             EXPECT_EQ(l.source_crop.x, 8);
             EXPECT_EQ(l.source_crop.y, 4);
             // The default is the image's full width, not what is left of it to the right of the
             // offset: left is 8 and the width is still 100.
             EXPECT_EQ(l.source_crop.w, 100u);
             EXPECT_EQ(l.source_crop.h, 40u);
             EXPECT_EQ(l.display_rect.x, -2);
             EXPECT_EQ(l.display_rect.w, 50u);
             // The width was given as 50 and stays. The height was not, and under r90 it is taken
             // from the image's width, 100, rather than from its height, 40.
             EXPECT_EQ(l.display_rect.h, 100u);
             EXPECT_EQ(l.buffer.format, fourcc("AR24"));
             // The image is described but not loaded, since scene() leaves read_input false by
             // default; the format and the sizes come from the XML alone.
             EXPECT_FALSE(l.has_buffer);
         }},
        {layer_xml("", "<image format=\"AB24\"><afbc><rect left=\"1\" top=\"2\" right=\"3\" bottom=\"4\"/></afbc></image>"),
         [](zelvandp_scene *s) {
             const zelvandp_buffer &b = s->layers[0].buffer;
             EXPECT_EQ(b.flags, 1u);
             EXPECT_EQ(b.afbc_crop.left, 1);
             EXPECT_EQ(b.afbc_crop.top, 2);
             EXPECT_EQ(b.afbc_crop.right, 3);
             EXPECT_EQ(b.afbc_crop.bottom, 4);
         }},
        {layer_xml("", "<image><afbc><usage_hint name=\"wideblk\"/><usage_hint name=\"ytr\"/></afbc>"
                   "<enum name=\"gamut\" value=\"BT709\"/><enum name=\"gamma\" value=\"sRGB\"/></image>"),
         [](zelvandp_scene *s) {
             const zelvandp_buffer &b = s->layers[0].buffer;
             // 0xb is 8 + 2 + 1: the 1 comes with the afbc element alone, as the case before
             // shows, and the two usage hints add the other bits.
             EXPECT_EQ(b.flags, 0xbu);
             EXPECT_EQ(b.data_space.gamut, 8);
             EXPECT_EQ(b.data_space.gamma, 1);
         }},
        {layer_xml("", "<image><plane index=\"2\"><numeric pitch=\"256\"/><numeric offset=\"64\"/></plane>"
                   "<plane index=\"0\"><numeric size=\"4096\"/></plane><plane/></image>"),
         [](zelvandp_scene *s) {
             const zelvandp_buffer &b = s->layers[0].buffer;
             // Planes are stored by their index attribute and not in document order: index 2 comes
             // first in the text and its pitch lands in planes[2]. A plane element with neither
             // index nor fields is accepted as well.
             EXPECT_EQ(b.n_planes, 3u);
             EXPECT_EQ(b.planes[2].pitch, 256u);
             EXPECT_EQ(b.planes[2].offset, 64u);
             EXPECT_EQ(b.planes[0].size, 4096u);
         }},
        {"<scene target=\"display-1\"><layer/><layer/></scene>",
         [](zelvandp_scene *s) {
             EXPECT_EQ(s->display_id, 1);
             EXPECT_EQ(s->n_layers, 2u);
         }},
        {"<scene><smartlayer bg_color=\"ff0000\"><rect left=\"1\" top=\"2\" width=\"3\" height=\"4\"/></smartlayer>"
         "<hdr-metadata><rect name=\"roi\" left=\"1\" top=\"2\" width=\"30\" height=\"40\"/>"
         "<enum name=\"eotf\" value=\"hlg\"/></hdr-metadata></scene>",
         [](zelvandp_scene *s) {
             EXPECT_TRUE(s->has_smart_bg_color);
             // Hexadecimal like alpha, with no prefix needed. The has_ flags beside the values
             // tell a scene that gave a colour, box or metadata from one that did not.
             EXPECT_EQ(s->smart_bg_color, 0xff0000u);
             EXPECT_TRUE(s->has_smart_bbox);
             EXPECT_EQ(s->smart_bbox_rect.h, 4u);
             EXPECT_TRUE(s->has_hdr);
             EXPECT_EQ(s->hdr.eotf, 2);
             EXPECT_EQ(s->hdr.roi.w, 30u);
         }},
        {"<scene><hdr-metadata><enum name=\"eotf\" value=\"st2084\"/></hdr-metadata></scene>",
         [](zelvandp_scene *s) { EXPECT_EQ(s->hdr.eotf, 1); }},
    };
    for (const auto &c : cases) {
        // An ASSERT and not an EXPECT, because the check functions dereference the scene.
        ASSERT_NE(scene(c.xml), nullptr) << c.xml << "\n" << out_;
        c.check(scene_);
        // Scene before reader, and both cleared: the next round overwrites the pointers, and after
        // the last one the destructor would otherwise release them again.
        vesk_config_reader_free_scene(reader_, scene_);
        scene_ = nullptr;
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
    }
}

TEST_F(VeskConfig, RefusedScenes)
{
    // Range is checked on the number that was read, whatever follows it: "20000px" is refused
    // because 20000 is too wide, while a later test accepts "1920px". Likewise "1ffzz" reads as
    // 0x1ff, more than the 0xff an alpha can hold, and 99999999999 does not fit a 32-bit int.
    // Attributes that name one thing refuse a "|" list, unlike transform.
    const struct {
        std::string xml;
        const char *message;
    } cases[] = {
        {layer_xml("zpos=\"abc\""), "attribute zpos"},
        {layer_xml("zpos=\"x3\""), "attribute zpos"},
        {layer_xml("zpos=\"99999999999\""), "attribute zpos"},
        {layer_xml("alpha=\"1ffzz\""), "attribute alpha"},
        {layer_xml("", "<image><numeric width=\"20000px\"/></image>"), "attribute width"},
        {layer_xml("alpha=\"1ff\""), "attribute alpha"},
        {layer_xml("alpha=\"-1\""), "attribute alpha"},
        {layer_xml("", "<image><numeric width=\"wide\"/></image>"), "attribute width"},
        {layer_xml("", "<image><numeric width=\"99999\"/></image>"), "attribute width"},
        {layer_xml("", "<rect name=\"source_crop\" width=\"-4\"/>"), "attribute width"},
        {layer_xml("", "<image><afbc><rect left=\"65536\"/></afbc></image>"), "attribute left"},
        {layer_xml("", "<image><plane index=\"-1\"/></image>"), "attribute index"},
        {layer_xml("", "<image><plane index=\"4\"/></image>"), "attribute index"},
        {layer_xml("", "<image><plane index=\"1\"/><plane index=\"1\"/></image>"), "plane 1 is described twice"},
        {layer_xml("", "<image><plane index=\"0\"><numeric pitch=\"-64\"/></plane></image>"), "attribute pitch"},
        {layer_xml("target=\"Rich-1|Atu0-vp1\""), "must name one"},
        {"<scene target=\"unknown|display-1\"/>", "must name one display_id"},
        {"<scene><hdr-metadata><enum name=\"eotf\" value=\"st2084|hlg\"/></hdr-metadata></scene>", "must name one eotf"},
        {"<scene><smartlayer bg_color=\"red\"/></scene>", "attribute bg_color"},
        {"<scene><xr_layer zpos=\"1\"><vp_layer name=\"vp_0\"/></xr_layer></scene>", "Get target failed."},
        {"<scene><xr_layer target=\"Atu0\"><vp_layer/></xr_layer></scene>", "Get vp_id failed."},
        {"<scene><xr_layer target=\"Atu0|Atu1\"><vp_layer name=\"vp_0\"/></xr_layer></scene>", "must name one overlay"},
        {"<scene><xr_layer target=\"Atu0\"><vp_layer name=\"vp_0\"><matrix name=\"quad\">"
         "<coeff>1</coeff><coeff>x</coeff></matrix></vp_layer></xr_layer></scene>", "not a valid number"},
    };
    for (const auto &c : cases) {
        // The document itself is fine here, so the reader exists and has to be destroyed in each
        // round. Two messages are expected: the particular one of the case and the closing one
        // that the scene failed.
        EXPECT_EQ(scene(c.xml), nullptr) << c.xml;
        EXPECT_NE(out_.find(c.message), std::string::npos) << c.xml << "\n" << out_;
        EXPECT_NE(out_.find("vesk_reader get scene failed."), std::string::npos) << c.xml;
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
    }
}

// Numbers as "%d", "%x" and "%f" read them: the number at the start of the text; a
// trailing part is read past with one line naming the attribute and the element.
TEST_F(VeskConfig, NumbersWithATrailingPartReadAsTheirLeadingNumber)
{
    // Six of these numbers are well formed or have a trailing part in ways that matter: spaces
    // around " 8 " and the prefix of "0x40" belong to the number and give no warning, while "80zz"
    // gives 0x80 with one.
    ASSERT_NE(scene("<scene><layer zpos=\"3x\" alpha=\"80zz\">"
                    "<rect name=\"display_rect\" left=\" 8 \" top=\"-2\" width=\"1920px\"/>"
                    "<image format=\"AR24\"><numeric height=\"1080.0\"/></image></layer>"
                    "<layer alpha=\"0x40\"/></scene>"),
              nullptr)
        << out_;
    EXPECT_EQ(layer().zpos, 3);
    EXPECT_EQ(layer().plane_alpha, 0x80);
    EXPECT_EQ(layer().display_rect.x, 8);
    EXPECT_EQ(layer().display_rect.y, -2);
    EXPECT_EQ(layer().display_rect.w, 1920u);
    EXPECT_EQ(layer().buffer.height, 1080u);
    EXPECT_EQ(layer(1).plane_alpha, 0x40);
    const char *warnings[] = {
        "layer: zpos \"3x\" is read as the number at its start; \"x\" is ignored.\n",
        "layer: alpha \"80zz\" is read as the number at its start; \"zz\" is ignored.\n",
        "rect: width \"1920px\" is read as the number at its start; \"px\" is ignored.\n",
        "numeric: height \"1080.0\" is read as the number at its start; \".0\" is ignored.\n",
    };
    // Works on a copy from which each expected warning is removed once. If the phrase still occurs
    // afterwards, either a warning was given twice or a clean value such as " 8 " or "-2" was
    // warned about.
    std::string rest = out_;
    for (const char *w : warnings) {
        const size_t at = rest.find(w);
        EXPECT_NE(at, std::string::npos) << w << "\n" << out_;
        // Guarded because std::string::erase throws when the position is npos, which would hide
        // the failure already reported above.
        if (at != std::string::npos)
            rest.erase(at, strlen(w));
    }
    EXPECT_EQ(rest.find("is read as the number at its start"), std::string::npos) << out_;
}

// The scan formats' own readers: a target that does not scan keeps its value.
TEST_F(VeskConfig, NumericValuesAsTheirScanFormatGivesThem)
{
    ASSERT_TRUE(open("<vesk-config><n d=\"60.0\" x=\"ff0000zz\" f=\"1.5m\" lf=\"-0.25\" bad=\"px\">"
                     "  2.75e1 </n><m/><k>abc</k></vesk-config>"));
    // These nodes belong to the reader's document and are valid until the reader is destroyed, so
    // they are neither freed nor kept beyond the test.
    const xmlNode *n = vesk_config_get_child_by_idx(reader_->root, "n", 0);
    const xmlNode *m = vesk_config_get_child_by_idx(reader_->root, "m", 0);
    const xmlNode *k = vesk_config_get_child_by_idx(reader_->root, "k", 0);
    ASSERT_NE(n, nullptr);
    // The same start value in the four targets, and not one of the expected results, so that a
    // read which wrote nothing shows up.
    int i = 7;
    unsigned u = 7;
    float f = 7;
    double d = 7;
    out_ = captured([&] {
        EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "d", "%d", &i), 0);
        EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "x", "%x", &u), 0);
        EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "f", "%f", &f), 0);
        EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "lf", "%lf", &d), 0);
    });
    // "%d" stops at the dot of "60.0". The rest is reported and ignored, and the call still
    // returns 0.
    EXPECT_EQ(i, 60);
    EXPECT_EQ(u, 0xff0000u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -0.25);
    EXPECT_NE(out_.find("n: d \"60.0\" is read as the number at its start"), std::string::npos) << out_;

    // Absent: -1; present but not a number: 0 with the target unchanged.
    EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "none", "%d", &i), -1);
    // A return of 0 says that the attribute is there, not that a number was stored. A caller that
    // needs to know whether the target was written has to set it beforehand, as this test does.
    EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "bad", "%d", &i), 0);
    EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "bad", "%lf", &d), 0);
    EXPECT_EQ(i, 60);
    EXPECT_EQ(d, -0.25);
    // A format without a reader of its own is refused with -22 (EINVAL) instead of being handed on
    // to a scan function, which for "%s" would write text over an int.
    out_ = captured([&] { EXPECT_EQ(vesk_config_get_numeric_prop_value(n, "d", "%s", &i), -22); });
    EXPECT_NE(out_.find("no numeric reader for the format %s"), std::string::npos) << out_;

    // The element's text is "  2.75e1 ": leading space is skipped and the exponent is read, which
    // gives 27.5. With "%d" the same text stops at the dot and gives 2.
    EXPECT_EQ(vesk_config_get_content_value(n, "%f", &f), 0);
    EXPECT_EQ(f, 27.5f);
    EXPECT_EQ(vesk_config_get_content_value(n, "%d", &i), 0);
    EXPECT_EQ(i, 2);
    // An empty element and a null node both give -1. Text that is no number gives 0 and leaves the
    // 27.5 from above in place, the same rule as for attributes.
    EXPECT_EQ(vesk_config_get_content_value(m, "%f", &f), -1);
    EXPECT_EQ(vesk_config_get_content_value(nullptr, "%f", &f), -1);
    EXPECT_EQ(vesk_config_get_content_value(k, "%f", &f), 0);
    EXPECT_EQ(f, 27.5f);
}

// A value exactly as long as the buffer leaves no room for its end: refused, and not
// one byte written (the buffer is a heap block of exactly that size, which AddressSanitizer
// guards).
TEST_F(VeskConfig, AnAttributeIsCopiedOnlyWhenItFitsWithItsEnd)
{
    ASSERT_TRUE(open("<vesk-config><n a=\"abcdefg\" b=\"abcdefgh\"/></vesk-config>"));
    const xmlNode *n = vesk_config_get_child_by_idx(reader_->root, "n", 0);
    // Filled with 'z' so that a partial copy or an early terminator would show. The value of b has
    // eight characters and would need nine bytes; that of a has seven and fits exactly.
    const auto buffer = std::make_unique<char[]>(8);
    memset(buffer.get(), 'z', 8);
    out_ = captured([&] { EXPECT_EQ(vesk_config_get_prop_vstr(n, "b", buffer.get(), 8), -22); });
    EXPECT_EQ(std::string(buffer.get(), 8), "zzzzzzzz");
    EXPECT_NE(out_.find("n: attribute b is longer than 7 characters."), std::string::npos) << out_;
    EXPECT_EQ(vesk_config_get_prop_vstr(n, "a", buffer.get(), 8), 0);
    EXPECT_STREQ(buffer.get(), "abcdefg");
    // An absent attribute is -1 and one that is too long is -22, so a caller can treat the first
    // as optional and the second as an error.
    EXPECT_EQ(vesk_config_get_prop_vstr(n, "none", buffer.get(), 8), -1);
}

// An exporter matters only when the output image is read, a loader only when its file is.
TEST_F(VeskConfig, AttributesAreCheckedWhereTheyAreUsed)
{
    // Each bad attribute is read twice, once with the flag that makes it matter and once with just
    // the other flag set. A change that checks image types up front would fail the two cases
    // without a message.
    const struct {
        std::string xml;
        bool read_input, read_output;
        const char *message; // none: the scene is read
    } cases[] = {
        {"<scene dumpexporter=\"PNG\"/>", true, false, nullptr},
        {"<scene dumpexporter=\"PNG\"/>", false, true, "unknown image type \"PNG\" in dumpexporter"},
        {layer_xml("", "<image loader=\"BMP\" filename=\"a.bmp\"/>"), false, true, nullptr},
        {layer_xml("", "<image loader=\"BMP\" filename=\"a.bmp\"/>"), true, false,
         "unknown image type \"BMP\" in loader"},
    };
    for (const auto &c : cases) {
        zelvandp_scene *s = scene(c.xml, c.read_input, c.read_output);
        if (c.message) {
            EXPECT_EQ(s, nullptr) << c.xml;
            EXPECT_NE(out_.find(c.message), std::string::npos) << c.xml << "\n" << out_;
        } else {
            EXPECT_NE(s, nullptr) << c.xml << "\n" << out_;
            // The unused attribute has to pass in silence: a warning would fail this as well.
            EXPECT_EQ(out_, "") << c.xml;
        }
        vesk_config_reader_free_scene(reader_, scene_);
        scene_ = nullptr;
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
    }
}

// The attributes and blending of an xr_layer are handed down to its views, and the views that are
// present decide the mode. The first layer describes vp_1 alone and the second both, which gives
// XR_ONLY_RIGHT and XR_BOTH_LEFT_RIGHT.
TEST_F(VeskConfig, XrLayers)
{
    const std::string matrix = "<matrix name=\"projection\"><coeff>2</coeff><coeff>-0.5</coeff></matrix>";
    ASSERT_NE(scene("<scene><xr_layer target=\"Atu0\" zpos=\"2\" alpha=\"40\">"
                    "<enum name=\"blending\" value=\"coverage\"/>"
                    "<vp_layer name=\"vp_1\">" + matrix + "</vp_layer></xr_layer>"
                    "<xr_layer target=\"Atu1\"><vp_layer name=\"vp_0\"/><vp_layer name=\"vp_1\">"
                    "<matrix name=\"quad\"/></vp_layer></xr_layer></scene>"),
              nullptr)
        << out_;
    ASSERT_EQ(scene_->n_xr_layers, 2u);
    const zelvandp_xr_layer &a = scene_->xr_layers[0];
    EXPECT_EQ(a.mode, unsigned(XR_ONLY_RIGHT));
    EXPECT_EQ(a.vp_layer[1].overlay_idx, 16); // Atu0-vp1
    EXPECT_EQ(a.vp_layer[1].zpos, 2);
    EXPECT_EQ(a.vp_layer[1].plane_alpha, 0x40);
    EXPECT_EQ(a.vp_layer[1].blending, 2u);
    EXPECT_EQ(a.vp_layer[1].vp_info_id, 1);
    // The type follows from the name of the view's matrix: "projection" gives 1 here, and "quad"
    // gives 2 in the second layer even though it holds no coefficients.
    EXPECT_EQ(a.vp_layer[1].layer_type, 1);
    EXPECT_EQ(a.vp_layer[1].transform_matrix[0], 2.0f);
    EXPECT_EQ(a.vp_layer[1].transform_matrix[1], -0.5f);
    EXPECT_EQ(a.vp_layer[0].vp_info_id, -1); // not shown
    const zelvandp_xr_layer &b = scene_->xr_layers[1];
    EXPECT_EQ(b.mode, unsigned(XR_BOTH_LEFT_RIGHT));
    EXPECT_EQ(b.vp_layer[0].overlay_idx, 2); // Atu1-vp0
    // The two views of one target do not have neighbouring indices: Atu1 gives 2 for vp_0 and 17
    // for vp_1, so the right one cannot be had by adding one to the left.
    EXPECT_EQ(b.vp_layer[1].overlay_idx, 17);
    EXPECT_EQ(b.vp_layer[1].layer_type, 2);
    EXPECT_EQ(b.vp_layer[0].zpos, -1);
}

// --- Image files ---

TEST_F(VeskConfig, ImageFilesAreFoundInTheImageDirectoryFirstThenBesideTheConfiguration)
{
    fs::create_directories(dir_ / "img");
    // The files differ in size so that the width tells which one was read: a.tga is 8 wide beside
    // the configuration and 16 in the image directory, and b.tga exists just beside the
    // configuration.
    write(dir_ / "conf/a.tga", tga(8, 4));
    write(dir_ / "conf/b.tga", tga(6, 2));
    write(dir_ / "img/a.tga", tga(16, 2));
    const std::string xml = layer_xml("", "<image loader=\"TGA\" filename=\"a.tga\"/>") +
                            "<scene><layer><image loader=\"TGA\" filename=\"b.tga\"/></layer></scene>";
    const std::string img = (dir_ / "img").string();
    ASSERT_NE(scene(xml, true, false, ""), nullptr) << out_; // image dir ".": beside the config
    EXPECT_EQ(layer().buffer.width, 8u);
    EXPECT_TRUE(layer().has_buffer);
    EXPECT_EQ(layer().source_crop.w, 8u);
    EXPECT_EQ(layer().display_rect.h, 4u);
    vesk_config_reader_free_scene(reader_, scene_);
    scene_ = nullptr;
    vesk_config_reader_destroy(reader_);

    // The same two scenes again, this time with an image directory, so that a.tga is found in both
    // places and the directory wins.
    write(dir_ / "conf/c.xml", "<vesk-config>" + xml + "</vesk-config>");
    reader_ = vesk_config_reader_create(alloc_.get(), nullptr, img.c_str(), (dir_ / "conf/c.xml").c_str());
    ASSERT_NE(reader_, nullptr);
    scene_ = vesk_config_reader_get_scene(reader_, 0, true, false, nullptr, 0);
    ASSERT_NE(scene_, nullptr);
    EXPECT_EQ(layer().buffer.width, 16u);
    // Read while the first scene is still held: one reader can have several scenes out at once.
    // The fixture knows of scene_ alone, so this one is freed by hand.
    zelvandp_scene *second = vesk_config_reader_get_scene(reader_, 1, true, false, nullptr, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->layers[0].buffer.width, 6u); // not in img: beside the config
    vesk_config_reader_free_scene(reader_, second);

    // A file in neither of the searched directories, named by its absolute path, which is used as
    // it stands.
    write(dir_ / "abs.tga", tga(3, 3));
    vesk_config_reader_free_scene(reader_, scene_);
    scene_ = nullptr;
    vesk_config_reader_destroy(reader_);
    reader_ = nullptr;
    ASSERT_NE(scene(layer_xml("", "<image loader=\"TGA\" filename=\"" + (dir_ / "abs.tga").string() + "\"/>"), true), nullptr);
    EXPECT_EQ(layer().buffer.width, 3u);
}

// The same missing file in three settings: read as input it fails the scene, with read_input false
// it is not opened, and as a frame buffer target it is not opened even with read_input true.
TEST_F(VeskConfig, AFailedImageReadFailsTheSceneButAFrameBufferTargetIsNeverRead)
{
    EXPECT_EQ(scene(layer_xml("", "<image loader=\"TGA\" filename=\"missing.tga\"/>"), true), nullptr);
    EXPECT_NE(out_.find("vesk_config_get_layer_node: read Image file data failed."), std::string::npos) << out_;
    vesk_config_reader_destroy(reader_);
    reader_ = nullptr;

    // Not read either when the caller asks for descriptions only.
    ASSERT_NE(scene(layer_xml("", "<image loader=\"TGA\" filename=\"missing.tga\"/>"), false), nullptr);
    vesk_config_reader_free_scene(reader_, scene_);
    scene_ = nullptr;
    vesk_config_reader_destroy(reader_);
    reader_ = nullptr;

    ASSERT_NE(scene(layer_xml("", "<compositor><usage_hint name=\"fb_target\"/></compositor>"
                              "<image loader=\"TGA\" filename=\"missing.tga\"/>"), true), nullptr)
        << out_;
    EXPECT_FALSE(layer().has_buffer);
    EXPECT_TRUE(layer().is_fb_target);
}

// missing.tga does not exist and would fail the scene if it were opened, so the scene succeeding
// shows that the right view's own image is passed over once the left one has been read.
TEST_F(VeskConfig, BothEyesShareTheLeftImage)
{
    write(dir_ / "conf/l.tga", tga(4, 4));
    ASSERT_NE(scene("<scene><xr_layer target=\"Atu0\" zpos=\"0\">"
                    "<vp_layer name=\"vp_0\"><image loader=\"TGA\" filename=\"l.tga\"/></vp_layer>"
                    "<vp_layer name=\"vp_1\"><image loader=\"TGA\" filename=\"missing.tga\"/></vp_layer>"
                    "</xr_layer></scene>", true),
              nullptr)
        << out_;
    EXPECT_TRUE(scene_->xr_layers[0].vp_layer[0].has_buffer);
    // has_buffer stays false on the right, so the shared planes are not counted as its own.
    // Together with the single live plane below, this is what keeps one buffer from being released
    // for both views.
    EXPECT_FALSE(scene_->xr_layers[0].vp_layer[1].has_buffer);
    EXPECT_EQ(alloc_.live_planes(), 1);
    // The right eye's rectangles default to the shared image's size, not to nothing.
    const zelvandp_layer &right = scene_->xr_layers[0].vp_layer[1];
    EXPECT_EQ(right.source_crop.w, 4u);
    EXPECT_EQ(right.source_crop.h, 4u);
    EXPECT_EQ(right.display_rect.w, 4u);
}

TEST_F(VeskConfig, TheOutputLayerAndDumpOverrides)
{
    write(dir_ / "conf/out.tga", tga(32, 16));
    // Four scenes, one for each outcome: an output image that exists, a name with directories in
    // front, a name that is no file, and an exporter without a name.
    const std::string xml = "<scene dumpfilename=\"out.tga\" dumpexporter=\"TGA\"/>"
                            "<scene dumpfilename=\"sub/dir/x.afb\" dumpexporter=\"AFBC\" dumppixelfmt=\"AB24\"/>"
                            "<scene dumpfilename=\"../..\"/><scene dumpexporter=\"QPR\"/>";
    ASSERT_NE(scene(xml, false, true), nullptr) << out_;
    ASSERT_NE(scene_->output_layer, nullptr);
    EXPECT_TRUE(scene_->output_layer->has_buffer);
    EXPECT_EQ(scene_->output_layer->source_crop.w, 32u);
    EXPECT_EQ(scene_->output_layer->display_rect.h, 16u);

    int type = 0;
    uint32_t format = 0;
    char name[256] = "keep";
    // The name is cut to its last component, so "sub/dir/x.afb" comes back as "x.afb" and a dump
    // cannot be steered into another directory.
    EXPECT_EQ(vesk_config_reader_get_output_prop(reader_, 1, &type, &format, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "x.afb"); // only ever a file of the dump directory
    EXPECT_EQ(type, IMAGE_PARSER_TYPE_AFBC);
    EXPECT_EQ(format, fourcc("AB24"));
    // Fresh values before the scene that gives an exporter and nothing else. The type is written
    // even though the call returns -1, while the format and the name keep what the caller had put
    // there.
    type = 7;
    format = 9;
    strcpy(name, "keep");
    EXPECT_EQ(vesk_config_reader_get_output_prop(reader_, 3, &type, &format, name, sizeof(name)), -1);
    EXPECT_EQ(type, IMAGE_PARSER_TYPE_QPR);
    EXPECT_EQ(format, 9u);
    EXPECT_STREQ(name, "keep");
    // Three refusals with -22: "../.." ends in no file name, "x.afb" needs six bytes with its end
    // and gets four, and there is no scene 9 among the four.
    out_ = captured([&] {
        EXPECT_EQ(vesk_config_reader_get_output_prop(reader_, 2, &type, &format, name, sizeof(name)), -22);
        EXPECT_EQ(vesk_config_reader_get_output_prop(reader_, 1, &type, &format, name, 4), -22);
        EXPECT_EQ(vesk_config_reader_get_output_prop(reader_, 9, &type, &format, name, sizeof(name)), -22);
    });
    EXPECT_NE(out_.find("names no file in the dump directory"), std::string::npos) << out_;
    EXPECT_NE(out_.find("Could not get the 9th scene in xml config"), std::string::npos) << out_;
    EXPECT_EQ(vesk_config_reader_get_output_prop(nullptr, 0, &type, &format, name, 4), -22);
}

// --- Displays and viewports ---

class VeskDisplays : public VeskConfig
{
  protected:
    // Zeroed from the start because displays() and the destructor free both records whether or not
    // they were ever filled.
    zelvandp_display_info info_[2] = {};
    int ret_ = 0;
    // Runs before the base destructor, so the display records are released while the reader still
    // exists.
    ~VeskDisplays() override
    {
        vesk_config_free_display_info(&info_[0]);
        vesk_config_free_display_info(&info_[1]);
    }
    // May be called repeatedly within a test: it releases the records and the reader of the call
    // before. The memset after freeing leaves no old pointer or value behind, so a later check
    // cannot pass on a leftover and a failed read cannot lead to a second free.
    bool displays(const std::string &xml)
    {
        vesk_config_free_display_info(&info_[0]);
        vesk_config_free_display_info(&info_[1]);
        memset(info_, 0, sizeof(info_));
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
        if (!open("<vesk-config>" + xml + "</vesk-config>"))
            return false;
        out_ += captured([&] { ret_ = vesk_config_reader_get_display(reader_, 2, info_); });
        return ret_ == 0;
    }
    // Writes a coefficient file of `bytes` equal bytes and returns its full path. With equal bytes
    // a word reads the same in either byte order, so the fill 0x11 gives 0x11111111.
    std::string coeff_file(const std::string &name, size_t bytes, uint8_t fill = 0x11)
    {
        write(dir_ / name, std::string(bytes, char(fill)));
        return (dir_ / name).string();
    }
    std::string spline(const char *channel, const std::string &file, int w = 32, int h = 32)
    {
        return "<spline-coeff width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
               "\" channel=\"" + channel + "\" filename=\"" + file + "\"/>";
    }
    const zelvandp_viewport_info &vp(int d = 0, int v = 0) { return info_[d].viewport_info[v]; }
};

// The records do not follow document order: rift-0 comes second in the text and lands in slot 0,
// display-1 in slot 1. display-0 beside rift-0 is refused as a whole.
TEST_F(VeskDisplays, PlainAndXrDisplays)
{
    ASSERT_TRUE(displays("<display name=\"display-1\"><numeric width=\"1280\"/><numeric height=\"720\"/>"
                         "<numeric refresh=\"50\"/><feature name=\"coproc\" value=\"on\"/></display>"
                         "<xr-display name=\"rift-0\"><numeric width=\"640\"/>"
                         "<viewport name=\"viewport_1\" clamp=\"of\"><rect left=\"5\" width=\"320\"/>"
                         "<matrix><coeff>1.5</coeff></matrix></viewport></xr-display>"))
        << out_;
    EXPECT_TRUE(info_[0].is_xr_display);
    EXPECT_EQ(info_[0].width, 640);
    EXPECT_EQ(vp(0, 1).viewport_rect.x, 5);
    EXPECT_EQ(vp(0, 1).viewport_rect.w, 320u);
    EXPECT_EQ(vp(0, 1).transform_matrix[0], 1.5f);
    // "of" can be the beginning of "off" but not of "on", so it switches clamping off.
    EXPECT_FALSE(vp(0, 1).clamp);
    EXPECT_TRUE(vp(0, 1).gdc_buffer_changed); // no coefficients: correction off
    EXPECT_FALSE(info_[1].is_xr_display);
    EXPECT_EQ(info_[1].width, 1280);
    EXPECT_EQ(info_[1].height, 720);
    EXPECT_EQ(info_[1].refresh, 50);
    EXPECT_TRUE(info_[1].en_coproc);

    EXPECT_FALSE(displays("<display name=\"display-0\"/><xr-display name=\"rift-0\"/>"));
    EXPECT_NE(out_.find("wrong configuration of display or xr-display node."), std::string::npos);
    EXPECT_FALSE(displays("<display name=\"display-0\"><numeric width=\"wide\"/></display>"));
    EXPECT_NE(out_.find("attribute width"), std::string::npos) << out_;
    // As "%d" reads it: the number at the start, the rest read past with a warning.
    EXPECT_TRUE(displays("<display name=\"display-0\"><numeric width=\"1e3\"/>"
                         "<numeric refresh=\"60.0\"/></display>"));
    // "%d" stops at the e, so "1e3" is 1 and not 1000.
    EXPECT_EQ(info_[0].width, 1);
    EXPECT_EQ(info_[0].refresh, 60);
    EXPECT_NE(out_.find("numeric: refresh \"60.0\" is read as the number at its start; \".0\" is ignored."),
              std::string::npos)
        << out_;
    EXPECT_EQ(vesk_config_reader_get_display(nullptr, 2, info_), -1);
}

// The empty text and "o" begin both keywords and count as "on", so "on" has to be compared before
// "off". Text that begins neither gives a message and no clamping, but the display is still
// accepted.
TEST_F(VeskDisplays, ClampKeywordPrefixes)
{
    const struct {
        const char *text;
        bool clamp;
        bool unknown;
    } cases[] = {
        {"on", true, false}, {"", true, false},   {"o", true, false},
        {"of", false, false}, {"off", false, false}, {"onn", false, true}, {"yes", false, true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(displays(std::string("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\" clamp=\"") +
                             c.text + "\"/></xr-display>"));
        EXPECT_EQ(vp().clamp, c.clamp) << c.text;
        EXPECT_EQ(out_.find("unknown clamp option for viewport.") != std::string::npos, c.unknown) << c.text;
    }
}

TEST_F(VeskDisplays, StaticCoefficientBlocksAreAlwaysFullSizeAndZeroFilled)
{
    // 10 bytes for a 2 x 2 grid: two whole words, the rest of the 1024 stays zero.
    const std::string shortf = coeff_file("short.bin", 10);
    // 4096 bytes are the whole block: 32 x 32 = 1024 words of four bytes.
    const std::string full = coeff_file("full.bin", 4096, 0x22);
    ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><gdc type=\"static\">" +
                         spline("red", shortf, 2, 2) + spline("green", shortf, 2, 2) +
                         spline("blue", shortf, 2, 2) + "</gdc></viewport>"
                         "<viewport name=\"viewport_1\"><gdc type=\"static\">" +
                         spline("green", full) + "</gdc></viewport></xr-display>"))
        << out_;
    EXPECT_EQ(vp().gdc_width, 2);
    EXPECT_EQ(vp().gdc_height, 2);
    for (int c = 0; c < 3; c++) {
        ASSERT_NE(vp().gdc_buffer[c], nullptr);
        EXPECT_EQ(vp().gdc_buffer[c][0], 0x11111111u);
        EXPECT_EQ(vp().gdc_buffer[c][1], 0x11111111u);
        // Ten bytes hold two words and two bytes more. The incomplete word is dropped rather than
        // stored half filled, so word 2 is zero like the rest.
        EXPECT_EQ(vp().gdc_buffer[c][2], 0u); // the half-read word
        EXPECT_EQ(vp().gdc_buffer[c][1023], 0u);
    }
    EXPECT_EQ(vp(0, 1).gdc_buffer[1][1023], 0x22222222u);
    // The second viewport gave green alone, which is index 1. The channel that was not described
    // stays null and the set is still accepted.
    EXPECT_EQ(vp(0, 1).gdc_buffer[0], nullptr);
}

// In several cases red is read well before a later channel fails, so its block has to be released
// again. The display as a whole still succeeds; the failure shows in the output and in the empty
// channels. A grid of 64 x 32 needs 2048 words, twice what a block holds.
TEST_F(VeskDisplays, RefusedCoefficientsLeaveNoBlocks)
{
    const std::string full = coeff_file("full.bin", 4096);
    const std::string empty = coeff_file("empty.bin", 0);
    const struct {
        std::string gdc;
        const char *message;
    } cases[] = {
        {spline("red", full) + spline("green", full, 16, 32), "the width or height of the different gdc channel are not equal."},
        {spline("red", full, 0, 32), "width or height shouldn't be 0."},
        {spline("red", full, 64, 32), "holds more than 1024 words"},
        {spline("red", full) + spline("cyan", full), "unknown channel of spline coefficient."},
        {spline("red", full) + spline("green", (dir_ / "none.bin").string()), "cannot open correct data from coeff file"},
        {spline("red", full) + spline("blue", empty), "cannot read correct data from coeff file"},
        {spline("red", full) + "<spline-coeff width=\"x\" height=\"2\" channel=\"red\" filename=\"f\"/>", "attribute width"},
        // A failed channel ends the set even when later channels read well.
        {spline("red", (dir_ / "none.bin").string()) + spline("green", full) + spline("blue", full),
         "cannot open correct data from coeff file"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><gdc type=\"static\">" +
                             c.gdc + "</gdc></viewport></xr-display>"));
        EXPECT_NE(out_.find(c.message), std::string::npos) << c.gdc << "\n" << out_;
        EXPECT_NE(out_.find("failed to get viewport info."), std::string::npos);
        for (int ch = 0; ch < 3; ch++)
            EXPECT_EQ(vp().gdc_buffer[ch], nullptr) << c.gdc;
        // Set although there are no blocks: changed together with null buffers is how a viewport
        // says that the correction is off.
        EXPECT_TRUE(vp().gdc_buffer_changed);
    }
}

// The width and height here are the size of the viewport the lens is fitted to, not a coefficient
// grid, which is why gdc_width stays 0. With cac 0 the colours are not spread, so the three
// channels have to be equal over all 4096 bytes.
TEST_F(VeskDisplays, DynamicCoefficientsAreFittedFromTheLens)
{
    ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><gdc type=\"dynamic\">"
                         "<spline-coeff width=\"1920\" height=\"1080\" fov_x=\"90\" fov_y=\"90\" cac=\"0\"/>"
                         "</gdc></viewport></xr-display>"))
        << out_;
    EXPECT_EQ(vp().gdc_width, 0);
    ASSERT_NE(vp().gdc_buffer[0], nullptr);
    EXPECT_EQ(memcmp(vp().gdc_buffer[0], vp().gdc_buffer[1], 4096), 0);
    EXPECT_EQ(memcmp(vp().gdc_buffer[2], vp().gdc_buffer[1], 4096), 0);
    EXPECT_NE(vp().gdc_buffer[1][0], 0u);
    EXPECT_EQ(vp().gdc_buffer[1][31], 0u); // knot column 31 gets no samples

    // The first case leaves out cac, which has no default. The others give each attribute but with
    // one value out of range; "nan" is one that "%f" would take as a number, so it has to be
    // refused on its own.
    const struct {
        const char *attrs;
        const char *message;
    } bad[] = {
        {"width=\"1920\" height=\"1080\" fov_x=\"90\" fov_y=\"90\"", "fail to get prop value for spline-coeff."},
        {"width=\"1920\" height=\"0\" fov_x=\"90\" fov_y=\"90\" cac=\"0\"", "viewport size"},
        {"width=\"1920\" height=\"1080\" fov_x=\"0\" fov_y=\"90\" cac=\"0\"", "field of view"},
        {"width=\"1920\" height=\"1080\" fov_x=\"90\" fov_y=\"90\" cac=\"nan\"", "attribute cac"},
        {"width=\"1920\" height=\"1080\" fov_x=\"90\" fov_y=\"90\" cac=\"2\"", "chromatic-aberration factor"},
    };
    for (const auto &b : bad) {
        ASSERT_TRUE(displays(std::string("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><gdc type=\"dynamic\">"
                                         "<spline-coeff ") + b.attrs + "/></gdc></viewport></xr-display>"));
        EXPECT_NE(out_.find(b.message), std::string::npos) << b.attrs << "\n" << out_;
        EXPECT_EQ(vp().gdc_buffer[0], nullptr);
    }
}

// Sixteen coefficients fill the matrix, up to index 15. A seventeenth is refused instead of being
// written past the end, and an empty coeff is an error rather than a zero. As with the
// coefficients above, the viewport fails and the display does not.
TEST_F(VeskDisplays, MatrixTakesSixteenCoefficients)
{
    std::string coeffs;
    for (int i = 0; i < 16; i++)
        coeffs += "<coeff>" + std::to_string(i) + "</coeff>";
    ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><matrix>" + coeffs +
                         "</matrix></viewport></xr-display>"));
    EXPECT_EQ(vp().transform_matrix[15], 15.0f);
    ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><matrix>" + coeffs +
                         "<coeff>16</coeff></matrix></viewport></xr-display>"));
    EXPECT_NE(out_.find("unknown xr-display->viewport->matrix->coeff."), std::string::npos);
    EXPECT_NE(out_.find("failed to get viewport info."), std::string::npos);
    ASSERT_TRUE(displays("<xr-display name=\"rift-0\"><viewport name=\"viewport_0\"><matrix><coeff/></matrix>"
                         "</viewport></xr-display>"));
    EXPECT_NE(out_.find("wrong content value of coeff node."), std::string::npos);
}

// --- Sensors ---

TEST_F(VeskConfig, SensorRecordsOfTheFirstSensorElement)
{
    // The first sensor holds this record twice and the second once, so a count of 2 shows that the
    // records of the second were not added.
    const std::string data = "<sensor-data><numeric time-duration=\"5\"/><quaternion x=\"0\" y=\"0\" z=\"0\" w=\"1\"/>"
                             "<position x=\"1\" y=\"2\" z=\"3\"/></sensor-data>";
    ASSERT_TRUE(open("<vesk-config><xr_sensor provider=\"hardcode\">" + data + data +
                     "</xr_sensor><xr_sensor provider=\"other\">" + data + "</xr_sensor></vesk-config>"));
    zelvandp_pose_provider *p = nullptr;
    out_ = captured([&] { p = vesk_config_reader_get_sensor_data_provider(reader_); });
    ASSERT_NE(p, nullptr) << out_;
    EXPECT_NE(out_.find("Pose provider start working."), std::string::npos);
    // The context belongs to the provider, so it is looked at before pose_exit, which takes the
    // address of the pointer and ends the provider.
    auto *ctx = static_cast<zelvandp_pose_provider_hardcode_ctx *>(p->ctx);
    EXPECT_EQ(ctx->data_set.n_data, 2);
    EXPECT_EQ(ctx->data_set.data[1].timestamp, 5u);
    EXPECT_EQ(ctx->data_set.data[1].pos.z, 3.0f);
    p->pose_exit(&p);

    // An empty message means that just the null result is checked, since find("") succeeds on any
    // text: a configuration with no sensor, or a sensor with no records, is not an error. A
    // duration of 5000 is out of range where 5 was accepted, and a position needs its three
    // coordinates.
    const struct {
        const char *xml;
        const char *message;
    } none[] = {
        {"<vesk-config/>", ""},
        {"<vesk-config><xr_sensor provider=\"hardcode\"/></vesk-config>", ""},
        {"<vesk-config><xr_sensor provider=\"imu\"><sensor-data/></xr_sensor></vesk-config>",
         "Can't find valid pose provider, please check your provider type."},
        {"<vesk-config><xr_sensor provider=\"hardcode\"><sensor-data><numeric time-duration=\"5000\"/>"
         "</sensor-data></xr_sensor></vesk-config>", "attribute time-duration"},
        {"<vesk-config><xr_sensor provider=\"hardcode\"><sensor-data><position x=\"1\"/>"
         "</sensor-data></xr_sensor></vesk-config>", "invalid position node."},
    };
    for (const auto &c : none) {
        // Destroyed at the start of a round and not at its end: the first round releases the
        // reader from above, and the reader of the last one is left to the destructor.
        vesk_config_reader_destroy(reader_);
        ASSERT_TRUE(open(c.xml));
        out_ = captured([&] { EXPECT_EQ(vesk_config_reader_get_sensor_data_provider(reader_), nullptr) << c.xml; });
        EXPECT_NE(out_.find(c.message), std::string::npos) << c.xml << "\n" << out_;
    }
}

} // namespace

namespace
{

// --- Vignettes ---

TEST_F(VeskConfig, VignettesAreDrawnIntoTheirOwnBuffer)
{
    ASSERT_NE(scene(layer_xml("", "<vignette radius=\"4\" strength=\"4\" width=\"32\" height=\"16\">"
                                  "<position x=\"8.9\" y=\"8\" z=\"0\"/><position x=\"24\" y=\"8\" z=\"0\"/>"
                                  "<position x=\"1\" y=\"1\" z=\"0\"/><position x=\"2\" y=\"2\" z=\"0\"/>"
                                  "</vignette><image loader=\"TGA\" filename=\"x.tga\"/>")),
              nullptr)
        << out_;
    const zelvandp_layer &l = layer();
    // True although read_input is false: a vignette is drawn from its attributes and not loaded
    // from a file, so it does not depend on that flag.
    EXPECT_TRUE(l.has_buffer);
    // The value that "pre" (premult) gave in the layer tests; the vignette sets it without a
    // blending element.
    EXPECT_EQ(l.blending, 1u);
    EXPECT_EQ(l.buffer.width, 32u);
    EXPECT_EQ(l.buffer.height, 16u);
    EXPECT_EQ(l.buffer.format, fourcc("R8  "));
    EXPECT_EQ(l.source_crop.w, 32u);
    EXPECT_EQ(l.display_rect.h, 16u);
    EXPECT_EQ(alloc_.live_planes(), 1);
    // The third and fourth centres are dropped with one line; the image is a second content.
    const size_t first = out_.find("Only support single or dual vignette.");
    EXPECT_NE(first, std::string::npos);
    // The search starts one past the first hit to look for another. If there was no first hit,
    // npos + 1 wraps to 0 and the whole text is searched again.
    EXPECT_EQ(out_.find("Only support single or dual vignette.", first + 1), std::string::npos);
    EXPECT_NE(out_.find("Only one image node or vignette node can be supported in a layer node"),
              std::string::npos);

    // Centres (8, 8) and (24, 8), radius 4, ramp 4: clear at the centres, opaque far away.
    zelvandp_buffer b = l.buffer;
    ASSERT_EQ(alloc_.get()->mmap(alloc_.get(), &b), 0);
    const auto *px = static_cast<const uint8_t *>(b.planes[0].vaddr) + b.planes[0].offset;
    // Rows are pitch bytes apart, which may be more than the 32 pixels of the width, at one byte
    // per pixel.
    auto at = [&](int x, int y) { return px[y * b.planes[0].pitch + x]; };
    // 8-bit alpha of the 10-bit ramp: 0 within the radius, 255 beyond radius + ramp.
    EXPECT_EQ(at(8, 8), 0);
    EXPECT_EQ(at(24, 8), 0);
    EXPECT_EQ(at(12, 8), 0);              // on the radius of the centre truncated to (8, 8)
    // (14, 8) is 6 from the first centre, 2 into the ramp of 4, so about 512 of 1023, or 127 in 8
    // bits. The second centre is 10 away, past radius plus ramp, so the nearer centre decides.
    // With 8.9 not truncated the distance would be 5.1 and the value clearly lower.
    EXPECT_NEAR(at(14, 8), 512 * 255 / 1023, 1); // halfway up the ramp
    // About 11.3 from both centres, beyond the 8 of radius plus ramp; the corner checked next is
    // about 9.9 from the second one.
    EXPECT_EQ(at(16, 0), 255);
    EXPECT_EQ(at(31, 15), 255);
    alloc_.get()->munmap(alloc_.get(), &b);
}

// No centre at all, a missing height, widths of 0 and 9000, a centre without z, and a coordinate
// of 1e30 that no pixel position can hold: each one fails the whole scene, not just the layer.
TEST_F(VeskConfig, RefusedVignettes)
{
    const struct {
        const char *xml;
        const char *message;
    } cases[] = {
        {"<vignette radius=\"4\" strength=\"4\" width=\"32\" height=\"16\"/>", "Unable to create vignette."},
        {"<vignette radius=\"4\" strength=\"4\" width=\"32\"><position x=\"1\" y=\"1\" z=\"0\"/></vignette>",
         "fail to get prop value for vignette."},
        {"<vignette radius=\"4\" strength=\"4\" width=\"0\" height=\"16\"><position x=\"1\" y=\"1\" z=\"0\"/></vignette>",
         "attribute width"},
        {"<vignette radius=\"4\" strength=\"4\" width=\"9000\" height=\"16\"><position x=\"1\" y=\"1\" z=\"0\"/></vignette>",
         "attribute width"},
        {"<vignette radius=\"4\" strength=\"4\" width=\"8\" height=\"8\"><position x=\"1\" y=\"1\"/></vignette>",
         "fail to get pose position for vignette."},
        {"<vignette radius=\"4\" strength=\"4\" width=\"8\" height=\"8\"><position x=\"1e30\" y=\"1\" z=\"0\"/></vignette>",
         "fail to get pose position for vignette."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scene(layer_xml("", c.xml)), nullptr) << c.xml;
        EXPECT_NE(out_.find(c.message), std::string::npos) << c.xml << "\n" << out_;
        // Checked while the reader is still alive, so a plane kept by the refused scene is caught
        // here, with its case, and not later in the destructor.
        EXPECT_EQ(alloc_.live_planes(), 0) << c.xml;
        vesk_config_reader_destroy(reader_);
        reader_ = nullptr;
    }
}

} // namespace
