#!/usr/bin/env bash
# mkpackage end to end: keygen, build, info; OpenSSL and Python's hashlib as
# the independent judges of what it signs; the updater's checks on the result.
set -u
MK=$(realpath "$1")
DEVCHECK=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
FAILS=0
W=$(mktemp -d "${TMPDIR:-/tmp}/mkpkg.XXXXXX")
cd "$W"

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect_rc() { # want, what, command...
    local want=$1 what=$2
    shift 2
    "$@" >out.txt 2>err.txt
    local rc=$?
    [ "$rc" = "$want" ] || { fail "$what: exit $rc, want $want"; cat out.txt err.txt; }
    # Every diagnostic is one whole line with the program's prefix.
    if [ -s err.txt ]; then
        [ "$(tail -c 1 err.txt | od -An -tx1 | tr -d ' ')" = 0a ] || fail "$what: last message has no line end"
        ! grep -qv '^mkpackage: ' err.txt || { fail "$what: a message line lacks the prefix"; cat err.txt; }
    fi
}
has() { grep -qF -- "$2" "$1" || { fail "$1 lacks '$2'"; cat "$1"; }; }

# --- keygen -----------------------------------------------------------------
expect_rc 0 keygen "$MK" keygen
[ "$(wc -l <pri_key)" = 8 ] || fail "pri_key has $(wc -l <pri_key) lines"
[ "$(wc -l <.pub_key)" = 2 ] || fail ".pub_key has $(wc -l <.pub_key) lines"
[ "$(cut -c1-4 <pri_key | tr '\n' ' ')" = "N =  E =  D =  P =  Q =  DP = DQ = QP = " ] || fail "pri_key line order"
[ "$(stat -c %a pri_key)" = 600 ] || fail "pri_key is readable by others"
cmp -s <(head -2 pri_key) .pub_key || fail ".pub_key is not N and E of pri_key"
expect_rc 1 "keygen over an existing pair" "$MK" keygen
expect_rc 2 "keygen of 8192 bits" "$MK" keygen -b 8192 -o big -f

# --- build from a manifest ----------------------------------------------------
mkdir imgs
# Seeded contents, so that a failure can be reproduced.
pattern() { # FILE BYTES SEED
    python3 -c 'import random,sys; r=random.Random(int(sys.argv[2])); sys.stdout.buffer.write(r.randbytes(int(sys.argv[1])))' "$2" "$3" >"$1"
}
pattern imgs/u-boot.bin 70000 1
pattern imgs/config.img 5000 2
pattern imgs/uImage 600000 3
pattern imgs/program.img 300001 4
pattern imgs/busybox 4000 5
mkdir -p imgs/oem && pattern imgs/oem/res.zip 9000 6
(cd imgs && zip -q -0 custom.zip oem/res.zip)
pattern imgs/extra.bin 100 7
cat >imgs/manifest <<'EOF'
# test package
inner   KTBQV300R003B03
public  V3.0.12
suffix  build7
board   DVX-K310-T27@32-B
board   DVX-K310-T27@32-C
uboot   u-boot.bin
config  config.img
kernel  uImage 0x20000
program program.img
updater busybox
custom  custom.zip
image   7 extra.bin
EOF
expect_rc 0 build "$MK" build -m imgs/manifest -o Program.bin -k pri_key --field2 f2
expect_rc 0 info "$MK" info -k .pub_key Program.bin
cp out.txt info.txt
has info.txt "head text:        KTBQV300R003B03\$f2\$V3.0.12\$"
has info.txt "identity suffix:  build7"
has info.txt "  DVX-K310-T27@32-C"
has info.txt "sub-images (11):"
has info.txt "verdict:          OK"
# Board profile positions: boot loader 0, configuration 2, kernel 3, program
# 4, updater 4 + 4, archive 4 + 6, others where they were put.
for want in "0   uboot    70000 " "2   config   5000 " "3   kernel   600000 " "4   program  300001 " \
    "7            100 " "8   updater  4000 " "10  custom   $(stat -c %s imgs/custom.zip) " "1            0 "; do
    has info.txt "  $want"
done
has info.txt "0x20000    uImage"
has info.txt "customization archive (1 entries):"

# --- independent judges ---------------------------------------------------------
# CRC-32/MPEG-2 over everything after the head, from Python (a table made
# bit by bit from the polynomial).
python3 - Program.bin <<'EOF' || fail "CRC in the head differs from Python's"
import sys
data = open(sys.argv[1], 'rb').read()
table = []
for b in range(256):
    c = b << 24
    for _ in range(8):
        c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    table.append(c)
crc = 0xFFFFFFFF
for b in data[4096:]:
    crc = table[b ^ (crc >> 24)] ^ ((crc << 8) & 0xFFFFFFFF)
field4 = data[:256].split(b'\0')[0].split(b'$')[3]
sys.exit(0 if int(field4) == crc else 1)
EOF
# The signature block, opened by OpenSSL with a PEM made from N and E.
N=$(sed -n 's/^N = //p' .pub_key)
E=$(sed -n 's/^E = //p' .pub_key)
printf 'asn1=SEQUENCE:pub\n[pub]\nn=INTEGER:0x%s\ne=INTEGER:0x%s\n' "$N" "$E" >pub.conf
openssl asn1parse -genconf pub.conf -out pub.der >/dev/null &&
    openssl rsa -RSAPublicKey_in -inform DER -in pub.der -pubout -out pub.pem 2>/dev/null || fail "PEM from N and E"
KEYLEN=$(((${#N} + 1) / 2))
dd if=Program.bin of=sig.bin bs=1 skip=1536 count="$KEYLEN" 2>/dev/null
openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in sig.bin -out digsig.bin ||
    fail "OpenSSL does not open the signature block"
# The folded digest from hashlib, with the signature block as zeros; the start
# byte and addend as the build has them.
SETTINGS=$(dirname "$MK")/generated/update_settings.h
START=$(sed -n 's/^#define UPDATE_SETTING_DIGEST_START_BYTE //p' "$SETTINGS")
ADDEND=$(sed -n 's/^#define UPDATE_SETTING_DIGEST_ADDEND //p' "$SETTINGS")
python3 - Program.bin digsig.bin "$START" "$ADDEND" <<'EOF' || fail "signed digest differs from hashlib's"
import hashlib, sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[1536:2048] = bytes(512)
res = [int(sys.argv[3], 0)] * 32
for i in range(0, len(data), 262144):
    d = hashlib.sha256(data[i:i + 262144]).digest()
    res = [r ^ ((x + int(sys.argv[4], 0)) & 0xFF) for r, x in zip(res, d)]
sys.exit(0 if bytes(res) == open(sys.argv[2], 'rb').read() else 1)
EOF

# --- the updater's own checks, on a device root holding the key --------------------
mkdir dev && cp .pub_key Program.bin dev/
expect_rc 0 "device check" "$DEVCHECK" dev
has out.txt "head=0 table=11 crc=0 sig=0"
cmp -s dev/Program.bin Program.bin || fail "device check changed the package"

# --- tampering ------------------------------------------------------------------
flip() { # file offset
    python3 -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])); b=f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0]^1]))" "$1" "$2"
}
for off in 4096 100000 $(($(stat -c %s Program.bin) - 1)); do
    cp Program.bin t.bin && flip t.bin "$off"
    expect_rc 1 "info on a byte flipped at $off" "$MK" info -k .pub_key t.bin
    has out.txt "CRC:              FAILED"
    has out.txt "verdict:          BAD"
done
for off in 5 300 2060; do # head text, board list, table
    cp Program.bin t.bin && flip t.bin "$off"
    expect_rc 1 "info on a head byte flipped at $off" "$MK" info -k .pub_key t.bin
    has out.txt "signature:        FAILED (digest differs"
    cp t.bin dev/Program.bin
    expect_rc 1 "device check of a head flipped at $off" "$DEVCHECK" dev
done
cp Program.bin t.bin && flip t.bin 1600
expect_rc 1 "info on a flipped signature" "$MK" info -k .pub_key t.bin
has out.txt "signature:        FAILED (cannot be opened"
# Another key pair does not verify it.
expect_rc 0 "second keygen" "$MK" keygen -o other
expect_rc 1 "info with another key" "$MK" info -k other/.pub_key Program.bin
# Without a key, only the CRC is checked.
expect_rc 0 "info without key" "$MK" info Program.bin
has out.txt "signature:        not checked"
has out.txt "verdict:          OK (not checked: signature)"

# --- what a new user meets ----------------------------------------------------------
ID=(--inner KTBQV300R003B03 --board DVX-K310-T27@32-B)
# The library's own lines stay off stdout; one prefixed line on stderr says why.
expect_rc 1 "info with another key, again" "$MK" info -k other/.pub_key Program.bin
! grep -q "rsa_pkcs1\|^error:" out.txt || { fail "raw library lines on stdout"; cat out.txt; }
has err.txt "mkpackage: info: Program.bin: signature block does not open with other/.pub_key (rsa_pkcs1_decrypt failed, "
[ "$(wc -l <err.txt)" = 1 ] || { fail "more than one diagnostic for a wrong key"; cat err.txt; }
expect_rc 2 "build signed with a public key" "$MK" build -o x.bin -k .pub_key "${ID[@]}" --kernel imgs/uImage
has err.txt "mkpackage: .pub_key is a public key (N and E only)"
[ ! -s out.txt ] || { fail "signing with a public key printed"; cat out.txt; }
expect_rc 0 "encrypted build" "$MK" build -o x.bin -k pri_key "${ID[@]}" --encrypt --kernel imgs/uImage \
    --program imgs/program.img --config imgs/config.img
has out.txt ", encrypted (kernel, program), signed"
# Customization archives: no zip is refused, what a board ignores is named.
rm -f x.bin
expect_rc 2 "build with a custom file that is no zip" "$MK" build -o x.bin -k pri_key "${ID[@]}" \
    --kernel imgs/uImage --custom imgs/extra.bin
has err.txt "custom archive imgs/extra.bin: Not a zip archive"
[ ! -e x.bin ] || fail "a refused archive left a package"
echo hello >readme.txt && zip -q stray.zip readme.txt imgs/oem/res.zip
expect_rc 0 "build with entries a board ignores" "$MK" build -o x.bin -k pri_key "${ID[@]}" \
    --kernel imgs/uImage --custom stray.zip
has err.txt "mkpackage: build: warning: custom archive stray.zip: a board ignores 'readme.txt'"
has err.txt "a board ignores 'imgs/oem/res.zip'"
has err.txt "holds none of the files a board uses"
# The command line replaces what the manifest set; twice in one place names the role.
expect_rc 0 "manifest overridden" "$MK" build -m imgs/manifest -o x.bin -k pri_key --kernel imgs/extra.bin \
    --board NVR-B9
expect_rc 0 "info of the overridden package" "$MK" info x.bin
has out.txt "  3   kernel   100 "
has out.txt "compatible boards (1):"
has out.txt "  NVR-B9"
expect_rc 2 "a role twice on the command line" "$MK" build -o x.bin -k pri_key "${ID[@]}" --kernel imgs/uImage \
    --kernel imgs/extra.bin
has err.txt "mkpackage: kernel (table position 3) is given twice"
rm -f x.bin

# --- verify and --json ---------------------------------------------------------------
# Documents are read with Python's json and held against the README's schema.
json_holds() { # what, file, python expression over doc
    python3 "$HERE/json_schema.py" "$2" || fail "$1: document off its schema"
    python3 -c 'import json, sys; doc = json.load(open(sys.argv[1])); sys.exit(0 if eval("(" + sys.argv[2] + ")") else 1)' \
        "$2" "$3" || { fail "$1: not $3"; cat "$2"; }
}
printf 'PUB: B1203\nINN: KTBQV300R003B02\n' >version
VB=(--version version --board DVX-K310-T27@32-C)
# The manifest's public version is outside the grammar a board compares by.
grep -v '^updater' imgs/manifest >imgs/manifest.own
expect_rc 0 "build for verify" "$MK" build -m imgs/manifest.own -o v.bin -k pri_key --public B1205
expect_rc 0 "info --json" "$MK" info --json -k .pub_key Program.bin
json_holds "info --json" out.txt '[e["role"] for e in doc["table"]["entries"]][:5] == ["uboot", None, "config", "kernel", "program"]
    and doc["table"]["entries"][3]["flash_offset"] == 0x20000 and doc["verdict"] == {"result": "OK", "not_checked": []}
    and doc["head"]["inner"] == "KTBQV300R003B03" and doc["boards"][1] == "DVX-K310-T27@32-C"
    and doc["custom"]["entries"] == [{"name": "oem/res.zip", "size": 9000, "use": "resources"}]'
expect_rc 1 "verify of a version a board cannot compare" "$MK" verify -k .pub_key "${VB[@]}" Program.bin
has out.txt "  board says:     Invalid img version V3.0.12"
expect_rc 0 "verify" "$MK" verify -k .pub_key "${VB[@]}" v.bin
has out.txt "verdict:          ACCEPTED"
has out.txt "code:             0 (exit status 0 of the check-only run)"
expect_rc 0 "verify --json" "$MK" verify --json -k .pub_key "${VB[@]}" v.bin
# Carrying no updater, it has no second stage on a board, unless asked for.
json_holds "verify --json" out.txt '[c["status"] for c in doc["checks"]] == ["ok"] * 6
    and [s["command"] for s in doc["stages"]] == ["update -local . all -check"] and doc["verdict"]["code"] == 0'
expect_rc 0 "verify --second-stage" "$MK" verify --json --second-stage -k .pub_key "${VB[@]}" v.bin
json_holds "verify --second-stage" out.txt '{c["stage"] for c in doc["checks"]} == {"second"}
    and doc["board"]["command"] == "update -local /tmp/ all -check -loop"
    and doc["warnings"][-1].startswith("the package carries no updater")'
cp v.bin t.bin && flip t.bin 5000
expect_rc 1 "verify of a bad CRC" "$MK" verify --json -k .pub_key "${VB[@]}" --force --first-stage t.bin
json_holds "verify of a bad CRC" out.txt 'doc["verdict"]["code"] == -9 and doc["verdict"]["exit_status"] == 247
    and doc["board"]["command"] == "update -local . all -check -force"'
has err.txt "mkpackage: verify: t.bin: CRC failed, code -9: "
expect_rc 3 "verify without a board" "$MK" verify v.bin
has out.txt "verdict:          NOT DECIDED (not checked: decision, signature)"
expect_rc 3 "verify --json without a board" "$MK" verify --json v.bin
json_holds "verify --json without a board" out.txt 'doc["verdict"]["result"] == "NOT DECIDED" and doc["verdict"]["code"] is None'
expect_rc 2 "verify with a version file and no board" "$MK" verify --version version Program.bin
has err.txt "--version and --board go together"
expect_rc 2 "verify of one stage and the other" "$MK" verify --first-stage --second-stage v.bin
# The carried updater here is random bytes: no board starts it.
expect_rc 1 "verify of a package carrying no executable" "$MK" verify -k .pub_key --version version \
    --board DVX-K310-T27@32-C --uboot-rev 1.10.0.9 --json Program.bin
json_holds "verify of a package carrying no executable" out.txt 'doc["board"]["uboot_rev"] == "1.10.0.9"
    and doc["updater"] == {"form": "the carried updater is no executable", "runnable": False}'
# What a board can start, from hand-made ELF files: only a 32-bit ARM
# little-endian hard-float executable without interpreter or libraries.
python3 - <<'EOF2'
import struct
def elf(cls=1, data=1, etype=2, machine=40, flags=0x5000400, segs=(), tail=b''):
    e = '<' if data == 1 else '>'
    if cls == 2:
        return b'\x7fELF' + bytes([2, data, 1]) + bytes(9) + struct.pack(e + 'HHIQQQIHHHHHH', etype, machine, 1, 0, 64, 0, flags, 64, 56, 0, 0, 0, 0)
    ph = b''
    body = 52 + 32 * len(segs)
    blobs = b''
    for typ, blob in segs:
        ph += struct.pack(e + 'IIIIIIII', typ, body + len(blobs), 0, 0, len(blob), len(blob), 4, 4)
        blobs += blob
    head = b'\x7fELF' + bytes([1, data, 1]) + bytes(9) + struct.pack(e + 'HHIIIIIHHHHHH', etype, machine, 1, 0x8000, 52, 0, flags, 52, 32, len(segs), 40, 0, 0)
    return head + ph + blobs + tail
dyn = lambda *tags: b''.join(struct.pack('<iI', t, 0) for t in tags) + struct.pack('<iI', 0, 0)
cases = {
    'static': elf(segs=[(1, b'\0' * 8)]),
    'staticpie': elf(etype=3, segs=[(2, dyn(30))]),
    'interp': elf(segs=[(3, b'/lib/ld-linux-armhf.so.3\0')]),
    'needed': elf(segs=[(2, dyn(1))]),
    'softfloat': elf(flags=0x5000200, segs=[(1, b'')]),
    'bigendian': elf(data=2, segs=[(1, b'')]),
    'aarch64': elf(cls=2, machine=183),
    'object': elf(etype=1),
    'cut': elf()[:30],
}
for name, blob in cases.items():
    open('elf.' + name, 'wb').write(blob)
EOF2
while IFS='|' read -r name form; do
    expect_rc 0 "build carrying elf.$name" "$MK" build -o e.bin --no-sign --allow-empty --kernel imgs/uImage --updater "elf.$name"
    expect_rc 0 "info of a package carrying elf.$name" "$MK" info --json e.bin
    json_holds "elf.$name" out.txt "doc['updater'] == {'form': '$form', 'runnable': $([ "$name" = static ] || [ "$name" = staticpie ] && echo True || echo False)}"
done <<'EOF2'
static|a 32-bit ARM little-endian hard-float executable with no interpreter and no shared library
staticpie|a 32-bit ARM little-endian hard-float executable with no interpreter and no shared library
interp|the carried updater is a dynamically linked ARM executable: it asks for a program interpreter
needed|the carried updater is a dynamically linked ARM executable: it needs shared libraries
softfloat|the carried updater is a soft-float ARM executable
bigendian|the carried updater is a big-endian ARM executable
aarch64|the carried updater is a 64-bit ARM executable
object|the carried updater is no executable (an ELF file of type 1)
cut|the carried updater is no executable (a cut ELF header)
EOF2
expect_rc 0 "info of a package carrying elf.cut" "$MK" info e.bin
has out.txt "carried updater:  the carried updater is no executable (a cut ELF header)"
# Where a board would not find it: another name, a directory past 511
# characters, a blank the board's command line splits at.
! grep -q "is named" err.txt || fail "Program.bin warned of its name"
expect_rc 0 "verify of v.bin" "$MK" verify -k .pub_key "${VB[@]}" v.bin
has err.txt "mkpackage: verify: v.bin: warning: the file is named v.bin, not Program.bin: a board fetches and reads Program.bin"
long=$(printf 'd%.0s' $(seq 100))
mkdir -p "$long/$long/$long/$long/$long/$long" && cp v.bin "$long/$long/$long/$long/$long/$long/Program.bin"
expect_rc 0 "verify in a long directory" "$MK" verify -k .pub_key "${VB[@]}" "$long/$long/$long/$long/$long/$long/Program.bin"
has err.txt "warning: its directory is 606 characters long, more than a board's 511"
mkdir "with blank" && cp v.bin "with blank/Program.bin"
for stage in --first-stage --second-stage; do
    expect_rc 2 "verify $stage with a blank in the path" "$MK" verify "$stage" -k .pub_key "${VB[@]}" "with blank/Program.bin"
    has err.txt "does not parse (a blank in the path?)"
done
expect_rc 2 "verify --json with a blank in the path" "$MK" verify --json -k .pub_key "${VB[@]}" "with blank/Program.bin"
json_holds "verify --json with a blank in the path" out.txt 'doc["verdict"]["result"] == "NOT DECIDED"
    and doc["problems"][0].endswith("(a blank in the path?)")'


# --- bad input ------------------------------------------------------------------
expect_rc 2 "build without images" "$MK" build -o x.bin -k pri_key --inner A
expect_rc 2 "build with a '\$' in a field" "$MK" build -o x.bin -k pri_key --inner 'A$B' --kernel imgs/uImage
expect_rc 2 "build with the encryption mark" "$MK" build -o x.bin -k pri_key "${ID[@]}" --mark ECI --kernel imgs/uImage
has err.txt "mark ECI"
expect_rc 2 "build with a position past the head" "$MK" build -o x.bin -k pri_key --image 14=imgs/extra.bin
expect_rc 2 "build without a key" "$MK" build -o x.bin -k nokey "${ID[@]}" --kernel imgs/uImage
has err.txt "no private key nokey"
expect_rc 1 "build with a missing file" "$MK" build -o x.bin -k pri_key "${ID[@]}" --kernel imgs/none
has err.txt "cannot open sub-image imgs/none: No such file or directory"
[ ! -e x.bin ] && [ ! -e x.bin.part ] || fail "a failed build left a file"
expect_rc 2 "build with a head text over 255" "$MK" build -o x.bin -k pri_key --kernel imgs/uImage \
    --inner "$(printf 'i%.0s' $(seq 128))" --public "$(printf 'p%.0s' $(seq 128))"
head -8 pri_key | head -5 >short_key
expect_rc 1 "build with a key file missing lines" "$MK" build -o x.bin -k short_key "${ID[@]}" --kernel imgs/uImage
has err.txt "signing with short_key failed"
# A package that names neither its firmware nor a board is refused by every
# device: built only when asked for, with either one it is a package.
expect_rc 2 "build without inner version and boards" "$MK" build -o x.bin --no-sign --kernel imgs/uImage
has err.txt "--allow-empty"
[ ! -e x.bin ] || fail "a refused build left a file"
expect_rc 0 "build with a board only" "$MK" build -o x.bin --no-sign --board B --kernel imgs/uImage
expect_rc 0 "unsigned build" "$MK" build -o plain.bin --no-sign --allow-empty --kernel imgs/uImage
expect_rc 1 "info of an unsigned package with a key" "$MK" info -k .pub_key plain.bin
has out.txt "signature:        FAILED (cannot be opened"

# The command line: help, and what is no option at all.
for cmd in build info keygen; do
    expect_rc 0 "$cmd -h" "$MK" "$cmd" -h
    has out.txt "usage:"
done
while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    expect_rc 2 "$args" "$MK" $args
    has err.txt "mkpackage: $want"
done <<'EOF'
build -o x.bin --bogus|build: unknown option '--bogus'
build --bogus imgs/uImage -o x.bin|build: unknown option '--bogus'
build --kernel imgs/uImage -o|build: '-o' needs a value
build -o x.bin stray|build: unexpected argument 'stray'
info --bogus Program.bin|info: unknown option '--bogus'
info Program.bin -k|info: '-k' needs a value
keygen -o keys -b|keygen: '-b' needs a value
keygen --bogus|keygen: unknown option '--bogus'
EOF

# Files that are no package are named so, not read as head fields.
head -c 3000 Program.bin >short.bin
printf 'PUB: V3.0.12\nINN: KTBQV300R003B03\n%05000d\n' 0 >text.txt
for f in short.bin text.txt; do
    expect_rc 1 "info of $f" "$MK" info "$f"
    has err.txt "mkpackage: info: $f is not a package: "
    [ ! -s out.txt ] || { fail "info of $f printed fields"; cat out.txt; }
done
has err.txt "head text holds no '\$'"
# Whoever reads the documents gets one from every run.
for f in short.bin text.txt none.bin; do
    expect_rc 1 "info --json of $f" "$MK" info --json "$f"
    json_holds "info --json of $f" out.txt 'doc["verdict"]["result"] == "BAD" and len(doc["problems"]) == 1'
    expect_rc 1 "verify --json of $f" "$MK" verify --json -k .pub_key "${VB[@]}" "$f"
    json_holds "verify --json of $f" out.txt 'doc["verdict"]["result"] == "REFUSED"'
done
json_holds "verify --json of a missing file" out.txt 'doc["verdict"]["code"] == -3
    and "Failed to get Image head." in doc["checks"][0]["messages"]
    and [c["status"] for c in doc["checks"] if c["check"] == "signature"] == ["not checked"]'
# C1 controls of a head, as raw bytes and as characters, are shown as C0
# ones are; other characters stay.
python3 - Program.bin <<'EOF2'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.index(b'build7')
data[at:at + 6] = b'\x85\xc2\x9b\xc3\xa97'
open('c1.bin', 'wb').write(data)
EOF2
expect_rc 0 "info with C1 controls" "$MK" info c1.bin
has out.txt "identity suffix:  ??$(printf '\xc3\xa9')7"
python3 - Program.bin <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
zero = bytearray(data); zero[2048:2052] = bytes(4)
open('zero.bin', 'wb').write(zero)
past = bytearray(data); struct.pack_into('<I', past, 2052 + 3 * 144 + 132, len(data) - 10)
open('past.bin', 'wb').write(past)
nonul = bytearray(data); nonul[0:256] = b'A$' * 128
open('nonul.bin', 'wb').write(nonul)
EOF
expect_rc 1 "info with a count of 0" "$MK" info zero.bin
has err.txt "mkpackage: info: zero.bin: sub-image count is 0"
expect_rc 1 "info with an entry past the end" "$MK" info past.bin
has err.txt "mkpackage: info: past.bin: entry 3 reaches past the end of the file"
expect_rc 1 "info with a head without NUL" "$MK" info nonul.bin
has err.txt "head text has no NUL"
expect_rc 2 "info without a package" "$MK" info

cd / && rm -rf "$W"
[ "$FAILS" = 0 ] && echo "mkpackage: all checks passed"
exit $((FAILS != 0))
