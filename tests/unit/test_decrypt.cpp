#include <gtest/gtest.h>

#include <cstring>

#include "package/update_decrypt.h"
#include "update_settings.h"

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

namespace {

// Offset of the last sample of a complete group, from the build's start
// value of the position state: 15 rotations by three bits.
uint32_t LastSampleOffset()
{
    unsigned state = UPDATE_SETTING_SAMPLE_POS_START;
    for (int k = 0; k < 15; k++) {
        state = ((state << 3) | (state >> 5)) & 0xFF;
    }
    return 15 * 17 + state % 17;
}

} // namespace

TEST(DecryptShare, OnlyALastSampleOnAnotherRangesSampleIsShared)
{
    const uint32_t last = LastSampleOffset();
    const uint32_t a = 5000;
    const uint32_t full = 2 * 272 + last; // ends right before its last sample
    struct {
        const char *what;
        uint32_t lenA, offB, lenB;
        bool shared;
    } const cases[] = {
        {"back to back, overhang 0: the next range's first sample", full, a + full, 1000, true},
        {"overhang 1", full - 1, a + full - 1, 1000, false},
        {"overhang 8", full - 8, a + full - 8, 1000, false},
        {"a gap of the overhang's length", full - 3, a + full, 1000, true},
        {"the next range only a few bytes: its sample is still written back", full, a + full, 5, true},
        {"the next range empty", full, a + full, 0, false},
        {"whole groups stay inside", 3 * 272, a + 3 * 272, 1000, false},
        {"no complete group", 255, a + 255, 1000, false},
        {"the other range before", full, a - 1000, 1000, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_SharesSample(a, c.lenA, c.offB, c.lenB), c.shared) << c.what;
    }
}
