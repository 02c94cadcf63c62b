// Children, attributes, numbers and keywords of configuration elements.
#include "vesk_config_elements.h"

#include "zelvandp_enum.h"
#include "zelvandp_pixel_format.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// libxml2 returns attribute values and node content as copies that the caller must release with
// xmlFree. Holding them in xml_text does this on each return path of the readers below.
struct xml_free {
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using xml_text = std::unique_ptr<xmlChar, xml_free>;

// Null means that the node is null or the attribute is absent. An attribute that is present but
// empty gives an empty string, and the readers below depend on that difference.
xml_text prop(const xmlNode *node, const char *attribute)
{
    if (!node)
        return nullptr;
    return xml_text(xmlGetProp(node, reinterpret_cast<const xmlChar *>(attribute)));
}

// The pointer is valid only as long as the xml_text it came from, so it must not be kept after the
// reader returns.
const char *text_of(const xml_text &t)
{
    return reinterpret_cast<const char *>(t.get());
}

// Tells whether nothing but blanks follows a number. An empty rest counts as true, and the loop
// stops at the terminating zero.
bool only_space(const char *end)
{
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    return *end == '\0';
}

// Reports the value and returns -22, so a reader can return its result directly.
int bad_number(const xmlNode *node, const char *attribute, const char *text)
{
    printf("%s: attribute %s has the value \"%s\", which is not a valid number here.\n",
           vesk_config_node_name(node), attribute, text);
    return -22;
}

// How scanf reads a number: "%d", "%x" or "%f".
enum class number_kind { dec, hex, real };

// scan_number fills the one member that belongs to the requested kind and leaves the others at
// zero.
struct number {
    long i = 0;
    unsigned long u = 0;
    double d = 0;
};

// The number at the start of `text` as scanf reads it (blanks before it, a sign, "0x"
// before hex digits): false when there is none or it does not fit its type. Stored
// files rely on a number with a trailing part ("60.0", "1920px") reading as that
// number; the part is read past with one line naming `what` and the element.
bool scan_number(const xmlNode *node, const char *what, const char *text, number_kind kind,
                 number *out)
{
    char *end = nullptr;
    // The strto functions set errno on failure but do not clear it on success, so an old error
    // would otherwise look like a failed scan.
    errno = 0;
    switch (kind) {
    case number_kind::dec:
        out->i = strtol(text, &end, 10);
        // Where long has 64 bits, strtol accepts values that no int can hold: 3000000000 scans
        // without an error but exceeds 2147483647. Marking it ERANGE sends it down the same path
        // as a real overflow. The hexadecimal case does the same with UINT_MAX.
        if (errno == 0 && (out->i < INT_MIN || out->i > INT_MAX))
            errno = ERANGE;
        break;
    case number_kind::hex:
        out->u = strtoul(text, &end, 16);
        if (errno == 0 && out->u > UINT_MAX)
            errno = ERANGE;
        break;
    case number_kind::real:
        out->d = strtod(text, &end);
        break;
    }
    // end stays at the start of the text when there are no digits, as with "abc" or an empty
    // value. "60.0" read as dec stops at the dot: the result is 60, ".0" is reported, and the scan
    // still succeeds.
    if (end == text || errno != 0)
        return false;
    if (!only_space(end))
        printf("%s: %s \"%s\" is read as the number at its start; \"%s\" is ignored.\n",
               vesk_config_node_name(node), what, text, end);
    return true;
}

// The scanf formats of the numeric readers and what each stores.
struct numeric_format {
    const char *format;
    number_kind kind;
    // Stores the scanned number into the target: false when it does not fit.
    bool (*store)(const number &n, void *target);
};

// Ties each format to the way its text is scanned and to the type behind the target pointer. The
// pointer is untyped, so the caller must pass an int for %d, an unsigned for %x, a float for %f
// and a double for %lf.
const numeric_format NUMERIC_FORMATS[] = {
    {"%d", number_kind::dec,
     [](const number &n, void *t) {
         *static_cast<int *>(t) = static_cast<int>(n.i);
         return true;
     }},
    {"%x", number_kind::hex,
     [](const number &n, void *t) {
         *static_cast<unsigned *>(t) = static_cast<unsigned>(n.u);
         return true;
     }},
    {"%f", number_kind::real,
     [](const number &n, void *t) {
         // Refuses finite values that a float cannot hold, such as 1e39. Infinity and NaN pass
         // this test and are stored.
         if (std::isfinite(n.d) && std::fabs(n.d) > FLT_MAX)
             return false;
         *static_cast<float *>(t) = static_cast<float>(n.d);
         return true;
     }},
    {"%lf", number_kind::real,
     [](const number &n, void *t) {
         *static_cast<double *>(t) = n.d;
         return true;
     }},
};

// Scans `text` with `format` into `target`, which keeps its value when the text does
// not scan: 0, or -22 for a format that is not one of the table's.
int scan_with_format(const xmlNode *node, const char *what, const char *text, const char *format,
                     void *target)
{
    for (const auto &f : NUMERIC_FORMATS) {
        if (strcmp(f.format, format) != 0)
            continue;
        number n;
        if (scan_number(node, what, text, f.kind, &n))
            f.store(n, target);
        return 0;
    }
    printf("%s: no numeric reader for the format %s.\n", vesk_config_node_name(node), format);
    return -22;
}

} // namespace

// Meant for messages: it accepts a null node and gives "(none)". The returned name belongs to the
// document tree and must not be freed.
const char *vesk_config_node_name(const xmlNode *node)
{
    return node && node->name ? reinterpret_cast<const char *>(node->name) : "(none)";
}

// The type is tested as well as the name because text and comment nodes also carry names in
// libxml2. Callers may pass a null node and can skip their own element check.
bool is_node_matched(const xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar *>(name));
}

// Counts direct children only; deeper elements of the same name are left out. Scene allocation
// relies on this count.
int vesk_config_count_children(const xmlNode *parent, const char *name)
{
    int n = 0;
    if (parent)
        for (const xmlNode *c = parent->children; c; c = c->next)
            n += is_node_matched(c, name);
    return n;
}

xmlNode *vesk_config_get_child_by_idx(const xmlNode *parent, const char *name, int idx)
{
    if (!parent || idx < 0)
        return nullptr;
    // idx is lowered only when the name matches, because && stops before it otherwise. With idx 1,
    // the first match compares 1 with 0 and lowers it, and the second match compares 0 with 0 and
    // is returned.
    for (xmlNode *c = parent->children; c; c = c->next)
        if (is_node_matched(c, name) && idx-- == 0)
            return c;
    return nullptr;
}

// Returns the first direct child with this element name whose name attribute equals value, or
// null.
xmlNode *vesk_config_get_child_by_prop(const xmlNode *parent, const char *name,
                                       const char *value)
{
    if (!parent)
        return nullptr;
    for (xmlNode *c = parent->children; c; c = c->next)
        if (is_node_matched(c, name) && is_prop_vstr_equal(c, "name", value))
            return c;
    return nullptr;
}

// Exact, case-sensitive comparison. An absent attribute is false even when text is empty, whereas
// an empty attribute equals an empty text.
bool is_prop_vstr_equal(const xmlNode *node, const char *attribute, const char *text)
{
    const xml_text t = prop(node, attribute);
    return t && strcmp(text_of(t), text) == 0;
}

// Copies an attribute whole or not at all: -1 when it is absent, -22 when it does not fit, and the
// buffer is untouched in both cases. Callers use the two codes to tell an optional value from a
// bad one.
int vesk_config_get_prop_vstr(const xmlNode *node, const char *attribute, char *buffer, int n)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    const size_t len = strlen(text_of(t));
    // n is tested first because a negative n cast to size_t would become huge and pass the length
    // test. The terminating zero must fit too, so a buffer of 5 takes at most 4 characters.
    if (n < 1 || len >= static_cast<size_t>(n)) {
        printf("%s: attribute %s is longer than %d characters.\n", vesk_config_node_name(node),
               attribute, n - 1);
        return -22;
    }
    memcpy(buffer, text_of(t), len + 1);
    return 0;
}

// The lenient number reader: text that does not scan still returns 0 and leaves the target alone,
// so the target should hold its default beforehand. The typed readers further down return -22 for
// such text.
int vesk_config_get_numeric_prop_value(const xmlNode *node, const char *attribute,
                                       const char *format, void *target)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    return scan_with_format(node, attribute, text_of(t), format, target);
}

// Same rules as vesk_config_get_numeric_prop_value, applied to the element's text. Empty content
// counts as missing and gives -1.
int vesk_config_get_content_value(const xmlNode *node, const char *format, void *target)
{
    if (!node)
        return -1;
    const xml_text t(xmlNodeGetContent(node));
    if (!t || !*text_of(t))
        return -1;
    return scan_with_format(node, "content", text_of(t), format, target);
}

// Both limits are inclusive, and the target is written only on success. Callers can therefore
// preset a default and treat -1 as "keep it".
int vesk_config_get_int_prop(const xmlNode *node, const char *attribute, int *target, int lo,
                             int hi)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    number n;
    if (!scan_number(node, attribute, text_of(t), number_kind::dec, &n) || n.i < lo || n.i > hi)
        return bad_number(node, attribute, text_of(t));
    *target = static_cast<int>(n.i);
    return 0;
}

// Reads hexadecimal with or without "0x", so "80" and "0x80" both give 128. hi is inclusive, and
// the target keeps its value on failure.
int vesk_config_get_hex_prop(const xmlNode *node, const char *attribute, uint32_t *target,
                             uint32_t hi)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    const char *s = text_of(t);
    // s serves only to find a sign behind leading blanks; the scan below starts again from the
    // full text.
    while (*s == ' ' || *s == '\t')
        s++;
    number n;
    // A sign would wrap a negative value around to a large one.
    if (*s == '-' || *s == '+' || !scan_number(node, attribute, text_of(t), number_kind::hex, &n) ||
        n.u > hi)
        return bad_number(node, attribute, text_of(t));
    *target = static_cast<uint32_t>(n.u);
    return 0;
}

int vesk_config_get_double_prop(const xmlNode *node, const char *attribute, double *target)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    number n;
    // strtod also accepts words such as "inf" and "nan", which the finite test turns into a bad
    // number.
    if (!scan_number(node, attribute, text_of(t), number_kind::real, &n) || !std::isfinite(n.d))
        return bad_number(node, attribute, text_of(t));
    *target = n.d;
    return 0;
}

// Reads through the double reader and then checks the range, because casting a double beyond
// FLT_MAX to float would be undefined.
int vesk_config_get_float_prop(const xmlNode *node, const char *attribute, float *target)
{
    double v = 0;
    const int ret = vesk_config_get_double_prop(node, attribute, &v);
    if (ret != 0)
        return ret;
    if (std::fabs(v) > FLT_MAX)
        return bad_number(node, attribute, "(too large)");
    *target = static_cast<float>(v);
    return 0;
}

// The strict counterpart of the content reader above: text that is not a finite number within
// float range is reported and gives -22, not a silent 0. Empty content gives -1.
int vesk_config_get_content_float(const xmlNode *node, float *target)
{
    if (!node)
        return -1;
    const xml_text t(xmlNodeGetContent(node));
    if (!t || !*text_of(t))
        return -1;
    number n;
    if (!scan_number(node, "content", text_of(t), number_kind::real, &n) || !std::isfinite(n.d) ||
        std::fabs(n.d) > FLT_MAX) {
        printf("%s: content \"%s\" is not a valid number.\n", vesk_config_node_name(node),
               text_of(t));
        return -22;
    }
    *target = static_cast<float>(n.d);
    return 0;
}

// The name attribute picks the keyword table and the value attribute the keyword in it. There is
// no error code: a missing or overlong attribute is looked up as null, and the caller gets what
// the table function returns for that.
int vesk_config_get_enum(const xmlNode *node)
{
    char name[128] = "", value[128] = "";
    if (vesk_config_get_prop_vstr(node, "name", name, sizeof(name)) != 0)
        return zelvandp_enum_str_to_value(nullptr, nullptr);
    const int has_value = vesk_config_get_prop_vstr(node, "value", value, sizeof(value));
    return zelvandp_enum_str_to_value(name, has_value == 0 ? value : nullptr);
}

// Like vesk_config_get_keyword_prop but without the test for '|', so combined keywords reach the
// lookup.
int vesk_config_get_enum_prop(const xmlNode *node, const char *attribute, const char *table,
                              int *out)
{
    char value[128];
    const int ret = vesk_config_get_prop_vstr(node, attribute, value, sizeof(value));
    if (ret != 0)
        return ret;
    *out = zelvandp_enum_str_to_value(table, value);
    return 0;
}

// Reads an attribute that must name a single keyword. *out is untouched on failure, which lets
// callers preset a default for the absent case. The looked-up number is not judged here, so
// callers check its range themselves, as the scene readers do for overlays, displays and
// viewports.
int vesk_config_get_keyword_prop(const xmlNode *node, const char *attribute, const char *table,
                                 int *out)
{
    char value[128];
    const int ret = vesk_config_get_prop_vstr(node, attribute, value, sizeof(value));
    if (ret != 0)
        return ret;
    // Keywords combine by exclusive or; for a target or an index that makes a value
    // nothing names.
    if (strchr(value, '|')) {
        printf("%s: attribute %s=\"%s\" must name one %s.\n", vesk_config_node_name(node),
               attribute, value, table);
        return -22;
    }
    *out = zelvandp_enum_str_to_value(table, value);
    return 0;
}

int vesk_config_get_format_prop(const xmlNode *node, const char *attribute, uint32_t *format)
{
    // Room for four characters and the terminating zero; a longer format name is refused with -22
    // before the lookup.
    char text[5];
    const int ret = vesk_config_get_prop_vstr(node, attribute, text, sizeof(text));
    if (ret != 0)
        return ret;
    *format = zelvandp_pixel_format_str_to_value(text);
    return 0;
}

// Turns an image type name into its number. An unknown name is refused here, so *type is written
// only with a type the parser list knows.
int vesk_config_get_image_type(const xmlNode *node, const char *attribute, int *type)
{
    char name[32];
    const int ret = vesk_config_get_prop_vstr(node, attribute, name, sizeof(name));
    if (ret != 0)
        return ret;
    const int t = image_parser_name_to_type(name);
    if (t == IMAGE_PARSER_TYPE_UNKNOWN) {
        printf("%s: unknown image type \"%s\" in %s.\n", vesk_config_node_name(node), name,
               attribute);
        return -22;
    }
    *type = t;
    return 0;
}
