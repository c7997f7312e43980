#!/usr/bin/python3
"""A writer of the application-discovery filter in the form that
cmd/vekwgs/bloom_filter.md describes, written from that text alone: the
tests hand its output to the tunnel service's reader.

  bloom_filter_writer.py hash TEXT...
      one line per text: h1 and h2 of MurmurHash3 x64-128 (seed 0) of the
      text's bytes, each as 16 hex digits
  bloom_filter_writer.py filter [--format hex|json|raw] M K NAME...
      the serialised filter of m = M bits and k = K hashes holding the
      names (A-Z lowered, one trailing dot dropped): hex digits, the JSON
      body of POST /discovery/filter ({"data": base64}), or the raw bytes
"""

import base64
import json
import os
import struct
import sys

MASK = (1 << 64) - 1
C1 = 0x87C37B91114253D5
C2 = 0x4CF5AD432745937F


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def fmix(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & MASK
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & MASK
    k ^= k >> 33
    return k


def mix_k1(k1):
    k1 = (k1 * C1) & MASK
    k1 = rotl(k1, 31)
    return (k1 * C2) & MASK


def mix_k2(k2):
    k2 = (k2 * C2) & MASK
    k2 = rotl(k2, 33)
    return (k2 * C1) & MASK


def murmur3_x64_128(data, seed=0):
    h1 = h2 = seed
    n = len(data)
    whole = n - n % 16
    for i in range(0, whole, 16):
        k1, k2 = struct.unpack_from("<QQ", data, i)
        h1 ^= mix_k1(k1)
        h1 = (rotl(h1, 27) + h2) & MASK
        h1 = (h1 * 5 + 0x52DCE729) & MASK
        h2 ^= mix_k2(k2)
        h2 = (rotl(h2, 31) + h1) & MASK
        h2 = (h2 * 5 + 0x38495AB5) & MASK
    tail = data[whole:]
    # The tail's bytes as two little-endian words, zero-filled.
    k1 = int.from_bytes(tail[:8], "little")
    k2 = int.from_bytes(tail[8:], "little")
    if len(tail) > 8:
        h2 ^= mix_k2(k2)
    if len(tail) > 0:
        h1 ^= mix_k1(k1)
    h1 ^= n
    h2 ^= n
    h1 = (h1 + h2) & MASK
    h2 = (h2 + h1) & MASK
    h1 = fmix(h1)
    h2 = fmix(h2)
    h1 = (h1 + h2) & MASK
    h2 = (h2 + h1) & MASK
    return h1, h2


def element(name):
    # The argument's own bytes, A-Z lowered, one trailing dot dropped.
    name = os.fsencode(name).lower()
    if name.endswith(b"."):
        name = name[:-1]
    return name


def serialise(m, k, names):
    bits = bytearray((m + 7) // 8)
    for name in names:
        h1, h2 = murmur3_x64_128(element(name))
        for i in range(k):
            g = ((h1 + i * h2) & MASK) % m
            bits[g // 8] |= 1 << (g % 8)
    return b"VKBF" + bytes([1]) + struct.pack(">QI", m, k) + bytes(bits)


def main(argv):
    if len(argv) >= 2 and argv[0] == "hash":
        for text in argv[1:]:
            h1, h2 = murmur3_x64_128(os.fsencode(text))
            print("%016x %016x" % (h1, h2))
        return 0
    if len(argv) >= 3 and argv[0] == "filter":
        fmt = "hex"
        args = argv[1:]
        if args[0] == "--format":
            fmt, args = args[1], args[2:]
        out = serialise(int(args[0]), int(args[1]), args[2:])
        if fmt == "hex":
            print(out.hex())
        elif fmt == "json":
            print(json.dumps({"data": base64.b64encode(out).decode("ascii")}))
        elif fmt == "raw":
            sys.stdout.buffer.write(out)
        else:
            return 2
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
