// Ways out of the device and out of the test sandbox, each tried from
// inside and shown refused (or kept inside), for a launch by root and by an
// unprivileged user. Runs outside the sandbox: the sandbox's own filter
// would refuse some attempts before the launcher under test could.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kBuild = ESCAPE_BUILD_DIR;
const std::string kProbe = ESCAPE_PROBE_BIN;
constexpr uid_t kNobody = 65534;

// Runs argv, returns its standard output; status in *status.
std::string Capture(const std::vector<std::string> &argv, int *status)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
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
    return text;
}

// What an attempt is aimed at, on the side of the launcher.
struct Host {
    pid_t sleeper = -1;   // a process of the launcher's
    int listener = -1;    // 127.0.0.1 of the launcher's network
    int port = 0;
    std::string dir;      // a directory the launcher's user may write, outside the build tree
    std::string varFile;  // what a write under /var would create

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

// One line per attempt: "NAME RESULT".
std::string Attempts(const Host &h, const std::string &readOnlyMount, const std::string &hostFile)
{
    const std::string p = kProbe;
    return "echo remount $(" + p + " remount " + readOnlyMount + ");" +
           "echo write $(" + p + " write " + hostFile + ");" +
           "echo handle $(" + p + " handle " + kBuild + " 2>/dev/null);" +
           "echo var $(" + p + " write " + h.varFile + ");" +
           "echo kill $(" + p + " kill " + std::to_string(h.sleeper) + ");" +
           "echo connect $(" + p + " connect " + std::to_string(h.port) + ")";
}

enum class Launch { Root, User };

void PrintTo(Launch how, std::ostream *os) { *os << (how == Launch::Root ? "root" : "user"); }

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
        EXPECT_EQ(out, "remount EPERM\n"
                       "write EROFS\n"
                       "handle name_to_handle_at EPERM EPERM\n"
                       "var ok\n"  // its own /var
                       "kill ESRCH\n"
                       "connect ECONNREFUSED\n");
        struct stat st {};
        EXPECT_NE(stat(hostFile.c_str(), &st), 0) << "a write landed on the host";
        EXPECT_NE(stat(h.varFile.c_str(), &st), 0) << "a write landed in the host's /var";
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

// The other side of the read-only host: what the sandbox may write lands.
TEST_P(Escape, SandboxWritesTheBuildTreeAndWhatIsBound)
{
    const std::string skip = SkipReason(GetParam());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    Host h(GetParam() == Launch::User ? kNobody : geteuid());
    const std::string built = kBuild + "/tests/sim/escape-" + std::to_string(getpid());
    int status = -1;
    std::string out = Capture(As(GetParam(), {ESCAPE_NSRUN_BIN, "--bind", h.dir, "--", "/bin/sh", "-c",
                                              kProbe + " write " + h.dir + "/file; " + kProbe + " write " + built}),
                              &status);
    // The build tree is root's: a user keeps its own rights there.
    EXPECT_EQ(out, GetParam() == Launch::Root ? "ok\nok\n" : "ok\nEACCES\n");
    struct stat st {};
    EXPECT_EQ(stat((h.dir + "/file").c_str(), &st), 0);
    EXPECT_EQ(stat(built.c_str(), &st) == 0, GetParam() == Launch::Root);
    unlink(built.c_str());
}

INSTANTIATE_TEST_SUITE_P(Launches, Escape, testing::Values(Launch::Root, Launch::User),
                         [](const testing::TestParamInfo<Launch> &i) {
                             return i.param == Launch::Root ? "ByRoot" : "ByUser";
                         });

}  // namespace
