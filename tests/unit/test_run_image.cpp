// Debug mode's choice of the single image.
#include <cstring>
#include <gtest/gtest.h>

#include "flash/update_board.h"
#include "test_util.h"
#include "update/update_cmdline.h"
#include "update/update_debug.h"

namespace {

TEST(DebugImage, FirstTargetByPriorityWins)
{
    struct {
        uint16_t usType;
        const char *pszName; // nullptr: no image
        int iSlot;
    } const cases[] = {
        {0x0001 | 0x0002 | 0x0040, "uImage", MTD_KERNEL},          // kernel before program
        {0x0002 | 0x0008, "program.img", MTD_PROGRAM},             // program before config
        {0x0020 | 0x0004, "activex.img", MTD_ACTIVEX},             // web plug-in before boot loader
        {0x0004 | 0x0100, "u-boot.bin", MTD_BOOTLOAD},             // boot loader before slave boot loader
        {0x0100 | 0x0200, "u-boot_slave.bin", MTD_SLAVE_BOOTLOAD}, // slave boot loader before slave kernel
        {0x0200 | 0x0400, "uImage_slave", MTD_SLAVE_KERNEL},
        {0x0400 | 0x0008, "program_slave.img", MTD_SLAVE_PROGRAM}, // config comes last
        {0x0008, "config.img", MTD_CONFIG},
        {0x0040 | 0x0010 | 0x0080 | 0x0800, nullptr, 0}, // no raw image for these
    };
    for (const auto &c : cases) {
        const UPDATE_IMAGE_S *pstImage = UPDATE_ChooseImage(c.usType);
        if (c.pszName == nullptr) {
            EXPECT_EQ(pstImage, nullptr) << c.usType;
            continue;
        }
        ASSERT_NE(pstImage, nullptr) << c.usType;
        EXPECT_STREQ(pstImage->pszName, c.pszName) << c.usType;
        EXPECT_EQ(pstImage->iSlot, c.iSlot) << c.usType;
    }
}

TEST(DebugImage, NoImageTargetOrMissingPartitionIsRefused)
{
    ASSERT_EQ(UPDATE_SelectBoardProfile(&g_pstBoardProfile), 0);
    UPDATE_PARA_S stPara {};
    for (uint16_t usType : {0x0040, 0x0800}) {
        stPara.UpdateType = usType;
        std::string out = CaptureStdout([&] { EXPECT_EQ(UPDATE_LoadImage(&stPara), -1); });
        EXPECT_EQ(out, "not support this type, please check you param!\n");
    }
}

} // namespace
