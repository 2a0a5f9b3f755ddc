// Servers on the device's loopback, each serving a file to a client of the
// device, and the fault server showing each of its faults.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "scenario.h"

using scenario::Device;
using scenario::RunResult;

namespace {

// Starts one server, named by its first argument, and returns while that server goes on serving.
// The tests rely on this, since the clients follow it in the same shell line.
const std::string kServers = "/.sim/bin/servers";

}  // namespace

TEST(DeviceServers, TftpWithBusyboxCommandLine)
{
    Device dev;
    const std::string blob = TestBytes(300000);
    dev.File("/srv/tftp/Program.bin", blob);
    scenario::RunOptions opt;
    opt.keep = {"/tmp/got"};
    // The copy to /tmp/got runs only if the first tftp exits 0, so finding the blob there proves
    // both the status and the bytes. With 8192-byte blocks, 300000 bytes make 36 full blocks and a
    // last one of 5088, whose short length ends the transfer.
    RunResult r = dev.Sh(kServers + " tftp /srv/tftp && cd /tmp && "
                         "tftp -g -r Program.bin -l /tmp/Program.bin -b 8192 127.0.0.1 && cp /tmp/Program.bin /tmp/got;"
                         "tftp -g -r Missing.bin -l /tmp/Missing.bin 127.0.0.1; echo $?; test -e /tmp/Missing.bin || echo no-file",
                         opt);
    EXPECT_EQ(r.out, "1\nno-file\n") << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 binary bytes.
    EXPECT_TRUE(r.Kept("/tmp/got") == blob);
    EXPECT_NE(r.err.find("tftp: server error: (1) File not found"), std::string::npos) << r.err;
    ASSERT_EQ(r.CommandsOf("tftp").size(), 2u);
    EXPECT_EQ(r.commands[0].Line(), "tftp -g -r Program.bin -l /tmp/Program.bin -b 8192 127.0.0.1");
    EXPECT_EQ(r.commands[0].status, "0");
}

TEST(DeviceServers, FtpWithUserAndPassword)
{
    // The initial user namespace maps the whole range of 4294967295 ids; a map without that length
    // means we run in a narrower one.
    if (scenario::ReadFile("/proc/self/uid_map").find("4294967295") == std::string::npos) {
        GTEST_SKIP() << "vsftpd needs a second user, which a user namespace does not have";
    }
    Device dev;
    const std::string blob = TestBytes(70000);
    dev.File("/srv/ftp/Program.bin", blob);
    scenario::RunOptions opt;
    opt.keep = {"/tmp/Program.bin", "/run/servers/ftp.log"};
    // The space in the password checks that it stays one argument on both sides. The refused login
    // sends stderr to stdout, so its message lands between the two exit statuses.
    RunResult r = dev.Sh(kServers + " ftp /srv/ftp admin 'pa ss' && "
                         "ftpget -u admin -p 'pa ss' 127.0.0.1 /tmp/Program.bin Program.bin; echo $?;"
                         "ftpget -u admin -p wrong 127.0.0.1 /tmp/x.bin Program.bin 2>&1; echo $?",
                         opt);
    EXPECT_EQ(r.out, "0\nftpget: unexpected server response to PASS: 530 Login incorrect.\n1\n") << r.err;
    EXPECT_TRUE(r.Kept("/tmp/Program.bin") == blob);
    EXPECT_NE(r.Kept("/run/servers/ftp.log").find("\"RETR Program.bin\""), std::string::npos);
}

TEST(DeviceServers, HttpWithRange)
{
    Device dev;
    const std::string blob = TestBytes(100000);
    dev.File("/srv/www/Program.bin", blob);
    scenario::RunOptions opt;
    opt.keep = {"/tmp/part", "/run/servers/http.log"};
    // Both ends of an HTTP range are inclusive: 1000-1999 is 1000 bytes, hence substr(1000, 1000)
    // below.
    RunResult r = dev.Sh(kServers + " http /srv/www && "
                         "curl -s -r 1000-1999 -o /tmp/part -w '%{http_code} %{size_download}\\n' http://127.0.0.1/Program.bin",
                         opt);
    EXPECT_EQ(r.out, "206 1000\n") << r.err;
    EXPECT_TRUE(r.Kept("/tmp/part") == blob.substr(1000, 1000));
    EXPECT_EQ(r.Kept("/run/servers/http.log"), "GET /Program.bin HTTP/1.1 range=bytes=1000-1999 206 1000\n");
}

TEST(DeviceServers, FaultServerShowsEachFault)
{
    Device dev;
    const std::string blob = TestBytes(50000);
    dev.File("/srv/www/Program.bin", blob);
    // One line is used up per request, in order. The six lines cover the first six curls, and the
    // seventh finds the script at its end and is served normally.
    dev.File("/srv/script", "stall 20000 1\nok\nerror 500\nnolength\nnotfound 70000\ndrop 10000\n");
    scenario::RunOptions opt;
    opt.keep = {"/run/servers/fault.log"};
    const std::string url = "http://127.0.0.1:8080/Program.bin";
    const std::string fmt = " -w '%{http_code} %{size_download}\\n' ";
    RunResult r = dev.Sh(kServers + " fault /srv/www /srv/script && cd /tmp &&"
                         "curl -s -o a" + fmt + url + ";"                       // stalls, then closes early
                         "curl -s -o b -r 20000-" + fmt + url + ";"            // the resume
                         "curl -s -o c" + fmt + url + "; wc -c < c;"           // 300-byte error page
                         "curl -s -D h -o d" + fmt + url + "; grep -ci content-length h;"
                         "curl -s -o e" + fmt + url + ";"
                         "curl -s -o f" + fmt + url + "; echo $?;"
                         "curl -s -o g" + fmt + url,
                         opt);
    // The resume gets 50000 - 20000 = 30000 bytes. The lone 0 is grep's count of Content-Length
    // headers in the fourth reply, and 18 is curl's status for a transfer that ended short of the
    // announced length.
    EXPECT_EQ(r.out, "200 20000\n206 30000\n500 300\n300\n200 50000\n0\n404 70000\n200 10000\n18\n200 50000\n")
        << r.err;
    std::string log = r.Kept("/run/servers/fault.log");
    EXPECT_NE(log.find("1 GET /Program.bin range=- -> stall 20000 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("2 GET /Program.bin range=bytes=20000- -> ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("7 GET /Program.bin range=- -> ok\n"), std::string::npos) << log;
}
