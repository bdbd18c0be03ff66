// What every command that writes files does with its outputs, end to end:
// an output that is a device, a FIFO, a folder or a link to one is refused
// and left as it is; a signal, even SIGKILL, or a file size limit leaves the
// old outputs as they were and nothing beside them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::uint16_t ramp(int s, int r, int c) { return static_cast<std::uint16_t>(8 * ((s * 7 + r * 3 + c * 5) % 32)); }

// Three 64 x 64 slices of big-endian samples for import --raw.
void rawSlices(const VxTempDir& w) {
    fs::create_directory(w / "s");
    for (int k = 1; k <= 3; ++k) {
        std::string bytes;
        for (int i = 0; i < 64 * 64; ++i) {
            const int v = (i * 37 + k * 101) % 4096;
            bytes.push_back(static_cast<char>(v >> 8));
            bytes.push_back(static_cast<char>(v & 0xFF));
        }
        vxWriteFile(w / ("s/" + std::to_string(k)), bytes);
    }
}

void volume(const VxTempDir& w) { vxWriteFile(w / "v.vxl", vxVolumeFile(32, 32, 16, "", ramp)); }

// A command and the files it writes, the first of them named first.
struct Command {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;
    std::vector<std::string> outputs;
};

const Command commands[] = {
    {"import", rawSlices, {"import", "--raw", "s/%d", "out.vxl", "--size", "64", "64", "--force", "--quiet"}, {"out.vxl"}},
    {"render", volume, {"render", "v.vxl", "out.png", "--size", "64"}, {"out.png"}},
    {"view", volume, {"view", "v.vxl", "out.html", "--force", "--quiet"}, {"out.html"}},
    {"preview", volume, {"preview", "v.vxl", "out"},
     {"out-axial.png", "out-coronal.png", "out-sagittal.png", "out-mip.png", "out-sheet.png"}},
    {"sidecar", volume, {"sidecar", "v.vxl"}, {"v.nhdr", "v.mhd"}},
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

bool posixTools() { return !vxCli().windows && vxCli().runner.empty(); }

}  // namespace

// Each kind of file that is no regular file, where the command's first
// output goes: refused in one line with status 2, left as it was, and no
// other output written. --force (import's) changes nothing.
TEST(VxlOutputsCli, WhatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    if (vxCli().windows)
        GTEST_SKIP() << "FIFOs and links are POSIX";
    struct Kind {
        const char* name;
        bool (*make)(const std::string& path);
        fs::file_type type;  // of the path itself, before and after
    };
    const Kind kinds[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, fs::file_type::fifo},
        {"folder", [](const std::string& p) { return fs::create_directory(p); }, fs::file_type::directory},
        {"link to /dev/null",
         [](const std::string& p) {
             fs::create_symlink("/dev/null", p);
             return true;
         },
         fs::file_type::symlink},
        // The device node of /dev/full, as only root can make one.
        {"device", [](const std::string& p) { return geteuid() == 0 && mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; },
         fs::file_type::character},
    };
    for (const Command& c : commands) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.name);
            VxTempDir work;
            c.prepare(work);
            const std::string target = c.outputs[0];
            if (!k.make(work / target)) {
                ASSERT_STREQ(k.name, "device") << "cannot make the fixture";
                continue;  // not root
            }
            const std::vector<std::string> before = namesIn(work.path());
            const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path(), "", false, {}, 20);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(vxText(run.err), "vxl: '" + target + "': not a regular file\n");
            EXPECT_EQ(fs::symlink_status(work / target).type(), k.type);
            EXPECT_EQ(namesIn(work.path()), before);
        }
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Signalled at the last moment before an output gets its name, each command
// dies leaving the old outputs as they were and nothing beside them: the
// output is made with no name until then, and the handlers remove any
// temporary name a file system needs.
TEST(VxlOutputsCli, ASignalLeavesTheOldOutputsAndNothingElse) {
    const std::string shim = VXL_STOP_SHIM;
    if (!posixTools() || shim.empty())
        GTEST_SKIP() << "preloads a library into the Linux build's vxl";
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "a sanitized vxl takes no preloaded library";
#endif
    for (const Command& c : commands) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGKILL}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            VxTempDir work;
            c.prepare(work);
            for (const std::string& o : c.outputs)
                vxWriteFile(work / o, "old " + o);
            const std::vector<std::string> before = namesIn(work.path());
            const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path(),
                                        "export LD_PRELOAD='" + shim + "' VXL_STOP_SIGNAL=" + std::to_string(signal),
                                        false, {}, 20);
            EXPECT_EQ(run.status, -1) << run.err;  // killed
            EXPECT_EQ(namesIn(work.path()), before);
            for (const std::string& o : c.outputs)
                EXPECT_EQ(vxReadFile(work / o), "old " + o);
        }
    }
}

// Past a file size limit a write fails like any other: one line, status 2,
// the old outputs kept, nothing left; never the death by SIGXFSZ that the
// limit sends by default.
TEST(VxlOutputsCli, ASizeLimitIsAWriteError) {
    if (!posixTools())
        GTEST_SKIP() << "needs a POSIX file size limit on vxl alone";
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        VxTempDir work;
        c.prepare(work);
        for (const std::string& o : c.outputs)
            vxWriteFile(work / o, "old " + o);
        const std::vector<std::string> before = namesIn(work.path());
        // The limit on vxl alone, whose streams run into a pipe, which no
        // limit cuts.
        std::vector<std::string> args = {"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", vxCli().vxl};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VxRun run = vxRunTool("/bin/sh", args, work.path(), "", true,
                                    {" ", "", "| cat > ../" + fs::path(work.path()).filename().string() + ".both"}, 20);
        const std::string both = vxReadFile(work.path() + ".both");
        fs::remove(work.path() + ".both");
        EXPECT_EQ(run.status, 2) << both;
        EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 1) << both;
        EXPECT_EQ(both.rfind("vxl: '", 0), 0u) << both;
        EXPECT_NE(both.find("': cannot write: file too large\n"), std::string::npos) << both;
        EXPECT_EQ(namesIn(work.path()), before);
        for (const std::string& o : c.outputs)
            EXPECT_EQ(vxReadFile(work / o), "old " + o);
    }
}
