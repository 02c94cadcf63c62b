// The scene player's command line, validation, configuration print-out, gamma texts,
// overlay numbering and calculated modes, without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <drm_fourcc.h>

#include "vesk_backend.h"
#include "vesk_cmdline.h"
#include "vesk_kms_backend.h"
#include "zelvandp_scene_alloc.h"

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// One command line, parsed into a fresh configuration, with what it printed.
struct Parsed {
    // What parse_command_line returned: 0 to go on with the configuration, 1 to stop after an
    // error or a help or version text, 2 when -l asked for the module list.
    int result;
    std::string out;
    std::string err;
};

// The parser writes into the global config, so the fixture clears it before each parse and after
// each test. parse() may be called several times in one test; each call starts from a zeroed
// configuration and replaces the argument text of the call before.
class CommandLine : public ::testing::Test
{
  protected:
    void TearDown() override { reset(); }
    // Frees the image array before config is zeroed, as the assignment would lose the only pointer
    // to it. On a configuration without images the pointer is null and free does nothing. Only the
    // array is released here, not the strings its entries point to.
    static void reset()
    {
        std::free(config.images);
        config = config_t{};
    }
    // Builds an argc/argv pair as main would get it, runs the parser with both streams captured
    // and returns its result with the texts. The parser runs many times in one process, so the
    // expected results hold only if it starts its option scan anew on each call.
    Parsed parse(const std::vector<const char *> &args)
    {
        reset();
        // The arguments are copied because argv needs writable char pointers, while the tests pass
        // string literals.
        storage.assign(args.begin(), args.end());
        storage.insert(storage.begin(), "vesk");
        argv.clear();
        // The pointers are taken only once storage is complete: inserting "vesk" at the front
        // moves the strings, and a short std::string keeps its text inside the object, so earlier
        // pointers would dangle.
        for (std::string &s : storage)
            argv.push_back(s.data());
        // argv ends with a null entry that argc must not count, hence the size minus one below.
        // For {"-l"} argv holds "vesk", "-l" and null, and argc is 2.
        argv.push_back(nullptr);
        CaptureStdout();
        CaptureStderr();
        Parsed p;
        p.result = parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
        p.err = GetCapturedStderr();
        p.out = GetCapturedStdout();
        return p;
    }
    // Members rather than locals, so that a configuration field pointing into the arguments stays
    // valid after parse() has returned and until the next call.
    std::vector<std::string> storage;
    std::vector<char *> argv;
};

TEST_F(CommandLine, ParseResults)
{
    struct Case {
        std::vector<const char *> args;
        int result;
    };
    // An error does not simply stick, nor does a request for the list: "-g foo -l" ends as 2, "-l
    // -g foo" as 1. Simple mode without a file and an option without its value are both 1. An
    // empty command line parses as 0, since missing settings are a matter for validation.
    const Case cases[] = {
        {{}, 0},
        {{"-w", "1920", "-h", "1080", "-c", "scene.xml"}, 0},
        {{"-l"}, 2},
        {{"-l", "-g", "auto"}, 2},
        {{"-g", "foo", "-l"}, 2}, // the later option wins
        {{"-l", "-g", "foo"}, 1},
        {{"-g", "foo"}, 1},
        {{"-k"}, 1}, // -k needs its node
        {{"--unknown"}, 1},
        {{"-x"}, 1},
        {{"-v"}, 1},
        {{"-?"}, 1},
        {{"--help"}, 1},
        {{"--version", "-l"}, 2},
        {{"--simple"}, 1},
        {{"--simple", "a.tga", "b.tga"}, 0},
        {{"-w"}, 1},
    };
    // EXPECT rather than ASSERT, so that one wrong row does not hide the others; the arguments are
    // printed to tell the rows apart.
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.args).result, c.result) << ::testing::PrintToString(c.args);
}

TEST_F(CommandLine, EveryOptionReachesItsField)
{
    // Note that -h takes the height and is not a help option. Width and dump width, and likewise
    // the heights, get different values, so a mix-up between the two pairs shows.
    // fill_config_defaults is not called here, so it cannot supply a value the parser missed.
    const Parsed p = parse({"--simple", "--preload", "--calculate-mode", "-w", "1280", "-h", "720",
                            "-b", "KMS", "-i", "AFBC", "-e", "QPR", "-c", "x.xml", "-r", "50",
                            "-s", "3", "-d", "/tmp/d", "--display", "1", "-p", "--loop", "-g",
                            "none", "-f", "AB24", "-R", "-W", "640", "-H", "480", "--offline",
                            "-k", "/dev/input/event3", "-n", "dpu1", "one.afb", "two.afb"});
    // Stops here on failure, as the fields of a refused command line tell nothing; the parser's
    // own texts are shown as the reason.
    ASSERT_EQ(p.result, 0) << p.out << p.err;
    EXPECT_EQ(config.simple_enable, 1);
    EXPECT_EQ(config.preload, 1);
    EXPECT_EQ(config.calculate_mode, 1);
    EXPECT_EQ(config.width, 1280);
    EXPECT_EQ(config.height, 720);
    EXPECT_STREQ(config.backend, "KMS");
    EXPECT_STREQ(config.importer, "AFBC");
    EXPECT_STREQ(config.exporter, "QPR");
    EXPECT_STREQ(config.config, "x.xml");
    EXPECT_EQ(config.refresh, 50);
    EXPECT_EQ(config.delay, 3);
    EXPECT_STREQ(config.dump_path, "/tmp/d");
    EXPECT_EQ(config.display, 1);
    EXPECT_EQ(config.poweroff, 1);
    EXPECT_EQ(config.loop, 1);
    EXPECT_EQ(config.gamma, VESK_BACKEND_GAMMA_NONE);
    EXPECT_EQ(config.format, uint32_t{DRM_FORMAT_ABGR8888});
    EXPECT_EQ(config.reg_enable, 1);
    EXPECT_EQ(config.dump_width, 640);
    EXPECT_EQ(config.dump_height, 480);
    EXPECT_EQ(config.offline, 1);
    EXPECT_STREQ(config.keyboard_node, "/dev/input/event3");
    EXPECT_STREQ(config.dpu_number, "dpu1");
    // Must hold before images is indexed below.
    ASSERT_EQ(config.n_images, 2);
    EXPECT_STREQ(config.images[0], "one.afb");
    EXPECT_STREQ(config.images[1], "two.afb");

    // Long forms with "=", and options after the images (permutation).
    EXPECT_EQ(parse({"a.tga", "--width=800", "--keyboard"}).result, 0);
    // The image came first on this line, so a width of 800 shows that parsing went on past it.
    EXPECT_EQ(config.width, 800);
    // The long --keyboard may stand without a value and then falls back to event0, unlike the
    // short -k, which is refused without its node.
    EXPECT_STREQ(config.keyboard_node, "/dev/input/event0");
    EXPECT_EQ(config.n_images, 1);
    EXPECT_EQ(parse({"--keyboard=/dev/input/event7"}).result, 0);
    EXPECT_STREQ(config.keyboard_node, "/dev/input/event7");
}

TEST_F(CommandLine, MessagesOfTheResults)
{
    Parsed p = parse({"-g", "foo"});
    // A bad gamma text is reported on stderr, while the missing images of simple mode, the version
    // and the help go to stdout.
    EXPECT_EQ(p.err, "Failed to parse gamma 'foo'\n");
    p = parse({"--simple"});
    EXPECT_EQ(p.out, "Simple mode selected but no image files passed!\n");
    p = parse({"-v"});
    EXPECT_EQ(p.out, "vesk 2018-5-16\n");
    p = parse({"-?"});
    // rfind with position 0 can match only at the very start, so a result of 0 means that the help
    // begins with this text.
    EXPECT_EQ(p.out.rfind("Usage: vesk [OPTION]... -w <width> -h <height> -c <config>\n"
                          "   or: vesk [OPTION]... --simple [FILE]...\n\n"
                          "Load and display scenes using the ZelvanDP DDK\n\n",
                          0),
              0u)
        << p.out;
    EXPECT_NE(p.out.find(" -b, --backend \t\t String of backend to use (found with the -l "
                         "command). Default = KMS\n"),
              std::string::npos);
    EXPECT_NE(p.out.find(" -e, --exporter \t (--dump only) String of image module to use for "
                         "dumping (found with the -l command). Default = TGA\n"),
              std::string::npos);
    EXPECT_NE(p.out.find(" --calculate-mode \t\t Calculate drm mode for the requested resolution "
                         "and refresh rate\n \t\t\t  all images passed on the command line.\n"),
              std::string::npos);
    EXPECT_TRUE(p.out.ends_with("\n -?, --help \t\t Print this message\n"));
    // This searches for the two characters anywhere in the help, so a new long option beginning
    // with n, or a hyphenated word such as "non-null", would fail it as well.
    EXPECT_EQ(p.out.find("-n"), std::string::npos); // -n is not advertised
    const Parsed help = parse({"--help"});
    EXPECT_EQ(help.out, p.out);
}

TEST_F(CommandLine, NumbersAreWholeAndInRange)
{
    struct Case {
        std::vector<const char *> args;
        const char *message; // null: accepted
    };
    // Both limits are inclusive: 16384 is accepted as a width, 1001 is refused as a refresh when
    // the limit is 1000. Text after the digits, an empty value, a sign below zero and a number too
    // large for 32 bits all get the same message, which quotes the value as it was typed.
    const Case cases[] = {
        {{"-w", "12abc"}, "Invalid width '12abc': a whole number from 0 to 16384 is needed\n"},
        {{"-h", ""}, "Invalid height '': a whole number from 0 to 16384 is needed\n"},
        {{"-w", "-1"}, "Invalid width '-1': a whole number from 0 to 16384 is needed\n"},
        {{"-w", "99999999999"},
         "Invalid width '99999999999': a whole number from 0 to 16384 is needed\n"},
        {{"-r", "1001"}, "Invalid refresh '1001': a whole number from 0 to 1000 is needed\n"},
        {{"-s", "-3"}, "Invalid sleep '-3': a whole number from 0 to 2147483647 is needed\n"},
        {{"--display", "2"}, "Invalid display '2': a whole number from 0 to 1 is needed\n"},
        {{"--display", "-1"}, "Invalid display '-1': a whole number from 0 to 1 is needed\n"},
        {{"-W", "1e3"}, "Invalid dump width '1e3': a whole number from 0 to 16384 is needed\n"},
        {{"--display", "1"}, nullptr},
        {{"-w", "16384", "-r", "0", "-s", "0"}, nullptr},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.message ? 1 : 0) << ::testing::PrintToString(c.args);
        // An accepted row expects an empty stderr, so a warning printed along with a result of 0
        // would fail too.
        EXPECT_EQ(p.err, c.message ? c.message : "") << ::testing::PrintToString(c.args);
    }
}

// A validation run: its result and its messages.
struct Validated {
    int result;
    std::string out;
};

// Works on the global config, so parse() and fill_config_defaults() have to run first. The result
// is stored before the captured text is fetched, since the messages are written during the call.
Validated validate()
{
    CaptureStdout();
    const int result = validate_config();
    return {result, GetCapturedStdout()};
}

TEST_F(CommandLine, ValidationReportsEveryFailedCheck)
{
    struct Case {
        std::vector<const char *> args;
        int result;
        const char *out;
    };
    // Validation does not stop at the first problem: each failed check adds its line, in a fixed
    // order, and the result is -1 however many there are. With -p and no scene the combination
    // checks are left out, but the backend is still looked up, and by exact case, so "kms" is
    // refused. Whether a format may be given depends on the importer: TGA refuses AB24, AFBC takes
    // it.
    const Case cases[] = {
        {{"-w", "1920", "-h", "1080", "-c", "x.xml"}, 0, ""},
        {{"-p"}, 0, ""}, // power-off only
        {{"-p", "--offline"}, 0, ""}, // the combination checks are skipped then
        {{"--offline", "-c", "x.xml"},
         -1,
         "Error: --offline can only be used when using the --dump option.\n"},
        {{"--simple", "-c", "x.xml", "-i", "PNG", "a.tga"},
         -1,
         "Error: Simple mode enabled, but config file passed\n"
         "Error: Image importer PNG could not be found\n"},
        {{"--simple", "-f", "AB24", "a.tga"},
         -1,
         "Error: Format option is not supported for importer TGA\n"},
        {{"--simple", "-i", "AFBC", "-f", "AB24", "a.afb"}, 0, ""},
        {{"-c", "x.xml", "-f", "AB24", "a.tga"},
         -1,
         "Error: Image files can only be passed when using the --simple option\n"
         "Error: Format can only be passed when using the --simple option\n"},
        {{"-c", "x.xml", "-d", "/tmp", "-e", "JPEG"},
         -1,
         "Error: Image exporter JPEG could not be found\n"},
        {{"-c", "x.xml", "-d", "/tmp", "-e", "AFBC"}, 0, ""},
        {{"-c", "x.xml", "-b", "X11"}, -1, "Error: Backend X11 could not be found\n"},
        {{"-p", "-b", "kms"}, -1, "Error: Backend kms could not be found\n"},
        {{"--offline", "--simple", "-i", "QPR", "-b", "KMSX", "a.qpr"},
         -1,
         "Error: --offline can only be used when using the --dump option.\n"
         "Error: Backend KMSX could not be found\n"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse(c.args).result, 0) << ::testing::PrintToString(c.args);
        // Has to come between parsing and validation, because the checks look modules up by name.
        // The row "--simple -f AB24 a.tga" names no importer, and its message speaks of TGA only
        // because the default was filled in.
        fill_config_defaults();
        const Validated v = validate();
        EXPECT_EQ(v.result, c.result) << ::testing::PrintToString(c.args);
        EXPECT_EQ(v.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST_F(CommandLine, DefaultsAndTheConfigurationPrintOut)
{
    ASSERT_EQ(parse({"--simple", "-w", "800", "-h", "600", "-d", "/dumps", "--preload", "a.tga",
                     "b.tga"})
                  .result,
              0);
    fill_config_defaults();
    EXPECT_STREQ(config.backend, "KMS");
    EXPECT_STREQ(config.importer, "TGA");
    EXPECT_STREQ(config.exporter, "TGA");
    // The DPU falls back to dpu2 when -n is not given.
    EXPECT_STREQ(config.dpu_number, "dpu2");
    CaptureStdout();
    dump_config();
    // The whole text is compared, so it also fixes what is left out: without a refresh, --offline
    // or a format there are no lines for them. The dump size reads 0x0 because neither -W nor -H
    // was passed; it is settled later, from the display.
    EXPECT_EQ(GetCapturedStdout(), "Requested Configuration:\n"
                                   "Width:      \t800\n"
                                   "Height:     \t600\n"
                                   "Backend:    \tKMS\n"
                                   "Frame-Sleep \t0s\n"
                                   "Display:    \t0\n"
                                   "Poweroff:   \tNo\n"
                                   "Loop:       \tNo\n"
                                   "Gamma:      \tauto\n"
                                   "Using Image Exporter: TGA\n"
                                   "Dump path: \t/dumps\n"
                                   "Dump Size: 0x0\n"
                                   "Pre-loading enabled\n"
                                   "\nSimple Mode enabled\n"
                                   "Using image importer: TGA\n"
                                   "Using images:\n"
                                   "  a.tga\n"
                                   "  b.tga\n");

    ASSERT_EQ(parse({"-c", "s.xml", "-r", "30", "--offline", "-p", "--loop", "-g", "none"}).result,
              0);
    fill_config_defaults();
    // Set straight in the configuration, which is enough here as dump_config runs without
    // validation. The print-out shows the code as its four letters.
    config.format = DRM_FORMAT_NV12;
    CaptureStdout();
    dump_config();
    const std::string out = GetCapturedStdout();
    // One search spans both lines, so they must also follow each other directly.
    EXPECT_NE(out.find("Refresh \t30\nOffline \tYes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Poweroff:   \tYes\nLoop:       \tYes\nGamma:      \tnone\n"),
              std::string::npos);
    EXPECT_NE(out.find("Format:     \tNV12\n"), std::string::npos);
    // Compares everything from "Normal" to the end, so nothing may be printed after the file name.
    // If the heading is missing, find returns npos and substr throws, which fails the test.
    EXPECT_EQ(out.substr(out.find("\nNormal")),
              "\nNormal Mode enabled\nUsing configuration file: s.xml\n");

    ASSERT_EQ(parse({"-p"}).result, 0);
    fill_config_defaults();
    CaptureStdout();
    dump_config();
    const std::string bare = GetCapturedStdout();
    // With neither images nor a scene file the print-out ends in a line of its own, and no
    // exporter or dump lines come between it and the gamma.
    EXPECT_TRUE(bare.ends_with("Gamma:      \tauto\n\nRunning without scene configuration\n"))
        << bare;
}

TEST_F(CommandLine, DumpSizeIsGivenWholeOrFollowsTheDisplay)
{
    zelvandp_display_ctrl ctrl{};
    ctrl.display_info.width = 1920;
    ctrl.display_info.height = 1080;
    // Only one of the two sizes is given, so it is ignored as a whole: the dump becomes 1920x1080
    // and not 800x1080.
    ASSERT_EQ(parse({"-W", "800"}).result, 0);
    vesk_display_ctrl_set_dump_size(&ctrl);
    EXPECT_EQ(ctrl.dump_width, 1920);
    EXPECT_EQ(ctrl.dump_height, 1080);
    // The display's size may change later (the scene file): the dump follows it.
    ctrl.display_info.width = 1280;
    ctrl.display_info.height = 720;
    // The configuration is still that of "-W 800". The second call has to replace the 1920x1080
    // stored by the first, so a size taken from the display must not be mistaken for one the user
    // asked for.
    vesk_display_ctrl_set_dump_size(&ctrl);
    EXPECT_EQ(ctrl.dump_width, 1280);
    EXPECT_EQ(ctrl.dump_height, 720);
    ASSERT_EQ(parse({"-W", "800", "-H", "600"}).result, 0);
    vesk_display_ctrl_set_dump_size(&ctrl);
    EXPECT_EQ(ctrl.dump_width, 800);
    EXPECT_EQ(ctrl.dump_height, 600);
}

TEST(VeskBackend, GammaTextsAndTheModuleList)
{
    // Starts as "none" so that parsing "auto" has to change it.
    vesk_backend_gamma_setting g = VESK_BACKEND_GAMMA_NONE;
    EXPECT_EQ(vesk_backend_parse_gamma("auto", &g), 0);
    EXPECT_EQ(g, VESK_BACKEND_GAMMA_AUTO);
    EXPECT_EQ(vesk_backend_parse_gamma("none", &g), 0);
    EXPECT_EQ(g, VESK_BACKEND_GAMMA_NONE);
    // The match is exact: other case, a trailing space, an empty text and a mere prefix are
    // refused with -1, and the setting keeps its earlier value.
    for (const char *bad : {"AUTO", "auto ", "", "non"}) {
        EXPECT_EQ(vesk_backend_parse_gamma(bad, &g), -1) << bad;
        EXPECT_EQ(g, VESK_BACKEND_GAMMA_NONE) << bad;
    }
    EXPECT_STREQ(vesk_backend_gamma_string(VESK_BACKEND_GAMMA_NONE), "none");
    EXPECT_STREQ(vesk_backend_gamma_string(VESK_BACKEND_GAMMA_AUTO), "auto");
    // A value outside the enumeration still yields a printable text, that of "auto".
    EXPECT_STREQ(vesk_backend_gamma_string(static_cast<vesk_backend_gamma_setting>(7)), "auto");

    vesk_backend_module_list *list = vesk_backend_get_module_list();
    ASSERT_NE(list, nullptr);
    // Repeated calls hand out the same list, so callers share it; the test does not free it.
    EXPECT_EQ(vesk_backend_get_module_list(), list);
    ASSERT_EQ(list->n_backends, 1);
    EXPECT_STREQ(list->backends[0]->name, "KMS");
    // The search returns the very entry of the list, not a copy, and wants the full name: "KM" and
    // "KMS " find nothing.
    EXPECT_EQ(main_backend_find("KMS"), list->backends[0]);
    EXPECT_EQ(main_backend_find("KM"), nullptr);
    EXPECT_EQ(main_backend_find("KMS "), nullptr);
    // The KMS backend does without writeback waits and register files.
    EXPECT_EQ(list->backends[0]->fence_wait(nullptr, 5, 3000), 0);
    EXPECT_EQ(list->backends[0]->register_dump(nullptr, "/tmp", 1), 0);
    EXPECT_EQ(list->backends[0]->get_memory_interface(nullptr), nullptr);
}

// A scene of plain layers with these overlay numbers.
struct Scene {
    // Allocates one layer per number, marks it as having a buffer and presets its overlay; -1 asks
    // for an automatic number.
    explicit Scene(const std::vector<int> &overlays)
    {
        scene = zelvandp_alloc_scene(static_cast<int>(overlays.size()), false);
        int i = 0;
        for (int o : overlays) {
            scene->layers[i].has_buffer = true;
            // The index advances only on this second use, so both assignments reach the same
            // layer.
            scene->layers[i++].overlay_idx = o;
        }
    }
    // The object owns the scene it allocated, so it should not be copied: both copies would
    // destroy the same pointer.
    ~Scene() { zelvandp_destroy_scene(nullptr, scene, true); }
    std::vector<int> overlays() const
    {
        std::vector<int> v;
        for (uint32_t i = 0; i < scene->n_layers; i++)
            v.push_back(scene->layers[i].overlay_idx);
        return v;
    }
    zelvandp_scene *scene;
};

TEST(VeskBackend, OverlayNumbering)
{
    struct Case {
        std::vector<int> in;
        int result;
        std::vector<int> out;
    };
    // An automatic layer takes the lowest number not yet used. In {1, 0, -1, -1} the presets hold
    // 0 and 1, so the rest get 2 and 3; in {3, -1, -1, -1, -1} they get 0, 1 and 2, and the last
    // finds none left. -22 is -EINVAL. Layers numbered before a failure keep their numbers, which
    // is why the expected lists are partly filled.
    const Case cases[] = {
        {{-1, -1}, 0, {0, 1}},
        {{2, -1}, 0, {2, 0}},
        {{0, -1}, 0, {0, 1}},        // a preset overlay is never given twice
        {{1, 0, -1, -1}, 0, {1, 0, 2, 3}},
        {{-1, 2}, -22, {0, 2}},      // presets only before the first automatic one
        {{-1, -1, -1, -1}, 0, {0, 1, 2, 3}},
        {{-1, -1, -1, -1, -1}, -22, {0, 1, 2, 3, -1}}, // four overlays only
        {{3, -1, -1, -1, -1}, -22, {3, 0, 1, 2, -1}},
    };
    for (const Case &c : cases) {
        Scene s(c.in);
        CaptureStderr();
        const int result = vesk_number_overlays(s.scene, 4);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(result, c.result) << ::testing::PrintToString(c.in);
        EXPECT_EQ(s.overlays(), c.out) << ::testing::PrintToString(c.in);
        // Selects the single row {-1, 2}, the only failing one with two layers. The rows that run
        // out of overlays are not held to this message.
        if (c.result && c.in[0] == -1 && c.in.size() == 2) {
            EXPECT_EQ(err, "Some, but not all layers already have overlay assigned\n");
        }
    }
}

TEST(VeskBackend, OverlayNumberingSkipsLayersWithoutOverlayAndXrViewports)
{
    zelvandp_scene *scene = zelvandp_alloc_xr_scene(3, 1, false);
    ASSERT_NE(scene, nullptr);
    for (uint32_t i = 0; i < 3; i++) {
        scene->layers[i].has_buffer = true;
        scene->layers[i].overlay_idx = -1;
    }
    scene->layers[1].overlay_idx = -2; // not composed on an overlay
    // The viewports of an XR layer occupy overlays too. With 0 taken here, the first plain layer
    // gets 1; the second is marked -2, stays as it is and uses up no number, so the third gets 2.
    // Viewport number 16 lies beyond the seven overlays passed in and is no reason to refuse the
    // scene.
    scene->xr_layers[0].vp_layer[0].overlay_idx = 0;
    scene->xr_layers[0].vp_layer[1].overlay_idx = 16;
    ASSERT_EQ(vesk_number_overlays(scene, 7), 0);
    EXPECT_EQ(scene->layers[0].overlay_idx, 1);
    EXPECT_EQ(scene->layers[1].overlay_idx, -2);
    EXPECT_EQ(scene->layers[2].overlay_idx, 2);
    zelvandp_destroy_scene(nullptr, scene, true);
}

// Independent values: timings worked out by hand, and the same formula evaluated apart.
struct ModeCase {
    // The requested width, height and refresh rate; the fields after them are what the calculation
    // has to return.
    int h, v, r;
    // In kHz, as in drm_mode_modeinfo.
    uint32_t clock;
    // The rate the timing really reaches, rounded, which may differ from the request: 23750 kHz
    // over 800 x 500 pixels is 59.4 Hz, so 640x480 at 60 reports 59.
    int hsync_start, hsync_end, htotal, vsync_start, vsync_end, vtotal, vrefresh;
};

TEST(CalculateMode, CvtStyleTimings)
{
    // The rows follow one pattern. Horizontal sync ends halfway through the blanking and lasts 8%
    // of the line, rounded down: for 1920 the blanking is 640, so sync ends at 1920 + 320 = 2240
    // and starts 204 earlier, at 2036. Vertical sync starts three lines after the picture, and its
    // length depends on the aspect ratio: 4 lines for 4:3, 5 for 16:9, 10 for a ratio that is not
    // recognised.
    const ModeCase cases[] = {
        {1920, 1080, 60, 172000, 2036, 2240, 2560, 1083, 1088, 1120, 60},
        {640, 480, 60, 23750, 656, 720, 800, 483, 487, 500, 59},
        {3840, 2160, 30, 337750, 4071, 4480, 5120, 2163, 2168, 2200, 30},
        {1280, 1024, 60, 108000, 1353, 1488, 1696, 1027, 1034, 1063, 60}, // 5:4, sync 7
        {1920, 1200, 60, 193250, 2049, 2256, 2592, 1203, 1209, 1245, 60}, // 16:10, sync 6
        {1280, 768, 60, 79500, 1339, 1472, 1664, 771, 778, 798, 60},      // 15:9, sync 7
        {1000, 700, 60, 56000, 1041, 1144, 1288, 703, 713, 727, 60},      // other: sync 10
    };
    for (const ModeCase &c : cases) {
        vesk_backend_modelist *list = kms_calculate_mode(nullptr, c.h, c.v, c.r);
        ASSERT_NE(list, nullptr) << c.h << "x" << c.v;
        ASSERT_EQ(list->n_modes, 1);
        const drm_mode_modeinfo &m = *list->modes[0].mode;
        // The mode's name carries the requested rate, not the reached one: "640x480-60" although
        // vrefresh is 59.
        const std::string name = std::to_string(c.h) + "x" + std::to_string(c.v) + "-" +
                                 std::to_string(c.r);
        EXPECT_EQ(m.clock, c.clock) << name;
        EXPECT_EQ(m.hdisplay, c.h) << name;
        EXPECT_EQ(m.hsync_start, c.hsync_start) << name;
        EXPECT_EQ(m.hsync_end, c.hsync_end) << name;
        EXPECT_EQ(m.htotal, c.htotal) << name;
        EXPECT_EQ(m.hskew, 0) << name;
        EXPECT_EQ(m.vdisplay, c.v) << name;
        EXPECT_EQ(m.vsync_start, c.vsync_start) << name;
        EXPECT_EQ(m.vsync_end, c.vsync_end) << name;
        EXPECT_EQ(m.vtotal, c.vtotal) << name;
        EXPECT_EQ(m.vscan, 0) << name;
        EXPECT_EQ(m.vrefresh, uint32_t(c.vrefresh)) << name;
        EXPECT_EQ(m.flags, uint32_t{DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC}) << name;
        // Pins the number as well as the names: negative horizontal sync is 2 and positive
        // vertical sync is 4.
        EXPECT_EQ(m.flags, 6u);
        EXPECT_EQ(m.type, 0u) << name;
        EXPECT_STREQ(m.name, name.c_str());
        EXPECT_EQ(list->modes[0].xres, c.h);
        EXPECT_EQ(list->modes[0].yres, c.v);
        EXPECT_EQ(list->modes[0].refresh, c.vrefresh);
        // m refers to a mode inside the list, so the list is freed only after the last comparison.
        vesk_modelist_free(list);
    }
}

TEST(CalculateMode, InputsWithoutAValidTimingAreRefused)
{
    CaptureStderr();
    // A refresh of zero has a message of its own, without the size; the other refused inputs share
    // the one checked below.
    EXPECT_EQ(kms_calculate_mode(nullptr, 1920, 1080, 0), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "mode calculate failed, refresh = 0\n");
    struct Case {
        int h, v, r;
    };
    // A line period of zero or less, no size, sizes past the 16-bit fields.
    for (const Case c : {Case{100, 100, 2000}, Case{1920, 1080, 1819}, Case{0, 1080, 60},
                         Case{1920, -1, 60}, Case{70000, 10, 60}, Case{60000, 40000, 60},
                         Case{1920, 1080, -60}}) {
        CaptureStderr();
        EXPECT_EQ(kms_calculate_mode(nullptr, c.h, c.v, c.r), nullptr) << c.h << "x" << c.v << "@"
                                                                        << c.r;
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err, "mode calculate failed, " + std::to_string(c.h) + "x" +
                           std::to_string(c.v) + "@" + std::to_string(c.r) +
                           " has no valid timing\n");
    }
}

} // namespace
