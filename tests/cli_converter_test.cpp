// vxlconv end to end: the built binary on fixture directories, checking the
// output bytes, both streams byte for byte, and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/vxlfile.h"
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

// A run that waits on what it should refuse ends by this bound with status
// 124 rather than hanging the suite.
constexpr int VX_HANG_SECONDS = 120;

VxRun convert(const VxTempDir& work, const std::vector<std::string>& args) {
    return vxRunTool(vxCli().conv, args, work.path(), "", false, {}, VX_HANG_SECONDS);
}

void makeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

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

    // The library writes the same volume and comment as the very same bytes.
    const std::string converted = vxReadFile(work / "volume.vxl");
    std::vector<std::uint16_t> samples(256 * 256 * 225);
    const std::size_t offset = 32 + comment.size();
    ASSERT_EQ(converted.size(), offset + 2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(converted[offset + 2 * i]) |
                                                static_cast<unsigned char>(converted[offset + 2 * i + 1]) << 8);
    ASSERT_EQ(vxlfile_write((work / "library.vxl").c_str(), 256, 256, 225, samples.data(), comment.data(),
                            comment.size(), 0),
              VXLFILE_OK);
    EXPECT_TRUE(vxReadFile(work / "library.vxl") == converted) << "the library wrote other bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Comments, ConverterComment,
    ::testing::Values(CommentCase{"empty", ""}, CommentCase{"one_byte", "C"},
                      CommentCase{"binary_1000_bytes", vxMixedComment()}),
    [](const ::testing::TestParamInfo<CommentCase>& info) { return std::string(info.param.name); });

TEST(ConverterCli, SliceLongerThanItsImageIsAccepted) {
    VxTempDir work;
    vxWriteTestSlices(work / "slices", 113, {{1, VX_TEST_SLICE_BYTES + 1}, {113, VX_TEST_SLICE_BYTES + 4096}});
    const VxRun run = convert(work, {"slices", "out.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "out.vxl", expectedNoComment());
}

// Damaged inputs and unusable outputs: each run ends with one clear outcome,
// never a crash or a silently wrong file. A failure before the output is
// opened leaves no output file.
struct FaultCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);   // slices are in "slices"
    std::vector<std::string> args;
    int status;
    std::string (*out)();                     // expected standard output
    std::string (*err)();                     // expected standard error
    const char* output;                       // a path that must not exist afterwards, or ""
    bool linuxOnly;
    bool needsNonRoot;
};

std::string sliceError(int slice, const char* what) {
    return vxFileError(vxSlicePathOf("slices", slice), what);
}

// Opening a directory for reading succeeds on POSIX (the read fails) and
// fails on Windows.
const char* directoryReadFailure() { return vxCli().windows ? "open error" : "read error"; }

const FaultCase faultCases[] = {
    {"slice_113_missing", [](const VxTempDir& w) { vxWriteTestSlices(w / "slices", 112); },
     {"slices"}, 1, [] { return vxProgress("slices", 113); },
     [] { return sliceError(113, "open error"); }, "CThead.vxl", false, false},
    {"slice_57_missing_in_the_middle",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::remove(w / "slices/CThead.57");
     },
     {"slices"}, 1, [] { return vxProgress("slices", 57); },
     [] { return sliceError(57, "open error"); }, "CThead.vxl", false, false},
    {"slice_7_one_byte_short",
     [](const VxTempDir& w) { vxWriteTestSlices(w / "slices", 113, {{7, VX_TEST_SLICE_BYTES - 1}}); },
     {"slices"}, 1, [] { return vxProgress("slices", 7); },
     [] { return sliceError(7, "read error"); }, "CThead.vxl", false, false},
    {"slice_60_empty", [](const VxTempDir& w) { vxWriteTestSlices(w / "slices", 113, {{60, 0}}); },
     {"slices"}, 1, [] { return vxProgress("slices", 60); },
     [] { return sliceError(60, "read error"); }, "CThead.vxl", false, false},
    {"slice_30_is_a_directory",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::remove(w / "slices/CThead.30");
         fs::create_directory(w / "slices/CThead.30");
     },
     {"slices"}, 1, [] { return vxProgress("slices", 30); },
     [] { return sliceError(30, directoryReadFailure()); }, "CThead.vxl", false, false},
    {"output_is_a_directory",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::create_directory(w / "outdir");
     },
     {"slices", "outdir"}, 1, [] { return vxRunStdout("slices", vxNoCommentNotice()); },
     [] { return vxFileError("outdir", "open error"); }, "", false, false},
    {"output_in_a_missing_folder", [](const VxTempDir& w) { vxWriteTestSlices(w / "slices"); },
     {"slices", "no-such-dir/out.vxl"}, 1, [] { return vxRunStdout("slices", vxNoCommentNotice()); },
     [] { return vxFileError("no-such-dir/out.vxl", "open error"); }, "no-such-dir", false, false},
    {"output_in_a_read_only_folder",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::create_directory(w / "ro");
         fs::permissions(w / "ro", fs::perms::owner_read | fs::perms::owner_exec);
     },
     {"slices", "ro/out.vxl"}, 1, [] { return vxRunStdout("slices", vxNoCommentNotice()); },
     [] { return vxFileError("ro/out.vxl", "open error"); }, "ro/out.vxl", true, true},
    // No regular file: never waited on, never read as samples, never written to.
    {"slice_40_is_a_fifo",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::remove(w / "slices/CThead.40");
         makeFifo(w / "slices/CThead.40");
     },
     {"slices"}, 1, [] { return vxProgress("slices", 40); },
     [] { return sliceError(40, "open error"); }, "CThead.vxl", true, false},
    {"slice_9_links_to_a_device",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         fs::remove(w / "slices/CThead.9");
         fs::create_symlink("/dev/zero", w / "slices/CThead.9");
     },
     {"slices"}, 1, [] { return vxProgress("slices", 9); },
     [] { return sliceError(9, "open error"); }, "CThead.vxl", true, false},
    {"output_is_a_fifo",
     [](const VxTempDir& w) {
         vxWriteTestSlices(w / "slices");
         makeFifo(w / "out.vxl");
     },
     {"slices", "out.vxl"}, 1, [] { return vxRunStdout("slices", vxNoCommentNotice()); },
     [] { return vxFileError("out.vxl", "open error"); }, "CThead.vxl", true, false},
    {"output_is_a_device", [](const VxTempDir& w) { vxWriteTestSlices(w / "slices"); },
     {"slices", "/dev/full"}, 1, [] { return vxRunStdout("slices", vxNoCommentNotice()); },
     [] { return vxFileError("/dev/full", "open error"); }, "CThead.vxl", true, false},
};

class ConverterFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ConverterFault, EndsWithOneErrorLine) {
    const FaultCase& c = GetParam();
    if (c.linuxOnly && vxCli().windows)
        GTEST_SKIP() << "needs Linux devices or permissions";
    if (c.needsNonRoot && geteuid() == 0)
        GTEST_SKIP() << "root may write into a read-only folder";
    VxTempDir work;
    c.prepare(work);
    const VxRun run = convert(work, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(vxText(run.out), c.out());
    EXPECT_EQ(vxText(run.err), c.err());
    if (*c.output != '\0') {
        EXPECT_FALSE(vxExists(work / c.output));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConverterFault, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A comment file that is there but cannot be embedded is reported on standard
// error, announced with 0 bytes, and the run goes on without it; only a
// comment that does not exist gets the not-found notice.
struct UnusableComment {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    const char* posixError;    // expected on standard error on POSIX
    const char* windowsError;  // and on Windows, or null where the case cannot be made there
    bool needsNonRoot;
};

const UnusableComment unusableComments[] = {
    // Opens on POSIX but has no byte size; on Windows it does not open.
    {"directory", [](const VxTempDir& w) { fs::create_directory(w / "massage.html"); },
     "'massage.html' stat error.\n", "'massage.html' open error.\n", false},
    // A link to itself exists as a name, yet cannot be opened, even by root.
    {"symlink_loop", [](const VxTempDir& w) { fs::create_symlink("massage.html", w / "massage.html"); },
     "'massage.html' open error.\n", nullptr, false},
    // Neither waited on nor read endlessly.
    {"fifo", [](const VxTempDir& w) { makeFifo(w / "massage.html"); }, "'massage.html' open error.\n", nullptr,
     false},
    {"link_to_a_device", [](const VxTempDir& w) { fs::create_symlink("/dev/zero", w / "massage.html"); },
     "'massage.html' open error.\n", nullptr, false},
    {"unreadable",
     [](const VxTempDir& w) {
         vxWriteFile(w / "massage.html", "secret");
         fs::permissions(w / "massage.html", fs::perms::none);
     },
     "'massage.html' open error.\n", nullptr, true},
};

class ConverterUnusableComment : public ::testing::TestWithParam<UnusableComment> {};

TEST_P(ConverterUnusableComment, IsReportedAndLeftOut) {
    const UnusableComment& c = GetParam();
    if (vxCli().windows && c.windowsError == nullptr)
        GTEST_SKIP() << "needs POSIX links or permissions";
    if (c.needsNonRoot && geteuid() == 0)
        GTEST_SKIP() << "root may read any file";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    c.prepare(work);
    const VxRun run = convert(work, {"slices", "out.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), vxRunStdout("slices", vxCommentNotice(0)));
    EXPECT_EQ(vxText(run.err), vxCli().windows ? c.windowsError : c.posixError);
    expectVoxelFile(work / "out.vxl", expectedNoComment());
}

INSTANTIATE_TEST_SUITE_P(Comments, ConverterUnusableComment, ::testing::ValuesIn(unusableComments),
                         [](const ::testing::TestParamInfo<UnusableComment>& info) {
                             return std::string(info.param.name);
                         });

// An output path that names the comment being embedded, however spelled,
// would truncate the comment before it is copied: the run stops before the
// output is opened, and the comment stays as it was.
TEST(ConverterCli, OutputThatIsTheCommentFileIsRefused) {
    struct Case {
        const char* output;
        void (*prepare)(const std::string& work);  // links beside the comment
        bool windowsOnly;
    };
    const auto none = [](const std::string&) {};
    const Case cases[] = {
        {"massage.html", none, false},
        {"./massage.html", none, false},
        {"../work/massage.html", none, false},
        {"soft.vxl", [](const std::string& w) { fs::create_symlink("massage.html", w + "/soft.vxl"); }, false},
        {"hard.vxl", [](const std::string& w) { fs::create_hard_link(w + "/massage.html", w + "/hard.vxl"); }, false},
        {"MASSAGE.HTML", none, true},
        {".\\massage.html", none, true},
    };
    const std::string comment = vxMixedComment();
    for (const Case& c : cases) {
        if (c.windowsOnly && !vxCli().windows)
            continue;
        SCOPED_TRACE(c.output);
        VxTempDir top;
        const std::string work = top / "work";
        vxWriteTestSlices(work + "/slices");
        vxWriteFile(work + "/massage.html", comment);
        c.prepare(work);
        const VxRun run = vxRunTool(vxCli().conv, {"slices", c.output}, work);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vxText(run.out), vxRunStdout("slices", vxCommentNotice(static_cast<long long>(comment.size()))));
        EXPECT_EQ(vxText(run.err), "'massage.html' is the output file.\n");
        EXPECT_EQ(vxReadFile(work + "/massage.html"), comment);
        EXPECT_FALSE(vxExists(work + "/CThead.vxl"));
    }
}

// An output that is one of the input slices, however spelled, would be
// written over the slice it was read from: the run stops when that slice is
// opened, before anything is written, and the slice stays as it was.
TEST(ConverterCli, OutputThatIsAnInputSliceIsRefused) {
    struct Case {
        const char* output;
        int slice;                                  // the slice it names
        void (*prepare)(const std::string& work);  // links to the slice
        bool windowsOnly;
    };
    const auto none = [](const std::string&) {};
    const Case cases[] = {
        {"slices/CThead.5", 5, none, false},
        {"./slices/CThead.1", 1, none, false},
        {"../work/slices/CThead.113", 113, none, false},
        {"soft.vxl", 5, [](const std::string& w) { fs::create_symlink("slices/CThead.5", w + "/soft.vxl"); }, false},
        {"hard.vxl", 5, [](const std::string& w) { fs::create_hard_link(w + "/slices/CThead.5", w + "/hard.vxl"); },
         false},
        {"SLICES\\CTHEAD.5", 5, none, true},
        {".\\slices\\CThead.5", 5, none, true},
    };
    for (const Case& c : cases) {
        if (c.windowsOnly && !vxCli().windows)
            continue;
        SCOPED_TRACE(c.output);
        VxTempDir top;
        const std::string work = top / "work";
        vxWriteTestSlices(work + "/slices");
        c.prepare(work);
        const VxRun run = vxRunTool(vxCli().conv, {"slices", c.output}, work);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vxText(run.out), vxProgress("slices", c.slice));
        EXPECT_EQ(vxText(run.err), vxFileError(vxSlicePathOf("slices", c.slice), "is the output file"));
        EXPECT_EQ(vxReadFile(work + "/slices/CThead." + std::to_string(c.slice)), vxTestSliceBytes(c.slice));
        EXPECT_FALSE(vxExists(work + "/CThead.vxl"));
    }
}

// An output that exists beside the slices but is none of them is written.
TEST(ConverterCli, OutputBesideTheSlicesIsWritten) {
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "slices/CThead.vxl", "old");
    const VxRun run = convert(work, {"slices", "slices/CThead.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectVoxelFile(work / "slices/CThead.vxl", expectedNoComment());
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

// vxSize = 29491232 + length must fit the header's signed 32-bit field, and
// the size is asked in 64 bits: 4 GiB + 1 must not pass for a 1-byte comment.
TEST(ConverterCli, CommentTooLargeForTheHeaderFailsBeforeOutput) {
    const unsigned long long sizes[] = {2147483647ull - 29491232ull + 1, 4294967296ull + 1};
    for (unsigned long long size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        VxTempDir work;
        vxWriteTestSlices(work / "slices");
        vxWriteFile(work / "massage.html", "");
        fs::resize_file(work / "massage.html", size);  // sparse
        const VxRun run = convert(work, {"slices"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vxText(run.out), vxProgress("slices", 113) + vxPhaseTexts());
        EXPECT_EQ(vxText(run.err), "'massage.html' is too large.\n");
        EXPECT_FALSE(vxExists(work / "CThead.vxl"));
    }
}

// A failed write leaves what was at the output path as it was, and no
// partial file beside it: a file size limit that stops the output 33 bytes
// short (whose signal must not end the run silently), and a full device
// behind a link.
TEST(ConverterCliLinux, FailedWriteKeepsTheOldOutput) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs a POSIX file size limit";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "massage.html", "C");
    vxWriteFile(work / "out.vxl", "old");
    const VxRun run = vxRunTool(vxCli().conv, {"slices", "out.vxl"}, work.path(), "ulimit -f 57600");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, vxRunStdout("slices", vxCommentNotice(1)));
    EXPECT_EQ(run.err, vxFileError("out.vxl", "write error"));
    EXPECT_EQ(vxReadFile(work / "out.vxl"), "old");
    std::vector<std::string> names = entries(work.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"massage.html", "out.vxl", "slices"}));
}

// An output that is a symbolic link is replaced by the voxel file; the file
// the link named is not written through.
TEST(ConverterCliLinux, OutputThatIsALinkIsReplacedNotWrittenThrough) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs POSIX links";
    VxTempDir work;
    vxWriteTestSlices(work / "slices");
    vxWriteFile(work / "kept.bin", "kept");
    fs::create_symlink("kept.bin", work / "out.vxl");
    const VxRun run = convert(work, {"slices", "out.vxl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::is_symlink(work / "out.vxl"));
    expectVoxelFile(work / "out.vxl", expectedNoComment());
    EXPECT_EQ(vxReadFile(work / "kept.bin"), "kept");
}

// A comment file that announces more bytes than it gives (a sysfs attribute
// reports 4096 and yields a few): a read error, and nothing is invented.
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
    // No output stands with invented bytes, nor with a comment cut short.
    EXPECT_FALSE(vxExists(work / "out.vxl"));
}
