// The stand-in board tools: each does its job on the simulated board,
// records its command line and status, and fails when told to.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "wait_for.h"

using scenario::Device;
using scenario::RunResult;


// Bytes 4096 to 139095 of the 196608-byte image go to mtd4, whose first erase block is marked bad.
// The tool reports the skip and shifts the data one block up, so both the flash contents and the
// log of flash operations are compared from 0x20000 on.
TEST(BoardTools, NandwriteWritesTheStretchPageByPageSkippingBadBlocks)
{
    Device dev(scenario::Flash::blank);
    const std::string image = TestBytes(0x30000);
    dev.File("/data/pkg.bin", image);
    dev.Conf("bad 4 0x0");
    RunResult r = dev.Sh("/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 135000 -m /data/pkg.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Bad block at 0, 1 block(s) will be skipped\n");
    // The stretch lands after the bad block, padded to whole pages with 0xFF.
    std::string want = image.substr(4096, 135000);
    // 135000 bytes are 65 pages of 2048 and 1880 bytes, so 168 bytes of 0xFF bring the total to
    // 135168, or 66 pages. The formula suits lengths that are not a multiple of 2048; for an exact
    // multiple it would add a whole extra page.
    want.append(2048 - 135000 % 2048, '\xff');
    EXPECT_EQ(dev.ReadFlash(4, 0x20000, want.size()), want);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].Line(), "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 135000 -m /data/pkg.bin");
    EXPECT_EQ(r.commands[0].status, "0");
    // One write per erase block, in order, the last one in whole pages.
    std::vector<scenario::FlashOp> writes = r.FlashOf(4, "write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 0x20000u);
    EXPECT_EQ(writes[0].length, 0x20000u);
    EXPECT_EQ(writes[1].offset, 0x40000u);
    // 135168 padded bytes less the 131072 of the first write leave 4096, two whole pages in the
    // second block.
    EXPECT_EQ(writes[1].length, 135000u - 0x20000u + 2048 - 135000 % 2048);
}

// Four runs share one boot. The first programs two pages, and the second fails because those pages
// are no longer blank. The third wants bytes 8000 to 12095 of an 8192-byte file, and the fourth
// names no input file. Semicolons rather than && let the later runs go on after a failure.
TEST(BoardTools, NandwriteFailsOnProgrammedPagesAndShortFiles)
{
    Device dev(scenario::Flash::blank);
    dev.File("/data/pkg.bin", TestBytes(8192));
    RunResult r = dev.Sh("nandwrite -o /dev/mtd5 -g 0 -l 4096 -m /data/pkg.bin; echo $?;"
                         "nandwrite -o /dev/mtd5 -g 0 -l 4096 -m /data/pkg.bin; echo $?;"
                         "nandwrite -p /dev/mtd5 -g 8000 -l 4096 -m /data/pkg.bin; echo $?;"
                         "nandwrite -p /dev/mtd5 -l 4096; echo $?");
    EXPECT_EQ(r.out, "0\n1\n1\n1\n");
    EXPECT_NE(r.err.find("nandwrite: /dev/mtd5: write error at 0x0: Input/output error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("short read"), std::string::npos);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
    // The run that ends in the usage message is recorded as well, so the count is four and not
    // three.
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[1].status, "1");
}

// The rule makes the first two runs exit with 3 and lets the third do its work. The exit status
// and the flash log are both checked, since a failing run must leave the flash as it was.
TEST(BoardTools, FailOnRequestThenWork)
{
    Device dev(scenario::Flash::blank);
    dev.File("/data/pkg.bin", TestBytes(2048));
    dev.Conf("tool nandwrite fail 2 status 3");
    RunResult r = dev.Sh("for i in 1 2 3; do /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /data/pkg.bin; echo $?; done");
    EXPECT_EQ(r.out, "3\n3\n0\n");
    EXPECT_EQ(r.FlashOf(4, "write").size(), 1u);  // the failing runs touched nothing
    ASSERT_EQ(r.commands.size(), 3u);
    EXPECT_EQ(r.commands[0].status, "3");
    EXPECT_EQ(r.commands[2].status, "0");
    // Counted on the board: the next boot's first run works.
    EXPECT_EQ(dev.Sh("nandwrite -p /dev/mtd3 -g 0 -l 2048 -m /data/pkg.bin; echo $?").out, "0\n");
}

// Three writers each take a different stretch of the same file, so a wrong source offset shows up
// in the stored bytes. The && chain stops at the first failure. The 1 that is printed therefore
// belongs to the fourth command only because four commands were recorded.
TEST(BoardTools, BootLoaderUbiAndEmmcWriters)
{
    Device dev(scenario::Flash::blank);
    const std::string image = TestBytes(6000);
    dev.File("/data/pkg.bin", image);
    // The third command runs mmcwrite from a copy in /var, which must work and be recorded under
    // that path. The last one asks for 0x3000 bytes, more than the 6000-byte file holds and more
    // than its final argument of 0x2000, and has to fail.
    RunResult r = dev.Sh("/usr/sbin/nandwrite_mboot -g 10 -l 3000 -m /data/pkg.bin && "
                         "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 100 -s 200 /data/pkg.bin && "
                         "cp /usr/bin/mmcwrite /var/ && /var/mmcwrite /data/pkg.bin 0x10 0x20 0x1000 0x2000 && "
                         "mmcwrite /data/pkg.bin 0x0 0x3000 0x0 0x2000; echo $?");
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(dev.ReadFlash(1, 0, 3000), image.substr(10, 3000));
    EXPECT_EQ(dev.Store("ubi0_0"), image.substr(100, 200));
    EXPECT_EQ(scenario::ReadFile(dev.Dir() + "/flash/mmc.img").substr(0x1000, 0x20), image.substr(0x10, 0x20));
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[2].Line(), "/var/mmcwrite /data/pkg.bin 0x10 0x20 0x1000 0x2000");
    EXPECT_EQ(r.commands[3].status, "1");
}

// Successful calls are checked by what they leave in the board's stores, and every recorded call
// by its line and status. An unknown store name and a missing input file both give status 1.
TEST(BoardTools, StoresAndServices)
{
    Device dev;
    RunResult r = dev.Sh("echo manu > /tmp/manu.txt; echo logo > /tmp/bootlogo_non.gz;"
                         "loadtools /tmp/manu.txt ManuInfo; loadtools /tmp/manu.txt CfgInfo; loadtools /tmp/manu.txt Other;"
                         "loadtools /tmp/none ManuInfo; flash_tool w /tmp/bootlogo_non.gz;"
                         "mt boardagent set smart stop; killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
    EXPECT_EQ(dev.Store("ManuInfo"), "manu\n");
    // CfgInfo holds "manu" because both loadtools calls read the same file; the store is chosen by
    // the second argument.
    EXPECT_EQ(dev.Store("CfgInfo"), "manu\n");
    // The entry takes the file's base name, without the /tmp directory.
    EXPECT_EQ(dev.Store("flash_tool/bootlogo_non.gz"), "logo\n");
    std::vector<std::string> want = {"loadtools /tmp/manu.txt ManuInfo => 0", "loadtools /tmp/manu.txt CfgInfo => 0",
                                     "loadtools /tmp/manu.txt Other => 1", "loadtools /tmp/none ManuInfo => 1",
                                     "flash_tool w /tmp/bootlogo_non.gz => 0", "mt boardagent set smart stop => 0",
                                     "pg_ctl stop -D /var/fs_disk/database -m fast => 0"};
    // An assertion, so that the loop below cannot index past the recorded commands. The killall in
    // the script is not among the seven expected lines, because it is not recorded.
    ASSERT_EQ(r.commands.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.commands[i].Line() + " => " + r.commands[i].status, want[i]);
    }
}

// Every board runs the services the update stops, and its stop sequence
// finds each of them without a word; stopped, they stay stopped.
TEST(BoardServices, TheUpdatesStopSequenceStopsEachServiceQuietly)
{
    Device dev;
    const std::string stop = "killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast; killall postgres; ";
    // The count is 4 because postgres runs as two processes, a server and a logger, beside daemon
    // and core. The wait between the two stop sequences is needed because killall sends its signal
    // without waiting for the process to end, so a second round started at once could still find
    // some. The final $? is the status of the last killall postgres, 1 when nothing is left to
    // stop.
    RunResult r = dev.Sh("pidof daemon core postgres | wc -w; " + stop +
                         ShWaitFor("! pidof daemon core postgres >/dev/null", "the services to end") + stop + "echo $?");
    EXPECT_EQ(r.out, "4\nwaiting for server to shut down.... done\nserver stopped\n1\n");
    // These are the complaints of the second round alone. An exact match therefore also proves
    // that the first round wrote nothing to stderr.
    EXPECT_EQ(r.err,
              "daemon: no process found\ncore: no process found\n"
              "pg_ctl: PID file \"/var/fs_disk/database/postmaster.pid\" does not exist\nIs server running?\n"
              "postgres: no process found\n");
    // Who stopped what: the database server answers pg_ctl's fast shutdown
    // (SIGINT); its logger outlives it until killall.
    std::string log = scenario::ReadFile(dev.Dir() + "/log/services.log");
    // Lines are searched for one by one, without regard to order, and those with a sender stop
    // before the process number, which differs from run to run.
    for (const char *line : {" daemon started\n", " core started\n", " postgres server started\n", " postgres logger started\n",
                             " daemon stopped by signal 15 from pid ", " core stopped by signal 15 from pid ",
                             " postgres server stopped by signal 2 from pid ", " postgres logger stopped by signal 15 from pid "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_NE(log.find("(pg_ctl)\n"), std::string::npos) << log;
    // Services are no board tools: only pg_ctl's runs are recorded as commands.
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].status, "0");
    EXPECT_EQ(r.commands[1].status, "1");

    // The setting is read by the next boot, so the second Sh starts without the services: pidof
    // prints nothing and returns 1.
    dev.Conf("services no");
    RunResult none = dev.Sh("pidof daemon core postgres; echo $?");
    EXPECT_EQ(none.out, "1\n");
}

// With echo as the updater, the arguments handed over appear on stdout, beginning with the
// applet's name and without the busybox path. The echo and basename applets show that other
// applets still run as usual, and the closing 1 is the status of ftpget called without arguments.
TEST(BoardTools, BusyboxHandsFlashAppletsToTheUpdater)
{
    Device dev;
    dev.Conf("updater /bin/echo");  // shows what the updater would be given
    RunResult r = dev.Sh("/bin/busybox flashcp -g 0 -l 5 -o 0 /tmp/x /dev/mtd4; /bin/busybox flash_eraseall /dev/mtd4;"
                         "/bin/busybox echo plain; /bin/busybox basename /a/b; ftpget 2>/dev/null; echo $?");
    EXPECT_EQ(r.out, "flashcp -g 0 -l 5 -o 0 /tmp/x /dev/mtd4\nflash_eraseall /dev/mtd4\nplain\nb\n1\n");
    ASSERT_GE(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[1].Line(), "/bin/busybox flash_eraseall /dev/mtd4");
    EXPECT_EQ(r.commands[1].status, "0");
}

// The default is checked in the board.conf on the host side, with newlines around it so that a
// longer path cannot match. What the updater makes of the command is discarded; only the record of
// the call counts.
TEST(BoardTools, BusyboxRunsTheBuildsUpdaterByDefault)
{
    Device dev;
    RunResult r = dev.Sh("/bin/busybox flash_eraseall /dev/mtd4 >/dev/null 2>&1");
    EXPECT_NE(scenario::ReadFile(dev.Dir() + "/board.conf").find("\nupdater " + scenario::Updater() + "\n"),
              std::string::npos);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].Line(), "/bin/busybox flash_eraseall /dev/mtd4");
}

TEST(BoardTools, BoardRebootProgramEndsTheDevice)
{
    Device dev;
    // Had the shell survived the reboot, "still-up" would be in the output. The reason is compared
    // as a prefix because a process number follows it.
    RunResult r = dev.Sh("sleep 1; /tmp/reboot; echo still-up");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.down.rfind("reboot: /tmp/reboot by pid ", 0), 0u) << r.down;
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].Line(), "/tmp/reboot");
    // With the program switched off, the same path no longer ends the device, and the shell goes
    // on to its next command.
    dev.Conf("tmpreboot no");
    RunResult s = dev.Sh("sleep 0.1;/tmp/reboot;echo next");
    EXPECT_EQ(s.out, "next\n");
}

// The three calls give no file name, ask for get and put at once, and use an unknown option.
TEST(BoardTools, TftpRejectsWhatBusyboxRejects)
{
    Device dev;
    RunResult r = dev.Sh("tftp -g 127.0.0.1; echo $?; tftp -g -p -r a 127.0.0.1; echo $?; tftp -x 1; echo $?");
    EXPECT_EQ(r.out, "1\n1\n1\n");
}

// One script runs the nine tools twice in a single boot. Every rule allows one failure, so the
// first round uses it up and the second must succeed. Status 7 tells a requested failure from a
// tool's own error, which is 1 elsewhere in these tests.
TEST(BoardTools, EveryToolFailsOnRequest)
{
    struct Case {
        const char *tool;    // name in the fail rule
        const char *script;  // one run of the tool
    };
    const Case cases[] = {
        {"nandwrite_mboot", "/usr/sbin/nandwrite_mboot -g 0 -l 16 -m /data/f"},
        {"ubiupdatevol", "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 0 -s 16 /data/f"},
        {"mmcwrite", "mmcwrite /data/f 0x0 0x10 0x0 0x100"},
        {"loadtools", "loadtools /data/f CfgInfo"},
        {"flash_tool", "flash_tool w /data/f"},
        {"mt", "mt boardagent set smart stop"},
        {"pg_ctl", "pg_ctl stop -D /var/fs_disk/database -m fast"},
        {"busybox", "/bin/busybox true"},
        {"tftp", "tftp -g -r f -l /tmp/f 127.0.0.1"},
    };
    Device dev(scenario::Flash::blank);
    // Sixteen bytes match the lengths the commands ask for, such as -l 16, -s 16 and 0x10, so that
    // the second round does not come up short.
    dev.File("/data/f", std::string(16, 'f'));
    for (const Case &c : cases) {
        dev.Conf(std::string("tool ") + c.tool + " fail 1 status 7");
    }
    std::string script;
    for (const Case &c : cases) {
        script += std::string(c.script) + " >/dev/null 2>&1; echo $?;";
    }
    // The server offers /data, which is where the tftp case finds its file f. If it failed to
    // start, the && would skip the first tool and its own status would be printed in that tool's
    // place.
    RunResult r = dev.Sh("/.sim/bin/servers tftp /data && cd /tmp && " + script + script);
    // First round: each fails as told; second round: each does its job.
    EXPECT_EQ(r.out, "7\n7\n7\n7\n7\n7\n7\n7\n7\n0\n0\n0\n0\n0\n0\n0\n0\n0\n") << r.err;
    EXPECT_EQ(dev.Store("CfgInfo"), std::string(16, 'f'));
}
