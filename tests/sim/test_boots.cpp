// Boots that follow each other on one board, and power cuts from outside.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "scenario.h"
#include "wait_for.h"

using scenario::Device;
using scenario::RunResult;

TEST(DeviceBoots, RebootKeepsFlashRuntimeAndTheLog)
{
    Device dev(scenario::Flash::blank);
    // A fresh board has its log directory, as a field board does.
    RunResult first = dev.Sh("echo 'update all success!' >> /var/log/update.log;"
                             "echo record > /var/runtime/log/update_record.log; echo scratch > /tmp/scratch;"
                             "head -c 2048 /dev/zero | tr '\\0' K > /tmp/page; dd if=/tmp/page of=/dev/mtd4 bs=2048 2>/dev/null;"
                             "kill -TERM 1; exec sleep 60");
    EXPECT_EQ(first.status, 126);
    EXPECT_EQ(first.down.rfind("reboot: signal 15 from pid ", 0), 0u) << first.down;
    EXPECT_EQ(first.Kept("/var/log/update.log"), "update all success!\n");
    EXPECT_EQ(dev.Runtime("log/update_record.log"), "record\n");

    RunResult second = dev.Sh("cat /var/runtime/log/update_record.log; head -c 4 /dev/mtd4; echo;"
                              "test -e /tmp/scratch || echo tmp-is-fresh; test -e /var/log/update.log || echo log-is-fresh");
    EXPECT_EQ(second.out, "record\nKKKK\ntmp-is-fresh\nlog-is-fresh\n");
    std::vector<std::string> boots = dev.Boots();
    ASSERT_EQ(boots.size(), 4u);
    EXPECT_EQ(boots[2], "boot 2: start");
    EXPECT_EQ(boots[3], "boot 2: exit 0");
    EXPECT_FALSE(second.HasKept("/var/log/update.log"));  // kept files are per boot
}

TEST(DeviceBoots, PowerCutMidWriteLeavesWrittenPagesAndErasedRest)
{
    Device dev(scenario::Flash::blank);
    // A 16-byte pattern, so that every 2 KiB page looks the same, page by
    // page through a pipe that delivers 200 pages and then holds: the cut
    // comes with the write certainly under way, however fast the machine.
    constexpr size_t kPages = 200;
    dev.Start({"/bin/sh", "-c",
               "mkfifo /tmp/feed; (yes ABCDEFGHIJKLMNO | head -c " + std::to_string(kPages * 2048) +
                   "; exec sleep 600) > /tmp/feed & "
                   "exec dd if=/tmp/feed of=/dev/mtd5 bs=2048 iflag=fullblock 2>/dev/null"});
    const std::string log = dev.Dir() + "/log/flash.log";
    auto written = [&] {
        const std::string text = scenario::ReadFile(log);
        size_t n = 0;
        for (size_t at = text.find(" mtd5 write "); at != std::string::npos; at = text.find(" mtd5 write ", at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return written() >= kPages; }, 30000)) << written() << " pages written";
    RunResult r = dev.PowerCut();
    EXPECT_EQ(r.down, "power cut");
    size_t pages = r.FlashOf(5, "write").size();
    ASSERT_EQ(pages, kPages);
    std::string page;
    for (int i = 0; i < 128; ++i) {
        page += "ABCDEFGHIJKLMNO\n";
    }
    EXPECT_EQ(dev.ReadFlash(5, 0, 2048), page);
    EXPECT_EQ(dev.ReadFlash(5, (pages - 1) * 2048, 2048), page);
    EXPECT_EQ(dev.ReadFlash(5, pages * 2048, 4096), std::string(4096, '\xff'));
    EXPECT_EQ(dev.Boots().back(), "boot 1: power cut");

    RunResult next = dev.Sh("head -c 16 /dev/mtd5");
    EXPECT_EQ(next.out, "ABCDEFGHIJKLMNO\n");
    EXPECT_EQ(dev.Boots().back(), "boot 2: exit 0");
}

TEST(DeviceBoots, FastClockForLongTimers)
{
    Device dev;
    scenario::RunOptions opt;
    opt.timeout = 20;
    opt.clockSpeed = 100;
    RunResult r = dev.Sh("sleep 60; echo slept", opt);  // a minute of device time
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "slept\n");
}
