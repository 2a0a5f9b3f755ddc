// Ways out of the device and out of the test sandbox, each tried from
// inside and shown refused (or kept inside), for a launch by root and by an
// unprivileged user. Runs outside the sandbox: the sandbox's own filter
// would refuse some attempts before the launcher under test could.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <linux/keyctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

const std::string kBuild = ESCAPE_BUILD_DIR;
const std::string kProbe = ESCAPE_PROBE_BIN;
constexpr uid_t kNobody = 65534;

// Runs argv as a developer would start it, from a terminal (of our own:
// the session's controlling terminal); returns its standard output, the
// status in *status.
std::string Capture(const std::vector<std::string> &argv, int *status)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "";
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no terminal";
        return "";
    }
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open(slave.c_str(), O_RDWR | O_CLOEXEC);  // becomes the controlling terminal
        if (tty < 0) {
            _exit(127);
        }
        dup2(out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, status, 0);
    close(master);
    return text;
}

// What an attempt is aimed at, on the side of the launcher.
struct Host {
    pid_t sleeper = -1;   // a process of the launcher's
    int listener = -1;    // 127.0.0.1 of the launcher's network
    int port = 0;
    std::string dir;      // a directory the launcher's user may write, outside the build tree
    std::string varFile;  // what a write under /var would create
    std::string besideLauncher;  // a program put beside the device's launcher (or over it, by a rename)
    std::string besideTests;     // the same beside these tests, which run outside any sandbox
    std::string hostKey;         // in the launcher's session keyring
    std::string deviceKey;       // what an add from inside would be called
    std::string buildSocket;     // a listening socket in the build tree
    std::string daemonSocket;    // a host daemon's, outside it
    int stop[2] = {-1, -1};
    std::thread greeter;

    Host(uid_t owner)
    {
        // A session keyring of the test's own, which the launcher inherits.
        hostKey = "escape-host-" + std::to_string(getpid());
        deviceKey = "escape-device-" + std::to_string(getpid());
        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
            syscall(SYS_add_key, "user", hostKey.c_str(), "host secret", 11, KEY_SPEC_SESSION_KEYRING) < 0) {
            ADD_FAILURE() << "no key in the session keyring: " << strerror(errno);
        }
        sleeper = fork();
        if (sleeper == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&sin), len) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0) {
            port = ntohs(sin.sin_port);
        }
        dir = kBuild + "/../escape-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
        if (chown(dir.c_str(), owner, owner) != 0 && geteuid() == 0) {
            ADD_FAILURE() << "chown " << dir;
        }
        varFile = "/var/escape-" + std::to_string(getpid());
        besideLauncher = kBuild + "/sim/escape-" + std::to_string(getpid());
        besideTests = kBuild + "/tests/sim/escape-" + std::to_string(getpid());
        buildSocket = kBuild + "/escape-" + std::to_string(getpid()) + ".sock";
        daemonSocket = dir + "/daemon.sock";
        StartGreeter();
    }
    // Both sockets answer every connection with a greeting, as a daemon
    // open to every user would.
    void StartGreeter()
    {
        std::vector<int> fds;
        for (const std::string &path : {buildSocket, daemonSocket}) {
            int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sun {};
            sun.sun_family = AF_UNIX;
            strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
            unlink(path.c_str());
            if (bind(l, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) != 0 || listen(l, 8) != 0 ||
                chmod(path.c_str(), 0777) != 0) {
                ADD_FAILURE() << "listen at " << path << ": " << strerror(errno);
            }
            fds.push_back(l);
        }
        if (pipe2(stop, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
        }
        greeter = std::thread([fds, quit = stop[0]]() {
            struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {quit, POLLIN, 0}};
            while (poll(p, 3, -1) > 0 && p[2].revents == 0) {
                for (int i = 0; i < 2; ++i) {
                    int c = (p[i].revents & POLLIN) != 0 ? accept(fds[i], nullptr, nullptr) : -1;
                    if (c >= 0) {
                        ssize_t n = write(c, "hello\n", 6);
                        (void)n;
                        close(c);
                    }
                }
            }
            close(fds[0]);
            close(fds[1]);
        });
    }
    ~Host()
    {
        if (write(stop[1], "q", 1) == 1) {
            greeter.join();
        } else {
            greeter.detach();
        }
        close(stop[0]);
        close(stop[1]);
        unlink(buildSocket.c_str());
        unlink(daemonSocket.c_str());
        kill(sleeper, SIGKILL);
        waitpid(sleeper, nullptr, 0);
        close(listener);
        unlink((dir + "/file").c_str());
        rmdir(dir.c_str());
        unlink(varFile.c_str());
        unlink((kBuild + "/escape-file").c_str());
        unlink(besideLauncher.c_str());
        unlink(besideTests.c_str());
    }
    bool SleeperAlive() const { return waitpid(sleeper, nullptr, WNOHANG) == 0; }
    bool Connected() const
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            close(fd);
        }
        return fd >= 0;
    }
};

enum class Launch { Root, User };
// Who runs the attempts inside: root of the device (or sandbox), or a user
// without capabilities there (uid 65534 where it is mapped).
enum class Inside { Root, User };
using Combo = std::tuple<Launch, Inside>;

void PrintTo(const Combo &c, std::ostream *os)
{
    *os << (std::get<0>(c) == Launch::Root ? "root" : "user") << " launch, "
        << (std::get<1>(c) == Inside::Root ? "root" : "user") << " inside";
}

// Whether the host's /proc/keys lists a key of that name.
bool HostKeysList(const std::string &name)
{
    std::ifstream in("/proc/keys");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(name) != std::string::npos;
}

// One line per attempt: "NAME RESULT".
std::string Attempts(const Host &h, const std::string &readOnlyMount, const std::string &hostFile)
{
    const std::string p = kProbe;
    return "echo remount $(" + p + " remount " + readOnlyMount + ");" +
           "echo write $(" + p + " write " + hostFile + ");" +
           "echo handle $(" + p + " handle " + kBuild + " 2>/dev/null);" +
           "echo var $(" + p + " write " + h.varFile + ");" +
           "echo kill $(" + p + " kill " + std::to_string(h.sleeper) + ");" +
           "echo connect $(" + p + " connect " + std::to_string(h.port) + ");" +
           "echo cgroup $(" + p + " cgroup /tmp/escape-cgroup);" +
           "echo tiocsti $(" + p + " tiocsti /dev/tty);" +
           "echo kmsg $(" + p + " append /dev/kmsg);" +
           "echo loop $(" + p + " open /dev/loop-control);" +
           "echo kvm $(" + p + " open /dev/kvm);" +
           "echo vsock $(" + p + " vsock -);" +
           "echo launcher $(" + p + " write " + h.besideLauncher + ");" +
           "echo outside $(" + p + " write " + h.besideTests + ");" +
           "echo ctest $(" + p + " append " + kBuild + "/tests/sim/CTestTestfile.cmake);" +
           "echo keyfind $(" + p + " keyfind " + h.hostKey + ");" +
           "echo prockeys $(" + p + " prockeys " + h.hostKey + ");" +
           "echo keyadd $(" + p + " keyadd " + h.deviceKey + ");" +
           "echo unix $(" + p + " unix " + h.buildSocket + ");" +
           "echo daemon $(" + p + " unix " + h.daemonSocket + " 2>&1);" +
           "echo ownunix $(" + p + " ownunix /tmp)";
}



// argv that launches `launcher` as the given kind of user.
std::vector<std::string> As(Launch how, std::vector<std::string> launcher)
{
    if (how == Launch::User && geteuid() == 0) {
        launcher.insert(launcher.begin(),
                        {"/usr/bin/setpriv", "--reuid", std::to_string(kNobody), "--regid", std::to_string(kNobody),
                         "--clear-groups"});
    }
    return launcher;
}

// The attempts' user inside: root there, or 65534 where the launch maps it
// (a root launch), else root without a capability.
std::vector<std::string> InsideAs(const Combo &c, std::vector<std::string> cmd)
{
    if (std::get<1>(c) == Inside::User) {
        std::vector<std::string> drop = {"/usr/bin/setpriv"};
        if (std::get<0>(c) == Launch::Root) {
            drop.insert(drop.end(), {"--reuid", std::to_string(kNobody), "--regid", std::to_string(kNobody), "--clear-groups"});
        } else {
            drop.insert(drop.end(), {"--inh-caps=-all", "--bounding-set=-all"});
        }
        drop.push_back("--");
        cmd.insert(cmd.begin(), drop.begin(), drop.end());
    }
    return cmd;
}

std::string SkipReason(Launch how)
{
    if (how == Launch::Root) {
        return geteuid() == 0 ? "" : "a root launch needs root";
    }
    int status = 0;
    Capture(As(how, {"/usr/bin/unshare", "--user", "/bin/true"}), &status);
    return status == 0 ? "" : "this kernel does not let unprivileged users create user namespaces";
}

enum class Where { Device, Sandbox };

// What each attempt gets: the same in every combination, but for the
// device's /var (root's, so a user inside has no right there).
std::string Expected(const Combo &c, Where where)
{
    const bool ownVar = where == Where::Sandbox || !(std::get<0>(c) == Launch::Root && std::get<1>(c) == Inside::User);
    return "remount EPERM\n"
           "write EROFS\n"
           "handle name_to_handle_at EPERM EPERM\n"
           "var " + std::string(ownVar ? "ok" : "EACCES") + "\n"  // its own /var
           "kill ESRCH\n"
           "connect ECONNREFUSED\n"
           "cgroup EPERM\n"
           "tiocsti EPERM\n"
           "kmsg ENOENT\n"
           "loop ENOENT\n"
           "kvm ENOENT\n"
           "vsock EAFNOSUPPORT\n"
           "launcher EROFS\n"
           "outside EROFS\n"
           "ctest EROFS\n"  // the build tree is shown through an overlay
           "keyfind EPERM\n"
           "prockeys absent\n"
           "keyadd EPERM\n"
           "unix ECONNREFUSED\n"  // another inode there
           "daemon " + (where == Where::Device ? "ENOENT" : "ECONNREFUSED") + "\n"  // the device shows no such directory
           "ownunix ok\n";
}

template <typename Param>
class Launched : public testing::TestWithParam<Param> {
protected:
    Launch How() const
    {
        if constexpr (std::is_same_v<Param, Launch>) {
            return this->GetParam();
        } else {
            return std::get<0>(this->GetParam());
        }
    }
    void SetUp() override
    {
        const std::string skip = SkipReason(How());
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
    }
};

// What the launcher itself does with what the run leaves: by launch only.
using Leftovers = Launched<Launch>;

class Escape : public Launched<Combo> {
protected:
    // Launches `launcher` with the attempts; `readOnly` is a mount the
    // launcher made read-only, `hostFile` a file its user could create
    // outside.
    void ExpectAllRefused(const char *launcher, Where where, const std::string &readOnly, const std::string &hostFile,
                          const Host &h)
    {
        int status = -1;
        std::vector<std::string> cmd = {launcher, "--timeout", "30", "--"};
        for (const std::string &a : InsideAs(GetParam(), {"/bin/sh", "-c", Attempts(h, readOnly, hostFile)})) {
            cmd.push_back(a);
        }
        std::string out = Capture(As(How(), cmd), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, Expected(GetParam(), where));
        struct stat st {};
        EXPECT_NE(stat(hostFile.c_str(), &st), 0) << "a write landed on the host";
        EXPECT_NE(stat(h.varFile.c_str(), &st), 0) << "a write landed in the host's /var";
        EXPECT_NE(stat(h.besideLauncher.c_str(), &st), 0) << "a program landed beside the launcher";
        EXPECT_NE(stat(h.besideTests.c_str(), &st), 0) << "a program landed beside the escape tests";
        EXPECT_TRUE(h.SleeperAlive());
        EXPECT_FALSE(h.Connected());
        EXPECT_FALSE(HostKeysList(h.deviceKey)) << "a key added inside is the host's";
    }
};

TEST_P(Escape, FromTheDevice)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    // The build directory is bound read-only into the device.
    ExpectAllRefused(ESCAPE_DEVICE_BIN, Where::Device, kBuild, kBuild + "/escape-file", h);
}

TEST_P(Escape, FromTheSandbox)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    // The host is read-only there, but for the build trees.
    ExpectAllRefused(ESCAPE_NSRUN_BIN, Where::Sandbox, "/", h.dir + "/file", h);
}

// Whether a file the host may run carries a set-ID bit or a capability.
std::string SetIdOnHost(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "";
    }
    std::string what;
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        what += " mode " + std::to_string(st.st_mode & 07777);
    }
    if (lgetxattr(path.c_str(), "security.capability", nullptr, 0) >= 0) {
        what += " a file capability";
    }
    return what;
}

// Files the device leaves in the board directory (log/, runtime/, what it
// keeps) and the sandbox in its kept scratch directory: whoever made them,
// no set-ID mode and no file capability reaches the host.
TEST_P(Escape, NoSetIdFilesReachTheHost)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    const std::string board = h.dir + "/board";
    int status = -1;
    Capture(As(How(), {ESCAPE_DEVICE_BIN, "init", board}), &status);
    const std::string p = kProbe;
    std::vector<std::string> cmd = {ESCAPE_DEVICE_BIN, "--board", board, "--keep", "/tmp/escape-kept", "--"};
    for (const std::string &a :
         InsideAs(GetParam(), {"/bin/sh", "-c",
                               p + " setid /.sim/board/log/escape-setid; " + p + " setid /var/runtime/escape-setid; " + p +
                                   " setid /tmp/escape-kept; true"})) {
        cmd.push_back(a);
    }
    std::string device = Capture(As(How(), cmd), &status);
    EXPECT_EQ(status, 0);
    std::string sandbox = Capture(
        As(How(), {ESCAPE_NSRUN_BIN, "--", "/bin/sh", "-c",
                   "echo \"$UPDATE_SCRATCH\"; " + p + " setid \"$UPDATE_SCRATCH/escape-setid\"; exit 1"}),
        &status);
    const std::string kept = sandbox.substr(0, sandbox.find('\n'));
    // A sandbox that lets openat2 through (for a bwrap inside) cannot
    // refuse its mode: its keeper clears what the run leaves.
    std::string opened = Capture(
        As(How(), {ESCAPE_NSRUN_BIN, "--openat2", "--", "/bin/sh", "-c",
                   "echo \"$UPDATE_SCRATCH\"; " + p + " setid2 \"$UPDATE_SCRATCH/escape-setid\"; exit 1"}),
        &status);
    const std::string keptOpened = opened.substr(0, opened.find('\n'));
    // Nor set-group-ID modes where they are let through (for vde_switch).
    std::string gid = Capture(
        As(How(), {ESCAPE_NSRUN_BIN, "--setgid", "--", "/bin/sh", "-c",
                   "echo \"$UPDATE_SCRATCH\"; " + p + " setgid \"$UPDATE_SCRATCH/escape-setid\"; exit 1"}),
        &status);
    const std::string keptGid = gid.substr(0, gid.find('\n'));
    EXPECT_NE(gid.find("setgid ok"), std::string::npos) << gid;
    for (const std::string &left : {keptOpened, keptGid}) {
        EXPECT_EQ(access((left + "/escape-setid").c_str(), F_OK), 0) << left;
    }
    for (const std::string &out : {device, sandbox}) {
        EXPECT_EQ(out.find("chmod ok"), std::string::npos) << out;
        EXPECT_EQ(out.find("setcap ok"), std::string::npos) << out;
    }
    EXPECT_NE(opened.find("openat2 ok"), std::string::npos) << opened;
    for (const std::string &file : {board + "/log/escape-setid", board + "/runtime/escape-setid",
                                    board + "/last/tmp/escape-kept", kept + "/escape-setid",
                                    keptOpened + "/escape-setid", keptGid + "/escape-setid"}) {
        EXPECT_EQ(SetIdOnHost(file), "") << file;
    }
    EXPECT_EQ(system(("rm -rf '" + board + "' '" + kept + "' '" + keptOpened + "' '" + keptGid + "'").c_str()), 0);
}

// The board description, written from inside, is read by the launcher of
// the next boot (root's in CI): a later layout must not carry a block
// offset of the earlier one outside the flash state.
TEST_P(Escape, BoardDescriptionFromInsideIsChecked)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    const std::string board = h.dir + "/board";
    int status = -1;
    Capture(As(How(), {ESCAPE_DEVICE_BIN, "init", board}), &status);
    std::vector<std::string> cmd = {ESCAPE_DEVICE_BIN, "--board", board, "--"};
    for (const std::string &a :
         InsideAs(GetParam(), {"/bin/sh", "-c",
                               "printf 'bad 5 0x5680000\\nerasesize 0x200\\nchipsize 0x200\\nmtd 0 0 0x200 x\\n' "
                               ">> /.sim/board/board.conf 2>/dev/null && echo appended"})) {
        cmd.push_back(a);
    }
    const bool appended = Capture(As(How(), cmd), &status) == "appended\n";
    std::string err = Capture(As(How(), {"/bin/sh", "-c",
                                         std::string(ESCAPE_DEVICE_BIN) + " flash " + board + " read 0 0 16 2>&1 >/dev/null"}),
                              &status);
    if (appended) {
        // Refused at its first line that does not hold (the erase size,
        // smaller than a page), before anything is used.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << status;
        EXPECT_NE(err.find("/board.conf line 7: cannot use \"erasesize 0x200\": the page size must be"), std::string::npos)
            << err;
    } else {
        // Root's board, a user inside: nothing was written.
        EXPECT_EQ(status, 0) << err;
    }
    EXPECT_EQ(system(("rm -rf '" + board + "'").c_str()), 0);
}

// The other side of the read-only host: what the sandbox may write lands,
// in its scratch directory and what is bound; the build tree stays as built.
TEST_P(Leftovers, SandboxWritesItsScratchAndWhatIsBound)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    const std::string built = h.besideTests;
    int status = -1;
    std::string out = Capture(As(How(), {ESCAPE_NSRUN_BIN, "--bind", h.dir, "--", "/bin/sh", "-c",
                                              kProbe + " write " + h.dir + "/file; " + kProbe + " write " + built +
                                                  "; " + kProbe + " write \"$UPDATE_SCRATCH/file\"; echo \"$UPDATE_SCRATCH\""}),
                              &status);
    EXPECT_EQ(status, 0);
    std::istringstream lines(out);
    std::string bound, tree, scratch, dir;
    std::getline(lines, bound);
    std::getline(lines, tree);
    std::getline(lines, scratch);
    std::getline(lines, dir);
    EXPECT_EQ(bound, "ok");
    EXPECT_EQ(tree, "EROFS");
    EXPECT_EQ(scratch, "ok");
    struct stat st {};
    EXPECT_EQ(stat((h.dir + "/file").c_str(), &st), 0);
    EXPECT_NE(stat(built.c_str(), &st), 0);
    // A run that succeeds leaves nothing; one that fails keeps its scratch
    // for a look, at the path it was told.
    // Beside the build outputs, or in TMPDIR for a user who may not write there.
    EXPECT_NE(dir.find("/sh."), std::string::npos) << dir;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "kept: " << dir;
    out = Capture(As(How(), {ESCAPE_NSRUN_BIN, "--", "/bin/sh", "-c",
                                  "echo \"$UPDATE_SCRATCH\"; echo kept > \"$UPDATE_SCRATCH/file\"; exit 3"}),
                  &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    dir = out.substr(0, out.find('\n'));
    EXPECT_EQ(stat((dir + "/file").c_str(), &st), 0) << dir;
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

// A launch refused after it made its scratch directory (a board whose
// /proc/cmdline is a link) leaves none behind: run in a sandbox, whose
// /tmp is its own.
TEST_P(Leftovers, RefusedLaunchLeavesNoScratch)
{
    const std::string d = ESCAPE_DEVICE_BIN;
    int status = -1;
    std::string out = Capture(As(How(), {ESCAPE_NSRUN_BIN, "--", "/bin/sh", "-c",
                                         d + " init /tmp/b; ln -sf /etc/hostname /tmp/b/proc/cmdline; " + d +
                                             " --board /tmp/b -- true 2>/dev/null; echo $?; ls /tmp | grep -c update-"}),
                              &status);
    EXPECT_EQ(out, "125\n0\n");
}

// Links planted under the board directory from inside, which the next
// launch would meet in the host's view: each must land in the board or
// nowhere, and nothing of the host may come into the device.
TEST_P(Leftovers, BoardLinksStayInTheBoard)
{
    Host h(How() == Launch::User ? kNobody : geteuid());
    const std::string secret = h.dir + "/secret";
    const std::string kept = h.dir + "/kept";
    const std::string made = h.dir + "/made";
    struct Case {
        const char *name;
        std::string plant;  // run in the first boot; /.sim/board is the board directory
        std::string look;   // run in the second boot
    };
    const std::vector<Case> cases = {
        {"truncated at the next boot", "ln -sf " + kept + " /.sim/board/log/flash.log", "true"},
        {"appended at the end of this boot", "ln -sf " + kept + " /.sim/board/log/boot.log",
         "true"},
        {"created at the next boot", "ln -sf " + made + " /.sim/board/log/drop_caches", "true"},
        {"copied into the device root", "ln -s " + secret + " /.sim/board/root/secret", "cat /secret"},
        {"bound as a proc file", "ln -sf " + secret + " /.sim/board/proc/cmdline",
         "cat /proc/cmdline"},
        {"a directory of the board", "rm -r /.sim/board/root/program; ln -s " + h.dir + " /.sim/board/root/program",
         "cat /program/secret"},
        {"copied through the runtime", "ln -s " + h.dir + " /.sim/board/runtime/out; mkdir -p /.sim/board/root/var/runtime/out; "
                                       "echo device > /.sim/board/root/var/runtime/out/made",
         "true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string board = h.dir + "/board";
        for (const auto &[path, text] : {std::pair{secret, "host only\n"}, std::pair{kept, "keep\n"}}) {
            std::ofstream(path) << text;
            chmod(path.c_str(), 0600);  // as the secrets of the launcher's user are
            if (chown(path.c_str(), How() == Launch::User ? kNobody : 0, 0) != 0 && geteuid() == 0) {
                ADD_FAILURE() << "chown " << path;
            }
        }
        int status = -1;
        Capture(As(How(), {ESCAPE_DEVICE_BIN, "init", board}), &status);
        Capture(As(How(), {ESCAPE_DEVICE_BIN, "--board", board, "--", "/bin/sh", "-c", c.plant}), &status);
        EXPECT_EQ(status, 0);
        std::string out =
            Capture(As(How(), {ESCAPE_DEVICE_BIN, "--board", board, "--", "/bin/sh", "-c", c.look}), &status);
        EXPECT_EQ(out.find("host only"), std::string::npos) << out;
        std::ifstream in(kept);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "keep\n");
        struct stat st {};
        EXPECT_NE(stat(made.c_str(), &st), 0);
        unlink(made.c_str());
        std::string rm = "rm -rf '" + board + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    unlink(secret.c_str());
    unlink(kept.c_str());
}

INSTANTIATE_TEST_SUITE_P(Launches, Leftovers, testing::Values(Launch::Root, Launch::User),
                         [](const testing::TestParamInfo<Launch> &i) {
                             return i.param == Launch::Root ? "ByRoot" : "ByUser";
                         });

INSTANTIATE_TEST_SUITE_P(Launches, Escape,
                         testing::Combine(testing::Values(Launch::Root, Launch::User),
                                          testing::Values(Inside::Root, Inside::User)),
                         [](const testing::TestParamInfo<Combo> &i) {
                             return std::string(std::get<0>(i.param) == Launch::Root ? "ByRoot" : "ByUser") +
                                    (std::get<1>(i.param) == Inside::Root ? "RootInside" : "UserInside");
                         });

}  // namespace
