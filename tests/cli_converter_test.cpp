// vxlconv end to end: the built binary on fixture directories, checking the
// output bytes, both streams byte for byte, and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli_expect.h"
#include "tests/cli_harness.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string& expectedNoComment() {
    static const std::string file = vxExpectedVoxelFile("");
    return file;
}

void expectVoxelFile(const std::string& path, const std::string& expected) {
    const std::string got = vxReadFile(path);
    EXPECT_EQ(got.size(), expected.size()) << path;
    EXPECT_EQ(vxFirstDifference(got, expected), -1) << path;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

VxRun convert(const VxTempDir& work, const std::vector<std::string>& args) {
    return vxRunTool(vxCli().conv, args, work.path());
}

}  // namespace

TEST(ConverterCli, WrongArgumentCountPrintsUsageOnly) {
    const std::vector<std::vector<std::string>> cases = {{}, {"a", "b", "c"}, {"a", "b", "c", "d"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        VxTempDir work;
        const VxRun run = convert(work, args);
        const std::string err = vxText(run.err);
        const std::string program = vxProgramNameAfter(err, "\nusage: ", ' ');
        EXPECT_NE(program.find("vxlconv"), std::string::npos) << err;
        EXPECT_EQ(err, vxConverterUsage(program));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(entries(work.path()).empty());
    }
}

TEST(ConverterCli, DefaultOutputIsOverwrittenWithTheWholeVolume) {
    VxTempDir work;
    vxWriteTestSlices(work / "CThead");
    // A longer file already there must be truncated, not patched.
    vxWriteFile(work / "CThead.vxl", std::string(29491232 + 5000, 'x'));
    const VxRun run = convert(work, {"CThead"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), vxRunStdout("CThead", vxNoCommentNotice()));
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "CThead.vxl", expectedNoComment());
}

struct CommentCase {
    const char* name;
    std::string comment;
};

class ConverterComment : public ::testing::TestWithParam<CommentCase> {};

TEST_P(ConverterComment, EmbedsTheCommentVerbatim) {
    const std::string& comment = GetParam().comment;
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "massage.html", comment);
    const VxRun run = convert(work, {"slices", "volume.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), vxRunStdout("slices", vxCommentNotice(static_cast<long long>(comment.size()))));
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "volume.vxl", vxExpectedVoxelFile(comment));
    EXPECT_FALSE(vxExists(work / "CThead.vxl"));
}

std::string mixedComment() {
    std::string s;
    for (int i = 0; i < 1000; ++i)
        s += static_cast<char>((i * 37 + 11) & 0xFF);
    s.replace(0, 8, std::string("<p>\r\n\0\x1A\xFF", 8));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Comments, ConverterComment,
    ::testing::Values(CommentCase{"empty", ""}, CommentCase{"one_byte", "C"},
                      CommentCase{"binary_1000_bytes", mixedComment()}),
    [](const ::testing::TestParamInfo<CommentCase>& info) { return std::string(info.param.name); });

TEST(ConverterCli, SliceLongerThanItsImageIsAccepted) {
    VxTempDir work;
    vxWriteTestSlices(work / "slices", 113, {{1, VX_TEST_SLICE_BYTES + 1}, {113, VX_TEST_SLICE_BYTES + 4096}});
    const VxRun run = convert(work, {"slices", "out.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "out.vxl", expectedNoComment());
}

struct SliceFault {
    const char* name;
    int count;                          // slices written
    std::map<int, std::size_t> resize;  // slice -> size in bytes
    int failing;                        // the slice named in the error
    const char* what;
};

class ConverterSliceFault : public ::testing::TestWithParam<SliceFault> {};

// The first slice that cannot be opened or read in full ends the run before
// any output exists; no later slice is looked at.
TEST_P(ConverterSliceFault, StopsAtTheFirstBadSlice) {
    const SliceFault& c = GetParam();
    VxTempDir work;
    vxWriteTestSlices(work / "slices", c.count, c.resize);
    const VxRun run = convert(work, {"slices"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(vxText(run.out), vxProgress("slices", c.failing));
    EXPECT_EQ(vxText(run.err), vxFileError(vxSlicePathOf("slices", c.failing), c.what));
    EXPECT_FALSE(vxExists(work / "CThead.vxl"));
}

INSTANTIATE_TEST_SUITE_P(
    Slices, ConverterSliceFault,
    ::testing::Values(SliceFault{"slice_113_missing", 112, {}, 113, "open error"},
                      SliceFault{"slice_1_missing", 0, {}, 1, "open error"},
                      SliceFault{"slice_7_one_byte_short", 113, {{7, VX_TEST_SLICE_BYTES - 1}}, 7, "read error"},
                      SliceFault{"slice_60_empty", 113, {{60, 0}}, 60, "read error"}),
    [](const ::testing::TestParamInfo<SliceFault>& info) { return std::string(info.param.name); });

TEST(ConverterCli, OutputInAMissingFolderFailsAfterAllPhases) {
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    const std::string out = std::string("no-such-dir") + vxCli().separator + "out.vxl";
    const VxRun run = convert(work, {"slices", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(vxText(run.out), vxRunStdout("slices", vxNoCommentNotice()));
    EXPECT_EQ(vxText(run.err), vxFileError(out, "open error"));
    EXPECT_FALSE(vxExists(work / "no-such-dir"));
}

// A slice path is never cut short: a long directory is used whole, both to
// open the slices and in every message.
TEST(ConverterCli, LongSlicePathsAreUsedWhole) {
    VxTempDir work;
    const std::string dir = std::string(150, 'a') + "/" + std::string(150, 'b');
    vxWriteTestSlices(work / dir);
    const std::string dirArg = std::string(150, 'a') + vxCli().separator + std::string(150, 'b');
    const VxRun run = convert(work, {dirArg, "out.vxl"});
    if (vxCli().windows && run.status != 0)
        GTEST_SKIP() << "this Windows runtime cannot open paths over 260 characters";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), vxRunStdout(dirArg, vxNoCommentNotice()));
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "out.vxl", expectedNoComment());
}

TEST(ConverterCli, LongMissingSlicePathIsReportedWhole) {
    VxTempDir work;
    const std::string dirArg = std::string(300, 'z');
    const VxRun run = convert(work, {dirArg});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(vxText(run.out), vxProgress(dirArg, 1));
    EXPECT_EQ(vxText(run.err), vxFileError(vxSlicePathOf(dirArg, 1), "open error"));
    EXPECT_TRUE(entries(work.path()).empty());
}

// vxSize = 29491232 + length must fit the header's signed 32-bit field.
TEST(ConverterCli, CommentTooLargeForTheHeaderFailsBeforeOutput) {
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "massage.html", "");
    fs::resize_file(work / "massage.html", 2147483647ull - 29491232ull + 1);  // sparse
    const VxRun run = convert(work, {"slices"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(vxText(run.out), vxProgress("slices", 113) + vxPhaseTexts());
    EXPECT_EQ(vxText(run.err), "'massage.html' is too large.\n");
    EXPECT_FALSE(vxExists(work / "CThead.vxl"));
}

// The cases below need Linux devices and limits.

TEST(ConverterCliLinux, FullDiskIsAWriteError) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs /dev/full";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    const VxRun run = convert(work, {"slices", "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, vxRunStdout("slices", vxNoCommentNotice()));
    EXPECT_EQ(run.err, vxFileError("/dev/full", "write error"));
}

// A file size limit that stops the output 33 bytes short: the write cut
// short by the system must not pass for success.
TEST(ConverterCliLinux, WriteCutShortByAFileSizeLimitIsAWriteError) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs a POSIX file size limit";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "massage.html", "C");
    const VxRun run = vxRunTool(vxCli().conv, {"slices", "out.vxl"}, work.path(),
                                "trap '' XFSZ; ulimit -f 57600");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, vxRunStdout("slices", vxCommentNotice(1)));
    EXPECT_EQ(run.err, vxFileError("out.vxl", "write error"));
    EXPECT_LE(fs::file_size(work / "out.vxl"), 29491200u);
}

// A comment file that announces more bytes than it gives (a sysfs attribute
// reports 4096 and yields a few): the bytes it gave stay, nothing is invented.
TEST(ConverterCliLinux, CommentComingUpShortIsAReadError) {
    const std::string source = "/sys/kernel/uevent_seqnum";
    std::error_code ec;
    if (vxCli().windows || !fs::is_regular_file(source, ec) || fs::file_size(source, ec) != 4096)
        GTEST_SKIP() << "needs a sysfs attribute that reports 4096 bytes";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    fs::create_symlink(source, work / "massage.html");
    const VxRun run = convert(work, {"slices", "out.vxl"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, vxRunStdout("slices", vxCommentNotice(4096)));
    EXPECT_EQ(run.err, "'massage.html' read error.\n");
    const std::string out = vxReadFile(work / "out.vxl");
    EXPECT_GT(out.size(), 32u);
    EXPECT_LT(out.size(), 32u + 4096u);
    EXPECT_EQ(out.find('\xFF', 32), std::string::npos);
}
