#!/usr/bin/env python3
"""Writes the seed corpus of the plug-in interface fuzz target
(fuzz/plugin_abi_fuzz.cpp): call sequences in its byte format, among them the
sequences that reach the faults it was written to find (a sound the platform
still pulls after a refused destroy, log callbacks that call back into the
exports, one-ear HRTF passes, far sources)."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "plugin_abi")

# Indexes of kFloats.
ZERO, ONE, MINUS_ONE, HALF, TWO, NAN, INF, MINUS_INF = range(8)
F1E20, F3E38, M3E38, FMAX, FMIN, DENORMAL, MINUS_ZERO, SQRT_HALF = range(8, 16)

# kLogTriggers.
ANY, PAUSED, CREATE_IN_PROCESS, CREATE, DESTROY_SOURCE = range(5)
# kActions.
(NOTHING, DESTROY, INIT_APP, INIT_OFFLOAD, RENDER, SET_HEADPOSE, GET_MODE, UNREGISTER_LOG, OBSTRUCT,
 INIT_REQUESTS, START_TRAIT, STOP_TRAIT, GET_PROPERTY, SET_REVERB) = range(14)
SPATIALIZER, AMBISONIC, MIXER = range(3)
SINE, SILENCE, FULL_SCALE, HOSTILE = range(4)
# kChannels indexes.
CH2, CH1, CH4, CH0, CH3, CH6, CH8 = range(7)
FUNCTIONS = [
    "QNAudioGetBufferedOutputDefaults", "QNAudioCreateSoundWithBufferedOutput", "QNAudioStartSound",
    "QNAudioStopSound", "QNAudioDestroySound", "QNAudioGetOutputBuffer", "QNAudioReleaseOutputBuffer",
]
NEXT, ALWAYS, CLEAR = range(3)


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def f(v):
    """A float argument: an index of kFloats, or the float's own bits."""
    if isinstance(v, int):
        return u8(v)
    return b"\xff" + struct.pack("<f", v)


def fs(*values):
    return b"".join(f(v) for v in values)


def init(frames, offload=False):
    return b"\x01" + u16(frames) + u8(1 if offload else 0) + u32(0)


DESTROY_OP = b"\x02"


def log(listen=True, level=5):
    return b"\x06" + u8(1 if listen else 0) + u32(level)


def reentry(trigger, action, times=1):
    return b"\x07" + u8(trigger) + u8(action) + u8(times)


def source_callback(on=True):
    return b"\x08" + u8(1 if on else 0)


def headpose(qx, qy, qz, qw, px, py, pz):
    return b"\x0a" + fs(qx, qy, qz, qw, px, py, pz)


def render(blocks=1):
    return b"\x0b" + u8(blocks - 1)


def create(slot, kind, dsp=256, size=0, version=0, flags=0):
    return b"\x13" + u8(slot) + u8(kind) + u8(size) + u8(version) + u16(dsp) + u8(flags)


def release(slot):
    return b"\x14" + u8(slot)


def reset(slot):
    return b"\x15" + u8(slot)


def set_param(slot, index, value):
    return b"\x16" + u8(slot) + u8(index) + f(value)


def get_param(slot, index, flags=0):
    return b"\x17" + u8(slot) + u8(index) + u8(flags)


def process(slot, length=256, inch=CH2, outch=CH2, signal=SINE):
    return b"\x18" + u8(slot) + u16(length) + u8(inch) + u8(outch) + u8(signal)


def distance(slot, d, attenuation):
    return b"\x19" + u8(slot) + fs(d, attenuation)


def position(slot, x, y, z):
    return b"\x1a" + u8(slot) + u8(0) + fs(x, y, z)


def rotation(slot, *rows):
    return b"\x1a" + u8(slot) + u8(1) + fs(*rows)


def analysis(which, null=False):
    return b"\x1c" + u8(which) + u8(1 if null else 0)


def emit_trait(target, value, also=True):
    return b"\x1d" + u8(target) + f(value) + u8(1 if also else 0)


def emit_spectral(inner, outer, also=True):
    return b"\x1e" + u8(inner) + u8(outer) + u8(1 if also else 0)


def fail(function, mode, code=0, nth=1):
    return b"\x1f" + u8(FUNCTIONS.index(function)) + u8(mode) + u8(code) + u8(nth - 1)


def pull(times=1):
    return b"\x20" + u8(times - 1)


def frame(slot, n):
    """A spatializer instance in `slot`, processed for n blocks with the hub's render after each."""
    return b"".join(process(slot) + render() for _ in range(n))


SEEDS = {
    # A source to the front right, rendered for a few blocks.
    "app_hosted_render.bin":
        init(256) + log() + create(0, SPATIALIZER) + position(0, 1.0, 0.0, -2.0) + frame(0, 6),
    # One-ear HRTF passes at a block length whose chunks leave groups of four.
    "one_ear_pass_odd_block.bin":
        init(111) + create(0, SPATIALIZER, dsp=111) + position(0, 3.0, 0.0, 0.0) +
        b"".join(process(0, length=111) + render() for _ in range(6)),
    # The platform refuses to destroy the sound; after the hub is gone it still pulls it.
    "offload_refused_destroy_then_pull.bin":
        init(256, offload=True) + create(0, SPATIALIZER) + process(0) + process(0) + pull() +
        fail("QNAudioDestroySound", ALWAYS, code=0) + release(0) + DESTROY_OP + pull(2),
    # The log callback destroys the hub on the pause line of a spatializer.
    "log_destroy_on_pause.bin":
        init(256) + log() + create(0, SPATIALIZER) + reentry(PAUSED, DESTROY) + set_param(0, 41, ONE),
    # ... and in the OS-offload mode.
    "log_destroy_on_pause_offload.bin":
        init(256, offload=True) + log() + create(0, SPATIALIZER) + reentry(PAUSED, DESTROY) +
        set_param(0, 41, ONE),
    # The log callback destroys the hub on the line of a source created in a process block.
    "log_destroy_on_create_in_process.bin":
        log() + create(0, SPATIALIZER) + init(256) + reentry(CREATE_IN_PROCESS, DESTROY) + process(0) + render(),
    # The log callback creates a hub on the same line.
    "log_init_on_create_in_process.bin":
        log() + create(0, SPATIALIZER) + init(256) + reentry(CREATE_IN_PROCESS, INIT_OFFLOAD) + process(0) +
        render(),
    # The source callback of the first instance calls back into the exports.
    "source_callback_reenters.bin":
        init(256) + log() + reentry(ANY, RENDER, 0) + source_callback() + create(0, SPATIALIZER) + frame(0, 2),
    # Far and degenerate positions of sources and of the head.
    "far_positions.bin":
        init(256) + log() + create(0, SPATIALIZER) + create(1, SPATIALIZER) +
        position(0, 1e20, 0.0, 0.0) + position(1, F3E38, M3E38, F3E38) + frame(0, 2) + process(1) + render() +
        headpose(ZERO, ZERO, ZERO, ONE, F3E38, ZERO, M3E38) + frame(0, 2) + process(1) + render() +
        headpose(NAN, ZERO, ZERO, ONE, ZERO, ZERO, ZERO) + headpose(TWO, ZERO, ZERO, ZERO, INF, ZERO, ZERO) +
        position(0, 0.0, 0.0, 0.0) + frame(0, 2),
    # Parameters out of range, NaN and infinite, then a reset replays them.
    "odd_parameters.bin":
        init(256) + log() + create(0, SPATIALIZER) + position(0, -1.0, 0.5, -1.0) +
        set_param(0, 4, ONE) + set_param(0, 5, NAN) + set_param(0, 6, INF) + set_param(0, 7, MINUS_ONE) +
        set_param(0, 15, FMAX) + set_param(0, 9, NAN) + set_param(0, 10, MINUS_INF) + set_param(0, 42, ONE) +
        set_param(0, 0xFF, ONE) + get_param(0, 41, 3) + get_param(0, 200) + distance(0, NAN, INF) +
        frame(0, 3) + reset(0) + frame(0, 2) + set_param(0, 41, ONE) + set_param(0, 41, ZERO) + frame(0, 2),
    # Blocks longer and shorter than the host's buffer length, odd channel counts.
    "odd_blocks.bin":
        init(256) + create(0, SPATIALIZER, dsp=128) + create(1, AMBISONIC, dsp=64) + create(2, MIXER, dsp=0) +
        process(0, 512) + process(0, 100) + process(0, 256, CH1, CH2) + process(0, 256, CH2, CH8) +
        process(1, 256, CH4, CH2) + process(1, 300, CH1, CH4) + process(2, 512) + process(2, 0, CH0, CH0) +
        process(0, 256, CH2, CH2, HOSTILE) + process(1, 256, CH4, CH2, HOSTILE) + render(2),
    # An ambisonic source with rotations of no length, a mixer feeding a key.
    "ambisonic_and_mixer.bin":
        init(256) + log() + create(0, AMBISONIC) + create(1, MIXER) + create(2, SPATIALIZER) +
        b"\x04" + u8(2) + f(ONE) + set_param(2, 3, ONE) +
        process(0, 256, CH4, CH2) + process(1) + process(2) + render() +
        rotation(0, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO) + process(0, 256, CH4, CH2) + render() +
        set_param(0, 1, ONE) + set_param(0, 1, ZERO) + set_param(0, 0, HALF) + process(0, 256, CH4, CH4) +
        render(2),
    # Records too small, hosts too old, no spatializer or ambisonic data.
    "odd_host_records.bin":
        init(256) + create(0, SPATIALIZER, size=2) + create(1, SPATIALIZER, version=1) +
        create(2, SPATIALIZER, flags=1) + create(3, AMBISONIC, flags=2) + create(4, SPATIALIZER, size=5) +
        b"".join(process(s) for s in range(5)) + render(),
    # Ray casts: the platform's requests in the offload mode, wrong counts back.
    "raycasts.bin":
        init(256) + create(0, SPATIALIZER) + position(0, 2.0, 0.0, -1.0) +
        b"\x11" + u8(0) + fs(ONE, ONE, ZERO, ZERO, HALF, ZERO, ZERO, ZERO) + frame(0, 3) +
        b"\x0e\x00" + b"\x0f" + u8(0) + u8(0) + b"\x10" + u8(0) + fs(HALF, ONE, ZERO, ZERO) + u8(0) +
        b"\x10" + u8(3) + fs(NAN, INF, ZERO, ZERO) + u8(0) + b"\x10" + u8(0xFE) + fs(ONE, ZERO, ZERO, ZERO) + u8(0) +
        b"\x0f" + u8(5) + u8(0) + b"\x0f" + u8(0xFB) + u8(1) + frame(0, 2) + b"\x0d" + DESTROY_OP +
        init(256, offload=True) + create(1, SPATIALIZER) + process(1) +
        b"\x21" + u8(2) + u8(1) + u8(3) + u8(0) + fs(ZERO, ZERO, ZERO, ONE, ONE, ONE) +
        u8(0xFF) + struct.pack("<Q", 2**64 - 1) + u8(9) + u8(200) + fs(NAN, ZERO, ZERO, INF, ZERO, ZERO) +
        b"\x0e\x00" + b"\x0f" + u8(0) + u8(0) + b"\x10" + u8(1) + fs(ONE, ZERO, ZERO, ZERO) + u8(0),
    # Property lookups with odd keys.
    "properties.bin":
        b"\x12" + u8(len(b"PointSource/gain")) + b"PointSource/gain" + u8(0) +
        b"\x12" + u8(0) + u8(0) + b"\x12" + u8(0xFF) + u8(0) + b"\x12" + u8(3) + b"P\x00x" + u8(1) +
        b"\x12" + u8(200) + b"A" * 200 + u8(0),
    # Microphone analysis in odd orders, with the platform's emissions.
    "analysis.bin":
        analysis(2) + analysis(3, True) + analysis(0) + analysis(0) + emit_trait(0, HALF) + analysis(3) +
        analysis(3, True) + analysis(16) + emit_spectral(13, 2) + analysis(19) + analysis(20) + analysis(20, True) +
        emit_spectral(0, 5) + emit_spectral(255, 255) + analysis(20) + analysis(1) + analysis(17) +
        analysis(4) + emit_trait(1, NAN) + analysis(7) + analysis(5),
    # Platform calls refused along the offload mode's way.
    "offload_refusals.bin":
        fail("QNAudioCreateSoundWithBufferedOutput", NEXT) + init(256, offload=True) + log() +
        create(0, SPATIALIZER) + process(0) + fail("QNAudioStartSound", NEXT) + process(0) +
        fail("QNAudioGetOutputBuffer", ALWAYS, code=7) + pull(2) + fail("QNAudioGetOutputBuffer", CLEAR) +
        fail("QNAudioReleaseOutputBuffer", NEXT) + pull() + set_param(0, 41, ONE) + set_param(0, 41, ZERO) +
        process(0) + pull() + release(0) + DESTROY_OP + pull(),
    # Init with odd lengths; destroy and init in between effect calls.
    "lifecycle.bin":
        init(0) + init(110) + init(4801) + init(4800) + render() + DESTROY_OP + init(1, offload=True) +
        render() + DESTROY_OP + create(0, SPATIALIZER) + init(256) + process(0) + DESTROY_OP + process(0) +
        init(256) + process(0) + render() + set_param(0, 0, ONE) + release(0) + render() + b"\x03\x07" +
        b"\x03\x03" + init(480) + create(1, AMBISONIC, dsp=480) + process(1, 480, CH4, CH2) + render(),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as out:
            out.write(data)
    print("wrote %d seeds to %s" % (len(SEEDS), OUT), file=sys.stderr)


if __name__ == "__main__":
    main()
