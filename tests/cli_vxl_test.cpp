// vxl end to end: each case is a command line in a prepared folder, with the
// exact standard output, standard error and exit status it must give, and
// the files it must leave.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Levels only, each sample its own: 0, 8, ..., 184 in storage order.
std::uint16_t levelSample(int s, int r, int c) { return static_cast<std::uint16_t>(8 * (s * 12 + r * 4 + c)); }
// Among 4 x 3 x 2 samples only the first, 0, is a level. Slice 0 holds 0 to 3, 10 to 13 and 20 to
// 23, which skip 8 and 16. Slice 1 starts at 1000, a multiple of 8 but above 248. That gives the
// 23 of 24 in the rule 7 cases, whose first bad sample is the 1 in column 1.
std::uint16_t rawSample(int s, int r, int c) { return static_cast<std::uint16_t>(s * 1000 + r * 10 + c); }
// 64-sample rows, some all one value (as air is): 248 and 16 in whole rows,
// 0 to 24 in a mixed one.
std::uint16_t runSample(int s, int r, int c) {
    // In slice 0, row 1 repeats 0, 8, 16, 24. In slice 1, row 0 is 16 throughout, and the other
    // rows are 248. The levels met are therefore 0, 8, 16, 24 and 248, the 5 that the
    // "runs_of_equal_levels" report counts.
    return static_cast<std::uint16_t>(r == 1 && s == 0 ? 8 * (c % 4) : (r == 0 && s == 1 ? 16 : 248));
}
// A whole row of 256, which is no level, among zeros.
std::uint16_t runOfNonLevels(int s, int r, int) { return static_cast<std::uint16_t>(s == 1 && r == 1 ? 256 : 0); }

// A 4 x 3 x 2 volume of levels, behind an optional comment.
std::string smallVolume(const std::string& comment = "") { return vxVolumeFile(4, 3, 2, comment, levelSample); }

// smallVolume() with one header field (0 .. 7) replaced.
std::string withField(int index, std::int32_t value, std::string file = smallVolume()) {
    // Header fields are four bytes each, least significant first, so field 6 lies in bytes 24 to
    // 27 and withField(2, 81) puts 51 00 00 00 (hex) in bytes 8 to 11. The value is shifted as
    // unsigned so that a negative one gives its plain bit pattern. An index above 7 would write
    // into the comment or the samples.
    for (int b = 0; b < 4; ++b)
        file[static_cast<std::size_t>(4 * index + b)] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * b)) & 0xFF);
    // The parameter was taken by value, so the caller's string is unchanged and calls can be
    // nested to damage more than one field.
    return file;
}

// One row of the checkCases and outputCases tables, filled by position: a new field has to go in
// at the same place in each row. runCase() carries it out, and PrintTo() and caseName() show it by
// its name.
struct VxlCase {
    // Becomes part of the test's name through caseName(), so it has to be unique within its table
    // and made of letters, digits and underscores; GoogleTest rejects other names when it
    // registers the tests.
    const char* name;
    // A plain function pointer, so a lambda given here cannot capture anything. What it needs
    // comes from the folder passed in or from functions and constants at namespace scope.
    void (*prepare)(const VxTempDir& work);
    // The whole command line after the program's name, the command word included. Relative names
    // in it are meant for the case's own folder, where runCase() starts the tool.
    std::vector<std::string> args;
    // In these tables 0 is success, 1 a file that was read but is not sound, and 2 a file that
    // could not be read or an output that was refused. When several files are checked the highest
    // one wins.
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> made;  // files that must exist afterwards
    // Files that must not exist afterwards. For a refused command this shows that the refusal came
    // before the first output, not halfway through the set.
    std::vector<std::string> not_made;
};

// A failing case names itself, not its bytes.
void PrintTo(const VxlCase& c, std::ostream* os) { *os << c.name; }

// For cases whose input has to be missing: the folder stays empty.
void none(const VxTempDir&) {}

// The file is 80 bytes, a header of 32 and 24 samples of 2 bytes, with no comment between them.
// Those numbers come back in the reports. The stem "v" is what the default output names are built
// from.
void oneSmall(const VxTempDir& w) { vxWriteFile(w / "v.vxl", smallVolume()); }

// Only this first line of the top-level usage is compared, so the text below it can change without
// touching the tests that use it.
const std::string USAGE_START = "usage: vxl COMMAND [ARGUMENTS]\n";

// A fresh folder for each case keeps the outputs of one from satisfying or spoiling another.
// Preparation has to come before the run, and the folder object has to outlive the check, which
// looks for files in it.
void runCase(const VxlCase& c) {
    VxTempDir work;
    c.prepare(work);
    vxExpectRun(vxRunTool(vxCli().vxl, c.args, work.path()), c.status, c.out, c.err, work, c.made, c.not_made);
}

// GoogleTest calls this once for each row to name the test, so a single row can be picked with a
// filter, for example Files/VxlCheck.Reports/rule_5_bits.
std::string caseName(const ::testing::TestParamInfo<VxlCase>& info) { return info.param.name; }

// "vxl ARG...", for a trace that names a failing case.
std::string commandLine(const std::vector<std::string>& args) {
    std::string line = "vxl";
    for (const std::string& a : args)
        line += " " + a;
    return line;
}

// FILE without a trailing ".vxl", as sidecar and preview name their outputs.
std::string vxlStemOf(const std::string& file) {
    // The size test keeps a file named just ".vxl" whole instead of leaving an empty stem. The
    // match is exact in case and only at the end: "in side.vxl" gives "in side", while "LIST"
    // stays as it is.
    const bool vxl = file.size() > 4 && file.compare(file.size() - 4, 4, ".vxl") == 0;
    return vxl ? file.substr(0, file.size() - 4) : file;
}

// A command line for a trace, its bytes as they are.
std::string vxlTrace(const std::vector<std::string>& args) {
    std::string line = "vxl";
    for (const std::string& a : args)
        line += " " + a;
    return line;
}

}  // namespace

// The top level: help, version, and wrong usage.
TEST(VxlCli, UsageHelpAndVersion) {
    // The two flags choose how a stream is compared. With a flag set, the stream must begin with
    // USAGE_START and the matching text field is not looked at; with it clear, the stream must
    // equal that text exactly.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usageOnStdout, usageOnStderr;
        std::string out, err;
    };
    // Help that was asked for goes to standard output with status 0. No arguments at all is an
    // error, so the same usage goes to standard error with status 2. The word after --spacing is
    // taken as its value even when it begins with a dash, which is why "-2" is reported as a bad
    // number and not as an unknown option.
    const Case cases[] = {
        {{}, 2, false, true, "", ""},
        {{"--help"}, 0, true, false, "", ""},
        {{"help"}, 0, true, false, "", ""},
        {{"--version"}, 0, false, false, std::string("vxl ") + VXL_EXPECTED_VERSION + "\n", ""},
        {{"frob"}, 2, false, false, "", "vxl: no such command 'frob'\nTry 'vxl --help'.\n"},
        {{"help", "frob"}, 2, false, false, "", "vxl: no such command 'frob'\nTry 'vxl --help'.\n"},
        {{"help", "check", "preview"}, 2, false, false, "", "vxl help: takes one COMMAND\nTry 'vxl help help'.\n"},
        {{"check"}, 2, false, false, "", "vxl check: no FILE given\nTry 'vxl help check'.\n"},
        {{"check", "--frob", "v.vxl"}, 2, false, false, "", "vxl check: unknown option '--frob'\nTry 'vxl help check'.\n"},
        {{"preview"}, 2, false, false, "", "vxl preview: no FILE given\nTry 'vxl help preview'.\n"},
        {{"preview", "a", "b", "c"}, 2, false, false, "", "vxl preview: too many arguments\nTry 'vxl help preview'.\n"},
        {{"sidecar", "v.vxl", "--spacing", "1", "2"}, 2, false, false, "",
         "vxl sidecar: --spacing takes three numbers\nTry 'vxl help sidecar'.\n"},
        {{"sidecar", "v.vxl", "--spacing", "1", "-2", "3"}, 2, false, false, "",
         "vxl sidecar: spacing '-2' is not a positive number\nTry 'vxl help sidecar'.\n"},
        {{"sidecar", "v.vxl", "--spacing", "1", "nan", "3"}, 2, false, false, "",
         "vxl sidecar: spacing 'nan' is not a positive number\nTry 'vxl help sidecar'.\n"},
        {{"sidecar", "v.vxl", "--spacing", "1x", "1", "3"}, 2, false, false, "",
         "vxl sidecar: spacing '1x' is not a positive number\nTry 'vxl help sidecar'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        VxTempDir work;
        // A sound v.vxl is there in each case, so a command that names it can fail only because of
        // how it was called.
        oneSmall(work);
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
        EXPECT_EQ(run.status, c.status);
        const std::string out = vxText(run.out), err = vxText(run.err);
        if (c.usageOnStdout) {
            EXPECT_EQ(out.compare(0, USAGE_START.size(), USAGE_START), 0) << out;
            for (const char* command : {"check", "preview", "sidecar"})
                EXPECT_NE(out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        } else {
            EXPECT_EQ(out, c.out);
        }
        if (c.usageOnStderr)
            EXPECT_EQ(err.compare(0, USAGE_START.size(), USAGE_START), 0) << err;
        else
            EXPECT_EQ(err, c.err);
    }
}

// The usage line has to match the synopsis in the table, and both ways of asking have to print the
// same text, so the rest of the help is checked for agreement and not for its wording.
TEST(VxlCli, EachCommandHasItsHelp) {
    const char* commands[][2] = {{"check", "FILE... [--json]"}, {"preview", "FILE [PREFIX]"},
                                 {"sidecar", "FILE [--spacing X Y Z]"}};
    for (const auto& c : commands) {
        SCOPED_TRACE(c[0]);
        VxTempDir work;
        const std::string start = std::string("usage: vxl ") + c[0] + " " + c[1] + "\n";
        const VxRun viaHelp = vxRunTool(vxCli().vxl, {"help", c[0]}, work.path());
        const VxRun viaOption = vxRunTool(vxCli().vxl, {c[0], "--help"}, work.path());
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(vxText(viaHelp.out).compare(0, start.size(), start), 0) << viaHelp.out;
        EXPECT_EQ(viaOption.out, viaHelp.out);
        // Joining the two error streams lets one comparison cover both: the sum is empty only if
        // each part is.
        EXPECT_EQ(viaHelp.err + viaOption.err, "");
    }
}

// check: sound files, one damaged file per rule, and files that cannot be read.
class VxlCheck : public ::testing::TestWithParam<VxlCase> {};
// The table below supplies the parameter; a new rule or report format is tested by adding a row,
// with no new code here.
TEST_P(VxlCheck, Reports) { runCase(GetParam()); }

// Most sizes here follow from smallVolume(): 32 + 48 = 80 bytes, plus the comment's length. The
// samples 0, 8, ..., 184 are 24 of the 32 levels from 0 to 248. A failed file is still a report on
// standard output, while a file that cannot be read is a line on standard error. One damaged field
// can break more than one rule, and then each is listed, parted by semicolons.
const VxlCase checkCases[] = {
    {"sound", oneSmall, {"check", "v.vxl"}, 0,
     "v.vxl: ok: 4 x 3 x 2, 16-bit, comment 0 bytes, samples 0..184 in 24 of the 32 levels\n", "", {}, {}},
    {"odd_comment", [](const VxTempDir& w) { vxWriteFile(w / "c.vxl", smallVolume("<p>\r\n")); },
     {"check", "c.vxl"}, 0,
     "c.vxl: ok: 4 x 3 x 2, 16-bit, comment 5 bytes, samples 0..184 in 24 of the 32 levels\n", "", {}, {}},
    {"rule_1_short", [](const VxTempDir& w) { vxWriteFile(w / "s.vxl", smallVolume().substr(0, 31)); },
     {"check", "s.vxl"}, 1,
     "s.vxl: failed: rule 1: the file holds 31 bytes, fewer than the 32 of a header (samples not checked)\n", "", {}, {}},
    {"rule_2_kind", [](const VxTempDir& w) { vxWriteFile(w / "t.vxl", withField(0, 0x00465250)); },
     {"check", "t.vxl"}, 1,
     "t.vxl: failed: rule 2: vxType is 0x00465250, not 0x004C5856 (\"VXL\\0\") (samples not checked)\n", "", {}, {}},
    {"rule_3_cut_short", [](const VxTempDir& w) { vxWriteFile(w / "t.vxl", smallVolume().substr(0, 70)); },
     {"check", "t.vxl"}, 1,
     "t.vxl: failed: rule 3: vxSize is 80 but the file holds 70 bytes (samples not checked)\n", "", {}, {}},
    {"rule_4_offset", [](const VxTempDir& w) { vxWriteFile(w / "t.vxl", withField(2, 81)); },
     {"check", "t.vxl"}, 1,
     "t.vxl: failed: rule 4: vxOffByte is 81, outside 32 to vxSize (80); "
     "rule 6: vxOffByte + vxSizeImage = 81 + 48 = 129, not vxSize (80) (samples not checked)\n", "", {}, {}},
    {"rule_5_bits", [](const VxTempDir& w) { vxWriteFile(w / "t.vxl", withField(6, 8)); },
     {"check", "t.vxl"}, 1, "t.vxl: failed: rule 5: vxBitCount is 8, not 16 (samples not checked)\n", "", {}, {}},
    {"rule_6_size", [](const VxTempDir& w) { vxWriteFile(w / "t.vxl", withField(7, 46)); },
     {"check", "t.vxl"}, 1,
     "t.vxl: failed: rule 6: vxSizeImage is 46 but 4 x 3 x 2 x 2 = 48; "
     "rule 6: vxOffByte + vxSizeImage = 32 + 46 = 78, not vxSize (80) (samples not checked)\n", "", {}, {}},
    // 65536 x 32768 x 2 x 2 = 2^33, which is 0 when cut to 32 bits.
    {"rule_6_wraps_32_bits",
     [](const VxTempDir& w) {
         // A header with nothing behind it. Its size, offset and image size agree with each other
         // (32 + 0 = 32), so no other rule complains and only the product of the dimensions,
         // worked out in more than 32 bits, can show that it is wrong.
         const std::int32_t f[8] = {0x004C5856, 32, 32, 65536, 32768, 2, 16, 0};
         vxWriteFile(w / "t.vxl", vxHeaderBytes(f));
     },
     {"check", "t.vxl"}, 1,
     "t.vxl: failed: rule 6: vxSizeImage is 0 but 65536 x 32768 x 2 x 2 = 8589934592 (samples not checked)\n", "", {}, {}},
    {"rule_7_samples", [](const VxTempDir& w) { vxWriteFile(w / "r.vxl", vxVolumeFile(4, 3, 2, "", rawSample)); },
     {"check", "r.vxl"}, 1,
     "r.vxl: failed: rule 7: 23 of 24 samples are not a multiple of 8 from 0 to 248, "
     "the first 1 at slice 0, row 0, column 1\n", "", {}, {}},
    {"runs_of_equal_levels", [](const VxTempDir& w) { vxWriteFile(w / "u.vxl", vxVolumeFile(64, 2, 2, "", runSample)); },
     {"check", "u.vxl"}, 0,
     "u.vxl: ok: 64 x 2 x 2, 16-bit, comment 0 bytes, samples 0..248 in 5 of the 32 levels\n", "", {}, {}},
    {"run_of_equal_non_levels",
     [](const VxTempDir& w) { vxWriteFile(w / "u.vxl", vxVolumeFile(64, 2, 2, "", runOfNonLevels)); },
     {"check", "u.vxl"}, 1,
     "u.vxl: failed: rule 7: 64 of 256 samples are not a multiple of 8 from 0 to 248, "
     "the first 256 at slice 1, row 1, column 0\n", "", {}, {}},
    {"several_files_worst_status",
     [](const VxTempDir& w) {
         // The missing file stands between a sound one and a short one on the command line. The
         // short one must still be reported after it, and the status must be 2 for the missing
         // file, not 1 for the short one.
         oneSmall(w);
         vxWriteFile(w / "s.vxl", "VXL");
     },
     {"check", "v.vxl", "none.vxl", "s.vxl"}, 2,
     "v.vxl: ok: 4 x 3 x 2, 16-bit, comment 0 bytes, samples 0..184 in 24 of the 32 levels\n"
     "s.vxl: failed: rule 1: the file holds 3 bytes, fewer than the 32 of a header (samples not checked)\n",
     "vxl: 'none.vxl': no such file\n", {}, {}},
    // The geometry block at the comment's head: what it gives, or why not,
    // and never a status of its own.
    {"geometry",
     [](const VxTempDir& w) {
         // The text after the block's line does not disturb it; it only adds 7 bytes to the 109 of
         // the block and its line feed, hence the 116 reported. With a window given, the unit is
         // printed after it and not as an item of its own.
         vxWriteFile(w / "g.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"edge=0.5;origin=-120.25,-130,"
                                              "85.5;window=-1024,3072;unit=HU;modality=CT\">\nCThead\n"));
         // The unknown key "later" is passed over without complaint, and 7e-1 is printed as 0.7,
         // so the report shows the number and not its spelling. With no window to follow, the unit
         // is named by itself.
         vxWriteFile(w / "p.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"later=1;edge=7e-1;unit=HU\">\n"));
     },
     {"check", "g.vxl", "p.vxl"}, 0,
     "g.vxl: ok: 4 x 3 x 2, 16-bit, comment 116 bytes, samples 0..184 in 24 of the 32 levels, edge 0.5 mm, "
     "origin -120.25,-130,85.5, window -1024:3072 HU, modality CT\n"
     "p.vxl: ok: 4 x 3 x 2, 16-bit, comment 63 bytes, samples 0..184 in 24 of the 32 levels, edge 0.7 mm, unit HU\n",
     "", {}, {}},
    {"geometry_malformed",
     [](const VxTempDir& w) { vxWriteFile(w / "m.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"window=-1,-5\">\n")); },
     {"check", "m.vxl"}, 0,
     "m.vxl: ok: 4 x 3 x 2, 16-bit, comment 50 bytes, samples 0..184 in 24 of the 32 levels, "
     "geometry: the window's low end -1 is not below its high end -5\n", "", {}, {}},
    {"geometry_of_a_failed_file",
     [](const VxTempDir& w) {
         // The block is well formed, yet the report of a failed file says nothing of it: the
         // expected line ends with the rule 7 message.
         vxWriteFile(w / "r.vxl", vxVolumeFile(4, 3, 2, "<meta name=\"vxl-geometry\" content=\"edge=1\">\n", rawSample));
     },
     {"check", "r.vxl"}, 1,
     "r.vxl: failed: rule 7: 23 of 24 samples are not a multiple of 8 from 0 to 248, "
     "the first 1 at slice 0, row 0, column 1\n", "", {}, {}},
    {"geometry_json",
     [](const VxTempDir& w) {
         // Lengths add up as 32 + 109 + 48 = 189, with the samples starting at 32 + 109 = 141.
         // Whole numbers of the geometry keep a decimal part in the JSON (-130.0), unlike in the
         // text report.
         vxWriteFile(w / "g.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"edge=0.5;origin=-120.25,-130,"
                                              "85.5;window=-1024,3072;unit=HU;modality=CT\">\n"));
         // A repeated key spoils the whole block: geometry is null, and the reason stands in
         // geometry_problem with its quotes escaped. The file itself stays ok with an empty
         // problems list, as the block is no part of the soundness rules.
         vxWriteFile(w / "m.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"edge=1;edge=2\">\n"));
         // A block may give only some of its keys. Those left out are null inside the geometry
         // object, which differs from a file without a usable block, where the object itself is
         // null.
         vxWriteFile(w / "e.vxl", smallVolume("<meta name=\"vxl-geometry\" content=\"window=0,1\">\n"));
     },
     {"check", "--json", "g.vxl", "m.vxl", "e.vxl"}, 0,
     "{\"path\":\"g.vxl\",\"fileSize\":189,\"header\":{\"vxType\":5003350,\"vxSize\":189,\"vxOffByte\":141,"
     "\"vxLatitude\":4,\"vxLongitude\":3,\"vxAltitude\":2,\"vxBitCount\":16,\"vxSizeImage\":48},"
     "\"commentLength\":109,\"sampleMin\":0,\"sampleMax\":184,\"levels\":[0,8,16,24,32,40,48,56,64,72,80,"
     "88,96,104,112,120,128,136,144,152,160,168,176,184],\"nonLevelSamples\":0,\"ok\":true,\"problems\":[],"
     "\"geometry\":{\"edge\":0.5,\"origin\":[-120.25,-130.0,85.5],\"window\":[-1024.0,3072.0],\"unit\":\"HU\","
     "\"modality\":\"CT\"},\"geometry_problem\":null}\n"
     "{\"path\":\"m.vxl\",\"fileSize\":131,\"header\":{\"vxType\":5003350,\"vxSize\":131,\"vxOffByte\":83,"
     "\"vxLatitude\":4,\"vxLongitude\":3,\"vxAltitude\":2,\"vxBitCount\":16,\"vxSizeImage\":48},"
     "\"commentLength\":51,\"sampleMin\":0,\"sampleMax\":184,\"levels\":[0,8,16,24,32,40,48,56,64,72,80,"
     "88,96,104,112,120,128,136,144,152,160,168,176,184],\"nonLevelSamples\":0,\"ok\":true,\"problems\":[],"
     "\"geometry\":null,\"geometry_problem\":\"geometry: the key \\\"edge\\\" is given twice\"}\n"
     "{\"path\":\"e.vxl\",\"fileSize\":128,\"header\":{\"vxType\":5003350,\"vxSize\":128,\"vxOffByte\":80,"
     "\"vxLatitude\":4,\"vxLongitude\":3,\"vxAltitude\":2,\"vxBitCount\":16,\"vxSizeImage\":48},"
     "\"commentLength\":48,\"sampleMin\":0,\"sampleMax\":184,\"levels\":[0,8,16,24,32,40,48,56,64,72,80,"
     "88,96,104,112,120,128,136,144,152,160,168,176,184],\"nonLevelSamples\":0,\"ok\":true,\"problems\":[],"
     "\"geometry\":{\"edge\":null,\"origin\":null,\"window\":[0.0,1.0],\"unit\":null,\"modality\":null},"
     "\"geometry_problem\":null}\n",
     "", {}, {}},
    {"json",
     [](const VxTempDir& w) {
         // Five bytes of comment put the samples at byte 37, an odd offset, so reading them may
         // not depend on alignment. With no geometry block, both geometry and geometry_problem are
         // null.
         vxWriteFile(w / "c.vxl", smallVolume("<p>\r\n"));
         // Too short for a header, so each value that would come from one is null, while the path,
         // the file size and the problem are still given.
         vxWriteFile(w / "s.vxl", "VXL");
         // Here the header can be read and is shown with its wrong field, and the comment's length
         // is known from the offset. The values that come from the samples are null because a
         // header that fails is not followed into its data.
         vxWriteFile(w / "t.vxl", withField(6, 8));
     },
     {"check", "--json", "c.vxl", "s.vxl", "t.vxl"}, 1,
     "{\"path\":\"c.vxl\",\"fileSize\":85,\"header\":{\"vxType\":5003350,\"vxSize\":85,\"vxOffByte\":37,"
     "\"vxLatitude\":4,\"vxLongitude\":3,\"vxAltitude\":2,\"vxBitCount\":16,\"vxSizeImage\":48},"
     "\"commentLength\":5,\"sampleMin\":0,\"sampleMax\":184,\"levels\":[0,8,16,24,32,40,48,56,64,72,80,"
     "88,96,104,112,120,128,136,144,152,160,168,176,184],\"nonLevelSamples\":0,\"ok\":true,\"problems\":[],"
     "\"geometry\":null,\"geometry_problem\":null}\n"
     "{\"path\":\"s.vxl\",\"fileSize\":3,\"header\":null,\"commentLength\":null,\"sampleMin\":null,"
     "\"sampleMax\":null,\"levels\":null,\"nonLevelSamples\":null,\"ok\":false,\"problems\":[\"rule 1: the "
     "file holds 3 bytes, fewer than the 32 of a header\"],\"geometry\":null,\"geometry_problem\":null}\n"
     "{\"path\":\"t.vxl\",\"fileSize\":80,\"header\":{\"vxType\":5003350,\"vxSize\":80,\"vxOffByte\":32,"
     "\"vxLatitude\":4,\"vxLongitude\":3,\"vxAltitude\":2,\"vxBitCount\":8,\"vxSizeImage\":48},"
     "\"commentLength\":0,\"sampleMin\":null,\"sampleMax\":null,\"levels\":null,\"nonLevelSamples\":null,"
     "\"ok\":false,\"problems\":[\"rule 5: vxBitCount is 8, not 16\"],\"geometry\":null,\"geometry_problem\":null}\n",
     "", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Files, VxlCheck, ::testing::ValuesIn(checkCases), caseName);

// check on real converter output, with no comment and with an odd-length one.
TEST(VxlCli, CheckPassesConverterOutput) {
    // The second comment is 11 bytes long, so its volume has samples from the odd offset 43. The
    // first stands for a run without a comment file: nothing is written for it below, not even an
    // empty file.
    for (const std::string& comment : {std::string(), std::string("<p>odd</p>\n")}) {
        SCOPED_TRACE(std::to_string(comment.size()) + "-byte comment");
        VxTempDir work;
        vxWriteTestSlices(work / "CThead");
        if (!comment.empty())
            vxWriteFile(work / "massage.html", comment);
        // Stops the test at once if the conversion fails, since there would be no CThead.vxl and
        // the checks below would only repeat that trouble.
        ASSERT_EQ(vxRunTool(vxCli().conv, {"CThead"}, work.path()).status, 0);
        const VxRun run = vxRunTool(vxCli().vxl, {"check", "CThead.vxl"}, work.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(vxText(run.out), "CThead.vxl: ok: 256 x 256 x 225, 16-bit, comment " +
                                       std::to_string(comment.size()) +
                                       " bytes, samples 0..248 in 32 of the 32 levels\n");
        EXPECT_EQ(run.err, "");
    }
}

// preview and sidecar: what they write, what they refuse. The pixels and the
// headers' meaning are checked by independent readers (tests/interop).
class VxlOutputs : public ::testing::TestWithParam<VxlCase> {};
TEST_P(VxlOutputs, WriteOrRefuse) { runCase(GetParam()); }

// Serves both as the files a preview must leave and as those a refused one must not. It has to
// stay above outputCases: both are filled at start-up in the order they stand here, and the table
// copies this list.
const std::vector<std::string> PREVIEWS = {"v-axial.png", "v-coronal.png", "v-sagittal.png", "v-mip.png",
                                           "v-sheet.png"};

// Where an output would fall on the input, the clash is with a later file of the set (v-mip.png,
// v.mhd), and the first file of the set must be missing too. That shows that the outputs are
// compared with the input before any of them is written. An unsound input gives status 1, the
// other refusals 2.
const VxlCase outputCases[] = {
    {"preview_default_prefix", oneSmall, {"preview", "v.vxl"}, 0,
     "v-axial.png\nv-coronal.png\nv-sagittal.png\nv-mip.png\nv-sheet.png\n", "", PREVIEWS, {}},
    {"preview_prefix", oneSmall, {"preview", "v.vxl", "p"}, 0,
     "p-axial.png\np-coronal.png\np-sagittal.png\np-mip.png\np-sheet.png\n", "",
     {"p-axial.png", "p-sheet.png"}, {"v-axial.png"}},
    {"preview_refuses_unsound", [](const VxTempDir& w) { vxWriteFile(w / "v.vxl", withField(6, 8)); },
     {"preview", "v.vxl"}, 1, "", "vxl: 'v.vxl': not a sound voxel file: rule 5: vxBitCount is 8, not 16\n", {},
     PREVIEWS},
    {"preview_missing_file", none, {"preview", "v.vxl"}, 2, "", "vxl: 'v.vxl': no such file\n", {}, PREVIEWS},
    {"preview_into_missing_folder", oneSmall, {"preview", "v.vxl", "nodir/p"}, 2, "",
     "vxl: 'nodir/p-axial.png': cannot create: its folder does not exist\n", {}, {}},
    {"preview_never_over_its_input",
     [](const VxTempDir& w) { vxWriteFile(w / "v-mip.png", smallVolume()); },
     {"preview", "v-mip.png", "v"}, 2, "", "vxl: 'v-mip.png': is the input file; not written over\n", {},
     {"v-axial.png"}},
    {"preview_too_large_to_hold",
     [](const VxTempDir& w) {
         // Sound, but a 4 x 2^24 x 1 volume would make a sheet of 2^26 + 2^24 pixels.
         vxWriteSparseVolume(w / "v.vxl", 4, 1 << 24, 1);
     },
     {"preview", "v.vxl"}, 2, "",
     "vxl: 'v.vxl': too large to preview: the sheet would be 16777228 x 16777216 pixels, more than 67108864\n", {},
     PREVIEWS},
    {"sidecar_default_spacing", [](const VxTempDir& w) { vxWriteFile(w / "c.vxl", smallVolume("odd!x")); },
     {"sidecar", "c.vxl"}, 0, "c.nhdr\nc.mhd\n", "", {"c.nhdr", "c.mhd"}, {}},
    {"sidecar_refuses_unsound", [](const VxTempDir& w) { vxWriteFile(w / "v.vxl", withField(7, 46)); },
     {"sidecar", "v.vxl"}, 1, "",
     "vxl: 'v.vxl': not a sound voxel file: rule 6: vxSizeImage is 46 but 4 x 3 x 2 x 2 = 48; "
     "rule 6: vxOffByte + vxSizeImage = 32 + 46 = 78, not vxSize (80)\n",
     {}, {"v.nhdr", "v.mhd"}},
    {"sidecar_never_over_its_input",
     [](const VxTempDir& w) {
         // A hard link is the same file under a second name, so comparing names would not notice
         // that writing v.mhd means writing over v.vxl. The tool has to compare the files
         // themselves.
         oneSmall(w);
         fs::create_hard_link(w / "v.vxl", w / "v.mhd");
     },
     {"sidecar", "v.vxl"}, 2, "", "vxl: 'v.mhd': is the input file; not written over\n", {}, {"v.nhdr"}},
};
INSTANTIATE_TEST_SUITE_P(Files, VxlOutputs, ::testing::ValuesIn(outputCases), caseName);

// The header texts, byte for byte: data file relative to the header, the
// comment skipped, spacing written so that it reads back the same, the axes
// oriented (columns toward the left, rows toward the back, slices toward the
// feet).
TEST(VxlCli, SidecarHeadersPointAtTheFile) {
    VxTempDir work;
    // The volume lies one folder below the one the tool runs in, so that the path given (d/c.vxl)
    // and the name the headers must hold (c.vxl, seen from the header's own folder) are not the
    // same.
    fs::create_directory(work / "d");
    vxWriteFile(work / "d/c.vxl", smallVolume("odd!x"));
    // The separator is that of the build under test, as the tool prints the output names with the
    // path it was given.
    const std::string file = std::string("d") + vxCli().separator + "c.vxl";
    // Three different spacings, so that two axes exchanged on the way to the headers would show.
    const VxRun run = vxRunTool(vxCli().vxl, {"sidecar", file, "--spacing", "0.5", "1", "2.25"}, work.path());
    EXPECT_EQ(run.status, 0);
    const std::string stem = std::string("d") + vxCli().separator + "c";
    EXPECT_EQ(vxText(run.out), stem + ".nhdr\n" + stem + ".mhd\n");
    EXPECT_EQ(run.err, "");
    // The skip of 37 is the 32-byte header plus the 5 bytes of "odd!x". The slice step is negative
    // because the third axis of the named space points up while the slices go down. There is no
    // "space origin" line, as the comment holds no geometry block.
    EXPECT_EQ(vxReadFile(work / "d/c.nhdr"),
              "NRRD0004\n"
              "# Opens the volume of c.vxl in place; written by vxl sidecar.\n"
              "type: uint16\n"
              "dimension: 3\n"
              "space: left-posterior-superior\n"
              "sizes: 4 3 2\n"
              "space directions: (0.5,0,0) (0,1,0) (0,0,-2.25)\n"
              "endian: little\n"
              "encoding: raw\n"
              "byte skip: 37\n"
              "data file: c.vxl\n");
    // The same placement in MetaImage's terms: spacings are positive lengths here, so the downward
    // direction is carried by the -1 in TransformMatrix and not by the 2.25. HeaderSize has to
    // equal the NRRD byte skip, or the two headers would read different samples.
    EXPECT_EQ(vxReadFile(work / "d/c.mhd"),
              "ObjectType = Image\n"
              "NDims = 3\n"
              "BinaryData = True\n"
              "BinaryDataByteOrderMSB = False\n"
              "CompressedData = False\n"
              "TransformMatrix = 1 0 0 0 1 0 0 0 -1\n"
              "DimSize = 4 3 2\n"
              "ElementSpacing = 0.5 1 2.25\n"
              "ElementSize = 0.5 1 2.25\n"
              "ElementType = MET_USHORT\n"
              "ElementByteOrderMSB = False\n"
              "HeaderSize = 37\n"
              "ElementDataFile = c.vxl\n");
}

// The geometry block places the volume: its edge is the spacing unless
// --spacing is given, its origin the first sample's centre in both headers.
// A malformed block is told and left out; the status stays 0.
TEST(VxlCli, SidecarHeadersTakeTheGeometryBlock) {
    const std::string full = "<meta name=\"vxl-geometry\" content=\"edge=0.7;origin=-120.25,-130,85.5;unit=HU\">\n";
    // nrrdOrigin and metaOffset are whole lines with their line feed, or empty. They are spliced
    // into the expected texts below, so an empty one means that the line must be absent, not
    // blank. A bad origin costs the edge as well: the malformed case falls back to a spacing of 1,
    // although its edge of 0.7 is fine by itself.
    const struct {
        const char* name;
        std::string comment;
        std::vector<std::string> spacing;
        std::string directions, spacings, nrrdOrigin, metaOffset, err;
    } cases[] = {
        {"edge and origin", full, {}, "(0.7,0,0) (0,0.7,0) (0,0,-0.7)", "0.7 0.7 0.7",
         "space origin: (-120.25,-130,85.5)\n", "Offset = -120.25 -130 85.5\n", ""},
        {"--spacing over the edge", full, {"--spacing", "0.5", "1", "2.25"}, "(0.5,0,0) (0,1,0) (0,0,-2.25)",
         "0.5 1 2.25", "space origin: (-120.25,-130,85.5)\n", "Offset = -120.25 -130 85.5\n", ""},
        {"origin alone", "<meta name=\"vxl-geometry\" content=\"origin=0,-0.5,1e-7\">\n", {},
         "(1,0,0) (0,1,0) (0,0,-1)", "1 1 1", "space origin: (0,-0.5,1e-07)\n", "Offset = 0 -0.5 1e-07\n", ""},
        {"malformed", "<meta name=\"vxl-geometry\" content=\"edge=0.7;origin=1,2\">\n", {},
         "(1,0,0) (0,1,0) (0,0,-1)", "1 1 1", "", "",
         "vxl: 'c.vxl': geometry: the origin \"1,2\" is not three numbers separated by commas; the headers are "
         "written without it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VxTempDir work;
        vxWriteFile(work / "c.vxl", smallVolume(c.comment));
        std::vector<std::string> args = {"sidecar", "c.vxl"};
        // The options go after the file name, and for an empty list the command is just "sidecar
        // c.vxl", which lets the edge, or failing that 1, decide the spacing.
        args.insert(args.end(), c.spacing.begin(), c.spacing.end());
        const VxRun run = vxRunTool(vxCli().vxl, args, work.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(vxText(run.out), "c.nhdr\nc.mhd\n");
        EXPECT_EQ(vxText(run.err), c.err);
        // The block is part of the comment, so the samples move with its length: the 79 bytes of
        // the full block give 32 + 79 = 111.
        const std::string skip = std::to_string(32 + c.comment.size());
        EXPECT_EQ(vxReadFile(work / "c.nhdr"),
                  "NRRD0004\n"
                  "# Opens the volume of c.vxl in place; written by vxl sidecar.\n"
                  "type: uint16\n"
                  "dimension: 3\n"
                  "space: left-posterior-superior\n"
                  "sizes: 4 3 2\n"
                  "space directions: " + c.directions + "\n" + c.nrrdOrigin +
                  "endian: little\n"
                  "encoding: raw\n"
                  "byte skip: " + skip + "\n"
                  "data file: c.vxl\n");
        EXPECT_EQ(vxReadFile(work / "c.mhd"),
                  "ObjectType = Image\n"
                  "NDims = 3\n"
                  "BinaryData = True\n"
                  "BinaryDataByteOrderMSB = False\n"
                  "CompressedData = False\n"
                  "TransformMatrix = 1 0 0 0 1 0 0 0 -1\n" + c.metaOffset +
                  "DimSize = 4 3 2\n"
                  "ElementSpacing = " + c.spacings + "\n"
                  "ElementSize = " + c.spacings + "\n"
                  "ElementType = MET_USHORT\n"
                  "ElementByteOrderMSB = False\n"
                  "HeaderSize = " + skip + "\n"
                  "ElementDataFile = c.vxl\n");
    }
}

// A report that never reached its reader is no success.
TEST(VxlCli, LostStandardOutputIsTrouble) {
    // Two ways to lose the output. Writing to /dev/full fails for want of space, which buffered
    // output may show only when it is flushed at the end; ">&-" starts the tool with standard
    // output already closed.
    const VxStreams lost[] = {{">/dev/full", "", ""}, {">&-", "", ""}};
    for (const VxStreams& streams : lost) {
        SCOPED_TRACE(streams.out);
        VxTempDir work;
        oneSmall(work);
        const VxRun run = vxRunTool(vxCli().vxl, {"check", "v.vxl"}, work.path(), "", false, streams);
        // The volume is sound, so 0 would be the status if only the check counted. The lost report
        // has to override it.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(vxText(run.err), "vxl: 'stdout': cannot write\n");
    }
}

// A sound volume whose pictures do not fit the memory the process may have
// (as in a 32-bit build): one line and status 2, never an abort, no pictures.
TEST(VxlCliLinux, PreviewBeyondMemoryIsOneLine) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    // The limit is set in the shell that starts the tool. With another program in between, the
    // limit would bind that one as well, and the figures below would mean nothing.
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    VxTempDir work;
    // 22369621 x 1 x 1: its four views (and the sheet) are 64 MiB of pixels,
    // more than the limit; its file is 44.7 MB.
    vxWriteSparseVolume(work / "b.vxl", 22369621, 1, 1);
    // The shell counts this limit in KiB, so the tool gets about 58.6 MiB of address space. The
    // pictures need 3 x 22369621 + 1 = 67108864 bytes, which is just the largest sheet preview
    // accepts. The refusal for size therefore does not apply, and it is the allocation that fails.
    const VxRun run = vxRunTool(vxCli().vxl, {"preview", "b.vxl"}, work.path(), "ulimit -v 60000");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vxl preview: out of memory\n");
    EXPECT_FALSE(vxExists(work / "b-axial.png"));
}

// Thin volumes: the preview holds its pictures' own pixels and a small
// constant, whatever the shape. Each runs under a limit of its pictures'
// bytes plus 16 MiB (an earlier preview took six times its pictures).
TEST(VxlCliLinux, PreviewMemoryIsItsPicturesAndLittleMore) {
#if defined(VXL_TOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    if (vxCli().windows || !vxCli().runner.empty())
        GTEST_SKIP() << "needs a POSIX memory limit on the tool itself";
    // Each shape makes other views large: one long row fills axial, coronal and mip, a single
    // column fills sagittal, and two wide slices fill axial and mip. A buffer sized by the wrong
    // dimension would break the limit in at least one of them.
    const struct {
        std::int32_t rowLength, rows, slices;
    } shapes[] = {{22369621, 1, 1}, {1, 8000, 8000}, {4000, 4000, 2}};
    for (const auto& shape : shapes) {
        const std::int64_t r = shape.rowLength, n = shape.rows, s = shape.slices;
        // Axial and mip take r * n bytes each, coronal s * r and sagittal s * n, at one byte a
        // pixel. For 4000 x 4000 x 2 that is 32000000 + 8000 + 8000 = 32016000.
        const std::int64_t pictures = 2 * r * n + s * r + s * n;  // the four views; the sheet is made from them
        SCOPED_TRACE(std::to_string(r) + " x " + std::to_string(n) + " x " + std::to_string(s));
        VxTempDir work;
        vxWriteSparseVolume(work / "t.vxl", shape.rowLength, shape.rows, shape.slices);
        // In KiB, as ulimit -v counts: for the first shape 67108864 / 1024 + 16384 = 81920, which
        // is 80 MiB. The allowance of 16 MiB has to cover the program's own code and libraries
        // too, as the limit is on address space and not on memory in use.
        const std::string limit = "ulimit -v " + std::to_string(pictures / 1024 + 16384);
        const VxRun run = vxRunTool(vxCli().vxl, {"preview", "t.vxl"}, work.path(), limit);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        for (const char* view : {"axial", "coronal", "sagittal", "mip", "sheet"})
            EXPECT_TRUE(vxExists(work / (std::string("t-") + view + ".png"))) << view;
    }
}

namespace {

// The names in a folder, sorted.
std::vector<std::string> entriesOf(const std::string& dir) {
    // Directory iteration has no set order, so the names are sorted to be compared with a list or
    // with an earlier call. Hidden names are included, which is how a leftover temporary file is
    // noticed.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 48 x 48 x 4 scattered levels: pictures that no deflate makes smaller than 512 bytes.
std::uint16_t scatteredLevel(int s, int r, int c) {
    // The sample's place in storage order is the seed, so each run gives the same picture. The
    // arithmetic is unsigned and wraps, which C++ defines, so other platforms get the same values
    // as well.
    std::uint32_t h = static_cast<std::uint32_t>(s * 2304 + r * 48 + c) + 0x9E3779B9u;
    h = (h ^ (h >> 16)) * 0x85EBCA6Bu;
    h = (h ^ (h >> 13)) * 0xC2B2AE35u;
    // The top 5 bits give 0 to 31, and times 8 that is one of the 32 levels, so the volume stays
    // sound. Levels this evenly spread need about 5 bits each: the 2304 pixels of a slice come to
    // some 1440 bytes, well above the 512-byte limit the failed-write test sets.
    return static_cast<std::uint16_t>(8 * ((h ^ (h >> 16)) >> 27));
}

}  // namespace

// -h and --help are help only as a command's one argument. Where an option can
// stand among others they are a usage error; after "--" they are file names;
// as an option's value they are that value.
TEST(VxlCli, HelpOnlyStandsAlone) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // When set, standard output must begin with that command's usage line and the out field is
        // not looked at; when null, out must match exactly.
        const char* helpOf;  // the command whose help is standard output, or null
        std::string out, err;
    };
    // Ends inside the quoted command on purpose: each row adds its command's name, the closing
    // quote and the full stop.
    const std::string notAlone = " takes no other arguments\nTry 'vxl help ";
    // In the row with missing.vxl, the usage error must be the only output: no report on ok.vxl,
    // no word on the missing file. So the arguments are judged as a whole before any file is
    // opened.
    const Case cases[] = {
        {{"check", "--", "-h"}, 1, nullptr,
         "-h: failed: rule 1: the file holds 3 bytes, fewer than the 32 of a header (samples not checked)\n", ""},
        {{"check", "ok.vxl", "missing.vxl", "-h"}, 2, nullptr, "", "vxl check: -h" + notAlone + "check'.\n"},
        {{"check", "--json", "--help"}, 2, nullptr, "", "vxl check: --help" + notAlone + "check'.\n"},
        {{"check", "-h"}, 0, "check", "", ""},
        {{"sidecar", "ok.vxl", "--spacing", "1", "-h", "3"}, 2, nullptr, "",
         "vxl sidecar: spacing '-h' is not a positive number\nTry 'vxl help sidecar'.\n"},
        {{"sidecar", "--help", "ok.vxl"}, 2, nullptr, "", "vxl sidecar: --help" + notAlone + "sidecar'.\n"},
        {{"sidecar", "--", "--help"}, 0, nullptr, "--help.nhdr\n--help.mhd\n", ""},
        {{"preview", "ok.vxl", "-h"}, 2, nullptr, "", "vxl preview: -h" + notAlone + "preview'.\n"},
        {{"preview", "--", "-h"}, 1, nullptr, "",
         "vxl: '-h': not a sound voxel file: rule 1: the file holds 3 bytes, fewer than the 32 of a header\n"},
        {{"help", "help"}, 0, "help", "", ""},
        {{"help", "--help"}, 0, "help", "", ""},
        {{"help", "-h"}, 0, "help", "", ""},
        {{"--help", "extra"}, 2, nullptr, "", "vxl: --help takes no other arguments\nTry 'vxl --help'.\n"},
        {{"-h", "check"}, 2, nullptr, "", "vxl: -h takes no other arguments\nTry 'vxl --help'.\n"},
        {{"--version", "extra"}, 2, nullptr, "", "vxl: --version takes no other arguments\nTry 'vxl --help'.\n"},
    };
    // Needs an entry for each command that a row names in helpOf; at() throws for one that is not
    // here and so ends the test.
    const std::map<std::string, std::string> synopses = {{"check", "FILE... [--json]"}, {"help", "[COMMAND]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        VxTempDir work;
        vxWriteFile(work / "ok.vxl", smallVolume());
        // Files with the names of the options make the difference visible. After "--", "--help" is
        // a sound volume and gives sidecar headers, while "-h" holds 3 bytes and fails rule 1. If
        // either were still taken as an option, help or a usage error would come out instead.
        vxWriteFile(work / "--help", smallVolume());
        vxWriteFile(work / "-h", "VXL");
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
        EXPECT_EQ(run.status, c.status);
        const std::string out = vxText(run.out);
        if (c.helpOf != nullptr) {
            // The two line feeds require the usage line to end right after the synopsis, with a
            // blank line below it. Without them a longer synopsis would pass too.
            const std::string start = std::string("usage: vxl ") + c.helpOf + " " + synopses.at(c.helpOf) + "\n\n";
            EXPECT_EQ(out.compare(0, start.size(), start), 0) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(vxText(run.err), c.err);
    }
}

// What is not a regular file is refused at once: a FIFO would otherwise hang
// the open until some writer came, a folder has no bytes to read.
TEST(VxlCli, InputThatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        bool fifo;
    };
    const std::string ok = "v.vxl: ok: 4 x 3 x 2, 16-bit, comment 0 bytes, samples 0..184 in 24 of the 32 levels\n";
    // The bad input comes first where two files are checked, so the report on v.vxl shows that
    // check goes on after it. The status is still 2 for each row.
    const Case cases[] = {
        {{"check", "f.vxl", "v.vxl"}, ok, "vxl: 'f.vxl': not a regular file\n", true},
        {{"check", "--json", "f.vxl"}, "", "vxl: 'f.vxl': not a regular file\n", true},
        {{"preview", "f.vxl", "p"}, "", "vxl: 'f.vxl': not a regular file\n", true},
        {{"sidecar", "f.vxl"}, "", "vxl: 'f.vxl': not a regular file\n", true},
        {{"check", "d.vxl", "v.vxl"}, ok, "vxl: 'd.vxl': not a regular file\n", false},
        {{"preview", "d.vxl", "p"}, "", "vxl: 'd.vxl': not a regular file\n", false},
        {{"sidecar", "d.vxl"}, "", "vxl: 'd.vxl': not a regular file\n", false},
    };
    for (const Case& c : cases) {
        if (c.fifo && vxCli().windows)
            continue;  // Windows has no FIFO in a folder
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        VxTempDir work;
        oneSmall(work);
        fs::create_directory(work / "d.vxl");
        // Nothing ever opens the FIFO for writing, so a plain open for reading would block. It is
        // made in the folder cases too, because the listing at the end expects it in each of them.
        ASSERT_EQ(mkfifo((work / "f.vxl").c_str(), 0644), 0);
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path(), "", false, {}, 20);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(vxText(run.out), c.out);
        EXPECT_EQ(vxText(run.err), c.err);
        // The inputs and nothing else: no output and no temporary file was made before the
        // refusal.
        EXPECT_EQ(entriesOf(work.path()), (std::vector<std::string>{"d.vxl", "f.vxl", "v.vxl"}));
    }
}

// A write that fails (here a file size limit of 512 bytes, as a full disk
// would) leaves the outputs that were there as they were, and no temporary
// file beside them.
TEST(VxlCliLinux, FailedWriteKeepsTheOldOutput) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs a POSIX file size limit";
    // A 200-character name makes the NRRD header longer than the limit too.
    const std::string name(200, 'n');
    // The second argument is also the name under which the input is written below, so it has to
    // stay the file in each row. The sidecar case relies on the NRRD header holding the data
    // file's name twice, in its remark and in its data file line: 408 bytes for the names alone,
    // and over 512 with the rest.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> old;  // outputs there before
        std::string err;
    } cases[] = {
        {{"preview", "v.vxl"}, {"v-axial.png", "v-sheet.png"}, "vxl: 'v-axial.png': cannot write: file too large\n"},
        {{"sidecar", name + ".vxl"}, {name + ".nhdr", name + ".mhd"},
         "vxl: '" + name + ".nhdr': cannot write: file too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        VxTempDir work;
        vxWriteFile(work / c.args[1], vxVolumeFile(48, 48, 4, "", scatteredLevel));
        for (const std::string& f : c.old)
            vxWriteFile(work / f, "old " + f);
        // Taken after the input and the old outputs are in place, so that any name added or lost
        // by the run shows in the comparison.
        const std::vector<std::string> before = entriesOf(work.path());
        // Going over the limit normally kills a process with SIGXFSZ. The empty trap makes the
        // shell ignore the signal, and the tool inherits that, so the write returns an error which
        // the tool has to handle and report.
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path(), "trap '' XFSZ; ulimit -f 1");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(entriesOf(work.path()), before);
        for (const std::string& f : c.old)
            EXPECT_EQ(vxReadFile(work / f), "old " + f);
    }
}

// An output that is a symbolic link is replaced as a link: what it points to,
// there or not, is left alone.
TEST(VxlCli, OutputThatIsALinkIsReplacedNotWrittenThrough) {
    // Links to a file that exists and links to nothing are both tried, and both for the first and
    // for a later output of a command. Writing through the first kind would spoil the target;
    // through the second it would create one.
    const struct {
        std::vector<std::string> args;
        std::string link, target;
        bool targetExists;
    } cases[] = {
        {{"sidecar", "v.vxl"}, "v.nhdr", "victim.vxl", true},
        {{"sidecar", "v.vxl"}, "v.mhd", "nowhere.mhd", false},
        {{"preview", "v.vxl"}, "v-axial.png", "victim.vxl", true},
        {{"preview", "v.vxl"}, "v-sheet.png", "sub/nowhere.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.link);
        VxTempDir work;
        oneSmall(work);
        // With this folder present, writing through the link to sub/nowhere.png would succeed and
        // leave a file there. Without it the open would fail, and the case would prove less.
        fs::create_directory(work / "sub");
        const std::string victim = vxVolumeFile(4, 3, 2, "victim", levelSample);
        if (c.targetExists)
            vxWriteFile(work / c.target, victim);
        // The target is stored as given and is resolved from the folder that holds the link, which
        // is the work folder itself.
        fs::create_symlink(c.target, work / c.link);
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // Both questions are needed: is_regular_file follows links, so by itself it would also
        // accept a link that still points to the victim.
        EXPECT_FALSE(fs::is_symlink(work / c.link));
        EXPECT_TRUE(fs::is_regular_file(work / c.link));
        EXPECT_NE(vxReadFile(work / c.link), victim);
        if (c.targetExists)
            EXPECT_EQ(vxReadFile(work / c.target), victim);
        else
            EXPECT_FALSE(vxExists(work / c.target));
    }
}

// A name cannot forge a report line or reach the terminal as an escape, and
// names that are not UTF-8 stay apart in JSON. (Windows names hold neither
// line breaks nor bytes outside the code page.)
TEST(VxlCliLinux, CheckShowsNamesEscaped) {
    if (vxCli().windows)
        GTEST_SKIP() << "needs POSIX file names";
    const std::string ok = ": ok: 4 x 3 x 2, 16-bit, comment 0 bytes, samples 0..184 in 24 of the 32 levels\n";
    // The first name, printed raw, would end one line and begin another that reads like a report
    // on v.vxl; the second holds the bytes that set a terminal's title. Expected are \n for the
    // line feed and \x with two capital hex digits for the other control bytes. The JSON row
    // leaves out empty, as its output is compared separately below.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"check", "a\nv.vxl: ok: forged", "\x1b]0;t\a.vxl"}, 0,
         "a\\nv.vxl: ok: forged" + ok + "\\x1B]0;t\\x07.vxl" + ok, ""},
        {{"check", "gone\n.vxl"}, 2, "", "vxl: 'gone\\n.vxl': no such file\n"},
        {{"check", "--json", "\xff.vxl", "\xfe.vxl"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vxlTrace(c.args));
        VxTempDir work;
        // Starts at 1 to pass over the command word. Options and the name with "gone" in it get no
        // file, the latter because its case is about a missing one.
        for (std::size_t i = 1; i < c.args.size(); ++i)
            if (c.args[i][0] != '-' && c.args[i].find("gone") == std::string::npos)
                vxWriteFile(work / c.args[i], smallVolume());
        const VxRun run = vxRunTool(vxCli().vxl, c.args, work.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.args[1] != "--json") {
            EXPECT_EQ(run.out, c.out);
            continue;
        }
        EXPECT_EQ(run.out.compare(0, 22, "{\"path\":\"\\udcff.vxl\",\""), 0) << run.out;
        // A line feed inside a name is escaped, so the first one in the output ends the first
        // record. If there were none, find() gives npos, the sum wraps to 0, and the comparison
        // below fails on the first record instead of reading out of range.
        const std::size_t second = run.out.find('\n') + 1;
        EXPECT_EQ(run.out.compare(second, 22, "{\"path\":\"\\udcfe.vxl\",\""), 0) << run.out;
    }
}

// Data file names that mean something else to a header's readers are written
// so that they stay file names; names no spelling saves are refused before
// anything is written.
TEST(VxlCli, SidecarNamesTheDataFileSoItIsReadAsOne) {
    // A row with err set is a refusal and leaves named empty. The special words count only as the
    // whole name: "local" gets a "./" in front, but "Local.vxl" and "lists" stay as they are. A
    // leading blank or tab gets the same "./", so that it is no longer at the start of the value,
    // where a reader would skip it.
    const struct {
        std::string file, named, err;
        bool posixOnly;  // a name Windows does not allow
    } cases[] = {
        {"LIST", "./LIST", "", false},
        {"LOCAL", "./LOCAL", "", false},
        {"Local.vxl", "Local.vxl", "", false},
        {"local", "./local", "", false},
        {"lists", "lists", "", false},
        {" lead.vxl", "./ lead.vxl", "", false},
        {"\tlead.vxl", "./\tlead.vxl", "", true},
        {"in side.vxl", "in side.vxl", "", false},
        {"trail.vxl ", "",
         "vxl: 'trail.vxl ': a name ending in a blank cannot be named in a MetaImage header, whose readers drop it\n",
         true},
        {"50%.vxl", "",
         "vxl: '50%.vxl': a name with '%' cannot be named in a header: NRRD and MetaImage readers take it as a "
         "pattern\n",
         false},
        {"line\nbreak.vxl", "", "vxl: 'line\\nbreak.vxl': a name with a line break cannot be named in a header\n",
         true},
    };
    for (const auto& c : cases) {
        if (c.posixOnly && vxCli().windows)
            continue;
        SCOPED_TRACE("'" + c.file + "'");
        VxTempDir work;
        vxWriteFile(work / c.file, smallVolume());
        const VxRun run = vxRunTool(vxCli().vxl, {"sidecar", c.file}, work.path());
        const std::string stem = vxlStemOf(c.file);
        if (!c.err.empty()) {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(vxText(run.err), c.err);
            // Only the input may be left, so neither header was begun before the name was turned
            // down.
            EXPECT_EQ(entriesOf(work.path()), std::vector<std::string>{c.file});
            continue;
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::string nhdr = vxReadFile(work / (stem + ".nhdr")), mhd = vxReadFile(work / (stem + ".mhd"));
        // The line feeds on both sides tie the match to one whole line, so an extra or a lost
        // blank at either end of the name would fail. Both headers must spell the name the same
        // way.
        EXPECT_NE(nhdr.find("\ndata file: " + c.named + "\n"), std::string::npos) << nhdr;
        EXPECT_NE(mhd.find("\nElementDataFile = " + c.named + "\n"), std::string::npos) << mhd;
    }
}
