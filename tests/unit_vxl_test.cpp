// How vxl names its outputs and shows names, and how it writes them.
#include <gtest/gtest.h>

#include <unistd.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform.h"
#include "tests/scratch.h"
#if !defined(_WIN32)
#include "tests/shrink.h"
#endif
#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/vxl.h"
#include "vxl/workers.h"
#include "lib/read.h"

TEST(VxlNames, StemAndBaseName) {
    const std::string sep(1, VX_PATH_SEPARATOR);
    struct Case {
        std::string path, stem, base;
    };
    const Case cases[] = {
        {"CThead.vxl", "CThead", "CThead.vxl"},
        {"data/head.vxl", "data/head", "head.vxl"},
        {"head", "head", "head"},
        {"head.VXL", "head.VXL", "head.VXL"},
        {".vxl", ".vxl", ".vxl"},             // no stem to keep: the name stays whole
        {"dir/.vxl", "dir/.vxl", ".vxl"},
        {"a.vxl.vxl", "a.vxl", "a.vxl.vxl"},
        {"dir" + sep + "x.vxl", "dir" + sep + "x", "x.vxl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vxlStem(c.path), c.stem);
        EXPECT_EQ(vxlBaseName(c.path), c.base);
    }
}

// Names in check's reports: every byte recoverable, no line break or
// terminal escape passed through, no two names shown alike.
TEST(VxlNames, EscapedForTextAndJson) {
    struct Case {
        std::string name, text, json;
    };
    const Case cases[] = {
        {"plain.vxl", "plain.vxl", "\"plain.vxl\""},
        {"a\nb.vxl: ok", "a\\nb.vxl: ok", "\"a\\nb.vxl: ok\""},
        {"t\tr\r", "t\\tr\\r", "\"t\\tr\\r\""},
        {"back\\slash", "back\\\\slash", "\"back\\\\slash\""},
        {"\\x41", "\\\\x41", "\"\\\\x41\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("n\0l", 3), "n\\x00l", "\"n\\u0000l\""},
        {"\x1b[31mred", "\\x1B[31mred", "\"\\u001b[31mred\""},
        {"del\x7f", "del\\x7F", "\"del\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J", "\"\\u009b2J\""},  // C1 CSI
        {"\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\""},           // the first code point past C1
        {"\xff.vxl", "\\xFF.vxl", "\"\\udcff.vxl\""},
        {"\xfe.vxl", "\\xFE.vxl", "\"\\udcfe.vxl\""},
        {"cut\xc3", "cut\\xC3", "\"cut\\udcc3\""},
        {"\xc0\xaf", "\\xC0\\xAF", "\"\\udcc0\\udcaf\""},                 // overlong "/"
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\"\\udced\\udca0\\udc80\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // past U+10FFFF
        {"\xe2\x82", "\\xE2\\x82", "\"\\udce2\\udc82\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vxlEscapeName(c.name), c.text);
        EXPECT_EQ(vxlJsonName(c.name), c.json);
    }
}


// Runs of indices shared out over threads: each index done once, on a thread
// numbered below the count; the least failing index told, with every index
// below it done, whatever the threads and their timing.
TEST(VxlWorkers, RunsStopAtTheFirstFailure) {
    struct Case {
        std::int64_t count, run;
        std::vector<std::int64_t> failing;
        std::int64_t want;
    };
    const Case cases[] = {
        {0, 3, {}, -1},       {1, 1, {}, -1},        {50, 1, {}, -1},  {50, 7, {}, -1},
        {50, 1, {0}, 0},      {50, 4, {49}, 49},     {50, 1, {7, 30}, 7}, {50, 6, {30, 7, 44}, 7},
        {50, 100, {12}, 12},
    };
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 2u, 8u}) {
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE("count " + std::to_string(c.count) + ", run " + std::to_string(c.run) + ", threads " +
                             std::to_string(threads));
                std::vector<std::atomic<int>> done(static_cast<std::size_t>(c.count));
                std::atomic<bool> strayThread{false};
                const std::int64_t failed = vxlShareRuns(c.count, c.run, threads, [&](unsigned t, std::int64_t k) {
                    strayThread = strayThread || t >= threads;
                    ++done[static_cast<std::size_t>(k)];
                    if (std::find(c.failing.begin(), c.failing.end(), k) == c.failing.end())
                        return true;
                    // The least fails first, the others while they take longer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(k == c.want ? 1 : 4));
                    return false;
                });
                ASSERT_EQ(failed, c.want);
                EXPECT_FALSE(strayThread);
                const std::int64_t below = c.want < 0 ? c.count : c.want;
                for (std::int64_t k = 0; k < c.count; ++k) {
                    if (k <= below && (k < below || c.want >= 0))
                        ASSERT_EQ(done[static_cast<std::size_t>(k)], 1) << k;
                    else if (k / c.run == c.want / c.run)
                        ASSERT_EQ(done[static_cast<std::size_t>(k)], 0) << k << ": after the failure in its run";
                    else
                        ASSERT_LE(done[static_cast<std::size_t>(k)], 1) << k;
                }
            }
        }
    }
}

// An output is the target's old content until it is committed, and nothing
// beside it afterwards, whichever way it ends; made with no name where the
// system can, under a temporary one elsewhere.
TEST(VxlOutput, CommittedWholeOrNotAtAll) {
    struct Mode {
        const char* name;
        bool named;
        std::size_t namesWhileWritten;  // the target, and the temporary file if named
    };
    std::vector<Mode> modes = {{"named", true, 2}};
#if defined(__linux__)
    modes.push_back({"unnamed", false, 1});
#endif
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        vxUseNamedTemporaries(m.named);
        VxScratchFolder f;
        const std::string target = (f.path / "out.png").string();
        std::string reason;
        {
            std::FILE* old = std::fopen(target.c_str(), "wb");
            ASSERT_NE(old, nullptr);
            std::fputs("old", old);
            std::fclose(old);
        }
        {
            VxlOutputFile out;
            ASSERT_TRUE(out.open(target, &reason)) << reason;
            std::fputs("new", out.stream());
            std::fflush(out.stream());
            EXPECT_EQ(vxNamesIn(f.path.string()).size(), m.namesWhileWritten);
            // Dropped without a commit, as on any failure.
        }
        EXPECT_EQ(vxNamesIn(f.path.string()), std::vector<std::string>{"out.png"});
        std::string text(3, '\0');
        {
            std::FILE* in = std::fopen(target.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(std::fread(&text[0], 1, 3, in), 3u);
            std::fclose(in);
        }
        EXPECT_EQ(text, "old");

        ASSERT_TRUE(vxlWriteWhole(target, "fresh", 5, &reason)) << reason;
        EXPECT_EQ(vxNamesIn(f.path.string()), std::vector<std::string>{"out.png"});
        EXPECT_EQ(std::filesystem::file_size(target), 5u);

        // Without leave to replace, an existing target stays as it is.
        VxlOutputFile keep;
        ASSERT_TRUE(keep.open(target, &reason, false)) << reason;
        std::fputs("other", keep.stream());
        EXPECT_FALSE(keep.commit(&reason));
        EXPECT_TRUE(keep.refusedExisting());
        EXPECT_EQ(std::filesystem::file_size(target), 5u);
        EXPECT_EQ(vxNamesIn(f.path.string()), std::vector<std::string>{"out.png"});
        const std::string fresh = (f.path / "new.png").string();
        ASSERT_TRUE(keep.open(fresh, &reason, false)) << reason;
        std::fputs("first", keep.stream());
        EXPECT_TRUE(keep.commit(&reason)) << reason;
        EXPECT_EQ(std::filesystem::file_size(fresh), 5u);

        VxlOutputFile missing;
        EXPECT_FALSE(missing.open((f.path / "no" / "out.png").string(), &reason));
        EXPECT_EQ(reason, "cannot create: its folder does not exist");
    }
    vxUseNamedTemporaries(false);
}

#if !defined(_WIN32)
// A folder, a device, a FIFO or a socket where an output should go, or a
// link to one, is refused and left as it is; a link to a file, or one that
// points nowhere, is replaced by the output, its target untouched.
#if !defined(_WIN32)
// Outputs made on many threads at once under temporary names, as vxl import
// --all makes them: each arrives whole under its own name, none is left
// behind, and each has the permissions the umask gives a new file.
TEST(VxlOutput, ManyThreadsAtOnce) {
    vxUseNamedTemporaries(true);
    const mode_t before = umask(022);
    VxScratchFolder f;
    constexpr int THREADS = 8, EACH = 25;
    std::vector<std::thread> threads;
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&f, &failures, t] {
            for (int i = 0; i < EACH; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                std::string reason;
                if (!vxlWriteWhole((f.path / name).string(), name.data(), name.size(), &reason))
                    ++failures[static_cast<std::size_t>(t)];
            }
        });
    for (std::thread& t : threads)
        t.join();
    umask(before);
    vxUseNamedTemporaries(false);
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    const std::vector<std::string> names = vxNamesIn(f.path.string());
    EXPECT_EQ(names.size(), static_cast<std::size_t>(THREADS * EACH));
    for (const std::string& name : names) {
        struct stat st;
        ASSERT_EQ(stat((f.path / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), name.size()) << name;
    }
}
#endif

TEST(VxlOutput, RefusesWhatIsNoRegularFile) {
    VxScratchFolder f;
    const std::string dir = f.path.string() + "/";
    ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir + "folder");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir + "socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink("/dev/null", dir + "to-device");
    std::filesystem::create_symlink(dir + "fifo", dir + "to-fifo");
    std::filesystem::create_symlink(dir + "folder", dir + "to-folder");
    for (const char* name : {"fifo", "folder", "socket", "to-device", "to-fifo", "to-folder"}) {
        SCOPED_TRACE(name);
        const auto before = std::filesystem::symlink_status(dir + name).type();
        VxlOutputFile out;
        std::string reason;
        EXPECT_FALSE(out.open(dir + name, &reason));
        EXPECT_EQ(reason, "not a regular file");
        EXPECT_TRUE(out.refusedNotRegular());
        EXPECT_EQ(std::filesystem::symlink_status(dir + name).type(), before);
    }
    ::close(sock);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    vxWriteBytes(dir + "kept", "kept");
    std::filesystem::create_symlink(dir + "kept", dir + "to-file");
    std::filesystem::create_symlink(dir + "nowhere", dir + "dangling");
    for (const char* name : {"to-file", "dangling"}) {
        SCOPED_TRACE(name);
        std::string reason;
        ASSERT_TRUE(vxlWriteWhole(dir + name, "new", 3, &reason)) << reason;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + name)));
    }
    EXPECT_EQ(std::filesystem::file_size(dir + "kept"), 4u);
    EXPECT_FALSE(std::filesystem::exists(dir + "nowhere"));
}

// A signal that ends the process mid-write takes the output with it: an
// unnamed one has nothing to leave even under SIGKILL, a named one is
// removed by the handlers every run of vxl installs.
TEST(VxlOutputDeathTest, SignalLeavesNoTemporaryFile) {
    // Forked, not run again from the start: the child must write into this
    // very folder, whose name holds the parent's process id.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Mode {
        const char* name;
        bool named;
        std::vector<int> signals;
    };
    std::vector<Mode> modes = {
        {"named", true, {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU}}};
#if defined(__linux__)
    modes.push_back({"unnamed", false, {SIGINT, SIGTERM, SIGQUIT, SIGKILL}});
#endif
    for (const Mode& m : modes) {
        for (int signal : m.signals) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(signal));
            VxScratchFolder f;
            const std::string target = (f.path / "out.nhdr").string();
            EXPECT_EXIT(
                {
                    vxlGuardOutputs();
                    vxUseNamedTemporaries(m.named);
                    VxlOutputFile out;
                    std::string reason;
                    if (!out.open(target, &reason))
                        std::_Exit(3);
                    std::fputs("half", out.stream());
                    std::fflush(out.stream());
                    std::raise(signal);
                    std::_Exit(4);  // not reached: the signal ends the process
                },
                ::testing::KilledBySignal(signal), "");
            EXPECT_EQ(vxNamesIn(f.path.string()), std::vector<std::string>{});
        }
    }
}
#endif

#if !defined(_WIN32)
namespace {

// What is left of a stream the test wrote to.
std::string everything(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    return text;
}

}  // namespace

// The commands that read samples, on a file that another thread shrinks
// meanwhile: each ends whole or with its one error line and status, never by
// a signal. Each trial cuts the file a little later.
TEST(VxlShrunkDeathTest, CommandsEndWithTheirErrorLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    VxScratchFolder folder;
    const std::string path = folder / "large.vxl";
    const std::int64_t size = vxMakeSparseVoxelFile(path, 512, 512, 400);  // 200 MiB of holes
    const std::vector<std::vector<std::string>> commands = {{"check", path},
                                                            {"preview", path, folder / "p"},
                                                            {"render", path, folder / "r.png"},
                                                            {"view", path, folder / "v.html"}};
    struct Outcome {
        int status;
        std::string out, err;
    };
    const std::string endedEarly = "vxl: '" + path + "': the file ended early\n";
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_EXIT(
            {
                const int cut = vxReadWhileShrunk(
                    path, size, 12,
                    [&] {
                        std::vector<std::string> words = {"vxl"};
                        words.insert(words.end(), command.begin(), command.end());
                        std::vector<char*> argv;
                        for (std::string& w : words)
                            argv.push_back(&w[0]);
                        argv.push_back(nullptr);
                        std::FILE* out = std::tmpfile();
                        std::FILE* err = std::tmpfile();
                        if (out == nullptr || err == nullptr)
                            vxShrinkFailed("no scratch stream");
                        Outcome o{vxlRun(static_cast<int>(words.size()), argv.data(), out, err), "", ""};
                        o.out = everything(out);
                        o.err = everything(err);
                        std::fclose(out);
                        std::fclose(err);
                        return o;
                    },
                    [&](const Outcome& o) {
                        // Opened after the cut, the file breaks rule 3; opened before,
                        // it is read whole or ends early.
                        const bool fine =
                            o.status == VXL_EXIT_OK || (o.status == VXL_EXIT_TROUBLE && o.err == endedEarly) ||
                            (o.status == VXL_EXIT_FAILED && (o.out + o.err).find("rule 3: vxSize") != std::string::npos);
                        if (!fine)
                            vxShrinkFailed("status " + std::to_string(o.status) + ", out " + o.out + ", err " + o.err);
                    },
                    [](const Outcome& o) { return o.status == VXL_EXIT_TROUBLE; });
                if (cut == 0)
                    vxShrinkFailed("no trial cut the file while it was read");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
#endif
