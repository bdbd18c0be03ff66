// The DICOM reader's decoding processes and its frames' own headers, below,
// and its slices decoded ahead on threads (vxl/import/dicom/ahead.h):
// whatever order the slices are asked for in, up, down, out of turn or
// again, and whatever the thread count and room ahead, each read gives that
// slice's bytes, or the reason its decoding failed, and no read waits for
// ever; a worker number is used by one thread at a time (each has a GDCM
// process of its own). And a gzipped DICOM file inflated, to a bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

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
#include "vxl/import/dicom/codestream.h"
#include "vxl/import/dicom/decoder.h"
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

// Waits, for 10 s at most, until the process's state (/proc/PID/stat) is
// `state`: Z once a signal has ended it, T once it is stopped. A signal is
// not always delivered at once (under valgrind, say).
void waitForState(pid_t pid, char state) {
    for (int wait = 0; wait < 1000; ++wait) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        char text[512] = "";
        if (f != nullptr) {
            if (std::fgets(text, sizeof text, f) == nullptr)
                text[0] = 0;
            std::fclose(f);
        }
        const char* close = std::strrchr(text, ')');
        if (close != nullptr && close[1] == ' ' && close[2] == state)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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
            waitForState(pid, c.signal == SIGSTOP ? 'T' : 'Z');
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
                waitForState(pids.back(), 'T');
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

// A compressed frame's own header held against its image
// (vxl/import/dicom/codestream.h), on hand-made headers: the forms real
// files take pass (a JP2 wrapper, a last tile-part that runs to the end, the
// byte that pads a fragment, a codestream split over fragments), and each
// way a header can disagree is refused with what is wrong.
namespace {

std::string be(std::uint64_t v, int bytes) {
    std::string s;
    for (int n = bytes - 1; n >= 0; --n)
        s += static_cast<char>((v >> (8 * n)) & 0xff);
    return s;
}

std::string le4(std::uint32_t v) {
    std::string s;
    for (int n = 0; n < 4; ++n)
        s += static_cast<char>((v >> (8 * n)) & 0xff);
    return s;
}

// A JPEG 2000 codestream of one 12-bit component: SOC, SIZ, a COD-sized
// filler, then tile-parts (tile index, its part count, its length; 0 runs
// to the end), then EOC.
struct TilePart {
    int tile, parts;
    std::uint32_t length;
};
std::string j2k(std::uint32_t columns, std::uint32_t rows, std::uint32_t tileColumns, std::uint32_t tileRows,
                const std::vector<TilePart>& tileParts, bool eoc = true) {
    std::string s = "\xff\x4f\xff\x51" + be(41, 2) + be(0, 2) + be(columns, 4) + be(rows, 4) + be(0, 4) + be(0, 4) +
                    be(tileColumns, 4) + be(tileRows, 4) + be(0, 4) + be(0, 4) + be(1, 2) + "\x0b\x01\x01";
    s += "\xff\x52" + be(12, 2) + std::string(10, '\0');
    for (const TilePart& t : tileParts) {
        s += "\xff\x90" + be(10, 2) + be(static_cast<std::uint64_t>(t.tile), 2) + be(t.length, 4) + '\0' +
             static_cast<char>(t.parts);
        s += "\xff\x93" + std::string(t.length == 0 ? 20 : t.length - 14, '\x55');
    }
    return eoc ? s + "\xff\xd9" : s;
}

std::string sof(unsigned char marker, int precision, int rows, int columns, int components) {
    return std::string("\xff\xd8") + "\xff\xe0" + be(4, 2) + "ab" + "\xff" + static_cast<char>(marker) + be(11, 2) +
           static_cast<char>(precision) + be(static_cast<std::uint64_t>(rows), 2) +
           be(static_cast<std::uint64_t>(columns), 2) + static_cast<char>(components) + "\x01\x11\x00" +
           "\xff\xda" + be(8, 2) + std::string(6, '\0') + "\xff\xd9";
}

std::string rle(std::vector<std::uint32_t> offsets, std::size_t size) {
    std::string s = le4(static_cast<std::uint32_t>(offsets.size()));
    offsets.resize(15, 0);
    for (const std::uint32_t o : offsets)
        s += le4(o);
    s.resize(std::max<std::size_t>(size, 64), '\0');
    return s;
}

struct CodestreamCase {
    const char* name;
    const char* syntax;
    std::string bytes;
    std::string refusal;  // empty: passes
    bool split = false;   // over two fragments, cut in its header
    int side = 64;        // the image's rows and columns
};

}  // namespace

TEST(DicomCodestream, HeldAgainstTheImage) {
    const char* J2K = "1.2.840.10008.1.2.4.90";
    const char* JLS = "1.2.840.10008.1.2.4.80";
    const char* JPEG = "1.2.840.10008.1.2.4.57";
    const char* RLE = "1.2.840.10008.1.2.5";
    const std::string sound = j2k(64, 64, 32, 32, {{0, 1, 40}, {1, 1, 40}, {2, 1, 40}, {3, 1, 40}});
    const std::string jp2 = be(12, 4) + "jP  \r\n\x87\n" + be(20, 4) + "ftypjp2 " + be(0, 4) + "jp2 " +
                            be(8 + sound.size(), 4) + "jp2c" + sound;
    const CodestreamCase cases[] = {
        {"four tiles", J2K, sound, ""},
        {"over two fragments", J2K, sound, "", true},
        {"in a JP2 file", J2K, jp2, ""},
        {"a pad byte after EOC", J2K, sound + '\0', ""},
        {"no EOC, and a pad byte", J2K, j2k(64, 64, 64, 64, {{0, 1, 40}}, false) + '\0', ""},
        {"no EOC", J2K, j2k(64, 64, 64, 64, {{0, 1, 40}}, false), ""},
        {"its last tile-part runs to the end", J2K, j2k(64, 64, 32, 64, {{0, 1, 40}, {1, 1, 0}}), ""},
        {"a tile in two parts", J2K, j2k(64, 64, 64, 64, {{0, 2, 40}, {0, 2, 40}}), ""},
        {"a tile lacking one of its parts", J2K, j2k(64, 64, 64, 64, {{0, 2, 40}}),
         "its JPEG 2000 frame lacks parts of tile 0 of the 1 it declares"},
        {"a tile lacking", J2K, j2k(64, 64, 32, 32, {{0, 1, 40}, {1, 1, 40}, {3, 1, 40}}),
         "its JPEG 2000 frame lacks tile 2 of the 4 it declares"},
        {"a tile it does not declare", J2K, j2k(64, 64, 64, 64, {{0, 1, 40}, {1, 1, 40}}),
         "its JPEG 2000 frame holds a tile 1 of the 1 it declares"},
        {"a tile-part longer than the frame", J2K, j2k(64, 64, 64, 64, {{0, 1, 40}}).substr(0, 80),
         "its JPEG 2000 frame is cut short inside tile 0"},
        {"more tiles than can be numbered", J2K, j2k(300, 300, 1, 1, {{0, 1, 40}}),
         "its JPEG 2000 frame declares 90000 tiles, more than a codestream can number", false, 300},
        {"of other sizes", J2K, j2k(64, 32, 64, 32, {{0, 1, 40}}),
         "its JPEG 2000 frame is 64 x 32, where the image is 64 x 64"},
        {"tiles that do not cover it", J2K, j2k(64, 64, 0, 64, {{0, 1, 40}}),
         "its JPEG 2000 frame's image and tile sizes (SIZ) do not hold together"},
        {"no SIZ", J2K, std::string("\xff\x4f\xff\x52", 4) + std::string(60, '\0'),
         "its JPEG 2000 frame does not start as a codestream (SOC, then SIZ)"},
        {"JPEG-LS", JLS, sof(0xf7, 12, 64, 64, 1), ""},
        {"JPEG-LS of three components", JLS, sof(0xf7, 12, 64, 64, 3),
         "its JPEG-LS frame has 3 components, where a grey image has 1"},
        {"JPEG-LS of 17 bits", JLS, sof(0xf7, 17, 64, 64, 1),
         "its JPEG-LS frame holds 17-bit samples, where the image's are 12 bits in 16"},
        {"a JPEG frame header in JPEG-LS", JLS, sof(0xc3, 12, 64, 64, 1),
         "its JPEG-LS frame has no frame header (SOF55) before its data"},
        {"JPEG lossless", JPEG, sof(0xc3, 16, 64, 64, 1), ""},
        {"JPEG whose height a DNL marker gives", JPEG, sof(0xc1, 12, 0, 64, 1),
         "its JPEG frame leaves its height to a later marker, which is not read"},
        {"no SOI", JPEG, sof(0xc1, 12, 64, 64, 1).substr(2), "its JPEG frame does not start as one (no SOI marker)"},
        {"RLE", RLE, rle({64, 100}, 200), ""},
        {"RLE segments out of order", RLE, rle({64, 60}, 200),
         "its RLE frame's segment 2 does not start inside it, after the one before"},
        {"an RLE segment past the frame", RLE, rle({64, 300}, 200),
         "its RLE frame's segment 2 does not start inside it, after the one before"},
        {"an RLE frame shorter than its table", RLE, rle({64, 100}, 64).substr(0, 40),
         "its RLE frame is shorter than its segment table"},
        {"an unchecked syntax", "1.2.840.10008.1.2.4.100", "anything", ""},
    };
    VxScratchFolder scratch;
    VxlDicomImage image;
    image.bitsAllocated = 16;
    image.bitsStored = 12;
    image.highBit = 11;
    for (const CodestreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "frame";
        // Behind bytes of its own, as a fragment lies in a file.
        vxWriteBytes(path, "0123456789" + c.bytes);
        const std::int64_t size = static_cast<std::int64_t>(c.bytes.size());
        const VxlDicomFragments fragments =
            c.split ? VxlDicomFragments{{10, 7}, {17, size - 7}} : VxlDicomFragments{{10, size}};
        image.where.transferSyntax = c.syntax;
        image.rows = image.columns = c.side;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string why;
        const bool passed = vxlDicomCheckCodestream(fd, image, fragments, &why);
        ::close(fd);
        EXPECT_EQ(passed, c.refusal.empty()) << why;
        EXPECT_EQ(why, c.refusal);
    }
}
