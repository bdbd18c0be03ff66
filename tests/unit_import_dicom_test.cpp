// The DICOM reader's slices decoded ahead on threads (vxl/import/dicom/ahead.h):
// whatever order the slices are asked for in, up, down, out of turn or
// again, and whatever the thread count and room ahead, each read gives that
// slice's bytes, or the reason its decoding failed, and no read waits for
// ever; a worker number is used by one thread at a time (each has a GDCM
// process of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vxl/import/dicom/ahead.h"

namespace {

constexpr std::int64_t kSlices = 40;
constexpr std::size_t kBytes = 64;

// Slice k's bytes: k and its index in each byte, so that a slice given for
// another is seen.
void fill(std::int64_t k, unsigned char* into) {
    for (std::size_t b = 0; b < kBytes; ++b)
        into[b] = static_cast<unsigned char>(k * 7 + b);
}

struct Order {
    const char* name;
    std::vector<std::int64_t> slices;
};

std::vector<std::int64_t> upFrom(std::int64_t first) {
    std::vector<std::int64_t> v;
    for (std::int64_t k = first; k < kSlices; ++k)
        v.push_back(k);
    return v;
}

std::vector<Order> orders() {
    std::vector<std::int64_t> down(kSlices), shuffled(kSlices);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    for (std::int64_t k = 0; k < kSlices; ++k)
        down[static_cast<std::size_t>(k)] = kSlices - 1 - k;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<std::int64_t> twice = upFrom(0);
    const std::vector<std::int64_t> again = upFrom(0);
    twice.insert(twice.end(), again.begin(), again.end());
    std::vector<std::int64_t> middleDown;
    for (std::int64_t k = 20; k >= 0; --k)
        middleDown.push_back(k);
    return {{"up", upFrom(0)},
            {"down", down},
            {"up twice", twice},
            {"from the middle down", middleDown},
            {"out of turn", {0, 1, 2, 3, 17, 18, 19, 4, 5, 39, 38, 37, 0, 1}},
            {"the same again", {0, 0, 1, 1, 2, 5, 5, 4}},
            {"shuffled", shuffled}};
}

TEST(DicomSlicesAhead, EachReadGivesItsSlice) {
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        for (const std::size_t budget : {kBytes, 3 * kBytes, 1000 * kBytes}) {
            for (const Order& order : orders()) {
                std::vector<std::atomic<bool>> busy(threads);
                std::atomic<bool> shared{false};
                VxlSlicesAhead ahead(kSlices, kBytes, threads, budget,
                                     [&](unsigned worker, std::int64_t k, void* into, std::string* why) {
                                         EXPECT_LT(worker, threads);
                                         if (worker >= threads)
                                             return false;
                                         if (k == 13) {
                                             *why = "slice 13 is broken";
                                             return false;
                                         }
                                         if (busy[worker].exchange(true))
                                             shared = true;
                                         fill(k, static_cast<unsigned char*>(into));
                                         busy[worker] = false;
                                         return true;
                                     });
                for (const std::int64_t k : order.slices) {
                    std::vector<unsigned char> got(kBytes, 0xee), want(kBytes);
                    fill(k, want.data());
                    std::string why;
                    const bool ok = ahead.read(k, got.data(), &why);
                    const std::string where = std::string(order.name) + ", " + std::to_string(threads) +
                                              " threads, room for " + std::to_string(budget / kBytes) +
                                              ", slice " + std::to_string(k);
                    if (k == 13) {
                        EXPECT_FALSE(ok) << where;
                        EXPECT_EQ(why, "slice 13 is broken") << where;
                    } else {
                        EXPECT_TRUE(ok) << where << ": " << why;
                        EXPECT_EQ(got, want) << where;
                    }
                }
                EXPECT_FALSE(shared) << "a worker number used by two threads at once";
            }
        }
    }
}

TEST(DicomSlicesAhead, HelpersDecodeWhileTheReaderWorks) {
    // A decode that takes a while, and a reader that works a while on each
    // slice: the helpers decode slices ahead of it.
    std::atomic<int> byHelpers{0};
    VxlSlicesAhead ahead(kSlices, kBytes, 4, 1 << 20, [&](unsigned worker, std::int64_t k, void* into, std::string*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fill(k, static_cast<unsigned char*>(into));
        if (worker > 0)
            ++byHelpers;
        return true;
    });
    std::vector<unsigned char> got(kBytes), want(kBytes);
    for (std::int64_t k = 0; k < kSlices; ++k) {
        std::string why;
        ASSERT_TRUE(ahead.read(k, got.data(), &why)) << why;
        fill(k, want.data());
        EXPECT_EQ(got, want) << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(byHelpers.load(), 0);
}

TEST(DicomSlicesAhead, RefusesASliceThatIsNotThere) {
    VxlSlicesAhead ahead(3, kBytes, 4, 1 << 20, [](unsigned, std::int64_t k, void* into, std::string*) {
        fill(k, static_cast<unsigned char*>(into));
        return true;
    });
    std::vector<unsigned char> got(kBytes);
    std::string why;
    EXPECT_FALSE(ahead.read(3, got.data(), &why));
    EXPECT_EQ(why, "no slice 3");
    EXPECT_FALSE(ahead.read(-1, got.data(), &why));
    EXPECT_TRUE(ahead.read(2, got.data(), &why)) << why;
}

}  // namespace
