#!/usr/bin/env python3
"""aes_decrypt against OpenSSL: ranges encrypted block by block with
`openssl enc -aes-256-ecb -nopad`, each block with the next key of the
sequence derived here from the key record, must come back plain.

Adjacent ranges decrypted by two applets at once, as the hand-off runs
them: a range whose last sample lies 1 to 8 bytes past its end, directly
followed by a range of a megabyte, must both come back plain, every time.

  aes_openssl_test.py UPDATER SETTINGS [adjacent REPEATS]"""
import os
import re
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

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


def library_encrypt(key, block):
    enc = Cipher(algorithms.AES(bytes(key)), modes.ECB()).encryptor()
    return enc.update(bytes(block)) + enc.finalize()


def encrypt(data, s, length, stride, record, cipher=openssl_encrypt):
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
        out = cipher(key, [data[p] for p in pos])
        for p, c in zip(pos, out):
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


def applet(path, s, length, key_file, key_pos):
    return subprocess.Popen([UPDATE, "aes_decrypt", "-f", path, "-s", str(s), "-L", str(length), "-S", "17",
                             "-K", key_file, "-p", str(key_pos)], stdout=subprocess.DEVNULL)


def adjacent(repeats, base, key_file, work):
    """The first range's last complete group ends overhang bytes short of its
    last sample (264 bytes into the group). The long range starts first, so
    that the short one ends while the long one still holds its first window."""
    global failures
    for overhang in range(1, 9):
        s, la, lb = 100, 272 + 264 - overhang, 3856 * 272
        plain = bytearray(os.urandom(s + la + lb + 300))
        enc = bytearray(plain)
        encrypt(enc, s, la, 17, base, library_encrypt)
        encrypt(enc, s + la, lb, 17, base, library_encrypt)
        path = os.path.join(work, "adjacent.bin")
        bad = 0
        for _ in range(repeats):
            with open(path, "wb") as f:
                f.write(enc)
            long_job = applet(path, s + la, lb, key_file, 128)
            short_job = applet(path, s, la, key_file, 128)
            rcs = (short_job.wait(), long_job.wait())
            with open(path, "rb") as f:
                got = f.read()
            bad += rcs != (0, 0) or got != plain
        if bad:
            failures += 1
            print(f"FAIL adjacent ranges, overhang {overhang}: {bad} of {repeats} runs not plain")


with tempfile.TemporaryDirectory(dir="/tmp") as work:
    ident = b"KTBQV300R003B03V3.0.12build7"
    base = ident + bytes([FILL]) * (64 - len(ident))
    part = bytes(os.urandom(32)) + bytes(32)
    key_file = os.path.join(work, "keyfac")
    with open(key_file, "wb") as f:
        f.write(b"u-boot.bin".ljust(128, b"\0") + base + b"program.img-part1".ljust(128, b"\0") + part)
    if len(sys.argv) > 3 and sys.argv[3] == "adjacent":
        adjacent(int(sys.argv[4]), base, key_file, work)
    else:
        check("block mode, base record", 300, 20, 7 * 16 + 5, 0, base, key_file, 128, work)
        check("sample mode, base record", 2000, 33, 5 * 272 + 260, 17, base, key_file, 128, work)
        check("sample mode, part record", 1500, 272, 4 * 272, 17, part, key_file, 320, work)
        check("sample mode, stride 3", 400, 1, 200, 3, base, key_file, 128, work)
        adjacent(3, base, key_file, work)
print("failures:", failures)
sys.exit(1 if failures else 0)
