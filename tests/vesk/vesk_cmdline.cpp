// The scene player's command line: parsing into the one configuration, defaults,
// validation, the configuration print-out and the -l listing.
#include "vesk_cmdline.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

#include "image_parser.h"
#include "zelvandp_pixel_format.h"

// Static storage starts this all zero, and a zero or null field is read as not given, which is
// what fill_config_defaults and the later size and format tests look for. Gamma starts as auto,
// whose value is 0. parse_command_line does not reset the record, so values from an earlier call
// stay unless the new command line sets them again.
config_t config;

namespace
{

constexpr char kVersionDate[] = "2018-5-16";
// The command mounts debugfs at the directory that kDebugfsMountPoint names, so the two strings
// must change together: find_register_folder looks under that directory once the command has
// succeeded.
constexpr char kDebugfsMountCommand[] = "mount -t debugfs nodev /sys/kernel/debug";
constexpr char kDebugfsMountPoint[] = "/sys/kernel/debug";
constexpr char kRegisterFolder[] = "zelvandp/reg";

// Codes of the options that have no short letter.
enum : int {
    // Starting at 256 keeps these codes above every value of an unsigned char, so a long-only
    // option cannot be mistaken for a short letter in number_option or in the switch.
    OPT_SIMPLE = 256,
    OPT_PRELOAD,
    OPT_CALCULATE_MODE,
    OPT_DISPLAY,
    OPT_LOOP,
    OPT_OFFLINE,
    OPT_KEYBOARD,
};

// A long name that returns a short letter takes the same branch of parse_command_line as that
// letter, so its argument rule here has to agree with the colon in kShortOptions. The entry of
// nulls and zeros ends the table for getopt_long.
const option kOptions[] = {
    {"simple", no_argument, nullptr, OPT_SIMPLE},
    {"preload", no_argument, nullptr, OPT_PRELOAD},
    {"calculate-mode", no_argument, nullptr, OPT_CALCULATE_MODE},
    {"list", no_argument, nullptr, 'l'},
    {"width", required_argument, nullptr, 'w'},
    {"height", required_argument, nullptr, 'h'},
    {"backend", required_argument, nullptr, 'b'},
    {"importer", required_argument, nullptr, 'i'},
    {"exporter", required_argument, nullptr, 'e'},
    {"config", required_argument, nullptr, 'c'},
    {"refresh", required_argument, nullptr, 'r'},
    {"sleep", required_argument, nullptr, 's'},
    {"dump", required_argument, nullptr, 'd'},
    {"display", required_argument, nullptr, OPT_DISPLAY},
    {"poweroff", no_argument, nullptr, 'p'},
    {"loop", no_argument, nullptr, OPT_LOOP},
    {"help", no_argument, nullptr, '?'},
    {"gamma", required_argument, nullptr, 'g'},
    {"format", required_argument, nullptr, 'f'},
    {"registers", no_argument, nullptr, 'R'},
    {"dump_width", required_argument, nullptr, 'W'},
    {"dump_height", required_argument, nullptr, 'H'},
    {"offline", no_argument, nullptr, OPT_OFFLINE},
    {"version", no_argument, nullptr, 'v'},
    {"keyboard", optional_argument, nullptr, OPT_KEYBOARD},
    {nullptr, 0, nullptr, 0},
};
// A colon after a letter means that it takes an argument. -k needs a device path while --keyboard
// may stand alone, which is why they have separate codes. -n has no long name.
constexpr char kShortOptions[] = "lw:h:b:i:e:c:r:s:d:p?g:f:RW:H:vk:n:";

// A whole decimal number within [min, max] into `out`; false (after a message) for
// anything else, so that "12abc", "" or a value past int never passes as a number.
bool parse_number(const char *text, const char *what, int min, int max, int *out)
{
    // strtol reports overflow through errno and does not clear it on success, so an older error
    // left there would reject a good number.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // For a range of 0 to 16384, "1280" is stored, "20000" fails the range test, and "0x500" fails
    // the end test because base 10 stops at the x. An empty text leaves end equal to text. On a
    // refusal the output keeps its old value.
    if (errno || end == text || *end != '\0' || value < min || value > max) {
        std::fprintf(stderr, "Invalid %s '%s': a whole number from %d to %d is needed\n", what,
                     text, min, max);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Display sizes fit a mode's 16-bit fields; refresh rates a real display's.
constexpr int kMaxSize = 16384;
constexpr int kMaxRefresh = 1000;

// One row describes an option whose argument is a plain number: its getopt code, the name for the
// error message, the inclusive range and the field it fills. A new row also needs an entry with a
// required argument in the option tables, since parse_number reads its text without a null check.
struct NumberOption {
    int code;
    const char *what;
    int min;
    int max;
    // A pointer to member, so the table names a field without being tied to an object;
    // parse_command_line applies it to config.
    int config_t::*field;
};
// The display stops at 1 because a run has two display records, indexed 0 and 1.
const NumberOption kNumberOptions[] = {
    {'w', "width", 0, kMaxSize, &config_t::width},
    {'h', "height", 0, kMaxSize, &config_t::height},
    {'r', "refresh", 0, kMaxRefresh, &config_t::refresh},
    {'s', "sleep", 0, INT_MAX, &config_t::delay},
    {'W', "dump width", 0, kMaxSize, &config_t::dump_width},
    {'H', "dump height", 0, kMaxSize, &config_t::dump_height},
    {OPT_DISPLAY, "display", 0, 1, &config_t::display},
};

// Null tells parse_command_line that the code is not a numeric option and belongs to its switch.
const NumberOption *number_option(int code)
{
    for (const NumberOption &o : kNumberOptions)
        if (o.code == code)
            return &o;
    return nullptr;
}

const char *yes_no(int value)
{
    return value ? "Yes" : "No";
}

// -p without --simple or -c needs no scene. validate_config then skips the checks on images,
// importer, exporter and dumping, but still looks up the backend.
bool is_power_off_only()
{
    return !config.simple_enable && !config.config && config.poweroff;
}

// Register dumping needs debugfs and the driver's register folder; without them the
// run goes on without it.
void find_register_folder()
{
    // Dumping is switched off first and comes back on only once a mount point is known, so each
    // early return lets the run continue without it.
    config.reg_enable = 0;
    std::FILE *mounts = std::fopen("/proc/mounts", "r");
    if (!mounts) {
        std::printf("debugfs could not be mounted\n");
        return;
    }
    char mount_point[255] = {};
    char line[256];
    bool found = false;
    // From "debugfs /sys/kernel/debug debugfs rw" this takes the second word. strstr has to pick
    // the line, because sscanf already counts 1 when that word is read, whether or not the word
    // after it matches. The width of 254 leaves one byte of the array for the terminator, and the
    // first match ends the loop.
    while (!found && std::fgets(line, sizeof(line), mounts))
        found = std::strstr(line, "debugfs") &&
                std::sscanf(line, "%*s %254s debugfs", mount_point) == 1;
    std::fclose(mounts);
    if (!found) {
        // Reached when the mount list shows no debugfs. A nonzero result covers both a failed
        // mount and a shell that could not be started.
        if (std::system(kDebugfsMountCommand) != 0) {
            std::printf("Mounting debugfs failed!\n");
            return;
        }
        std::snprintf(mount_point, sizeof(mount_point), "%s", kDebugfsMountPoint);
    }
    config.reg_enable = 1;
    char folder[512];
    std::snprintf(folder, sizeof(folder), "%s/%s", mount_point, kRegisterFolder);
    struct stat st{};
    // lstat does not follow symbolic links, so a link at /sys/kernel/debug/zelvandp/reg does not
    // count as the folder; a real directory does.
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("no register file folder is found.\n");
        config.reg_enable = 0;
    }
}

} // namespace

// Goes through the options first and the image files after them. A bad option sets the status but
// does not stop the loop, so later mistakes on the same command line are reported too. Options are
// accepted one by one here; whether they fit together is checked by validate_config.
int parse_command_line(int argc, char **argv)
{
    int status = 0;
    optind = 0; // a full rescan, also for a second command line in one process
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
        if (const NumberOption *n = number_option(c)) {
            if (!parse_number(optarg, n->what, n->min, n->max, &(config.*(n->field))))
                status = 1;
            continue;
        }
        switch (c) {
        case OPT_SIMPLE:
            config.simple_enable = 1;
            break;
        case OPT_PRELOAD:
            config.preload = 1;
            break;
        case OPT_CALCULATE_MODE:
            config.calculate_mode = 1;
            break;
        case OPT_LOOP:
            config.loop = 1;
            break;
        case OPT_OFFLINE:
            config.offline = 1;
            break;
        case 'l':
            status = 2;
            break;
        case 'b':
            config.backend = optarg;
            break;
        case 'i':
            config.importer = optarg;
            break;
        case 'e':
            config.exporter = optarg;
            break;
        case 'c':
            config.config = optarg;
            break;
        case 'd':
            config.dump_path = optarg;
            break;
        case 'n':
            config.dpu_number = optarg;
            break;
        case 'p':
            config.poweroff = 1;
            break;
        case 'R':
            config.reg_enable = 1;
            break;
        case 'f':
            config.format = zelvandp_pixel_format_str_to_value(optarg);
            break;
        case 'g':
            if (vesk_backend_parse_gamma(optarg, &config.gamma) != 0) {
                std::fprintf(stderr, "Failed to parse gamma '%s'\n", optarg);
                status = 1;
            }
            break;
        case 'k':
            config.keyboard_node = optarg;
            break;
        case OPT_KEYBOARD:
            // optarg is null for a bare --keyboard. An optional argument is taken only from the
            // same word: --keyboard=/dev/input/event3 selects that node, while after "--keyboard
            // /dev/input/event3" the path is left over as an image file.
            config.keyboard_node = optarg ? optarg : VESK_DEFAULT_KEYBOARD;
            break;
        case 'v':
            print_version(argv[0]);
            status = 1;
            break;
        // getopt_long also returns '?' for an unknown option or a missing argument, so those print
        // the usage and end with status 1 just as -? and --help do.
        case '?':
            print_usage(argv[0]);
            status = 1;
            break;
        default:
            std::printf("Parsing error %d\n", c);
            status = 1;
            break;
        }
    }
    if (status != 0)
        return status;
    // GNU getopt_long moves words that are not options behind the options, so the image files end
    // up from optind on, wherever they were typed. With argc 5 and optind 3 there are two.
    if (optind < argc) {
        const int n = argc - optind;
        auto **images = static_cast<char **>(std::malloc(sizeof(char *) * n));
        if (!images) {
            std::printf("Command line argument parsing failed due to low memory!\n");
            return 1;
        }
        for (int i = 0; i < n; i++)
            images[i] = argv[optind + i];
        // The old array is released only after the new one is complete, so a failed allocation
        // leaves the images and their count matching. On a first call the pointer is null, which
        // free accepts. The strings belong to argv and are not freed.
        std::free(config.images);
        config.images = images;
        config.n_images = n;
    } else if (config.simple_enable) {
        std::printf("Simple mode selected but no image files passed!\n");
        return 1;
    }
    return 0;
}

// Has to run before validate_config and dump_config, which pass these strings to name lookups and
// to %s. The configuration file, dump path and keyboard node get no default, because null there
// means that the feature is not in use.
void fill_config_defaults()
{
    if (!config.backend)
        config.backend = VESK_DEFAULT_BACKEND;
    if (!config.importer)
        config.importer = VESK_DEFAULT_IMAGE_MODULE;
    if (!config.exporter)
        config.exporter = VESK_DEFAULT_IMAGE_MODULE;
    if (!config.dpu_number)
        config.dpu_number = VESK_DEFAULT_DPU;
}

void print_version(const char *argv0)
{
    std::printf("%s %s\n", argv0, kVersionDate);
}

// Lines that quote a default are printed on their own between the fixed tables, so that they take
// the text from the same constants that fill_config_defaults uses.
void print_usage(const char *argv0)
{
    std::printf("Usage: %s [OPTION]... -w <width> -h <height> -c <config>\n", argv0);
    std::printf("   or: %s [OPTION]... --simple [FILE]...\n", argv0);
    static const char *const kIntro[] = {
        "",
        "Load and display scenes using the ZelvanDP DDK",
        "",
        " -l, --list \t\t List system information including avaiable image",
        " \t\t\t  modules and available backends.",
        " -w, --width \t\t Horizontal resolution to use",
        " -h, --height \t\t Vertical resolution to use",
        " -r, --refresh \t\t Display refresh rate to use",
        " --offline \t\t Offline composition(Virtual-display) mode",
    };
    for (const char *line : kIntro)
        std::printf("%s\n", line);
    std::printf(" -b, --backend \t\t String of backend to use (found with the -l command). "
                "Default = %s\n",
                VESK_DEFAULT_BACKEND);
    std::printf(" -i, --importer \t (--simple only) String of image module to use for importing "
                "(found with the -l command). Default = %s\n",
                VESK_DEFAULT_IMAGE_MODULE);
    static const char *const kFiles[] = {
        " -c, --config \t\t Configuration file to use",
        " -s, --sleep \t\t Delay, in seconds, between each frame (when not dumping). Default = 0",
        " -d, --dump \t\t Directory to dump each composed scene into as an image",
        " -W, --dump_width \t Dump buffer width, Default is display width",
        " -H, --dump_height \t Dump buffer heigth, Default is display height",
    };
    for (const char *line : kFiles)
        std::printf("%s\n", line);
    std::printf(" -e, --exporter \t (--dump only) String of image module to use for dumping "
                "(found with the -l command). Default = %s\n",
                VESK_DEFAULT_IMAGE_MODULE);
    static const char *const kRest[] = {
        " -p, --poweroff \t Power off the display before exiting (can be used on its own to "
        "force the display off)",
        " -g, --gamma \t\t Gamma correction to apply ('auto' or 'none' - defaults to 'auto' which "
        "will attempt to match the output)",
        " -f, --format \t\t Pixel format fourcc to use for importing images. Only valid in "
        "'simple' mode and for image",
        " \t\t\t  formats which don't include pixel format information",
        " -R, --registers \t Register values are stored into register_f<num>.dat after posting, "
        "<num> is the frame number.",
        " -k, --keyboard \t\t Keyboard event node, default is /dev/input/event0",
        " --loop \t\t Loop the scenes forever (it's recommended to use --preload when using this "
        "option for full-speed refresh)",
        " --display \t\t Specify which display to use, defaults to zero",
        " --preload \t\t Enable pre-loading of all image files into memory",
        " --simple \t\t Do not use a configuration file. Generate scene from",
        " --calculate-mode \t\t Calculate drm mode for the requested resolution and refresh rate",
        " \t\t\t  all images passed on the command line.",
        " -v, --version \t\t List version number.",
        " -?, --help \t\t Print this message",
    };
    for (const char *line : kRest)
        std::printf("%s\n", line);
}

vesk_backend_interface *main_backend_find(const char *name)
{
    vesk_backend_module_list *list = vesk_backend_get_module_list();
    // A null name or a null list ends the loop before its first round, so both give null. Letter
    // case counts in the comparison.
    for (int i = 0; name && list && i < list->n_backends; i++)
        if (std::strcmp(list->backends[i]->name, name) == 0)
            return list->backends[i];
    return nullptr;
}

// Checks how the options fit together, after the defaults are filled in. Both lambdas share ok by
// reference and nothing sets it back to true, so one failed check decides the result while the
// others still run.
int validate_config()
{
    bool ok = true;
    // Each check prints its message; any failure fails the whole.
    auto check = [&ok](bool good, const char *message) {
        if (!good) {
            std::printf("%s\n", message);
            ok = false;
        }
    };
    // Puts the name between a kind and a tail: "Backend", "X" and " could not be found" print as
    // "Error: Backend X could not be found". The tail brings its own leading space.
    auto check_name = [&ok](bool good, const char *what, const char *name, const char *tail) {
        if (!good) {
            std::printf("Error: %s %s%s\n", what, name, tail);
            ok = false;
        }
    };
    if (!is_power_off_only()) {
        check(!config.offline || config.dump_path,
              "Error: --offline can only be used when using the --dump option.");
        if (config.simple_enable) {
            check(!config.config, "Error: Simple mode enabled, but config file passed");
            check(config.n_images > 0, "Error: Simple mode enabled but not image files passed");
            // The type serves two checks: the name must be known, and a forced pixel format is
            // accepted only together with the AFBC importer.
            const int importer = image_parser_name_to_type(config.importer);
            check_name(importer != IMAGE_PARSER_TYPE_UNKNOWN, "Image importer", config.importer,
                       " could not be found");
            check_name(!config.format || importer == IMAGE_PARSER_TYPE_AFBC,
                       "Format option is not supported for importer", config.importer, "");
        } else {
            check(config.n_images == 0,
                  "Error: Image files can only be passed when using the --simple option");
            check(!config.format, "Error: Format can only be passed when using the --simple option");
        }
        if (config.dump_path)
            check_name(image_parser_name_to_type(config.exporter) != IMAGE_PARSER_TYPE_UNKNOWN,
                       "Image exporter", config.exporter, " could not be found");
    }
    vesk_backend_interface *backend = main_backend_find(config.backend);
    check_name(backend != nullptr, "Backend", config.backend, " could not be found");
    // A missing register folder clears reg_enable without failing the validation, so that field is
    // final only after this call. Code that acts on it, such as dump_config, has to come later.
    if (backend && config.reg_enable)
        find_register_folder();
    return ok ? 0 : -1;
}

void dump_config()
{
    std::printf("Requested Configuration:\n");
    std::printf("Width:      \t%d\n", config.width);
    std::printf("Height:     \t%d\n", config.height);
    if (config.refresh > 0)
        std::printf("Refresh \t%d\n", config.refresh);
    if (config.offline)
        std::printf("Offline \t%s\n", "Yes");
    std::printf("Backend:    \t%s\n", config.backend);
    std::printf("Frame-Sleep \t%ds\n", config.delay);
    std::printf("Display:    \t%d\n", config.display);
    std::printf("Poweroff:   \t%s\n", yes_no(config.poweroff));
    std::printf("Loop:       \t%s\n", yes_no(config.loop));
    std::printf("Gamma:      \t%s\n", vesk_backend_gamma_string(config.gamma));
    if (config.format) {
        // A fourcc has four characters, so eight zeroed bytes hold the name and its terminator.
        char name[8] = {};
        zelvandp_pixel_format_value_to_str(config.format, name, sizeof(name));
        std::printf("Format:     \t%s\n", name);
    }
    if (config.dump_path) {
        std::printf("Using Image Exporter: %s\n", config.exporter);
        std::printf("Dump path: \t%s\n", config.dump_path);
        // Shows the size as given, so 0x0 means that neither option was used; the size a dump
        // really gets comes from vesk_display_ctrl_set_dump_size.
        std::printf("Dump Size: %dx%d\n", config.dump_width, config.dump_height);
    }
    if (config.preload)
        std::printf("Pre-loading enabled\n");
    if (config.reg_enable)
        std::printf("Register-dumping enabled\n");
    if (config.simple_enable) {
        std::printf("\nSimple Mode enabled\n");
        std::printf("Using image importer: %s\n", config.importer);
        std::printf("Using images:\n");
        for (int i = 0; i < config.n_images; i++)
            std::printf("  %s\n", config.images[i]);
    } else if (config.config) {
        std::printf("\nNormal Mode enabled\n");
        std::printf("Using configuration file: %s\n", config.config);
    } else {
        std::printf("\nRunning without scene configuration\n");
    }
}

// Prints the names first, then opens each backend for one round of the loop to ask for its
// displays and modes. The list is used without a null check, so the caller must pass a list that
// was really built.
void dump_info(vesk_backend_module_list *module_list)
{
    constexpr char kRule[] = "******************";
    std::printf("%s\n", kRule);
    std::printf("Information dump:\n");
    std::printf("Available backends:\n");
    for (int i = 0; i < module_list->n_backends; i++)
        std::printf("%s\n", module_list->backends[i]->name);
    for (int i = 0; i < module_list->n_backends; i++) {
        vesk_backend_interface *backend = module_list->backends[i];
        vesk_backend_context *ctx = backend->init_backend();
        // A backend that does not start ends the whole listing, and those after it are not tried.
        // Earlier ones were already destroyed at the end of their rounds, so no context stays
        // open.
        if (!ctx) {
            std::printf("Couldn't initialize %s backend to get mode list\n", backend->name);
            std::printf("%s\n", kRule);
            return;
        }
        const int n_displays = backend->num_displays(ctx);
        std::printf("\n\nNumber of Displays (%s): %d\n", backend->name, n_displays);
        for (int d = 0; d < n_displays; d++) {
            vesk_backend_modelist *list = backend->get_modelist(ctx, d);
            if (!list) {
                std::printf("Couldn't get mode list for Display %d\n", d);
                // Leaves only the loop over displays, so destroy_backend below still runs.
                break;
            }
            // An empty list means that nothing is connected and is not an error. The list object
            // exists in both cases and is released below.
            if (list->n_modes > 0) {
                std::printf("\tDisplay %d: CONNECTED\n", d);
                std::printf("\t  Support Modes:\n");
                std::printf("\t\tWidth\t Height\t Refresh\n");
                for (int m = 0; m < list->n_modes; m++)
                    std::printf("\t\t%d\t %d\t %d\n", list->modes[m].xres, list->modes[m].yres,
                                list->modes[m].refresh);
                std::printf("\n");
            } else {
                std::printf("\tDisplay %d: DISCONNECTED\n", d);
            }
            backend->destroy_modelist(ctx, list);
        }
        backend->destroy_backend(ctx);
    }
    std::printf("%s\n", kRule);
}

void vesk_display_ctrl_set_dump_size(zelvandp_display_ctrl *ctrl)
{
    // One size alone is ignored: -W 1280 without -H on a 1920x1080 display gives a dump of
    // 1920x1080. The display's size must therefore be set in the record before the call.
    const bool given = config.dump_width && config.dump_height;
    ctrl->dump_width = given ? config.dump_width : ctrl->display_info.width;
    ctrl->dump_height = given ? config.dump_height : ctrl->display_info.height;
}
