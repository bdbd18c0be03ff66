// vxl render end to end: each case is a command line in a prepared folder,
// with the exact output, errors and status it must give and the files it
// must leave. The pictures' pixels are checked in-process (unit_render_test)
// and by an independent PNG reader (tests/interop/render_png.py).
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

// A 6 x 5 x 4 volume with a bright core, so every mode draws something.
std::uint16_t core(int s, int r, int c) { return static_cast<std::uint16_t>(s >= 1 && s <= 2 && r >= 1 && r <= 3 && c >= 2 && c <= 3 ? 248 : 64); }
std::string coreVolume() { return vxVolumeFile(6, 5, 4, "", core); }

struct RenderCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;  // after "render"
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> made;
    std::vector<std::string> not_made;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
std::string caseName(const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; }

void none(const VxTempDir&) {}
void oneVolume(const VxTempDir& w) { vxWriteFile(w / "v.vxl", coreVolume()); }
void withTransfer(const VxTempDir& w) {
    oneVolume(w);
    vxWriteFile(w / "t.tf", "# skin, then bone\n64 0.05 1 0.8 0.7\n\n200 0.8 1 1 1\n");
    vxWriteFile(w / "bad.tf", "64 0.05 1 0.8 0.7\n200 1.5 1 1 1\n");
}

std::string usage(const std::string& what) { return "vxl render: " + what + "\nTry 'vxl help render'.\n"; }

}  // namespace

const RenderCase renderCases[] = {
    {"default_output", oneVolume, {"v.vxl"}, 0, "v-render.png\n", "", {"v-render.png"}, {}},
    {"named_output", oneVolume, {"v.vxl", "p.png", "--size", "7x3"}, 0, "p.png\n", "", {"p.png"}, {"v-render.png"}},
    {"every_option", withTransfer,
     {"--mode", "volume", "v.vxl", "--tf", "t.tf", "--azimuth", "-45.5", "--elevation", "90", "--size", "9",
      "--threads", "3", "o.png"},
     0, "o.png\n", "", {"o.png"}, {}},
    {"mip_one_pixel", oneVolume, {"v.vxl", "m.png", "--mode", "mip", "--size", "1"}, 0, "m.png\n", "", {"m.png"}, {}},
    {"operand_after_dashes", none, {"--", "-v.vxl"}, 2, "", "vxl: '-v.vxl': no such file\n", {}, {"-v-render.png"}},
    {"value_may_look_like_help", oneVolume, {"v.vxl", "--size", "-h"}, 2, "",
     usage("size '-h' is not W or WxH, each from 1 to 16384"), {}, {"v-render.png"}},
    // Wrong usage: nothing is read or written.
    {"no_file", none, {}, 2, "", usage("no FILE given"), {}, {}},
    {"too_many", oneVolume, {"v.vxl", "a.png", "b.png"}, 2, "", usage("too many arguments"), {}, {"a.png"}},
    {"unknown_option", oneVolume, {"v.vxl", "--zoom", "2"}, 2, "", usage("unknown option '--zoom'"), {}, {}},
    {"help_among_others", oneVolume, {"v.vxl", "--help"}, 2, "", usage("--help takes no other arguments"), {}, {}},
    {"value_missing", oneVolume, {"v.vxl", "--mode"}, 2, "", usage("--mode needs a value"), {}, {}},
    {"bad_mode", oneVolume, {"v.vxl", "--mode", "iso"}, 2, "", usage("mode 'iso' is not surface, volume or mip"), {}, {}},
    {"level_too_high", oneVolume, {"v.vxl", "--level", "248.5"}, 2, "", usage("level '248.5' is not a number from 0 to 248"), {}, {}},
    {"level_negative", oneVolume, {"v.vxl", "--level", "-1"}, 2, "", usage("level '-1' is not a number from 0 to 248"), {}, {}},
    {"level_no_number", oneVolume, {"v.vxl", "--level", "bone"}, 2, "", usage("level 'bone' is not a number from 0 to 248"), {}, {}},
    {"level_not_for_mip", oneVolume, {"v.vxl", "--mode", "mip", "--level", "90"}, 2, "", usage("--level is for --mode surface"), {}, {}},
    {"tf_not_for_surface", withTransfer, {"v.vxl", "--tf", "t.tf"}, 2, "", usage("--tf is for --mode volume"), {}, {}},
    {"azimuth_no_number", oneVolume, {"v.vxl", "--azimuth", "north"}, 2, "", usage("azimuth 'north' is not a number of degrees"), {}, {}},
    {"elevation_infinite", oneVolume, {"v.vxl", "--elevation", "inf"}, 2, "", usage("elevation 'inf' is not a number of degrees"), {}, {}},
    {"size_zero", oneVolume, {"v.vxl", "--size", "0"}, 2, "", usage("size '0' is not W or WxH, each from 1 to 16384"), {}, {}},
    {"size_too_wide", oneVolume, {"v.vxl", "--size", "16385x2"}, 2, "", usage("size '16385x2' is not W or WxH, each from 1 to 16384"), {}, {}},
    {"size_half", oneVolume, {"v.vxl", "--size", "64x"}, 2, "", usage("size '64x' is not W or WxH, each from 1 to 16384"), {}, {}},
    {"size_three_sides", oneVolume, {"v.vxl", "--size", "2x2x2"}, 2, "", usage("size '2x2x2' is not W or WxH, each from 1 to 16384"), {}, {}},
    {"threads_zero", oneVolume, {"v.vxl", "--threads", "0"}, 2, "", usage("threads '0' is not a whole number from 1 to 1024"), {}, {}},
    {"threads_fraction", oneVolume, {"v.vxl", "--threads", "1.5"}, 2, "", usage("threads '1.5' is not a whole number from 1 to 1024"), {}, {}},
    {"threads_too_many", oneVolume, {"v.vxl", "--threads", "1025"}, 2, "", usage("threads '1025' is not a whole number from 1 to 1024"), {}, {}},
    // Files that cannot be rendered, outputs that cannot be written.
    {"missing_file", none, {"v.vxl"}, 2, "", "vxl: 'v.vxl': no such file\n", {}, {"v-render.png"}},
    {"refuses_unsound",
     [](const VxTempDir& w) {
         std::string file = coreVolume();
         file[24] = 8;  // vxBitCount
         vxWriteFile(w / "v.vxl", file);
     },
     {"v.vxl"}, 1, "", "vxl: 'v.vxl': not a sound voxel file: rule 5: vxBitCount is 8, not 16\n", {}, {"v-render.png"}},
    {"never_over_its_input", oneVolume, {"v.vxl", "v.vxl"}, 2, "", "vxl: 'v.vxl': is the input file; not written over\n", {}, {}},
    {"never_over_a_link_to_its_input",
     [](const VxTempDir& w) {
         oneVolume(w);
         fs::create_hard_link(w / "v.vxl", w / "v-render.png");
     },
     {"v.vxl"}, 2, "", "vxl: 'v-render.png': is the input file; not written over\n", {}, {}},
    {"into_missing_folder", oneVolume, {"v.vxl", "nodir/p.png"}, 2, "", "vxl: 'nodir/p.png': cannot create: its folder does not exist\n", {}, {}},
    {"missing_transfer", oneVolume, {"v.vxl", "--mode", "volume", "--tf", "t.tf"}, 2, "", "vxl: 't.tf': no such file\n", {}, {"v-render.png"}},
    {"transfer_is_a_folder",
     [](const VxTempDir& w) {
         oneVolume(w);
         fs::create_directory(w / "t.tf");
     },
     {"v.vxl", "--mode", "volume", "--tf", "t.tf"}, 2, "", "vxl: 't.tf': not a regular file\n", {}, {"v-render.png"}},
    {"transfer_line_wrong", withTransfer, {"v.vxl", "--mode", "volume", "--tf", "bad.tf"}, 2, "",
     "vxl: 'bad.tf': line 2: opacity '1.5' is not a number from 0 to 1\n", {}, {"v-render.png"}},
};

class VxlRender : public ::testing::TestWithParam<RenderCase> {};
TEST_P(VxlRender, WritesOrRefuses) {
    const RenderCase& c = GetParam();
    VxTempDir work;
    c.prepare(work);
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vxExpectRun(vxRunTool(vxCli().vxl, args, work.path()), c.status, c.out, c.err, work, c.made, c.not_made);
    // Nothing but the outputs named: no temporary file is left behind.
    // (The temporary is a hidden file on POSIX, NAME.tmp... on Windows.)
    for (const auto& entry : fs::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name[0] != '.' && name.find(".tmp") == std::string::npos) << name;
    }
}
INSTANTIATE_TEST_SUITE_P(Lines, VxlRender, ::testing::ValuesIn(renderCases), caseName);

// `vxl help render` and `vxl render --help` say the same, from the usage line.
TEST(VxlRenderCli, HasItsHelp) {
    VxTempDir work;
    const VxRun viaHelp = vxRunTool(vxCli().vxl, {"help", "render"}, work.path());
    const VxRun viaOption = vxRunTool(vxCli().vxl, {"render", "--help"}, work.path());
    const std::string start = "usage: vxl render FILE [OUTPUT.png] [options]\n";
    EXPECT_EQ(viaHelp.status, 0);
    EXPECT_EQ(vxText(viaHelp.out).compare(0, start.size(), start), 0) << viaHelp.out;
    EXPECT_NE(viaHelp.out.find("--threads N"), std::string::npos);
    EXPECT_EQ(viaOption.out, viaHelp.out);
    EXPECT_EQ(viaHelp.err + viaOption.err, "");
}

// The same bytes for one thread and for eight, in every mode.
TEST(VxlRenderCli, ThreadsGiveTheSameBytes) {
    for (const char* mode : {"surface", "volume", "mip"}) {
        SCOPED_TRACE(mode);
        VxTempDir work;
        // A ball of levels in 20 x 18 x 16, rendered at an angle.
        vxWriteFile(work / "b.vxl", vxVolumeFile(20, 18, 16, "", [](int s, int r, int c) {
                        const int d2 = (s - 8) * (s - 8) + (r - 9) * (r - 9) + (c - 10) * (c - 10);
                        return static_cast<std::uint16_t>(d2 < 36 ? 200 : (d2 < 49 ? 64 : 0));
                    }));
        for (const char* threads : {"1", "8"})
            ASSERT_EQ(vxRunTool(vxCli().vxl,
                                {"render", "b.vxl", std::string("t") + threads + ".png", "--mode", mode, "--size",
                                 "61x47", "--threads", threads},
                                work.path())
                          .status,
                      0);
        const std::string one = vxReadFile(work / "t1.png"), eight = vxReadFile(work / "t8.png");
        EXPECT_GT(one.size(), 8u);
        EXPECT_EQ(vxFirstDifference(one, eight), -1);
    }
}

// A sound volume too large for the memory the process may have: one line and
// status 2, never an abort, no picture.
TEST(VxlRenderCliLinux, BeyondMemoryIsOneLine) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    VxTempDir work;
    // 4096 x 2048 x 100, all zero: a 1.6 GB sparse file, 800 MB as bytes.
    vxWriteSparseVolume(work / "b.vxl", 4096, 2048, 100);
    const VxRun run = vxRunTool(vxCli().vxl, {"render", "b.vxl"}, work.path(), "ulimit -v 200000");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vxl render: out of memory\n");
    EXPECT_FALSE(vxExists(work / "b-render.png"));
}

// The picture is cast and written a band of rows at a time: a render holds
// its volume as bytes and one band, never the whole picture (an earlier
// render held it twice). A 32 MiB picture of a thin volume, under a limit of
// 40 MiB of address space for the whole process.
TEST(VxlRenderCliLinux, MemoryIsTheVolumeAndABand) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    VxTempDir work;
    vxWriteFile(work / "line.vxl", vxVolumeFile(1, 1, 64, "", [](int, int, int) { return std::uint16_t{200}; }));
    // One thread: a helper's stack would count against the limit too.
    const VxRun run = vxRunTool(vxCli().vxl, {"render", "line.vxl", "--mode", "mip", "--size", "8192x4096",
                                              "--threads", "1"},
                                work.path(), "ulimit -v 40960");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string png = vxReadFile(work / "line-render.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(12, 12), std::string("IHDR\0\0\x20\0\0\0\x10\0", 12));  // 8192 x 4096
}

// The transfer functions shipped under docs/ are known by name from any
// folder, each the same picture as its file; skin-bone (named by the
// README's --tf example) is the default, point for point.
TEST(VxlRenderCli, ShippedTransfersByNameAreTheirFiles) {
    VxTempDir work;
    vxWriteFile(work / "b.vxl", vxVolumeFile(20, 18, 16, "", [](int s, int r, int c) {
                    const int d2 = (s - 8) * (s - 8) + (r - 9) * (r - 9) + (c - 10) * (c - 10);
                    return static_cast<std::uint16_t>(d2 < 36 ? 200 : (d2 < 49 ? 64 : 0));
                }));
    const auto render = [&work](const std::string& png, const std::vector<std::string>& tf) {
        std::vector<std::string> args = {"render", "b.vxl", png, "--mode", "volume", "--size", "48x40"};
        args.insert(args.end(), tf.begin(), tf.end());
        const VxRun run = vxRunTool(vxCli().vxl, args, work.path());
        EXPECT_EQ(run.status, 0) << png << ": " << run.err;
        return vxReadFile(work / png);
    };
    const std::string byDefault = render("default.png", {});
    ASSERT_GT(byDefault.size(), 8u);
    for (const std::string name : {"skin-bone", "bone"}) {
        SCOPED_TRACE(name);
        const std::string shipped = vxReadFile(std::string(VXL_SOURCE_DIR) + "/docs/" + name + ".tf");
        ASSERT_FALSE(shipped.empty()) << "no docs/" << name << ".tf";
        vxWriteFile(work / (name + ".tf"), shipped);
        const std::string byName = render(name + "-name.png", {"--tf", name});
        EXPECT_TRUE(byName == render(name + "-file.png", {"--tf", name + ".tf"})) << "the name draws another picture";
        EXPECT_EQ(byName == byDefault, name == "skin-bone");
    }
    // A file named like a shipped one is reached by its path.
    vxWriteFile(work / "bone", "0 0 1 1 1\n");
    EXPECT_TRUE(render("dot-bone.png", {"--tf", "./bone"}) != render("bone-again.png", {"--tf", "bone"}));
}
