#pragma once
// Byte forms of acoustic records: a bounds-checked reader and an appending
// writer, fixed-size record images, the codec family (Serializable, its list
// and map codecs and the field-wise record codecs), the acoustic-map byte
// format and the scene byte image.
//
// All formats are native little-endian and packed; a bool is one byte, read as
// true for any value other than 0 and written as 0 or 1. Fields are read and
// written one by one at their fixed offsets with memcpy: bytes from outside the
// process are never copied over an object as a whole.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acoustics/acoustic_elements.h"
#include "acoustics/acoustic_modeler.h"

namespace Ondrel::KIV3 {

static_assert(std::endian::native == std::endian::little, "the byte formats are native little-endian");

// Reads from a byte range front to back and never past its end.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(const std::vector<unsigned char>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t position() const { return position_; }
  size_t remaining() const { return size_ - position_; }

  // Hands out the next n bytes and advances past them; nullptr (and no move) when fewer remain.
  const uint8_t* Take(size_t n) {
    if (n > remaining()) return nullptr;
    const uint8_t* p = data_ + position_;
    position_ += n;
    return p;
  }

  // Reads one plain value; false (value untouched, no move) when too few bytes remain.
  template <typename T>
  bool Read(T* value) {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
    const uint8_t* p = Take(sizeof(T));
    if (p == nullptr) return false;
    std::memcpy(value, p, sizeof(T));
    return true;
  }

  // Reads a u32 element count and accepts it only when the remaining bytes can
  // hold that many records of record_size bytes. Nothing is consumed on refusal.
  bool ReadCount(size_t record_size, uint32_t* count) {
    const size_t start = position_;
    uint32_t n = 0;
    if (!Read(&n)) return false;
    if (record_size != 0 && n > remaining() / record_size) {
      position_ = start;
      return false;
    }
    *count = n;
    return true;
  }

  void Rewind(size_t position) { position_ = position <= size_ ? position : size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A fixed-size record image being read. Offsets are compile-time constants
// checked against the image size.
template <size_t kSize>
class ImageReader {
 public:
  explicit ImageReader(const uint8_t* image) : image_(image) {}

  template <size_t kOffset, typename T>
  T Get() const {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
    static_assert(kOffset + sizeof(T) <= kSize, "field outside the image");
    T value;
    std::memcpy(&value, image_ + kOffset, sizeof(T));
    return value;
  }
  template <size_t kOffset>
  bool GetBool() const {
    return Get<kOffset, uint8_t>() != 0;
  }

 private:
  const uint8_t* image_;
};

// A fixed-size record image being written: zeros wherever no field is put.
template <size_t kSize>
class ImageWriter {
 public:
  template <size_t kOffset, typename T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
    static_assert(kOffset + sizeof(T) <= kSize, "field outside the image");
    std::memcpy(bytes_ + kOffset, &value, sizeof(T));
  }
  template <size_t kOffset>
  void PutBool(bool value) {
    Put<kOffset, uint8_t>(value ? 1 : 0);
  }
  void AppendTo(std::vector<unsigned char>* out) const { out->insert(out->end(), bytes_, bytes_ + kSize); }

 private:
  uint8_t bytes_[kSize] = {};
};

template <typename T>
inline void AppendValue(std::vector<unsigned char>* out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out->insert(out->end(), p, p + sizeof(T));
}

// Calls write(key, record) for every entry of a keyed map in ascending key
// order. Hash maps iterate in an order that depends on their history (bucket
// count, insertion order), so bytes written in that order would differ between
// two maps with the same entries; written in key order, a saved scene is the
// same bytes after it is loaded and saved again, and two saves diff cleanly.
template <typename Map, typename Write>
void ForEachInKeyOrder(const Map& map, Write&& write) {
  if constexpr (requires { typename Map::key_compare; }) {
    for (const auto& entry : map) write(entry.first, entry.second);  // ordered already
  } else {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : entries) write(entry->first, entry->second);
  }
}

// The fixed-size byte image of a record type. Each specialisation gives kSize,
// Encode (writes every field, zeros in padding and container slots) and Decode
// (builds a record from the image alone; containers left empty).
template <typename T>
struct RecordImage;

template <>
struct RecordImage<MapVoxel> {
  static constexpr size_t kSize = 80;
  static void Encode(const MapVoxel& voxel, std::vector<unsigned char>* out);
  static MapVoxel Decode(const uint8_t* image);
};

// Body and feature image (the two share one record type). The 24-byte mode
// list slot carries no data: it is written as zeros and ignored on reading.
template <>
struct RecordImage<AcousticBody> {
  static constexpr size_t kSize = 168;
  static void Encode(const AcousticBody& body, std::vector<unsigned char>* out);
  static AcousticBody Decode(const uint8_t* image);
};

template <>
struct RecordImage<AcousticRegion> {
  static constexpr size_t kSize = 140;
  static void Encode(const AcousticRegion& region, std::vector<unsigned char>* out);
  static AcousticRegion Decode(const uint8_t* image);
};

// Tile image: the 24-byte mode list slot at 120 is written as zeros and ignored.
template <>
struct RecordImage<AcousticTile> {
  static constexpr size_t kSize = 160;
  static void Encode(const AcousticTile& tile, std::vector<unsigned char>* out);
  static AcousticTile Decode(const uint8_t* image);
};

// Room image: the 24-byte partner map slot at 168 is written as zeros and
// ignored; a room read from an image has no partners.
template <>
struct RecordImage<AcousticRoom> {
  static constexpr size_t kSize = 192;
  static void Encode(const AcousticRoom& room, std::vector<unsigned char>* out);
  static AcousticRoom Decode(const uint8_t* image);
};

template <>
struct RecordImage<AcousticBrick> {
  static constexpr size_t kSize = 64;
  static void Encode(const AcousticBrick& brick, std::vector<unsigned char>* out);
  static AcousticBrick Decode(const uint8_t* image);
};

// One resonant mode: its three floats in order.
template <>
struct RecordImage<ResonantMode> {
  static constexpr size_t kSize = 12;
  static void Encode(const ResonantMode& mode, std::vector<unsigned char>* out);
  static ResonantMode Decode(const uint8_t* image);
};

// A level: gain, lf, mf, hf.
template <>
struct RecordImage<MultibandLevel> {
  static constexpr size_t kSize = 16;
  static void Encode(const MultibandLevel& level, std::vector<unsigned char>* out);
  static MultibandLevel Decode(const uint8_t* image);
};

// The scene's parameter block: its 61 floats in their stored order.
template <>
struct RecordImage<AcousticSceneParameters> {
  static constexpr size_t kSize = 244;
  static void Encode(const AcousticSceneParameters& parameters, std::vector<unsigned char>* out);
  static AcousticSceneParameters Decode(const uint8_t* image);
};

template <typename T>
concept HasRecordImage = requires { RecordImage<T>::kSize; };

// A codec for one object, which it refers to and does not own. The default
// operations write and read the object's record image. Deserialize takes its
// bytes from the front of the vector and removes them in one erase; Read does
// the same through a cursor without removing anything, so that a caller
// reading many records erases once at the end. A read that finds too few bytes
// returns false and leaves the object and the input untouched.
template <typename T>
class Serializable {
 public:
  explicit Serializable(T& object) : object_(&object) {}
  virtual ~Serializable() = default;
  Serializable(const Serializable&) = delete;
  Serializable& operator=(const Serializable&) = delete;

  virtual uint32_t GetDataSize() {
    if constexpr (HasRecordImage<T>) {
      return static_cast<uint32_t>(RecordImage<T>::kSize);
    } else {
      return 0;
    }
  }

  virtual void Serialize(std::vector<unsigned char>* out) {
    if constexpr (HasRecordImage<T>) {
      if (out != nullptr) RecordImage<T>::Encode(*object_, out);
    }
  }

  virtual bool Deserialize(std::vector<unsigned char>* in) {
    if (in == nullptr) return false;
    ByteReader reader(*in);
    if (!Read(reader)) return false;
    in->erase(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(reader.position()));
    return true;
  }

  virtual bool Read(ByteReader& in) {
    if constexpr (HasRecordImage<T>) {
      const uint8_t* image = in.Take(RecordImage<T>::kSize);
      if (image == nullptr) return false;
      *object_ = RecordImage<T>::Decode(image);
      return true;
    } else {
      (void)in;
      return false;
    }
  }

 protected:
  T* object_;
};

// A list written as a u32 count followed by each element's image. Reading
// replaces the list.
template <typename T>
class SerialVector : public Serializable<std::vector<T>> {
 public:
  using Serializable<std::vector<T>>::Serializable;

  uint32_t GetDataSize() override {
    return static_cast<uint32_t>(sizeof(uint32_t) + RecordImage<T>::kSize * this->object_->size());
  }

  void Serialize(std::vector<unsigned char>* out) override {
    if (out == nullptr) return;
    const std::vector<T>& list = *this->object_;
    out->reserve(out->size() + sizeof(uint32_t) + RecordImage<T>::kSize * list.size());
    AppendValue(out, static_cast<uint32_t>(list.size()));
    for (const T& element : list) RecordImage<T>::Encode(element, out);
  }

  bool Read(ByteReader& in) override {
    uint32_t count = 0;
    if (!in.ReadCount(RecordImage<T>::kSize, &count)) return false;
    // The count is proven to fit the bytes at hand, so every element below is whole.
    std::vector<T>& list = *this->object_;
    list.clear();
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) list.push_back(RecordImage<T>::Decode(in.Take(RecordImage<T>::kSize)));
    return true;
  }
};

// A keyed map written as a u32 count followed by, per entry in ascending key
// order (whatever the map type), the u64 key and the record image. Reading upserts: each entry replaces the record under its key or adds
// it; keys absent from the bytes keep their records.
template <typename Map>
class SerialKeyedMap : public Serializable<Map> {
 public:
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  static_assert(std::is_same_v<K, uint64_t>, "entries are keyed by u64 identifiers");
  static constexpr size_t kEntrySize = sizeof(uint64_t) + RecordImage<V>::kSize;

  using Serializable<Map>::Serializable;

  uint32_t GetDataSize() override {
    return static_cast<uint32_t>(sizeof(uint32_t) + kEntrySize * this->object_->size());
  }

  void Serialize(std::vector<unsigned char>* out) override {
    if (out == nullptr) return;
    const Map& map = *this->object_;
    out->reserve(out->size() + sizeof(uint32_t) + kEntrySize * map.size());
    AppendValue(out, static_cast<uint32_t>(map.size()));
    ForEachInKeyOrder(map, [out](K key, const V& record) {
      AppendValue(out, key);
      RecordImage<V>::Encode(record, out);
    });
  }

  bool Read(ByteReader& in) override {
    uint32_t count = 0;
    if (!in.ReadCount(kEntrySize, &count)) return false;
    Map& map = *this->object_;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = in.Take(kEntrySize);
      K key = 0;
      std::memcpy(&key, entry, sizeof key);
      map.insert_or_assign(key, RecordImage<V>::Decode(entry + sizeof key));
    }
    return true;
  }
};

template <typename K, typename V>
using SerialUnorderedMap = SerialKeyedMap<std::unordered_map<K, V>>;
template <typename K, typename V>
using SerialMap = SerialKeyedMap<std::map<K, V>>;

// Field-wise codecs: every field in turn with no padding, containers written
// as a u32 count followed by their elements. A read takes exactly one
// encoding from the front; when the bytes end before it does, the record and
// the input are left as they were. Values are taken as they come.

// Body and feature: geometry, the three flags each before its values,
// mutation, material, the modes and the resonance size; 131 + 12 per mode.
class SerialAcousticBody : public Serializable<AcousticBody> {
 public:
  static constexpr size_t kFixedSize = 131;
  using Serializable<AcousticBody>::Serializable;
  uint32_t GetDataSize() override;
  void Serialize(std::vector<unsigned char>* out) override;
  bool Read(ByteReader& in) override;  // the mode list is replaced
};

// Features have the body's record and encoding.
class SerialAcousticFeature : public SerialAcousticBody {
 public:
  using SerialAcousticBody::SerialAcousticBody;
};

// Tile: 130 + 12 per mode.
class SerialAcousticTile : public Serializable<AcousticTile> {
 public:
  static constexpr size_t kFixedSize = 130;
  using Serializable<AcousticTile>::Serializable;
  uint32_t GetDataSize() override;
  void Serialize(std::vector<unsigned char>* out) override;
  bool Read(ByteReader& in) override;  // the mode list is replaced
};

// Room: its plain fields, then the partner crossfeeds as SerialMap;
// 168 + 24 per partner.
class SerialRoom : public Serializable<AcousticRoom> {
 public:
  static constexpr size_t kFixedSize = 168;
  using Serializable<AcousticRoom>::Serializable;
  uint32_t GetDataSize() override;
  void Serialize(std::vector<unsigned char>* out) override;
  bool Read(ByteReader& in) override;  // partners merged into the room's map
};

// Resonator: geometry, mutation, material, modes, resonance size; 96 + 12 per mode.
class SerialResonator : public Serializable<ResonatorProperties> {
 public:
  static constexpr size_t kFixedSize = 96;
  using Serializable<ResonatorProperties>::Serializable;
  uint32_t GetDataSize() override;
  void Serialize(std::vector<unsigned char>* out) override;
  bool Read(ByteReader& in) override;  // the mode list is replaced
};

// Offsets of the map sections' fixed parts.
inline constexpr size_t kAcousticMapCountSize = sizeof(uint32_t);
inline constexpr size_t kMapVoxelRecordSize = RecordImage<MapVoxel>::kSize;                         // 80
inline constexpr size_t kMapFeatureEntrySize = sizeof(uint64_t) + RecordImage<AcousticBody>::kSize;  // 176
inline constexpr size_t kMapRegionEntrySize = sizeof(uint64_t) + RecordImage<AcousticRegion>::kSize;  // 148

// Why a map was refused.
enum class AcousticMapStatus {
  Ok,
  Truncated,     // a count asks for more bytes than the map holds
  InvalidValue,  // a record would put NaN or a division by zero into the renderer
};

// A decoded map, not yet applied. Features and regions are upserted in order,
// so a key that occurs twice keeps its last record.
struct AcousticMapUpdate {
  std::vector<MapVoxel> voxels;
  std::unordered_map<uint64_t, AcousticFeature> features;
  std::unordered_map<uint64_t, AcousticRegion> regions;
};

// Decodes the three map sections from the front of `in` into `update` and
// checks every record. On success the reader stands after the region section;
// on failure it stands where it started and `reason` (when not null) holds a
// short description of the first fault.
AcousticMapStatus DecodeAcousticMap(ByteReader& in, AcousticMapUpdate* update, char* reason, size_t reason_size);

// A record read from outside (the map, a saved scene) may carry any value, but
// not one that would put NaN, infinity or a division by zero into the
// renderer: non-finite floats, a decay time of 0 or below, a decay ratio below
// kMinUsableDecayRatio, a primitive outside Box..Capsule.
inline constexpr float kMinUsableDecayRatio = 0.02f;
// Loaded element identifiers move the process-wide identifier counter past
// them. Identifiers above this bound are refused, so that outside bytes can
// never push the counter near its end, where later draws would wrap and hand
// out identifiers already in use.
inline constexpr uint64_t kHighestLoadableElementId = uint64_t{1} << 62;
bool UsableReverb(const ReverbProperties& reverb);
bool UsableDispersion(const DispersionProperties& dispersion);
bool IsUsableMapVoxel(const MapVoxel& voxel);
bool IsUsableMapFeature(const AcousticFeature& feature);
bool IsUsableMapRegion(const AcousticRegion& region);

// Appends the three map sections of `map` to `out`, features and regions in
// ascending identifier order.
void EncodeAcousticMap(const AcousticMap& map, std::vector<unsigned char>* out);

// ---- Scene bytes --------------------------------------------------------------
//
// The 244-byte parameter block, six counted sections of (u64 identifier, record
// image) in the order bodies, regions, tiles, features, rooms, bricks, and one
// mapEnable byte. An empty scene takes 269 bytes.

inline constexpr size_t kSceneParameterBlockSize = RecordImage<AcousticSceneParameters>::kSize;  // 244
inline constexpr size_t kSceneBodyEntrySize = sizeof(uint64_t) + RecordImage<AcousticBody>::kSize;      // 176
inline constexpr size_t kSceneRegionEntrySize = sizeof(uint64_t) + RecordImage<AcousticRegion>::kSize;  // 148
inline constexpr size_t kSceneTileEntrySize = sizeof(uint64_t) + RecordImage<AcousticTile>::kSize;      // 168
inline constexpr size_t kSceneFeatureEntrySize = sizeof(uint64_t) + RecordImage<AcousticFeature>::kSize;  // 176
inline constexpr size_t kSceneRoomEntrySize = sizeof(uint64_t) + RecordImage<AcousticRoom>::kSize;      // 200
inline constexpr size_t kSceneBrickEntrySize = sizeof(uint64_t) + RecordImage<AcousticBrick>::kSize;    // 72
inline constexpr size_t kEmptySceneSize = kSceneParameterBlockSize + 6 * sizeof(uint32_t) + 1;         // 269

// Why scene bytes were refused.
enum class SceneImageStatus {
  Ok,
  Truncated,          // the bytes end before the parameter block, a section or the last byte
  InvalidValue,       // a value would put NaN or a division by zero into the renderer
  InvalidIdentifier,  // an element identifier whose kind bits do not fit its section, or
                      // one so large that the identifier counter could not move past it
};

// A decoded scene image, not yet applied. Within a section a repeated
// identifier keeps its last record.
struct AcousticSceneUpdate {
  AcousticSceneParameters parameters;
  std::unordered_map<uint64_t, AcousticBody> bodies;
  std::unordered_map<uint64_t, AcousticRegion> regions;
  std::unordered_map<uint64_t, AcousticTile> tiles;
  std::unordered_map<uint64_t, AcousticFeature> features;
  std::unordered_map<uint64_t, AcousticRoom> rooms;
  std::unordered_map<uint64_t, AcousticBrick> bricks;
  bool mapEnable = false;
  uint64_t highestElementId = 0;  // the largest identifier read; 0 when there is none
};

// Decodes one scene image from the front of `in` and checks every value and
// identifier. On success the reader stands after the mapEnable byte; on
// failure it stands where it started, `update` is cleared and `reason` (when
// not null) describes the first fault.
SceneImageStatus DecodeAcousticScene(ByteReader& in, AcousticSceneUpdate* update, char* reason, size_t reason_size);

// Appends the scene image of `scene` (its parameters, elements and mapEnable),
// each element section in ascending identifier order.
void EncodeAcousticScene(const AcousticScene& scene, std::vector<unsigned char>* out);

// Checks of values read from scene bytes, as for the acoustic map: every float
// finite, every decay time and decay ratio above 0, every primitive within
// Box..Capsule. Ranges are not checked.
bool IsUsableSceneParameters(const AcousticSceneParameters& parameters);
bool IsUsableSceneBody(const AcousticBody& body);
bool IsUsableSceneRegion(const AcousticRegion& region);
bool IsUsableSceneTile(const AcousticTile& tile);
bool IsUsableSceneRoom(const AcousticRoom& room);
bool IsUsableSceneBrick(const AcousticBrick& brick);

}  // namespace Ondrel::KIV3
