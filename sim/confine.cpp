#include "confine.h"

#include <cerrno>
#include <seccomp.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace sim {

int Confine()
{
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        return -1;
    }
    for (const char *name : {"kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
                             "clock_settime", "clock_adjtime", "settimeofday", "adjtimex", "stime", "swapon",
                             "swapoff", "iopl", "ioperm", "acct", "open_by_handle_at", "name_to_handle_at"}) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr != __NR_SCMP_ERROR) {
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
        }
    }
    int rc = seccomp_load(ctx);
    seccomp_release(ctx);
    return rc == 0 ? 0 : -1;
}

void MaskProc(const char *procDir)
{
    for (const char *masked : {"sysrq-trigger", "kcore", "kmsg", "timer_list"}) {
        std::string p = std::string(procDir) + "/" + masked;
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mount("none", p.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
        }
    }
}

}  // namespace sim
