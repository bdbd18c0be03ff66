// A large voxel file that another thread shrinks while it is being read,
// for the tests that reading then ends early, never the process (touching a
// map of a file past its new end raises SIGBUS). POSIX only. The reads run
// in a death test's child, so that a death fails the one test that saw it:
// what goes wrong there is told on stderr and ends the child with status 3.
#ifndef VXL_TESTS_SHRINK_H
#define VXL_TESTS_SHRINK_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// What a shrunk file is cut to: its header and a little more.
constexpr std::int64_t VX_SHRUNK_SIZE = 4096;

// Ends the death test's child, telling why.
[[noreturn]] inline void vxShrinkFailed(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

// A sound voxel file of `columns` x `rows` x `slices` samples of level 0 at
// `path`, sparse (a header and a hole), so that it costs no disk and is
// made again at once. Returns its length.
inline std::int64_t vxMakeSparseVoxelFile(const std::string& path, std::int32_t columns, std::int32_t rows,
                                          std::int32_t slices) {
    const std::int64_t image = std::int64_t{2} * columns * rows * slices;
    const std::int32_t fields[8] = {0x004C5856, static_cast<std::int32_t>(32 + image), 32, columns, rows, slices, 16,
                                    static_cast<std::int32_t>(image)};
    unsigned char header[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            header[4 * i + b] = static_cast<unsigned char>(static_cast<std::uint32_t>(fields[i]) >> (8 * b));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr)
        return 0;
    EXPECT_EQ(std::fwrite(header, 1, sizeof header, f), sizeof header);
    std::fclose(f);
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(32 + image)), 0);
    return 32 + image;
}

// Runs `read` (which reads the whole file at `path`) `trials` times, the
// file given back its `size` before each, while another thread cuts it to
// VX_SHRUNK_SIZE bytes: at once in the first trial, then a little later each
// time, the last about when an undisturbed read ends. Each trial's outcome
// goes to check(outcome), which calls vxShrinkFailed on a wrong one.
// Returns how many trials the cut came before the read was done, as far as
// `early(outcome)` tells.
template <typename Read, typename Check, typename Early>
int vxReadWhileShrunk(const std::string& path, std::int64_t size, int trials, Read read, Check check, Early early) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    check(read());  // undisturbed: how long a whole read takes
    const Clock::duration whole = Clock::now() - start;
    int cut = 0;
    for (int trial = 0; trial < trials; ++trial) {
        if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
            vxShrinkFailed("cannot give " + path + " its length back");
        const Clock::duration wait = whole * trial / trials;
        std::thread shrinker([&] {
            std::this_thread::sleep_for(wait);
            if (truncate(path.c_str(), VX_SHRUNK_SIZE) != 0)
                vxShrinkFailed("cannot shrink " + path);
        });
        const auto outcome = read();
        shrinker.join();
        check(outcome);
        cut += early(outcome) ? 1 : 0;
    }
    return cut;
}

#endif
