// Children, attributes, numbers and keywords of configuration elements.
#include "vesk_config_elements.h"

#include "zelvandp_enum.h"
#include "zelvandp_pixel_format.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

struct xml_free {
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using xml_text = std::unique_ptr<xmlChar, xml_free>;

xml_text prop(const xmlNode *node, const char *attribute)
{
    if (!node)
        return nullptr;
    return xml_text(xmlGetProp(node, reinterpret_cast<const xmlChar *>(attribute)));
}

const char *text_of(const xml_text &t)
{
    return reinterpret_cast<const char *>(t.get());
}

bool only_space(const char *end)
{
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    return *end == '\0';
}

int bad_number(const xmlNode *node, const char *attribute, const char *text)
{
    printf("%s: attribute %s has the value \"%s\", which is not a valid number here.\n",
           vesk_config_node_name(node), attribute, text);
    return -22;
}

// strtol/strtoul/strtod over the whole text (surrounding blanks allowed).
template <typename T, typename F> bool scan_whole(const char *text, F convert, T *out)
{
    if (!*text)
        return false;
    char *end = nullptr;
    errno = 0;
    const T v = convert(text, &end);
    if (errno != 0 || end == text || !only_space(end))
        return false;
    *out = v;
    return true;
}

} // namespace

const char *vesk_config_node_name(const xmlNode *node)
{
    return node && node->name ? reinterpret_cast<const char *>(node->name) : "(none)";
}

bool is_node_matched(const xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar *>(name));
}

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
    for (xmlNode *c = parent->children; c; c = c->next)
        if (is_node_matched(c, name) && idx-- == 0)
            return c;
    return nullptr;
}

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

bool is_prop_vstr_equal(const xmlNode *node, const char *attribute, const char *text)
{
    const xml_text t = prop(node, attribute);
    return t && strcmp(text_of(t), text) == 0;
}

int vesk_config_get_prop_vstr(const xmlNode *node, const char *attribute, char *buffer, int n)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    const size_t len = strlen(text_of(t));
    if (n < 1 || len >= static_cast<size_t>(n)) {
        printf("%s: attribute %s is longer than %d characters.\n", vesk_config_node_name(node),
               attribute, n - 1);
        return -22;
    }
    memcpy(buffer, text_of(t), len + 1);
    return 0;
}

int vesk_config_get_int_prop(const xmlNode *node, const char *attribute, int *target, int lo,
                             int hi)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    long v = 0;
    if (!scan_whole(text_of(t), [](const char *s, char **e) { return strtol(s, e, 10); }, &v) ||
        v < lo || v > hi)
        return bad_number(node, attribute, text_of(t));
    *target = static_cast<int>(v);
    return 0;
}

int vesk_config_get_hex_prop(const xmlNode *node, const char *attribute, uint32_t *target,
                             uint32_t hi)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    const char *s = text_of(t);
    while (*s == ' ' || *s == '\t')
        s++;
    unsigned long v = 0;
    if (*s == '-' || *s == '+' ||
        !scan_whole(s, [](const char *p, char **e) { return strtoul(p, e, 16); }, &v) || v > hi)
        return bad_number(node, attribute, text_of(t));
    *target = static_cast<uint32_t>(v);
    return 0;
}

int vesk_config_get_double_prop(const xmlNode *node, const char *attribute, double *target)
{
    const xml_text t = prop(node, attribute);
    if (!t)
        return -1;
    double v = 0;
    if (!scan_whole(text_of(t), [](const char *s, char **e) { return strtod(s, e); }, &v) ||
        !std::isfinite(v))
        return bad_number(node, attribute, text_of(t));
    *target = v;
    return 0;
}

int vesk_config_get_float_prop(const xmlNode *node, const char *attribute, float *target)
{
    double v = 0;
    const int ret = vesk_config_get_double_prop(node, attribute, &v);
    if (ret != 0)
        return ret;
    if (std::fabs(v) > 3.0e38)
        return bad_number(node, attribute, "(too large)");
    *target = static_cast<float>(v);
    return 0;
}

int vesk_config_get_content_float(const xmlNode *node, float *target)
{
    if (!node)
        return -1;
    const xml_text t(xmlNodeGetContent(node));
    if (!t || !*text_of(t))
        return -1;
    double v = 0;
    if (!scan_whole(text_of(t), [](const char *s, char **e) { return strtod(s, e); }, &v) ||
        !std::isfinite(v) || std::fabs(v) > 3.0e38) {
        printf("%s: content \"%s\" is not a valid number.\n", vesk_config_node_name(node),
               text_of(t));
        return -22;
    }
    *target = static_cast<float>(v);
    return 0;
}

int vesk_config_get_enum(const xmlNode *node)
{
    char name[128] = "", value[128] = "";
    if (vesk_config_get_prop_vstr(node, "name", name, sizeof(name)) != 0)
        return zelvandp_enum_str_to_value(nullptr, nullptr);
    const int has_value = vesk_config_get_prop_vstr(node, "value", value, sizeof(value));
    return zelvandp_enum_str_to_value(name, has_value == 0 ? value : nullptr);
}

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
    char text[5];
    const int ret = vesk_config_get_prop_vstr(node, attribute, text, sizeof(text));
    if (ret != 0)
        return ret;
    *format = zelvandp_pixel_format_str_to_value(text);
    return 0;
}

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
