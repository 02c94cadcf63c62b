// The configuration reader: the parsed document, the product it describes and the
// image files it names.
#include "vesk_config_elements.h"

#include "zelvandp_enum.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace
{

// Used only when the configuration has no product element; a product without a name takes its
// default from the product_id table instead.
constexpr int DEFAULT_PRODUCT = 0x72;

// libxml2's global state is set up once and released once, at exit: releasing it with
// every reader would break other readers and threads of the process.
void init_parser_once()
{
    // The once flag also makes concurrent first callers wait until the setup has finished, so none
    // of them parses too early.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        atexit(xmlCleanupParser);
    });
}

// The longest path that fits has 4095 characters, as the terminator takes the last byte. On
// failure dst is unchanged.
bool copy_path(char *dst, const char *src)
{
    const size_t n = strlen(src);
    if (n >= VESK_CONFIG_PATH_MAX)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

// Gives "/cfg" for "/cfg/a.xml", "/" for "/a.xml" and "." for "a.xml". The result is not checked
// against the size of dst; it fits because the path comes from a buffer of the same size.
void set_dir_of(char *dst, const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dst, ".");
    } else if (slash == path) {
        strcpy(dst, "/");
    } else {
        const size_t n = static_cast<size_t>(slash - path);
        memcpy(dst, path, n);
        dst[n] = '\0';
    }
}

// True for anything stat can reach, directories included. It only decides which directory a
// relative image name is taken from.
bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Refuses what the parser could reach beyond the file itself: the network, document
// type declarations and the entities they declare.
xmlDocPtr parse(const char *path)
{
    // The flags silence libxml2's own output, so the reason for a failure is fetched from
    // xmlGetLastError and printed here.
    xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        printf("Could not parse config file: %s\n", path);
        const xmlError *e = xmlGetLastError();
        if (e && e->message)
            printf("  line %d: %s", e->line, e->message);
        return nullptr;
    }
    if (doc->intSubset || doc->extSubset) {
        printf("Could not parse config file: %s\n", path);
        printf("  document type declarations are not accepted.\n");
        // The document was parsed successfully, so it must be freed before it is refused. A
        // document that is returned belongs to the caller.
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

int read_core_id(const xmlNode *root, uint32_t *core_id)
{
    const xmlNode *product = vesk_config_get_child_by_idx(root, "product", 0);
    if (!product) {
        *core_id = ZELVANDP_CORE_ID(DEFAULT_PRODUCT, 0, 0, 0);
        return 0;
    }
    int id = zelvandp_enum_str_to_value("product_id", nullptr);
    int major = 0, minor = 0;
    // Only -22 refuses; an absent attribute keeps the value set above. The ranges match the bit
    // fields of the core id: product 0x72, major 1 and minor 2 give 0x721020.
    if (vesk_config_get_keyword_prop(product, "name", "product_id", &id) == -22 ||
        vesk_config_get_int_prop(product, "major", &major, 0, 15) == -22 ||
        vesk_config_get_int_prop(product, "minor", &minor, 0, 255) == -22)
        return -22;
    *core_id = ZELVANDP_CORE_ID(static_cast<uint32_t>(id), static_cast<uint32_t>(major),
                                static_cast<uint32_t>(minor), 0u);
    return 0;
}

} // namespace

vesk_config_reader *vesk_config_reader_create(const zelvandp_allocator *allocator,
                                              uint32_t *hw_id, const char *image_dir,
                                              const char *vesk_path)
{
    init_parser_once();
    // Zeroed memory lets every failure below go through the destroy function, which sees a null
    // doc until parsing has succeeded.
    auto *reader = static_cast<vesk_config_reader *>(calloc(1, sizeof(vesk_config_reader)));
    if (!reader)
        return nullptr;
    reader->allocator = allocator;
    reader->iparser = image_parser_create(allocator);
    if (!reader->iparser) {
        printf("image parser create failed.\n");
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    if (!vesk_path || !copy_path(reader->vesk_path, vesk_path) ||
        !copy_path(reader->image_dir, image_dir ? image_dir : ".")) {
        printf("Could not parse config file: %s\n", vesk_path ? vesk_path : "(none)");
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    reader->doc = parse(vesk_path);
    if (!reader->doc) {
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    // The root belongs to the document and is valid only as long as doc is, so it is never freed
    // by itself.
    reader->root = xmlDocGetRootElement(reader->doc);
    if (!reader->root) {
        printf("Could not get root elment\n");
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    if (!is_node_matched(reader->root, "vesk-config")) {
        printf("Expected root element to be %s, but got %s.\n", "vesk-config",
               vesk_config_node_name(reader->root));
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    reader->n_scenes = vesk_config_count_children(reader->root, "scene");
    // Must follow the copy of vesk_path, from which the fallback directory for images is taken.
    set_dir_of(reader->vesk_dir, reader->vesk_path);
    if (read_core_id(reader->root, &reader->vesk_hw_id) != 0) {
        vesk_config_reader_destroy(reader);
        return nullptr;
    }
    // Written only once everything has succeeded, so a failed creation leaves the caller's value
    // alone.
    if (hw_id)
        *hw_id = reader->vesk_hw_id;
    return reader;
}

// Frees the document, and with it every node obtained from root, so no node pointer may be used
// afterwards. The borrowed allocator is left alone.
void vesk_config_reader_destroy(vesk_config_reader *reader)
{
    if (!reader)
        return;
    if (reader->doc)
        xmlFreeDoc(reader->doc);
    image_parser_destroy(reader->iparser);
    free(reader);
}

int vesk_config_reader_get_scene_num(vesk_config_reader *reader)
{
    return reader ? reader->n_scenes : -1;
}

// Resolves the file name and type from the node, then lets the image parser fill the buffer. The
// buffer's format is passed on, so it must be set before this call. Output selects the dump
// attributes in place of the input ones.
int vesk_config_read_image_fdata(vesk_config_reader *reader, const xmlNode *node, bool output,
                                 zelvandp_buffer *buffer)
{
    if (!node)
        return -1;
    const char *name_attr = output ? "dumpfilename" : "filename";
    const char *type_attr = output ? "dumpexporter" : "loader";
    char name[256];
    int type = IMAGE_PARSER_TYPE_UNKNOWN;
    // The name may have up to 255 characters; a longer one gives -22. The type is looked up only
    // after the name was read.
    int ret = vesk_config_get_prop_vstr(node, name_attr, name, sizeof(name));
    if (ret == 0)
        ret = vesk_config_get_image_type(node, type_attr, &type);
    if (ret != 0) {
        if (ret == -1)
            printf("%s: %s and %s are needed to read an image.\n", vesk_config_node_name(node),
                   name_attr, type_attr);
        return ret;
    }
    char path[VESK_CONFIG_PATH_MAX];
    int n = 0;
    if (name[0] == '/') {
        n = snprintf(path, sizeof(path), "%s", name);
    } else {
        // With image_dir "img" and a configuration in "/cfg", "a.raw" is tried as "img/a.raw" and,
        // if that does not exist, becomes "/cfg/a.raw". The second path is not tested here, so a
        // missing file is left for the image parser to meet.
        n = snprintf(path, sizeof(path), "%s/%s", reader->image_dir, name);
        if (n >= 0 && static_cast<size_t>(n) < sizeof(path) && !file_exists(path))
            n = snprintf(path, sizeof(path), "%s/%s", reader->vesk_dir, name);
    }
    // snprintf returns the length it needed, so a value of at least the buffer size means the path
    // was cut. This covers all three ways of building it and keeps a shortened path from being
    // opened.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        printf("%s: the path of %s is too long.\n", vesk_config_node_name(node), name);
        return -22;
    }
    return image_parser_read(reader->iparser, path, type, static_cast<int>(buffer->format), 64,
                             buffer);
}
