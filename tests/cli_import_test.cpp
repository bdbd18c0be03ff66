// vxl import end to end: each case is a command line in a prepared folder,
// with the exact standard output, standard error and exit status it must
// give, the files it must leave, and for a written volume the samples it
// must hold, computed here from the values the fixture was made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tools/phantom.h"

namespace fs = std::filesystem;

namespace {

// Raw slices of 4 x 3 samples: value(i, j, k) for slice k = 1, 2, 3.
int value(int i, int j, int k) { return 1000 * k + 100 * j + 7 * i; }

enum class Order { U16BE, U16LE, S16BE, U8 };

std::string sliceBytes(int k, Order order, std::function<int(int, int, int)> v = value) {
    std::string b;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) {
            const std::uint16_t x = static_cast<std::uint16_t>(v(i, j, k));
            switch (order) {
            case Order::U16BE:
            case Order::S16BE: b += static_cast<char>(x >> 8), b += static_cast<char>(x & 0xFF); break;
            case Order::U16LE: b += static_cast<char>(x & 0xFF), b += static_cast<char>(x >> 8); break;
            case Order::U8: b += static_cast<char>(x & 0xFF); break;
            }
        }
    return b;
}

void slices(const VxTempDir& w, Order order = Order::U16BE, const std::string& header = "") {
    fs::create_directories(w / "s");
    for (int k = 1; k <= 3; ++k)
        vxWriteFile(w / ("s/slice." + std::to_string(k)), header + sliceBytes(k, order));
}
void plain(const VxTempDir& w) { slices(w); }
void none(const VxTempDir&) {}

// The level of v in the window LO:HI, as the voxel file defines it.
int level(double v, double lo, double hi) {
    const double t = std::floor((v - lo) * 32 / (hi - lo));
    return 8 * static_cast<int>(t < 0 ? 0 : (t > 31 ? 31 : t));
}

// The samples of the 4 x 3 x (last - first + 1) volume of `v` in LO:HI.
std::vector<std::uint16_t> levels(double lo, double hi, int first = 1, int last = 3,
                                  std::function<int(int, int, int)> v = value) {
    std::vector<std::uint16_t> s;
    for (int k = first; k <= last; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i)
                s.push_back(static_cast<std::uint16_t>(level(v(i, j, k), lo, hi)));
    return s;
}

std::int32_t little32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(v);
}

// The header fields and the samples of a voxel file, by the format's layout.
struct Written {
    std::vector<std::int32_t> header;
    std::string comment;
    std::vector<std::uint16_t> samples;
};
Written readVoxelFile(const std::string& path) {
    const std::string b = vxReadFile(path);
    Written w;
    if (b.size() < 32)
        return w;
    for (int f = 0; f < 8; ++f)
        w.header.push_back(little32(b, 4 * static_cast<std::size_t>(f)));
    const std::size_t offset = static_cast<std::size_t>(w.header[2]);
    w.comment = b.substr(32, offset - 32);
    for (std::size_t p = offset; p + 1 < b.size(); p += 2)
        w.samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(b[p]) |
                                                       static_cast<unsigned char>(b[p + 1]) << 8));
    return w;
}

struct ImportCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;  // after "import"
    int status;
    std::string out;
    std::string err;
    std::string written;                 // the voxel file that must be there
    std::vector<std::uint16_t> samples;  // its samples
    std::vector<std::string> notMade;
};

void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }
std::string caseName(const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; }

std::string usage(const std::string& what) { return "vxl import: " + what + "\nTry 'vxl help import'.\n"; }

const std::vector<std::string> RAW = {"--raw", "s/slice.%d", "--size", "4", "3"};
std::vector<std::string> raw(std::vector<std::string> more) {
    std::vector<std::string> a = RAW;
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace

class VxlImport : public ::testing::TestWithParam<ImportCase> {};

TEST_P(VxlImport, Runs) {
    const ImportCase& c = GetParam();
    VxTempDir work;
    c.prepare(work);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vxExpectRun(vxRunTool(vxCli().vxl, args, work.path()), c.status, c.out, c.err, work, {}, c.notMade);
    if (!c.written.empty()) {
        const Written w = readVoxelFile(work / c.written);
        ASSERT_EQ(w.header.size(), 8u) << c.written;
        const std::int32_t image = static_cast<std::int32_t>(2 * c.samples.size());
        EXPECT_EQ(w.header[0], 0x004C5856);
        EXPECT_EQ(w.header[1], w.header[2] + image);
        EXPECT_EQ(w.header[6], 16);
        EXPECT_EQ(w.header[7], image);
        EXPECT_EQ(w.header[3] * w.header[4] * w.header[5] * 2, image);
        EXPECT_EQ(w.samples, c.samples);
    }
    // Never a temporary or scratch file left beside the output.
    for (const auto& e : fs::directory_iterator(work.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

const ImportCase usageCases[] = {
    {"no_source", plain, {}, 2, "", usage("no SOURCE given"), "", {}, {}},
    {"too_many", plain, {"a", "b", "c"}, 2, "", usage("too many arguments"), "", {}, {}},
    {"unknown_option", plain, {"s", "--frob"}, 2, "", usage("unknown option '--frob'"), "", {}, {}},
    {"help_among_others", plain, {"s", "--help"}, 2, "", usage("--help takes no other arguments"), "", {}, {}},
    {"window_missing", plain, raw({"--window"}), 2, "", usage("--window takes LO:HI"), "", {}, {}},
    {"window_not_numbers", plain, raw({"--window", "0:x"}), 2, "", usage("window '0:x' is not LO:HI, two numbers"),
     "", {}, {}},
    {"window_no_colon", plain, raw({"--window", "100"}), 2, "", usage("window '100' is not LO:HI, two numbers"),
     "", {}, {}},
    {"window_upside_down", plain, raw({"--window", "5:1"}), 2, "", usage("window '5:1': LO must be below HI"),
     "", {}, {}},
    {"spacing_two", plain, raw({"--spacing", "1", "2"}), 2, "", usage("--spacing takes three numbers"), "", {}, {}},
    {"spacing_zero", plain, raw({"--spacing", "1", "0", "2"}), 2, "", usage("spacing '0' is not a positive number"),
     "", {}, {}},
    {"edge_negative", plain, raw({"--edge", "-1"}), 2, "", usage("edge '-1' is not a positive number"), "", {}, {}},
    {"edge_nan", plain, raw({"--edge", "nan"}), 2, "", usage("edge 'nan' is not a positive number"), "", {}, {}},
    {"series_zero", plain, {"s", "--series", "0"}, 2, "", usage("series '0' is not a place in the series list (1, 2, ...)"),
     "", {}, {}},
    {"threads_zero", plain, {"s", "--threads", "0"}, 2, "", usage("threads '0' is not a whole number from 1 to 1024"),
     "", {}, {}},
    {"threads_missing", plain, {"s", "--threads"}, 2, "", usage("--threads takes a number"), "", {}, {}},
    {"comment_missing", plain, raw({"--comment"}), 2, "", usage("--comment takes a FILE"), "", {}, {}},
    {"size_without_raw", plain, {"s", "--size", "4", "3"}, 2, "", usage("--size is for raw slices: give --raw too"),
     "", {}, {}},
    {"type_without_raw", plain, {"s", "--type", "u8"}, 2, "", usage("--type is for raw slices: give --raw too"),
     "", {}, {}},
    {"raw_without_size", plain, {"--raw", "s/slice.%d"}, 2, "", usage("--raw needs --size W H"), "", {}, {}},
    {"size_zero", plain, {"--raw", "s/slice.%d", "--size", "0", "3"}, 2, "",
     usage("size '0' is not a positive whole number"), "", {}, {}},
    {"size_one_number", plain, {"--raw", "s/slice.%d", "--size", "4"}, 2, "", usage("--size takes two numbers"), "",
     {}, {}},
    {"slices_backwards", plain, raw({"--slices", "3:1"}), 2, "", usage("slices '3:1': FIRST must not be above LAST"),
     "", {}, {}},
    {"slices_dash", plain, raw({"--slices", "1-3"}), 2, "",
     usage("slices '1-3' is not FIRST:LAST, two whole numbers from 0 up"), "", {}, {}},
    {"type_unknown", plain, raw({"--type", "u32"}), 2, "",
     usage("type 'u32' is not u16be, s16be, u16le, s16le or u8"), "", {}, {}},
    {"skip_negative", plain, raw({"--skip", "-1"}), 2, "", usage("skip '-1' is not a number of bytes"), "", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Usage, VxlImport, ::testing::ValuesIn(usageCases), caseName);

const std::vector<std::uint16_t> ALL = levels(0, 4096);

const ImportCase sourceCases[] = {
    {"no_such_source", none, {"head.nrrd"}, 2, "", "vxl: 'head.nrrd': no such file or folder\n", "", {}, {"head.vxl"}},
    {"unknown_kind", [](const VxTempDir& w) { vxWriteFile(w / "notes.txt", "hello"); }, {"notes.txt"}, 2, "",
     "vxl: 'notes.txt': not a DICOM folder, NRRD, MetaImage or NIfTI file (raw slices need --raw)\n", "", {},
     {"notes.vxl", "notes.txt.vxl"}},
    {"empty_folder", [](const VxTempDir& w) { fs::create_directory(w / "CThead"); }, {"CThead"}, 2, "",
     "vxl: 'CThead': an empty folder: no DICOM files in it\n", "", {}, {"CThead.vxl"}},
    {"one_dicom_file",
     [](const VxTempDir& w) { vxWriteFile(w / "x.dcm", std::string(128, '\0') + "DICM" + std::string(64, '\0')); },
     {"x.dcm"}, 2, "", "vxl: 'x.dcm': one DICOM file: give the folder that holds its series\n", "", {}, {}},
    {"pattern_without_number", plain, {"--raw", "s/slice.1", "--size", "4", "3"}, 2, "",
     "vxl: 's/slice.1': a raw slice pattern needs one %d and no other %\n", "", {}, {"s.vxl"}},
    {"no_first_slice", plain, {"--raw", "s/other.%d", "--size", "4", "3"}, 2, "",
     "vxl: 's/other.1': no such file\n", "", {}, {"s.vxl"}},
    {"missing_slice", plain, raw({"--slices", "2:4"}), 2, "", "vxl: 's/slice.4': no such file\n", "", {}, {"s.vxl"}},
    {"missing_slice_in_the_middle",
     [](const VxTempDir& w) {
         slices(w);
         fs::rename(w / "s/slice.2", w / "s/slice.9");
     },
     raw({"--slices", "1:3"}), 2, "", "vxl: 's/slice.2': no such file\n", "", {}, {"s.vxl"}},
    {"wrong_size_slice",
     [](const VxTempDir& w) {
         slices(w);
         vxWriteFile(w / "s/slice.2", sliceBytes(2, Order::U16BE) + "xx");
     },
     RAW, 2, "", "vxl: 's/slice.2': 26 bytes, not the 24 of a 4 x 3 u16be slice\n", "", {}, {"s.vxl"}},
    {"truncated_slice",
     [](const VxTempDir& w) {
         slices(w);
         vxWriteFile(w / "s/slice.3", sliceBytes(3, Order::U16BE).substr(0, 23));
     },
     RAW, 2, "", "vxl: 's/slice.3': 23 bytes, not the 24 of a 4 x 3 u16be slice\n", "", {}, {"s.vxl"}},
    {"slice_is_a_folder",
     [](const VxTempDir& w) {
         slices(w);
         fs::remove(w / "s/slice.2");
         fs::create_directory(w / "s/slice.2");
     },
     RAW, 2, "", "vxl: 's/slice.2': not a regular file\n", "", {}, {"s.vxl"}},
    {"sizes_overflow", plain, {"--raw", "s/slice.%d", "--size", "4294967296", "4294967296"}, 2, "",
     "vxl: 's/slice.%d': slices of 4294967296 x 4294967296 samples overflow 64 bits\n", "", {}, {"s.vxl"}},
    {"too_large_for_a_voxel_file", plain, raw({"--edge", "0.001"}), 2, "",
     "vxl: 's/slice.%d': too large for a voxel file at edge 0.001: it would need 24032014034 bytes, more than "
     "2147483647; --edge 0.00224 fits\n",
     "", {}, {"s.vxl"}},
    {"comment_not_there", plain, raw({"--comment", "note.html"}), 2, "", "vxl: 'note.html': no such file\n", "", {},
     {"s.vxl"}},
};
INSTANTIATE_TEST_SUITE_P(Sources, VxlImport, ::testing::ValuesIn(sourceCases), caseName);

void existing(const VxTempDir& w) {
    slices(w);
    vxWriteFile(w / "s.vxl", "precious");
}

const ImportCase outputCases[] = {
    {"default_name_from_the_folder", plain, raw({"--window", "0:4096"}), 0, "s.vxl: 4 x 3 x 3, edge 1, window 0:4096\n",
     "", "s.vxl", ALL, {}},
    {"named_output", plain, raw({"--window", "0:4096", "v.vxl"}), 0, "v.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "",
     "v.vxl", ALL, {"s.vxl"}},
    {"options_after_double_dash", plain, {"--raw", "--size", "4", "3", "--window", "0:4096", "--", "s/slice.%d", "-v.vxl"},
     0, "-v.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "", "-v.vxl", ALL, {}},
    // Values 1000 .. 3221: the default window is the source's own range.
    {"default_window", plain, RAW, 0, "s.vxl: 4 x 3 x 3, edge 1, window 1000:3221\n", "", "s.vxl",
     levels(1000, 3221), {}},
    {"slices_picked", plain, raw({"--slices", "2:3", "--window", "0:4096"}), 0,
     "s.vxl: 4 x 3 x 2, edge 1, window 0:4096\n", "", "s.vxl", levels(0, 4096, 2, 3), {}},
    {"little_endian", [](const VxTempDir& w) { slices(w, Order::U16LE); }, raw({"--type", "u16le", "--window", "0:4096"}),
     0, "s.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "", "s.vxl", ALL, {}},
    {"signed", [](const VxTempDir& w) { slices(w, Order::S16BE); },
     raw({"--type", "s16be", "--window", "-4096:4096"}), 0, "s.vxl: 4 x 3 x 3, edge 1, window -4096:4096\n", "",
     "s.vxl", levels(-4096, 4096), {}},
    {"bytes", [](const VxTempDir& w) { slices(w, Order::U8); }, raw({"--type", "u8", "--window", "0:256"}), 0,
     "s.vxl: 4 x 3 x 3, edge 1, window 0:256\n", "", "s.vxl",
     levels(0, 256, 1, 3, [](int i, int j, int k) { return value(i, j, k) & 0xFF; }), {}},
    {"header_skipped", [](const VxTempDir& w) { slices(w, Order::U16BE, "HEAD!"); },
     raw({"--skip", "5", "--window", "0:4096"}), 0, "s.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "", "s.vxl", ALL,
     {}},
    {"existing_output_kept", existing, raw({"--window", "0:4096"}), 2, "",
     "vxl: 's.vxl': exists; not replaced (--force replaces it)\n", "", {}, {}},
    {"existing_output_forced", existing, raw({"--window", "0:4096", "--force"}), 0,
     "s.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "", "s.vxl", ALL, {}},
    {"output_is_a_slice", plain, raw({"--force", "s/slice.2"}), 2, "",
     "vxl: 's/slice.2': is an input file; not written over\n", "", {}, {}},
    {"output_is_a_slice_by_another_name", plain, raw({"--force", "s/../s/slice.2"}), 2, "",
     "vxl: 's/../s/slice.2': is the input file 's/slice.2'; not written over\n", "", {}, {}},
    {"output_is_a_link_to_a_slice",
     [](const VxTempDir& w) {
         slices(w);
         fs::create_hard_link(w / "s/slice.3", w / "v.vxl");
     },
     raw({"--force", "v.vxl"}), 2, "", "vxl: 'v.vxl': is the input file 's/slice.3'; not written over\n", "", {}, {}},
    {"output_is_the_comment",
     [](const VxTempDir& w) {
         slices(w);
         vxWriteFile(w / "note.html", "<p>note</p>");
     },
     raw({"--force", "--comment", "note.html", "note.html"}), 2, "",
     "vxl: 'note.html': is an input file; not written over\n", "", {}, {}},
    {"output_folder_missing", plain, raw({"nodir/v.vxl"}), 2, "",
     "vxl: 'nodir/v.vxl': cannot create: its folder does not exist\n", "", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Outputs, VxlImport, ::testing::ValuesIn(outputCases), caseName);

// What is refused leaves what was there as it was.
TEST(VxlImportCli, RefusedOutputIsLeftAsItWas) {
    VxTempDir work;
    existing(work);
    vxWriteFile(work / "note.html", "<p>note</p>");
    for (const std::vector<std::string>& args :
         {raw({"s.vxl"}), raw({"--force", "--comment", "note.html", "note.html"}), raw({"--force", "s/slice.1"})}) {
        std::vector<std::string> a = {"import"};
        a.insert(a.end(), args.begin(), args.end());
        EXPECT_EQ(vxRunTool(vxCli().vxl, a, work.path()).status, 2);
    }
    EXPECT_EQ(vxReadFile(work / "s.vxl"), "precious");
    EXPECT_EQ(vxReadFile(work / "note.html"), "<p>note</p>");
    EXPECT_EQ(vxReadFile(work / "s/slice.1"), sliceBytes(1, Order::U16BE));
}

// The comment byte for byte, of even and odd length (the samples then start
// at an odd offset), and slices larger than the writer's 1 MiB buffer.
TEST(VxlImportCli, CommentAndSamplesInPlace) {
    struct Case {
        std::string comment;
        int width, height;
    };
    const Case cases[] = {{std::string("<p>\r\n\0\x1A\xFF", 8), 4, 3},
                          {std::string("<p>\r\n", 5), 4, 3},
                          {std::string("odd", 3), 1024, 600},
                          {"", 1024, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.comment.size()) + "-byte comment, " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        VxTempDir work;
        fs::create_directory(work / "s");
        // Bytes v(i, j, k) = (i + 3j + 5k) mod 256; with 0:256 each is level 8 x (v / 8).
        std::vector<std::uint16_t> want;
        for (int k = 1; k <= 3; ++k) {
            std::string bytes;
            for (int j = 0; j < c.height; ++j)
                for (int i = 0; i < c.width; ++i) {
                    const int v = (i + 3 * j + 5 * k) & 0xFF;
                    bytes += static_cast<char>(v);
                    want.push_back(static_cast<std::uint16_t>(8 * (v / 8)));
                }
            vxWriteFile(work / ("s/slice." + std::to_string(k)), bytes);
        }
        vxWriteFile(work / "note.html", c.comment);
        const VxRun run = vxRunTool(vxCli().vxl, {"import", "--raw", "s/slice.%d", "--size", std::to_string(c.width),
                                                  std::to_string(c.height), "--type", "u8", "--window", "0:256",
                                                  "--comment", "note.html", "v.vxl"},
                                    work.path());
        EXPECT_EQ(run.status, 0) << run.err;
        const Written w = readVoxelFile(work / "v.vxl");
        ASSERT_EQ(w.header.size(), 8u);
        EXPECT_EQ(w.header[2], 32 + static_cast<std::int32_t>(c.comment.size()));
        EXPECT_EQ(w.comment, c.comment);
        EXPECT_TRUE(w.samples == want) << "the samples differ";
        EXPECT_EQ(vxRunTool(vxCli().vxl, {"check", "v.vxl"}, work.path()).status, 0);
    }
}

TEST(VxlImportCli, HelpStandsAlone) {
    VxTempDir work;
    const VxRun viaHelp = vxRunTool(vxCli().vxl, {"help", "import"}, work.path());
    const VxRun viaOption = vxRunTool(vxCli().vxl, {"import", "-h"}, work.path());
    EXPECT_EQ(viaHelp.status, 0);
    const std::string start = "usage: vxl import SOURCE [OUTPUT] [options]\n";
    EXPECT_EQ(vxText(viaHelp.out).compare(0, start.size(), start), 0) << viaHelp.out;
    EXPECT_EQ(viaOption.out, viaHelp.out);
}

// The phantom's slices at 1 x 1 x 2 with the window 0:4096 give exactly the
// samples vxlconv writes for them; only the header's comment may differ.
TEST(VxlImportCli, RawCTheadIsVxlconvByteForByte) {
    VxTempDir work;
    fs::create_directory(work / "CThead");
    std::string error;
    ASSERT_TRUE(vxWritePhantom(work / "CThead", &error)) << error;
    ASSERT_EQ(vxRunTool(vxCli().conv, {"CThead", "conv.vxl"}, work.path()).status, 0);
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "--raw", std::string("CThead") + vxCli().separator + "CThead.%d",
                                              "--size", "256", "256", "--spacing", "1", "1", "2", "--window", "0:4096"},
                                work.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), "CThead.vxl: 256 x 256 x 225, edge 1, window 0:4096\n");
    EXPECT_EQ(run.err, "");
    const std::string converted = vxReadFile(work / "conv.vxl"), imported = vxReadFile(work / "CThead.vxl");
    ASSERT_EQ(imported.size(), converted.size());
    EXPECT_TRUE(imported == converted) << "the files differ";  // no comment in either: the headers agree too
}

// A full disk in the middle of the samples: no OUTPUT, no temporary file.
TEST(VxlImportCliLinux, FailedWriteLeavesNothing) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs a POSIX file size limit";
    VxTempDir work;
    fs::create_directory(work / "CThead");
    std::string error;
    ASSERT_TRUE(vxWritePhantom(work / "CThead", &error)) << error;
    vxWriteFile(work / "CThead.vxl", "precious");
    // 1000 blocks of 512 bytes: the header goes out, the samples do not.
    const VxRun run = vxRunTool(vxCli().vxl,
                                {"import", "--raw", "CThead/CThead.%d", "--size", "256", "256", "--force"},
                                work.path(), "trap '' XFSZ; ulimit -f 1000");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vxl: 'CThead.vxl': cannot write: file too large\n");
    EXPECT_EQ(vxReadFile(work / "CThead.vxl"), "precious");
    for (const auto& e : fs::directory_iterator(work.path()))
        EXPECT_TRUE(e.path().filename() == "CThead" || e.path().filename() == "CThead.vxl") << e.path();
}

// A NIfTI file named with two dots and .nii.gz: the output drops only the
// extension of its kind. The file is hand-made: a 2 x 2 x 1 int16 NIfTI-1,
// gzipped by gzip.
TEST(VxlImportCliLinux, NiftiGzNamesItsOutput) {
    if (vxCli().windows)
        GTEST_SKIP() << "the Windows build reads no NIfTI";
    VxTempDir work;
    std::string h(352, '\0');
    auto put16 = [&](std::size_t at, int v) {
        h[at] = static_cast<char>(v & 0xFF);
        h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32f = [&](std::size_t at, float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int b = 0; b < 4; ++b)
            h[at + static_cast<std::size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xFF);
    };
    put16(0, 348);  // sizeof_hdr (int32, little-endian)
    put16(40, 3);   // dim: 3 axes of 2, 2, 1
    put16(42, 2);
    put16(44, 2);
    put16(46, 1);
    put16(70, 4);   // datatype int16
    put16(72, 16);  // bitpix
    for (int a = 0; a < 4; ++a)
        put32f(76 + 4 * static_cast<std::size_t>(a), 1.0f);  // pixdim
    put32f(108, 352.0f);                                      // vox_offset
    h.replace(344, 4, std::string("n+1\0", 4));
    const std::string data = std::string("\x00\x00\x10\x00\x20\x00\x30\x00", 8);  // 0, 16, 32, 48
    vxWriteFile(work / "head.v2.nii", h + data);
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "head.v2.nii.gz", "--window", "0:64"}, work.path(),
                                "gzip -n head.v2.nii");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "head.v2.vxl: 2 x 2 x 1, edge 1, window 0:64\n");
    EXPECT_EQ(readVoxelFile(work / "head.v2.vxl").samples, (std::vector<std::uint16_t>{0, 64, 128, 192}));
}

// A source whose slices run from the feet up, from a reader that reads only
// forward (NRRD): the slices go through the scratch copy beside the output
// and come out top first; the scratch file is gone afterwards. The NRRD
// header is hand-made: 3 x 2 x 4 little-endian uint16 samples
// 100 k + 10 j + i, axis k toward the head.
TEST(VxlImportCli, SlicesFromTheFeetUpComeOutTopFirst) {
    VxTempDir work;
    std::string data;
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) {
                const int v = 100 * k + 10 * j + i;
                data += static_cast<char>(v & 0xFF);
                data += static_cast<char>(v >> 8);
            }
    vxWriteFile(work / "v.raw", data);
    vxWriteFile(work / "v.nhdr", "NRRD0004\ntype: uint16\ndimension: 3\nsizes: 3 2 4\n"
                                 "space: left-posterior-superior\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
                                 "endian: little\nencoding: raw\ndata file: v.raw\n");
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "v.nhdr", "--window", "0:512"}, work.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(vxText(run.out), "v.vxl: 3 x 2 x 4, edge 1, window 0:512\n");
    std::vector<std::uint16_t> want;
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                want.push_back(static_cast<std::uint16_t>(level(100 * (3 - s) + 10 * r + c, 0, 512)));
    EXPECT_EQ(readVoxelFile(work / "v.vxl").samples, want);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"v.nhdr", "v.raw", "v.vxl"}));
}

// Progress only on a terminal (script(1) gives the run one), never with
// --quiet; every other case here checks that a file as standard error gets
// none.
TEST(VxlImportCliLinux, ProgressOnlyOnATerminal) {
    if (vxCli().windows || !vxCli().runner.empty() || std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script(1) and the tool run directly";
    VxTempDir work;
    slices(work);
    const std::string command = "'" + vxCli().vxl + "' import --raw 's/slice.%d' --size 4 3 --window 0:4096";
    const VxRun shown = vxRunTool("script", {"-qec", command + " v.vxl", "/dev/null"}, work.path());
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("\rvxl import: slice 1 of 3\rvxl import: slice 2 of 3\rvxl import: slice 3 of 3"),
              std::string::npos)
        << shown.out;
    const VxRun quiet = vxRunTool("script", {"-qec", command + " --quiet w.vxl", "/dev/null"}, work.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("slice 1 of 3"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("w.vxl: 4 x 3 x 3"), std::string::npos) << quiet.out;
}
