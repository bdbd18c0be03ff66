// Work shared out among threads, for the commands that use more than one
// (preview's pictures, and render's phases when it has no set of threads of
// its own).
#ifndef VXL_VXL_THREADS_H
#define VXL_VXL_THREADS_H

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// Runs work(0) ... work(count - 1) on up to `threads` threads, this one
// among them, each taking the next index as it is free; where the system
// gives no more threads, on fewer, with the same result. The work of one
// index must not depend on any other's, and throws nothing.
template <typename Work>
void vxlShareOut(std::int64_t count, std::int64_t threads, Work work) {
    std::atomic<std::int64_t> next{0};
    const auto run = [&]() {
        for (std::int64_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    for (std::int64_t n = 1; n < threads && n < count; ++n) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same result
        }
    }
    run();
    for (std::thread& t : helpers)
        t.join();
}

#endif
