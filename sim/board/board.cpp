#include "board.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <drm_fourcc.h>
#include <nlohmann/json.hpp>
#include <xf86drmMode.h>

namespace sim::board
{
namespace
{

using nlohmann::json;

// Walks the document keeping the key path for error messages.
class Reader
{
  public:
    Reader(const json &j, std::string where) : j_(j), where_(std::move(where)) {}

    [[noreturn]] void fail(const std::string &what) const
    {
        throw BoardError(where_ + ": " + what);
    }

    void only(std::initializer_list<std::string_view> keys) const
    {
        if (!j_.is_object())
            fail("must be an object");
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
                fail("unknown key \"" + it.key() + "\"");
    }
    bool has(const char *key) const { return j_.is_object() && j_.contains(key); }
    Reader at(const char *key) const
    {
        if (!has(key))
            fail(std::string("missing \"") + key + "\"");
        return Reader(j_.at(key), where_ + "." + key);
    }
    Reader at(size_t i) const { return Reader(j_.at(i), where_ + "[" + std::to_string(i) + "]"); }
    size_t size() const { return j_.size(); }
    const json &raw() const { return j_; }

    std::vector<Reader> array() const
    {
        if (!j_.is_array())
            fail("must be an array");
        std::vector<Reader> out;
        for (size_t i = 0; i < j_.size(); ++i)
            out.push_back(at(i));
        return out;
    }
    std::string str() const
    {
        if (!j_.is_string())
            fail("must be a string");
        return j_.get<std::string>();
    }
    bool boolean() const
    {
        if (!j_.is_boolean())
            fail("must be true or false");
        return j_.get<bool>();
    }
    // A number, or a string holding one in C notation ("0x71", "800000000").
    uint64_t unsigned_number(uint64_t max = UINT64_MAX) const
    {
        uint64_t v = 0;
        if (j_.is_number_unsigned())
            v = j_.get<uint64_t>();
        else if (j_.is_number_integer() && j_.get<int64_t>() >= 0)
            v = static_cast<uint64_t>(j_.get<int64_t>());
        else if (j_.is_string()) {
            const std::string s = j_.get<std::string>();
            size_t used = 0;
            try {
                v = std::stoull(s, &used, 0);
            } catch (const std::exception &) {
                used = 0;
            }
            if (s.empty() || used != s.size() || s[0] == '-')
                fail("\"" + s + "\" is not an unsigned number");
        } else
            fail("must be an unsigned number");
        if (v > max)
            fail("value " + std::to_string(v) + " is above " + std::to_string(max));
        return v;
    }
    int64_t signed_number() const
    {
        if (j_.is_number_integer())
            return j_.get<int64_t>();
        if (j_.is_number_unsigned() && j_.get<uint64_t>() <= INT64_MAX)
            return static_cast<int64_t>(j_.get<uint64_t>());
        if (j_.is_string()) {
            const std::string s = j_.get<std::string>();
            size_t used = 0;
            int64_t v = 0;
            try {
                v = std::stoll(s, &used, 0);
            } catch (const std::exception &) {
                used = 0;
            }
            if (s.empty() || used != s.size())
                fail("\"" + s + "\" is not a number");
            return v;
        }
        fail("must be a number");
    }

  private:
    const json &j_;
    std::string where_;
};

template <class T> void push_unique(std::vector<T> &v, T x)
{
    if (std::find(v.begin(), v.end(), x) == v.end())
        v.push_back(x);
}

std::vector<Property> read_properties(const Reader &r)
{
    std::vector<Property> out;
    for (const Reader &p : r.array()) {
        p.only({"name", "type", "min", "max", "values", "value", "immutable", "atomic"});
        Property prop;
        prop.name = p.at("name").str();
        if (prop.name.empty() || prop.name.size() >= DRM_PROP_NAME_LEN)
            p.fail("property name must have 1 to 31 characters");
        const std::string type = p.at("type").str();
        static constexpr std::array<std::pair<std::string_view, Property::Type>, 6> types{{
            {"range", Property::Type::Range},
            {"signed_range", Property::Type::SignedRange},
            {"enum", Property::Type::Enum},
            {"bitmask", Property::Type::Bitmask},
            {"blob", Property::Type::Blob},
            {"object", Property::Type::Object},
        }};
        auto t = std::find_if(types.begin(), types.end(), [&](auto &e) { return e.first == type; });
        if (t == types.end())
            p.fail("unknown property type \"" + type + "\"");
        prop.type = t->second;
        const bool ranged =
            prop.type == Property::Type::Range || prop.type == Property::Type::SignedRange;
        const bool listed =
            prop.type == Property::Type::Enum || prop.type == Property::Type::Bitmask;
        if (ranged) {
            prop.min = p.at("min").signed_number();
            prop.max = p.at("max").signed_number();
            if (prop.type == Property::Type::Range &&
                (prop.min < 0 && p.at("min").raw().is_number()))
                p.fail("an unsigned range cannot start below 0");
            if (prop.min > prop.max && prop.type == Property::Type::SignedRange)
                p.fail("min above max");
        } else if (p.has("min") || p.has("max"))
            p.fail("min and max belong to ranges");
        if (listed) {
            Reader values = p.at("values");
            if (!values.raw().is_object() || values.size() == 0)
                values.fail("must be an object of names to values");
            for (auto it = values.raw().begin(); it != values.raw().end(); ++it) {
                if (it.key().empty() || it.key().size() >= DRM_PROP_NAME_LEN)
                    values.fail("entry name must have 1 to 31 characters");
                uint64_t v = Reader(it.value(), "values." + it.key()).unsigned_number();
                if (prop.type == Property::Type::Bitmask && v >= 64)
                    values.fail("bitmask entry \"" + it.key() + "\" must be a bit number below 64");
                prop.entries.emplace_back(it.key(), v);
            }
        } else if (p.has("values"))
            p.fail("values belong to enums and bitmasks");
        if (p.has("value"))
            prop.value = prop.type == Property::Type::SignedRange
                             ? static_cast<uint64_t>(p.at("value").signed_number())
                             : p.at("value").unsigned_number();
        if (prop.type == Property::Type::Enum && !prop.entries.empty() && !p.has("value"))
            prop.value = prop.entries.front().second;
        if (prop.type == Property::Type::Enum &&
            std::none_of(prop.entries.begin(), prop.entries.end(),
                         [&](auto &e) { return e.second == prop.value; }))
            p.fail("value is not one of the enum's values");
        if (prop.type == Property::Type::Range && (prop.value < static_cast<uint64_t>(prop.min) ||
                                                   prop.value > static_cast<uint64_t>(prop.max)))
            p.fail("value outside min..max");
        if (prop.type == Property::Type::SignedRange &&
            (static_cast<int64_t>(prop.value) < prop.min ||
             static_cast<int64_t>(prop.value) > prop.max))
            p.fail("value outside min..max");
        prop.immutable = p.has("immutable") && p.at("immutable").boolean();
        prop.atomic = p.has("atomic") && p.at("atomic").boolean();
        for (const Property &q : out)
            if (q.name == prop.name)
                p.fail("property \"" + prop.name + "\" given twice");
        out.push_back(std::move(prop));
    }
    return out;
}

std::vector<uint32_t> read_formats(const Reader &r, const json &sets)
{
    std::vector<uint32_t> out;
    for (const Reader &f : r.array()) {
        const std::string name = f.str();
        if (!name.empty() && name[0] == '@') {
            if (!sets.contains(name.substr(1)))
                f.fail("no format set \"" + name.substr(1) + "\"");
            for (const Reader &g :
                 Reader(sets.at(name.substr(1)), "format_sets." + name.substr(1)).array())
                push_unique(out, fourcc(g.str()));
        } else {
            try {
                push_unique(out, fourcc(name));
            } catch (const BoardError &e) {
                f.fail(e.what());
            }
        }
    }
    return out;
}

Mode read_mode(const Reader &r)
{
    if (r.raw().is_string()) {
        auto m = standard_mode(r.str());
        if (!m)
            r.fail("no standard mode \"" + r.str() + "\"; give its timings");
        return *m;
    }
    r.only({"name", "clock", "hdisplay", "hsync_start", "hsync_end", "htotal", "hskew", "vdisplay",
            "vsync_start", "vsync_end", "vtotal", "vscan", "vrefresh", "flags", "preferred"});
    Mode m;
    auto u16 = [&](const char *k) {
        return static_cast<uint16_t>(r.at(k).unsigned_number(UINT16_MAX));
    };
    m.clock_khz = static_cast<uint32_t>(r.at("clock").unsigned_number(UINT32_MAX));
    m.hdisplay = u16("hdisplay");
    m.hsync_start = u16("hsync_start");
    m.hsync_end = u16("hsync_end");
    m.htotal = u16("htotal");
    m.hskew = r.has("hskew") ? u16("hskew") : 0;
    m.vdisplay = u16("vdisplay");
    m.vsync_start = u16("vsync_start");
    m.vsync_end = u16("vsync_end");
    m.vtotal = u16("vtotal");
    m.vscan = r.has("vscan") ? u16("vscan") : 0;
    if (!(m.hdisplay && m.hdisplay <= m.hsync_start && m.hsync_start <= m.hsync_end &&
          m.hsync_end <= m.htotal && m.vdisplay && m.vdisplay <= m.vsync_start &&
          m.vsync_start <= m.vsync_end && m.vsync_end <= m.vtotal && m.clock_khz))
        r.fail("inconsistent timings");
    const uint64_t total = uint64_t(m.htotal) * m.vtotal;
    m.vrefresh = r.has("vrefresh")
                     ? static_cast<uint32_t>(r.at("vrefresh").unsigned_number(1000))
                     : static_cast<uint32_t>((uint64_t(m.clock_khz) * 1000 + total / 2) / total);
    m.name = r.has("name") ? r.at("name").str()
                           : std::to_string(m.hdisplay) + "x" + std::to_string(m.vdisplay);
    if (m.name.size() >= DRM_DISPLAY_MODE_LEN)
        r.fail("mode name longer than 31 characters");
    if (r.has("flags")) {
        static constexpr std::array<std::pair<std::string_view, uint32_t>, 5> names{{
            {"phsync", DRM_MODE_FLAG_PHSYNC},
            {"nhsync", DRM_MODE_FLAG_NHSYNC},
            {"pvsync", DRM_MODE_FLAG_PVSYNC},
            {"nvsync", DRM_MODE_FLAG_NVSYNC},
            {"interlace", DRM_MODE_FLAG_INTERLACE},
        }};
        for (const Reader &f : r.at("flags").array()) {
            auto n = std::find_if(names.begin(), names.end(),
                                  [&](auto &e) { return e.first == f.str(); });
            if (n == names.end())
                f.fail("unknown mode flag \"" + f.str() + "\"");
            m.flags |= n->second;
        }
    }
    m.preferred = r.has("preferred") && r.at("preferred").boolean();
    return m;
}

std::vector<uint8_t> parse_hex(const Reader &r)
{
    std::string s;
    for (char c : r.str())
        if (!std::isspace(static_cast<unsigned char>(c)))
            s += c;
    if (s.size() % 2)
        r.fail("odd number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        auto nib = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            r.fail("not a hex digit: " + std::string(1, c));
        };
        out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    }
    return out;
}

uint32_t crtc_mask(const Reader &r, size_t n_crtcs)
{
    uint32_t mask = 0;
    for (const Reader &c : r.array()) {
        const uint64_t i = c.unsigned_number(31);
        if (i >= n_crtcs)
            c.fail("no CRTC " + std::to_string(i));
        mask |= 1u << i;
    }
    if (!mask)
        r.fail("must name at least one CRTC");
    return mask;
}

int crtc_index(const Reader &r, size_t n_crtcs)
{
    const uint64_t i = r.unsigned_number(31);
    if (i >= n_crtcs)
        r.fail("no CRTC " + std::to_string(i));
    return static_cast<int>(i);
}

void read_display(const Reader &r, Board &b)
{
    r.only({"product", "core_id", "config_id", "aclk_hz", "acpi", "devicetree", "driver",
            "module_file", "iommu", "autosuspend_delay_ms", "crtcs", "planes", "connectors",
            "writeback", "format_sets", "zpos_max"});
    Display &d = b.display;
    d.product = static_cast<uint32_t>(r.at("product").unsigned_number(0xffff));
    d.core_id = r.has("core_id")
                    ? static_cast<uint32_t>(r.at("core_id").unsigned_number(UINT32_MAX))
                    : d.product << 16;
    if (d.core_id >> 16 != d.product)
        r.at("core_id").fail("upper 16 bits must be the product");
    d.config_id = static_cast<uint32_t>(r.at("config_id").unsigned_number(UINT32_MAX));
    d.aclk_hz = r.at("aclk_hz").unsigned_number();
    if (!d.aclk_hz)
        r.at("aclk_hz").fail("must not be 0");
    if (b.firmware == Firmware::Acpi) {
        if (r.has("devicetree"))
            r.fail("\"devicetree\" on an ACPI board");
        if (r.has("acpi")) {
            Reader a = r.at("acpi");
            a.only({"hid", "uid"});
            if (a.has("hid"))
                d.acpi_hid = a.at("hid").str();
            if (a.has("uid"))
                d.acpi_uid = static_cast<unsigned>(a.at("uid").unsigned_number(99));
        }
    } else {
        if (r.has("acpi"))
            r.fail("\"acpi\" on a device-tree board");
        Reader t = r.at("devicetree");
        t.only({"node", "compatible", "alias"});
        d.dt_node = t.at("node").str();
        const auto slash = d.dt_node.rfind('/');
        const auto at = d.dt_node.find('@', slash == std::string::npos ? 0 : slash);
        if (d.dt_node.empty() || d.dt_node[0] != '/' || slash == std::string::npos ||
            at == std::string::npos || at == slash + 1 || at + 1 == d.dt_node.size())
            t.at("node").fail("must be an absolute node path ending in name@address");
        d.dt_compatible = t.at("compatible").str();
        if (t.has("alias"))
            d.dt_alias = t.at("alias").str();
    }
    if (r.has("driver"))
        d.driver = r.at("driver").str();
    if (r.has("module_file"))
        d.module_file = r.at("module_file").str();
    if (r.has("iommu"))
        d.iommu = r.at("iommu").boolean();
    if (r.has("autosuspend_delay_ms"))
        d.autosuspend_delay_ms =
            static_cast<unsigned>(r.at("autosuspend_delay_ms").unsigned_number(600000));
    if (r.has("zpos_max"))
        d.zpos_max = static_cast<unsigned>(r.at("zpos_max").unsigned_number(255));

    static const json no_sets = json::object();
    const json &sets = r.has("format_sets") ? r.at("format_sets").raw() : no_sets;
    if (!sets.is_object())
        r.at("format_sets").fail("must be an object of named format lists");

    for (const Reader &c : r.at("crtcs").array()) {
        c.only({"properties"});
        Crtc crtc;
        if (c.has("properties"))
            crtc.properties = read_properties(c.at("properties"));
        d.crtcs.push_back(std::move(crtc));
    }
    if (d.crtcs.empty() || d.crtcs.size() > 8)
        r.at("crtcs").fail("a display has 1 to 8 CRTCs");

    std::vector<int> primaries(d.crtcs.size(), 0);
    for (const Reader &p : r.at("planes").array()) {
        p.only({"type", "possible_crtcs", "formats", "properties"});
        Plane plane;
        const std::string type = p.at("type").str();
        if (type == "primary")
            plane.type = Plane::Type::Primary;
        else if (type == "overlay")
            plane.type = Plane::Type::Overlay;
        else if (type == "cursor")
            plane.type = Plane::Type::Cursor;
        else
            p.at("type").fail("must be primary, overlay or cursor");
        plane.possible_crtcs = crtc_mask(p.at("possible_crtcs"), d.crtcs.size());
        for (const Reader &g : p.at("formats").array()) {
            g.only({"formats", "modifiers"});
            FormatGroup group;
            group.formats = read_formats(g.at("formats"), sets);
            for (const Reader &m : g.at("modifiers").array()) {
                try {
                    push_unique(group.modifiers, parse_modifier(m.str()));
                } catch (const BoardError &e) {
                    m.fail(e.what());
                }
            }
            if (group.formats.empty() || group.modifiers.empty())
                g.fail("needs at least one format and one modifier");
            plane.format_groups.push_back(std::move(group));
        }
        if (plane.format_groups.empty())
            p.at("formats").fail("a plane needs formats");
        if (p.has("properties"))
            plane.properties = read_properties(p.at("properties"));
        if (plane.type == Plane::Type::Primary) {
            // A primary plane belongs to the lowest CRTC it may drive.
            for (size_t i = 0; i < d.crtcs.size(); ++i)
                if (plane.possible_crtcs & (1u << i)) {
                    if (primaries[i]++)
                        p.fail("CRTC " + std::to_string(i) + " already has a primary plane");
                    break;
                }
        }
        d.planes.push_back(std::move(plane));
    }
    for (size_t i = 0; i < primaries.size(); ++i)
        if (!primaries[i])
            r.at("planes").fail("CRTC " + std::to_string(i) + " has no primary plane");

    if (r.has("connectors"))
        for (const Reader &c : r.at("connectors").array()) {
            c.only({"type", "crtc", "connected", "width_mm", "height_mm", "modes", "edid",
                    "properties"});
            Connector con;
            if (c.has("type"))
                con.type = c.at("type").str();
            con.crtc = crtc_index(c.at("crtc"), d.crtcs.size());
            if (c.has("connected"))
                con.connected = c.at("connected").boolean();
            con.width_mm = c.has("width_mm")
                               ? static_cast<uint32_t>(c.at("width_mm").unsigned_number(2550))
                               : 520;
            con.height_mm = c.has("height_mm")
                                ? static_cast<uint32_t>(c.at("height_mm").unsigned_number(2550))
                                : 290;
            for (const Reader &m : c.at("modes").array())
                con.modes.push_back(read_mode(m));
            if (std::count_if(con.modes.begin(), con.modes.end(),
                              [](auto &m) { return m.preferred; }) > 1)
                c.at("modes").fail("more than one preferred mode");
            if (!con.modes.empty() && std::none_of(con.modes.begin(), con.modes.end(),
                                                   [](auto &m) { return m.preferred; }))
                con.modes.front().preferred = true;
            if (c.has("properties"))
                con.properties = read_properties(c.at("properties"));
            if (c.has("edid")) {
                con.edid = parse_hex(c.at("edid"));
                if (con.edid.size() < 128 || con.edid.size() % 128)
                    c.at("edid").fail("an EDID is a whole number of 128-byte blocks");
            } else
                con.edid = make_edid(con, "SIM " + con.type);
            d.connectors.push_back(std::move(con));
        }
    if (r.has("writeback"))
        for (const Reader &w : r.at("writeback").array()) {
            w.only({"crtc", "formats", "properties"});
            Writeback wb;
            wb.crtc = crtc_index(w.at("crtc"), d.crtcs.size());
            wb.formats = read_formats(w.at("formats"), sets);
            if (wb.formats.empty())
                w.at("formats").fail("a writeback connector needs formats");
            if (w.has("properties"))
                wb.properties = read_properties(w.at("properties"));
            for (const Writeback &o : d.writebacks)
                if (o.crtc == wb.crtc)
                    w.fail("CRTC " + std::to_string(wb.crtc) +
                           " already has a writeback connector");
            d.writebacks.push_back(std::move(wb));
        }
}

void read_aeu(const Reader &r, Board &b)
{
    r.only({"present", "name", "module", "module_file", "acpi_hid", "devicetree", "iommu",
            "autosuspend_delay_ms"});
    Aeu &a = b.aeu;
    a.present = r.at("present").boolean();
    if (r.has("name"))
        a.name = r.at("name").str();
    if (r.has("module"))
        a.module = r.at("module").str();
    if (r.has("module_file"))
        a.module_file = r.at("module_file").str();
    if (r.has("acpi_hid"))
        a.acpi_hid = r.at("acpi_hid").str();
    if (r.has("devicetree")) {
        Reader t = r.at("devicetree");
        t.only({"node", "compatible"});
        a.dt_node = t.at("node").str();
        a.dt_compatible = t.at("compatible").str();
    }
    if (r.has("iommu"))
        a.iommu = r.at("iommu").boolean();
    if (r.has("autosuspend_delay_ms"))
        a.autosuspend_delay_ms =
            static_cast<unsigned>(r.at("autosuspend_delay_ms").unsigned_number(600000));
}

} // namespace

std::vector<uint32_t> Plane::formats() const
{
    std::vector<uint32_t> out;
    for (const FormatGroup &g : format_groups)
        for (uint32_t f : g.formats)
            push_unique(out, f);
    return out;
}

std::vector<uint64_t> Plane::modifiers() const
{
    std::vector<uint64_t> out;
    for (const FormatGroup &g : format_groups)
        for (uint64_t m : g.modifiers)
            push_unique(out, m);
    return out;
}

namespace
{
// "/soc/disp-controller@14010000" -> "14010000.disp-controller"
std::string dt_device_name(const std::string &node)
{
    const std::string leaf = node.substr(node.rfind('/') + 1);
    const auto at = leaf.find('@');
    return at == std::string::npos ? leaf : leaf.substr(at + 1) + "." + leaf.substr(0, at);
}
} // namespace

std::string Display::device_name(Firmware fw) const
{
    if (fw == Firmware::Acpi) {
        char uid[8];
        std::snprintf(uid, sizeof uid, "%02u", acpi_uid);
        return acpi_hid + ":" + uid;
    }
    return dt_device_name(dt_node);
}

std::string Aeu::device_name(Firmware fw) const
{
    return fw == Firmware::Acpi ? acpi_hid + ":00" : dt_device_name(dt_node);
}

bool Board::has_heap(std::string_view heap) const
{
    return std::find(heaps.begin(), heaps.end(), heap) != heaps.end();
}

uint32_t fourcc(std::string_view name)
{
    if (name.size() != 4)
        throw BoardError("\"" + std::string(name) + "\" is not a four-character format code");
    return fourcc_code(name[0], name[1], name[2], name[3]);
}

std::string fourcc_name(uint32_t code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((code >> (8 * i)) & 0xff);
    return s;
}

uint64_t parse_modifier(std::string_view text)
{
    if (text == "linear")
        return DRM_FORMAT_MOD_LINEAR;
    if (text.substr(0, 5) == "afbc(" && text.back() == ')') {
        static constexpr std::array<std::pair<std::string_view, uint64_t>, 13> tokens{{
            {"16x16", AFBC_FORMAT_MOD_BLOCK_SIZE_16x16},
            {"32x8", AFBC_FORMAT_MOD_BLOCK_SIZE_32x8},
            {"64x4", AFBC_FORMAT_MOD_BLOCK_SIZE_64x4},
            {"32x8_64x4", AFBC_FORMAT_MOD_BLOCK_SIZE_32x8_64x4},
            {"ytr", AFBC_FORMAT_MOD_YTR},
            {"split", AFBC_FORMAT_MOD_SPLIT},
            {"sparse", AFBC_FORMAT_MOD_SPARSE},
            {"cbr", AFBC_FORMAT_MOD_CBR},
            {"tiled", AFBC_FORMAT_MOD_TILED},
            {"sc", AFBC_FORMAT_MOD_SC},
            {"db", AFBC_FORMAT_MOD_DB},
            {"bch", AFBC_FORMAT_MOD_BCH},
            {"usm", AFBC_FORMAT_MOD_USM},
        }};
        uint64_t bits = 0;
        bool block = false;
        std::string_view rest = text.substr(5, text.size() - 6);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view tok = rest.substr(0, comma);
            auto t =
                std::find_if(tokens.begin(), tokens.end(), [&](auto &e) { return e.first == tok; });
            if (t == tokens.end())
                throw BoardError("unknown AFBC modifier token \"" + std::string(tok) + "\"");
            if (t->second <= AFBC_FORMAT_MOD_BLOCK_SIZE_32x8_64x4) {
                if (block)
                    throw BoardError("two AFBC block sizes in \"" + std::string(text) + "\"");
                block = true;
            }
            bits |= t->second;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (!block)
            throw BoardError("AFBC modifier without a block size: \"" + std::string(text) + "\"");
        return DRM_FORMAT_MOD_ARM_AFBC(bits);
    }
    const std::string s(text);
    size_t used = 0;
    uint64_t v = 0;
    try {
        v = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
        used = 0;
    }
    if (s.empty() || used != s.size() || s[0] == '-')
        throw BoardError("\"" + s + "\" is not a format modifier");
    return v;
}

std::optional<Mode> standard_mode(std::string_view name)
{
    struct Row {
        std::string_view name;
        uint32_t clock;
        uint16_t h[4], v[4];
        uint32_t flags;
    };
    constexpr uint32_t P = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    constexpr uint32_t N = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
    static constexpr std::array<Row, 8> rows{{
        {"640x480@60", 25175, {640, 656, 752, 800}, {480, 490, 492, 525}, N},
        {"720x480@60", 27000, {720, 736, 798, 858}, {480, 489, 495, 525}, N},
        {"800x600@60", 40000, {800, 840, 968, 1056}, {600, 601, 605, 628}, P},
        {"1024x768@60", 65000, {1024, 1048, 1184, 1344}, {768, 771, 777, 806}, N},
        {"1280x720@60", 74250, {1280, 1390, 1430, 1650}, {720, 725, 730, 750}, P},
        {"1920x1080@30", 74250, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, P},
        {"1920x1080@60", 148500, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, P},
        {"3840x2160@30", 297000, {3840, 4016, 4104, 4400}, {2160, 2168, 2178, 2250}, P},
    }};
    for (const Row &r : rows)
        if (r.name == name) {
            Mode m;
            m.name = std::string(name.substr(0, name.find('@')));
            m.clock_khz = r.clock;
            m.hdisplay = r.h[0], m.hsync_start = r.h[1], m.hsync_end = r.h[2], m.htotal = r.h[3];
            m.vdisplay = r.v[0], m.vsync_start = r.v[1], m.vsync_end = r.v[2], m.vtotal = r.v[3];
            m.vrefresh =
                static_cast<uint32_t>(std::stoul(std::string(name.substr(name.find('@') + 1))));
            m.flags = r.flags;
            return m;
        }
    return std::nullopt;
}

std::vector<uint8_t> make_edid(const Connector &c, std::string_view monitor_name)
{
    std::vector<uint8_t> e(128, 0);
    static constexpr uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    // Manufacturer "ZLV": three 5-bit letters, big-endian.
    const uint16_t mfg = static_cast<uint16_t>(('Z' - '@') << 10 | ('L' - '@') << 5 | ('V' - '@'));
    e[8] = static_cast<uint8_t>(mfg >> 8);
    e[9] = static_cast<uint8_t>(mfg);
    e[10] = 0x01; // product code
    e[12] = 0x01; // serial
    e[16] = 1;    // week
    e[17] = 34;   // year 2024
    e[18] = 1;
    e[19] = 4;    // EDID 1.4
    e[20] = 0xa5; // digital, 8 bits per colour, DisplayPort-less HDMI-a
    e[21] = static_cast<uint8_t>(std::min<uint32_t>(255, (c.width_mm + 5) / 10));
    e[22] = static_cast<uint8_t>(std::min<uint32_t>(255, (c.height_mm + 5) / 10));
    e[23] = 120;  // gamma 2.20
    e[24] = 0x0a; // RGB 4:4:4, preferred timing is native
    // sRGB chromaticity: red 0.640,0.330 green 0.300,0.600 blue 0.150,0.060 white 0.3127,0.3290 (10
    // bits each)
    const uint16_t xy[8] = {655, 338, 307, 614, 154, 61, 320, 337};
    e[25] =
        static_cast<uint8_t>((xy[0] & 3) << 6 | (xy[1] & 3) << 4 | (xy[2] & 3) << 2 | (xy[3] & 3));
    e[26] =
        static_cast<uint8_t>((xy[4] & 3) << 6 | (xy[5] & 3) << 4 | (xy[6] & 3) << 2 | (xy[7] & 3));
    for (int i = 0; i < 8; ++i)
        e[27 + i] = static_cast<uint8_t>(xy[i] >> 2);
    for (const Mode &m : c.modes)
        if (m.hdisplay == 640 && m.vdisplay == 480 && m.vrefresh == 60)
            e[35] |= 0x20; // established 640x480@60
    for (int i = 0; i < 8; ++i)
        e[38 + 2 * i] = e[39 + 2 * i] = 0x01; // unused standard timings

    auto dtd = [&](uint8_t *d, const Mode &m) {
        const uint16_t clk = static_cast<uint16_t>(m.clock_khz / 10);
        const uint16_t hblank = m.htotal - m.hdisplay, vblank = m.vtotal - m.vdisplay;
        const uint16_t hso = m.hsync_start - m.hdisplay, hsw = m.hsync_end - m.hsync_start;
        const uint16_t vso = m.vsync_start - m.vdisplay, vsw = m.vsync_end - m.vsync_start;
        d[0] = static_cast<uint8_t>(clk), d[1] = static_cast<uint8_t>(clk >> 8);
        d[2] = static_cast<uint8_t>(m.hdisplay), d[3] = static_cast<uint8_t>(hblank);
        d[4] = static_cast<uint8_t>((m.hdisplay >> 8) << 4 | (hblank >> 8));
        d[5] = static_cast<uint8_t>(m.vdisplay), d[6] = static_cast<uint8_t>(vblank);
        d[7] = static_cast<uint8_t>((m.vdisplay >> 8) << 4 | (vblank >> 8));
        d[8] = static_cast<uint8_t>(hso), d[9] = static_cast<uint8_t>(hsw);
        d[10] = static_cast<uint8_t>((vso & 0xf) << 4 | (vsw & 0xf));
        d[11] =
            static_cast<uint8_t>((hso >> 8) << 6 | (hsw >> 8) << 4 | (vso >> 4) << 2 | (vsw >> 4));
        const uint32_t hmm = c.width_mm, vmm = c.height_mm;
        d[12] = static_cast<uint8_t>(hmm), d[13] = static_cast<uint8_t>(vmm);
        d[14] = static_cast<uint8_t>((hmm >> 8) << 4 | (vmm >> 8));
        d[17] = 0x18; // digital separate sync
        if (m.flags & DRM_MODE_FLAG_PHSYNC)
            d[17] |= 0x02;
        if (m.flags & DRM_MODE_FLAG_PVSYNC)
            d[17] |= 0x04;
        if (m.flags & DRM_MODE_FLAG_INTERLACE)
            d[17] |= 0x80;
    };
    std::vector<const Mode *> order;
    for (const Mode &m : c.modes)
        if (m.preferred)
            order.insert(order.begin(), &m);
        else
            order.push_back(&m);
    uint8_t *slot = &e[54];
    for (size_t i = 0; i < order.size() && i < 2; ++i, slot += 18)
        dtd(slot, *order[i]);
    // Range limits, then the monitor name, in the slots the timings left.
    uint32_t vmin = 0, vmax = 0, hmax = 0, clkmax = 0;
    for (const Mode &m : c.modes) {
        vmin = vmin ? std::min(vmin, m.vrefresh) : m.vrefresh;
        vmax = std::max(vmax, m.vrefresh);
        hmax = std::max<uint32_t>(hmax, m.clock_khz / m.htotal + 1);
        clkmax = std::max(clkmax, m.clock_khz);
    }
    if (slot < &e[126]) {
        slot[3] = 0xfd;
        slot[5] = static_cast<uint8_t>(std::max<uint32_t>(1, vmin > 1 ? vmin - 1 : 1));
        slot[6] = static_cast<uint8_t>(std::min<uint32_t>(255, vmax + 1));
        slot[7] = 1;
        slot[8] = static_cast<uint8_t>(std::min<uint32_t>(255, hmax + 1));
        slot[9] = static_cast<uint8_t>(std::min<uint32_t>(255, (clkmax + 9999) / 10000));
        slot[10] = 0x00;
        slot[11] = 0x0a;
        for (int i = 12; i < 18; ++i)
            slot[i] = 0x20;
        slot += 18;
    }
    if (slot < &e[126]) {
        slot[3] = 0xfc;
        size_t n = std::min<size_t>(13, monitor_name.size());
        for (size_t i = 0; i < 13; ++i)
            slot[5 + i] = i < n ? static_cast<uint8_t>(monitor_name[i]) : (i == n ? 0x0a : 0x20);
        slot += 18;
    }
    for (; slot < &e[126]; slot += 18)
        slot[3] = 0x10; // dummy descriptor
    e[126] = 0;         // no extensions
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i)
        sum = static_cast<uint8_t>(sum + e[i]);
    e[127] = static_cast<uint8_t>(0x100 - sum);
    return e;
}

Board parse_board(std::string_view json_text, const std::string &origin)
{
    json doc;
    try {
        doc = json::parse(json_text.begin(), json_text.end(), nullptr, true,
                          /*ignore_comments=*/true);
    } catch (const json::parse_error &e) {
        throw BoardError(origin + ": " + e.what());
    }
    Reader r(doc, origin);
    r.only({"name", "description", "firmware", "display", "heaps", "aeu"});
    Board b;
    b.name = r.at("name").str();
    const std::string fw = r.at("firmware").str();
    if (fw == "acpi")
        b.firmware = Firmware::Acpi;
    else if (fw == "devicetree")
        b.firmware = Firmware::DeviceTree;
    else
        r.at("firmware").fail("must be \"acpi\" or \"devicetree\"");
    read_display(r.at("display"), b);
    for (const Reader &h : r.at("heaps").array()) {
        const std::string heap = h.str();
        if (heap != "linux,cma" && heap != "system" && heap != "system-uncached")
            h.fail("unknown heap \"" + heap + "\"");
        push_unique(b.heaps, heap);
    }
    if (r.has("aeu"))
        read_aeu(r.at("aeu"), b);
    return b;
}

Board load_board(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw BoardError(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    Board b = parse_board(text.str(), path);
    b.path = path;
    return b;
}

} // namespace sim::board
