#include "test_devroot.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

const std::string kRoot = "/tmp/devroot";

std::string Fail(const std::string &what)
{
    return "setup failed: " + what + ": " + strerror(errno);
}

bool MakeDirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

std::string Dirname(const std::string &path)
{
    size_t pos = path.rfind('/');
    return pos == 0 || pos == std::string::npos ? "/" : path.substr(0, pos);
}

// The host's top-level entry, as a symlink where it is one, else bound.
bool TakeHostEntry(const std::string &name)
{
    std::string host = "/" + name;
    char target[PATH_MAX];
    ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = '\0';
        return symlink(target, (kRoot + host).c_str()) == 0;
    }
    if (access(host.c_str(), F_OK) != 0) {
        return true;
    }
    return MakeDirs(kRoot + host) && mount(host.c_str(), (kRoot + host).c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// The fake /proc keeps the process entries of the real one: "self" for
// everyone, and the numbered entries that the sanitizers open by process
// id. The sandbox has a PID namespace of its own whose ids are handed out
// in order, so the processes this child starts get the next few ids.
bool LinkProcessEntries()
{
    if (symlink("/.hostproc/self", (kRoot + "/proc/self").c_str()) != 0 ||
        symlink("/.hostproc/thread-self", (kRoot + "/proc/thread-self").c_str()) != 0) {
        return false;
    }
    const int first = static_cast<int>(getpid());
    for (int pid = first; pid < first + 256; ++pid) {
        std::string id = std::to_string(pid);
        if (symlink(("/.hostproc/" + id).c_str(), (kRoot + "/proc/" + id).c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// Runs inside WithFakeProc's child: a mount namespace of its own already.
std::string BuildRoot(const DeviceFiles &files)
{
    // The root is a tmpfs of its own; /tmp itself stays visible, since the
    // build tree may live below it.
    if (!MakeDirs(kRoot) || mount("tmpfs", kRoot.c_str(), "tmpfs", 0, nullptr) != 0) {
        return Fail("root");
    }
    for (const char *name : {"usr", "etc", "dev", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        if (!TakeHostEntry(name)) {
            return Fail(name);
        }
    }
    const std::string build = Dirname(UPDATE_TEST_BIN);
    if (!MakeDirs(kRoot + build) ||
        mount(build.c_str(), (kRoot + build).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return Fail("build tree");
    }
    // Read-only: the sandbox lets no other procfs be mounted.
    const std::string hostProc = kRoot + "/.hostproc";
    const unsigned long procFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (!MakeDirs(hostProc) || mount("proc", hostProc.c_str(), "proc", procFlags, nullptr) != 0 ||
        !MakeDirs(kRoot + "/proc") || mount("tmpfs", (kRoot + "/proc").c_str(), "tmpfs", 0, nullptr) != 0 ||
        !LinkProcessEntries()) {
        return Fail("proc");
    }
    for (const char *dir : {"/tmp", "/var", "/program"}) {
        if (!MakeDirs(kRoot + dir)) {
            return Fail(dir);
        }
    }
    for (const auto &f : files) {
        if (!MakeDirs(Dirname(kRoot + f.first))) {
            return Fail(f.first);
        }
        WriteFile(kRoot + f.first, f.second);
    }
    if (chroot(kRoot.c_str()) != 0 || chdir("/") != 0) {
        return Fail("chroot");
    }
    return "";
}

} // namespace

std::string WithDeviceRoot(const DeviceFiles &files, const std::function<std::string()> &fn)
{
    return WithFakeProc({}, [&] {
        std::string out = BuildRoot(files);
        return out.empty() ? fn() : out;
    });
}
