#!/usr/bin/env python3
"""Writes the seed corpus of the acoustic map fuzz target: valid map encodings
(native little-endian, packed) built field by field from the byte layout."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "acoustic_map")


def voxel(seed, reserved=b"\0" * 8):
    return (reserved
            + struct.pack("<3f", seed, -seed, 2 * seed)                # position
            + struct.pack("<4ff", 0.25, 1, 1, 1, 0.01)                 # dispersion gain, preDelay
            + struct.pack("<4fffff", 0.16, 1, 1, 1, 0.03, 0.7, 1.0, 0.6)  # reverb
            + b"\x11" * 8)                                             # reserved1


def geometry(primitive, seed):
    return (struct.pack("<i", primitive)
            + struct.pack("<4f", 0, 0, 0, 1)
            + struct.pack("<3f", seed, 0, -seed)
            + struct.pack("<3f", 1, 2, 3))


def feature(ident, primitive, seed):
    img = (geometry(primitive, seed)
           + b"\x01\0\0\0" + struct.pack("<4f", 0.2, 0.8, 0.3, 0.1)
           + b"\x00\0\0\0" + struct.pack("<4f", 0.75, 1, 0.5, 0.25)
           + b"\x01\0\0\0" + struct.pack("<3f", 1, 1, 1)
           + struct.pack("<6f", 0.75, 0.75, 0.25, 0.039615847, 0, 0)
           + b"\0" * 4 + b"\0" * 24
           + struct.pack("<3f", 1, 1, 1) + b"\0" * 4)
    assert len(img) == 168
    return struct.pack("<Q", ident) + img


def region(ident, primitive, seed):
    img = (geometry(primitive, seed)
           + b"\x01\0\0\0" + struct.pack("<4f", 1, 1, 1, 1) + struct.pack("<4f", 0.2, 0.8, 0.3, 0.1)
           + struct.pack("<f", 0.5)
           + b"\x01\0\0\0" + struct.pack("<4f", 2, 1.5, 1, 0.5) + struct.pack("<4f", 0.75, 1, 0.5, 0.25)
           + struct.pack("<f", 0.25)
           + b"\x00\0\0\0" + struct.pack("<3f", 1, 1, 1))
    assert len(img) == 140
    return struct.pack("<Q", ident) + img


def section(records):
    return struct.pack("<I", len(records)) + b"".join(records)


def map_bytes(voxels, features, regions, tail=b""):
    return section(voxels) + section(features) + section(regions) + tail


SEEDS = {
    "empty": map_bytes([], [], []),
    "one_of_each": map_bytes([voxel(1.0, bytes(range(8)))], [feature(12, 0, 1.0)], [region(10, 2, 1.0)]),
    "voxels_only": map_bytes([voxel(float(i)) for i in range(4)], [], []),
    "features_all_primitives": map_bytes([], [feature(8 * i + 4, i, float(i)) for i in range(6)], []),
    "regions_repeated_id": map_bytes([], [], [region(18, 3, 1.0), region(18, 5, 2.0)]),
    "with_trailing_bytes": map_bytes([voxel(0.5)], [feature(4, 1, 0.5)], [region(2, 4, 0.5)], b"\xde\xad\xbe\xef"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
