// Board descriptions of the simulated board: what hardware a run has.
//
// A board is a JSON file (sim/boards/*.json, format in sim/README.md). The
// launcher loads it once; the kernel and its drivers read the parsed form
// below and never the JSON itself. Loading is strict: an unknown key, a value
// of the wrong type or an inconsistent field is an error naming the file and
// the key, so a typo never silently leaves a feature at its default.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::board
{

struct BoardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Firmware { Acpi, DeviceTree };

// A display mode with the fields of struct drm_mode_modeinfo.
struct Mode {
    std::string name; // "1920x1080"
    uint32_t clock_khz = 0;
    uint16_t hdisplay = 0, hsync_start = 0, hsync_end = 0, htotal = 0, hskew = 0;
    uint16_t vdisplay = 0, vsync_start = 0, vsync_end = 0, vtotal = 0, vscan = 0;
    uint32_t vrefresh = 0;
    uint32_t flags = 0; // DRM_MODE_FLAG_*
    bool preferred = false;
};

// A driver-private DRM property (standard properties are the driver's own).
struct Property {
    enum class Type { Range, SignedRange, Enum, Bitmask, Blob, Object };
    std::string name;
    Type type = Type::Range;
    int64_t min = 0, max = 0;                              // ranges
    std::vector<std::pair<std::string, uint64_t>> entries; // enum and bitmask (name, value)
    uint64_t value = 0;                                    // initial value
    bool immutable = false;
    bool atomic = false; // visible to atomic clients only
};

// Formats a plane scans out with the modifiers allowed for them.
struct FormatGroup {
    std::vector<uint32_t> formats;   // DRM fourccs
    std::vector<uint64_t> modifiers; // DRM format modifiers
};

struct Plane {
    enum class Type { Overlay = 0, Primary = 1, Cursor = 2 }; // the "type" property values
    Type type = Type::Overlay;
    uint32_t possible_crtcs = 0; // bit n: CRTC n
    std::vector<FormatGroup> format_groups;
    std::vector<Property> properties;

    std::vector<uint32_t> formats() const;   // every format once, in first-seen order
    std::vector<uint64_t> modifiers() const; // every modifier once, in first-seen order
};

struct Crtc {
    std::vector<Property> properties;
};

struct Connector {
    std::string type = "HDMI-A"; // DRM connector type name
    int crtc = 0;                // the CRTC it is wired to
    bool connected = true;
    uint32_t width_mm = 0, height_mm = 0;
    std::vector<Mode> modes;   // preferred first unless marked
    std::vector<uint8_t> edid; // given in the file or generated from the modes
    std::vector<Property> properties;
};

struct Writeback {
    int crtc = 0;
    std::vector<uint32_t> formats;
    std::vector<Property> properties;
};

// The display processor and its kernel driver.
struct Display {
    uint32_t product = 0; // core_id bits 31..16
    uint32_t core_id = 0;
    uint32_t config_id = 0;
    uint64_t aclk_hz = 0;
    std::string acpi_hid = "QEVH5010"; // ACPI boards
    unsigned acpi_uid = 0;
    std::string dt_node;       // device-tree boards: "/soc/disp-controller@14010000"
    std::string dt_compatible; // device-tree "compatible"
    std::string dt_alias = "zelvandp0";
    std::string driver = "zelvan_dp";         // platform driver and DRM driver name
    std::string module_file = "zelvan-dp.ko"; // what insmod loads it from
    bool iommu = true;
    unsigned autosuspend_delay_ms = 100;
    unsigned zpos_max = 0; // highest zpos; 0: the number of planes - 1
    std::vector<Crtc> crtcs;
    std::vector<Plane> planes;
    std::vector<Connector> connectors;
    std::vector<Writeback> writebacks;

    // Name of the platform device, which is also the DRM bus id:
    // "QEVH5010:00" on ACPI boards, "14010000.disp-controller" on device-tree boards.
    std::string device_name(Firmware fw) const;
};

struct Aeu {
    bool present = false;
    std::string name = "zelvan-aeu"; // video4linux "name"
    std::string module = "zelvan_aeu";
    std::string module_file = "zelvan-aeu.ko";
    std::string acpi_hid = "QEVH5020";
    std::string dt_node = "/soc/aeu@14100000";
    std::string dt_compatible;
    bool iommu = true;
    unsigned autosuspend_delay_ms = 100;

    // Name of its platform device: "QEVH5020:00" or "14100000.aeu".
    std::string device_name(Firmware fw) const;
};

struct Board {
    std::string name;
    std::string path; // file it came from ("" when parsed from text)
    Firmware firmware = Firmware::Acpi;
    Display display;
    std::vector<std::string> heaps; // "linux,cma", "system", "system-uncached"
    Aeu aeu;

    bool has_heap(std::string_view heap) const;
    std::string bus_id() const { return display.device_name(firmware); }
};

Board parse_board(std::string_view json_text, const std::string &origin = "<board>");
Board load_board(const std::string &path);

// "AR24" <-> DRM fourcc; throws BoardError on a name that is not four characters.
uint32_t fourcc(std::string_view name);
std::string fourcc_name(uint32_t code);

// "linear", "afbc(16x16,ytr,sparse)" or a number ("0x0800000000000011").
uint64_t parse_modifier(std::string_view text);

// A CEA/DMT timing by name ("1920x1080@60"), as the file may name modes.
std::optional<Mode> standard_mode(std::string_view name);

// A base-block EDID (128 bytes, version 1.4) describing the connector's modes.
std::vector<uint8_t> make_edid(const Connector &c, std::string_view monitor_name);

} // namespace sim::board
