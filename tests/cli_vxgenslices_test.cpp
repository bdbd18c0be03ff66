// vxgenslices end to end: its help, version and usage errors, and slices
// that hold, byte for byte, what the phantom says, whichever build (a Windows
// one under Wine too) wrote them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tools/phantom.h"

namespace fs = std::filesystem;

TEST(VxgenslicesCli, HelpVersionAndUsage) {
    const std::string help = "usage: vxgenslices DIR\n       vxgenslices --help | --version\n";
    const std::string tryHelp = "Try 'vxgenslices --help'.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart, err;
    };
    const Case cases[] = {
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"--version"}, 0, std::string("vxgenslices ") + VXL_EXPECTED_VERSION + "\n", ""},
        {{}, 2, "", "vxgenslices: no DIR given\n" + tryHelp},
        {{"d", "e"}, 2, "", "vxgenslices: too many arguments\n" + tryHelp},
        {{"d", "--help"}, 2, "", "vxgenslices: --help takes no other arguments\n" + tryHelp},
        {{"--version", "d"}, 2, "", "vxgenslices: --version takes no other arguments\n" + tryHelp},
        {{"-x", "d"}, 2, "", "vxgenslices: unknown option '-x'\n" + tryHelp},
        {{"missing"}, 1, "", "vxgenslices: 'missing/CThead.1': cannot create\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("vxgenslices" + line);
        VxTempDir work;
        fs::create_directory(work / "d");
        const VxRun run = vxRunTool(vxCli().gen, c.args, work.path());
        EXPECT_EQ(run.status, c.status);
        const std::string out = vxText(run.out);
        EXPECT_EQ(out.compare(0, c.outStart.size(), c.outStart), 0) << out;
        if (c.outStart.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(vxText(run.err), c.err);
        EXPECT_TRUE(fs::is_empty(work / "d"));
    }
}

// After "--" a folder may be called "-h". Every slice holds the phantom's
// samples, most significant byte first: a build whose arithmetic differs
// from this test's own shows here.
TEST(VxgenslicesCli, WritesThePhantomAfterDoubleDash) {
    VxTempDir work;
    fs::create_directory(work / "-h");
    const VxRun run = vxRunTool(vxCli().gen, {"--", "-h"}, work.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    for (int slice = 1; slice <= VX_PHANTOM_SLICES; ++slice) {
        const std::string bytes = vxReadFile(work / ("-h/CThead." + std::to_string(slice)));
        ASSERT_EQ(bytes.size(), std::size_t{2} * VX_PHANTOM_SIZE * VX_PHANTOM_SIZE) << slice;
        std::string want(bytes.size(), '\0');
        std::size_t at = 0;
        for (int row = 0; row < VX_PHANTOM_SIZE; ++row)
            for (int col = 0; col < VX_PHANTOM_SIZE; ++col) {
                const std::uint16_t v = vxPhantomSample(slice, row, col);
                want[at++] = static_cast<char>(v >> 8);
                want[at++] = static_cast<char>(v & 0xFF);
            }
        ASSERT_TRUE(bytes == want) << "slice " << slice << " differs from the phantom";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "-h"), fs::directory_iterator()), VX_PHANTOM_SLICES);
}
