// The DICOM reader's decoding processes, below, and its slices decoded ahead on threads (vxl/import/dicom/ahead.h):
// whatever order the slices are asked for in, up, down, out of turn or
// again, and whatever the thread count and room ahead, each read gives that
// slice's bytes, or the reason its decoding failed, and no read waits for
// ever; a worker number is used by one thread at a time (each has a GDCM
// process of its own).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/scratch.h"
#include "vxl/import/dicom/ahead.h"
#include "vxl/import/dicom/decoder.h"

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

// The decoding processes (vxl/import/dicom/decoder.h), each fed a frame of
// one fragment whose first byte tells the test decoder what to do: fill
// the frame, abort as at a failed check, fault, or hang. Whatever becomes
// of a process, the decode ends in bounded time with one line naming the
// file that says whether the frame or something outside was to blame, and
// the process is reaped.
namespace {

constexpr std::int64_t kFrameBytes = 4 * 4 * 2;

bool testDecoder(const VxlCompressedFrame& frame, std::string* why) {
    switch (frame.fragments[0][0]) {
    case 'f': std::memset(frame.into, 7, frame.intoSize); return true;
    case 'e': *why = "the frame says no"; return false;
    case 'a': std::abort();
    case 's': raise(SIGSEGV); return false;
    default:
        for (;;)
            pause();
    }
}

// A process that is gone, reaped: no zombie is left to signal.
bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

struct DecoderCase {
    const char* name;
    char frame;          // what the test decoder does with it
    int signal;          // sent to the process before the decode, 0: none
    std::string reason;  // after the file's name; with PID and SENDER filled in
};

std::string filled(std::string text, pid_t pid) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"PID", std::to_string(pid)},
                                     {"SENDER", std::to_string(getpid())}}) {
        const std::size_t at = text.find(key);
        if (at != std::string::npos)
            text.replace(at, key.size(), value);
    }
    return text;
}

}  // namespace

TEST(DicomDecoders, EachEndIsToldApartAndTheProcessReaped) {
    VxScratchFolder scratch;
    const std::string stopped = "GDCM cannot decode it (it stopped at one of its internal checks: a broken file)";
    const DecoderCase cases[] = {
        {"an error of the frame's", 'e', 0, "the frame says no"},
        {"abort at a check", 'a', 0, stopped},
        {"a fault of its own", 's', 0, "GDCM cannot decode it (its decoding process died of SIGSEGV on it: a broken file)"},
        {"stuck", 'w', 0, "the process decoding its frame (pid PID) gave no answer within 0.3 s (stopped or stuck), and was ended"},
        {"stopped", 'f', SIGSTOP, "the process decoding its frame (pid PID) gave no answer within 0.3 s (stopped or stuck), and was ended"},
        {"kill -9", 'f', SIGKILL, "the process decoding its frame (pid PID) was killed by SIGKILL from outside vxl (a kill, or the system short of memory): not a fault of the file"},
        {"kill -TERM", 'f', SIGTERM, "the process decoding its frame (pid PID) was killed by SIGTERM from outside vxl (a kill, or the system short of memory): not a fault of the file"},
        {"kill -SEGV", 'f', SIGSEGV, "the process decoding its frame (pid PID) was sent SIGSEGV by process SENDER and died of it: not a fault of the file"},
        {"kill -ABRT", 'f', SIGABRT, "the process decoding its frame (pid PID) was sent SIGABRT by process SENDER and died of it: not a fault of the file"},
    };
    for (const DecoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / c.name;
        vxWriteBytes(path, std::string(1, c.frame));
        VxlDicomImage image;
        image.path = path;
        image.rows = image.columns = 4;
        image.bitsAllocated = image.bitsStored = 16;
        image.highBit = 15;
        image.where.transferSyntax = "1.2.840.10008.1.2.5";
        VxlDicomDecoders decoders;
        std::string why;
        ASSERT_TRUE(decoders.start(1, kFrameBytes, &why, testDecoder)) << why;
        decoders.setTimeLimit(std::chrono::milliseconds(300), std::chrono::milliseconds(0));
        const pid_t pid = decoders.pid(0);
        ASSERT_GT(pid, 0);
        // The fill first, so that a process is known to answer before its end.
        const std::string fill = scratch / "fill";
        vxWriteBytes(fill, "f");
        VxlDicomImage fillImage = image;
        fillImage.path = fill;
        std::vector<unsigned char> frame(kFrameBytes, 0);
        ASSERT_TRUE(decoders.decode(0, fillImage, {{0, 1}}, frame.data(), &why)) << why;
        EXPECT_EQ(frame, std::vector<unsigned char>(kFrameBytes, 7));
        if (c.signal != 0) {
            ASSERT_EQ(kill(pid, c.signal), 0);
        }
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(decoders.decode(0, image, {{0, 1}}, frame.data(), &why));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(why, "'" + path + "': " + filled(c.reason, pid));
        if (c.frame == 'e')
            continue;  // the process lives on, and decodes the next frame
        EXPECT_TRUE(reaped(pid));
        EXPECT_EQ(decoders.pid(0), -1);
        // Asked again, the same process is not there: the same reason.
        std::string again;
        EXPECT_FALSE(decoders.decode(0, fillImage, {{0, 1}}, frame.data(), &again));
        EXPECT_EQ(again, "'" + fill + "': " + filled(c.reason, pid));
    }
}

TEST(DicomDecoders, TeardownKillsAndReapsStoppedProcesses) {
    std::vector<pid_t> pids;
    std::atomic<bool> gone{false};
    std::thread teardown([&]() {
        {
            VxlDicomDecoders decoders;
            std::string why;
            ASSERT_TRUE(decoders.start(3, kFrameBytes, &why, testDecoder)) << why;
            for (unsigned n = 0; n < decoders.count(); ++n) {
                pids.push_back(decoders.pid(n));
                kill(pids.back(), SIGSTOP);
            }
        }
        gone = true;
    });
    // Bounded: were the teardown to wait on them, the test wakes them and fails.
    for (int wait = 0; wait < 1000 && !gone; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool inTime = gone;
    if (!inTime)
        for (const pid_t pid : pids)
            kill(pid, SIGKILL);
    teardown.join();
    EXPECT_TRUE(inTime) << "the teardown waited on stopped processes";
    ASSERT_EQ(pids.size(), 3u);
    for (const pid_t pid : pids)
        EXPECT_TRUE(reaped(pid)) << pid;
}
