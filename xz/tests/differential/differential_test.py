#!/usr/bin/env python3
"""Differential test of the boot decoder against xz-utils.

Every case compresses one sample with the xz command and runs each of the
boot decoder's test drivers (builds of it in different forms) on the stream
with room for exactly the sample's size: supported streams must come back
byte for byte, the others must fail with the decoder's message for them.

usage: differential_test.py PAYLOAD_SCRIPT WORK_DIR DECODER...
"""
import concurrent.futures
import os
import random
import subprocess
import sys

CORRUPT = "XZ-compressed data is corrupt"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"


def text_sample(size, seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz") for _ in range(rng.randint(1, 11)))
             for _ in range(3000)]
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def mixed_sample(size, seed, arm):
    """Runs of ARM code, text, random bytes and zeros, so that stored and LZMA
    chunks alternate inside a Block."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        n = rng.randint(1, 200000)
        if kind == 0:
            start = rng.randrange(len(arm) - n)
            out += arm[start:start + n]
        elif kind == 1:
            out += text_sample(n, rng.randrange(1 << 30))
        elif kind == 2:
            out += rng.randbytes(n)
        else:
            out += bytes(n)
    return bytes(out[:size])


def build_samples(payload_script, work):
    arm_path = os.path.join(work, "arm.bin")
    subprocess.run([payload_script, arm_path, str(3 * 1024 * 1024)], check=True)
    with open(arm_path, "rb") as f:
        arm = f.read()
    rng = random.Random(2)
    return {
        "arm": arm,
        "arm_odd": arm[:1000003],
        "text": text_sample(1 << 20, 1),
        "random": rng.randbytes(300000),
        "zeros": bytes(1 << 20),
        "mixed": mixed_sample(1500000, 3, arm),
        "empty": b"",
        "one": b"\xeb",
        "seven": bytes([0x10, 0x00, 0x00, 0xEB, 0x01, 0x02, 0x03]),
    }


# (sample, xz options, expected message or None for success[, room beyond
# the sample's size]). "-T1" gives Block Headers without size fields, "-T2"
# with both size fields.
CASES = [
    # The image's own form, and every preset of the branch filter chain.
    ("arm", "-T1 --check=crc32 --arm --lzma2=preset=9", None),
    ("arm", "-T1 --check=crc32 --arm --lzma2=preset=9e", None),
] + [
    ("arm", f"-T1 --check={'crc32' if p % 2 else 'none'} --arm --lzma2=preset={p}", None)
    for p in range(9)
] + [
    ("arm", "-T1 --check=crc32 --lzma2=preset=6", None),
    ("arm", "-T2 --check=crc32 --arm --lzma2=preset=6 --block-size=700000", None),
    ("arm", "-T1 --check=none --arm --lzma2=preset=6 --block-size=1000001", None),
    ("arm_odd", "-T1 --check=crc32 --arm --lzma2=preset=6e", None),
    ("arm_odd", "-T2 --check=none --lzma2=preset=1 --block-size=250001", None),
    # Dictionary sizes, the smallest first, and odd dictionary bytes.
    ("text", "-T1 --check=crc32 --lzma2=dict=4KiB", None),
    ("text", "-T1 --check=crc32 --lzma2=dict=6KiB", None),
    ("text", "-T1 --check=none --lzma2=dict=96KiB", None),
    ("text", "-T1 --check=crc32 --lzma2=preset=9,dict=1536KiB", None),
    ("mixed", "-T1 --check=crc32 --lzma2=dict=64KiB", None),
    # Literal and position context bits.
    ("text", "-T1 --check=crc32 --lzma2=lc=0,lp=0,pb=0", None),
    ("text", "-T1 --check=crc32 --lzma2=lc=4,lp=0,pb=4", None),
    ("text", "-T1 --check=crc32 --lzma2=lc=1,lp=3,pb=1", None),
    ("arm", "-T1 --check=crc32 --arm --lzma2=preset=6,lc=0,lp=2,pb=2", None),
    ("mixed", "-T1 --check=none --lzma2=lc=2,lp=2,pb=3", None),
    # Encoder modes and match finders.
    ("mixed", "-T1 --check=crc32 --arm --lzma2=preset=6,mode=fast,mf=hc4", None),
    ("text", "-T1 --check=crc32 --lzma2=preset=6,nice=273,mf=bt2", None),
    # Several Blocks, sizes present or absent, Blocks not a multiple of 4.
    ("mixed", "-T1 --check=crc32 --arm --lzma2=preset=6 --block-size=300001", None),
    ("mixed", "-T2 --check=crc32 --arm --lzma2=preset=6 --block-size=300001", None),
    ("text", "-T2 --check=none --lzma2=preset=3 --block-size=65536", None),
    # Stored chunks (incompressible data) and long runs.
    ("random", "-T1 --check=crc32 --lzma2=preset=6", None),
    ("random", "-T2 --check=none --arm --lzma2=preset=9 --block-size=100000", None),
    ("zeros", "-T1 --check=crc32 --lzma2=preset=9e", None),
    ("zeros", "-T1 --check=none --arm --lzma2=preset=0", None),
    # Tiny and empty inputs, the branch filter's unconverted tail.
    ("empty", "-T1 --check=crc32 --lzma2=preset=6", None),
    ("empty", "-T1 --check=none --arm --lzma2=preset=6", None),
    ("one", "-T1 --check=crc32 --arm --lzma2=preset=6", None),
    ("seven", "-T1 --check=crc32 --arm --lzma2=preset=6", None),
    ("seven", "-T2 --check=none --lzma2=preset=0", None),
    # Output room: one byte short fails, more than needed is fine.
    ("arm", "-T1 --check=crc32 --arm --lzma2=preset=9", CORRUPT, -1),
    ("random", "-T1 --check=none --lzma2=preset=6", CORRUPT, -1),
    ("text", "-T2 --check=crc32 --lzma2=preset=6", None, 4096),
    # Outside the supported subset.
    ("text", "-T1 --check=crc64 --lzma2=preset=6", UNSUPPORTED),
    ("text", "-T1 --check=sha256 --lzma2=preset=6", UNSUPPORTED),
    ("arm", "-T1 --check=crc32 --x86 --lzma2=preset=6", UNSUPPORTED),
    ("arm", "-T1 --check=crc32 --armthumb --lzma2=preset=6", UNSUPPORTED),
    ("text", "-T1 --check=crc32 --delta=dist=4 --lzma2=preset=6", UNSUPPORTED),
]


def block_header_sizes(stream):
    """Whether the first Block Header carries size fields (None: no Block)."""
    if stream[12] == 0:
        return None
    return (stream[13] & 0xC0) != 0


def check_decoder(decoder, stream_path, out_path, data, room, expected, label):
    """The failure text of one decoder on one case, or None."""
    if os.path.exists(out_path):
        os.remove(out_path)
    run = subprocess.run([decoder, stream_path, str(room), out_path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    message = run.stderr.decode(errors="replace").strip()
    label = f"{os.path.basename(decoder)}: {label}"
    if expected is None:
        if run.returncode != 0:
            return f"{label}: exit {run.returncode}: {message}"
        with open(out_path, "rb") as f:
            produced = f.read()
        if produced != data:
            first = next((i for i, (a, b) in enumerate(zip(produced, data)) if a != b),
                         min(len(produced), len(data)))
            return (f"{label}: output differs from the input "
                    f"({len(produced)} vs {len(data)} bytes, first difference at {first})")
        os.remove(out_path)
        return None
    if run.returncode != 1 or message != expected:
        return f"{label}: expected failure '{expected}', got exit {run.returncode}: {message}"
    return None


def run_case(index, case, samples, decoders, work):
    """The failures of every decoder on one case, and for a decoded stream
    whether its first Block Header carries size fields."""
    sample, options, expected, *extra = case
    data = samples[sample]
    room = len(data) + (extra[0] if extra else 0)
    stream_path = os.path.join(work, f"case{index}.xz")
    stream = subprocess.run(["xz", "-c", "--format=xz"] + options.split(), input=data,
                            stdout=subprocess.PIPE, check=True).stdout
    with open(stream_path, "wb") as f:
        f.write(stream)
    label = f"{sample} [{options}] room {room}"
    failures = [check_decoder(decoder, stream_path, os.path.join(work, f"case{index}.{n}.out"),
                              data, room, expected, label)
                for n, decoder in enumerate(decoders)]
    failures = [f for f in failures if f]
    sizes = block_header_sizes(stream) if expected is None and not failures else None
    return failures, sizes


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    payload_script, work, *decoders = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    samples = build_samples(payload_script, work)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda ic: run_case(ic[0], ic[1], samples, decoders, work),
                                enumerate(CASES)))
    kinds = set()
    failed_cases = 0
    for case_failures, sizes in results:
        failures += case_failures
        failed_cases += 1 if case_failures else 0
        if sizes is not None:
            kinds.add(sizes)
    # Both Block Header forms must have been decoded, or the table is wrong.
    if kinds != {True, False}:
        failures.append(f"Block Header forms covered: {sorted(kinds)}; both expected")

    for failure in failures:
        print("FAIL", failure)
    print(f"{len(CASES) - failed_cases} of {len(CASES)} cases passed "
          f"with each of {len(decoders)} decoders")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
