// The in-place passes over the volume, on the edge values of each pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "converter/converter.h"
#include "lib/platform.h"

namespace {

// Slices lie end to end in vxVolume, so p counts samples within one slice. The reference lets
// tests both plant and read values; neither index is range-checked.
std::uint16_t& sample(int slicePosition, std::size_t p) {
    return vxVolume[static_cast<std::size_t>(slicePosition) * VX_SLICE_SAMPLES + p];
}

// vxVolume is shared by the whole program, so it is zeroed before each test. Checks on samples
// that a test did not set, such as the one just past the swapped slice, rely on this.
class VolumePass : public ::testing::Test {
protected:
    void SetUp() override { std::memset(vxVolume, 0, sizeof vxVolume); }
};

}  // namespace

TEST_F(VolumePass, SwapTurnsFileOrderIntoValues) {
    const unsigned char fileBytes[] = {0x12, 0x34, 0xFF, 0x00, 0x00, 0xFF};
    std::uint16_t* slice = &sample(4, 0);
    // The bytes are copied raw, as a read from a file would leave them; on a little-endian host
    // 0x12 0x34 reads as 0x3412 until the swap.
    std::memcpy(slice, fileBytes, sizeof fileBytes);
    // The last sample of the slice catches a loop that stops one short.
    std::memcpy(slice + VX_SLICE_SAMPLES - 1, "\xAB\xCD", 2);
    vxSwapSliceFromBigEndian(slice);
    EXPECT_EQ(slice[0], 0x1234);
    EXPECT_EQ(slice[1], 0xFF00);
    EXPECT_EQ(slice[2], 0x00FF);
    EXPECT_EQ(slice[VX_SLICE_SAMPLES - 1], 0xABCD);
    EXPECT_EQ(sample(5, 0), 0);  // nothing beyond the slice is touched
}

TEST_F(VolumePass, InterpolationAveragesNeighboursAndReductionFollows) {
    struct Case {
        int gap;  // k: fills slice position 2k + 1 from 2k and 2k + 2
        std::size_t position;
        // The middle is (below + above) / 2 rounded down: 4095 and 3125 give 3610. Reduction then
        // takes 3610 >> 7 = 28, times 8 = 224.
        std::uint16_t below, above, interpolated, reducedMiddle, reducedBelow, reducedAbove;
    };
    const Case cases[] = {
        {0, 0, 0, 255, 127, 0, 0, 8},  // reducing first would give 4 in the middle
        {0, 1, 128, 255, 191, 8, 8, 8},
        {5, 300, 65535, 65535, 65535, 248, 248, 248},  // the sum must not wrap
        {17, 65535, 65535, 1, 32768, 0, 248, 0},
        {60, 4242, 1, 2, 1, 0, 0, 0},
        {111, 65535, 4095, 3125, 3610, 224, 248, 192},  // the last gap
    };
    // The cases use different gaps or positions, so one run of each pass serves them all without
    // one case overwriting another.
    for (const Case& c : cases) {
        sample(2 * c.gap, c.position) = c.below;
        sample(2 * c.gap + 2, c.position) = c.above;
    }
    vxInterpolateSlices();
    // The averages must be checked here, because the reduction overwrites them in place.
    for (const Case& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap) + " position " + std::to_string(c.position));
        EXPECT_EQ(sample(2 * c.gap + 1, c.position), c.interpolated);
    }
    vxReduceIntensity();
    for (const Case& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap) + " position " + std::to_string(c.position));
        EXPECT_EQ(sample(2 * c.gap + 1, c.position), c.reducedMiddle);
        EXPECT_EQ(sample(2 * c.gap, c.position), c.reducedBelow);
        EXPECT_EQ(sample(2 * c.gap + 2, c.position), c.reducedAbove);
    }
}

// The expected value is ((value >> 7) & 31) * 8, so results are multiples of 8 from 0 to 248.
// Higher bits are dropped, not clamped: 4095 gives 248, but 4096 gives 0.
TEST_F(VolumePass, ReductionKeepsBitsSevenToEleven) {
    struct Case {
        int slicePosition;
        std::size_t position;
        std::uint16_t value, reduced;
    };
    const Case cases[] = {
        {0, 0, 127, 0},     {1, 1, 128, 8},       {100, 7, 3125, 192}, {223, 65534, 4095, 248},
        {224, 65535, 4096, 0}, {50, 2, 65535, 248}, {51, 3, 0x0F7F, 0xF0}, {2, 9, 0x1234, 0x20},
    };
    for (const Case& c : cases)
        sample(c.slicePosition, c.position) = c.value;
    vxReduceIntensity();
    for (const Case& c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value));
        EXPECT_EQ(sample(c.slicePosition, c.position), c.reduced);
    }
}

// The separator is added even after a directory that already ends in one, the number is not
// padded, and a 300-character directory must come through whole.
TEST(SlicePath, DirectorySeparatorAndNumberNeverCut) {
    const std::string sep(1, VX_PATH_SEPARATOR);
    const std::string longDir(300, 'd');
    struct Case {
        std::string dir;
        int number;
        std::string path;
    };
    const Case cases[] = {
        {"CThead", 1, "CThead" + sep + "CThead.1"},
        {"data/ct", 113, "data/ct" + sep + "CThead.113"},
        {"dir" + sep, 42, "dir" + sep + sep + "CThead.42"},
        {longDir, 100, longDir + sep + "CThead.100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxSlicePath(c.dir.c_str(), c.number), c.path);
}

// A comment that yields fewer bytes than announced ends the run; the bytes it
// did give are written and nothing is invented for the rest.
TEST(CommentCopyDeathTest, ShortCommentIsAReadError) {
    const std::string dir = ::testing::TempDir();
    const std::string commentPath = dir + "vx_short_comment.html";
    const std::string outPath = dir + "vx_short_comment.vxl";
    {
        std::FILE* f = std::fopen(commentPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
    }
    // The block runs in a child process, so the globals it sets do not reach later tests. Exit
    // code 2 means a file failed to open and 0 that the copy returned; only 1 with the exact
    // message passes.
    EXPECT_EXIT(
        {
            vxCommentFile = std::fopen(commentPath.c_str(), "rb");
            vxCommentLength = 20;
            std::FILE* out = std::fopen(outPath.c_str(), "wb");
            if (vxCommentFile == nullptr || out == nullptr)
                std::exit(2);
            vxCopyComment(out, outPath.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^'massage\\.html' read error\\.\n$");

    std::FILE* f = std::fopen(outPath.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 20 bytes announced, so output padded to that length would show up in the
    // comparison.
    char got[32];
    const std::size_t n = std::fread(got, 1, sizeof got, f);
    std::fclose(f);
    EXPECT_EQ(std::string(got, n), "0123456789");
    std::remove(commentPath.c_str());
    std::remove(outPath.c_str());
}
