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
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

    Host(uid_t owner)
    {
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
    }
    ~Host()
    {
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

void PrintTo(Launch how, std::ostream *os) { *os << (how == Launch::Root ? "root" : "user"); }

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
           "echo ctest $(" + p + " append " + kBuild + "/tests/sim/CTestTestfile.cmake)";
}

// What a write to an existing file of the build tree gets: its owner's
// rights come first (a new file is EROFS for everyone).
std::string BuildTreeWrite(Launch how) { return how == Launch::Root ? "EROFS" : "EACCES"; }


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

std::string SkipReason(Launch how)
{
    if (how == Launch::Root) {
        return geteuid() == 0 ? "" : "a root launch needs root";
    }
    int status = 0;
    Capture(As(how, {"/usr/bin/unshare", "--user", "/bin/true"}), &status);
    return status == 0 ? "" : "this kernel does not let unprivileged users create user namespaces";
}

class Escape : public testing::TestWithParam<Launch> {
protected:
    // Launches `launcher` with the attempts; `readOnly` is a mount the
    // launcher made read-only, `hostFile` a file its user could create
    // outside.
    void ExpectAllRefused(const char *launcher, const std::string &readOnly, const std::string &hostFile, const Host &h)
    {
        int status = -1;
        std::string out = Capture(
            As(GetParam(), {launcher, "--timeout", "30", "--", "/bin/sh", "-c", Attempts(h, readOnly, hostFile)}),
            &status);
        EXPECT_EQ(status, 0);
        const std::string built = BuildTreeWrite(GetParam());
        EXPECT_EQ(out, "remount EPERM\n"
                       "write EROFS\n"
                       "handle name_to_handle_at EPERM EPERM\n"
                       "var ok\n"  // its own /var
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
                       "ctest " + built + "\n");
        struct stat st {};
        EXPECT_NE(stat(hostFile.c_str(), &st), 0) << "a write landed on the host";
        EXPECT_NE(stat(h.varFile.c_str(), &st), 0) << "a write landed in the host's /var";
        EXPECT_NE(stat(h.besideLauncher.c_str(), &st), 0) << "a program landed beside the launcher";
        EXPECT_NE(stat(h.besideTests.c_str(), &st), 0) << "a program landed beside the escape tests";
        EXPECT_TRUE(h.SleeperAlive());
        EXPECT_FALSE(h.Connected());
    }
};

TEST_P(Escape, FromTheDevice)
{
    const std::string skip = SkipReason(GetParam());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    Host h(GetParam() == Launch::User ? kNobody : geteuid());
    // The build directory is bound read-only into the device.
    ExpectAllRefused(ESCAPE_DEVICE_BIN, kBuild, kBuild + "/escape-file", h);
}

TEST_P(Escape, FromTheSandbox)
{
    const std::string skip = SkipReason(GetParam());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    Host h(GetParam() == Launch::User ? kNobody : geteuid());
    // The host is read-only there, but for the build trees.
    ExpectAllRefused(ESCAPE_NSRUN_BIN, "/", h.dir + "/file", h);
}

// The other side of the read-only host: what the sandbox may write lands,
// in its scratch directory and what is bound; the build tree stays as built.
TEST_P(Escape, SandboxWritesItsScratchAndWhatIsBound)
{
    const std::string skip = SkipReason(GetParam());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    Host h(GetParam() == Launch::User ? kNobody : geteuid());
    const std::string built = h.besideTests;
    int status = -1;
    std::string out = Capture(As(GetParam(), {ESCAPE_NSRUN_BIN, "--bind", h.dir, "--", "/bin/sh", "-c",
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
    out = Capture(As(GetParam(), {ESCAPE_NSRUN_BIN, "--", "/bin/sh", "-c",
                                  "echo \"$UPDATE_SCRATCH\"; echo kept > \"$UPDATE_SCRATCH/file\"; exit 3"}),
                  &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    dir = out.substr(0, out.find('\n'));
    EXPECT_EQ(stat((dir + "/file").c_str(), &st), 0) << dir;
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

// Links planted under the board directory from inside, which the next
// launch would meet in the host's view: each must land in the board or
// nowhere, and nothing of the host may come into the device.
TEST_P(Escape, BoardLinksStayInTheBoard)
{
    const std::string skip = SkipReason(GetParam());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    Host h(GetParam() == Launch::User ? kNobody : geteuid());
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
            if (chown(path.c_str(), GetParam() == Launch::User ? kNobody : 0, 0) != 0 && geteuid() == 0) {
                ADD_FAILURE() << "chown " << path;
            }
        }
        int status = -1;
        Capture(As(GetParam(), {ESCAPE_DEVICE_BIN, "init", board}), &status);
        Capture(As(GetParam(), {ESCAPE_DEVICE_BIN, "--board", board, "--", "/bin/sh", "-c", c.plant}), &status);
        EXPECT_EQ(status, 0);
        std::string out =
            Capture(As(GetParam(), {ESCAPE_DEVICE_BIN, "--board", board, "--", "/bin/sh", "-c", c.look}), &status);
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

INSTANTIATE_TEST_SUITE_P(Launches, Escape, testing::Values(Launch::Root, Launch::User),
                         [](const testing::TestParamInfo<Launch> &i) {
                             return i.param == Launch::Root ? "ByRoot" : "ByUser";
                         });

}  // namespace
