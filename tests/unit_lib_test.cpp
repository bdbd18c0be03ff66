// The library: the header's bytes, the rules and their sentences, and the C
// interface's reading and writing, on small files made here byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/header.h"
#include "lib/rules.h"
#include "lib/vxlfile.h"
#include "tests/scratch.h"

// Checks the voxel library from the plain header structure up to its C calls. Header values are
// encoded, decoded and passed to the rule checker first, with no file behind them. After that,
// files assembled by fileBytes, independently of the library's writer, go through open, inspect,
// read, comment and level calls, once from memory and once from disk through the ways table. The
// writer's output is compared with that same layout, so reader and writer answer to one reference.
// Handles are used in the order open or inspect, query, close, and the memory bytes stay in scope
// until the close.
TEST(VoxelHeader, ConverterHeaderHasTheDocumentedBytes) {
    unsigned char bytes[VOXELHEADER_SIZE];
    vxEncodeHeader(vxConverterHeader(), bytes);
    // Eight 32-bit fields, low byte first. Bytes 4 to 7, 20 00 C2 01, read as 0x01C20020 =
    // 29491232, which is the 32 header bytes plus the image size 0x01C20000 = 29491200 = 256 x 256
    // x 225 x 2.
    const std::vector<unsigned char> expected = {
        0x56, 0x58, 0x4C, 0x00, 0x20, 0x00, 0xC2, 0x01, 0x20, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x00,
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01};
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + VOXELHEADER_SIZE), expected);
}

TEST(VoxelHeader, DecodesEveryFieldLittleEndianAndSigned) {
    // The first header is consistent, with room for a 1000-byte comment: 32 + 1000 = 1032 and 1032
    // + 29491200 = 29492232. The second breaks the rules on purpose: encoding and decoding must
    // carry extremes and negative values through without judging them.
    const VOXELHEADER cases[] = {
        {VX_TYPE, 29492232, 1032, 256, 256, 225, 16, 29491200},
        {-1, INT32_MIN, INT32_MAX, 0, -256, 1, -16, 0x01020304},
    };
    for (const VOXELHEADER& h : cases) {
        unsigned char bytes[VOXELHEADER_SIZE];
        vxEncodeHeader(h, bytes);
        const VOXELHEADER d = vxDecodeHeader(bytes);
        EXPECT_EQ(d.vxType, h.vxType);
        EXPECT_EQ(d.vxSize, h.vxSize);
        EXPECT_EQ(d.vxOffByte, h.vxOffByte);
        EXPECT_EQ(d.vxLatitude, h.vxLatitude);
        EXPECT_EQ(d.vxLongitude, h.vxLongitude);
        EXPECT_EQ(d.vxAltitude, h.vxAltitude);
        EXPECT_EQ(d.vxBitCount, h.vxBitCount);
        EXPECT_EQ(d.vxSizeImage, h.vxSizeImage);
    }
    // Field order and byte order, read off raw bytes.
    unsigned char raw[VOXELHEADER_SIZE] = {};
    // A round trip alone would also pass if encoder and decoder shared the same wrong order, so
    // the decoder is given raw bytes too. The field at byte 28 reads 04 03 02 01 as 0x01020304,
    // and four FF bytes at 8 must give -1, not 4294967295.
    raw[28] = 0x04; raw[29] = 0x03; raw[30] = 0x02; raw[31] = 0x01;
    raw[8] = 0xFF; raw[9] = 0xFF; raw[10] = 0xFF; raw[11] = 0xFF;
    const VOXELHEADER d = vxDecodeHeader(raw);
    EXPECT_EQ(d.vxSizeImage, 0x01020304);
    EXPECT_EQ(d.vxOffByte, -1);
}

namespace {

// Makes room for a comment of the given length by moving the sample offset and the total size
// together, which keeps offset + image size = total size. For 7 bytes: 39 + 29491200 = 29491239.
// The caller must raise the file size by the same amount.
VOXELHEADER sound(std::int32_t comment) {
    VOXELHEADER h = vxConverterHeader();
    h.vxSize += comment;
    h.vxOffByte += comment;
    return h;
}

}  // namespace

// Compares the whole list of sentences for each header, so a missing, extra or reordered problem
// fails as well as a wrong number. File sizes are just numbers here; no file of that length is
// made.
TEST(VxlRules, EachBrokenRuleIsNamedWithItsNumbers) {
    struct Case {
        const char* name;
        std::int64_t fileSize;
        VOXELHEADER header;
        std::vector<std::string> problems;
    };
    // The converter's whole file without a comment: 32 + 29491200 bytes.
    const std::int64_t plain = 29491232;
    VOXELHEADER h;
    std::vector<Case> cases;
    cases.push_back({"converter output", plain, sound(0), {}});
    cases.push_back({"odd comment", plain + 7, sound(7), {}});
    // Below 32 bytes rule 1 stands alone. The zeroed header would break other rules too, but its
    // fields are not judged.
    cases.push_back({"31 bytes", 31, VOXELHEADER{},
                     {"rule 1: the file holds 31 bytes, fewer than the 32 of a header"}});
    cases.push_back({"empty", 0, VOXELHEADER{}, {"rule 1: the file holds 0 bytes, fewer than the 32 of a header"}});
    h = sound(0);
    h.vxType = 0x4C58564E;
    cases.push_back({"kind tag", plain, h, {"rule 2: vxType is 0x4C58564E, not 0x004C5856 (\"VXL\\0\")"}});
    cases.push_back({"file cut short", plain - 1, sound(0), {"rule 3: vxSize is 29491232 but the file holds 29491231 bytes"}});
    h = sound(0);
    // One wrong field can break two rules: 31 lies inside the header, and it also moves the end of
    // the samples one byte short of vxSize.
    h.vxOffByte = 31;
    cases.push_back({"offset inside the header", plain, h,
                     {"rule 4: vxOffByte is 31, outside 32 to vxSize (29491232)",
                      "rule 6: vxOffByte + vxSizeImage = 31 + 29491200 = 29491231, not vxSize (29491232)"}});
    h = sound(0);
    // The expected product keeps its factor of 2 although vxBitCount says 8, so the image size
    // rule assumes two bytes a sample whatever the bit count field holds. Both field problems come
    // under rule 5, one sentence each.
    h.vxBitCount = 8;
    h.vxAltitude = 0;
    cases.push_back({"bit count and a zero axis", plain, h,
                     {"rule 5: vxBitCount is 8, not 16", "rule 5: vxAltitude is 0, not positive",
                      "rule 6: vxSizeImage is 29491200 but 256 x 256 x 0 x 2 = 0"}});
    // 65536 x 65536 x 1 x 2 is 2^33: cut to 32 bits it would pass as 0.
    h = {VX_TYPE, 32, 32, 65536, 65536, 1, 16, 0};
    cases.push_back({"product wraps 32 bits", 32, h, {"rule 6: vxSizeImage is 0 but 65536 x 65536 x 1 x 2 = 8589934592"}});
    // 2^31 - 1 cubed, doubled, does not fit 64 bits at all.
    h = {VX_TYPE, 32, 32, INT32_MAX, INT32_MAX, INT32_MAX, 16, 0};
    cases.push_back({"product leaves 64 bits", 32, h,
                     {"rule 6: vxSizeImage is 0 but 2147483647 x 2147483647 x 2147483647 x 2 does not fit 64 bits"}});
    // vxOffByte + vxSizeImage = 2^32 - 2: wrapped to 32 bits it would be -2.
    h = {VX_TYPE, INT32_MAX, INT32_MAX, 1, 1, 1, 16, INT32_MAX};
    cases.push_back({"end wraps 32 bits", INT32_MAX, h,
                     {"rule 6: vxSizeImage is 2147483647 but 1 x 1 x 1 x 2 = 2",
                      "rule 6: vxOffByte + vxSizeImage = 2147483647 + 2147483647 = 4294967294, not vxSize (2147483647)"}});
    // Nearly all fields are wrong here, yet just rule 1 may be reported, since the file size of 2
    // is too short for a header.
    h = {VX_TYPE, 2, -30, -1, 2, 3, 16, -12};
    cases.push_back({"negative fields", 2, h, {"rule 1: the file holds 2 bytes, fewer than the 32 of a header"}});
    // The end fits, 32 + 12 = 44, so what remains is the negative axis and its product, -1 x 2 x 3
    // x 2 = -12, which must be printed with its sign.
    h = {VX_TYPE, 44, 32, -1, 2, 3, 16, 12};
    cases.push_back({"negative axis", 44, h,
                     {"rule 5: vxLatitude is -1, not positive", "rule 6: vxSizeImage is 12 but -1 x 2 x 3 x 2 = -12"}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<VxlProblem> found = vxlRuleProblems(c.fileSize, c.header);
        std::vector<std::string> sentences;
        for (const VxlProblem& p : found) {
            // The first seven characters, such as "rule 6:", are compared with the rule number
            // derived from the code. This ties the two together and holds as long as rule numbers
            // have one digit.
            sentences.push_back(p.sentence);
            // Each sentence's code is its rule's.
            EXPECT_EQ("rule " + std::to_string(vxlfile_rule(p.code)) + ":", p.sentence.substr(0, 7));
        }
        EXPECT_EQ(sentences, c.problems);
    }
}


// ---- the C interface ----

namespace {

namespace fs = std::filesystem;

// Appends the value low byte first by shifting, so the result does not depend on the byte order of
// the machine running the tests. The unsigned copy gives negative values their two's complement
// bytes: -1 becomes four FF bytes.
void putLittle32(std::string* bytes, std::int32_t v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        bytes->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// A voxel file's bytes laid out by hand: header, comment, samples
// little-endian; `fields` overrides the header the layout implies.
std::string fileBytes(int columns, int rows, int slices, const std::string& comment,
                      const std::vector<std::uint16_t>& samples) {
    std::string b;
    // Sizes are worked out in 32 bits, so the shape must stay small. For 4 x 3 x 2 with the
    // comment "note": image 48, offset 36, total 84. The caller must supply columns x rows x
    // slices samples, because their count is not checked against the shape.
    const std::int32_t image = 2 * columns * rows * slices;
    const std::int32_t offset = 32 + static_cast<std::int32_t>(comment.size());
    for (std::int32_t v : {0x004C5856, offset + image, offset, columns, rows, slices, 16, image})
        putLittle32(&b, v);
    b += comment;
    for (std::uint16_t s : samples) {
        b.push_back(static_cast<char>(s & 0xFF));
        b.push_back(static_cast<char>(s >> 8));
    }
    return b;
}

// Yields valid levels, multiples of 8 from 0 to 248, so rule 7 stays quiet where other rules are
// under test. The step of 7 shares no factor with 32, so 32 samples in a row cover all 32 levels:
// 0, 56, 112, 168, 224, 24 and so on.
std::vector<std::uint16_t> levelRamp(std::size_t count) {
    std::vector<std::uint16_t> s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<std::uint16_t>(8 * ((i * 7) % 32));
    return s;
}

// The same bytes opened from memory and from a file: each test runs on both.
struct Opened {
    const char* how;
    int (*open)(const std::string& bytes, const std::string& path, vxlfile** file);
    int (*inspect)(const std::string& bytes, const std::string& path, vxlfile** file);
};

const Opened ways[] = {
    {"memory", [](const std::string& b, const std::string&, vxlfile** f) { return vxlfile_open_memory(b.data(), b.size(), f); },
     [](const std::string& b, const std::string&, vxlfile** f) { return vxlfile_inspect_memory(b.data(), b.size(), f); }},
    {"path",
     [](const std::string& b, const std::string& p, vxlfile** f) {
         vxWriteBytes(p, b);
         return vxlfile_open(p.c_str(), f);
     },
     [](const std::string& b, const std::string& p, vxlfile** f) {
         vxWriteBytes(p, b);
         return vxlfile_inspect(p.c_str(), f);
     }},
};

}  // namespace

// A broken file is refused by open with its first broken rule's code; inspect
// opens it and lists every broken rule, in the same sentences as vxl check.
TEST(VxlFileOpen, RefusesABrokenFileWithItsFirstRule) {
    const std::string sound = fileBytes(4, 3, 2, "note", levelRamp(24));
    // Returns a copy of the sound file with one header field replaced. Fields are counted from 0
    // in steps of four bytes, so field 2, the sample offset, sits at bytes 8 to 11. The rest stays
    // as it was, which is why some changes break two rules.
    auto with = [&](int field, std::int32_t value) {
        std::string b = sound;
        const std::uint32_t u = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            b[static_cast<std::size_t>(4 * field + i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        int code;          // of open
        std::size_t problems;
    };
    // The sound file is 84 bytes: 32 header, 4 comment, 48 samples. Zero slices breaks rule 5 and
    // also the product, 0 against 48. An image size of 46 breaks rule 6 twice: 46 is not 48, and
    // 36 + 46 = 82 is not 84.
    const Case cases[] = {
        {"sound", sound, VXLFILE_OK, 0},
        {"empty", "", VXLFILE_ETRUNCATED, 1},
        {"31 bytes", sound.substr(0, 31), VXLFILE_ETRUNCATED, 1},
        {"kind tag", with(0, 0x4C58564E), VXLFILE_EMAGIC, 1},
        {"one byte more", sound + "x", VXLFILE_ESIZE, 1},
        {"offset in the header", with(2, 31), VXLFILE_EOFFSET, 2},
        {"bit count 8", with(6, 8), VXLFILE_EFIELDS, 1},
        {"zero slices", with(5, 0), VXLFILE_EFIELDS, 2},
        {"image size", with(7, 46), VXLFILE_ELAYOUT, 2},
    };
    VxScratchFolder folder;
    for (const Opened& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.how) + ": " + c.name);
            vxlfile* f = reinterpret_cast<vxlfile*>(&folder);  // must be set to NULL on failure
            EXPECT_EQ(way.open(c.bytes, folder / "f.vxl", &f), c.code) << vxlfile_strerror(c.code);
            // The handle is set exactly when open succeeds. The close that follows therefore also
            // receives NULL in the failing cases and must accept it.
            EXPECT_EQ(f == nullptr, c.code != VXLFILE_OK);
            vxlfile_close(f);

            // Inspect has to succeed even for the empty file, since the handle is what the
            // problems are asked from. ASSERT stops here because the calls below need that handle.
            ASSERT_EQ(way.inspect(c.bytes, folder / "f.vxl", &f), VXLFILE_OK);
            // Starts at a value that no case expects, so a call that leaves the count unset is
            // noticed.
            std::size_t count = 99;
            vxlfile_problem problems[VXLFILE_PROBLEMS_MAX];
            ASSERT_EQ(vxlfile_problems(f, problems, VXLFILE_PROBLEMS_MAX, &count), VXLFILE_OK);
            EXPECT_EQ(count, c.problems);
            if (count > 0) {
                EXPECT_EQ(problems[0].code, c.code);
                vxlfile_header h;
                // The wording is taken from the rule checker itself, so both interfaces must give
                // the same sentence. The length test keeps the decoder from reading past a file
                // shorter than 32 bytes; a zeroed header stands in, as rule 1 is then the one
                // reported.
                const std::vector<VxlProblem> expected = vxlRuleProblems(
                    static_cast<std::int64_t>(c.bytes.size()),
                    c.bytes.size() >= 32 ? vxDecodeHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()))
                                         : VOXELHEADER{});
                EXPECT_EQ(problems[0].sentence, expected[0].sentence);
                // Samples of a broken file cannot be had.
                std::uint16_t sample;
                EXPECT_EQ(vxlfile_read(f, 0, 1, &sample), c.code);
                vxlfile_levels levels;
                EXPECT_EQ(vxlfile_check_levels(f, &levels), c.code);
                // A broken header can still be read back as long as its 32 bytes exist, even
                // though the samples are refused.
                EXPECT_EQ(vxlfile_get_header(f, &h), c.bytes.size() >= 32 ? VXLFILE_OK : VXLFILE_ETRUNCATED);
            }
            vxlfile_close(f);
        }
    }
}

#if !defined(_WIN32)
// Separates system failures, which leave the cause in errno, from paths that exist but are not
// regular files. Open and inspect must agree, since neither gets as far as the header rules.
TEST(VxlFileOpen, TellsMissingFilesAndWhatIsNoFile) {
    VxScratchFolder folder;
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);  // would block an ordinary open
    fs::create_directory(folder / "dir");
    struct Case {
        std::string path;
        int code;
        int error;
    };
    const Case cases[] = {
        {folder / "missing.vxl", VXLFILE_EIO, ENOENT},
        {folder / "fifo", VXLFILE_ENOTREG, 0},
        {folder / "dir", VXLFILE_ENOTREG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (auto open : {vxlfile_open, vxlfile_inspect}) {
            vxlfile* f = nullptr;
            // Cleared before each call so that the ENOENT checked below must come from this call
            // and not from an earlier one.
            errno = 0;
            EXPECT_EQ(open(c.path.c_str(), &f), c.code);
            if (c.error != 0) {
                EXPECT_EQ(errno, c.error);
            }
            EXPECT_EQ(f, nullptr);
        }
    }
    // Missing arguments have a code of their own, distinct from file errors. The null buffer is
    // passed with a length of 32 so that the length alone cannot be the reason for refusal.
    vxlfile* f = nullptr;
    EXPECT_EQ(vxlfile_open(nullptr, &f), VXLFILE_EARG);
    EXPECT_EQ(vxlfile_open((folder / "missing.vxl").c_str(), nullptr), VXLFILE_EARG);
    EXPECT_EQ(vxlfile_open_memory(nullptr, 32, &f), VXLFILE_EARG);
}
#endif

// Samples come back in host order from any slice range, the comment whole or
// in part, whatever the shape and wherever the samples start.
TEST(VxlFileRead, SlicesAndCommentOfOddShapes) {
    struct Case {
        int columns, rows, slices;
        std::string comment;
    };
    // The comment lengths 1 and 7 put the 16-bit samples at offsets 33 and 39, where they are not
    // aligned in the file. The last comment holds a zero byte, so it is built with an explicit
    // length; without it the string would end after "a".
    const Case cases[] = {
        {1, 1, 1, ""},
        {1, 1, 1, "x"},                 // samples at an odd offset
        {3, 5, 7, "seven b"},
        {256, 2, 3, std::string("a\0b\r\n\x1a\xff", 7)},
    };
    VxScratchFolder folder;
    for (const Opened& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.how) + " " + std::to_string(c.columns) + "x" + std::to_string(c.rows) + "x" +
                         std::to_string(c.slices) + " comment " + std::to_string(c.comment.size()));
            const std::size_t perSlice = static_cast<std::size_t>(c.columns * c.rows);
            std::vector<std::uint16_t> samples(perSlice * static_cast<std::size_t>(c.slices));
            // The high byte is i % 200 and the low byte is 3 more, so swapped bytes show up:
            // sample 1 is 0x0104. Most of these values are not levels, and open must still accept
            // them, because samples are judged by the level check and the problem list.
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::uint16_t>(0x0101 * (i % 200) + 3);  // both bytes differ
            const std::string bytes = fileBytes(c.columns, c.rows, c.slices, c.comment, samples);
            vxlfile* f = nullptr;
            ASSERT_EQ(way.open(bytes, folder / "r.vxl", &f), VXLFILE_OK);
            vxlfile_header h;
            ASSERT_EQ(vxlfile_get_header(f, &h), VXLFILE_OK);
            EXPECT_EQ(h.vxLatitude, c.columns);
            EXPECT_EQ(h.vxOffByte, 32 + static_cast<int>(c.comment.size()));
            std::int64_t size = 0;
            EXPECT_EQ(vxlfile_file_size(f, &size), VXLFILE_OK);
            EXPECT_EQ(size, static_cast<std::int64_t>(bytes.size()));

            std::vector<std::uint16_t> all(samples.size());
            ASSERT_EQ(vxlfile_read(f, 0, c.slices, all.data()), VXLFILE_OK);
            EXPECT_EQ(all, samples);
            std::vector<std::uint16_t> last(perSlice);
            ASSERT_EQ(vxlfile_read(f, c.slices - 1, 1, last.data()), VXLFILE_OK);
            // Reading from slices - 1 must land on the final slice: for 3 x 5 x 7 that is slice 6,
            // samples 90 to 104. A wrong stride or a forgotten comment length would shift it.
            EXPECT_TRUE(std::equal(last.begin(), last.end(), samples.end() - static_cast<std::ptrdiff_t>(perSlice)));
            // A negative start, an empty range, one slice too many, a start past the end and a
            // negative count. The buffer holds a single slice, so the range must be refused before
            // anything is copied into it.
            for (const auto& range : {std::pair<std::int64_t, std::int64_t>{-1, 1}, {0, 0}, {0, c.slices + 1},
                                      {c.slices, 1}, {1, -1}}) {
                EXPECT_EQ(vxlfile_read(f, range.first, range.second, last.data()), VXLFILE_EARG);
            }
            EXPECT_EQ(vxlfile_read(f, 0, 1, nullptr), VXLFILE_EARG);

            // A null buffer with capacity 0 asks for the length alone, which then sizes the real
            // buffer.
            std::size_t length = 99;
            ASSERT_EQ(vxlfile_comment(f, nullptr, 0, &length), VXLFILE_OK);
            EXPECT_EQ(length, c.comment.size());
            // The # filling shows how far the call writes. The whole comment must leave its four
            // spare characters alone, so no terminator is added. With capacity 2, "seven b" gives
            // "se#", and "x" gives "x##".
            std::string whole(length + 4, '#'), part(3, '#');
            ASSERT_EQ(vxlfile_comment(f, &whole[0], whole.size(), &length), VXLFILE_OK);
            EXPECT_EQ(whole, c.comment + "####");
            ASSERT_EQ(vxlfile_comment(f, &part[0], 2, &length), VXLFILE_OK);
            EXPECT_EQ(part, (c.comment + "##").substr(0, 2) + "#");
            vxlfile_close(f);
        }
    }
}

// Rule 7: the levels that occur and the extremes, every sample that is no
// level counted and the first one placed.
TEST(VxlFileLevels, ReportsWhatTheSamplesHold) {
    // The expected results follow the fields of vxlfile_levels: bit v / 8 of present stands for
    // level v, and the first off-level index is -1 when there is none.
    struct Case {
        const char* name;
        std::vector<std::uint16_t> samples;  // 4 x 3 x 2
        int code;
        std::uint16_t min, max;
        std::uint32_t present;
        std::int64_t offLevel, firstOffLevel;
        std::string sentence;
    };
    // In the third set 7 and 9 are not multiples of 8, while 4096 is one but lies above 248. With
    // 12 samples a slice and 4 a row, index 13 is slice 1, row 0, column 1, as the sentence must
    // say.
    std::vector<std::uint16_t> air(24, 0), mixed(24, 248), odd(24, 64);
    mixed[5] = 8;
    odd[13] = 7;
    odd[20] = 4096;
    odd[23] = 9;
    // Minimum and maximum cover all samples, including those off level, hence 7 and 4096. The
    // present bits cover valid levels only, so the third case has just bit 8, for 64.
    const Case cases[] = {
        {"all air", air, VXLFILE_OK, 0, 0, 1u, 0, -1, ""},
        {"two levels", mixed, VXLFILE_OK, 8, 248, (1u << 1) | (1u << 31), 0, -1, ""},
        {"three samples off", odd, VXLFILE_ELEVELS, 7, 4096, 1u << 8, 3, 13,
         "rule 7: 3 of 24 samples are not a multiple of 8 from 0 to 248, the first 7 at slice 1, row 0, column 1"},
    };
    VxScratchFolder folder;
    for (const Opened& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.how) + ": " + c.name);
            vxlfile* f = nullptr;
            const std::string bytes = fileBytes(4, 3, 2, "c", c.samples);  // held while the handle is
            ASSERT_EQ(way.open(bytes, folder / "l.vxl", &f), VXLFILE_OK);
            vxlfile_levels l;
            EXPECT_EQ(vxlfile_check_levels(f, &l), c.code);
            EXPECT_EQ(l.min, c.min);
            EXPECT_EQ(l.max, c.max);
            EXPECT_EQ(l.present, c.present);
            EXPECT_EQ(l.off_level, c.offLevel);
            EXPECT_EQ(l.first_off_level, c.firstOffLevel);
            std::size_t count = 0;
            vxlfile_problem p[VXLFILE_PROBLEMS_MAX];
            ASSERT_EQ(vxlfile_problems(f, p, VXLFILE_PROBLEMS_MAX, &count), VXLFILE_OK);
            // The problem list must run the level check itself: a file whose header is sound still
            // gets one problem when its samples are off level, and none otherwise.
            ASSERT_EQ(count, c.sentence.empty() ? 0u : 1u);
            if (count == 1) {
                EXPECT_EQ(p[0].code, VXLFILE_ELEVELS);
                EXPECT_EQ(p[0].sentence, c.sentence);
            }
            vxlfile_close(f);
        }
    }
}

// A written file is the documented bytes; what would break the file, or
// replace what must stay, is refused before anything is made.
TEST(VxlFileWrite, WritesTheDocumentedBytesAndRefusesWhatItMustNot) {
    VxScratchFolder folder;
    const std::vector<std::uint16_t> ramp = levelRamp(3 * 5 * 7);
    // Each round replaces the file of the round before. The last one, with 1000 comment bytes of
    // 0xFE, is the content the refusals below must leave untouched, so the order of these lengths
    // matters.
    for (const std::string& comment : {std::string(), std::string("odd"), std::string(1000, '\xfe')}) {
        SCOPED_TRACE(comment.size());
        const std::string path = folder / "w.vxl";
        ASSERT_EQ(vxlfile_write(path.c_str(), 3, 5, 7, ramp.data(), comment.data(), comment.size(), VXLFILE_OVERWRITE),
                  VXLFILE_OK);
        EXPECT_EQ(vxReadBytes(path), fileBytes(3, 5, 7, comment, ramp));
    }
    const std::uint16_t one = 248;
    // Flags of 0 are enough when the target does not exist yet, and a null comment is accepted
    // with length 0.
    ASSERT_EQ(vxlfile_write((folder / "one.vxl").c_str(), 1, 1, 1, &one, nullptr, 0, 0), VXLFILE_OK);
    EXPECT_EQ(vxReadBytes(folder / "one.vxl"), fileBytes(1, 1, 1, "", {248}));

    std::vector<std::uint16_t> offLevel = ramp;
    offLevel[50] = 9;
    const std::string kept = fileBytes(3, 5, 7, "odd", ramp);
    struct Case {
        const char* name;
        const char* path;
        std::int32_t columns, rows, slices;
        const std::uint16_t* samples;
        std::size_t commentLength;
        unsigned flags;
        int code;
    };
    // Both must exist before the folder is listed, or they would count as something the refused
    // writes made.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
    fs::create_directory(folder / "dir");
    // Each row has one reason to be refused. The FIFO and the folder are given the overwrite flag,
    // so their refusal comes from what they are and not from their being there already.
    const Case cases[] = {
        {"exists", "w.vxl", 3, 5, 7, ramp.data(), 0, 0, VXLFILE_EEXIST},
        {"not a level", "new.vxl", 3, 5, 7, offLevel.data(), 0, 0, VXLFILE_ELEVELS},
        {"zero axis", "new.vxl", 3, 0, 7, ramp.data(), 0, 0, VXLFILE_EARG},
        {"negative axis", "new.vxl", -3, 5, 7, ramp.data(), 0, 0, VXLFILE_EARG},
        // 65536 x 32768 x 1 x 2 bytes is 2^32: it would wrap the header's fields.
        {"too large", "new.vxl", 65536, 32768, 1, ramp.data(), 0, 0, VXLFILE_EARG},
        {"comment too long", "new.vxl", 3, 5, 7, ramp.data(), std::size_t{1} << 31, 0, VXLFILE_EARG},
        {"no samples", "new.vxl", 3, 5, 7, nullptr, 0, 0, VXLFILE_EARG},
        {"FIFO", "fifo", 3, 5, 7, ramp.data(), 0, VXLFILE_OVERWRITE, VXLFILE_ENOTREG},
        {"folder", "dir", 3, 5, 7, ramp.data(), 0, VXLFILE_OVERWRITE, VXLFILE_ENOTREG},
        {"missing folder", "no/new.vxl", 3, 5, 7, ramp.data(), 0, 0, VXLFILE_EIO},
    };
    const std::vector<std::string> before = vxNamesIn(folder.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The over-long row claims 2^31 bytes but passes a one-character string, and the too-large
        // row passes just the 105 samples of the ramp. Both must be refused from the sizes alone,
        // before the data is read.
        const std::string comment(c.commentLength > 100 ? 0 : c.commentLength, 'c');
        EXPECT_EQ(vxlfile_write((folder / c.path).c_str(), c.columns, c.rows, c.slices, c.samples,
                                c.commentLength > 100 ? "c" : comment.data(), c.commentLength, c.flags),
                  c.code);
        // The listing catches a new target as well as any temporary file left behind, and the next
        // check catches a change to the file that was already there.
        EXPECT_EQ(vxNamesIn(folder.path), before);
        EXPECT_EQ(vxReadBytes(folder / "w.vxl"), fileBytes(3, 5, 7, std::string(1000, '\xfe'), ramp));
    }
    // With leave, samples that are no level are written as they are.
    ASSERT_EQ(vxlfile_write((folder / "any.vxl").c_str(), 3, 5, 7, offLevel.data(), nullptr, 0, VXLFILE_ANY_SAMPLES),
              VXLFILE_OK);
    EXPECT_EQ(vxReadBytes(folder / "any.vxl"), fileBytes(3, 5, 7, "", offLevel));
}

#if !defined(_WIN32)
// A write that fails part way (here at a file size limit) leaves the old
// file as it was and nothing beside it.
TEST(VxlFileWrite, AFailedWriteLeavesTheOldFile) {
    VxScratchFolder folder;
    const std::string path = folder / "keep.vxl";
    const std::string old = "the old file";
    vxWriteBytes(path, old);
    // The file would take 32 + 64 x 64 x 64 x 2 = 524320 bytes, far above the limit of 65536, so
    // writing fails after it has begun. The value 8 is a valid level, which keeps the level check
    // from refusing it first.
    const std::vector<std::uint16_t> big(64 * 64 * 64, 8);
    // The limit and the signal setting belong to a process, so a child takes them on and the
    // remaining tests run without them.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write return EFBIG instead, and the library's error handling gets to run.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        errno = 0;
        const int code = vxlfile_write(path.c_str(), 64, 64, 64, big.data(), nullptr, 0, VXLFILE_OVERWRITE);
        // Leaves without running destructors or exit handlers, so the child does not touch the
        // scratch folder object it shares by copy with the parent and does not go on with other
        // tests. The exit status carries the verdict back.
        std::_Exit(code == VXLFILE_EIO && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(vxReadBytes(path), old);
    EXPECT_EQ(vxNamesIn(folder.path), std::vector<std::string>{"keep.vxl"});
}
#endif

// Rule 0 means that a code belongs to no file rule. The table ends with two numbers that are not
// codes, one negative and one positive.
TEST(VxlFileCodes, EachCodeHasItsSentenceAndRule) {
    const struct {
        int code;
        int rule;
    } codes[] = {{VXLFILE_OK, 0},         {VXLFILE_EIO, 0},       {VXLFILE_ENOTREG, 0},    {VXLFILE_ENOMEM, 0},
                 {VXLFILE_EARG, 0},       {VXLFILE_EEXIST, 0},    {VXLFILE_ETRUNCATED, 1}, {VXLFILE_EMAGIC, 2},
                 {VXLFILE_ESIZE, 3},      {VXLFILE_EOFFSET, 4},   {VXLFILE_EFIELDS, 5},    {VXLFILE_ELAYOUT, 6},
                 {VXLFILE_ELEVELS, 7},    {VXLFILE_ENOGEOMETRY, 0}, {VXLFILE_EGEOMETRY, 0}, {-99, 0},
                 {1, 0}};
    std::vector<std::string> seen;
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        const std::string sentence = vxlfile_strerror(c.code);
        EXPECT_FALSE(sentence.empty());
        // Sentences must differ between codes, so each is expected to be new. The number 1 is the
        // exception: it gets the general sentence already seen for -99, and must therefore come
        // after it in the table.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), sentence), c.code == 1 ? 1 : 0);  // 1 and -99 alike
        seen.push_back(sentence);
        EXPECT_EQ(vxlfile_rule(c.code), c.rule);
        if (c.rule > 0) {
            EXPECT_NE(sentence.find("(rule " + std::to_string(c.rule) + ")"), std::string::npos);
        }
    }
    EXPECT_EQ(std::string(vxlfile_version()), std::to_string(VXLFILE_VERSION_MAJOR) + "." +
                                                  std::to_string(VXLFILE_VERSION_MINOR) + "." +
                                                  std::to_string(VXLFILE_VERSION_PATCH));
}
