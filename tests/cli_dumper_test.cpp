// vxldump end to end: on converter output and on hand-made files, checking
// the report on standard error, the comment on standard output, and the status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_expect.h"
#include "tests/cli_harness.h"
#include "tests/dump_report.h"
#include "tests/fixtures.h"

namespace {

VxRun dump(const VxTempDir& work, const std::vector<std::string>& args) {
    return vxRunTool(vxCli().dump, args, work.path());
}

}  // namespace

TEST(DumperCli, WrongArgumentCountPrintsUsageOnly) {
    const std::vector<std::vector<std::string>> cases = {{}, {"a.vxl", "b.vxl"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        VxTempDir work;
        const VxRun run = dump(work, args);
        const std::string err = vxText(run.err);
        const std::string program = vxProgramNameAfter(err, "usage: ", ' ');
        EXPECT_NE(program.find("vxldump"), std::string::npos) << err;
        EXPECT_EQ(err, "usage: " + program + " input_voxel_file\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
}

// A path that names no file, a directory, a FIFO or a device: one error
// line, no report. A directory opens on POSIX but has no byte size; on
// Windows it does not open.
TEST(DumperCli, InputThatIsNoFileIsOneErrorLine) {
    struct Case {
        const char* path;
        const char* what;
    };
    // A FIFO and a device are refused at once: neither waited on nor read.
    const Case cases[] = {{"none.vxl", "open error"},
                          {"folder.vxl", vxCli().windows ? "open error" : "stat error"},
                          {"fifo.vxl", "open error"},
                          {"zero.vxl", "open error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VxTempDir work;
        std::filesystem::create_directory(work / "folder.vxl");
        if (!vxCli().windows) {
            ASSERT_EQ(mkfifo((work / "fifo.vxl").c_str(), 0600), 0);
            std::filesystem::create_symlink("/dev/zero", work / "zero.vxl");
        } else if (std::string(c.path) != "none.vxl" && std::string(c.path) != "folder.vxl") {
            continue;
        }
        const VxRun run = vxRunTool(vxCli().dump, {c.path}, work.path(), "", false, {}, 120);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vxText(run.err), vxFileError(c.path, c.what));
        EXPECT_EQ(run.out, "");
    }
}

// The report of a real conversion, without and with a comment.
TEST(DumperCli, ShowsConverterOutput) {
    const std::vector<std::string> comments = {"", vxMixedComment()};
    for (const std::string& c : comments) {
        SCOPED_TRACE(std::to_string(c.size()) + "-byte comment");
        VxTempDir work;
        vxWriteTestSlices(work / "CThead");
        if (!c.empty())
            vxWriteFile(work / "massage.html", c);
        ASSERT_EQ(vxRunTool(vxCli().conv, {"CThead"}, work.path()).status, 0);

        const VxRun run = dump(work, {"CThead.vxl"});
        const std::string size = std::to_string(29491232 + c.size());
        const std::string offset = std::to_string(32 + c.size());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(vxText(run.err), "\nfile size = " + size + "\n\n"
                                   "typedef struct VOXELHEADER {\n"
                                   "  int vxType;      // int  4byte  4C5856\n"
                                   "  int vxSize;      // int  4byte  " + size + "\n"
                                   "  int vxOffByte;   // int  4byte  " + offset + "\n"
                                   "  int vxLatitude;  // int  4byte  256\n"
                                   "  int vxLongitude; // int  4byte  256\n"
                                   "  int vxAltitude;  // int  4byte  225\n"
                                   "  int vxBitCount;  // int  4byte  16\n"
                                   "  int vxSizeImage; // int  4byte  29491200\n"
                                   "} VOXELHEADER ;\n"
                                   "\n" + VX_TEST_RULE + VX_TEST_RULE + "\n");
        EXPECT_EQ(run.out, c);  // byte for byte: binary output on every platform
    }
}

struct HandMade {
    const char* name;
    std::vector<std::int32_t> fields;  // empty: `tail` is the whole file
    std::string tail;                  // bytes after the header
    std::string comment;               // expected on standard output
};

class DumperHandMade : public ::testing::TestWithParam<HandMade> {};

// Nothing is validated: every field is shown as it is, and the comment runs
// from byte 32 to vxOffByte but never past the end of the file.
TEST_P(DumperHandMade, ShowsFieldsAsTheyAre) {
    const HandMade& c = GetParam();
    const std::int32_t* f = c.fields.data();
    const std::string file = vxHeaderBytes(f) + c.tail;
    VxTempDir work;
    vxWriteFile(work / "in.vxl", file);
    const VxRun run = dump(work, {"in.vxl"});
    EXPECT_EQ(run.status, 0);
    const std::string expected = vxExpectedReport(static_cast<long long>(file.size()), f);
    const std::string err = vxText(run.err);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(run.out, c.comment);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DumperHandMade,
    ::testing::Values(
        HandMade{"header_only", {0x004C5856, 32, 32, 256, 256, 225, 16, 0}, "", ""},
        HandMade{"offset_beyond_end", {0x004C5856, 1000, 1000, 1, 1, 1, 16, 2}, "abc\r\ndef", "abc\r\ndef"},
        HandMade{"offset_inside", {0x004C5856, 0, 35, 0, 0, 0, 0, 0}, std::string("\0\x1A\xFFtail", 7),
                 std::string("\0\x1A\xFF", 3)},
        HandMade{"offset_31_shows_nothing", {0x004C5856, 0, 31, 0, 0, 0, 0, 0}, "xyz", ""},
        HandMade{"negative_fields", {-1, -2, -3, -256, INT32_MIN, -225, -16, INT32_MIN + 1}, "zz", ""},
        HandMade{"offset_int32_max", {0x12, INT32_MAX, INT32_MAX, 0, 0, 0, 0, 0}, "rest", "rest"},
        HandMade{"other_kind_tag", {0x7F454C46, 0, 33, 7, 8, 9, 10, 11}, "\n", "\n"}),
    [](const ::testing::TestParamInfo<HandMade>& info) { return std::string(info.param.name); });

// Both streams on one console (here one file): each is flushed before the
// other is written, so the comment stands between the two rules.
TEST(DumperCli, CommentStandsBetweenTheRulesOnOneStream) {
    const std::int32_t f[8] = {0x004C5856, 44, 44, 256, 256, 225, 16, 0};
    VxTempDir work;
    vxWriteFile(work / "in.vxl", vxHeaderBytes(f) + "<p>note</p>\n");
    const VxRun run = vxRunTool(vxCli().dump, {"in.vxl"}, work.path(), "", true);
    EXPECT_EQ(run.status, 0);
    std::string expected = vxExpectedReport(44, f);
    expected.insert(expected.size() - std::string(VX_TEST_RULE).size() - 1, "<p>note</p>\n");
    EXPECT_EQ(vxText(run.out), expected);
}

// A 32-bit process cannot hold a file over 4 GiB; its size must not be cut
// to 32 bits on the way (a 4 GiB + 40-byte file is not a 40-byte one).
TEST(DumperCli, FileTooLargeToHoldIsAnAllocationError) {
    if (!vxCli().windows)
        GTEST_SKIP() << "a 64-bit build would read the whole file";
    VxTempDir work;
    vxWriteFile(work / "huge.vxl", "");
    std::filesystem::resize_file(work / "huge.vxl", 4294967296ull + 40);  // sparse
    const VxRun run = dump(work, {"huge.vxl"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(vxText(run.err), "malloc error.\n");
    EXPECT_EQ(run.out, "");
}

// A file with no complete header cannot be shown: the read error, never a
// report of bytes that are not there.
TEST(DumperCli, FilesShorterThanAHeaderAreReadErrors) {
    const std::vector<std::size_t> sizes = {0, 1, 31};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        VxTempDir work;
        vxWriteFile(work / "short.vxl", std::string(size, 'V'));
        const VxRun run = dump(work, {"short.vxl"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vxText(run.err), vxFileError("short.vxl", "read error"));
        EXPECT_EQ(run.out, "");
    }
}

// The comment on standard output and the report on standard error are all
// the dumper delivers: when either stream does not take what is written to
// it, the run fails. A file with no comment has nothing to lose on standard
// output.
TEST(DumperCli, LostOutputIsAFailure) {
    struct Case {
        const char* name;
        std::size_t comment;  // bytes between header and samples
        VxStreams streams;
        const char* prelude;
        int status;
        bool stdoutError;     // "'stdout' write error." after the first rule
    };
    const Case cases[] = {
        {"stdout_on_a_full_device", 1000, {">/dev/full", "", ""}, "", 1, true},
        {"stdout_closed", 1000, {">&-", "", ""}, "", 1, true},
        {"stdout_pipe_closes_early", 1 << 20, {">&1", "", "| head -c 1 >/dev/null"}, "trap '' PIPE", 1, true},
        {"stderr_on_a_full_device", 1000, {"", "2>/dev/full", ""}, "", 1, false},
        {"stderr_closed", 1000, {"", "2>&-", ""}, "", 1, false},
        {"no_comment_stdout_on_a_full_device", 0, {">/dev/full", "", ""}, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // valgrind needs the standard error it would hand the tool: with it
        // closed, valgrind itself does not start.
        if (c.streams.err == "2>&-" && vxCli().runner.rfind("valgrind", 0) == 0)
            continue;
        const std::int32_t offset = static_cast<std::int32_t>(32 + c.comment);
        const std::int32_t f[8] = {0x004C5856, offset, offset, 0, 0, 0, 16, 0};
        VxTempDir work;
        vxWriteFile(work / "in.vxl", vxHeaderBytes(f) + std::string(c.comment, 'c'));
        const VxRun run = vxRunTool(vxCli().dump, {"in.vxl"}, work.path(), c.prelude, false, c.streams);
        EXPECT_EQ(run.status, c.status);
        if (c.streams.err.empty()) {
            std::string expected = vxExpectedReport(offset, f);
            if (c.stdoutError)
                expected = expected.substr(0, expected.size() - std::string(VX_TEST_RULE).size() - 1) +
                           "'stdout' write error.\n";
            EXPECT_EQ(vxText(run.err), expected);
        }
        if (c.streams.out.empty()) {
            EXPECT_EQ(run.out, std::string(c.comment, 'c'));
        }
    }
}
