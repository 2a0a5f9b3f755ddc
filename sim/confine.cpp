#include "confine.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {

namespace {

void Refuse(scmp_filter_ctx ctx, const char *name, int err)
{
    int nr = seccomp_syscall_resolve_name(name);
    if (nr != __NR_SCMP_ERROR) {
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), nr, 0);
    }
}

// A cgroup namespace of the sandbox's own would let it mount the cgroup
// file systems: the host's whole hierarchy, whose files its root may write.
// In the namespace it has (not its user namespace's) no mount is allowed.
// clone3 hides its flags from the filter: callers fall back to clone.
void RefuseCgroupNamespaces(scmp_filter_ctx ctx)
{
    const scmp_datum_t ns = CLONE_NEWCGROUP;
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, ns, ns));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, ns, ns));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 1, SCMP_A1_32(SCMP_CMP_EQ, ns));
    Refuse(ctx, "clone3", ENOSYS);
}

// The address families of a board: local, IPv4, IPv6, routing, raw frames.
// The others reach past the network namespace (vsock to the hypervisor)
// or into kernel code no board runs.
void RefuseForeignSockets(scmp_filter_ctx ctx)
{
    for (int family = 0; family < AF_MAX; ++family) {
        if (family == AF_UNIX || family == AF_INET || family == AF_INET6 || family == AF_NETLINK || family == AF_PACKET) {
            continue;
        }
        const auto f = static_cast<scmp_datum_t>(family);
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1, SCMP_A0_32(SCMP_CMP_EQ, f));
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socketpair), 1, SCMP_A0_32(SCMP_CMP_EQ, f));
    }
    const auto top = static_cast<scmp_datum_t>(AF_MAX);
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1, SCMP_A0_32(SCMP_CMP_GE, top));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socketpair), 1, SCMP_A0_32(SCMP_CMP_GE, top));
    // Its operations make sockets and open files where the filter never looks.
    for (const char *name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
        Refuse(ctx, name, ENOSYS);
    }
}

// Files the sandbox leaves on the host (the board directory, a kept scratch
// directory) are the host's to run: no mode the sandbox gives them may carry
// set-user-ID or set-group-ID, and no file capability (set through the
// extended attributes, which no board program needs) may be written.
void RefuseSetIdFiles(scmp_filter_ctx ctx, bool bSetGid)
{
    // The flags argument of the open calls (-1: none): their mode counts
    // only with O_CREAT or O_TMPFILE.
    const struct {
        const char *name;
        unsigned modeArg;
        int flagsArg;
    } kModes[] = {
        {"chmod", 1, -1}, {"fchmod", 1, -1}, {"fchmodat", 2, -1}, {"fchmodat2", 2, -1},
        {"open", 2, 1},   {"openat", 3, 2},  {"creat", 1, -1},    {"mkdir", 1, -1},
        {"mkdirat", 2, -1}, {"mknod", 1, -1}, {"mknodat", 2, -1},
    };
    for (const auto &m : kModes) {
        int nr = seccomp_syscall_resolve_name(m.name);
        if (nr == __NR_SCMP_ERROR) {
            continue;  // not on this architecture
        }
        for (scmp_datum_t bit : {static_cast<scmp_datum_t>(S_ISUID), static_cast<scmp_datum_t>(S_ISGID)}) {
            if (bSetGid && bit == S_ISGID) {
                continue;
            }
            struct scmp_arg_cmp cmp[2] = {{m.modeArg, SCMP_CMP_MASKED_EQ, bit, bit}, {}};
            if (m.flagsArg < 0) {
                seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, 1, cmp);
                continue;
            }
            for (scmp_datum_t makes : {static_cast<scmp_datum_t>(O_CREAT), static_cast<scmp_datum_t>(__O_TMPFILE)}) {
                cmp[1] = {static_cast<unsigned>(m.flagsArg), SCMP_CMP_MASKED_EQ, makes, makes};
                seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, 2, cmp);
            }
        }
    }
    for (const char *name : {"setxattr", "lsetxattr", "fsetxattr", "setxattrat"}) {
        Refuse(ctx, name, EOPNOTSUPP);
    }
}

// Keys of the launcher's session keyring would be found and read inside,
// and keys added inside land in the host's: a session keyring of its own,
// and none of the key calls, which no board program makes.
void RefuseKeys(scmp_filter_ctx ctx)
{
    syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    for (const char *name : {"add_key", "request_key", "keyctl"}) {
        Refuse(ctx, name, EPERM);
    }
}

}  // namespace

int Confine(bool bSetGid)
{
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        return -1;
    }
    for (const char *name : {"kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
                             "clock_settime", "clock_adjtime", "settimeofday", "adjtimex", "stime", "swapon",
                             "swapoff", "iopl", "ioperm", "acct", "open_by_handle_at", "name_to_handle_at"}) {
        Refuse(ctx, name, EPERM);
    }
    // Typed into the terminal the launcher was started from, bytes would be
    // read by the host's shell.
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                     SCMP_A1_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(TIOCSTI)));
    RefuseCgroupNamespaces(ctx);
    RefuseForeignSockets(ctx);
    RefuseSetIdFiles(ctx, bSetGid);
    RefuseKeys(ctx);
    int rc = seccomp_load(ctx);
    seccomp_release(ctx);
    return rc == 0 ? 0 : -1;
}

int ConfineOpens()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        return -1;
    }
    // ENOSYS: the C library falls back to openat, whose mode the filter sees.
    Refuse(ctx, "openat2", ENOSYS);
    int rc = seccomp_load(ctx);
    seccomp_release(ctx);
    return rc == 0 ? 0 : -1;
}

void MaskProc(const char *procDir)
{
    for (const char *masked : {"sysrq-trigger", "kcore", "kmsg", "timer_list", "keys", "key-users"}) {
        std::string p = std::string(procDir) + "/" + masked;
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mount("none", p.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
        }
    }
}

}  // namespace sim
