// The DICOM reader's slices decoded ahead on threads (vxl/import/dicom/ahead.h):
// whatever order the slices are asked for in, up, down, out of turn or
// again, and whatever the thread count and room ahead, each read gives that
// slice's bytes, or the reason its decoding failed, and no read waits for
// ever; a worker number is used by one thread at a time (each has a GDCM
// process of its own). And a gzipped DICOM file inflated, to a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/scratch.h"
#include "vxl/import/dicom/ahead.h"
#include "vxl/import/dicom/frames.h"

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

// ---- a gzipped DICOM file inflated (vxl/import/dicom/gunzip.cpp) ----

namespace {

std::string gzipped(const std::string& bytes) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // a gzip wrapper
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Gunzipped {
    bool made;
    std::string why, bytes;
};

Gunzipped gunzip(const std::string& file, std::int64_t most) {
    VxScratchFolder dir;
    const std::string path = dir / "f.gz";
    vxWriteBytes(path, file);
    const int fd = ::open(path.c_str(), O_RDONLY);
    Gunzipped g{false, "", ""};
    std::shared_ptr<VxlDicomInflated> inflated =
        vxlDicomGunzip(fd, static_cast<std::int64_t>(file.size()), &g.why, most);
    ::close(fd);
    g.made = inflated != nullptr;
    if (inflated != nullptr) {
        // Read again by its path, as the reader and the decoding processes do.
        const int again = ::open(inflated->path.c_str(), O_RDONLY);
        char buffer[4096];
        ssize_t n;
        while (again >= 0 && (n = ::read(again, buffer, sizeof buffer)) > 0)
            g.bytes.append(buffer, static_cast<std::size_t>(n));
        if (again >= 0)
            ::close(again);
    }
    return g;
}

}  // namespace

TEST(DicomGunzip, InflatesWholeUpToItsCapAndSaysWhy) {
    std::string dicom = std::string(128, '\0') + "DICM";
    for (int n = 0; dicom.size() < 300000; ++n)
        dicom += static_cast<char>(n * 131 % 251);
    const std::string whole = gzipped(dicom);
    const struct {
        const char* name;
        std::string file;
        std::int64_t most;
        bool made;
        std::string why;
    } cases[] = {
        {"whole", whole, VXL_DICOM_MOST_INFLATED, true, ""},
        {"exactly at the cap", whole, static_cast<std::int64_t>(dicom.size()), true, ""},
        {"over the cap", whole, 256 << 10, false, "inflates to more than 256 KiB, which is not read"},
        {"over an odd cap", whole, 100000, false, "inflates to more than 100000 bytes, which is not read"},
        {"no DICOM", gzipped(std::string(300000, 'x')), VXL_DICOM_MOST_INFLATED, false, ""},
        {"cut short", whole.substr(0, whole.size() / 2), VXL_DICOM_MOST_INFLATED, false,
         "cannot be inflated: its gzip stream is cut short or broken after "},
    };
    for (const auto& c : cases) {
        const Gunzipped g = gunzip(c.file, c.most);
        EXPECT_EQ(g.made, c.made) << c.name;
        EXPECT_EQ(g.why.substr(0, c.why.size()), c.why) << c.name << ": " << g.why;
        EXPECT_EQ(g.why.empty(), c.why.empty()) << c.name << ": " << g.why;
        if (c.made) {
            EXPECT_TRUE(g.bytes == dicom) << c.name;
        }
    }
}
