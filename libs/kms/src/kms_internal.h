// Shared by the device-model sources: owning wrappers of libdrm records and the
// tables that map property names to the handle fields of a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace zelvandp_kms
{

template <auto Free> struct DrmFree {
    template <typename T> void operator()(T *p) const { Free(p); }
};

using ObjectProps = std::unique_ptr<drmModeObjectProperties, DrmFree<drmModeFreeObjectProperties>>;
using Property = std::unique_ptr<drmModePropertyRes, DrmFree<drmModeFreeProperty>>;
using PropertyBlob = std::unique_ptr<drmModePropertyBlobRes, DrmFree<drmModeFreePropertyBlob>>;
using Connector = std::unique_ptr<drmModeConnector, DrmFree<drmModeFreeConnector>>;
using Encoder = std::unique_ptr<drmModeEncoder, DrmFree<drmModeFreeEncoder>>;
using AtomicReq = std::unique_ptr<drmModeAtomicReq, DrmFree<drmModeAtomicFree>>;

// A name field of a DRM record, which need not be terminated when it is full.
inline std::string_view drm_name(const char (&name)[DRM_PROP_NAME_LEN])
{
    return {name, strnlen(name, DRM_PROP_NAME_LEN)};
}

inline bool property_name_is(const drmModePropertyRes *prop, const char *name)
{
    return prop && name && drm_name(prop->name) == name;
}

inline bool property_id_is(const drmModePropertyRes *prop, uint32_t id)
{
    return prop && prop->prop_id == id;
}

// One property a record keeps a handle of.
template <typename Record> struct PropSlot {
    const char *name;
    drmModePropertyPtr Record::*handle;
};

// The handle field for the property's name, or null.
template <typename Record, size_t N>
drmModePropertyPtr Record::*find_slot(const PropSlot<Record> (&table)[N],
                                      const drmModePropertyRes *prop)
{
    for (const auto &slot : table)
        if (property_name_is(prop, slot.name))
            return slot.handle;
    return nullptr;
}

// Stores the handle in its field; a handle of the same name seen before is released.
template <typename Record>
void keep_handle(Record *record, drmModePropertyPtr Record::*handle, Property prop)
{
    drmModeFreeProperty(record->*handle);
    record->*handle = prop.release();
}

template <typename Record, size_t N>
void release_handles(Record *record, const PropSlot<Record> (&table)[N])
{
    for (const auto &slot : table) {
        drmModeFreeProperty(record->*slot.handle);
        record->*slot.handle = nullptr;
    }
}

} // namespace zelvandp_kms
