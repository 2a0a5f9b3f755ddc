// The command line, the update request and the texts built from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash/update_board.h"
#include "test_devroot.h"
#include "test_util.h"
#include "update/update_cmdline.h"
#include "base/update_log.h"
#include "base/update_text.h"
#include "update_settings.h"

namespace {

// Path of the built updater, run as a process of its own by RunUpdate. The Cmdline tests call its
// routines in this process instead.
const std::string kBin = UPDATE_TEST_BIN;

// Finds the fixtures beside this source by cutting __FILE__ at its last slash. If the build passes
// a relative source path, the lookup works only from the directory which that path is relative to.
std::string FixtureText(const char *name)
{
    std::string dir(__FILE__);
    return ReadFile(dir.substr(0, dir.rfind('/')) + "/fixtures/" + name);
}

// The usage text of a board whose mask lacks the given slave lines.
std::string UsageWithout(std::vector<const char *> words)
{
    // Starts from the text with every slave line and takes lines out, so one fixture serves all
    // target masks. A word that is not found leaves the text as it is, and the comparison in the
    // test then shows the difference.
    std::string text = FixtureText("usage_all_slaves.txt");
    for (const char *word : words) {
        // The eight blanks before the word and the one after it tie the match to a line of the
        // target list. The same word elsewhere in the usage text is not hit.
        size_t pos = text.find(std::string("        ") + word + " ");
        if (pos != std::string::npos) {
            // The count runs from the indentation through the newline, so the whole line goes and
            // no empty one stays behind. On a last line without a newline, npos + 1 wraps to 0 and
            // the huge count erases up to the end of the text.
            text.erase(pos, text.find('\n', pos) + 1 - pos);
        }
    }
    return text;
}

// Built once during static initialisation, before any test runs. It is the expected output of the
// in-process usage tests, of a missing remote address and of the refused command lines of the real
// executable.
const std::string kBoard9Usage = UsageWithout({"slaveuboot", "slavekernel", "slaveprogram"});

// Parsing and usage both depend on the global board profile, so each test starts with it freshly
// selected. The expected values count on that selection giving board 9. TearDown selects again
// because some tests point the global at a profile on their own stack, which is gone once they
// return.
class Cmdline : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UPDATE_SelectBoardProfile(&g_pstBoardProfile), 0); }
    void TearDown() override { UPDATE_SelectBoardProfile(&g_pstBoardProfile); }
};

// The defaults are what a request holds when no word on the command line changes it: 0x0040 is set
// before any target word, reboot is on and the FTP login comes from the settings. A case names
// just its deviations, and designated initialisers must follow the order of these fields.
struct Want {
    int ret = 0;
    unsigned update = 0x0040;
    unsigned print = 30;
    unsigned trans = 0;
    unsigned reboot = 1;
    unsigned pathFlag = 0;
    unsigned check = 0;
    unsigned force = 0;
    unsigned debug = 0;
    std::string remote = {};
    std::string user = UPDATE_SETTING_FTP_USER;
    std::string password = UPDATE_SETTING_FTP_PASSWORD;
    std::string path = {};
    std::string url = {};
    std::string extra = {};
};

// One text for the whole request lets a single EXPECT_EQ compare all fields at once, and a failure
// shows the complete request. The brackets make empty values and trailing blanks visible, as in
// extra=[-fix x ].
std::string Describe(const Want &w)
{
    char head[160];
    snprintf(head, sizeof(head), "ret=%d update=0x%04x print=%u trans=%u reboot=%u pathflag=%u check=%u force=%u debug=%u",
             w.ret, w.update, w.print, w.trans, w.reboot, w.pathFlag, w.check, w.force, w.debug);
    return std::string(head) + "\n remote=[" + w.remote + "] user=[" + w.user + "] password=[" + w.password +
           "]\n path=[" + w.path + "]\n url=[" + w.url + "]\n extra=[" + w.extra + "]";
}

// Everything one call of UPDATE_ParseCmdLine gives back. The loop mark is not part of Describe;
// LoopMark checks it separately.
struct Parsed {
    int ret;
    UPDATE_PARA_S para;
    char extra[UPDATE_EXTRA_SIZE];
    bool loop;
};

// Parses into a zero-filled request with guard bytes after the extra text.
Parsed Parse(const std::vector<std::string> &args)
{
    // The program name takes the first place, as in a real argv, and counts towards the argument
    // count that the parser's rules look at.
    std::vector<std::string> words = {"update"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        // The pointers lead into the strings of words, so words must not grow or be reassigned
        // from here until the parser has returned.
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    static Parsed parsed;
    // Two char arrays leave no padding between them, so the first byte written past extra lands in
    // guard.
    struct {
        char extra[UPDATE_EXTRA_SIZE];
        char guard[16];
    } buf;
    // Clears just the first member, the extra text. The guard gets its own pattern on the next
    // line.
    memset(&buf, 0, sizeof(buf.extra));
    memset(buf.guard, 'G', sizeof(buf.guard));
    memset(&parsed, 0, sizeof(parsed));
    // Preset to the opposite of the usual answer: a false in LoopMark shows that the parser wrote
    // the mark itself, even where it refuses the command line early.
    parsed.loop = true;
    parsed.ret =
        UPDATE_ParseCmdLine(static_cast<int>(words.size()), argv.data(), &parsed.para, buf.extra, &parsed.loop);
    EXPECT_EQ(std::string(buf.guard, sizeof(buf.guard)), std::string(16, 'G')) << "extra text overran";
    memcpy(parsed.extra, buf.extra, sizeof(parsed.extra));
    return parsed;
}

// Goes through Want, so expected and actual requests are printed by the same code. Each strnlen is
// bounded by the field's size, which keeps the read inside the field even if the parser left it
// without a terminator.
std::string Describe(const Parsed &p)
{
    Want w;
    w.ret = p.ret;
    w.update = p.para.UpdateType;
    w.print = p.para.PrintType;
    w.trans = p.para.TransType;
    w.reboot = p.para.RebootFlag;
    w.pathFlag = p.para.PathFlag;
    w.check = p.para.CheckFlag;
    w.force = p.para.ForceFlag;
    w.debug = p.para.DebugFlag;
    w.remote = std::string(p.para.Remote, strnlen(p.para.Remote, sizeof(p.para.Remote)));
    w.user = std::string(p.para.User, strnlen(p.para.User, sizeof(p.para.User)));
    w.password = std::string(p.para.Password, strnlen(p.para.Password, sizeof(p.para.Password)));
    w.path = std::string(p.para.Path, strnlen(p.para.Path, sizeof(p.para.Path)));
    w.url = std::string(p.para.Url, strnlen(p.para.Url, sizeof(p.para.Url)));
    w.extra = std::string(p.extra, strnlen(p.extra, sizeof(p.extra)));
    return Describe(w);
}

const char *const kIp = "192.168.1.10";

struct ParseCase {
    const char *name;
    std::vector<std::string> args;
    Want want;
};

// The expected requests assume the profile of board 9, under which "all" stands for 0x0083. With
// the default bit that makes 0x00C3, and "-loop" drops the default bit, which leaves 0x0083.
std::vector<ParseCase> ParseCases()
{
    const std::string ip40(40, '1');
    const std::string long600(600, 'x');
    std::vector<std::string> tftp11 = {"-tftp", kIp, "all"};
    // Three words and e0 to e6 make ten, and the program name added by Parse makes the eleven of
    // the case's name. Without e6 it is ten, the largest count the -tftp cases expect to be
    // parsed.
    for (int i = 0; i < 7; ++i) {
        tftp11.push_back("e" + std::to_string(i));
    }
    std::vector<std::string> tftp10(tftp11.begin(), tftp11.end() - 1);
    // Order matters in these cases: -v and -h clear the targets collected so far, so "program -h
    // uImage" leaves 0x0001, without the default bit. Targets the board lacks are dropped without
    // an error: the line with every target word gives 0x004F, with no 0x0020 for activex. An
    // unknown word makes the result -1 but the rest is still parsed, while a broken count rule or
    // a missing option value leaves update 0 and the other fields at their defaults.
    return {
        {"-v alone", {"-v"}, {.update = 0, .print = 20}},
        {"-version and -ver", {"-version", "-ver"}, {.update = 0, .print = 20}},
        {"-i", {"-innerversion"}, {.update = 0, .print = 0}},
        {"-h", {"-help"}, {.update = 0, .print = 30}},
        {"tftp all on board 9", {"-tftp", kIp, "all"}, {.update = 0x00C3, .remote = kIp}},
        {"with -loop", {"-tftp", kIp, "all", "-loop"}, {.update = 0x0083, .remote = kIp}},
        {"all then -v", {"-tftp", kIp, "all", "-v"}, {.update = 0, .print = 20, .remote = kIp}},
        {"-v then all", {"-tftp", kIp, "-v", "all"}, {.update = 0x0083, .print = 20, .remote = kIp}},
        {"-h clears words before it", {"-tftp", kIp, "program", "-h", "uImage"},
         {.update = 0x0001, .remote = kIp}},
        {"tftp with address only breaks the count rule", {"-tftp", kIp}, {.ret = -1, .update = 0}},
        {"tftp with 10 arguments is parsed", tftp10,
         {.ret = -1, .update = 0x00C3, .remote = kIp, .extra = "e0 e1 e2 e3 e4 e5 "}},
        {"tftp with 11 arguments is not", tftp11, {.ret = -1, .update = 0}},
        {"-fix with one argument", {"-fix", "x"}, {.ret = -1, .extra = "-fix x "}},
        {"-fix alone", {"-fix"}, {.ret = -1, .update = 0}},
        {"-web is handed on", {"-web", "program"}, {.ret = -1, .update = 0x0042, .extra = "-web "}},
        {"-local dir all", {"-local", "/mnt/usb", "all"},
         {.update = 0x00C3, .trans = 3, .pathFlag = 1, .path = "/mnt/usb"}},
        {"-w before -local is overridden", {"-w", "-local", "/d", "all"},
         {.update = 0x00C3, .trans = 3, .pathFlag = 1, .path = "/d"}},
        {"-w after -local wins", {"-local", "/d", "all", "-w"},
         {.update = 0x00C3, .trans = 3, .reboot = 0, .pathFlag = 1, .path = "/d"}},
        {"-r after -w", {"-tftp", kIp, "all", "-wait", "1", "-reboot"}, {.update = 0x00C3, .remote = kIp}},
        {"slave and tv words masked out, uboot kept", {"-tftp", kIp, "slaveuboot", "slavekernel", "tvconfig.img", "uboot"},
         {.update = 0x0044, .remote = kIp}},
        {"every target word",
         {"-tftp", kIp, "uImage", "program.img", "u-boot.bin", "config.img", "activex.img", "config", "u-boot"},
         {.update = 0x004F, .remote = kIp}},
        {"words are case-sensitive", {"-tftp", kIp, "All", "-V"}, {.ret = -1, .remote = kIp, .extra = "All -V "}},
        {"40-character remote cut to 31", {"-tftp", ip40, "all"}, {.update = 0x00C3, .remote = ip40.substr(0, 31)}},
        {"ftp with user and password", {"-ftp", kIp, "program", "-u", "bob", "-password", "s3cret"},
         {.update = 0x0042, .trans = 1, .remote = kIp, .user = "bob", .password = "s3cret"}},
        {"a value is taken whatever it looks like", {"-tftp", kIp, "-username", "-v", "all"},
         {.update = 0x00C3, .remote = kIp, .user = "-v"}},
        {"switches", {"-tftp", kIp, "all", "-c", "-force", "-d", "-P", "/srv/fw", "0"},
         {.update = 0x00C3, .pathFlag = 1, .check = 1, .force = 1, .debug = 1, .remote = kIp, .path = "/srv/fw"}},
        {"skyload", {"-skyload", "http://h/p/Program.bin", "all", "-check"},
         {.update = 0x00C3, .trans = 5, .check = 1, .url = "http://h/p/Program.bin"}},
        {"option without its value at the end", {"-tftp", kIp, "all", "-f", "-skyload", "u", "-web", "-p"},
         {.ret = -1, .update = 0}},
        {"600-character paths cut to 511", {"-local", long600, "program", "-path", long600 + "y"},
         {.update = 0x0042, .trans = 3, .pathFlag = 1, .path = long600.substr(0, 511)}},
        {"600-character unknown arguments kept whole or not at all", {"-local", "/d", "all", long600, "-web"},
         {.ret = -1, .update = 0x00C3, .trans = 3, .pathFlag = 1, .path = "/d"}},
        {"extra text stops at the first argument that does not fit",
         {"-web", std::string(300, 'a'), std::string(300, 'b'), "-c"},
         {.ret = -1, .check = 1, .extra = "-web " + std::string(300, 'a') + " "}},
    };
}

} // namespace

TEST_F(Cmdline, RequestsFromCommandLines)
{
    for (const ParseCase &c : ParseCases()) {
        EXPECT_EQ(Describe(Parse(c.args)), Describe(c.want)) << c.name;
    }
}

// Only a "-loop" of its own on a whole command line marks the package's
// updater, whose unknown words are not handed on again.
TEST_F(Cmdline, LoopMark)
{
    // The word counts as the mark in any position, first or last, but not where an option takes it
    // as its value.
    const struct {
        std::vector<std::string> args;
        bool loop;
    } cases[] = {
        {{"-local", "/tmp/", "all", "-w", "-web", "-loop"}, true},
        {{"-loop", "-tftp", kIp, "program"}, true},
        {{"-tftp", kIp, "all", "-web"}, false},
        {{"-tftp", kIp, "-P", "-loop", "all"}, false},     // the value of -P
        {{"-tftp", "-loop"}, false},                       // count rule broken
        {{"-tftp", kIp, "all", "-loop", "-u"}, false},     // -u without its value
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Parse(c.args).loop, c.loop) << testing::PrintToString(c.args);
    }
}

TEST_F(Cmdline, ExtraTextNeverOverruns)
{
    std::vector<std::string> args = {"-web"};
    // "-web " takes 5 characters, arg0 to arg9 take 50, and from arg10 on each word takes 6 with
    // its blank. The 200 words far exceed the buffer, and whole words alone must still fill it to
    // within a few characters of 511, hence the lower bound of 500.
    for (int i = 0; i < 200; ++i) {
        args.push_back("arg" + std::to_string(i));
    }
    Parsed p = Parse(args);
    std::string extra(p.extra, strnlen(p.extra, sizeof(p.extra)));
    EXPECT_EQ(p.ret, -1);
    EXPECT_LE(extra.size(), 511u);
    EXPECT_GT(extra.size(), 500u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(extra.rfind("-web arg0 arg1 ", 0), 0u);
    // Each word is followed by a blank; a word cut in the middle would end in a letter or a digit.
    EXPECT_EQ(extra.back(), ' ') << "only whole arguments";
}

TEST_F(Cmdline, UsageByteForByte)
{
    EXPECT_EQ(CaptureStdout([] { UPDATE_Usage(); }), kBoard9Usage);

    // A copy, so that the mask can be changed without touching the real profile. The global points
    // at this local until TearDown selects again.
    BOARD_PROFILE_S stProfile = *g_pstBoardProfile;
    g_pstBoardProfile = &stProfile;
    struct Case {
        uint32_t mask;
        std::vector<const char *> absent;
    };
    // The first mask holds all three slave bits and nothing is left out. The last holds two slave
    // bits and no other target, yet only the slavekernel line is expected to go: the lines of the
    // other targets do not depend on the mask.
    const Case cases[] = {
        {0x07FF, {}},
        {0x00FF | UPDATE_TARGET_SLAVEKERNEL, {"slaveuboot", "slaveprogram"}},
        {UPDATE_TARGET_SLAVEUBOOT | UPDATE_TARGET_SLAVEPROGRAM, {"slavekernel"}},
    };
    for (const Case &c : cases) {
        stProfile.ulTargetMask = c.mask;
        EXPECT_EQ(CaptureStdout([] { UPDATE_Usage(); }), UsageWithout(c.absent)) << std::hex << c.mask;
    }
}

TEST_F(Cmdline, CheckIpAndRemote)
{
    struct IpCase {
        const char *ip;
        int ret;
        const char *printed;
    };
    // A part may have one to three digits and its value is not checked, so 999 passes. An empty or
    // too long part before a dot reports (j); a wrong number of parts or a bad last part reports
    // (i). Any other character, even a trailing blank, is refused without a message, which leaves
    // host names to the caller's own line.
    const IpCase ips[] = {
        {"192.168.1.10", 0, ""},
        {"999.1.1.1", 0, ""},
        {"192.168.1", -1, "ip address  error(i)\n"},
        {"1.2.3.4.", -1, "ip address  error(i)\n"},
        {"1.2.3.1234", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"192..1.1", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"nas.local", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const IpCase &c : ips) {
        int ret = 0;
        std::string out = CaptureStdout([&] { ret = UPDATE_CheckIp(c.ip); });
        EXPECT_EQ(ret, c.ret) << c.ip;
        EXPECT_EQ(out, c.printed) << c.ip;
    }

    struct RemoteCase {
        uint16_t trans;
        const char *remote;
        int ret;
        std::string printed;
    };
    // Transfer types 2, 3 and 5 pass without a usable address, as 3 is -local and 5 is -skyload.
    // For 0 and 1, an empty address prints the usage, and a malformed one prints the line of
    // UPDATE_CheckIp, if it has one, before the refusal.
    const RemoteCase remotes[] = {
        {0, kIp, 0, ""},
        {1, kIp, 0, ""},
        {4, kIp, 0, ""},
        {2, "", 0, ""},
        {3, "", 0, ""},
        {5, "nas.local", 0, ""},
        {0, "", -1, kBoard9Usage},
        {1, "nas.local", -1, "invalid remote address: nas.local\n"},
        {0, "10.0.0", -1, "ip address  error(i)\ninvalid remote address: 10.0.0\n"},
    };
    for (const RemoteCase &c : remotes) {
        UPDATE_PARA_S stPara{};
        stPara.TransType = c.trans;
        UPDATE_StrCopy(stPara.Remote, c.remote);
        int ret = 0;
        std::string out = CaptureStdout([&] { ret = UPDATE_CheckRemote(&stPara); });
        EXPECT_EQ(ret, c.ret) << c.trans << " " << c.remote;
        EXPECT_EQ(out, c.printed) << c.trans << " " << c.remote;
    }
}

TEST_F(Cmdline, EchoHidesThePassword)
{
    const char *path = "/tmp/echo.log";
    // The log is searched as a whole further down, so lines left by an earlier run must not be
    // there to match.
    unlink(path);
    // The last three words are the hard case: "-p" is the value of -password and also looks like
    // the option, so the word after it could be a password too. The echo has to mask both.
    std::vector<std::string> words = {"update", "-ftp",    kIp,       "all",    "-p", "s3cret",
                                      "-u",     "bob",     "-password", "-p",   "hunter2"};
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char extra[UPDATE_EXTRA_SIZE] = {};
    UPDATE_PARA_S stPara{};
    // Fills the request for the second log line, where UpdateType:195 is 0x00C3 in decimal. The
    // result is not looked at, since this test is about the echo.
    UPDATE_ParseCmdLine(static_cast<int>(words.size()), argv.data(), &stPara, extra);
    ASSERT_EQ(UPDATE_OpenLogAt(path), 0);
    std::string out = CaptureStdout([&] { UPDATE_EchoCmdLine(static_cast<int>(words.size()), argv.data(), &stPara); });
    UPDATE_CloseLog();
    std::string log = ReadFile(path);
    unlink(path);

    const std::string echo = "Start update process: update -ftp 192.168.1.10 all -p ****** -u bob -password ****** "
                             "****** \n";
    EXPECT_EQ(out, echo);
    // In the log the echo follows a prefix that ends in "]". Including the bracket checks that the
    // line starts right after it.
    EXPECT_NE(log.find("]" + echo), std::string::npos) << log;
    EXPECT_NE(log.find("]TransType:1, UpdateType:195, ForceFlag:0, remote:192.168.1.10, user:bob, password:******\n"),
              std::string::npos)
        << log;
    // The password from the settings counts as well: a request holds it until -p replaces it.
    for (const char *secret : {"s3cret", "hunter2", UPDATE_SETTING_FTP_PASSWORD}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Cmdline, EchoOfALongCommandLineIsCut)
{
    const char *path = "/tmp/echo.log";
    unlink(path);
    std::vector<std::string> words = {"update", "-local", std::string(700, 'd'), "all"};
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    UPDATE_PARA_S stPara{};
    std::string out = CaptureStdout([&] { UPDATE_EchoCmdLine(static_cast<int>(words.size()), argv.data(), &stPara); });
    // "update -local " takes 14 characters, so 497 of the 700 letters fit into the limit of 511.
    // The introduction does not count towards the limit, the word "all" is lost and the newline is
    // still written.
    EXPECT_EQ(out, "Start update process: update -local " + std::string(511 - 14, 'd') + "\n");
}

TEST_F(Cmdline, BinPaths)
{
    const std::string long511(511, 'p');
    struct Case {
        uint16_t pathFlag, trans;
        std::string path, source, bin;
    };
    // With a path given, types 0, 1 and 4 read from that path at the remote end and put the
    // package into /tmp, while 2, 3 and 5 use the file where it lies. Without the flag the path is
    // ignored, even if it is filled. A path of 511 characters leaves no room for "/Program.bin"
    // and comes out unchanged.
    const Case cases[] = {
        {1, 0, "/srv", "/srv/Program.bin", "/tmp/Program.bin"},
        {1, 1, "/srv", "/srv/Program.bin", "/tmp/Program.bin"},
        {1, 4, "/srv", "/srv/Program.bin", "/tmp/Program.bin"},
        {1, 3, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {1, 2, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {1, 5, "/d", "/d/Program.bin", "/d/Program.bin"},
        {0, 5, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        {0, 0, "", "Program.bin", "/tmp/Program.bin"},
        {0, 3, "/ignored", "Program.bin", "/tmp/Program.bin"},
        {1, 3, long511, long511, long511},
    };
    for (const Case &c : cases) {
        UPDATE_PARA_S stPara{};
        stPara.PathFlag = c.pathFlag;
        stPara.TransType = c.trans;
        UPDATE_StrCopy(stPara.Path, c.path);
        char source[UPDATE_PARA_TEXT_SIZE];
        char bin[UPDATE_PARA_TEXT_SIZE];
        // Filled with letters instead of zeros, so a result written without its terminator shows
        // up as trailing z's.
        memset(source, 'z', sizeof(source));
        memset(bin, 'z', sizeof(bin));
        UPDATE_GetBinPath(&stPara, source, bin);
        EXPECT_EQ(std::string(source, strnlen(source, sizeof(source))), c.source) << c.pathFlag << " " << c.trans;
        EXPECT_EQ(std::string(bin, strnlen(bin, sizeof(bin))), c.bin) << c.pathFlag << " " << c.trans;
    }
}

TEST_F(Cmdline, TargetAndFlagWords)
{
    struct TargetCase {
        uint32_t type;
        int skip;
        const char *word;
    };
    // A word exists for one single target and for 0x00A3, the full "all". Anything else gives no
    // word when skip is 1 and "all " when it is 0: 0x0083, which "all" becomes on board 9, shows
    // both.
    const TargetCase targets[] = {
        {0x0001, 1, "uImage "},       {0x0002, 1, "program "},      {0x0004, 1, "uboot "},
        {0x0008, 1, "config "},       {0x0020, 1, "activex "},      {0x0100, 1, "slaveuboot "},
        {0x0200, 1, "slavekernel "},  {0x0400, 1, "slaveprogram "}, {0x00A3, 1, "all "},
        {0x0083, 1, ""},              {0x0083, 0, "all "},          {0x0800, 1, ""},
        {0x0010, 0, "all "},          {0x0000, 1, ""},              {0x0003, 0, "all "},
    };
    for (const TargetCase &c : targets) {
        // Text already in the buffer must survive, as the word is appended and does not replace
        // it.
        char text[UPDATE_PARA_TEXT_SIZE] = "x ";
        UPDATE_AppendTarget(c.type, c.skip, text);
        EXPECT_EQ(std::string(text), std::string("x ") + c.word) << std::hex << c.type << " skip " << c.skip;
    }
    struct FlagCase {
        uint32_t force, reboot;
        const char *words;
    };
    // Just the value 1 switches a flag on: with 2 for both, -f is missing and -w appears as for 0.
    const FlagCase flags[] = {{1, 1, " -f -r"}, {1, 0, " -f -w"}, {0, 1, " -r"}, {0, 0, " -w"}, {2, 2, " -w"}};
    for (const FlagCase &c : flags) {
        char text[UPDATE_PARA_TEXT_SIZE] = "all";
        UPDATE_AppendFlags(c.force, c.reboot, text);
        EXPECT_EQ(std::string(text), std::string("all") + c.words) << c.force << c.reboot;
    }
    // "program" and its terminator fill all eight bytes. Flags that do not fit are left out and
    // the text stays as it was.
    char small[8] = "program";
    UPDATE_AppendFlags(1, 0, small, sizeof(small));
    EXPECT_STREQ(small, "program");
}

TEST_F(Cmdline, RelaunchParameters)
{
    BOARD_PROFILE_S stWide = *TestProfile(3);
    // The first case gets "all" back only if this profile has every bit of it. Should the profile
    // change, the test stops here and not with a puzzling text.
    ASSERT_EQ(stWide.ulTargetMask & UPDATE_TARGET_ALL, static_cast<uint32_t>(UPDATE_TARGET_ALL));
    struct Case {
        const char *name;
        bool wideBoard;
        std::vector<std::string> args;
        std::string para;
    };
    // The words come out in a fixed order, whatever order they were typed in: target, -f, -w,
    // -check, then the extra words. "program" parses to 0x0042 and still yields its word, so the
    // default bit 0x0040 does not count as a second target. -r is not handed on.
    const Case cases[] = {
        {"all -w -web on a board with every bit of all", true, {"-local", "/d", "all", "-w", "-web"}, "all -w -web "},
        {"all on board 9 hands on no target word", false, {"-local", "/d", "all", "-w", "-web"}, "-w -web "},
        {"program forced", false, {"-local", "/d", "program", "-f", "-web", "x"}, "program -f -web x "},
        {"two targets give no word", false, {"-tftp", kIp, "program", "uImage", "-r", "-zz"}, "-zz "},
        {"check-only stays check-only", false, {"-local", "/d", "all", "-check", "-web"}, "-check -web "},
        {"-c as well, after -f and -w", false, {"-local", "/d", "program", "-c", "-f", "-w", "-web"},
         "program -f -w -check -web "},
    };
    for (const Case &c : cases) {
        // Set before Parse, because the parser already reduces "all" to the targets of the
        // selected board.
        g_pstBoardProfile = c.wideBoard ? &stWide : TestProfile(9);
        Parsed p = Parse(c.args);
        char para[UPDATE_PARA_TEXT_SIZE] = {};
        UPDATE_BuildRelaunchPara(&p.para, p.extra, para);
        EXPECT_EQ(std::string(para), c.para) << c.name;
    }

    // A full extra text still leaves whole words only, within the buffer.
    g_pstBoardProfile = TestProfile(9);
    std::vector<std::string> args = {"-local", "/d", "program", "-f", "-w"};
    for (int i = 0; i < 120; ++i) {
        args.push_back("w" + std::to_string(i));
    }
    Parsed p = Parse(args);
    // Eight bytes longer than the text may be: the G's behind UPDATE_PARA_TEXT_SIZE must still be
    // there after the call. The first byte becomes the terminator because the function has to
    // start from an empty text.
    char para[UPDATE_PARA_TEXT_SIZE + 8];
    memset(para, 'G', sizeof(para));
    para[0] = '\0';
    UPDATE_BuildRelaunchPara(&p.para, p.extra, para);
    std::string text(para);
    EXPECT_LE(text.size(), 511u);
    EXPECT_EQ(std::string(para + UPDATE_PARA_TEXT_SIZE, 8), std::string(8, 'G'));
    EXPECT_EQ(text.rfind("program -f -w w0 w1 ", 0), 0u);
    EXPECT_EQ(text.back(), ' ');
    std::string extra(p.extra);
    // "program -f -w " is 14 characters long; everything after it must equal the beginning of the
    // extra text.
    EXPECT_EQ(extra.compare(0, text.size() - 14, text, 14), 0) << "the extra words in order, none cut";
}

// The real executable in a device root: what the management software sees.
namespace {

const std::string kBoardType = "NVR-B9-8CH";
const std::string kUboot = "U-Boot 2010.06-rc1 (Mar 07 2024 - 09:05:03)";

// Runs the updater with args inside a root that holds these files. The arguments become part of a
// command line, which is why the callers can add redirections such as 2>&1.
CmdResult RunUpdate(const DeviceFiles &files, const std::string &args)
{
    CmdResult r;
    // WithDeviceRoot hands back one text, so the exit status travels as its first line and is
    // split off again below.
    std::string out = WithDeviceRoot(files, [&] {
        CmdResult in = RunCmd(kBin + " " + args);
        return std::to_string(in.status) + "\n" + in.out;
    });
    size_t nl = out.find('\n');
    // Without a newline the status line never arrived: the status becomes -1, which no exit status
    // equals, and the text is kept whole for the failure message.
    r.status = nl == std::string::npos ? -1 : atoi(out.substr(0, nl).c_str());
    r.out = nl == std::string::npos ? out : out.substr(nl + 1);
    return r;
}

// An empty version means no version file at all, not an empty one.
DeviceFiles Device(const std::string &version)
{
    DeviceFiles files = {{"/proc/board_type", kBoardType + "\n"}, {"/proc/uboot_rev", kUboot + "\n"}};
    if (!version.empty()) {
        files.push_back({"/program/.version", version});
    }
    return files;
}

} // namespace

TEST(CmdlineRun, VersionPrintouts)
{
    // The printed new version joins NEW with the build date as yymmdd: V5.1.0 and 2024-03-07 give
    // V5.1.0.240307. Without the keys it becomes Unknown.000000.
    const std::string full = "PUB:V2.0.1.2\nNEW:V5.1.0\nINN:KTBQV300R003B03\nBUILD:2024-03-07 09:05:03\n";
    struct Case {
        const char *name;
        DeviceFiles files;
        const char *args;
        std::string out;
    };
    // Missing files or keys are no failure: each value falls back to Unknown and the exit status
    // stays 0. The case with just /.version shows that this file serves when /program/.version is
    // absent.
    const Case cases[] = {
        {"all keys", Device(full), "-v",
         "Current version: V2.0.1.2\nNew Pub version: V5.1.0.240307\nInerversion: KTBQV300R003B03\n"
         "Board type: " + kBoardType + "\nUboot version: " + kUboot + "\nBuild date: 2024-03-07 09:05:03\n"},
        {"update -v is the same", Device(full), "update -ver",
         "Current version: V2.0.1.2\nNew Pub version: V5.1.0.240307\nInerversion: KTBQV300R003B03\n"
         "Board type: " + kBoardType + "\nUboot version: " + kUboot + "\nBuild date: 2024-03-07 09:05:03\n"},
        {"no keys", Device("# nothing here\n"), "-version",
         "Current version: Unknown\nNew Pub version: Unknown.000000\nInerversion: Unknown\n"
         "Board type: " + kBoardType + "\nUboot version: " + kUboot + "\nBuild date: Unknown Unknown\n"},
        {"no version file, no board files", {}, "-v",
         "open version file error\nCurrent version: Unknown\nNew Pub version: Unknown.000000\nInerversion: Unknown\n"
         "Board type: Unknown\nUboot version: Unknown\nBuild date: Unknown Unknown\n"},
        {"inner version", Device(full), "-i", "Inerversion: KTBQV300R003B03\n"},
        {"inner version without a file", {}, "-innerversion", "open version file error\nInerversion: Unknown\n"},
        {"only /.version", {{"/.version", "INN:KTBQV300R003B07\n"}}, "-i", "Inerversion: KTBQV300R003B07\n"},
    };
    for (const Case &c : cases) {
        // stderr is dropped, so the expected "open version file error" lines are those printed on
        // stdout.
        CmdResult r = RunUpdate(c.files, std::string(c.args) + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(CmdlineRun, UsageAndRefusedCommandLines)
{
    struct Case {
        const char *args;
        int status;
    };
    // 255 is the -1 of a refused command line as an exit status, which keeps the low eight bits.
    // -help wins over the "all" before it.
    const Case cases[] = {
        {"-h", 0},
        {"-tftp 192.168.1.10 all -help", 0},
        {"-tftp 192.168.1.10", 255},
        {"-fix x", 255},
        {"-local /d all -p", 255},
    };
    for (const Case &c : cases) {
        // Both streams are compared together, so nothing but the usage text may be printed. The
        // root has no board files, and the list is still that of board 9.
        CmdResult r = RunUpdate({}, std::string(c.args) + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, kBoard9Usage) << c.args;
    }
}

TEST(CmdlineRun, PasswordNeverShown)
{
    const std::string full = "INN:KTBQV300R003B03\n";
    // The -v after "all" clears the targets, so the run prints the versions and ends with 0.
    // Merging stderr into the output lets the two searches cover both streams.
    CmdResult r = RunUpdate(Device(full), "-ftp 192.168.1.10 all -p s3cret -v 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(UPDATE_SETTING_FTP_PASSWORD), std::string::npos) << r.out;
}
