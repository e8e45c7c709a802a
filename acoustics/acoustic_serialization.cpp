#include "acoustics/acoustic_serialization.h"

#include <cmath>
#include <cstdio>

namespace Ondrel::KIV3 {

namespace {

// Geometry, 44 bytes at the start of the feature and region images.
constexpr size_t kGeometryPrimitive = 0;
constexpr size_t kGeometryRotation = 4;
constexpr size_t kGeometryPosition = 20;
constexpr size_t kGeometryDimensions = 32;

template <size_t kSize>
void PutGeometry(ImageWriter<kSize>& w, const AcousticGeometry& g) {
  w.template Put<kGeometryPrimitive>(static_cast<int32_t>(g.primitive));
  w.template Put<kGeometryRotation>(g.transform.rotation);
  w.template Put<kGeometryPosition>(g.transform.position);
  w.template Put<kGeometryDimensions>(g.Dimensions);
}

template <size_t kSize>
AcousticGeometry GetGeometry(const ImageReader<kSize>& r) {
  AcousticGeometry g;
  // Any 32-bit value is representable in the enumeration; the map checks the range.
  g.primitive = static_cast<GeometryPrimitive>(r.template Get<kGeometryPrimitive, int32_t>());
  g.transform.rotation = r.template Get<kGeometryRotation, QNQuaternionf>();
  g.transform.position = r.template Get<kGeometryPosition, QNVec3f>();
  g.Dimensions = r.template Get<kGeometryDimensions, QNVec3f>();
  return g;
}

// Voxel record, 80 bytes.
constexpr size_t kVoxelReserved0 = 0;
constexpr size_t kVoxelPosition = 8;
constexpr size_t kVoxelDispersionGain = 20;
constexpr size_t kVoxelDispersionPreDelay = 36;
constexpr size_t kVoxelReverbGain = 40;
constexpr size_t kVoxelReverbPreDelay = 56;
constexpr size_t kVoxelReverbDecayTime = 60;
constexpr size_t kVoxelReverbDecayLFRatio = 64;
constexpr size_t kVoxelReverbDecayHFRatio = 68;
constexpr size_t kVoxelReserved1 = 72;

// Body and feature image, 168 bytes.
constexpr size_t kBodyTransmissionActive = 44;
constexpr size_t kBodyTransmission = 48;
constexpr size_t kBodyReflectivityActive = 64;
constexpr size_t kBodyReflectivity = 68;
constexpr size_t kBodyCollisionSoundActive = 84;
constexpr size_t kBodyCollisionSoundMutation = 88;
constexpr size_t kBodyCollisionSoundMaterial = 100;
// 128..151: mode list slot, zeros.
constexpr size_t kBodyCollisionSoundSize = 152;

// Region image, 140 bytes.
constexpr size_t kRegionTransmissionActive = 44;
constexpr size_t kRegionTransmission = 48;
constexpr size_t kRegionTransmissionMutation = 64;
constexpr size_t kRegionTransmissionMutationAmount = 80;
constexpr size_t kRegionReflectivityActive = 84;
constexpr size_t kRegionReflectivity = 88;
constexpr size_t kRegionReflectivityMutation = 104;
constexpr size_t kRegionReflectivityMutationAmount = 120;
constexpr size_t kRegionCollisionSoundActive = 124;
constexpr size_t kRegionCollisionSoundMutation = 128;

bool Finite(float v) { return std::isfinite(v); }
bool Finite(const MultibandLevel& l) { return Finite(l.gain) && Finite(l.lf) && Finite(l.mf) && Finite(l.hf); }
bool Finite(const QNVec3f& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }
bool Finite(const QNQuaternionf& q) { return Finite(q.x) && Finite(q.y) && Finite(q.z) && Finite(q.w); }
template <size_t N>
bool Finite(const std::array<float, N>& a) {
  for (float v : a) {
    if (!Finite(v)) return false;
  }
  return true;
}

bool IsUsableGeometry(const AcousticGeometry& g) {
  const int32_t p = static_cast<int32_t>(g.primitive);
  return p >= 0 && p <= kLastGeometryPrimitive && Finite(g.transform.rotation) && Finite(g.transform.position) &&
         Finite(g.Dimensions);
}

void SetReason(char* reason, size_t reason_size, const char* format, auto... args) {
  if (reason != nullptr && reason_size != 0) std::snprintf(reason, reason_size, format, args...);
}

// Reads one counted section of fixed-size records, checking each one before it is
// stored. `store` receives the record index, the count (already proven to fit
// the remaining bytes) and the record bytes, and returns false to refuse the record.
template <typename Store>
AcousticMapStatus ReadSection(ByteReader& in, const char* name, size_t record_size, Store&& store, char* reason,
                              size_t reason_size) {
  uint32_t count = 0;
  if (!in.ReadCount(record_size, &count)) {
    uint32_t claimed = 0;
    if (in.remaining() < sizeof claimed) {
      SetReason(reason, reason_size, "%s count missing, %zu bytes remain", name, in.remaining());
    } else {
      ByteReader peek = in;
      peek.Read(&claimed);
      SetReason(reason, reason_size, "%s section claims %u records of %zu bytes, %zu bytes remain", name, claimed,
                record_size, peek.remaining());
    }
    return AcousticMapStatus::Truncated;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!store(i, count, in.Take(record_size))) return AcousticMapStatus::InvalidValue;
  }
  return AcousticMapStatus::Ok;
}

}  // namespace

void RecordImage<MapVoxel>::Encode(const MapVoxel& v, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  w.Put<kVoxelReserved0>(v.reserved0);
  w.Put<kVoxelPosition>(v.position);
  w.Put<kVoxelDispersionGain>(v.dispersion.gain);
  w.Put<kVoxelDispersionPreDelay>(v.dispersion.preDelay);
  w.Put<kVoxelReverbGain>(v.reverb.gain);
  w.Put<kVoxelReverbPreDelay>(v.reverb.preDelay);
  w.Put<kVoxelReverbDecayTime>(v.reverb.decayTime);
  w.Put<kVoxelReverbDecayLFRatio>(v.reverb.decayTimeLFRatio);
  w.Put<kVoxelReverbDecayHFRatio>(v.reverb.decayTimeHFRatio);
  w.Put<kVoxelReserved1>(v.reserved1);
  w.AppendTo(out);
}

MapVoxel RecordImage<MapVoxel>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  MapVoxel v;
  v.reserved0 = r.Get<kVoxelReserved0, std::array<uint8_t, 8>>();
  v.position = r.Get<kVoxelPosition, QNVec3f>();
  v.dispersion.gain = r.Get<kVoxelDispersionGain, MultibandLevel>();
  v.dispersion.preDelay = r.Get<kVoxelDispersionPreDelay, float>();
  v.reverb.gain = r.Get<kVoxelReverbGain, MultibandLevel>();
  v.reverb.preDelay = r.Get<kVoxelReverbPreDelay, float>();
  v.reverb.decayTime = r.Get<kVoxelReverbDecayTime, float>();
  v.reverb.decayTimeLFRatio = r.Get<kVoxelReverbDecayLFRatio, float>();
  v.reverb.decayTimeHFRatio = r.Get<kVoxelReverbDecayHFRatio, float>();
  v.reserved1 = r.Get<kVoxelReserved1, std::array<uint8_t, 8>>();
  return v;
}

void RecordImage<AcousticBody>::Encode(const AcousticBody& b, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  PutGeometry(w, b.geometry);
  w.PutBool<kBodyTransmissionActive>(b.transmissionActive);
  w.Put<kBodyTransmission>(b.transmission);
  w.PutBool<kBodyReflectivityActive>(b.reflectivityActive);
  w.Put<kBodyReflectivity>(b.reflectivity);
  w.PutBool<kBodyCollisionSoundActive>(b.collisionSoundActive);
  w.Put<kBodyCollisionSoundMutation>(b.collisionSoundMutation.factors);
  w.Put<kBodyCollisionSoundMaterial>(b.collisionSoundMaterial.factors);
  w.Put<kBodyCollisionSoundSize>(b.collisionSoundSize);
  w.AppendTo(out);
}

AcousticBody RecordImage<AcousticBody>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticBody b;
  b.geometry = GetGeometry(r);
  b.transmissionActive = r.GetBool<kBodyTransmissionActive>();
  b.transmission = r.Get<kBodyTransmission, MultibandLevel>();
  b.reflectivityActive = r.GetBool<kBodyReflectivityActive>();
  b.reflectivity = r.Get<kBodyReflectivity, MultibandLevel>();
  b.collisionSoundActive = r.GetBool<kBodyCollisionSoundActive>();
  b.collisionSoundMutation.factors = r.Get<kBodyCollisionSoundMutation, std::array<float, 3>>();
  b.collisionSoundMaterial.factors = r.Get<kBodyCollisionSoundMaterial, std::array<float, 6>>();
  b.collisionSoundSize = r.Get<kBodyCollisionSoundSize, QNVec3f>();
  return b;  // collisionSoundModes stays empty
}

void RecordImage<AcousticRegion>::Encode(const AcousticRegion& g, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  PutGeometry(w, g.geometry);
  w.PutBool<kRegionTransmissionActive>(g.transmissionActive);
  w.Put<kRegionTransmission>(g.transmission);
  w.Put<kRegionTransmissionMutation>(g.transmissionMutation);
  w.Put<kRegionTransmissionMutationAmount>(g.transmissionMutationAmount);
  w.PutBool<kRegionReflectivityActive>(g.reflectivityActive);
  w.Put<kRegionReflectivity>(g.reflectivity);
  w.Put<kRegionReflectivityMutation>(g.reflectivityMutation);
  w.Put<kRegionReflectivityMutationAmount>(g.reflectivityMutationAmount);
  w.PutBool<kRegionCollisionSoundActive>(g.collisionSoundActive);
  w.Put<kRegionCollisionSoundMutation>(g.collisionSoundMutation.factors);
  w.AppendTo(out);
}

AcousticRegion RecordImage<AcousticRegion>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticRegion g;
  g.geometry = GetGeometry(r);
  g.transmissionActive = r.GetBool<kRegionTransmissionActive>();
  g.transmission = r.Get<kRegionTransmission, MultibandLevel>();
  g.transmissionMutation = r.Get<kRegionTransmissionMutation, MultibandLevel>();
  g.transmissionMutationAmount = r.Get<kRegionTransmissionMutationAmount, float>();
  g.reflectivityActive = r.GetBool<kRegionReflectivityActive>();
  g.reflectivity = r.Get<kRegionReflectivity, MultibandLevel>();
  g.reflectivityMutation = r.Get<kRegionReflectivityMutation, MultibandLevel>();
  g.reflectivityMutationAmount = r.Get<kRegionReflectivityMutationAmount, float>();
  g.collisionSoundActive = r.GetBool<kRegionCollisionSoundActive>();
  g.collisionSoundMutation.factors = r.Get<kRegionCollisionSoundMutation, std::array<float, 3>>();
  return g;
}

bool IsUsableMapVoxel(const MapVoxel& v) {
  const ReverbProperties& r = v.reverb;
  return Finite(v.position) && Finite(v.dispersion.gain) && Finite(v.dispersion.preDelay) && Finite(r.gain) &&
         Finite(r.preDelay) && Finite(r.decayTime) && Finite(r.decayTimeLFRatio) && Finite(r.decayTimeHFRatio) &&
         r.decayTime > 0.0f && r.decayTimeLFRatio > 0.0f && r.decayTimeHFRatio > 0.0f;
}

bool IsUsableMapFeature(const AcousticFeature& f) {
  return IsUsableGeometry(f.geometry) && Finite(f.transmission) && Finite(f.reflectivity) &&
         Finite(f.collisionSoundMutation.factors) && Finite(f.collisionSoundMaterial.factors) &&
         Finite(f.collisionSoundSize);
}

bool IsUsableMapRegion(const AcousticRegion& g) {
  return IsUsableGeometry(g.geometry) && Finite(g.transmission) && Finite(g.transmissionMutation) &&
         Finite(g.transmissionMutationAmount) && Finite(g.reflectivity) && Finite(g.reflectivityMutation) &&
         Finite(g.reflectivityMutationAmount) && Finite(g.collisionSoundMutation.factors);
}

AcousticMapStatus DecodeAcousticMap(ByteReader& in, AcousticMapUpdate* update, char* reason, size_t reason_size) {
  const size_t start = in.position();
  update->voxels.clear();
  update->features.clear();
  update->regions.clear();

  AcousticMapStatus status = ReadSection(
      in, "voxel", kMapVoxelRecordSize,
      [&](uint32_t index, uint32_t count, const uint8_t* record) {
        if (index == 0) update->voxels.reserve(count);
        MapVoxel voxel = RecordImage<MapVoxel>::Decode(record);
        if (!IsUsableMapVoxel(voxel)) {
          SetReason(reason, reason_size, "voxel %u has an unusable value", index);
          return false;
        }
        update->voxels.push_back(voxel);
        return true;
      },
      reason, reason_size);

  if (status == AcousticMapStatus::Ok) {
    status = ReadSection(
        in, "feature", kMapFeatureEntrySize,
        [&](uint32_t, uint32_t, const uint8_t* entry) {
          uint64_t id = 0;
          std::memcpy(&id, entry, sizeof id);
          AcousticFeature feature = RecordImage<AcousticBody>::Decode(entry + sizeof id);
          if (!IsUsableMapFeature(feature)) {
            SetReason(reason, reason_size, "feature %llu has an unusable value", static_cast<unsigned long long>(id));
            return false;
          }
          update->features.insert_or_assign(id, std::move(feature));
          return true;
        },
        reason, reason_size);
  }

  if (status == AcousticMapStatus::Ok) {
    status = ReadSection(
        in, "region", kMapRegionEntrySize,
        [&](uint32_t, uint32_t, const uint8_t* entry) {
          uint64_t id = 0;
          std::memcpy(&id, entry, sizeof id);
          const AcousticRegion region = RecordImage<AcousticRegion>::Decode(entry + sizeof id);
          if (!IsUsableMapRegion(region)) {
            SetReason(reason, reason_size, "region %llu has an unusable value", static_cast<unsigned long long>(id));
            return false;
          }
          update->regions.insert_or_assign(id, region);
          return true;
        },
        reason, reason_size);
  }

  if (status != AcousticMapStatus::Ok) {
    in.Rewind(start);
    update->voxels.clear();
    update->features.clear();
    update->regions.clear();
  }
  return status;
}

void EncodeAcousticMap(const AcousticMap& map, std::vector<unsigned char>* out) {
  out->reserve(out->size() + 3 * kAcousticMapCountSize + kMapVoxelRecordSize * map.voxels.size() +
               kMapFeatureEntrySize * map.features.size() + kMapRegionEntrySize * map.regions.size());
  AppendValue(out, static_cast<uint32_t>(map.voxels.size()));
  for (const MapVoxel& voxel : map.voxels) RecordImage<MapVoxel>::Encode(voxel, out);
  AppendValue(out, static_cast<uint32_t>(map.features.size()));
  for (const auto& [id, feature] : map.features) {
    AppendValue(out, id);
    RecordImage<AcousticBody>::Encode(feature, out);
  }
  AppendValue(out, static_cast<uint32_t>(map.regions.size()));
  for (const auto& [id, region] : map.regions) {
    AppendValue(out, id);
    RecordImage<AcousticRegion>::Encode(region, out);
  }
}

}  // namespace Ondrel::KIV3
