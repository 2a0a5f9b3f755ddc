// Customization archives and the language configuration on the simulated
// board 9: packages from the package builder, one program pass run by the
// pipeline driver inside the device, then what loadtools and flash_tool
// stored, their command lines and the update log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"
#include "test_bytes.h"

namespace {

const std::string kDrive = PIPELINE_DRIVE_BIN;
const std::string kMk = MKPACKAGE_BIN;
const std::string kWork = CUSTOM_WORK_DIR;
// A path inside the device, unlike kWork: Package copies the finished Program.bin to it from the
// test's directory.
const std::string kPkg = "/pkg/Program.bin";

// Keys are joined to values with '=' here and with ':' in the archives, so a stored line with '='
// shows that the board's value replaced the OEM's.
const std::string kEnv = "bootdelay=1\nDEVICE_SERIAL_NUMBER=B9SN0001\nMAC_ADDRESS=02:00:00:00:09:01\n"
                         "BOARD_SERIAL_NUMBER=B9BRD0001\n";

// The runs of the two customization tools, in order.
std::vector<std::string> Lines(const std::vector<scenario::ToolRun> &runs)
{
    // Each run becomes "arguments => status", so one vector comparison checks order, arguments,
    // exit status and the absence of extra runs. The emptiness test has to precede argv[0].
    std::vector<std::string> lines;
    for (const scenario::ToolRun &t : runs) {
        if (!t.argv.empty() && (t.argv[0] == "loadtools" || t.argv[0] == "flash_tool")) {
            lines.push_back(t.Line() + " => " + t.status);
        }
    }
    return lines;
}

// Each test works in a directory named after itself, so tests do not overwrite one another's
// archives and packages. A second Drive in one test replaces r and log.
class Custom : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kWork + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Leftovers of an earlier run must go, because zip adds to an existing custom.zip instead
        // of starting afresh. The oem directory is made here so that an archive without files can
        // still be zipped.
        EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/oem'").c_str()), 0);
        program = TestBytes(70000, 1);
        dev.Proc("env", kEnv);
    }
    // The archive as an OEM makes it: zip -r custom.zip oem/.
    void Archive(const std::map<std::string, std::string> &files)
    {
        for (const auto &[name, text] : files) {
            scenario::WriteFile(dir + "/oem/" + name, text);
        }
        // An existing custom.zip is extended, not replaced: a test that wants a second, separate
        // archive removes the first one itself, while the unzip question test depends on the
        // extension.
        Sh("cd '" + dir + "' && zip -qr custom.zip oem/");
    }
    // The extra options are pasted into a shell command as they stand, so the caller quotes its
    // paths. Without --custom the package carries no archive.
    void Package(const std::string &more = "")
    {
        scenario::WriteFile(dir + "/program.img", program);
        // Present in each package so that the same builder call also serves the boot-loader pass.
        scenario::WriteFile(dir + "/uboot.img", TestBytes(5000, 2));
        Sh(kMk + " build -o '" + dir + "/Program.bin' --no-sign --inner KTBQV300R003B05 --public B1205 " +
           "--board NVR-B9 --program '" + dir + "/program.img' --uboot '" + dir + "/uboot.img' " + more);
        dev.File(kPkg, scenario::ReadFile(dir + "/Program.bin"));
    }
    // pty: on a terminal of the device, as an operator at the console runs it.
    void Drive(const std::string &pass = "0x2:Program.bin", bool pty = false)
    {
        // The listing follows a semicolon, so it runs even after a failed pass, and the shell's
        // status is then that of sed. The result of the pass has to be read from its "rc=" text in
        // the output, not from r.status. The prefix turns each name into a "have:" line that
        // cannot be confused with the driver's own output.
        r = dev.Sh("cp " + scenario::Updater() + " /tmp/busybox && " + kDrive + " " + kPkg + " " + pass + "; " +
                       "ls /tmp/oem /tmp | sed 's/^/have:/'",
                   [pty] {
                       scenario::RunOptions o;
                       // On a terminal a command waiting for an answer would hang until the limit,
                       // so the limit is shorter there; running into it shows as status 124.
                       o.timeout = pty ? 40 : 120;
                       o.pty = pty;
                       return o;
                   }());
        log = r.Kept("/var/log/update.log");
    }
    // A command on this machine (zip, the builder, tar): its output, and it must succeed.
    std::string Sh(const std::string &cmd)
    {
        const std::string out = dir + "/host.out";
        // The redirection binds to the last command of a list: for "cd ... && zip ..." the output
        // kept is zip's. Error output is merged in, so a warning also becomes part of the returned
        // text.
        int st = std::system((cmd + " >'" + out + "' 2>&1").c_str());
        EXPECT_EQ(st, 0) << cmd << "\n" << scenario::ReadFile(out);
        return scenario::ReadFile(out);
    }
    // The bracket closes what precedes the message in a log line and the newline ends it, so msg
    // must be the complete message; a mere part of one does not match.
    bool Logged(const std::string &msg) const { return log.find("]" + msg + "\n") != std::string::npos; }

    scenario::Device dev;
    std::string dir;
    std::string program;
    scenario::RunResult r;
    std::string log;
};

// The OEM_NAME line tells this file from the one the language step stores under the same name,
// CfgInfo.
const std::string kCfgInfo = "@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:Acme\r\n$$\r\n";
// The length is explicit because the literal holds NUL bytes: without it the string would end
// after three bytes. With the 3000 that follow, the logo has 3010 bytes.
const std::string kLogo = std::string("\x1f\x8b\x08\x00logo\xff\x00", 10) + TestBytes(3000, 3);
const std::string kRes = "PK\x03\x04resources" + TestBytes(2000, 4);

} // namespace

TEST_F(Custom, WholeArchiveIsStored)
{
    // 600 characters without a board key: it is also read in two pieces, and both must come out
    // unchanged and joined as before.
    const std::string longLine = "NOTE:" + std::string(595, 'n') + "\n";
    // The key and its colon take 21 characters, so with 490 's' the first piece ends at exactly
    // 511, and the 89 't' with the newline form the second. The replacement brings its own
    // newline, which is why the tail ends up on a line of its own.
    const std::string longSerial = "DEVICE_SERIAL_NUMBER:" + std::string(490, 's') + std::string(89, 't') + "\n";
    // The lines probe the key match: MAC_ADDRESS_2 counts as MAC_ADDRESS because a prefix is
    // enough, leading colons are skipped, a key in mid-line (OEM_MAC_ADDRESS) does not count, and
    // neither does MAC:ADDRESS. The last line has no newline and must not gain one.
    Archive({{"manuinfo.txt", "VENDOR:Acme\n"
                              "MAC_ADDRESS:00:00:00:00:00:00\n"
                              "DEVICE_SERIAL_NUMBER:OEM-SN\n"
                              "MAC_ADDRESS_2:11:22:33:44:55:66\n"
                              "::BOARD_SERIAL_NUMBER:OEM-BRD\n"
                              "OEM_MAC_ADDRESS:kept\n"
                              "MAC:ADDRESS\n" +
                                  longLine + longSerial + "MODEL:X1"},
             {"cfginfo.txt", kCfgInfo},
             {"bootlogo_non.gz", kLogo},
             {"res.zip", kRes}});
    Package("--custom '" + dir + "/custom.zip'");
    Drive();
    ASSERT_NE(r.out.find("pass Program.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_EQ(dev.ReadFlash(5, 0, program.size()), program);

    // Identity lines from the board, by key prefix; a line of 600 characters
    // is two pieces: the serial's first 511 are replaced, its tail stays.
    EXPECT_EQ(dev.Store("ManuInfo"), "VENDOR:Acme\n"
                                     "MAC_ADDRESS=02:00:00:00:09:01\n"
                                     "DEVICE_SERIAL_NUMBER=B9SN0001\n"
                                     "MAC_ADDRESS=02:00:00:00:09:01\n"
                                     "BOARD_SERIAL_NUMBER=B9BRD0001\n"
                                     "OEM_MAC_ADDRESS:kept\n"
                                     "MAC:ADDRESS\n" +
                                         longLine + "DEVICE_SERIAL_NUMBER=B9SN0001\n" + std::string(89, 't') +
                                         "\nMODEL:X1");
    EXPECT_EQ(dev.Store("CfgInfo"), kCfgInfo);
    EXPECT_EQ(dev.Store("flash_tool/bootlogo_non.gz"), kLogo);
    scenario::WriteFile(dir + "/res_compress.tar.gz", dev.Store("flash_tool/res_compress.tar.gz"));
    // The resources are stored inside a tar archive, whose headers carry file times, so the
    // extracted member is compared and not the stored bytes.
    EXPECT_EQ(Sh("tar xzOf '" + dir + "/res_compress.tar.gz' res.zip"), kRes);
    EXPECT_EQ(Lines(r.commands), (std::vector<std::string>{
                                     "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo => 0",
                                     "loadtools /tmp/oem/cfginfo.txt CfgInfo => 0",
                                     "flash_tool w /tmp/bootlogo_non.gz => 0",
                                     "flash_tool w /tmp/res_compress.tar.gz => 0",
                                 }));
    // Fixed paths: the log lines are the commands as they stand.
    EXPECT_TRUE(Logged("mkdir -p /tmp/oem;unzip /tmp/custom.zip -d /tmp .")) << log;
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.")) << log;
    EXPECT_TRUE(Logged("loadtools /tmp/oem/manuinfoTmp.txt ManuInfo")) << log;
    EXPECT_TRUE(Logged("loadtools /tmp/oem/cfginfo.txt CfgInfo")) << log;
    EXPECT_TRUE(Logged("flash_tool w /tmp/bootlogo_non.gz")) << log;
    EXPECT_TRUE(Logged("flash_tool w /tmp/res_compress.tar.gz")) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    // The logo was moved out of the archive's directory; nothing removed the rest.
    EXPECT_NE(r.out.find("have:bootlogo_non.gz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("have:manuinfoTmp.txt"), std::string::npos) << r.out;

    const std::string info = Sh(kMk + " info '" + dir + "/Program.bin'");
    // Four files and the entry for the oem/ directory itself make five.
    EXPECT_NE(info.find("customization archive (5 entries):\n"), std::string::npos) << info;
    EXPECT_NE(info.find("  oem/manuinfo.txt  (manufacturer information)\n"), std::string::npos) << info;
    EXPECT_NE(info.find(std::to_string(kLogo.size()) + "  oem/bootlogo_non.gz  (boot logo)\n"), std::string::npos)
        << info;
}

// A part missing from the archive drops its own command and nothing else: the remaining ones keep
// their order and the pass still returns 0.
TEST_F(Custom, PartialArchives)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> files;
        std::vector<std::string> commands;
        std::vector<std::string> stores;
    } const cases[] = {
        {"no manufacturer information",
         {{"cfginfo.txt", kCfgInfo}, {"bootlogo_non.gz", kLogo}, {"res.zip", kRes}},
         {"loadtools /tmp/oem/cfginfo.txt CfgInfo => 0", "flash_tool w /tmp/bootlogo_non.gz => 0",
          "flash_tool w /tmp/res_compress.tar.gz => 0"},
         {"CfgInfo", "flash_tool/bootlogo_non.gz", "flash_tool/res_compress.tar.gz"}},
        {"only resources", {{"res.zip", kRes}}, {"flash_tool w /tmp/res_compress.tar.gz => 0"},
         {"flash_tool/res_compress.tar.gz"}},
        {"only the logo", {{"bootlogo_non.gz", kLogo}}, {"flash_tool w /tmp/bootlogo_non.gz => 0"},
         {"flash_tool/bootlogo_non.gz"}},
        {"empty directory", {}, {}, {}},
    };
    for (const Case &c : cases) {
        // The old archive has to go or zip would carry its files into the next case, and the
        // stores are emptied so that a non-empty one comes from this pass. The asterisk stands
        // outside the quotes for the shell to expand it.
        Sh("rm -rf '" + dir + "/oem' '" + dir + "/custom.zip' '" + dev.Dir() + "/store/'* && mkdir -p '" + dir +
           "/oem'");
        Archive(c.files);
        Package("--custom '" + dir + "/custom.zip'");
        Drive();
        EXPECT_NE(r.out.find("pass Program.bin rc=0"), std::string::npos) << c.name << r.out << log;
        EXPECT_EQ(Lines(r.commands), c.commands) << c.name;
        for (const std::string &s : c.stores) {
            EXPECT_FALSE(dev.Store(s).empty()) << c.name << ": " << s;
        }
        // None of these archives has a manuinfo.txt, so this line marks the start of the step, not
        // the presence of the file.
        EXPECT_TRUE(Logged("UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.")) << c.name << log;
        EXPECT_EQ(log.find("MaunInfoFile"), std::string::npos) << c.name << log;
    }
}

// A failed tool is logged but does not stop the tools after it, and the pass still returns 0.
TEST_F(Custom, FailingToolsAndAMissingKeyLeaveTheResultAlone)
{
    // The board's environment has only the serial number; both flash_tool
    // runs and the first loadtools fail.
    dev.Proc("env", "DEVICE_SERIAL_NUMBER=B9SN0001\n");
    dev.Conf("tool flash_tool fail 2");
    // A status unlike the 1 of the failing flash_tool runs shows that the tool's own exit status
    // is what gets recorded.
    dev.Conf("tool loadtools fail 1 status 4");
    Archive({{"manuinfo.txt", "MAC_ADDRESS:00:11\nDEVICE_SERIAL_NUMBER:OEM\nBOARD_SERIAL_NUMBER:OEM-BRD\n"},
             {"cfginfo.txt", kCfgInfo},
             {"bootlogo_non.gz", kLogo},
             {"res.zip", kRes}});
    Package("--custom '" + dir + "/custom.zip'");
    Drive();
    EXPECT_NE(r.out.find("pass Program.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_EQ(dev.ReadFlash(5, 0, program.size()), program);
    EXPECT_EQ(Lines(r.commands), (std::vector<std::string>{
                                     "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo => 4",
                                     "loadtools /tmp/oem/cfginfo.txt CfgInfo => 0",
                                     "flash_tool w /tmp/bootlogo_non.gz => 1",
                                     "flash_tool w /tmp/res_compress.tar.gz => 1",
                                 }));
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed.")) << log;
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed.")) << log;
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile res.zip failed.")) << log;
    EXPECT_EQ(dev.Store("CfgInfo"), kCfgInfo);
    // What was handed to the failing loadtools: the lines without a board key unchanged.
    EXPECT_NE(r.out.find("have:manuinfoTmp.txt"), std::string::npos);
}

TEST_F(Custom, ManufacturerInformationThatCannotBeReadIsNotStored)
{
    // A directory where the file should be: it exists, but does not open.
    Sh("mkdir -p '" + dir + "/oem/manuinfo.txt'");
    Archive({{"cfginfo.txt", kCfgInfo}});
    Package("--custom '" + dir + "/custom.zip'");
    Drive();
    EXPECT_NE(r.out.find("pass Program.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_NE(r.out.find("Read MaunInfoFile: /tmp/oem/manuinfo.txt failed\n"), std::string::npos) << r.out;
    EXPECT_TRUE(Logged("UPDATE_AdaptManuInfo file failed: /tmp/oem/manuinfo.txt.")) << log;
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed.")) << log;
    // Unlike after a failing loadtools, ManuInfo is not attempted at all here, yet the
    // configuration file is still stored.
    EXPECT_EQ(Lines(r.commands), (std::vector<std::string>{"loadtools /tmp/oem/cfginfo.txt CfgInfo => 0"}));
}

// The package carries an archive, but a pass for the boot loader must neither unpack it nor run
// the tools.
TEST_F(Custom, BootLoaderPassInstallsNothing)
{
    Archive({{"manuinfo.txt", "VENDOR:Acme\n"}, {"cfginfo.txt", kCfgInfo}, {"res.zip", kRes}});
    Package("--custom '" + dir + "/custom.zip'");
    Drive("0x4:Uboot.bin");
    EXPECT_NE(r.out.find("pass Uboot.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_TRUE(r.CommandsOf("loadtools").empty() && r.CommandsOf("flash_tool").empty()) << r.out;
    EXPECT_EQ(log.find("unzip"), std::string::npos) << log;
    EXPECT_EQ(r.out.find("have:oem"), std::string::npos) << r.out;
}

// The language step of a pass, on the board's own capability file.
TEST_F(Custom, LanguageConfigurationIsStored)
{
    dev.File("/var/devcap/devcap.xml", "<?xml version=\"1.0\"?>\n<DevCap><Ui><ACustomCfg SupportLanguage=\"2,0,0,16\"/>"
                                       "<CurLanguage>1</CurLanguage></Ui></DevCap>\n");
    Package();
    Drive();
    EXPECT_NE(r.out.find("pass Program.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_NE(r.out.find("Get xml language default:1, support:2,0,0,16.\n"), std::string::npos) << r.out;
    // The language numbers are stored in hexadecimal: the 16 of the capability file becomes 10,
    // although the printed message shows it in decimal. Current language 1 becomes EN.
    EXPECT_EQ(dev.Store("CfgInfo"), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2,0,0,10\r\n$$\r\n");
    // The path lacks oem/, which tells the language step's own file from an archive's cfginfo.txt.
    EXPECT_EQ(Lines(r.commands), (std::vector<std::string>{"loadtools /tmp/cfginfo.txt CfgInfo => 0"}));
    EXPECT_TRUE(Logged("loadtools /tmp/cfginfo.txt CfgInfo")) << log;
    EXPECT_EQ(r.out.find("have:cfginfo.txt"), std::string::npos) << "removed after it was stored";
}

// A whole two-stage update from a local directory: the second stage stores
// the languages, then installs the archive, each once.
TEST_F(Custom, WholeUpdate)
{
    dev.File("/program/.version", "PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n");
    Sh("mkdir -p '" + dev.Dir() + "/runtime/log'");
    dev.File("/var/devcap/devcap.xml", "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>0</CurLanguage></DevCap>");
    Archive({{"manuinfo.txt", "MAC_ADDRESS:00\nVENDOR:Acme\n"}, {"cfginfo.txt", kCfgInfo}, {"res.zip", kRes}});
    scenario::WriteFile(dir + "/kernel.img", TestBytes(40000, 5));
    Package("--kernel '" + dir + "/kernel.img' --updater '" + scenario::Updater() + "' --custom '" + dir +
            "/custom.zip'");
    scenario::RunOptions opt;
    opt.timeout = 180;
    // The updater is started directly, so here r.status is its own exit status and can be checked.
    r = dev.Run({scenario::Updater(), "-local", "/pkg", "all", "-w"}, opt);
    log = r.Kept("/var/log/update.log");
    ASSERT_EQ(r.status, 0) << r.out << log;
    EXPECT_NE(r.out.find("update all success!\n"), std::string::npos) << r.out;
    // A support list with a single number is filled up with zeros to four.
    EXPECT_NE(r.out.find("Get xml language default:0, support:3,0,0,0.\n"), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.commands), (std::vector<std::string>{
                                     "loadtools /tmp/cfginfo.txt CfgInfo => 0",
                                     "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo => 0",
                                     "loadtools /tmp/oem/cfginfo.txt CfgInfo => 0",
                                     "flash_tool w /tmp/res_compress.tar.gz => 0",
                                 }));
    EXPECT_EQ(dev.Store("ManuInfo"), "MAC_ADDRESS=02:00:00:00:09:01\nVENDOR:Acme\n");
    EXPECT_EQ(dev.Store("CfgInfo"), kCfgInfo) << "the archive's, stored after the languages";
    EXPECT_EQ(dev.ReadFlash(5, 0, program.size()), program);
}

// A file and a directory of one name: unzip asks whether to replace the file.
// No command may wait on the operator's terminal for it: unzip finds the end
// of its input, keeps the file, fails, and the pass goes on to the program.
TEST_F(Custom, UnzipQuestionNeverWaitsOnTheTerminal)
{
    // Puts a plain file named oem into custom.zip; Archive then adds the oem/ directory to the
    // same zip, giving the two entries that collide when unpacked.
    Sh("mkdir -p '" + dir + "/flat' && printf x > '" + dir + "/flat/oem' && cd '" + dir +
       "/flat' && zip -q ../custom.zip oem");
    Archive({{"cfginfo.txt", kCfgInfo}});
    Package("--custom '" + dir + "/custom.zip'");
    Drive("0x2:Program.bin", true);
    ASSERT_NE(r.status, 124) << "waited on the terminal: " << r.out;
    EXPECT_TRUE(Logged("tar file /tmp/custom.zip failed.")) << log;
    // A failed unpacking makes the pass return 1, unlike a failed tool, but the program is written
    // all the same.
    EXPECT_NE(r.out.find("pass Program.bin rc=1"), std::string::npos) << r.out << log;
    EXPECT_EQ(dev.ReadFlash(5, 0, program.size()), program);
}
