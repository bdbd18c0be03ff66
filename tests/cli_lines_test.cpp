// What vxl's commands say on their two streams, across commands: error and
// warning lines that no name or quoted input can split or turn into terminal
// escapes; a report that did not reach standard output, which leaves every
// OUTPUT as it was; and a progress line that leaves the terminal clean.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::uint16_t level(int, int, int) { return 200; }
void oneVolume(const VxTempDir& w) { vxWriteFile(w / "v.vxl", vxVolumeFile(3, 2, 2, "", level)); }
// Two raw slices of 2 x 2 big-endian samples in s/.
void twoSlices(const VxTempDir& w) {
    fs::create_directory(w / "s");
    vxWriteFile(w / "s/1", std::string(8, '\0'));
    vxWriteFile(w / "s/2", std::string(8, '\1'));
}

std::string usage(const std::string& command, const std::string& what) {
    return "vxl " + command + ": " + what + "\nTry 'vxl help " + command + "'.\n";
}

struct LineCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;
    std::string err;  // all of standard error; status 2 in every case
    bool posixNames;  // the name reaches the file system, which on Windows refuses it otherwise
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
std::string caseName(const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; }

}  // namespace

// Line breaks, ESC, BEL and backslashes in names, patterns, options and a
// file's content are escaped as `check` escapes names, in every command's
// error lines: each failure stays one line, and nothing reaches the terminal
// as a control character.
const LineCase lineCases[] = {
    {"render_output_with_a_line_break", oneVolume, {"render", "v.vxl", "no\ndir/p.png"},
     "vxl: 'no\\ndir/p.png': cannot create: its folder does not exist\n", true},
    {"preview_prefix_with_an_escape", oneVolume, {"preview", "v.vxl", "x\x1b[2J/p"},
     "vxl: 'x\\x1B[2J/p-axial.png': cannot create: its folder does not exist\n", true},
    {"import_output_with_a_line_break",
     [](const VxTempDir& w) {
         twoSlices(w);
         vxWriteFile(w / "o\nx.vxl", "precious");
     },
     {"import", "--raw", "s/%d", "o\nx.vxl", "--size", "2", "2"},
     "vxl: 'o\\nx.vxl': exists; not replaced (--force replaces it)\n", true},
    {"raw_pattern_with_a_line_break", twoSlices, {"import", "--raw", "a\nb/%d", "o.vxl", "--size", "2", "2"},
     "vxl: 'a\\nb/1': no such file\n", false},
    {"dicom_folder_with_a_line_break", [](const VxTempDir& w) { fs::create_directory(w / "d\nx"); },
     {"import", "d\nx"}, "vxl: 'd\\nx': an empty folder: no DICOM files in it\n", true},
    {"transfer_content_with_terminal_escapes",
     [](const VxTempDir& w) {
         oneVolume(w);
         vxWriteFile(w / "tf", "10\x1b]0;pwned\x07 0 0 0 0\n");
     },
     {"render", "v.vxl", "--mode", "volume", "--tf", "tf"},
     "vxl: 'tf': line 1: level '10\\x1B]0;pwned\\x07' is not a number from 0 to 248\n", false},
    {"transfer_name_with_a_bell", oneVolume, {"render", "v.vxl", "--mode", "volume", "--tf", "t\af\\"},
     "vxl: 't\\x07f\\\\': no such file\n", true},
    {"input_with_a_c1_control", [](const VxTempDir&) {}, {"sidecar", "a\xc2\x9b" "1m.vxl"},
     "vxl: 'a\\xC2\\x9B1m.vxl': no such file\n", true},
    {"usage_quotes_a_mode", oneVolume, {"render", "v.vxl", "--mode", "\x1b[31m"},
     usage("render", "mode '\\x1B[31m' is not surface, volume or mip"), false},
    {"usage_quotes_an_option", [](const VxTempDir&) {}, {"import", "--x\ny", "a"},
     usage("import", "unknown option '--x\\ny'"), false},
    {"no_such_command", [](const VxTempDir&) {}, {"\x1b]0;x\x07"},
     "vxl: no such command '\\x1B]0;x\\x07'\nTry 'vxl --help'.\n", false},
};

class VxlLines : public ::testing::TestWithParam<LineCase> {};
TEST_P(VxlLines, NamesAndInputAreEscaped) {
    const LineCase& c = GetParam();
    if (c.posixNames && vxCli().windows)
        GTEST_SKIP() << "Windows has no file names with control characters";
    VxTempDir work;
    c.prepare(work);
    const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(vxText(run.err), vxText(c.err));
}
INSTANTIATE_TEST_SUITE_P(Commands, VxlLines, ::testing::ValuesIn(lineCases), caseName);

// The report on standard output names each output as it is, but escaped as
// the error lines are where the name holds what could split its line or
// reach the terminal: one line an output, whatever its name holds.
TEST(VxlLinesCli, ReportsNameOutputsEscaped) {
    if (vxCli().windows)
        GTEST_SKIP() << "Windows has no file names with control characters";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string firstLine;  // of standard output
    };
    const Case cases[] = {
        {"render", {"render", "v.vxl", "a\nb.png", "--size", "2"}, "a\\nb.png"},
        {"preview", {"preview", "v.vxl", "x\x1b[2J"}, "x\\x1B[2J-axial.png"},
        {"sidecar", {"sidecar", "v\a.vxl"}, "v\\x07.nhdr"},
        {"backslash_kept", {"render", "v.vxl", "a\\b.png", "--size", "2"}, "a\\b.png\n"},
        {"import", {"import", "--raw", "s/%d", "o\tx.vxl", "--size", "2", "2", "--quiet"}, "o\\tx.vxl: "},
        {"view", {"view", "v.vxl", "p\n.html", "--quiet"}, "p\\n.html: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxTempDir work;
        oneVolume(work);
        twoSlices(work);
        vxWriteFile(work / "v\a.vxl", vxReadFile(work / "v.vxl"));
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.compare(0, c.firstLine.size(), c.firstLine), 0) << run.out;
        EXPECT_EQ(run.out.find_first_of("\a\t\x1b", 0), std::string::npos) << run.out;
    }
}

namespace {

struct Written {
    const char* command;
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // each holds "precious" before the run
};

}  // namespace

// Status 2 leaves every OUTPUT as it was, also when all that failed is the
// report on standard output (full or closed): the outputs are put in place
// only once their names have gone out.
TEST(VxlLinesCli, LostReportLeavesTheOutputsAsTheyWere) {
    const Written commands[] = {
        {"render", {"render", "v.vxl", "p.png", "--size", "4"}, {"p.png"}},
        {"view", {"view", "v.vxl", "p.html", "--force"}, {"p.html"}},
        {"preview", {"preview", "v.vxl"}, {"v-axial.png", "v-coronal.png", "v-sagittal.png", "v-mip.png", "v-sheet.png"}},
        {"sidecar", {"sidecar", "v.vxl"}, {"v.nhdr", "v.mhd"}},
        {"import", {"import", "--raw", "s/%d", "o.vxl", "--size", "2", "2", "--force"}, {"o.vxl"}},
    };
    const VxStreams lost[] = {{">/dev/full", "", ""}, {">&-", "", ""}};
    for (const Written& c : commands) {
        for (const VxStreams& streams : lost) {
            if (vxCli().windows && streams.out == ">/dev/full")
                continue;  // Windows has no full device
            SCOPED_TRACE(std::string(c.command) + " " + streams.out);
            VxTempDir work;
            oneVolume(work);
            twoSlices(work);
            for (const std::string& o : c.outputs)
                vxWriteFile(work / o, "precious");
            const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path(), "", false, streams);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(vxText(run.err), vxText("vxl: 'stdout': cannot write\n"));
            for (const std::string& o : c.outputs)
                EXPECT_EQ(vxReadFile(work / o), "precious") << o;
            // And no temporary file is left beside them.
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(work.path()))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names.size(), 2 + c.outputs.size());
        }
    }
}

// On a terminal, import's progress line is blanked out when the run ends,
// so that the report (or an error) stands on a clean line and no progress is
// left behind.
TEST(VxlLinesCliLinux, ProgressLineIsClearedAtTheEnd) {
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a terminal made by util-linux script around the tool itself";
    VxTempDir work;
    twoSlices(work);
    const std::string command = "'" + vxCli().vxl + "' import --raw 's/%d' o.vxl --size 2 2";
    const VxRun run = vxRunTool("script", {"-qec", command, "/dev/null"}, work.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string last = "vxl import: slice 2 of 2";
    // The terminal turns each line feed into CR LF.
    const std::string tail = last + "\r" + std::string(last.size(), ' ') + "\r" +
                             "o.vxl: 2 x 2 x 2, edge 1, window 0:257\r\n";
    ASSERT_GE(run.out.size(), tail.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
}

// Status 1 is more than check's: every command that refuses an unsound file
// with it is named where `vxl --help` tells the exit statuses.
TEST(VxlLinesCli, StatusOneIsToldForEveryCommandThatGivesIt) {
    VxTempDir work;
    std::string unsound = vxVolumeFile(3, 2, 2, "", level);
    unsound[24] = 8;  // vxBitCount
    vxWriteFile(work / "u.vxl", unsound);
    const VxRun help = vxRunTool(vxCli().vxl, {"--help"}, work.path());
    ASSERT_EQ(help.status, 0);
    const std::string text = vxText(help.out);
    const std::size_t at = text.find("exit status:");
    ASSERT_NE(at, std::string::npos) << text;
    std::string told = text.substr(at);
    for (char& c : told)
        c = c == '\n' || c == '\r' ? ' ' : c;
    const std::size_t one = told.find(" 1 "), two = told.find(" 2 ");
    ASSERT_TRUE(one != std::string::npos && two != std::string::npos && one < two) << told;
    const std::string statusOne = told.substr(one, two - one);
    for (const char* command : {"check", "preview", "sidecar", "render", "view"}) {
        SCOPED_TRACE(command);
        const VxRun run = vxRunTool(vxCli().vxl, {command, "u.vxl"}, work.path());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(statusOne.find(command), std::string::npos) << "status 1 is told as:" << statusOne;
    }
}
