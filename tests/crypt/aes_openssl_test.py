#!/usr/bin/env python3
"""aes_decrypt against OpenSSL: ranges encrypted block by block with
`openssl enc -aes-256-ecb -nopad`, each block with the next key of the
sequence derived here from the key record, must come back plain."""
import os
import re
import subprocess
import sys
import tempfile

UPDATE, SETTINGS = sys.argv[1], sys.argv[2]
text = open(SETTINGS).read()
START = int(re.search(r"SAMPLE_POS_START (\S+)", text).group(1), 0)
FILL = int(re.search(r"KEY_FILL_BYTE (\S+)", text).group(1), 0)
failures = 0


def rotl(v, n):
    return ((v << n) | (v >> (8 - n))) & 0xFF


def fold(record):
    return bytearray(record[i] ^ record[63 - i] for i in range(32))


def advance(key):
    prev = key[31]
    for i in range(32):
        key[i] ^= rotl(prev, 1)
        prev = key[i]


def openssl_encrypt(key, block):
    out = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-e", "-K", key.hex()],
                         input=bytes(block), stdout=subprocess.PIPE, check=True).stdout
    assert len(out) == 16
    return out


def positions(v, stride):
    pos, state = [v], START
    for k in range(1, 16):
        state = rotl(state, 3)
        pos.append(v + k * stride + state % stride)
    return pos


def encrypt(data, s, length, stride, record):
    key = fold(record)
    e = s + length
    v = s
    while True:
        if stride == 0:
            if v + 16 > e or v + 16 > len(data):
                return
            pos = list(range(v, v + 16))
        else:
            if e - v <= 15 * stride:
                return
            pos = positions(v, stride)
            if pos[15] >= len(data):
                return
        advance(key)
        cipher = openssl_encrypt(key, [data[p] for p in pos])
        for p, c in zip(pos, cipher):
            data[p] = c
        v += 16 if stride == 0 else 16 * stride


def check(what, size, s, length, stride, record, key_file, key_pos, work):
    global failures
    plain = bytearray(os.urandom(size))
    enc = bytearray(plain)
    encrypt(enc, s, length, stride, record)
    path = os.path.join(work, "data.bin")
    with open(path, "wb") as f:
        f.write(enc)
    args = [UPDATE, "aes_decrypt", "-f", path, "-s", str(s), "-L", str(length), "-S", str(stride),
            "-K", key_file, "-p", str(key_pos)]
    r = subprocess.run(args, stdout=subprocess.PIPE)
    with open(path, "rb") as f:
        got = f.read()
    if enc == plain or r.returncode != 0 or got != plain:
        failures += 1
        print(f"FAIL {what}: status {r.returncode}, output {r.stdout!r}, plain {got == plain}")


with tempfile.TemporaryDirectory(dir="/tmp") as work:
    ident = b"KTBQV300R003B03V3.0.12build7"
    base = ident + bytes([FILL]) * (64 - len(ident))
    part = bytes(os.urandom(32)) + bytes(32)
    key_file = os.path.join(work, "keyfac")
    with open(key_file, "wb") as f:
        f.write(b"u-boot.bin".ljust(128, b"\0") + base + b"program.img-part1".ljust(128, b"\0") + part)
    check("block mode, base record", 300, 20, 7 * 16 + 5, 0, base, key_file, 128, work)
    check("sample mode, base record", 2000, 33, 5 * 272 + 260, 17, base, key_file, 128, work)
    check("sample mode, part record", 1500, 272, 4 * 272, 17, part, key_file, 320, work)
    check("sample mode, stride 3", 400, 1, 200, 3, base, key_file, 128, work)
print("failures:", failures)
sys.exit(1 if failures else 0)
