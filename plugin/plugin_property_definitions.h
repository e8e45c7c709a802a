#pragma once
// The registry of documented properties: for each key (such as
// "PointSource/distanceProperties/minDistance") a default, a range, a display
// name and a description. The spatializer effect takes most of its parameter
// defaults and ranges from it, and the scripts read whole records through the
// exported property lookup.
//
// The registry is empty when the library is loaded and is filled once, by the
// first lookup of any key (found or not), from whichever thread asks first; a
// concurrent first caller waits until all records are in. After the fill the
// registry is only read, so lookups need no lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

namespace Ondrel::KIV3 {

inline constexpr size_t kPropertyDescriptionSize = 1024;
inline constexpr size_t kPropertyNameSize = 32;
inline constexpr size_t kNumPropertyDefinitions = 61;

// One property as handed to callers. Also an exchange record with the scripts:
// 1068 bytes, no padding, native little-endian. Both texts are NUL-terminated
// within their fields and zero-padded in the registry.
struct KIVPropertyDefinition {
  float default_value;
  float min_value;
  float max_value;
  char description[kPropertyDescriptionSize];
  char name[kPropertyNameSize];  // may be empty
};
static_assert(sizeof(KIVPropertyDefinition) == 1068);
static_assert(alignof(KIVPropertyDefinition) == 4);
static_assert(offsetof(KIVPropertyDefinition, default_value) == 0);
static_assert(offsetof(KIVPropertyDefinition, min_value) == 4);
static_assert(offsetof(KIVPropertyDefinition, max_value) == 8);
static_assert(offsetof(KIVPropertyDefinition, description) == 12);
static_assert(sizeof(KIVPropertyDefinition::description) == 1024);
static_assert(offsetof(KIVPropertyDefinition, name) == 1036);
static_assert(sizeof(KIVPropertyDefinition::name) == 32);
static_assert(std::is_standard_layout_v<KIVPropertyDefinition>);
static_assert(std::is_trivially_copyable_v<KIVPropertyDefinition>);

// Keys compare byte by byte and case-sensitively; the transparent comparator
// lets a lookup use the caller's text without building a string.
using PropertyDefinitionMap = std::map<std::string, KIVPropertyDefinition, std::less<>>;

// The registry. Empty at load; holds the 61 records after the first lookup.
extern PropertyDefinitionMap g_pluginDefinitions;
// False at load; true once the 61 records are in. Set only inside the
// once-only fill, after the records.
extern std::atomic<bool> g_propertyDefinitionsAreRegistered;

// Enters the 61 records into g_pluginDefinitions: each entry is found or created
// all zero, then its five fields are set (both texts whole and zero-padded).
// Sets no flag. The lookups call it once through the once-only fill; calling
// it again only rewrites the same values, and must not overlap a lookup.
void RegisterPropertyDefinitions();

// Fills the registry on first use, then looks `key` up in `definitions` by an
// exact match of the whole NUL-terminated key. Found: writes the default,
// minimum and maximum and copies the description and the name up to and
// including their terminator (never more than their field; the bytes of `out`
// behind each terminator are left as they were) and returns true. Not found, a
// null key or a null out: returns false and writes nothing.
bool FindPropertyDefinition(const char* key, const PropertyDefinitionMap& definitions, KIVPropertyDefinition* out);

// The same on g_pluginDefinitions.
bool FindPropertyDefinition(const char* key, KIVPropertyDefinition* out);

}  // namespace Ondrel::KIV3
