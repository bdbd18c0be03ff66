// vxl view end to end: each case is a command line in a prepared folder,
// with the status, errors and files it must give. A page that is written is
// reported with its size, which must be the file's. What the page shows is
// tested in a browser (tests/browser).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::uint16_t core(int s, int r, int c) {
    return static_cast<std::uint16_t>(s >= 1 && s <= 2 && r >= 1 && r <= 3 && c >= 2 && c <= 3 ? 248 : 64);
}
std::string coreVolume() { return vxVolumeFile(6, 5, 4, "<p>a comment</p>", core); }

struct ViewCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;  // after "view"
    int status;
    std::string page;  // the page written and reported on standard output, or none
    std::string err;
    std::vector<std::string> notMade;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }
std::string caseName(const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; }

void none(const VxTempDir&) {}
void oneVolume(const VxTempDir& w) { vxWriteFile(w / "v.vxl", coreVolume()); }
void withTransfer(const VxTempDir& w) {
    oneVolume(w);
    vxWriteFile(w / "t.tf", "# skin, then bone\n64 0.05 1 0.8 0.7\n\n200 0.8 1 1 1\n");
    vxWriteFile(w / "bad.tf", "64 0.05 1 0.8 0.7\n200 1.5 1 1 1\n");
}
const char OLD_PAGE[] = "an older page";
void withOldPage(const VxTempDir& w) {
    oneVolume(w);
    vxWriteFile(w / "v-view.html", OLD_PAGE);
}

std::string usage(const std::string& what) { return "vxl view: " + what + "\nTry 'vxl help view'.\n"; }

}  // namespace

const ViewCase viewCases[] = {
    {"default_output", oneVolume, {"v.vxl"}, 0, "v-view.html", "", {}},
    {"every_option", withTransfer,
     {"--mode", "volume", "v.vxl", "--tf", "t.tf", "--level", "50", "--azimuth", "-45.5", "--elevation", "90",
      "--quiet", "o.html"},
     0, "o.html", "", {"v-view.html"}},
    // The page can change every view, so --level and --tf go with any mode.
    {"level_and_tf_with_mip", withTransfer, {"v.vxl", "--mode", "mip", "--level", "90", "--tf", "t.tf"}, 0,
     "v-view.html", "", {}},
    {"replaces_with_force", withOldPage, {"v.vxl", "--force"}, 0, "v-view.html", "", {}},
    {"operand_after_dashes", none, {"--", "-v.vxl"}, 2, "", "vxl: '-v.vxl': no such file\n", {"-v-view.html"}},
    {"value_may_look_like_help", oneVolume, {"v.vxl", "--level", "-h"}, 2, "",
     usage("level '-h' is not a number from 0 to 248"), {"v-view.html"}},
    // Wrong usage: nothing is read or written.
    {"no_file", none, {}, 2, "", usage("no FILE given"), {}},
    {"too_many", oneVolume, {"v.vxl", "a.html", "b.html"}, 2, "", usage("too many arguments"), {"a.html"}},
    {"unknown_option", oneVolume, {"v.vxl", "--size", "512"}, 2, "", usage("unknown option '--size'"), {}},
    {"help_among_others", oneVolume, {"v.vxl", "--help"}, 2, "", usage("--help takes no other arguments"), {}},
    {"value_missing", oneVolume, {"v.vxl", "--azimuth"}, 2, "", usage("--azimuth needs a value"), {}},
    {"bad_mode", oneVolume, {"v.vxl", "--mode", "iso"}, 2, "", usage("mode 'iso' is not surface, volume or mip"), {}},
    {"level_too_high", oneVolume, {"v.vxl", "--level", "248.5"}, 2, "", usage("level '248.5' is not a number from 0 to 248"), {}},
    {"level_no_number", oneVolume, {"v.vxl", "--level", "bone"}, 2, "", usage("level 'bone' is not a number from 0 to 248"), {}},
    {"tf_empty", oneVolume, {"v.vxl", "--tf", ""}, 2, "", usage("--tf needs a file name"), {}},
    {"azimuth_no_number", oneVolume, {"v.vxl", "--azimuth", "north"}, 2, "", usage("azimuth 'north' is not a number of degrees"), {}},
    {"elevation_infinite", oneVolume, {"v.vxl", "--elevation", "inf"}, 2, "", usage("elevation 'inf' is not a number of degrees"), {}},
    // Files that cannot be shown, outputs that may not or cannot be written.
    {"missing_file", none, {"v.vxl"}, 2, "", "vxl: 'v.vxl': no such file\n", {"v-view.html"}},
    {"refuses_unsound",
     [](const VxTempDir& w) {
         std::string file = coreVolume();
         file[24] = 8;  // vxBitCount
         vxWriteFile(w / "v.vxl", file);
     },
     {"v.vxl"}, 1, "", "vxl: 'v.vxl': not a sound voxel file: rule 5: vxBitCount is 8, not 16\n", {"v-view.html"}},
    {"keeps_an_existing_page", withOldPage, {"v.vxl"}, 2, "",
     "vxl: 'v-view.html': exists; not replaced (--force replaces it)\n", {}},
    {"never_over_its_input", oneVolume, {"v.vxl", "v.vxl", "--force"}, 2, "",
     "vxl: 'v.vxl': is the input file; not written over\n", {}},
    {"never_over_a_link_to_its_input",
     [](const VxTempDir& w) {
         oneVolume(w);
         fs::create_hard_link(w / "v.vxl", w / "v-view.html");
     },
     {"v.vxl", "--force"}, 2, "", "vxl: 'v-view.html': is the input file; not written over\n", {}},
    {"into_missing_folder", oneVolume, {"v.vxl", "nodir/p.html"}, 2, "",
     "vxl: 'nodir/p.html': cannot create: its folder does not exist\n", {}},
    {"missing_transfer", oneVolume, {"v.vxl", "--tf", "t.tf"}, 2, "", "vxl: 't.tf': no such file\n", {"v-view.html"}},
    {"transfer_is_a_folder",
     [](const VxTempDir& w) {
         oneVolume(w);
         fs::create_directory(w / "t.tf");
     },
     {"v.vxl", "--tf", "t.tf"}, 2, "", "vxl: 't.tf': not a regular file\n", {"v-view.html"}},
    {"transfer_line_wrong", withTransfer, {"v.vxl", "--tf", "bad.tf"}, 2, "",
     "vxl: 'bad.tf': line 2: opacity '1.5' is not a number from 0 to 1\n", {"v-view.html"}},
};

// The report line of a page written: its name and size, and the parts of
// that size, which add up.
void expectReport(const std::string& out, const VxTempDir& work, const std::string& page) {
    const std::string text = vxText(out), lead = page + ": ";
    ASSERT_EQ(text.compare(0, lead.size(), lead), 0) << text;
    long long size = -1, html = -1, volume = -1, comment = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + lead.size(), "%lld bytes: the page %lld, the volume %lld, the comment %lld",
                          &size, &html, &volume, &comment),
              4)
        << text;
    EXPECT_EQ(text, lead + std::to_string(size) + " bytes: the page " + std::to_string(html) + ", the volume " +
                        std::to_string(volume) + ", the comment " + std::to_string(comment) + "\n");
    EXPECT_EQ(size, static_cast<long long>(fs::file_size(work / page)));
    EXPECT_EQ(html + volume + comment, size);
    EXPECT_GT(volume, 0);
}

class VxlView : public ::testing::TestWithParam<ViewCase> {};
TEST_P(VxlView, WritesOrRefuses) {
    const ViewCase& c = GetParam();
    VxTempDir work;
    c.prepare(work);
    const bool hadPage = vxExists(work / "v-view.html");
    const std::string pageBefore = hadPage ? vxReadFile(work / "v-view.html") : "";
    std::vector<std::string> args = {"view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VxRun run = vxRunTool(vxCli().vxl, args, work.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(vxText(run.err), c.err);
    if (c.page.empty()) {
        EXPECT_EQ(run.out, "");
        if (hadPage) {  // refused: what was there stays as it was
            EXPECT_EQ(vxReadFile(work / "v-view.html"), pageBefore);
        }
    } else {
        expectReport(run.out, work, c.page);
        EXPECT_EQ(vxReadFile(work / c.page).compare(0, 15, "<!DOCTYPE html>"), 0);
    }
    for (const std::string& f : c.notMade)
        EXPECT_FALSE(vxExists(work / f)) << f;
    // Nothing but the outputs named: no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name[0] != '.' && name.find(".tmp") == std::string::npos) << name;
    }
}
INSTANTIATE_TEST_SUITE_P(Lines, VxlView, ::testing::ValuesIn(viewCases), caseName);

// `vxl help view` and `vxl view --help` say the same, from the usage line.
TEST(VxlViewCli, HasItsHelp) {
    VxTempDir work;
    const VxRun viaHelp = vxRunTool(vxCli().vxl, {"help", "view"}, work.path());
    const VxRun viaOption = vxRunTool(vxCli().vxl, {"view", "--help"}, work.path());
    const std::string start = "usage: vxl view FILE [OUTPUT.html] [options]\n";
    EXPECT_EQ(viaHelp.status, 0);
    EXPECT_EQ(vxText(viaHelp.out).compare(0, start.size(), start), 0) << viaHelp.out;
    EXPECT_NE(viaHelp.out.find("--force"), std::string::npos);
    EXPECT_EQ(viaOption.out, viaHelp.out);
    EXPECT_EQ(viaHelp.err + viaOption.err, "");
}

// The file is streamed: a volume of 800 MB as bytes is made into a page in
// a fraction of that memory (vxl render, which holds it, runs out there).
TEST(VxlViewCliLinux, StreamsAVolumeLargerThanItsMemory) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    VxTempDir work;
    // 4096 x 2048 x 100, all zero: a 1.6 GB sparse file, 800 MB as bytes.
    vxWriteSparseVolume(work / "b.vxl", 4096, 2048, 100);
    const VxRun run = vxRunTool(vxCli().vxl, {"view", "b.vxl"}, work.path(), "ulimit -v 200000");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expectReport(run.out, work, "b-view.html");
}

// Progress only on a terminal (script(1) gives the run one), never with
// --quiet; every other case here checks that a file as standard error gets
// none.
TEST(VxlViewCliLinux, ProgressOnlyOnATerminal) {
    if (vxCli().windows || !vxCli().runner.empty() || std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script(1) and the tool run directly";
    VxTempDir work;
    // Slices of 65536 samples, the size of the blocks read.
    vxWriteFile(work / "v.vxl", vxVolumeFile(256, 256, 3, "", core));
    const std::string command = "'" + vxCli().vxl + "' view v.vxl";
    const VxRun shown = vxRunTool("script", {"-qec", command + " a.html", "/dev/null"}, work.path());
    EXPECT_EQ(shown.status, 0);
    const std::string last = "vxl view: slice 3 of 3";
    // Blanked out at the end; the terminal turns each line feed into CR LF.
    EXPECT_NE(shown.out.find("\rvxl view: slice 1 of 3\rvxl view: slice 2 of 3\r" + last + "\r" +
                             std::string(last.size(), ' ') + "\ra.html: "),
              std::string::npos)
        << shown.out;
    const VxRun quiet = vxRunTool("script", {"-qec", command + " --quiet b.html", "/dev/null"}, work.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("slice 1 of 3"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("b.html: "), std::string::npos) << quiet.out;
}
