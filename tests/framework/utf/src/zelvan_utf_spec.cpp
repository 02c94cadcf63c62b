// The run request's global pointer and its '|'-separated name lists.
#include <cstring>

#include "zelvan_utf_private.h"

// Stays null until a run request is set, so is_resfail_run and zelvan_utf_xml_report test it
// before use.
zelvan_utf_test_specifier *zelvan_utfp_current_spec = nullptr;

zelvan_utf_result_status zelvan_utfp_get_list(char *value, const char ***list,
                                              zelvan_tpi_uint32 *count)
{
    // Freed unconditionally, so the caller must initialise *list before the first call; only the
    // array is owned, not the strings.
    zelvan_tpi_free(static_cast<void *>(*list));
    *list = nullptr;
    *count = 0;

    // One more entry than delimiters: "a||b" gives three with an empty middle one, and "" gives
    // one empty entry.
    zelvan_tpi_uint32 n = 1;
    for (const char *p = value; *p != '\0'; ++p)
        if (*p == ZELVAN_UTFP_ARG_LIST_DELIM)
            ++n;
    auto *entries = static_cast<const char **>(zelvan_tpi_alloc(sizeof(const char *) * n));
    if (entries == nullptr) {
        // Going on would run tests the caller asked to exclude.
        zelvan_utf_logerr("UTF: Failed to allocate a parameter list");
        return ZELVAN_UTF_RESULT_FATAL;
    }
    zelvan_tpi_uint32 i = 0;
    entries[i++] = value;
    for (char *p = value; *p != '\0'; ++p) {
        if (*p == ZELVAN_UTFP_ARG_LIST_DELIM) {
            *p = '\0';
            entries[i++] = p + 1;
        }
    }
    *list = entries;
    *count = n;
    return ZELVAN_UTF_RESULT_PASS;
}
