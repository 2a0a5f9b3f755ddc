#!/usr/bin/env python3
"""aes_decrypt on a medium that takes only so many bytes: the failure names
the bytes of the block (block mode) or the samples of the group (sample
mode) that were written, not those of the whole window.

  aes_short_write.py UPDATER SHIM"""
import os
import subprocess
import sys
import tempfile

UPDATE, SHIM = sys.argv[1], sys.argv[2]
# Sample positions of a group of stride 17 lie at 0, 32, 35, 59, ..., 264.
CASES = [
    # name, stride, range length, bytes the medium takes, count in the message
    ("block mode, inside the 101st block", 0, 4096, 100 * 16 + 5, "ulWriteLen = 5 "),
    ("block mode, on a block boundary", 0, 4096, 64 * 16, "ulWriteLen = 0 "),
    ("sample mode, inside the first group", 17, 20 * 272, 5, "ulSampleWriteLen = 5 "),
    ("sample mode, inside a later group", 17, 20 * 272, 16 + 2 * 272 + 40, "ulSampleWriteLen = 3 "),
]
failures = 0
with tempfile.TemporaryDirectory(dir="/tmp") as work:
    key_file = os.path.join(work, "keyfac")
    with open(key_file, "wb") as f:
        f.write(os.urandom(192))
    path = os.path.join(work, "data.bin")
    for name, stride, length, limit, count in CASES:
        with open(path, "wb") as f:
            f.write(os.urandom(length + 100))
        env = dict(os.environ, LD_PRELOAD=SHIM, SHORT_WRITE_AFTER=str(limit),
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        r = subprocess.run([UPDATE, "aes_decrypt", "-f", path, "-s", "0", "-L", str(length), "-S", str(stride),
                            "-K", key_file, "-p", "128"], stdout=subprocess.PIPE, env=env)
        want = f"write file {path} failed! {count}\n".encode()
        if r.returncode != 255 or r.stdout != want:
            failures += 1
            print(f"FAIL {name}: status {r.returncode}, output {r.stdout!r}, wanted {want!r}")
print("failures:", failures)
sys.exit(1 if failures else 0)
