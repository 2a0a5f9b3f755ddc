// The worker thread start, the watch over it and failure recording, with
// test thread functions in place of the worker.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "acquire/update_download.h"
#include "base/update_log.h"
#include "run_state.h"
#include "test_util.h"
#include "update/update.h"
#include "update/update_watch.h"

namespace {

std::atomic<bool> g_bTailDone{false};
std::atomic<bool> g_bTailRelease{false};

void *FailWith7(void *)
{
    UPDATE_SetRate(10);
    UPDATE_SetFail(-7);
    return nullptr;
}

void *FailWithZero(void *)
{
    UPDATE_SetRate(40);
    UPDATE_SetFail(0);
    return nullptr;
}

void *ReachHundredThenTail(void *)
{
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    // The worker's last steps run after it has reported 100, for as long
    // as the test holds them.
    while (!g_bTailRelease) {
        usleep(1000);
    }
    g_bTailDone = true;
    return nullptr;
}

void *SetDone(void *)
{
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stUpdateStatus.UpdateRate = 0;
    g_stUpdateStatus.DoneFlag = 1;
    pthread_mutex_unlock(&g_stUpdateMutex);
    return nullptr;
}

TEST(Watch, EndsWithWorkerFailureCode)
{
    struct {
        UPDATE_THREAD_FN pfn;
        int iExpected;
    } const cases[] = {{FailWith7, -7}, {FailWithZero, -1}};
    for (const auto &c : cases) {
        ResetRunState();
        std::string out;
        int ret = 0;
        out = CaptureStdout([&] {
            ASSERT_EQ(UPDATE_StartThread(c.pfn, nullptr), 0);
            ret = UPDATE_Watch();
        });
        EXPECT_EQ(ret, c.iExpected);
        EXPECT_EQ(out, "Begin to start watch!\nerr:" + std::to_string(c.iExpected) + "!\n");
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
        EXPECT_EQ(UPDATE_WaitThreads(10), 0);
    }
}

TEST(Watch, FailureWithCodeZeroClearsRateAndDone)
{
    ResetRunState();
    g_stUpdateStatus = UPDATE_STATUS_S{0, 55, 1};
    UPDATE_SetFail(0);
    EXPECT_EQ(g_stUpdateStatus.ErrCode, -1);
    EXPECT_EQ(g_stUpdateStatus.UpdateRate, 0);
    EXPECT_EQ(g_stUpdateStatus.DoneFlag, 0);
}

// The watch polls at any moment: it must never see a code other than the one
// the worker gives up with.
TEST(Watch, FailureShowsOnlyTheWorkersCode)
{
    ResetRunState();
    std::atomic<bool> bStop{false};
    std::atomic<int> iOther{0};
    std::thread observer([&] {
        while (!bStop) {
            pthread_mutex_lock(&g_stUpdateMutex);
            int iCode = g_stUpdateStatus.ErrCode;
            pthread_mutex_unlock(&g_stUpdateMutex);
            if (iCode != 0 && iCode != -9) {
                iOther = iCode;
            }
        }
    });
    for (int i = 0; i < 2000 && iOther == 0; ++i) {
        pthread_mutex_lock(&g_stUpdateMutex);
        g_stUpdateStatus.ErrCode = 0;
        pthread_mutex_unlock(&g_stUpdateMutex);
        UPDATE_SetFail(-9);
    }
    bStop = true;
    observer.join();
    EXPECT_EQ(iOther, 0);
    EXPECT_EQ(g_stUpdateStatus.ErrCode, -9);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
}

void *PromptAtOnce(void *)
{
    UPDATE_PRINT("please confirm (y/n):");
    SetDone(nullptr);
    return nullptr;
}

// The worker's first words come after the watch's line, never into it, even
// when the worker is quick and the watch slow to start.
TEST(Watch, WorkerPrintsOnlyOnceTheWatchHasBegun)
{
    ResetRunState();
    std::string out = CaptureStdout([] {
        ASSERT_EQ(UPDATE_StartThread(PromptAtOnce, nullptr), 0);
        usleep(200 * 1000);
        EXPECT_EQ(UPDATE_Watch(), 0);
        EXPECT_EQ(UPDATE_WaitThreads(10), 0);
    });
    EXPECT_EQ(out, "Begin to start watch!\nplease confirm (y/n):");
}

TEST(Watch, EndsWithZeroOnDoneFlag)
{
    ResetRunState();
    ASSERT_EQ(UPDATE_StartThread(SetDone, nullptr), 0);
    EXPECT_EQ(UPDATE_Watch(), 0);
    EXPECT_EQ(UPDATE_WaitThreads(10), 0);
}

TEST(Watch, MainThreadWaitsForWorkerTailAfterHundred)
{
    ResetRunState();
    g_bTailDone = false;
    g_bTailRelease = false;
    ASSERT_EQ(UPDATE_StartThread(ReachHundredThenTail, nullptr), 0);
    EXPECT_EQ(UPDATE_Watch(), 0);
    // The watch ends at 100 with the worker still busy: only the wait that
    // follows it in the run keeps the worker's last steps from being cut.
    EXPECT_FALSE(g_bTailDone);
    EXPECT_EQ(UPDATE_WaitThreads(0), -1);
    // Released after more than one poll of the watch: the run's wait (a
    // whole watch limit) still holds, and ends with the worker.
    std::thread release([] {
        usleep(1500 * 1000);
        g_bTailRelease = true;
    });
    EXPECT_EQ(UPDATE_WaitThreads(UPDATE_WATCH_IDLE_MAX), 0);
    EXPECT_TRUE(g_bTailDone);
    release.join();
}

TEST(Watch, WaitGivesUpOnThreadThatDoesNotReturn)
{
    static std::atomic<bool> s_bRelease{false};
    auto pfnHold = [](void *) -> void * {
        while (!s_bRelease) {
            usleep(10 * 1000);
        }
        return nullptr;
    };
    ASSERT_EQ(UPDATE_StartThread(pfnHold, nullptr), 0);
    EXPECT_EQ(UPDATE_WaitThreads(1), -1);
    s_bRelease = true;
    EXPECT_EQ(UPDATE_WaitThreads(30), 0);
}

TEST(Watch, StartRefusesNoFunction)
{
    EXPECT_EQ(UPDATE_StartThread(nullptr, nullptr), -1);
    EXPECT_EQ(UPDATE_WaitThreads(0), 0);
}

} // namespace
