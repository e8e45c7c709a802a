#!/usr/bin/env python3
"""Writes the seed corpora of the scene, saved-model and field-wise record
fuzz targets: valid encodings (native little-endian, packed) built field by
field from the byte layouts."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
TAIL = b"\xde\xad\xbe\xef"


def f32(*values):
    return struct.pack("<%df" % len(values), *values)


def geometry(primitive, seed):
    return struct.pack("<i", primitive) + f32(0, 0, 0, 1) + f32(seed, 0, -seed) + f32(1, 2, 3)


MATERIAL = f32(0.75, 0.75, 0.25, 0.039615847, 0, 0)


def modes(n):
    return struct.pack("<I", n) + b"".join(f32(0.5, 100.0 * (i + 1), 0.25) for i in range(n))


# ---- Scene images -----------------------------------------------------------------

DEFAULT_PARAMETERS = f32(
    0.2, 0.8, 0.3, 0.1,                          # transmissionDefault
    0.25, 1, 1, 1, 0.01,                         # dispersionDefault
    0.16, 1, 1, 1, 0.03, 0.7, 1.0, 0.6,          # reverbDefault
    0.2, 0.8, 0.3, 0.1, 0,                       # transmissionMutation, amount
    0.75, 1, 0.5, 0.25, 0,                       # reflectivityMutation, amount
    0.25, 1, 1, 1, 0.01, 0, 0,                   # dispersionMutation, amounts
    0.16, 1, 1, 1, 0.03, 0.7, 1.0, 0.6, 0, 0, 0,  # reverbMutation, amounts
    1, 1, 1, 1, 1, 1, 1, 1,                      # transmission, reflectivity masters
    1, 1, 1, 1, 1, 1, 1, 1)                      # dispersion, reverb masters
assert len(DEFAULT_PARAMETERS) == 244


def body_image(primitive, seed):
    img = (geometry(primitive, seed)
           + b"\x01\0\0\0" + f32(0.2, 0.8, 0.3, 0.1)
           + b"\x00\0\0\0" + f32(0.75, 1, 0.5, 0.25)
           + b"\x01\0\0\0" + f32(1, 1, 1) + MATERIAL
           + b"\0" * 4 + b"\0" * 24 + f32(1, 1, 1) + b"\0" * 4)
    assert len(img) == 168
    return img


def region_image(primitive, seed):
    img = (geometry(primitive, seed)
           + b"\x01\0\0\0" + f32(1, 1, 1, 1) + f32(0.2, 0.8, 0.3, 0.1) + f32(0.5)
           + b"\x01\0\0\0" + f32(2, 1.5, 1, 0.5) + f32(0.75, 1, 0.5, 0.25) + f32(0.25)
           + b"\x00\0\0\0" + f32(1, 1, 1))
    assert len(img) == 140
    return img


def tile_image(primitive, seed):
    img = (geometry(primitive, seed)
           + b"\x01\0\0\0" + f32(0.2, 0.8, 0.3, 0.1)
           + b"\x01\0\0\0" + struct.pack("<i", 3) + f32(0.5, 0.5, 0.5)
           + f32(1, 1, 1) + MATERIAL + b"\0" * 24 + f32(1, 1, 1) + b"\0" * 4)
    assert len(img) == 160
    return img


ROOM_PLAIN = (f32(0.25, 1, 1, 1, 0.01) + f32(0.01)                # dispersion, effective pre-delay
              + f32(0.16, 1, 1, 1, 0.03, 0.7, 1.0, 0.6)            # reverb
              + f32(0.3, 1, 0.5, 0.25) + f32(1, 1, 1, 1)           # reverb crossfeed out, in
              + f32(0.3, 1, 0.5, 0.25) + f32(1, 1, 1, 1))          # window crossfeed out, in


def room_image(seed):
    img = geometry(2, seed) + ROOM_PLAIN + b"\0" * 4 + b"\0" * 24
    assert len(img) == 192
    return img


def brick_image(seed, junction):
    img = struct.pack("<i", 1 if junction else 0) + geometry(0, seed) + struct.pack("<QQ", 13, 21 if junction else 2**64 - 1)
    assert len(img) == 64
    return img


def section(entries):
    return struct.pack("<I", len(entries)) + b"".join(struct.pack("<Q", i) + img for i, img in entries)


def scene(bodies=(), regions=(), tiles=(), features=(), rooms=(), bricks=(), map_enable=0,
          parameters=DEFAULT_PARAMETERS):
    return (parameters + section(bodies) + section(regions) + section(tiles) + section(features)
            + section(rooms) + section(bricks) + bytes([map_enable]))


ONE_OF_EACH = scene(bodies=[(17, body_image(5, 1.0))], regions=[(18, region_image(3, 2.0))],
                    tiles=[(19, tile_image(1, 3.0))], features=[(20, body_image(0, 4.0))],
                    rooms=[(21, room_image(5.0))], bricks=[(22, brick_image(6.0, True))], map_enable=1)

SCENES = {
    "empty": scene(),
    "one_of_each": ONE_OF_EACH,
    "bodies_repeated_id": scene(bodies=[(9, body_image(2, 1.0)), (9, body_image(4, 2.0)), (17, body_image(1, 3.0))]),
    "rooms_and_bricks": scene(rooms=[(13, room_image(1.0)), (21, room_image(2.0))],
                              bricks=[(6, brick_image(1.0, False)), (14, brick_image(2.0, True))]),
    "high_identifiers": scene(tiles=[((1 << 48) + 3, tile_image(4, 1.0))], regions=[((1 << 40) + 2, region_image(5, 1.0))]),
    "with_trailing_bytes": scene(features=[(12, body_image(3, 0.5))]) + TAIL,
}

# ---- Saved models: map bytes, then a scene image ------------------------------------


def voxel(seed):
    return (b"\0" * 8 + f32(seed, -seed, 2 * seed) + f32(0.25, 1, 1, 1, 0.01)
            + f32(0.16, 1, 1, 1, 0.03, 0.7, 1.0, 0.6) + b"\x11" * 8)


def map_bytes(voxels=(), features=(), regions=()):
    return (struct.pack("<I", len(voxels)) + b"".join(voxels) + section(features) + section(regions))


SAVED = {
    "empty": map_bytes() + scene(),
    "map_and_scene": map_bytes([voxel(1.0), voxel(2.0)], [(100, body_image(1, 1.0))], [(200, region_image(2, 1.0))])
    + ONE_OF_EACH,
    "map_only": map_bytes([voxel(0.5)]) + scene(map_enable=1),
    "with_trailing_bytes": map_bytes() + scene(rooms=[(5, room_image(0.0))]) + TAIL,
}

# ---- Field-wise encodings -----------------------------------------------------------


def body_fields(n, seed):
    return (geometry(5, seed) + b"\x01" + f32(0.2, 0.8, 0.3, 0.1) + b"\x00" + f32(0.75, 1, 0.5, 0.25)
            + b"\x01" + f32(1, 1, 1) + MATERIAL + modes(n) + f32(1.5, 2.5, 3.5))


def tile_fields(n, seed):
    return (geometry(1, seed) + b"\x01" + f32(0.2, 0.8, 0.3, 0.1) + b"\x01" + struct.pack("<i", 2)
            + f32(0.5, 0.5, 0.5) + f32(1, 1, 1) + MATERIAL + modes(n) + f32(1, 1, 1))


def room_fields(partners, seed):
    return (geometry(2, seed) + ROOM_PLAIN + struct.pack("<I", len(partners))
            + b"".join(struct.pack("<Q", k) + f32(*level) for k, level in partners))


def resonator_fields(n, seed):
    return geometry(3, seed) + f32(1, 1, 1) + MATERIAL + modes(n) + f32(1, 1, 1)


assert len(body_fields(2, 0)) == 131 + 24
assert len(tile_fields(1, 0)) == 130 + 12
assert len(room_fields([(13, (1, 1, 1, 1))], 0)) == 168 + 24
assert len(resonator_fields(3, 0)) == 96 + 36

FIELDS = {
    "serial_body": {"no_modes": body_fields(0, 1.0), "two_modes": body_fields(2, 2.0),
                    "with_trailing_bytes": body_fields(1, 3.0) + TAIL},
    "serial_feature": {"no_modes": body_fields(0, 4.0), "three_modes": body_fields(3, 5.0),
                       "with_trailing_bytes": body_fields(1, 6.0) + TAIL},
    "serial_tile": {"no_modes": tile_fields(0, 1.0), "two_modes": tile_fields(2, 2.0),
                    "with_trailing_bytes": tile_fields(1, 3.0) + TAIL},
    "serial_room": {"no_partners": room_fields([], 1.0),
                    "two_partners": room_fields([(13, (0.5, 0.5, 0.5, 0.5)), (21, (1, 0.25, 0.5, 0.75))], 2.0),
                    "with_trailing_bytes": room_fields([(29, (0, 0, 0, 0))], 3.0) + TAIL},
    "serial_resonator": {"no_modes": resonator_fields(0, 1.0), "four_modes": resonator_fields(4, 2.0),
                         "with_trailing_bytes": resonator_fields(1, 3.0) + TAIL},
}


def write(target, seeds):
    out = os.path.join(ROOT, target)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


def main():
    write("acoustic_scene", SCENES)
    write("saved_model", SAVED)
    for target, seeds in FIELDS.items():
        write(target, seeds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
