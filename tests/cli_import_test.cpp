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
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tools/phantom.h"

namespace fs = std::filesystem;

namespace {

// Raw slices of 4 x 3 samples: value(i, j, k) for slice k = 1, 2, 3.
int value(int i, int j, int k) { return 1000 * k + 100 * j + 7 * i; }

// The sample encodings the fixtures can write. U16BE and S16BE give the same bytes, since two's
// complement needs no other storage; they differ just in the --type a case passes. U8 keeps the
// low byte alone, so 1000 (0x03E8) is stored as 0xE8.
enum class Order { U16BE, U16LE, S16BE, U8 };

// Encodes slice k row by row, i running fastest, which is also the order levels() lists its
// expectations in; the two must stay in step. Sixteen-bit orders give 24 bytes, U8 gives 12. For
// example value(1, 2, 3) = 3207 = 0x0C87 becomes 0C 87 in U16BE and 87 0C in U16LE.
std::string sliceBytes(int k, Order order, std::function<int(int, int, int)> v = value) {
    std::string b;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) {
            // Going through an unsigned 16-bit type keeps the shifts below well defined and would
            // turn a negative value into its two's complement bits.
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

// Writes s/slice.1 to s/slice.3, the files the pattern s/slice.%d in RAW names. The header goes in
// front of the samples of each file, not just the first, so a case that uses one has to pass
// --skip with its length.
void slices(const VxTempDir& w, Order order = Order::U16BE, const std::string& header = "") {
    fs::create_directories(w / "s");
    for (int k = 1; k <= 3; ++k)
        vxWriteFile(w / ("s/slice." + std::to_string(k)), header + sliceBytes(k, order));
}
// ImportCase::prepare is a plain function pointer taking the folder alone, and default arguments
// do not travel through a pointer, so slices() needs this wrapper to serve as a table entry.
void plain(const VxTempDir& w) { slices(w); }
void none(const VxTempDir&) {}

// The level of v in the window LO:HI, as the voxel file defines it.
int level(double v, double lo, double hi) {
    // The window is cut into 32 equal steps. With 0:4096 a step is 128 wide, so 1000 gives 7.8125,
    // floored to step 7 and level 56. The window must not be empty, as its width is the divisor.
    const double t = std::floor((v - lo) * 32 / (hi - lo));
    // Clamping happens while the value is still a double, so a sample far outside the window never
    // reaches the cast to int out of range. A value equal to hi lands on step 32 and is brought
    // back to 31, level 248. NaN passes both comparisons unclamped, which is why levelsOf() sorts
    // it out beforehand.
    return 8 * static_cast<int>(t < 0 ? 0 : (t > 31 ? 31 : t));
}

// The samples of the 4 x 3 x (last - first + 1) volume of `v` in LO:HI.
std::vector<std::uint16_t> levels(double lo, double hi, int first = 1, int last = 3,
                                  std::function<int(int, int, int)> v = value) {
    // Slices first to last, both included, then rows, then columns: the order of samples in the
    // voxel file. The result is compared element by element, so a change to this nesting must
    // match sliceBytes() and the file layout.
    std::vector<std::uint16_t> s;
    for (int k = first; k <= last; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i)
                s.push_back(static_cast<std::uint16_t>(level(v(i, j, k), lo, hi)));
    return s;
}

// Builds the number from the highest byte down, so the result does not depend on the host's byte
// order. The cast to unsigned char matters: a plain char of 0x80 or above could sign-extend and
// overwrite the higher bits. The caller makes sure that four bytes exist from `at` on.
std::int32_t little32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(v);
}

// The header fields and the samples of a voxel file, by the format's layout.
struct Written {
    // The eight 32-bit fields in file order, used by index in the tests: 0 tag, 1 file size, 2
    // offset of the samples, 3 to 5 the three dimensions, 6 bits per sample, 7 bytes of samples.
    // Empty when the file is shorter than a header.
    std::vector<std::int32_t> header;
    // Everything between the header and the samples, so it includes the geometry block that import
    // writes ahead of a user's comment.
    std::string comment;
    std::vector<std::uint16_t> samples;
};
// Splits a voxel file by its own offset field and checks nothing itself. Callers first assert that
// the header has eight fields, because a file under 32 bytes comes back with an empty one and
// indexing it would be out of bounds.
Written readVoxelFile(const std::string& path) {
    const std::string b = vxReadFile(path);
    Written w;
    if (b.size() < 32)
        return w;
    for (int f = 0; f < 8; ++f)
        w.header.push_back(little32(b, 4 * static_cast<std::size_t>(f)));
    const std::size_t offset = static_cast<std::size_t>(w.header[2]);
    w.comment = b.substr(32, offset - 32);
    // Samples are put together from single bytes, low byte first, because the offset can be odd
    // and a 16-bit read there would be misaligned. A lone last byte is left out rather than read
    // past the end.
    for (std::size_t p = offset; p + 1 < b.size(); p += 2)
        w.samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(b[p]) |
                                                       static_cast<unsigned char>(b[p + 1]) << 8));
    return w;
}

// One row of the tables below: the fixture, the command line and everything it must produce. Rows
// are aggregate-initialised by position, so a new field in the middle shifts the meaning of each
// existing row.
struct ImportCase {
    const char* name;
    void (*prepare)(const VxTempDir& work);
    std::vector<std::string> args;  // after "import"
    int status;
    std::string out;
    std::string err;
    // Empty when the case writes no volume; the header and sample checks in Runs are then skipped.
    std::string written;                 // the voxel file that must be there
    // Their count matters as well as their values: Runs derives the expected image size and the
    // product of the dimensions from it.
    std::vector<std::uint16_t> samples;  // its samples
    // Paths that must not exist after the run, usually the name the output would have had if the
    // refusal had come too late.
    std::vector<std::string> notMade;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ImportCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }
// The case name becomes part of the test name, so within one table the names must be unique and
// made of letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; }

// The two lines of a command line that is refused before any source is looked at: the reason, then
// the pointer to the help. The cases that expect this text also expect status 2 and an empty
// standard output.
std::string usage(const std::string& what) { return "vxl import: " + what + "\nTry 'vxl help import'.\n"; }

// Must stay above the case tables. Objects of one source file are initialised in the order they
// are defined, and the tables call raw(), which copies this vector, while they are being built.
const std::vector<std::string> RAW = {"--raw", "s/slice.%d", "--size", "4", "3"};
// Appends to a copy of RAW, so what a case adds comes after the pattern and the size. A bare name
// among the additions is therefore taken as OUTPUT, the pattern already being the SOURCE.
std::vector<std::string> raw(std::vector<std::string> more) {
    std::vector<std::string> a = RAW;
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace

class VxlImport : public ::testing::TestWithParam<ImportCase> {};

// Runs one table row in a folder of its own: prepare, run, compare status and both streams, then
// read back the volume if one is expected. The list of files that must exist is passed empty
// because readVoxelFile() and the size check below cover the written one. The search for leftovers
// comes last and applies to refused runs too.
TEST_P(VxlImport, Runs) {
    const ImportCase& c = GetParam();
    VxTempDir work;
    c.prepare(work);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A run that hangs fails by its timeout (status 124) instead of hanging the suite.
    vxExpectRun(vxRunTool(vxCli().vxl, args, work.path(), "", false, {}, 120), c.status, c.out, c.err, work, {},
                c.notMade);
    if (!c.written.empty()) {
        const Written w = readVoxelFile(work / c.written);
        ASSERT_EQ(w.header.size(), 8u) << c.written;
        // Two bytes a sample: the usual 4 x 3 x 3 volume has 36 samples and so 72 bytes. The
        // checks below tie the size, offset and dimension fields to this one number, so the header
        // cannot agree with itself and still be wrong about the samples.
        const std::int32_t image = static_cast<std::int32_t>(2 * c.samples.size());
        // The bytes V, X, L and NUL read as a little-endian number.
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

// Mistakes in the command line itself. The slices are in place in each case, so the message can
// come only from the arguments. Standard output stays empty and the status is 2.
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
    {"origin_two", plain, raw({"--origin", "1", "2"}), 2, "", usage("--origin takes three numbers"), "", {}, {}},
    {"origin_inf", plain, raw({"--origin", "1", "inf", "2"}), 2, "", usage("origin 'inf' is not a number"), "", {}, {}},
    {"origin_without_raw", plain, {"s", "--origin", "1", "2", "3"}, 2, "",
     usage("--origin is for raw slices: give --raw too"), "", {}, {}},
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
// The prefix tells the tables apart in test names, as in Usage/VxlImport.Runs/no_source, which is
// also the form a test filter takes.
INSTANTIATE_TEST_SUITE_P(Usage, VxlImport, ::testing::ValuesIn(usageCases), caseName);

// The 36 levels of the standard slices in 0:4096, from 56 for value 1000 to 200 for value 3221.
// Like RAW it must be defined before the tables that copy it.
const std::vector<std::uint16_t> ALL = levels(0, 4096);

// Well-formed command lines whose source cannot be used. Lambdas here must not capture, or they
// would not convert to the function pointer in ImportCase. In the size case an axis of n samples 1
// apart becomes (n - 1) / edge + 1 samples: at 0.001 that is 3001 x 2001 x 2001, or 24032014002
// bytes, and with 32 for the header and 48 for the block 24032014082.
const ImportCase sourceCases[] = {
    {"no_such_source", none, {"head.nrrd"}, 2, "", "vxl: 'head.nrrd': no such file or folder\n", "", {}, {"head.vxl"}},
    {"unknown_kind", [](const VxTempDir& w) { vxWriteFile(w / "notes.txt", "hello"); }, {"notes.txt"}, 2, "",
     "vxl: 'notes.txt': not a DICOM folder, NRRD, MetaImage or NIfTI file (raw slices need --raw)\n", "", {},
     {"notes.vxl", "notes.txt.vxl"}},
    // A user's likely slips, each pointed to what was meant.
    {"already_a_voxel_file",
     [](const VxTempDir& w) { vxWriteFile(w / "head.vxl", std::string("VXL\0", 4) + std::string(28, '\0')); },
     {"head.vxl"}, 2, "",
     "vxl: 'head.vxl': already a voxel file: nothing to import (vxl check, render or view read it as it is)\n", "",
     {}, {}},
    {"empty_folder", [](const VxTempDir& w) { fs::create_directory(w / "CThead"); }, {"CThead"}, 2, "",
     "vxl: 'CThead': an empty folder: no DICOM files in it\n", "", {}, {"CThead.vxl"}},
    {"pattern_without_number", plain, {"--raw", "s/slice.1", "--size", "4", "3"}, 2, "",
     "vxl: 's/slice.1': a raw slice pattern needs one %d and no other %\n", "", {}, {"s.vxl"}},
    {"no_first_slice", plain, {"--raw", "s/other.%d", "--size", "4", "3"}, 2, "",
     "vxl: 's/other.1': no such file\n", "", {}, {"s.vxl"}},
    {"missing_slice", plain, raw({"--slices", "2:4"}), 2, "", "vxl: 's/slice.4': no such file\n", "", {}, {"s.vxl"}},
    {"missing_slice_in_the_middle",
     [](const VxTempDir& w) {
         slices(w);
         // Leaves 1 and 3 in place with a gap between them. Number 9 lies outside the range asked
         // for, so it cannot stand in for the one that is gone.
         fs::rename(w / "s/slice.2", w / "s/slice.9");
     },
     raw({"--slices", "1:3"}), 2, "", "vxl: 's/slice.2': no such file\n", "", {}, {"s.vxl"}},
    {"wrong_size_slice",
     [](const VxTempDir& w) {
         slices(w);
         // Two bytes more than the 4 * 3 * 2 = 24 a slice needs. Surplus data is refused rather
         // than ignored, since it usually means that the size given is wrong.
         vxWriteFile(w / "s/slice.2", sliceBytes(2, Order::U16BE) + "xx");
     },
     RAW, 2, "", "vxl: 's/slice.2': 26 bytes, not the 24 of a 4 x 3 u16be slice\n", "", {}, {"s.vxl"}},
    {"truncated_slice",
     [](const VxTempDir& w) {
         slices(w);
         // One byte short, so the last sample is half there.
         vxWriteFile(w / "s/slice.3", sliceBytes(3, Order::U16BE).substr(0, 23));
     },
     RAW, 2, "", "vxl: 's/slice.3': 23 bytes, not the 24 of a 4 x 3 u16be slice\n", "", {}, {"s.vxl"}},
    {"slice_is_a_folder",
     [](const VxTempDir& w) {
         slices(w);
         // The file has to go first: create_directory does not replace a file of the same name.
         fs::remove(w / "s/slice.2");
         fs::create_directory(w / "s/slice.2");
     },
     RAW, 2, "", "vxl: 's/slice.2': not a regular file\n", "", {}, {"s.vxl"}},
    {"sizes_overflow", plain, {"--raw", "s/slice.%d", "--size", "4294967296", "4294967296"}, 2, "",
     "vxl: 's/slice.%d': slices of 4294967296 x 4294967296 samples overflow 64 bits\n", "", {}, {"s.vxl"}},
    {"too_large_for_a_voxel_file", plain, raw({"--edge", "0.001"}), 2, "",
     // The samples, the header and the 48-byte geometry block (edge=0.001).
     "vxl: 's/slice.%d': too large for a voxel file at edge 0.001: it would need 24032014082 bytes, more than "
     "2147483647; --edge 0.00224 fits\n",
     "", {}, {"s.vxl"}},
    {"comment_not_there", plain, raw({"--comment", "note.html"}), 2, "", "vxl: 'note.html': no such file\n", "", {},
     {"s.vxl"}},
};
INSTANTIATE_TEST_SUITE_P(Sources, VxlImport, ::testing::ValuesIn(sourceCases), caseName);

// Puts a file at s.vxl, the name import derives from the folder of the pattern s/slice.%d. Its
// content is no voxel file, so any overwriting shows at once.
void existing(const VxTempDir& w) {
    slices(w);
    vxWriteFile(w / "s.vxl", "precious");
}

// Where the output goes and what it holds. The cases that aim at an input file pass --force on
// purpose: it allows replacing an old output but never a file the run reads from. The encodings
// share one set of values, so u16le and a skipped header must end in the same samples as the plain
// case.
const ImportCase outputCases[] = {
    {"default_name_from_the_folder", plain, raw({"--window", "0:4096"}), 0, "s.vxl: 4 x 3 x 3, edge 1, window 0:4096\n",
     "", "s.vxl", ALL, {}},
    {"named_output", plain, raw({"--window", "0:4096", "v.vxl"}), 0, "v.vxl: 4 x 3 x 3, edge 1, window 0:4096\n", "",
     "v.vxl", ALL, {"s.vxl"}},
    {"named_output_not_ending_in_vxl", plain, raw({"--window", "0:4096", "v.raw"}), 0,
     "v.raw: 4 x 3 x 3, edge 1, window 0:4096\n",
     "vxl: 'v.raw': warning: the name does not end in .vxl, by which other tools know a voxel file\n", "v.raw", ALL,
     {}},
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
         // A hard link is a second name for the same file, with nothing in the path to give it
         // away. The refusal thus has to compare the files themselves and not their names.
         fs::create_hard_link(w / "s/slice.3", w / "v.vxl");
     },
     raw({"--force", "v.vxl"}), 2, "", "vxl: 'v.vxl': is the input file 's/slice.3'; not written over\n", "", {}, {}},
    {"output_is_the_comment",
     [](const VxTempDir& w) {
         slices(w);
         // The comment file is an input just as the slices are, so naming it as OUTPUT must be
         // refused even with --force.
         vxWriteFile(w / "note.html", "<p>note</p>");
     },
     raw({"--force", "--comment", "note.html", "note.html"}), 2, "",
     "vxl: 'note.html': is an input file; not written over\n", "", {}, {}},
    {"output_folder_missing", plain, raw({"nodir/v.vxl"}), 2, "",
     "vxl: 'nodir/v.vxl': cannot create: its folder does not exist\n", "", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Outputs, VxlImport, ::testing::ValuesIn(outputCases), caseName);

namespace {

// Little-endian bytes of float samples (the test hosts are little-endian).
std::string floats(std::initializer_list<float> values) {
    std::string b;
    for (float v : values)
        b.append(reinterpret_cast<const char*>(&v), sizeof v);
    return b;
}

constexpr float INF = std::numeric_limits<float>::infinity();
// The trailing underscore keeps the name apart from the NAN macro of <cmath>.
const float NAN_ = std::numeric_limits<float>::quiet_NaN();

// 2 x 2 x 2 bytes, evenly spaced unless `spacings` says otherwise.
void smallNrrd(const VxTempDir& w) {
    // The empty line ends the header and the eight characters after it are the samples, with the
    // values 49 to 56. They fill 2 x 2 x 2 exactly, so the cases fail on their spacing or edge and
    // not on missing data.
    vxWriteFile(w / "v.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n12345678");
}

std::vector<std::uint16_t> levelsOf(std::initializer_list<double> values, double lo, double hi) {
    // NaN must be caught before level(), where it would reach a cast to int that is undefined; v
    // != v is true for NaN alone. In the window 100:599, 200 gives 100 * 32 / 499 = 6.4, step 6,
    // level 48, and 349.5 gives exactly step 16, level 128.
    std::vector<std::uint16_t> s;
    for (double v : values)
        s.push_back(static_cast<std::uint16_t>(v == INF ? 248 : v != v || v == -INF ? 0 : level(v, lo, hi)));
    return s;
}

}  // namespace

// Spacings and edges far too fine end in one line offering an edge that
// fits (they once spun forever looking for it); noise in the slice spacing
// keeps the last slice; infinities are outside the default window (the
// finite values' range) and take the top level (+Inf) or level 0.
const ImportCase numberCases[] = {
    {"edge_far_too_small", smallNrrd, {"v.nrrd", "--edge", "1e-70"}, 2, "",
     "vxl: 'v.nrrd': too large for a voxel file at edge 1e-70: it would need a size beyond 64 bits, more than "
     "2147483647; --edge 0.000978 fits\n",
     "", {}, {"v.vxl"}},
    {"spacing_far_too_small", smallNrrd, {"v.nrrd", "--spacing", "1e-300", "1", "1"}, 2, "",
     "vxl: 'v.nrrd': too large for a voxel file at edge 1e-300: it would need a size beyond 64 bits, more than "
     "2147483647; --edge 3.06e-05 fits\n",
     "", {}, {"v.vxl"}},
    {"nrrd_spacings_far_too_small",
     [](const VxTempDir& w) {
         // No --edge is given: the default edge is the finest spacing, here 1e-300, so the message
         // names that edge although the user never typed it.
         vxWriteFile(w / "t.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nspacings: 1e-300 1 1\n"
                                   "encoding: raw\n\n12345678");
     },
     {"t.nrrd"}, 2, "",
     "vxl: 't.nrrd': too large for a voxel file at edge 1e-300: it would need a size beyond 64 bits, more than "
     "2147483647; --edge 3.06e-05 fits\n",
     "", {}, {"t.vxl"}},
    {"metaimage_spacing_far_too_small",
     [](const VxTempDir& w) {
         vxWriteFile(w / "t.mha", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementSpacing = 1e-200 1 2\n"
                                  "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n12345678");
     },
     {"t.mha"}, 2, "",
     "vxl: 't.mha': too large for a voxel file at edge 1e-200: it would need a size beyond 64 bits, more than "
     "2147483647; --edge 4.32e-05 fits\n",
     "", {}, {"t.vxl"}},
    // 29 slices 1.9999992 apart (2 but for noise): 57 at edge 1, not 56
    // (the edge given: the axes of one sample take no part in the default).
    {"slices_a_hair_short_of_2_apart",
     [](const VxTempDir& w) {
         // The 28 gaps span 28 * 1.9999992 = 55.9999776, which a bare floor would turn into 55
         // steps and 56 slices, losing the last one. Each sample is 16, so interpolation cannot
         // change it: in 0:512 it is step 1, level 8, in each of the 57 slices.
         vxWriteFile(w / "n.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 1 1 29\nspacings: 1 1 1.9999992\n"
                                   "encoding: raw\n\n" + std::string(29, '\x10'));
     },
     {"n.nrrd", "--window", "0:512", "--edge", "1"}, 0, "n.vxl: 1 x 1 x 57, edge 1, window 0:512\n", "", "n.vxl",
     std::vector<std::uint16_t>(57, 8), {}},
    {"infinities_in_nrrd",
     [](const VxTempDir& w) {
         // The finite samples run from 100 to 599, which is the window the run must report. The
         // expected levels are 0, 48, 248, 0, 0, 248: +Inf shares the top level with 599, while
         // -Inf and NaN share level 0 with 100.
         vxWriteFile(w / "f.nrrd", "NRRD0004\ntype: float\ndimension: 3\nsizes: 6 1 1\nendian: little\n"
                                   "encoding: raw\n\n" + floats({100, 200, INF, -INF, NAN_, 599}));
     },
     {"f.nrrd"}, 0, "f.vxl: 6 x 1 x 1, edge 1, window 100:599\n", "", "f.vxl",
     levelsOf({100, 200, INF, -INF, NAN_, 599}, 100, 599), {}},
    {"minus_infinity_in_metaimage",
     [](const VxTempDir& w) {
         // A MetaImage header ends with its ElementDataFile line, and LOCAL says that the samples
         // follow in the same file. Here -Inf must not pull the window's lower end down, so 300 is
         // still step 12, level 96.
         vxWriteFile(w / "f.mha", "NDims = 3\nDimSize = 4 1 1\nElementType = MET_FLOAT\nElementDataFile = LOCAL\n" +
                                      floats({300, -INF, 599, 100}));
     },
     {"f.mha"}, 0, "f.vxl: 4 x 1 x 1, edge 1, window 100:599\n", "", "f.vxl",
     levelsOf({300, -INF, 599, 100}, 100, 599), {}},
    // Slices 2 apart: halfway between +Inf and +Inf is +Inf, between 100
    // and 599 349.5 (level 16).
    {"infinities_interpolated",
     [](const VxTempDir& w) {
         vxWriteFile(w / "f.nrrd", "NRRD0004\ntype: float\ndimension: 3\nsizes: 2 1 2\nspacings: 1 1 2\n"
                                   "endian: little\nencoding: raw\n\n" + floats({100, INF, 599, INF}));
     },
     {"f.nrrd"}, 0, "f.vxl: 2 x 1 x 3, edge 1, window 100:599\n", "", "f.vxl",
     levelsOf({100, INF, 349.5, INF, 599, INF}, 100, 599), {}},
    {"volume_not_a_number", plain, {"v.nrrd", "--volume", "-1"}, 2, "",
     usage("volume '-1' is not a volume number (0, 1, ...)"), "", {}, {}},
    {"volume_of_raw_slices", plain, raw({"--volume", "0"}), 2, "",
     "vxl: 's/slice.%d': --volume picks a volume of a 4-D NIfTI or NRRD file, which this is not\n", "", {}, {"s.vxl"}},
};
INSTANTIATE_TEST_SUITE_P(Numbers, VxlImport, ::testing::ValuesIn(numberCases), caseName);

// A 4-D NRRD file of three volumes of 4 x 3 x 2, sample n of the file (n*37) mod 1000.
int fourDValue(int n) { return n * 37 % 1000; }
// Writes 4 * 3 * 2 * 3 = 72 samples, 24 to a volume. The values stay below 1000, so two bytes hold
// them, low byte first as the header's endian line says. The volumes have different ranges (0:851,
// 36:999 and 35:998), so a volume mixed up with another shows in the window printed.
void fourD(const VxTempDir& w) {
    std::string b = "NRRD0004\ntype: uint16\ndimension: 4\nsizes: 4 3 2 3\nencoding: raw\nendian: little\n\n";
    for (int n = 0; n < 72; ++n)
        b += static_cast<char>(fourDValue(n) & 0xFF), b += static_cast<char>(fourDValue(n) >> 8);
    vxWriteFile(w / "v.nrrd", b);
}
// Volume v's samples in the window of its own least and largest value.
std::vector<std::uint16_t> fourDLevels(int v) {
    // v counts from 0, as --volume does, while the list printed by --list counts from 1. Volume 1
    // covers samples 24 to 47, from 36 to 999; its first value, 888, gives 852 * 32 / 963 = 28.3,
    // step 28, level 224.
    std::vector<double> values;
    for (int n = 24 * v; n < 24 * (v + 1); ++n)
        values.push_back(fourDValue(n));
    const double lo = *std::min_element(values.begin(), values.end()), hi = *std::max_element(values.begin(), values.end());
    std::vector<std::uint16_t> s;
    for (const double x : values)
        s.push_back(static_cast<std::uint16_t>(level(x, lo, hi)));
    return s;
}

// Sources with several entries, listed with --list or written with --all. Without --name the first
// file takes the source's name and later ones add their place in the list: v.vxl, v-2.vxl,
// v-3.vxl. Just one of the written files is read back per case; the others are covered by their
// line on standard output.
const ImportCase entryCases[] = {
    {"list_raw", plain, raw({"--list"}), 0, "1: no Series Number, 3 slices of 4 x 3, s, in s/slice.%d\n", "", "", {},
     {"s.vxl"}},
    {"list_4d", fourD, {"v.nrrd", "--list"}, 0,
     "1: no Series Number, 2 slices of 4 x 3, v, volume 0, in v.nrrd\n"
     "2: no Series Number, 2 slices of 4 x 3, v, volume 1, in v.nrrd\n"
     "3: no Series Number, 2 slices of 4 x 3, v, volume 2, in v.nrrd\n",
     "", "", {}, {"v.vxl"}},
    {"all_4d", fourD, {"v.nrrd", "out", "--all", "--threads", "1"}, 0,
     "out/v.vxl: 4 x 3 x 2, edge 1, window 0:851\nout/v-2.vxl: 4 x 3 x 2, edge 1, window 36:999\n"
     "out/v-3.vxl: 4 x 3 x 2, edge 1, window 35:998\n",
     "", "out/v-2.vxl", fourDLevels(1), {}},
    {"all_named", fourD, {"v.nrrd", "out/", "--all", "--threads", "1", "--name", "%d_%v_%p%%"}, 0,
     "out/v_volume_0_1.vxl: 4 x 3 x 2, edge 1, window 0:851\nout/v_volume_1_2.vxl: 4 x 3 x 2, edge 1, window 36:999\n"
     "out/v_volume_2_3.vxl: 4 x 3 x 2, edge 1, window 35:998\n",
     "", "out/v_volume_2_3.vxl", fourDLevels(2), {}},
    {"all_raw", plain, raw({"out", "--all"}), 0, "out/s.vxl: 4 x 3 x 3, edge 1, window 1000:3221\n", "", "out/s.vxl",
     levels(1000, 3221), {"s.vxl"}},
    {"all_some_exist",
     [](const VxTempDir& w) {
         fourD(w);
         fs::create_directory(w / "out");
         // Blocks the second of three entries. The first and third must still be written, and the
         // partial result is told apart by status 1, where a run refused as a whole ends with 2.
         vxWriteFile(w / "out/v-2.vxl", "kept");
     },
     {"v.nrrd", "out", "--all", "--threads", "1"}, 1,
     "out/v.vxl: 4 x 3 x 2, edge 1, window 0:851\nout/v-3.vxl: 4 x 3 x 2, edge 1, window 35:998\n",
     "vxl: 'out/v-2.vxl': exists; not replaced (--force replaces it)\n", "out/v.vxl", fourDLevels(0), {}},
    {"all_into_a_file",
     [](const VxTempDir& w) {
         fourD(w);
         // The name meant for the output folder is taken by a regular file, so there is nowhere to
         // write and the run must stop before the first entry.
         vxWriteFile(w / "out", "a file");
     },
     {"v.nrrd", "out", "--all"}, 2, "", "vxl: 'out': not a folder: --all writes its files into a folder\n", "", {}, {}},
    {"list_and_all", plain, raw({"--list", "--all"}), 2, "",
     usage("--list and --all go apart: one lists, the other writes"), "", {}, {}},
    {"list_with_output", plain, raw({"o", "--list"}), 2, "", usage("--list writes nothing: give no OUTPUT"), "", {},
     {"o"}},
    {"all_without_outdir", plain, raw({"--all"}), 2, "", usage("--all needs OUTDIR, the folder to write into"), "", {},
     {}},
    {"all_with_volume", fourD, {"v.nrrd", "o", "--all", "--volume", "1"}, 2, "",
     usage("--all takes every entry: give no --series or --volume"), "", {}, {"o"}},
    {"name_without_all", plain, raw({"o", "--name", "%n"}), 2, "",
     usage("--name names the files of --all: give --all too"), "", {}, {"o"}},
    {"name_unknown_percent", plain, raw({"o", "--all", "--name", "%n%"}), 2, "",
     usage("name '%n%': % is followed by one of n d p v i t %"), "", {}, {"o"}},
};
INSTANTIATE_TEST_SUITE_P(Entries, VxlImport, ::testing::ValuesIn(entryCases), caseName);

// One DICOM file as SOURCE goes to the DICOM reader, which the Windows build lacks.
// A folder of raw slices given without --raw is pointed to it; the Windows
// build, which reads no DICOM folder, says that instead.
TEST(VxlImportCli, FolderOfRawSlicesPointsToRaw) {
    VxTempDir work;
    plain(work);
    // The same slices that import well with --raw, given here as a bare folder.
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "s"}, work.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(vxText(run.err), vxCli().windows ? "vxl: 's': this build of vxl reads neither DICOM nor NIfTI (only "
                                                 "raw slices, NRRD and MetaImage)\n"
                                               : "vxl: 's': holds no DICOM files (raw slices need --raw)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(vxExists(work / "s.vxl"));
}

TEST(VxlImportCli, OneDicomFileIsReadAsDicom) {
    VxTempDir work;
    // A DICOM file opens with a 128-byte preamble and the letters DICM. The zero bytes after them
    // describe no image, so the file is recognised by its content and then refused for what it
    // lacks.
    vxWriteFile(work / "x.dcm", std::string(128, '\0') + "DICM" + std::string(64, '\0'));
    const std::string err = vxCli().windows ? "vxl: 'x.dcm': this build of vxl reads neither DICOM nor NIfTI (only "
                                              "raw slices, NRRD and MetaImage)\n"
                                            : "vxl: 'x.dcm': a DICOM file that holds no image\n";
    vxExpectRun(vxRunTool(vxCli().vxl, {"import", "x.dcm"}, work.path(), "", false, {}, 120), 2, "", err, work, {},
                {"x.vxl"});
}

// What is refused leaves what was there as it was.
TEST(VxlImportCli, RefusedOutputIsLeftAsItWas) {
    VxTempDir work;
    existing(work);
    vxWriteFile(work / "note.html", "<p>note</p>");
    // Three refusals in a row in one folder: an existing output without --force, then the comment
    // file and a slice as output with it. The contents are compared after the last run, so damage
    // done by any of the three is seen.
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

// The comment byte for byte after the geometry block, of even and odd length
// (the samples then start at an odd offset), and slices larger than the
// writer's 1 MiB buffer.
TEST(VxlImportCli, CommentAndSamplesInPlace) {
    struct Case {
        std::string comment;
        int width, height;
    };
    // The lengths are given explicitly because a comment may contain NUL, at which a C string
    // would end. The geometry block is 57 bytes, so the samples start at 97, 94, 92 and 89, both
    // odd and even. A slice of 1024 x 600 is 1228800 bytes of output, above the 1048576 of the
    // buffer.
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
        // Written for the empty comment too, so that --comment with an empty file is covered: the
        // block then stands alone.
        vxWriteFile(work / "note.html", c.comment);
        const VxRun run = vxRunTool(vxCli().vxl, {"import", "--raw", "s/slice.%d", "--size", std::to_string(c.width),
                                                  std::to_string(c.height), "--type", "u8", "--window", "0:256",
                                                  "--comment", "note.html", "v.vxl"},
                                    work.path());
        EXPECT_EQ(run.status, 0) << run.err;
        const Written w = readVoxelFile(work / "v.vxl");
        ASSERT_EQ(w.header.size(), 8u);
        // Raw slices: no origin, no unit, no modality.
        const std::string block = "<meta name=\"vxl-geometry\" content=\"edge=1;window=0,256\">\n";
        EXPECT_EQ(w.header[2], 32 + static_cast<std::int32_t>(block.size() + c.comment.size()));
        EXPECT_EQ(w.comment, block + c.comment);
        // Compared as a plain truth value, so a mismatch in up to 1843200 samples gives one short
        // message instead of a listing of the elements.
        EXPECT_TRUE(w.samples == want) << "the samples differ";
        // The tool's own checker has to accept what import wrote, at odd offsets as well.
        EXPECT_EQ(vxRunTool(vxCli().vxl, {"check", "v.vxl"}, work.path()).status, 0);
    }
}

TEST(VxlImportCli, HelpStandsAlone) {
    VxTempDir work;
    const VxRun viaHelp = vxRunTool(vxCli().vxl, {"help", "import"}, work.path());
    const VxRun viaOption = vxRunTool(vxCli().vxl, {"import", "-h"}, work.path());
    EXPECT_EQ(viaHelp.status, 0);
    const std::string start = "usage: vxl import SOURCE [OUTPUT] [options]\n";
    // Only the first line is fixed here, so the rest of the help can be reworded freely. The
    // comparison below then makes sure that both ways of asking give the same bytes.
    EXPECT_EQ(vxText(viaHelp.out).compare(0, start.size(), start), 0) << viaHelp.out;
    EXPECT_EQ(viaOption.out, viaHelp.out);
}

// The phantom's slices at 1 x 1 x 2 with the window 0:4096 give exactly the
// samples vxlconv writes for them; the comment is the geometry block alone,
// where vxlconv writes none.
TEST(VxlImportCli, RawCTheadIsVxlconvByteForByte) {
    VxTempDir work;
    fs::create_directory(work / "CThead");
    std::string error;
    ASSERT_TRUE(vxWritePhantom(work / "CThead", &error)) << error;
    ASSERT_EQ(vxRunTool(vxCli().conv, {"CThead", "conv.vxl"}, work.path()).status, 0);
    // The pattern uses the target's directory separator, so the test covers Windows paths too.
    // With slices 2 apart and an edge of 1, each gap gains one slice in between: 113 slices become
    // 2 * 112 + 1 = 225, the height vxlconv writes.
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "--raw", std::string("CThead") + vxCli().separator + "CThead.%d",
                                              "--size", "256", "256", "--spacing", "1", "1", "2", "--window", "0:4096"},
                                work.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(vxText(run.out), "CThead.vxl: 256 x 256 x 225, edge 1, window 0:4096\n");
    EXPECT_EQ(run.err, "");
    const Written converted = readVoxelFile(work / "conv.vxl"), imported = readVoxelFile(work / "CThead.vxl");
    ASSERT_EQ(converted.header.size(), 8u);
    ASSERT_EQ(imported.header.size(), 8u);
    EXPECT_EQ(converted.comment, "");
    EXPECT_EQ(imported.comment, "<meta name=\"vxl-geometry\" content=\"edge=1;window=0,4096\">\n");
    // Fields 1 and 2, the file size and the sample offset, are left out because they must differ:
    // the imported file is longer by its 58-byte geometry block.
    for (int f : {0, 3, 4, 5, 6, 7})
        EXPECT_EQ(imported.header[f], converted.header[f]) << "field " << f;
    EXPECT_TRUE(imported.samples == converted.samples) << "the samples differ";
}

// A full disk in the middle of the samples: no OUTPUT, no temporary file.
TEST(VxlImportCliLinux, FailedWriteLeavesNothing) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs a POSIX file size limit";
    VxTempDir work;
    fs::create_directory(work / "CThead");
    std::string error;
    ASSERT_TRUE(vxWritePhantom(work / "CThead", &error)) << error;
    // An older output that --force would allow to be replaced. It may be given up only once the
    // new file is complete, so after the failed write it must still hold these bytes.
    vxWriteFile(work / "CThead.vxl", "precious");
    // 1000 blocks of 512 bytes: the header goes out, the samples do not.
    const VxRun run = vxRunTool(vxCli().vxl,
                                {"import", "--raw", "CThead/CThead.%d", "--size", "256", "256", "--force"},
                                work.path(), "trap '' XFSZ; ulimit -f 1000");
    // Going over the file size limit normally kills the process with XFSZ. As the prelude ignores
    // that signal, the write fails with an error instead, and the tool can report it and end with
    // its own status. A slice of output takes 131072 bytes, so the limit of 512000 is passed
    // within the fourth.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vxl: 'CThead.vxl': cannot write: file too large\n");
    EXPECT_EQ(vxReadFile(work / "CThead.vxl"), "precious");
    // Any third name in the folder would be a temporary file the failed run left behind.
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
    // The 348 bytes of a NIfTI-1 header and the four bytes that follow it, which say whether
    // extensions come next; zero means none. Fields not set below stay zero.
    std::string h(352, '\0');
    auto put16 = [&](std::size_t at, int v) {
        h[at] = static_cast<char>(v & 0xFF);
        h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32f = [&](std::size_t at, float f) {
        // Copying the bits with memcpy is the defined way to see a float as an integer; the shifts
        // below then write it low byte first whatever the host's order.
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int b = 0; b < 4; ++b)
            h[at + static_cast<std::size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xFF);
    };
    // put16 writes the low half of a 32-bit field. That is enough, as 348 fits in 16 bits and the
    // upper half is zero already.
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
    // The magic of a NIfTI-1 file that holds header and samples together. Its fourth byte is a
    // NUL, hence the explicit length.
    h.replace(344, 4, std::string("n+1\0", 4));
    const std::string data = std::string("\x00\x00\x10\x00\x20\x00\x30\x00", 8);  // 0, 16, 32, 48
    vxWriteFile(work / "head.v2.nii", h + data);
    // gzip runs in the prelude, in the same folder, and replaces head.v2.nii by head.v2.nii.gz, so
    // the tool finds only the compressed file.
    const VxRun run = vxRunTool(vxCli().vxl, {"import", "head.v2.nii.gz", "--window", "0:64"}, work.path(),
                                "gzip -n head.v2.nii");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "head.v2.vxl: 2 x 2 x 1, edge 1, window 0:64\n");
    // In 0:64 a step is 2 wide, so 16, 32 and 48 fall on steps 8, 16 and 24, levels 64, 128 and
    // 192.
    EXPECT_EQ(readVoxelFile(work / "head.v2.vxl").samples, (std::vector<std::uint16_t>{0, 64, 128, 192}));
}

namespace {

// A NIfTI-1 header (little-endian, vox_offset 352) of `dims` int16 samples.
std::string niftiHeader(std::initializer_list<int> dims) {
    // Returns the header alone and no samples, so a caller can claim any size without providing
    // it. The number of axes goes in front of their lengths, each of which must fit in 16 signed
    // bits.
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
    put16(0, 348);  // sizeof_hdr
    put16(40, static_cast<int>(dims.size()));
    std::size_t at = 42;
    for (int d : dims) {
        put16(at, d);
        at += 2;
    }
    put16(70, 4);   // int16
    put16(72, 16);  // bitpix
    // All eight entries are set, so the spacing is 1 for as many axes as `dims` may name.
    for (int a = 0; a < 8; ++a)
        put32f(76 + 4 * static_cast<std::size_t>(a), 1.0f);
    put32f(108, 352.0f);
    h.replace(344, 4, std::string("n+1\0", 4));
    return h;
}

}  // namespace

// Memory set by the data, not by what a header claims, and by the source's
// slices, not the output's: each case runs under a limit of 96 MiB of
// address space (the program and its libraries take some 30 MiB of it). A
// 77-byte gzip claiming 8192 x 8192 x 15 samples once took 803 MB before
// finding out; a 10000001-sample row once 454 MB.
TEST(VxlImportCliLinux, MemoryFollowsTheData) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    // A runner such as an emulator or valgrind would itself have to live under the memory limit,
    // and the result would say nothing about the tool.
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    // 8192 * 8192 * 15 samples of 2 bytes are 2013265920 bytes, the number the raw case expects in
    // its message, against at most a few bytes of real data.
    const std::string claim = "NRRD0004\ntype: short\ndimension: 3\nsizes: 8192 8192 15\nendian: little\n";
    // A tiny source whose size grows only through its spacing. Four samples, 1 to 4, are always
    // present; sizes that need two use the first two, which is why those cases report the window
    // 1:2 and the 2 x 2 one 1:4. A gap of 1 at edge 1e-7 makes 10000001 samples.
    const auto uchar = [](const std::string& sizes, const std::string& spacings) {
        return "NRRD0004\ntype: uchar\ndimension: 3\nsizes: " + sizes + "\nspacings: " + spacings +
               "\nencoding: raw\n\n\x01\x02\x03\x04";
    };
    struct Case {
        const char* name;
        std::string file, content, gzip;  // gzip: shell text that compresses it
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"gzipped NIfTI claiming 2 GB", "c.nii", niftiHeader({8192, 8192, 15}), "gzip -n c.nii", {"c.nii.gz"}, 2, "",
         "vxl: 'c.nii.gz': the compressed data holds too few samples\n"},
        {"the same, with a window", "c.nii", niftiHeader({8192, 8192, 15}), "gzip -n c.nii",
         {"c.nii.gz", "--window", "0:100"}, 2, "", "vxl: 'c.nii.gz': the compressed data holds too few samples\n"},
        {"gzipped NRRD claiming 2 GB", "c.nrrd", claim + "encoding: gzip\n\n", "printf 'xy' | gzip -n >> c.nrrd",
         {"c.nrrd"}, 2, "", "vxl: 'c.nrrd': the compressed data holds too few samples\n"},
        {"raw NRRD claiming 2 GB", "c.nrrd", claim + "encoding: raw\n\nxy", "", {"c.nrrd"}, 2, "",
         "vxl: 'c.nrrd': it holds fewer than the 2013265920 bytes of samples its sizes need\n"},
        {"a row of 10000001", "w.nrrd", uchar("2 1 1", "1 1e-7 1"), "", {"w.nrrd", "--edge", "1e-7"}, 0,
         "w.vxl: 10000001 x 1 x 1, edge 1e-07, window 1:2\n", ""},
        {"a column of 10000001", "w.nrrd", uchar("1 2 1", "1e-7 1 1"), "", {"w.nrrd", "--edge", "1e-7"}, 0,
         "w.vxl: 1 x 10000001 x 1, edge 1e-07, window 1:2\n", ""},
        {"10000001 slices", "w.nrrd", uchar("1 1 2", "1e-7 1 1"), "", {"w.nrrd", "--edge", "1e-7"}, 0,
         "w.vxl: 1 x 1 x 10000001, edge 1e-07, window 1:2\n", ""},
        // Rows of 100001 resampled across 11 rows: pieces of rows, both axes.
        {"wide rows resampled both ways", "w.nrrd", uchar("2 2 1", "1 0.0001 1"), "", {"w.nrrd", "--edge", "1e-5"}, 0,
         "w.vxl: 100001 x 11 x 1, edge 1e-05, window 1:4\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxTempDir work;
        vxWriteFile(work / c.file, c.content);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Order matters: the file is compressed first and the limit set afterwards, so gzip does
        // not run under it. The limit counts in KiB, and 98304 of them are 96 MiB.
        const std::string prelude = (c.gzip.empty() ? "" : c.gzip + "; ") + "ulimit -v 98304";
        const VxRun run = vxRunTool(vxCli().vxl, args, work.path(), prelude);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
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
    // In the left-posterior-superior space the third direction points to the head, so the first
    // slice in the file is the lowest. The samples sit in a file of their own, named by the
    // header, and are read from there.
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
    // Output slice s is source slice 3 - s, while rows and columns keep their order. The first
    // sample is therefore 300, which in 0:512 is step 18, level 144; without the turn it would be
    // 0.
    EXPECT_EQ(readVoxelFile(work / "v.vxl").samples, want);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path()))
        left.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"v.nhdr", "v.raw", "v.vxl"}));
}

// Progress only on a terminal (script(1) gives the run one), never with
// --quiet; every other case here checks that a file as standard error gets
// none.
TEST(VxlImportCliLinux, ProgressOnlyOnATerminal) {
    // Looks for script(1) with a shell of its own, since it is the one program here that a test
    // host may lack. A runner is excluded because the command below names the tool directly.
    if (vxCli().windows || !vxCli().runner.empty() || std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script(1) and the tool run directly";
    VxTempDir work;
    slices(work);
    // script hands this line to a shell, so the path of the tool and the pattern are quoted to
    // reach it unchanged.
    const std::string command = "'" + vxCli().vxl + "' import --raw 's/slice.%d' --size 4 3 --window 0:4096";
    // With -e script ends with the status of the command it ran, without which the check below
    // would say nothing about the tool. Its record of the session goes to /dev/null.
    const VxRun shown = vxRunTool("script", {"-qec", command + " v.vxl", "/dev/null"}, work.path());
    EXPECT_EQ(shown.status, 0);
    // Each message starts with a carriage return so that it overwrites the one before. The text is
    // searched for rather than compared whole, because the terminal mixes both streams and changes
    // line ends.
    EXPECT_NE(shown.out.find("\rvxl import: slice 1 of 3\rvxl import: slice 2 of 3\rvxl import: slice 3 of 3"),
              std::string::npos)
        << shown.out;
    const VxRun quiet = vxRunTool("script", {"-qec", command + " --quiet w.vxl", "/dev/null"}, work.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("slice 1 of 3"), std::string::npos) << quiet.out;
    // --quiet silences the progress but not the result line, so a run can still be seen to have
    // written its file.
    EXPECT_NE(quiet.out.find("w.vxl: 4 x 3 x 3"), std::string::npos) << quiet.out;
}
