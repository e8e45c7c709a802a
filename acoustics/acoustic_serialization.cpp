/*
 * Turns acoustic maps, scenes and their single elements into bytes and back. Fixed-size records go
 * through RecordImage, which places each field at an offset named here; the Serial classes instead
 * pack the fields without gaps and add the mode lists or partner crossfeeds that the images leave
 * empty. DecodeAcousticMap and DecodeAcousticScene read counted sections of such records from one
 * ByteReader, test each record before storing it, and on failure rewind the reader and return an
 * empty update. After success the reader stands just behind the consumed bytes, which the modeler
 * uses to erase them. Offsets and section order are a contract between encoder and decoder and
 * have to change on both sides together.
 */
#include "acoustics/acoustic_serialization.h"

#include <cmath>
#include <cstdio>

namespace Ondrel::KIV3 {

namespace {

// Geometry, 44 bytes at the start of the feature and region images.
constexpr size_t kGeometryPrimitive = 0;
// The parts follow each other without gaps: 4 bytes of primitive, 16 of rotation, 12 of position
// and 12 of dimensions, so 32 + 12 = 44 is where the next field of an image begins.
constexpr size_t kGeometryRotation = 4;
constexpr size_t kGeometryPosition = 20;
constexpr size_t kGeometryDimensions = 32;

// kAt: where the geometry starts in the image (0 but in the brick image).
template <size_t kAt = 0, size_t kSize>
void PutGeometry(ImageWriter<kSize>& w, const AcousticGeometry& g) {
  // kAt shifts the four offsets together. In the brick image kAt is 4, so the primitive lands at
  // 4, the rotation at 8, the position at 24 and the dimensions at 36, ending at 48 where
  // kBrickRoomA begins. The word template is required because the type of w depends on kSize.
  w.template Put<kAt + kGeometryPrimitive>(static_cast<int32_t>(g.primitive));
  w.template Put<kAt + kGeometryRotation>(g.transform.rotation);
  w.template Put<kAt + kGeometryPosition>(g.transform.position);
  w.template Put<kAt + kGeometryDimensions>(g.Dimensions);
}

template <size_t kAt = 0, size_t kSize>
AcousticGeometry GetGeometry(const ImageReader<kSize>& r) {
  // Decoding does not judge the values. Whoever needs usable geometry has to run IsUsableGeometry
  // on the result, as the map and scene decoders do through their IsUsable checks.
  AcousticGeometry g;
  // Any 32-bit value is representable in the enumeration; the readers check the range.
  g.primitive = static_cast<GeometryPrimitive>(r.template Get<kAt + kGeometryPrimitive, int32_t>());
  g.transform.rotation = r.template Get<kAt + kGeometryRotation, QNQuaternionf>();
  g.transform.position = r.template Get<kAt + kGeometryPosition, QNVec3f>();
  g.Dimensions = r.template Get<kAt + kGeometryDimensions, QNVec3f>();
  return g;
}

// Voxel record, 80 bytes.
constexpr size_t kVoxelReserved0 = 0;
// The record has no gaps: 8 reserved bytes, a 12-byte position, 16 bytes of gain and 4 of
// pre-delay for the dispersion, 32 bytes of reverb from 40 to 71, then 8 reserved bytes up to 80.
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
// A flag has a 4-byte slot in the images, so the level behind the flag at 44 starts at 48. The
// field-wise form further down puts the same level at 45, which is why the two forms need separate
// offset tables.
constexpr size_t kBodyTransmission = 48;
constexpr size_t kBodyReflectivityActive = 64;
constexpr size_t kBodyReflectivity = 68;
constexpr size_t kBodyCollisionSoundActive = 84;
constexpr size_t kBodyCollisionSoundMutation = 88;
// Six floats from 100 end at 124; the four bytes up to the mode list slot at 128 belong to no
// field. The size vector behind the slot ends at 164, four bytes short of the 168 of the image.
constexpr size_t kBodyCollisionSoundMaterial = 100;
// 128..151: mode list slot, zeros.
constexpr size_t kBodyCollisionSoundSize = 152;

// Region image, 140 bytes.
constexpr size_t kRegionTransmissionActive = 44;
// The region shares the body's first offsets up to 48 and then departs from them: each level is
// followed by its mutation and a single blend amount, 48 + 16 = 64 and 64 + 16 = 80. The last
// three floats end at 128 + 12 = 140.
constexpr size_t kRegionTransmission = 48;
constexpr size_t kRegionTransmissionMutation = 64;
constexpr size_t kRegionTransmissionMutationAmount = 80;
constexpr size_t kRegionReflectivityActive = 84;
constexpr size_t kRegionReflectivity = 88;
constexpr size_t kRegionReflectivityMutation = 104;
constexpr size_t kRegionReflectivityMutationAmount = 120;
constexpr size_t kRegionCollisionSoundActive = 124;
constexpr size_t kRegionCollisionSoundMutation = 128;

// The overloads for levels, vectors, quaternions and arrays come down to this test, so one NaN or
// infinity in any component makes the whole value unusable.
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

// The comparison is made on the signed 32-bit value, so a negative primitive is refused as well as
// one above kLastGeometryPrimitive. Dimensions need to be finite and nothing more: a zero
// dimension passes, and the point tests define what it contains.
bool IsUsableGeometry(const AcousticGeometry& g) {
  const int32_t p = static_cast<int32_t>(g.primitive);
  return p >= 0 && p <= kLastGeometryPrimitive && Finite(g.transform.rotation) && Finite(g.transform.position) &&
         Finite(g.Dimensions);
}

// A null or zero-sized buffer turns this into a no-op, so decoders can be called without asking
// for a reason. snprintf cuts a long text to fit and still terminates it. The arguments go through
// C varargs, so their types have to match the format exactly.
void SetReason(char* reason, size_t reason_size, const char* format, auto... args) {
  if (reason != nullptr && reason_size != 0) std::snprintf(reason, reason_size, format, args...);
}

// Reads one counted section of fixed-size records, checking each one before it is
// stored. `store` receives the record index, the count (already proven to fit
// the remaining bytes) and the record bytes, and returns false to refuse the record.
template <typename Store>
AcousticMapStatus ReadSection(ByteReader& in, const char* name, size_t record_size, Store&& store, char* reason,
                              size_t reason_size) {
  // ReadCount takes the record size so that a count is accepted only if that many whole records
  // remain. A forged or damaged count therefore fails here, before memory is reserved or a record
  // is touched.
  uint32_t count = 0;
  if (!in.ReadCount(record_size, &count)) {
    // Both messages describe the bytes at the count itself and so rely on a refused ReadCount
    // leaving the reader in front of it. Fewer than four bytes means there is no count to quote;
    // otherwise the claimed number is shown beside what is really there.
    uint32_t claimed = 0;
    if (in.remaining() < sizeof claimed) {
      SetReason(reason, reason_size, "%s count missing, %zu bytes remain", name, in.remaining());
    } else {
      // The count is read again through a copy, so building the message does not move the caller's
      // reader. The copy then stands behind the count, and its remaining() is what the records
      // would have had to fit into.
      ByteReader peek = in;
      peek.Read(&claimed);
      SetReason(reason, reason_size, "%s section claims %u records of %zu bytes, %zu bytes remain", name, claimed,
                record_size, peek.remaining());
    }
    return AcousticMapStatus::Truncated;
  }
  // A count of zero skips the loop and is a valid, empty section. A refused record ends the
  // section at once with the reader standing behind that record; putting the reader back is left
  // to the decoder that called.
  for (uint32_t i = 0; i < count; ++i) {
    if (!store(i, count, in.Take(record_size))) return AcousticMapStatus::InvalidValue;
  }
  return AcousticMapStatus::Ok;
}

}  // namespace

// The two reserved fields are written from the voxel and read back by Decode, not filled with
// zeros, so a map that is loaded and saved again keeps those 16 bytes unchanged.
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

// Bodies and features share this image. The mode list has no place in a fixed-size record, so a
// body saved this way loses collisionSoundModes; SerialAcousticBody is the form that carries them.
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

// The bytes are taken as they are, with no range or finiteness test. The result should go through
// IsUsableMapFeature or IsUsableSceneBody before it enters a map or scene.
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

// Fields are read at the offsets Encode used, so a field added to one of the two without the other
// shifts nothing but silently keeps its default or is lost.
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

// Reverb values that the renderer can turn into finite filter gains. A band's
// decay scales with exp((1 - ratio) / ratio), which overflows a float for
// ratios below about 0.0113, so ratios below kMinUsableDecayRatio are refused
// as well as non-positive ones.
bool UsableReverb(const ReverbProperties& r) {
  // The comparisons alone would refuse NaN, but not infinity, which is why the finiteness tests
  // come with them. A decay time of exactly 0 is refused; a ratio equal to kMinUsableDecayRatio is
  // accepted.
  return Finite(r.gain) && Finite(r.preDelay) && Finite(r.decayTime) && Finite(r.decayTimeLFRatio) &&
         Finite(r.decayTimeHFRatio) && r.decayTime > 0.0f && r.decayTimeLFRatio >= kMinUsableDecayRatio &&
         r.decayTimeHFRatio >= kMinUsableDecayRatio;
}
// Gains and pre-delay may have either sign here; only NaN and infinity are refused.
bool UsableDispersion(const DispersionProperties& d) { return Finite(d.gain) && Finite(d.preDelay); }

// The reserved bytes take no part in the decision, so a voxel is never refused for what they hold.
bool IsUsableMapVoxel(const MapVoxel& v) {
  return Finite(v.position) && UsableDispersion(v.dispersion) && UsableReverb(v.reverb);
}

// The active flags are not consulted. A feature whose transmission holds a NaN is refused even
// with transmissionActive false, so switching the flag on later cannot bring an unusable number
// into the calculation.
bool IsUsableMapFeature(const AcousticFeature& f) {
  return IsUsableGeometry(f.geometry) && Finite(f.transmission) && Finite(f.reflectivity) &&
         Finite(f.collisionSoundMutation.factors) && Finite(f.collisionSoundMaterial.factors) &&
         Finite(f.collisionSoundSize);
}

// As with features, the flags do not excuse a bad value. The two mutation amounts are held to
// finiteness and not to a range, so an amount of 1.5 passes.
bool IsUsableMapRegion(const AcousticRegion& g) {
  return IsUsableGeometry(g.geometry) && Finite(g.transmission) && Finite(g.transmissionMutation) &&
         Finite(g.transmissionMutationAmount) && Finite(g.reflectivity) && Finite(g.reflectivityMutation) &&
         Finite(g.reflectivityMutationAmount) && Finite(g.collisionSoundMutation.factors);
}

// The work is all or nothing: the three sections are read in the order voxels, features, regions,
// and the first refusal decides status and reason. The caller's update is emptied at the start, so
// it never mixes old content with new. The smallest valid input is three zero counts, 12 bytes.
AcousticMapStatus DecodeAcousticMap(ByteReader& in, AcousticMapUpdate* update, char* reason, size_t reason_size) {
  const size_t start = in.position();
  update->voxels.clear();
  update->features.clear();
  update->regions.clear();

  AcousticMapStatus status = ReadSection(
      in, "voxel", kMapVoxelRecordSize,
      [&](uint32_t index, uint32_t count, const uint8_t* record) {
        // Reserving here rather than before the section is what ties the allocation to a proven
        // count: the callback runs only after ReadCount has accepted it, so the reserved space is
        // bounded by the length of the input.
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

  // A later section can be read only if the one before it ended cleanly. After a refusal the
  // reader stands inside a section, and the next four bytes would be record data, not a count.
  if (status == AcousticMapStatus::Ok) {
    status = ReadSection(
        in, "feature", kMapFeatureEntrySize,
        [&](uint32_t, uint32_t, const uint8_t* entry) {
          uint64_t id = 0;
          // The entry is an address inside a byte vector with no promise of alignment, so the
          // identifier is copied out instead of being read through a uint64_t pointer.
          std::memcpy(&id, entry, sizeof id);
          AcousticFeature feature = RecordImage<AcousticBody>::Decode(entry + sizeof id);
          if (!IsUsableMapFeature(feature)) {
            SetReason(reason, reason_size, "feature %llu has an unusable value", static_cast<unsigned long long>(id));
            return false;
          }
          // An identifier that occurs twice in the section is not an error: the later record
          // replaces the earlier one, and the map ends up smaller than the count.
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

  // Records accepted before the refusal are dropped too, and the reader returns to where it was on
  // entry. A caller that sees a status other than Ok therefore has its bytes unread and nothing to
  // apply.
  if (status != AcousticMapStatus::Ok) {
    in.Rewind(start);
    update->voxels.clear();
    update->features.clear();
    update->regions.clear();
  }
  return status;
}

// Appends to out and keeps what it already holds; SaveAcousticModel depends on this to put a scene
// behind the map. One voxel and one feature give three counts, an 80-byte record and an 8 + 168
// byte entry: 12 + 80 + 176 = 268 bytes.
void EncodeAcousticMap(const AcousticMap& map, std::vector<unsigned char>* out) {
  out->reserve(out->size() + 3 * kAcousticMapCountSize + kMapVoxelRecordSize * map.voxels.size() +
               kMapFeatureEntrySize * map.features.size() + kMapRegionEntrySize * map.regions.size());
  AppendValue(out, static_cast<uint32_t>(map.voxels.size()));
  for (const MapVoxel& voxel : map.voxels) RecordImage<MapVoxel>::Encode(voxel, out);
  AppendValue(out, static_cast<uint32_t>(map.features.size()));
  // The feature and region maps are walked in key order so that equal content gives equal bytes,
  // whatever order the hash maps would iterate in. Voxels keep the order of their vector.
  ForEachInKeyOrder(map.features, [out](uint64_t id, const AcousticFeature& feature) {
    AppendValue(out, id);
    RecordImage<AcousticBody>::Encode(feature, out);
  });
  AppendValue(out, static_cast<uint32_t>(map.regions.size()));
  ForEachInKeyOrder(map.regions, [out](uint64_t id, const AcousticRegion& region) {
    AppendValue(out, id);
    RecordImage<AcousticRegion>::Encode(region, out);
  });
}

}  // namespace Ondrel::KIV3

// ---- Tile, room and brick images, modes, levels, scene parameters -----------

namespace Ondrel::KIV3 {

namespace {

// Tile image, 160 bytes.
constexpr size_t kTileTransmissionActive = 44;
// The tile has no reflectivity, so its collision sound fields follow the transmission directly: 48
// + 16 = 64. From there the tile offsets differ from the body's, and neither image can be decoded
// as the other.
constexpr size_t kTileTransmission = 48;
constexpr size_t kTileCollisionSoundActive = 64;
constexpr size_t kTileCollisionSoundPrimitive = 68;
constexpr size_t kTileCollisionSoundDimensions = 72;
constexpr size_t kTileCollisionSoundMutation = 84;
// Six floats from 96 end at 120, exactly where the mode list slot begins. The size vector behind
// the slot ends at 156, four bytes before the end of the image.
constexpr size_t kTileCollisionSoundMaterial = 96;
// 120..143: mode list slot, zeros.
constexpr size_t kTileCollisionSoundSize = 144;

// Room image, 192 bytes.
constexpr size_t kRoomDispersionGain = 44;
constexpr size_t kRoomDispersionPreDelay = 60;
// This single float sits between the dispersion, which ends at 44 + 20 = 64, and the reverb, which
// therefore starts at 68 and runs for 32 bytes to 100.
constexpr size_t kRoomEffectiveDispersionPreDelay = 64;
constexpr size_t kRoomReverbGain = 68;
constexpr size_t kRoomReverbPreDelay = 84;
constexpr size_t kRoomReverbDecayTime = 88;
constexpr size_t kRoomReverbDecayLFRatio = 92;
constexpr size_t kRoomReverbDecayHFRatio = 96;
constexpr size_t kRoomReverbCrossfeedOutput = 100;
constexpr size_t kRoomReverbCrossfeedInput = 116;
constexpr size_t kRoomWindowCrossfeedOutput = 132;
constexpr size_t kRoomWindowCrossfeedInput = 148;
// 164..167 padding; 168..191: partner map slot, zeros.

// Brick image, 64 bytes.
constexpr size_t kBrickType = 0;
// The brick type comes first, so the shared geometry helpers are used with a start of 4 here. The
// geometry ends at 4 + 44 = 48, a multiple of 8, and the two 8-byte room identifiers fill the rest
// up to 64.
constexpr size_t kBrickGeometry = 4;
constexpr size_t kBrickRoomA = 48;
constexpr size_t kBrickRoomB = 56;

// Scene parameter block, 244 bytes.
constexpr size_t kSceneTransmissionDefault = 0;
// Each offset is the one before plus the size of its field: 16 for a level, 20 for a dispersion,
// 32 for a reverb, 4 for an amount. So the dispersion at 16 puts the reverb at 36 and the first
// mutation at 68, and the last master level ends at 228 + 16 = 244. Inserting a field moves
// everything behind it.
constexpr size_t kSceneDispersionDefault = 16;
constexpr size_t kSceneReverbDefault = 36;
constexpr size_t kSceneTransmissionMutation = 68;
constexpr size_t kSceneTransmissionMutationAmount = 84;
constexpr size_t kSceneReflectivityMutation = 88;
constexpr size_t kSceneReflectivityMutationAmount = 104;
constexpr size_t kSceneDispersionMutation = 108;
constexpr size_t kSceneDispersionGainAmount = 128;
constexpr size_t kSceneDispersionPreDelayAmount = 132;
constexpr size_t kSceneReverbMutation = 136;
constexpr size_t kSceneReverbGainAmount = 168;
constexpr size_t kSceneReverbPreDelayAmount = 172;
constexpr size_t kSceneReverbDecayAmount = 176;
constexpr size_t kSceneTransmissionMaster = 180;
constexpr size_t kSceneReflectivityMaster = 196;
constexpr size_t kSceneDispersionMaster = 212;
constexpr size_t kSceneReverbMaster = 228;

// Dispersion (20 bytes) and reverb (32 bytes) properties inside an image.
template <size_t kAt, size_t kSize>
void PutDispersion(ImageWriter<kSize>& w, const DispersionProperties& d) {
  // The level occupies the first 16 bytes from kAt, which is where the + 16 of the pre-delay comes
  // from. GetDispersion has to use the same step.
  w.template Put<kAt>(d.gain);
  w.template Put<kAt + 16>(d.preDelay);
}
template <size_t kAt, size_t kSize>
DispersionProperties GetDispersion(const ImageReader<kSize>& r) {
  DispersionProperties d;
  d.gain = r.template Get<kAt, MultibandLevel>();
  d.preDelay = r.template Get<kAt + 16, float>();
  return d;
}
template <size_t kAt, size_t kSize>
void PutReverb(ImageWriter<kSize>& w, const ReverbProperties& v) {
  // After the 16-byte gain come four single floats, the last at kAt + 28, so the block ends at kAt
  // + 32. With kAt = 136, the reverb mutation of a scene, the ratios land at 160 and 164 and the
  // next field starts at 168.
  w.template Put<kAt>(v.gain);
  w.template Put<kAt + 16>(v.preDelay);
  w.template Put<kAt + 20>(v.decayTime);
  w.template Put<kAt + 24>(v.decayTimeLFRatio);
  w.template Put<kAt + 28>(v.decayTimeHFRatio);
}
template <size_t kAt, size_t kSize>
ReverbProperties GetReverb(const ImageReader<kSize>& r) {
  ReverbProperties v;
  v.gain = r.template Get<kAt, MultibandLevel>();
  v.preDelay = r.template Get<kAt + 16, float>();
  v.decayTime = r.template Get<kAt + 20, float>();
  v.decayTimeLFRatio = r.template Get<kAt + 24, float>();
  v.decayTimeHFRatio = r.template Get<kAt + 28, float>();
  return v;
}

}  // namespace

// The mode list is left out as it is for bodies; SerialAcousticTile writes it. The tile carries
// two primitives, the one in its geometry at 0 and the one of its collision shape at 68.
void RecordImage<AcousticTile>::Encode(const AcousticTile& t, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  PutGeometry(w, t.geometry);
  w.PutBool<kTileTransmissionActive>(t.transmissionActive);
  w.Put<kTileTransmission>(t.transmission);
  w.PutBool<kTileCollisionSoundActive>(t.collisionSoundActive);
  w.Put<kTileCollisionSoundPrimitive>(static_cast<int32_t>(t.collisionSoundPrimitive));
  w.Put<kTileCollisionSoundDimensions>(t.collisionSoundDimensions);
  w.Put<kTileCollisionSoundMutation>(t.collisionSoundMutation.factors);
  w.Put<kTileCollisionSoundMaterial>(t.collisionSoundMaterial.factors);
  w.Put<kTileCollisionSoundSize>(t.collisionSoundSize);
  w.AppendTo(out);
}

AcousticTile RecordImage<AcousticTile>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticTile t;
  t.geometry = GetGeometry(r);
  t.transmissionActive = r.GetBool<kTileTransmissionActive>();
  t.transmission = r.Get<kTileTransmission, MultibandLevel>();
  t.collisionSoundActive = r.GetBool<kTileCollisionSoundActive>();
  // The conversion accepts any 32-bit value. For scene bytes the range is tested afterwards by
  // IsUsableSceneTile, before the tile is stored.
  t.collisionSoundPrimitive = static_cast<GeometryPrimitive>(r.Get<kTileCollisionSoundPrimitive, int32_t>());
  t.collisionSoundDimensions = r.Get<kTileCollisionSoundDimensions, QNVec3f>();
  t.collisionSoundMutation.factors = r.Get<kTileCollisionSoundMutation, std::array<float, 3>>();
  t.collisionSoundMaterial.factors = r.Get<kTileCollisionSoundMaterial, std::array<float, 6>>();
  t.collisionSoundSize = r.Get<kTileCollisionSoundSize, QNVec3f>();
  return t;  // collisionSoundModes stays empty
}

// The partner crossfeeds are a map of variable length and are not part of the image. A room saved
// in a scene comes back without them, while SerialRoom writes and reads them.
void RecordImage<AcousticRoom>::Encode(const AcousticRoom& m, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  PutGeometry(w, m.geometry);
  w.Put<kRoomDispersionGain>(m.dispersion.gain);
  w.Put<kRoomDispersionPreDelay>(m.dispersion.preDelay);
  w.Put<kRoomEffectiveDispersionPreDelay>(m.effectiveDispersionPreDelay);
  w.Put<kRoomReverbGain>(m.reverb.gain);
  w.Put<kRoomReverbPreDelay>(m.reverb.preDelay);
  w.Put<kRoomReverbDecayTime>(m.reverb.decayTime);
  w.Put<kRoomReverbDecayLFRatio>(m.reverb.decayTimeLFRatio);
  w.Put<kRoomReverbDecayHFRatio>(m.reverb.decayTimeHFRatio);
  w.Put<kRoomReverbCrossfeedOutput>(m.reverbCrossfeedOutput);
  w.Put<kRoomReverbCrossfeedInput>(m.reverbCrossfeedInput);
  w.Put<kRoomWindowCrossfeedOutput>(m.windowCrossfeedOutput);
  w.Put<kRoomWindowCrossfeedInput>(m.windowCrossfeedInput);
  w.AppendTo(out);
}

AcousticRoom RecordImage<AcousticRoom>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticRoom m;
  m.geometry = GetGeometry(r);
  m.dispersion.gain = r.Get<kRoomDispersionGain, MultibandLevel>();
  m.dispersion.preDelay = r.Get<kRoomDispersionPreDelay, float>();
  m.effectiveDispersionPreDelay = r.Get<kRoomEffectiveDispersionPreDelay, float>();
  m.reverb.gain = r.Get<kRoomReverbGain, MultibandLevel>();
  m.reverb.preDelay = r.Get<kRoomReverbPreDelay, float>();
  m.reverb.decayTime = r.Get<kRoomReverbDecayTime, float>();
  m.reverb.decayTimeLFRatio = r.Get<kRoomReverbDecayLFRatio, float>();
  m.reverb.decayTimeHFRatio = r.Get<kRoomReverbDecayHFRatio, float>();
  m.reverbCrossfeedOutput = r.Get<kRoomReverbCrossfeedOutput, MultibandLevel>();
  m.reverbCrossfeedInput = r.Get<kRoomReverbCrossfeedInput, MultibandLevel>();
  m.windowCrossfeedOutput = r.Get<kRoomWindowCrossfeedOutput, MultibandLevel>();
  m.windowCrossfeedInput = r.Get<kRoomWindowCrossfeedInput, MultibandLevel>();
  return m;  // partnerCrossfeeds stays empty
}

void RecordImage<AcousticBrick>::Encode(const AcousticBrick& b, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  w.Put<kBrickType>(static_cast<int32_t>(b.brickType));
  // The start offset is given explicitly and kSize is deduced from the writer. Without the
  // argument the geometry would be placed at 0, where the brick type is.
  PutGeometry<kBrickGeometry>(w, b.geometry);
  w.Put<kBrickRoomA>(b.roomA);
  w.Put<kBrickRoomB>(b.roomB);
  w.AppendTo(out);
}

AcousticBrick RecordImage<AcousticBrick>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticBrick b;
  b.brickType = static_cast<AcousticBrickType>(r.Get<kBrickType, int32_t>());
  b.geometry = GetGeometry<kBrickGeometry>(r);
  b.roomA = r.Get<kBrickRoomA, uint64_t>();
  b.roomB = r.Get<kBrickRoomB, uint64_t>();
  return b;
}

// Three floats side by side, 12 bytes for a mode. The mode lists of the field-wise codecs are made
// of these records with nothing between them, so changing the size changes those formats as well.
void RecordImage<ResonantMode>::Encode(const ResonantMode& m, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  w.Put<0>(m.amplitude);
  w.Put<4>(m.frequency);
  w.Put<8>(m.damping);
  w.AppendTo(out);
}

ResonantMode RecordImage<ResonantMode>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  ResonantMode m;
  m.amplitude = r.Get<0, float>();
  m.frequency = r.Get<4, float>();
  m.damping = r.Get<8, float>();
  return m;
}

void RecordImage<MultibandLevel>::Encode(const MultibandLevel& l, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  w.Put<0>(l);
  w.AppendTo(out);
}

MultibandLevel RecordImage<MultibandLevel>::Decode(const uint8_t* image) {
  return ImageReader<kSize>(image).Get<0, MultibandLevel>();
}

// Takes the parameter base of a scene, so EncodeAcousticScene can pass the scene itself. Elements
// and mapEnable are not part of the block.
void RecordImage<AcousticSceneParameters>::Encode(const AcousticSceneParameters& p, std::vector<unsigned char>* out) {
  ImageWriter<kSize> w;
  w.Put<kSceneTransmissionDefault>(p.transmissionDefault);
  PutDispersion<kSceneDispersionDefault>(w, p.dispersionDefault);
  PutReverb<kSceneReverbDefault>(w, p.reverbDefault);
  w.Put<kSceneTransmissionMutation>(p.transmissionMutation);
  w.Put<kSceneTransmissionMutationAmount>(p.transmissionMutationAmount);
  w.Put<kSceneReflectivityMutation>(p.reflectivityMutation);
  w.Put<kSceneReflectivityMutationAmount>(p.reflectivityMutationAmount);
  PutDispersion<kSceneDispersionMutation>(w, p.dispersionMutation);
  w.Put<kSceneDispersionGainAmount>(p.dispersionGainAmount);
  w.Put<kSceneDispersionPreDelayAmount>(p.dispersionPreDelayAmount);
  PutReverb<kSceneReverbMutation>(w, p.reverbMutation);
  w.Put<kSceneReverbGainAmount>(p.reverbGainAmount);
  w.Put<kSceneReverbPreDelayAmount>(p.reverbPreDelayAmount);
  w.Put<kSceneReverbDecayAmount>(p.reverbDecayAmount);
  w.Put<kSceneTransmissionMaster>(p.transmissionMaster);
  w.Put<kSceneReflectivityMaster>(p.reflectivityMaster);
  w.Put<kSceneDispersionMaster>(p.dispersionMaster);
  w.Put<kSceneReverbMaster>(p.reverbMaster);
  w.AppendTo(out);
}

// The values are returned unjudged; DecodeAcousticScene runs IsUsableSceneParameters on them
// before it goes on to the elements.
AcousticSceneParameters RecordImage<AcousticSceneParameters>::Decode(const uint8_t* image) {
  const ImageReader<kSize> r(image);
  AcousticSceneParameters p;
  p.transmissionDefault = r.Get<kSceneTransmissionDefault, MultibandLevel>();
  p.dispersionDefault = GetDispersion<kSceneDispersionDefault>(r);
  p.reverbDefault = GetReverb<kSceneReverbDefault>(r);
  p.transmissionMutation = r.Get<kSceneTransmissionMutation, MultibandLevel>();
  p.transmissionMutationAmount = r.Get<kSceneTransmissionMutationAmount, float>();
  p.reflectivityMutation = r.Get<kSceneReflectivityMutation, MultibandLevel>();
  p.reflectivityMutationAmount = r.Get<kSceneReflectivityMutationAmount, float>();
  p.dispersionMutation = GetDispersion<kSceneDispersionMutation>(r);
  p.dispersionGainAmount = r.Get<kSceneDispersionGainAmount, float>();
  p.dispersionPreDelayAmount = r.Get<kSceneDispersionPreDelayAmount, float>();
  p.reverbMutation = GetReverb<kSceneReverbMutation>(r);
  p.reverbGainAmount = r.Get<kSceneReverbGainAmount, float>();
  p.reverbPreDelayAmount = r.Get<kSceneReverbPreDelayAmount, float>();
  p.reverbDecayAmount = r.Get<kSceneReverbDecayAmount, float>();
  p.transmissionMaster = r.Get<kSceneTransmissionMaster, MultibandLevel>();
  p.reflectivityMaster = r.Get<kSceneReflectivityMaster, MultibandLevel>();
  p.dispersionMaster = r.Get<kSceneDispersionMaster, MultibandLevel>();
  p.reverbMaster = r.Get<kSceneReverbMaster, MultibandLevel>();
  return p;
}

// ---- Field-wise codecs --------------------------------------------------------

namespace {

constexpr size_t kModeSize = RecordImage<ResonantMode>::kSize;

// True when the bytes remaining hold `count` modes and then `after` more bytes.
bool HoldsModes(const ByteReader& in, uint32_t count, size_t after) {
  // The first comparison has to come first, because remaining - after would wrap around to a huge
  // number if fewer than `after` bytes were left. Dividing instead of multiplying keeps a large
  // count from overflowing. With 40 bytes left, 12 of them needed afterwards and 12-byte modes, 28
  // / 12 = 2, so two modes fit and three are refused.
  const size_t remaining = in.remaining();
  return remaining >= after && count <= (remaining - after) / kModeSize;
}

// Takes `count` modes, which the caller has proven to be there.
std::vector<ResonantMode> TakeModes(ByteReader& in, uint32_t count) {
  // Neither the reservation nor the results of Take are tested here. A caller that skipped
  // HoldsModes could request memory for any 32-bit count and decode from a null pointer.
  std::vector<ResonantMode> modes;
  modes.reserve(count);
  for (uint32_t i = 0; i < count; ++i) modes.push_back(RecordImage<ResonantMode>::Decode(in.Take(kModeSize)));
  return modes;
}

// Writes no count of its own. The count belongs to the fixed head, which each caller has to append
// before the modes.
void AppendModes(std::vector<unsigned char>* out, const std::vector<ResonantMode>& modes) {
  for (const ResonantMode& m : modes) RecordImage<ResonantMode>::Encode(m, out);
}

// A body with three modes takes 119 + 12 bytes of fixed parts plus 3 * 12, 167 bytes in all.
uint32_t WithModes(size_t fixed, size_t modes) { return static_cast<uint32_t>(fixed + kModeSize * modes); }

// Body and feature, field by field: the part up to the mode count.
constexpr size_t kFieldBodyHead = 119;
// Here a flag takes one byte, so the fields are packed: 44 + 1 = 45, 45 + 16 = 61, 61 + 1 = 62 and
// so on to the 4-byte count at 115, which ends at 119. Most floats end up at odd offsets, so the
// head cannot be overlaid with a struct.
constexpr size_t kFieldBodyTransmissionActive = 44;
constexpr size_t kFieldBodyTransmission = 45;
constexpr size_t kFieldBodyReflectivityActive = 61;
constexpr size_t kFieldBodyReflectivity = 62;
constexpr size_t kFieldBodyCollisionSoundActive = 78;
constexpr size_t kFieldBodyCollisionSoundMutation = 79;
constexpr size_t kFieldBodyCollisionSoundMaterial = 91;
constexpr size_t kFieldBodyModeCount = 115;

// Tile, field by field.
constexpr size_t kFieldTileHead = 118;
// The same packing for the tile: the flag at 61 is followed by the collision primitive at 62, its
// dimensions at 66, the mutation at 78, the material at 90 and the mode count at 114, which ends
// at 118.
constexpr size_t kFieldTileTransmissionActive = 44;
constexpr size_t kFieldTileTransmission = 45;
constexpr size_t kFieldTileCollisionSoundActive = 61;
constexpr size_t kFieldTileCollisionSoundPrimitive = 62;
constexpr size_t kFieldTileCollisionSoundDimensions = 66;
constexpr size_t kFieldTileCollisionSoundMutation = 78;
constexpr size_t kFieldTileCollisionSoundMaterial = 90;
constexpr size_t kFieldTileModeCount = 114;

// Room, field by field: the part before the partner crossfeeds.
constexpr size_t kFieldRoomHead = 164;
// A room has no flags, so packing changes nothing: these offsets are the ones of the room image,
// and the head equals the first 164 bytes of that image.
constexpr size_t kFieldRoomDispersion = 44;
constexpr size_t kFieldRoomEffectiveDispersionPreDelay = 64;
constexpr size_t kFieldRoomReverb = 68;
constexpr size_t kFieldRoomReverbCrossfeedOutput = 100;
constexpr size_t kFieldRoomReverbCrossfeedInput = 116;
constexpr size_t kFieldRoomWindowCrossfeedOutput = 132;
constexpr size_t kFieldRoomWindowCrossfeedInput = 148;

// Resonator, field by field.
constexpr size_t kFieldResonatorHead = 84;
// Three mutation factors, six material factors and the mode count follow the geometry: 44 + 12 =
// 56, 56 + 24 = 80, 80 + 4 = 84. There are no flags here either.
constexpr size_t kFieldResonatorMutation = 44;
constexpr size_t kFieldResonatorMaterial = 56;
constexpr size_t kFieldResonatorModeCount = 80;

// The size vector is written behind the mode list, so its position depends on the mode count and
// it cannot have an offset in the head.
constexpr size_t kSizeBytes = sizeof(QNVec3f);

// These tie the offset tables to the kFixedSize values GetDataSize starts from. If a head grows
// without its class following, the build stops instead of GetDataSize announcing a length that
// Serialize does not write. The room has a 4-byte count for its partner section in place of the
// size vector.
static_assert(kFieldBodyHead + kSizeBytes == SerialAcousticBody::kFixedSize);
static_assert(kFieldTileHead + kSizeBytes == SerialAcousticTile::kFixedSize);
static_assert(kFieldRoomHead + sizeof(uint32_t) == SerialRoom::kFixedSize);
static_assert(kFieldResonatorHead + kSizeBytes == SerialResonator::kFixedSize);

}  // namespace

uint32_t SerialAcousticBody::GetDataSize() { return WithModes(kFixedSize, object_->collisionSoundModes.size()); }

// Appends the head, then the modes, then the size vector, and leaves earlier content of out in
// place. A null out does nothing and is not reported. Read expects exactly this order.
void SerialAcousticBody::Serialize(std::vector<unsigned char>* out) {
  if (out == nullptr) return;
  const AcousticBody& b = *object_;
  ImageWriter<kFieldBodyHead> w;
  PutGeometry(w, b.geometry);
  w.PutBool<kFieldBodyTransmissionActive>(b.transmissionActive);
  w.Put<kFieldBodyTransmission>(b.transmission);
  w.PutBool<kFieldBodyReflectivityActive>(b.reflectivityActive);
  w.Put<kFieldBodyReflectivity>(b.reflectivity);
  w.PutBool<kFieldBodyCollisionSoundActive>(b.collisionSoundActive);
  w.Put<kFieldBodyCollisionSoundMutation>(b.collisionSoundMutation.factors);
  w.Put<kFieldBodyCollisionSoundMaterial>(b.collisionSoundMaterial.factors);
  w.Put<kFieldBodyModeCount>(static_cast<uint32_t>(b.collisionSoundModes.size()));
  // The existing length is added because reserve takes a total, not an increase.
  out->reserve(out->size() + GetDataSize());
  w.AppendTo(out);
  AppendModes(out, b.collisionSoundModes);
  AppendValue(out, b.collisionSoundSize);
}

// True means the body was read in full and the reader stands behind it; false means too few bytes,
// with body and reader unchanged. It answers for length alone: the values are stored as they come,
// without the IsUsable checks of the scene and map decoders.
bool SerialAcousticBody::Read(ByteReader& in) {
  const size_t start = in.position();
  const uint8_t* head = in.Take(kFieldBodyHead);
  if (head == nullptr) return false;
  const ImageReader<kFieldBodyHead> r(head);
  const uint32_t count = r.Get<kFieldBodyModeCount, uint32_t>();
  // The mode count and the 12 trailing bytes are tested together before the first field is
  // assigned. This is what keeps the body intact on short input and lets the steps below go
  // without failure paths.
  if (!HoldsModes(in, count, kSizeBytes)) {
    in.Rewind(start);
    return false;
  }
  AcousticBody& b = *object_;
  b.geometry = GetGeometry(r);
  b.transmissionActive = r.GetBool<kFieldBodyTransmissionActive>();
  b.transmission = r.Get<kFieldBodyTransmission, MultibandLevel>();
  b.reflectivityActive = r.GetBool<kFieldBodyReflectivityActive>();
  b.reflectivity = r.Get<kFieldBodyReflectivity, MultibandLevel>();
  b.collisionSoundActive = r.GetBool<kFieldBodyCollisionSoundActive>();
  b.collisionSoundMutation.factors = r.Get<kFieldBodyCollisionSoundMutation, std::array<float, 3>>();
  b.collisionSoundMaterial.factors = r.Get<kFieldBodyCollisionSoundMaterial, std::array<float, 6>>();
  // The old list is replaced, not extended, so reading into a body that already has modes leaves
  // just the ones from the bytes.
  b.collisionSoundModes = TakeModes(in, count);
  // The result is not looked at because HoldsModes has already counted these bytes.
  in.Read(&b.collisionSoundSize);
  return true;
}

uint32_t SerialAcousticTile::GetDataSize() { return WithModes(kFixedSize, object_->collisionSoundModes.size()); }

// Same order as for the body: head, modes, size vector. Without modes it appends 118 + 12 = 130
// bytes.
void SerialAcousticTile::Serialize(std::vector<unsigned char>* out) {
  if (out == nullptr) return;
  const AcousticTile& t = *object_;
  ImageWriter<kFieldTileHead> w;
  PutGeometry(w, t.geometry);
  w.PutBool<kFieldTileTransmissionActive>(t.transmissionActive);
  w.Put<kFieldTileTransmission>(t.transmission);
  w.PutBool<kFieldTileCollisionSoundActive>(t.collisionSoundActive);
  w.Put<kFieldTileCollisionSoundPrimitive>(static_cast<int32_t>(t.collisionSoundPrimitive));
  w.Put<kFieldTileCollisionSoundDimensions>(t.collisionSoundDimensions);
  w.Put<kFieldTileCollisionSoundMutation>(t.collisionSoundMutation.factors);
  w.Put<kFieldTileCollisionSoundMaterial>(t.collisionSoundMaterial.factors);
  w.Put<kFieldTileModeCount>(static_cast<uint32_t>(t.collisionSoundModes.size()));
  out->reserve(out->size() + GetDataSize());
  w.AppendTo(out);
  AppendModes(out, t.collisionSoundModes);
  AppendValue(out, t.collisionSoundSize);
}

// Follows SerialAcousticBody::Read with the tile's offsets. The head is consumed before the count
// in it can be tested, hence the rewind when the modes or the size vector do not fit.
bool SerialAcousticTile::Read(ByteReader& in) {
  const size_t start = in.position();
  const uint8_t* head = in.Take(kFieldTileHead);
  if (head == nullptr) return false;
  const ImageReader<kFieldTileHead> r(head);
  const uint32_t count = r.Get<kFieldTileModeCount, uint32_t>();
  if (!HoldsModes(in, count, kSizeBytes)) {
    in.Rewind(start);
    return false;
  }
  AcousticTile& t = *object_;
  t.geometry = GetGeometry(r);
  t.transmissionActive = r.GetBool<kFieldTileTransmissionActive>();
  t.transmission = r.Get<kFieldTileTransmission, MultibandLevel>();
  t.collisionSoundActive = r.GetBool<kFieldTileCollisionSoundActive>();
  t.collisionSoundPrimitive = static_cast<GeometryPrimitive>(r.Get<kFieldTileCollisionSoundPrimitive, int32_t>());
  t.collisionSoundDimensions = r.Get<kFieldTileCollisionSoundDimensions, QNVec3f>();
  t.collisionSoundMutation.factors = r.Get<kFieldTileCollisionSoundMutation, std::array<float, 3>>();
  t.collisionSoundMaterial.factors = r.Get<kFieldTileCollisionSoundMaterial, std::array<float, 6>>();
  t.collisionSoundModes = TakeModes(in, count);
  in.Read(&t.collisionSoundSize);
  return true;
}

// The partner section's count is already inside kFixedSize, 164 + 4 = 168, so only the entries are
// added here.
uint32_t SerialRoom::GetDataSize() {
  return static_cast<uint32_t>(kFixedSize + SerialMap<uint64_t, MultibandLevel>::kEntrySize *
                                                object_->partnerCrossfeeds.size());
}

void SerialRoom::Serialize(std::vector<unsigned char>* out) {
  if (out == nullptr) return;
  // Not const, unlike in the other Serialize methods: SerialMap wraps a map that it can also read
  // into, so it is given a modifiable one even for writing.
  AcousticRoom& m = *object_;
  ImageWriter<kFieldRoomHead> w;
  PutGeometry(w, m.geometry);
  PutDispersion<kFieldRoomDispersion>(w, m.dispersion);
  w.Put<kFieldRoomEffectiveDispersionPreDelay>(m.effectiveDispersionPreDelay);
  PutReverb<kFieldRoomReverb>(w, m.reverb);
  w.Put<kFieldRoomReverbCrossfeedOutput>(m.reverbCrossfeedOutput);
  w.Put<kFieldRoomReverbCrossfeedInput>(m.reverbCrossfeedInput);
  w.Put<kFieldRoomWindowCrossfeedOutput>(m.windowCrossfeedOutput);
  w.Put<kFieldRoomWindowCrossfeedInput>(m.windowCrossfeedInput);
  out->reserve(out->size() + GetDataSize());
  w.AppendTo(out);
  SerialMap<uint64_t, MultibandLevel>(m.partnerCrossfeeds).Serialize(out);
}

bool SerialRoom::Read(ByteReader& in) {
  const size_t start = in.position();
  const uint8_t* head = in.Take(kFieldRoomHead);
  if (head == nullptr) return false;
  // The partner section is read into a map of its own first, so a short one
  // leaves the room as it was.
  std::map<uint64_t, MultibandLevel> partners;
  // Reading the partners moves the reader past the head, so a failure has to go back to start and
  // not merely to the beginning of the partner section.
  if (!SerialMap<uint64_t, MultibandLevel>(partners).Read(in)) {
    in.Rewind(start);
    return false;
  }
  // The head is decoded last, once nothing can fail any more. Its pointer still refers to the
  // input bytes; reading the partners advanced the reader and did not touch them.
  const ImageReader<kFieldRoomHead> r(head);
  AcousticRoom& m = *object_;
  m.geometry = GetGeometry(r);
  m.dispersion = GetDispersion<kFieldRoomDispersion>(r);
  m.effectiveDispersionPreDelay = r.Get<kFieldRoomEffectiveDispersionPreDelay, float>();
  m.reverb = GetReverb<kFieldRoomReverb>(r);
  m.reverbCrossfeedOutput = r.Get<kFieldRoomReverbCrossfeedOutput, MultibandLevel>();
  m.reverbCrossfeedInput = r.Get<kFieldRoomReverbCrossfeedInput, MultibandLevel>();
  m.windowCrossfeedOutput = r.Get<kFieldRoomWindowCrossfeedOutput, MultibandLevel>();
  m.windowCrossfeedInput = r.Get<kFieldRoomWindowCrossfeedInput, MultibandLevel>();
  // Partners are merged, not replaced. A room holding partners 5 and 7 that reads entries for 7
  // and 9 ends with 5, 7 and 9, with 7 taken from the bytes. To get exactly the stored set, the
  // caller needs to start with an empty map.
  for (const auto& [key, level] : partners) m.partnerCrossfeeds.insert_or_assign(key, level);
  return true;
}

uint32_t SerialResonator::GetDataSize() { return WithModes(kFixedSize, object_->modes.size()); }

// The layout ends like the body's, with the modes and then resonanceSize. A resonator without
// modes takes 84 + 12 = 96 bytes.
void SerialResonator::Serialize(std::vector<unsigned char>* out) {
  if (out == nullptr) return;
  const ResonatorProperties& p = *object_;
  ImageWriter<kFieldResonatorHead> w;
  PutGeometry(w, p.geometry);
  w.Put<kFieldResonatorMutation>(p.mutation.factors);
  w.Put<kFieldResonatorMaterial>(p.material.factors);
  w.Put<kFieldResonatorModeCount>(static_cast<uint32_t>(p.modes.size()));
  out->reserve(out->size() + GetDataSize());
  w.AppendTo(out);
  AppendModes(out, p.modes);
  AppendValue(out, p.resonanceSize);
}

// The same promise as for body and tile: on false, neither the resonator nor the reader's position
// has changed, because the mode count is tested before the first assignment.
bool SerialResonator::Read(ByteReader& in) {
  const size_t start = in.position();
  const uint8_t* head = in.Take(kFieldResonatorHead);
  if (head == nullptr) return false;
  const ImageReader<kFieldResonatorHead> r(head);
  const uint32_t count = r.Get<kFieldResonatorModeCount, uint32_t>();
  if (!HoldsModes(in, count, kSizeBytes)) {
    in.Rewind(start);
    return false;
  }
  ResonatorProperties& p = *object_;
  p.geometry = GetGeometry(r);
  p.mutation.factors = r.Get<kFieldResonatorMutation, std::array<float, 3>>();
  p.material.factors = r.Get<kFieldResonatorMaterial, std::array<float, 6>>();
  p.modes = TakeModes(in, count);
  in.Read(&p.resonanceSize);
  return true;
}

// ---- Scene bytes ----------------------------------------------------------------

namespace {

// Needed beside IsUsableGeometry for a primitive that comes without a transform, as the collision
// shape of a tile does.
bool UsablePrimitive(GeometryPrimitive primitive) {
  const int32_t p = static_cast<int32_t>(primitive);
  return p >= 0 && p <= kLastGeometryPrimitive;
}


// Reads one element section into `into`, checking every entry before it is
// stored: its identifier must carry the section's kind and leave room for the
// counter to move past it, and its record must be usable.
template <typename V, typename Usable>
SceneImageStatus ReadElementSection(ByteReader& in, const char* name, AcousticElementType kind,
                                    std::unordered_map<uint64_t, V>& into, Usable&& usable, uint64_t* highest,
                                    char* reason, size_t reason_size) {
  // An entry is the 8-byte identifier followed by the image, so a brick takes 8 + 64 = 72 bytes.
  // The size is known at compile time, which lets ReadCount test the whole section with one
  // division or product.
  constexpr size_t kEntrySize = sizeof(uint64_t) + RecordImage<V>::kSize;
  uint32_t count = 0;
  if (!in.ReadCount(kEntrySize, &count)) {
    if (in.remaining() < sizeof count) {
      SetReason(reason, reason_size, "%s count missing, %zu bytes remain", name, in.remaining());
    } else {
      ByteReader peek = in;
      // count is reused for the claimed value here. That is harmless because this branch returns
      // before the loop could use it.
      peek.Read(&count);
      SetReason(reason, reason_size, "%s section claims %u entries of %zu bytes, %zu bytes remain", name, count,
                kEntrySize, peek.remaining());
    }
    return SceneImageStatus::Truncated;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = in.Take(kEntrySize);
    uint64_t id = 0;
    std::memcpy(&id, entry, sizeof id);
    const auto idText = static_cast<unsigned long long>(id);
    // Bodies and features have the same image, so the kind bits of the identifier are what tells a
    // feature in the body section from a body. The kind is tested before the record, and the
    // status is InvalidIdentifier rather than InvalidValue.
    if (ElementTypeOfId(id) != kind) {
      SetReason(reason, reason_size, "%s identifier %llu has kind bits %u", name, idText,
                static_cast<unsigned>(id & kElementTypeMask));
      return SceneImageStatus::InvalidIdentifier;
    }
    // The kind bits are masked off first, so the limit applies to the counter part and is the same
    // for each kind of element. An identifier exactly at the limit is still accepted.
    if ((id & ~kElementTypeMask) > kHighestLoadableElementId) {
      SetReason(reason, reason_size, "%s identifier %llu leaves too few identifiers after it", name, idText);
      return SceneImageStatus::InvalidIdentifier;
    }
    V record = RecordImage<V>::Decode(entry + sizeof id);
    if (!usable(record)) {
      SetReason(reason, reason_size, "%s %llu has an unusable value", name, idText);
      return SceneImageStatus::InvalidValue;
    }
    // As in the map sections, a repeated identifier is resolved in favour of the later entry.
    into.insert_or_assign(id, std::move(record));
    // The maximum runs across the six sections because they are handed the same pointer. It keeps
    // the whole identifier, kind bits included, and the modeler passes it to AdvanceElementIdsPast
    // so that new elements do not reuse a loaded one.
    if (id > *highest) *highest = id;
  }
  return SceneImageStatus::Ok;
}

template <typename V>
void AppendElementSection(std::vector<unsigned char>* out, const std::unordered_map<uint64_t, V>& map) {
  // The count is written even for an empty map, since the decoder expects one for each section; an
  // empty section is four zero bytes. Key order makes the output independent of the hash map's
  // iteration order.
  AppendValue(out, static_cast<uint32_t>(map.size()));
  ForEachInKeyOrder(map, [out](uint64_t id, const V& record) {
    AppendValue(out, id);
    RecordImage<V>::Encode(record, out);
  });
}

}  // namespace

// The mutation values are tested whatever their amounts are, so a reverb mutation with a decay
// time of 0 is refused even when its amounts are 0. A block of zero bytes is refused for the same
// reason.
bool IsUsableSceneParameters(const AcousticSceneParameters& p) {
  return Finite(p.transmissionDefault) && UsableDispersion(p.dispersionDefault) && UsableReverb(p.reverbDefault) &&
         Finite(p.transmissionMutation) && Finite(p.transmissionMutationAmount) && Finite(p.reflectivityMutation) &&
         Finite(p.reflectivityMutationAmount) && UsableDispersion(p.dispersionMutation) &&
         Finite(p.dispersionGainAmount) && Finite(p.dispersionPreDelayAmount) && UsableReverb(p.reverbMutation) &&
         Finite(p.reverbGainAmount) && Finite(p.reverbPreDelayAmount) && Finite(p.reverbDecayAmount) &&
         Finite(p.transmissionMaster) && Finite(p.reflectivityMaster) && Finite(p.dispersionMaster) &&
         Finite(p.reverbMaster);
}

// The scene and the map share one rule for bodies and features, so tightening IsUsableMapFeature
// also changes which saved scenes can be loaded.
bool IsUsableSceneBody(const AcousticBody& b) { return IsUsableMapFeature(b); }

bool IsUsableSceneRegion(const AcousticRegion& g) { return IsUsableMapRegion(g); }

// Both primitives of the tile are tested: the geometry's inside IsUsableGeometry and the collision
// shape's by UsablePrimitive. The collision shape is tested even when collisionSoundActive is
// false.
bool IsUsableSceneTile(const AcousticTile& t) {
  return IsUsableGeometry(t.geometry) && Finite(t.transmission) && UsablePrimitive(t.collisionSoundPrimitive) &&
         Finite(t.collisionSoundDimensions) && Finite(t.collisionSoundMutation.factors) &&
         Finite(t.collisionSoundMaterial.factors) && Finite(t.collisionSoundSize);
}

// The room's own reverb has to meet the same decay limits as that of a voxel. partnerCrossfeeds
// needs no test here because the image decoder leaves it empty.
bool IsUsableSceneRoom(const AcousticRoom& m) {
  return IsUsableGeometry(m.geometry) && UsableDispersion(m.dispersion) && Finite(m.effectiveDispersionPreDelay) &&
         UsableReverb(m.reverb) && Finite(m.reverbCrossfeedOutput) && Finite(m.reverbCrossfeedInput) &&
         Finite(m.windowCrossfeedOutput) && Finite(m.windowCrossfeedInput);
}

bool IsUsableSceneBrick(const AcousticBrick& b) { return IsUsableGeometry(b.geometry); }

// Reads the parameter block, six element sections and the mapEnable byte, stopping at the first
// refusal. It works on the caller's reader from its current position, so it can follow
// DecodeAcousticMap on the same bytes, and it does not require the input to end with the scene.
SceneImageStatus DecodeAcousticScene(ByteReader& in, AcousticSceneUpdate* update, char* reason, size_t reason_size) {
  const size_t start = in.position();
  *update = AcousticSceneUpdate{};
  SceneImageStatus status = SceneImageStatus::Ok;

  const uint8_t* block = in.Take(kSceneParameterBlockSize);
  if (block == nullptr) {
    SetReason(reason, reason_size, "parameter block of %zu bytes, %zu bytes remain", kSceneParameterBlockSize,
              in.remaining());
    status = SceneImageStatus::Truncated;
  } else {
    update->parameters = RecordImage<AcousticSceneParameters>::Decode(block);
    // The parameters are judged before the sections, so a bad block ends the decoding without
    // reading an element.
    if (!IsUsableSceneParameters(update->parameters)) {
      SetReason(reason, reason_size, "%s", "the parameter block has an unusable value");
      status = SceneImageStatus::InvalidValue;
    }
  }

  uint64_t* highest = &update->highestElementId;
  // Runs a section only while nothing has failed. The first failure thus keeps its status and its
  // reason text, and no section starts from a reader left in the middle of another.
  auto section = [&](auto&& read) {
    if (status == SceneImageStatus::Ok) status = read();
  };
  // The bytes do not name their sections to the decoder; the order of these calls is the only
  // thing that says which is which. It has to stay the same as the order in EncodeAcousticScene.
  section([&] {
    return ReadElementSection(in, "body", AcousticElementType::Body, update->bodies, IsUsableSceneBody, highest,
                              reason, reason_size);
  });
  section([&] {
    return ReadElementSection(in, "region", AcousticElementType::Region, update->regions, IsUsableSceneRegion,
                              highest, reason, reason_size);
  });
  section([&] {
    return ReadElementSection(in, "tile", AcousticElementType::Tile, update->tiles, IsUsableSceneTile, highest,
                              reason, reason_size);
  });
  section([&] {
    // Features use the body check because they have the body's fields; the kind passed here is
    // what keeps body identifiers out of this section.
    return ReadElementSection(in, "feature", AcousticElementType::Feature, update->features, IsUsableSceneBody,
                              highest, reason, reason_size);
  });
  section([&] {
    return ReadElementSection(in, "room", AcousticElementType::Room, update->rooms, IsUsableSceneRoom, highest,
                              reason, reason_size);
  });
  section([&] {
    return ReadElementSection(in, "brick", AcousticElementType::Brick, update->bricks, IsUsableSceneBrick, highest,
                              reason, reason_size);
  });

  if (status == SceneImageStatus::Ok) {
    // The final byte is required. A scene cut off just before it is refused as Truncated, although
    // its elements were read in full.
    const uint8_t* mapEnable = in.Take(1);
    if (mapEnable == nullptr) {
      SetReason(reason, reason_size, "%s", "mapEnable byte missing");
      status = SceneImageStatus::Truncated;
    } else {
      // Any value other than 0 counts as true; the encoder writes 1 or 0.
      update->mapEnable = *mapEnable != 0;
    }
  }

  // The reset also clears highestElementId and mapEnable, so a caller cannot advance its
  // identifiers because of bytes that were refused. The reason text stays, since it lives in the
  // caller's buffer.
  if (status != SceneImageStatus::Ok) {
    in.Rewind(start);
    *update = AcousticSceneUpdate{};
  }
  return status;
}

// Appends the scene without clearing out. An empty scene comes to 244 bytes of parameters, six
// 4-byte counts and the mapEnable byte: 244 + 24 + 1 = 269. The reservation covers the whole
// image, so the many small appends below need not regrow the vector.
void EncodeAcousticScene(const AcousticScene& scene, std::vector<unsigned char>* out) {
  out->reserve(out->size() + kEmptySceneSize + kSceneBodyEntrySize * scene.bodies.size() +
               kSceneRegionEntrySize * scene.regions.size() + kSceneTileEntrySize * scene.tiles.size() +
               kSceneFeatureEntrySize * scene.features.size() + kSceneRoomEntrySize * scene.rooms.size() +
               kSceneBrickEntrySize * scene.bricks.size());
  // The scene is passed as its parameter base, so this writes the parameter block and nothing of
  // the elements.
  RecordImage<AcousticSceneParameters>::Encode(scene, out);
  AppendElementSection(out, scene.bodies);
  AppendElementSection(out, scene.regions);
  AppendElementSection(out, scene.tiles);
  AppendElementSection(out, scene.features);
  AppendElementSection(out, scene.rooms);
  AppendElementSection(out, scene.bricks);
  out->push_back(scene.mapEnable ? 1 : 0);
}

}  // namespace Ondrel::KIV3
