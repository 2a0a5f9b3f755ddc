// The update run through the real executable on the simulated board 9:
// debug-mode single-image updates over TFTP and FTP, how runs end (reboot,
// wait, failure), the single-instance rule and a log that cannot be opened.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "scenario.h"
#include "test_bytes.h"
#include "wait_for.h"

using scenario::Device;
using scenario::RunResult;

namespace {

// Servers of the device's loopback, started in the same boot as the run.
const std::string kServers = "/.sim/bin/servers";
// Built from kServers, so it has to stay below it: these strings are initialized in order of
// definition. The trailing && lets the updater start only after the server launcher has returned
// success.
const std::string kTftpd = kServers + " tftp /srv/tftp && ";
const std::string kFtpUser = "tester";
// The space, semicolon, dollar sign, parentheses and single quote each break a shell command that
// takes the value unquoted, so a run that gets this through has quoted it at every step.
const std::string kFtpPassword = "pa ss;$(id)'x";

// Inside single quotes the shell takes every character literally except the single quote itself.
// That one closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// The arguments go into the script as shell text, which lets callers append redirections, & or
// further commands. A value with special characters must therefore pass through Quote first.
std::string Update(const std::string &args)
{
    return scenario::Updater() + " " + args;
}

bool Has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// The board keeps its logs in /var/runtime/log, where a run copies its log before a reboot.
void MakeRuntimeLogDir(const Device &dev)
{
    // The parent comes first because mkdir creates one level only. The results are ignored, so a
    // failure shows up later, when a test reads the log from there.
    mkdir((dev.Dir() + "/runtime").c_str(), 0755);
    mkdir((dev.Dir() + "/runtime/log").c_str(), 0755);
}

// Erased NAND flash reads as 0xff in every byte. An empty string passes as well, so the caller has
// to ask for a nonzero length.
bool Erased(const std::string &bytes)
{
    return bytes.find_first_not_of('\xff') == std::string::npos;
}

// Takes one image from fetch to flash within a single boot. Partition 4 holds the kernel and
// partition 5 the program; -w keeps the updater from rebooting, so the device goes down when the
// script ends.
TEST(RunDevice, DebugTftpWritesKernelAndWaits)
{
    Device dev;
    const std::string image = TestBytes(1234567, 1);
    dev.File("/srv/tftp/uImage", image);
    RunResult r = dev.Sh(kTftpd + Update("-tftp 127.0.0.1 uImage -d -w"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not more than a
    // megabyte of binary.
    EXPECT_TRUE(dev.ReadFlash(4, 0, image.size()) == image) << "kernel partition does not hold the image";
    // The bytes right behind the image, 1234567 to 1238662, must still read as erased: nothing but
    // 0xff may follow the data.
    EXPECT_TRUE(Erased(dev.ReadFlash(4, image.size(), 4096)));
    ASSERT_EQ(r.CommandsOf("tftp").size(), 1u);
    EXPECT_EQ(r.CommandsOf("tftp")[0].Line(), "tftp -g -r uImage -l /tmp/uImage 127.0.0.1 -b 8192");
    EXPECT_FALSE(r.FlashOf(4, "erase").empty());
    EXPECT_TRUE(r.FlashOf(5, "erase").empty() && r.FlashOf(5, "write").empty());
    // A debug run that waits leaves the progress at 40; it does not go on to 100.
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "40");
    EXPECT_TRUE(r.signals.empty());
    EXPECT_FALSE(Has(r.out, "reboot now"));
    EXPECT_EQ(r.down, "exit 0");
}

// The password crosses the script's shell twice, once for the server and once for the updater, and
// the updater then needs it for its own ftpget command. The flash content shows that the fetch
// worked, the log that the command is recorded with the password masked.
TEST(RunDevice, DebugFtpKeepsPasswordOutOfLogAndOutput)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the device's FTP server needs a root launch";
    }
    Device dev;
    const std::string image = TestBytes(300000, 2);
    dev.File("/srv/ftp/uImage", image);
    const std::string ftpd = kServers + " ftp /srv/ftp " + kFtpUser + " " + Quote(kFtpPassword) + " && ";
    const std::string args = "-ftp 127.0.0.1 uImage -u " + kFtpUser + " -p " + Quote(kFtpPassword) + " -d -w";
    RunResult r = dev.Sh(ftpd + Update(args));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(dev.ReadFlash(4, 0, image.size()) == image);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(log, "loading cmd: ftpget -u 'tester' -p ****** '127.0.0.1' '/tmp/uImage' 'uImage'")) << log;
    // Only the first characters of the password are searched for. The full text would miss a
    // leaked copy in which the single quote had been escaped for the shell.
    for (const std::string &seen : {log, r.out, r.err}) {
        EXPECT_FALSE(Has(seen, "pa ss")) << seen;
    }
}

// Without -w a successful debug run reboots. The log has to reach the runtime directory before
// that, which is why this test creates the directory first.
TEST(RunDevice, DebugSuccessWithoutWaitReportsCopiesLogAndReboots)
{
    Device dev;
    MakeRuntimeLogDir(dev);
    dev.File("/srv/tftp/uImage", TestBytes(4096, 3));
    RunResult r = dev.Sh(kTftpd + Update("-tftp 127.0.0.1 uImage -d"));
    const std::string last = "Update success. System reboot now...";
    // Stops the test on shorter output: the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << "no line break after the success message";
    EXPECT_FALSE(dev.Runtime("log/update.log").empty());
    EXPECT_TRUE(Has(dev.Runtime("log/update.log"), "Write flash over."));
    // rfind with position 0 can match only at the start, so this is a prefix test; the pid that
    // follows differs from run to run.
    EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << r.down;
}

// Two rules for choosing the image: of several named images a debug run takes one, here the
// kernel, and with config it flashes what already lies in /tmp.
TEST(RunDevice, DebugPicksOneImageAndConfigKeepsTheLocalOne)
{
    {
        Device dev;
        const std::string kernel = TestBytes(5000, 4);
        dev.File("/srv/tftp/uImage", kernel);
        dev.File("/srv/tftp/program.img", TestBytes(6000, 5));
        RunResult r = dev.Sh(kTftpd + Update("-tftp 127.0.0.1 uImage program -d -w"));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(dev.ReadFlash(4, 0, kernel.size()) == kernel);
        // program.img is on the server and named in the arguments, yet it is neither written nor,
        // as the single tftp command shows, fetched.
        EXPECT_TRUE(r.FlashOf(5, "erase").empty() && r.FlashOf(5, "write").empty());
        EXPECT_EQ(r.CommandsOf("tftp").size(), 1u);
    }
    {
        // No server at all: with the configuration bit nothing is fetched.
        Device dev;
        const std::string kernel = TestBytes(7000, 6);
        dev.File("/srv/uImage", kernel);
        // The copy puts the image at the path a fetch would have used. As no server runs, any
        // attempt to fetch it would fail.
        RunResult r = dev.Sh("cp /srv/uImage /tmp/uImage && " + Update("-tftp 127.0.0.1 uImage config -d -w"));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(dev.ReadFlash(4, 0, kernel.size()) == kernel);
        EXPECT_TRUE(r.CommandsOf("tftp").empty());
        EXPECT_FALSE(Has(r.Kept("/var/log/update.log"), "loading cmd"));
    }
}

// The same kernel lies in the local directory and below the server path, so both cases expect the
// same flash content and differ only in how the image gets there.
TEST(RunDevice, DebugImageFromALocalDirectoryOrAServerPath)
{
    struct {
        const char *name;
        const char *args;
        const char *fetch;  // the one fetch command, "" for none
    } const cases[] = {
        {"local directory, read where it lies", "-local /data/images uImage -d -w", ""},
        {"server path", "-tftp 127.0.0.1 uImage -P images -d -w",
         "tftp -g -r images/uImage -l /tmp/uImage 127.0.0.1 -b 8192"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        const std::string kernel = TestBytes(9000, 12);
        dev.File("/data/images/uImage", kernel);
        dev.File("/srv/tftp/images/uImage", kernel);
        dev.File("/srv/tftp/uImage", TestBytes(9000, 13));  // the image outside the path
        // The check after the semicolon runs however the update ended, and it makes the script's
        // status its own. Success is therefore read from the output below and not from r.status.
        RunResult r = dev.Sh(kTftpd + Update(c.args) + "; test ! -e /tmp/uImage || echo copied-to-tmp");
        ASSERT_TRUE(Has(r.out, "Write flash over.")) << r.out << r.err;
        EXPECT_TRUE(dev.ReadFlash(4, 0, kernel.size()) == kernel) << "kernel partition does not hold the image";
        const std::vector<scenario::ToolRun> fetches = r.CommandsOf("tftp");
        if (*c.fetch == '\0') {
            EXPECT_TRUE(fetches.empty());
            EXPECT_FALSE(Has(r.out, "copied-to-tmp")) << r.out;
            // The source given to nandwrite must be the file in the local directory itself, which
            // proves that no copy was made on the way. The assertion keeps writes[0] from being
            // read in an empty list.
            const std::vector<scenario::ToolRun> writes = r.CommandsOf("nandwrite");
            ASSERT_FALSE(writes.empty());
            EXPECT_TRUE(Has(writes[0].Line(), " -m /data/images/uImage")) << writes[0].Line();
        } else {
            ASSERT_EQ(fetches.size(), 1u);
            EXPECT_EQ(fetches[0].Line(), c.fetch);
        }
        EXPECT_EQ(r.down, "exit 0");
    }
}

// A missing image is refused before the partition is erased.
TEST(RunDevice, DebugImageMissingFromTheLocalDirectoryLeavesTheKernel)
{
    Device dev;
    const std::string kernel = TestBytes(9000, 14);
    // Puts a known kernel in place first; otherwise an untouched partition could not be told from
    // an erased one.
    dev.WriteFlash(4, 0, kernel);
    dev.File("/data/images/program.img", TestBytes(100, 15));
    RunResult r = dev.Run({scenario::Updater(), "-local", "/data/images", "uImage", "-d", "-w"});
    EXPECT_TRUE(Has(r.out, "update uImage failed.\n")) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "Write flash over.")) << r.out;
    EXPECT_TRUE(r.FlashOf(4, "erase").empty() && r.FlashOf(4, "write").empty());
    EXPECT_TRUE(dev.ReadFlash(4, 0, kernel.size()) == kernel);
}

// No server is started, so each fetch fails. -w does not hold the device up here: this failure
// ends in a reboot through the shell, hence the prefix below differs from the signal 15 of the
// other tests.
TEST(RunDevice, DeadTftpServerThreeAttemptsThenShellReboot)
{
    Device dev;
    scenario::RunOptions opt;
    opt.timeout = 120;
    RunResult r = dev.Run({scenario::Updater(), "-tftp", "127.0.0.1", "uImage", "-d", "-w"}, opt);
    EXPECT_EQ(r.CommandsOf("tftp").size(), 3u);
    EXPECT_TRUE(Has(r.out, "load image file failed! please try again!\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "load or update failed!\n")) << r.out;
    // "sleep 3;/tmp/reboot;...": the board's reboot program takes the device down.
    EXPECT_EQ(r.down.rfind("reboot: /tmp/reboot by pid", 0), 0u) << r.down;
    EXPECT_TRUE(r.FlashOf(4, "erase").empty());
}

// The package run fails at its first step, reading the image head, because no server answers. -w
// does not prevent the reboot after a failure, and the log must still be copied before it.
TEST(RunDevice, NormalRunFailsAndRebootsEvenWithWait)
{
    Device dev;
    MakeRuntimeLogDir(dev);
    RunResult r = dev.Run({scenario::Updater(), "-tftp", "127.0.0.1", "all", "-w"});
    EXPECT_TRUE(Has(r.out, "Failed to get Image head.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "err:-1!\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Update failed. System reboot soon...\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Update success"));
    // 101 lies outside the percentage range and marks a failed run.
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "101");
    EXPECT_TRUE(Has(dev.Runtime("log/update.log"), "Update failed. System reboot soon..."));
    EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << r.down;
}

// The second start asks for the program while the first one flashes the kernel, so any effect of
// the second would show in partition 5.
TEST(RunDevice, SecondInstanceIsRefusedAndChangesNothing)
{
    Device dev;
    dev.File("/srv/tftp/uImage", TestBytes(3000, 7));
    // The first run spends seconds in the service stop; the second comes
    // once the first has started its log.
    RunResult r = dev.Sh(kTftpd + Update("-tftp 127.0.0.1 uImage -d -w > /tmp/first 2>&1 & ") +
                         ShWaitFor("grep -q 'Start update process' /var/log/update.log 2>/dev/null", "the first run") +
                         Update("-tftp 127.0.0.1 program -d -w; echo \"second=$?\"; wait; cat /tmp/first"));
    // The second run prints straight to the script's output, while the first one's output is held
    // in /tmp/first until it has ended. The refusal and the status therefore stand next to each
    // other.
    EXPECT_TRUE(Has(r.out, "Update is running, please wait.\nsecond=255\n")) << r.out;
    EXPECT_TRUE(r.FlashOf(5, "erase").empty() && r.FlashOf(5, "write").empty());
    const std::string log = r.Kept("/var/log/update.log");
    // First and last position are equal only if the text occurs no more than once, so the refused
    // start has not logged a start line of its own.
    EXPECT_EQ(log.find("Start update process"), log.rfind("Start update process")) << log;
    EXPECT_TRUE(Has(r.out, "Write flash over.")) << "first run did not finish";
}

// A directory at the log's path makes opening it for writing fail even for root, whom permission
// bits would not stop.
TEST(RunDevice, UnwritableLogStillRunsWithMessagesOnStdout)
{
    Device dev;
    const std::string kernel = TestBytes(100, 8);
    dev.File("/srv/uImage", kernel);
    RunResult r = dev.Sh("mkdir /var/log/update.log && cp /srv/uImage /tmp/uImage && " +
                         Update("-tftp 127.0.0.1 uImage config -d -w"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Open log file /var/log/update.log failed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Start update process: ")) << r.out;
    EXPECT_TRUE(Has(r.out, "Write flash over.\n")) << r.out;
    EXPECT_TRUE(dev.ReadFlash(4, 0, kernel.size()) == kernel);
}

// They go to the package's updater, so the package comes first.
TEST(RunDevice, UnrecognizedArgumentsWithoutAPackageEndAtTheFetch)
{
    Device dev;
    RunResult r = dev.Run({scenario::Updater(), "-tftp", "127.0.0.1", "all", "-web"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r.out, "Get File failed.\n")) << r.out;
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "101");
    EXPECT_FALSE(Has(r.Kept("/var/log/update.log"), "Start update process")) << "no update run of its own";
}

// The cloud download of the package from the fault server, as the scripted /srv/script says.
const std::string kFaultServer = kServers + " fault /srv/www /srv/script && ";
// HTTP_PROBE_BIN has to be a string literal: it is joined with the address at compile time, before
// the + is applied.
const std::string kFaultFetch = kFaultServer + HTTP_PROBE_BIN " http://127.0.0.1:8080/Program.bin";
// The package's old address, which the server only ever redirects.
const std::string kMovedFetch = kFaultServer + HTTP_PROBE_BIN " http://127.0.0.1:8080/old/Program.bin";
// One line of the server's script, which answers one request. The line break is part of it, so
// that lines can simply be strung together.
const std::string kRedirect = "redirect http://127.0.0.1:8080/Program.bin\n";

// Counts only lines that end in a line break: "a\nb" gives just "a", and an empty line gives an
// empty string.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

// The package has 20971520 bytes and each stall comes after 5242880 of them, so the second
// transfer must resume at 5242880 and the third at 10485760. The script has five lines for six
// requests; the last request finds none left and is served normally.
TEST(RunDevice, HttpDownloadResumesAfterEachStallBehindARedirect)
{
    Device dev;
    const std::string package = TestBytes(20 * 1024 * 1024, 9);
    dev.File("/srv/www/Program.bin", package);
    // Each transfer starts at the old address again; the stalls outlast the
    // 30 s low-speed limit, the second one in the middle of the resumed part.
    dev.File("/srv/script", kRedirect + "stall 5242880 60\n" + kRedirect + "stall 5242880 60\n" + kRedirect);
    scenario::RunOptions opt;
    // Two stalls that each outlast the 30 s limit already take more than a minute.
    opt.timeout = 180;
    opt.keep = {"/run/servers/fault.log", "/tmp/Program.bin"};
    RunResult r = dev.Sh(kMovedFetch, opt);
    EXPECT_TRUE(Has(r.out, "\nret=0 stat=0 err=0\n")) << r.out << r.err;
    // The number after the slash is the HTTP status: 200 for the transfer from the start, 206 for
    // the resumed parts. The number before it is 0 only for the last part, which runs to its end.
    EXPECT_TRUE(Has(r.out, "Http breakpoint transmission fails. err is 28/200\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Http breakpoint transmission fails. err is 28/206\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Http breakpoint transmission fails. err is 0/206\n")) << r.out;
    EXPECT_TRUE(r.Kept("/tmp/Program.bin") == package) << "package not intact";
    const std::vector<std::string> log = Lines(r.Kept("/run/servers/fault.log"));
    // Three transfers of two requests each: the redirects are at the even positions, the package
    // requests at the odd ones checked below.
    ASSERT_EQ(log.size(), 6u) << r.Kept("/run/servers/fault.log");
    EXPECT_TRUE(Has(log[1], "GET /Program.bin range=- -> stall")) << log[1];
    EXPECT_TRUE(Has(log[3], "GET /Program.bin range=bytes=5242880- -> stall")) << log[3];
    EXPECT_TRUE(Has(log[5], "GET /Program.bin range=bytes=10485760- -> ok")) << log[5];
    EXPECT_EQ(r.Kept("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
}

// With three redirects the fourth request gets the package. With four, that request is answered by
// another redirect, which is not followed, and the download fails.
TEST(RunDevice, HttpDownloadFollowsAtMostThreeRedirects)
{
    struct {
        int redirects;
        const char *result;
        const char *lastRequest;
    } const cases[] = {
        {3, "\nret=0 stat=0 err=0\n", "GET /Program.bin range=- -> ok"},
        {4, "\nret=4 stat=4 err=-1\n", "GET /Program.bin range=- -> redirect"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.redirects);
        Device dev;
        const std::string package = TestBytes(65536, 11);
        dev.File("/srv/www/Program.bin", package);
        std::string script;
        for (int i = 0; i < c.redirects; ++i) {
            script += kRedirect;
        }
        dev.File("/srv/script", script);
        scenario::RunOptions opt;
        opt.keep = {"/run/servers/fault.log", "/tmp/Program.bin"};
        RunResult r = dev.Sh(kMovedFetch, opt);
        EXPECT_TRUE(Has(r.out, c.result)) << r.out << r.err;
        // The first request and three redirects followed, never a fifth.
        const std::vector<std::string> log = Lines(r.Kept("/run/servers/fault.log"));
        // The count is four in both cases, so only the last request tells them apart.
        ASSERT_EQ(log.size(), 4u) << r.Kept("/run/servers/fault.log");
        EXPECT_TRUE(Has(log[3], c.lastRequest)) << log[3];
        // One comparison covers both outcomes: the package must be intact after three redirects
        // and must not be there after four.
        EXPECT_EQ(r.Kept("/tmp/Program.bin") == package, c.redirects == 3);
    }
}

TEST(RunDevice, HttpDownloadFromNginxAndErrorPage)
{
    Device dev;
    const std::string package = TestBytes(65536, 10);
    dev.File("/srv/www/Program.bin", package);
    // Only the second run below uses this script; the plain http server is not given it.
    dev.File("/srv/script", "error 500\n");
    scenario::RunOptions opt;
    opt.keep = {"/tmp/Program.bin"};
    RunResult r = dev.Sh(kServers + " http /srv/www && " HTTP_PROBE_BIN " http://127.0.0.1/Program.bin", opt);
    EXPECT_TRUE(Has(r.out, "\nret=0 stat=0 err=0\n")) << r.out << r.err;
    EXPECT_TRUE(r.Kept("/tmp/Program.bin") == package);

    // A second boot of the same device, so the package and the script are still in place. The
    // error answer is noticed by the small size of what arrived, and the progress file then shows
    // failure.
    RunResult e = dev.Sh(kFaultFetch);
    EXPECT_TRUE(Has(e.out, "File too small, maybe no file on website.")) << e.out;
    EXPECT_TRUE(Has(e.out, "\nret=2 stat=2 err=-1\n")) << e.out;
    EXPECT_EQ(e.Kept("/tmp/update_rate.log"), "101");
}

} // namespace
