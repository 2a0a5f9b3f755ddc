#!/bin/bash
# device.sh UPDATE_BIN SCENARIO: runs one scenario of the update run on a
# small board-9 device, inside update-nsrun (as root: private mounts).
#
# The device: tmpfs over /var and /dev (host /dev nodes bound one by one,
# /dev/mtdN as plain files standing for the NAND partitions), stand-ins for
# the board's reboot, /tmp/reboot, mt, pg_ctl, nandwrite and /bin/busybox's
# flash applets, each recording its command line in /tmp/device.log; the
# real busybox for tftp and ftpget; tftpd-hpa on loopback where needed.
set -u
UPDATE=$1
SCENARIO=$2
HERE=$(cd "$(dirname "$0")" && pwd)
STANDIN=/tmp/standin
REC=/tmp/device.log
KERNEL_SIZE=$((0x800000))
PROGRAM_SIZE=$((0x2800000))

fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat /tmp/out 2>/dev/null
    echo "--- update.log"; cat /var/log/update.log 2>/dev/null
    echo "--- device.log"; cat $REC 2>/dev/null
    echo "--- signals"; cat /tmp/nsinit.signals 2>/dev/null
    exit 1
}

[ "$(cat /proc/sys/kernel/hostname)" = update-sandbox ] || { echo "refusing to run outside update-nsrun"; exit 1; }

standin() { # name body: a recording shell script
    cat > "$1" <<EOF
#!/bin/sh
echo "\$(basename "\$0") \$*" >> $REC
$2
EOF
    chmod +x "$1"
}

setup_device() {
    mkdir -p $STANDIN /tmp/hostdev /tmp/ov/up /tmp/ov/work
    mount -t tmpfs tmpfs /var && mkdir -p /var/log /var/runtime/log || fail "tmpfs /var"
    mount --bind /dev /tmp/hostdev && mount -t tmpfs tmpfs /dev || fail "tmpfs /dev"
    for n in null zero full random urandom tty; do
        touch /dev/$n && mount --bind /tmp/hostdev/$n /dev/$n || fail "/dev/$n"
    done
    for n in 1 2 3 4 5 6 7; do
        size=$KERNEL_SIZE; [ $n = 5 ] && size=$PROGRAM_SIZE
        head -c $size /dev/zero | tr '\0' '\377' > /dev/mtd$n
    done
    cp /bin/busybox $STANDIN/busybox.real
    standin $STANDIN/busybox '
case "$1" in
flash_eraseall) size=$(stat -c %s "$2"); head -c $size /dev/zero | tr "\0" "\377" | dd of="$2" conv=notrunc status=none ;;
*) exec '$STANDIN'/busybox.real "$@" ;;
esac'
    mount --bind $STANDIN/busybox /bin/busybox || fail "busybox stand-in"
    # nandwrite -p|-o DEV -g OFF -l LEN -m FILE
    standin /tmp/ov/up/nandwrite '
dev=$2 off=$4 len=$6 file=$8
[ -f "$file" ] || exit 1
tail -c +$((off + 1)) "$file" | head -c "$len" | dd of="$dev" conv=notrunc status=none'
    standin /tmp/ov/up/reboot ''
    mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=/tmp/ov/up,workdir=/tmp/ov/work /usr/sbin \
        || fail "/usr/sbin overlay"
    standin /tmp/reboot ''
    standin $STANDIN/mt ''
    standin $STANDIN/pg_ctl ''
    standin $STANDIN/tftp 'exec '$STANDIN'/busybox.real tftp "$@"'
    standin $STANDIN/ftpget 'exec '$STANDIN'/busybox.real ftpget "$@"'
    export PATH=$STANDIN:/usr/sbin:/usr/bin:/sbin:/bin
}

start_tftpd() { # serves /tmp/tftproot
    [ -x /usr/sbin/in.tftpd ] || { echo "SKIP: no tftpd-hpa"; exit 77; }
    mkdir -p /tmp/tftproot
    # Only loopback is up: an address to resolve would fail (no configured address).
    /usr/sbin/in.tftpd -4 -l -s -a :69 /tmp/tftproot || fail "tftpd"
}

start_ftpd() { # user PASSWORD: serves /tmp/ftproot to user "tester"
    command -v pure-ftpd >/dev/null || { echo "SKIP: no pure-ftpd"; exit 77; }
    mkdir -p /tmp/ftproot && chmod 755 /tmp/ftproot
    printf '%s\n%s\n' "$1" "$1" | pure-pw useradd tester -u 65534 -g 65534 -d /tmp/ftproot \
        -f /tmp/pureftpd.passwd -m -F /tmp/pureftpd.pdb >/dev/null || fail "ftp user"
    pure-ftpd -B -l puredb:/tmp/pureftpd.pdb -S 127.0.0.1,21 -E -A -H || fail "ftpd"
}

run_update() { # args...: stdout to /tmp/out, status to $STATUS
    "$UPDATE" "$@" > /tmp/out 2>/tmp/err
    STATUS=$?
}

expect_status() { [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"; }
expect_out() { grep -qF -- "$1" /tmp/out || fail "stdout lacks: $1"; }
expect_no_out() { ! grep -qF -- "$1" /tmp/out || fail "stdout has: $1"; }
expect_log() { grep -qF -- "$1" /var/log/update.log || fail "update.log lacks: $1"; }
reboots() { grep -c 'signal 15 from' /tmp/nsinit.signals 2>/dev/null || true; }
# The partition holds the image followed by erased bytes.
expect_flash() { # dev image
    cmp -n "$(stat -c %s "$2")" "$1" "$2" >/dev/null || fail "$1 does not hold $2"
}
expect_erased() { # dev
    [ -z "$(tr -d '\377' < "$1" | head -c 1)" ] || fail "$1 is not erased"
}
image() { # path size: a recognisable image
    head -c "$2" /dev/urandom > "$1"
}

scenario_debug_tftp_wait() {
    start_tftpd
    image /tmp/tftproot/uImage 1234567
    run_update -tftp 127.0.0.1 uImage -d -w
    expect_status 0
    expect_flash /dev/mtd4 /tmp/tftproot/uImage
    expect_erased /dev/mtd5
    expect_log "loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192"
    grep -q "^tftp -g -r uImage -l /tmp/uImage 127.0.0.1 -b 8192$" $REC || fail "tftp command line"
    grep -q "^busybox flash_eraseall /dev/mtd4$" $REC || fail "erase"
    grep -q "^nandwrite -p /dev/mtd4 -g 0 -l 1234567 -m /tmp/uImage$" $REC || fail "nandwrite"
    [ "$(cat /tmp/update_rate.log)" = 40 ] || fail "rate $(cat /tmp/update_rate.log)"
    [ "$(reboots)" = 0 ] || fail "rebooted with -w"
    expect_no_out "reboot now"
}

scenario_debug_ftp() {
    local pw='pa ss;$(id)'\''x'
    start_ftpd "$pw"
    image /tmp/ftproot/uImage 300000
    chmod 644 /tmp/ftproot/uImage
    run_update -ftp 127.0.0.1 uImage -u tester -p "$pw" -d -w
    expect_status 0
    expect_flash /dev/mtd4 /tmp/ftproot/uImage
    grep -qxF "ftpget -u tester -p $pw 127.0.0.1 /tmp/uImage uImage" $REC || fail "ftpget command line"
    expect_log "loading cmd: ftpget -u 'tester' -p ****** '127.0.0.1' '/tmp/uImage' 'uImage'"
    ! grep -qF "pa ss" /tmp/out /tmp/err /var/log/update.log || fail "password shown"
}

scenario_debug_tftp_reboot() {
    start_tftpd
    image /tmp/tftproot/uImage 4096
    run_update -tftp 127.0.0.1 uImage -d
    expect_status 0
    expect_flash /dev/mtd4 /tmp/tftproot/uImage
    [ "$(tail -c 36 /tmp/out)" = "Update success. System reboot now..." ] || fail "success message not last, without line break"
    cmp -s /var/log/update.log /var/runtime/log/update.log || fail "log not copied"
    [ "$(reboots)" = 3 ] || fail "expected 3 SIGTERM to process 1, got $(reboots)"
}

scenario_debug_uimage_and_program() {
    start_tftpd
    image /tmp/tftproot/uImage 5000
    image /tmp/tftproot/program.img 6000
    run_update -tftp 127.0.0.1 uImage program -d -w
    expect_status 0
    expect_flash /dev/mtd4 /tmp/tftproot/uImage
    expect_erased /dev/mtd5
    [ ! -e /tmp/program.img ] || fail "program image fetched"
}

scenario_debug_uimage_and_config() {
    image /tmp/uImage 7000
    run_update -tftp 127.0.0.1 uImage config -d -w
    expect_status 0
    expect_flash /dev/mtd4 /tmp/uImage
    ! grep -q '^tftp' $REC || fail "fetched although config was selected"
    ! grep -q 'loading cmd' /var/log/update.log || fail "fetch logged"
}

scenario_debug_tftp_dead() {
    # Nothing listens on the TFTP port.
    run_update -tftp 127.0.0.1 uImage -d -w
    expect_status 255
    [ "$(grep -c '^tftp ' $REC)" = 3 ] || fail "expected 3 fetch attempts"
    expect_out "load image file failed! please try again!"
    expect_out "load or update failed!"
    # "sleep 3;/tmp/reboot;sleep 1;reboot;...": both stand-ins record "reboot".
    [ "$(grep -c '^reboot $' $REC)" = 2 ] || fail "expected /tmp/reboot and reboot"
    [ ! -e /tmp/update_rate.log ] || fail "progress file left after the clean-up"
}

scenario_normal_run_fails_and_reboots() {
    run_update -tftp 127.0.0.1 all -w
    expect_status 255
    expect_out "package updates are not built yet"
    expect_out "err:-1!"
    expect_out "Update failed. System reboot soon..."
    expect_no_out "Update success"
    [ "$(cat /tmp/update_rate.log)" = 101 ] || fail "rate not 101"
    cmp -s /var/log/update.log /var/runtime/log/update.log || fail "log not copied"
    [ "$(reboots)" = 3 ] || fail "expected a reboot even with -w"
}

scenario_second_instance() {
    start_tftpd
    image /tmp/tftproot/uImage 3000
    "$UPDATE" -tftp 127.0.0.1 uImage -d -w > /tmp/first 2>&1 &
    first=$!
    # The first one is inside the service stop (4 s) for a while.
    for _ in $(seq 50); do grep -q "Start update process" /tmp/first 2>/dev/null && break; sleep 0.1; done
    cp /var/log/update.log /tmp/log.before
    cp /dev/mtd5 /tmp/mtd5.before
    run_update -tftp 127.0.0.1 program -d -w
    expect_status 255
    [ "$(cat /tmp/out)" = "Update is running, please wait." ] || fail "second instance said: $(cat /tmp/out)"
    wait $first || fail "first instance failed"
    grep -c "Start update process" /var/log/update.log | grep -qx 1 || fail "second instance wrote the log"
    cmp -s /dev/mtd5 /tmp/mtd5.before || fail "second instance wrote flash"
}

scenario_log_unwritable() {
    mkdir /var/log/update.log # a directory cannot be opened for appending
    image /tmp/uImage 100
    run_update -tftp 127.0.0.1 uImage config -d -w
    expect_status 0
    expect_out "Open log file /var/log/update.log failed"
    expect_out "Start update process: "
    expect_out "Write flash over."
    expect_flash /dev/mtd4 /tmp/uImage
}

scenario_unrecognized_arguments() {
    run_update -tftp 127.0.0.1 all -web
    expect_status 255
    expect_out "Usage: update PROTOCOL"
    [ ! -e /var/log/update.log ] || fail "log opened"
}

# Not a check: what a firmware engineer would watch, a debug-mode kernel
# update over TFTP, then the partition's state.
scenario_demo() {
    start_tftpd
    head -c 1500000 /dev/urandom > /tmp/tftproot/uImage
    echo "== board 9 (NAND), tftpd-hpa on 127.0.0.1 serving uImage ($(stat -c %s /tmp/tftproot/uImage) bytes)"
    echo "== update -tftp 127.0.0.1 uImage -d -w"
    "$UPDATE" -tftp 127.0.0.1 uImage -d -w 2>/dev/null
    echo "== exit status $?"
    echo "== commands the board ran:"; sed 's/^/   /' $REC
    if cmp -s -n "$(stat -c %s /tmp/tftproot/uImage)" /dev/mtd4 /tmp/tftproot/uImage; then
        echo "== /dev/mtd4 (kernel) now holds the image; progress file says $(cat /tmp/update_rate.log)%"
    else
        echo "== /dev/mtd4 does NOT hold the image"
        return 1
    fi
}

setup_device
"scenario_$SCENARIO" || fail "scenario $SCENARIO"
echo "PASS: $SCENARIO"
