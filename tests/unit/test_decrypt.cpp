/*
 * Checks how UPDATE_SplitProgram cuts a program into four consecutive parts. A table gives a
 * length and the four part lengths expected for it; the test follows the parts with a running
 * offset, so a gap or an overlap shows up.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "package/update_decrypt.h"

namespace {

struct SplitCase {
    const char *what;
    uint32_t length;
    uint32_t parts[4];
};

// Ten groups give two to each part, and the two left over go to the first two parts: 3 * 272 = 816
// against 544.
const SplitCase kSplits[] = {
    {"10 groups and 5 bytes: the first r parts one group longer", 10 * 272 + 5, {816, 816, 544, 544}},
    {"shorter than four groups: empty parts", 2 * 272 + 7, {272, 272, 0, 0}},
    {"less than a group: nothing to decrypt", 271, {0, 0, 0, 0}},
    {"whole groups, evenly", 8 * 272, {544, 544, 544, 544}},
};

} // namespace

TEST(DecryptSplit, PartsAreConsecutiveWholeGroupsAndTheTailBelongsToNone)
{
    for (const SplitCase &c : kSplits) {
        UPDATE_FILE_STRUCT_S program{};
        std::strcpy(program.szFileName, "program.img");
        program.ulFileLength = c.length;
        program.ulFileOffset = 4096 + 100;
        program.ulFlashOffset = 0x1234;
        UPDATE_FILE_STRUCT_S parts[4];
        UPDATE_SplitProgram(&program, parts);
        uint32_t offset = program.ulFileOffset;
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(parts[k].ulFileLength, c.parts[k]) << c.what << " part " << k;
            EXPECT_EQ(parts[k].ulFileOffset, offset) << c.what << " part " << k;
            EXPECT_STREQ(parts[k].szFileName, "program.img") << c.what;
            offset += parts[k].ulFileLength;
        }
        // Integer division drops the tail: 2725 / 272 * 272 = 2720.
        EXPECT_EQ(offset - program.ulFileOffset, c.length / 272 * 272) << c.what;
    }
}
