// The geometry block at the head of a comment: read through the C interface
// from files made here byte by byte, written by vxlfile_format_geometry, its
// numbers the same in any C locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/vxlfile.h"
#include "tests/scratch.h"

namespace {

// The fixed head of the element, 35 bytes long. The offsets in the expected messages count from
// the comment's first byte, so a content's first byte is at 35: in "edge=1;x=a" and then a tab,
// the tab comes ten bytes later, at 45.
const std::string META = "<meta name=\"vxl-geometry\" content=\"";

// Closes the element and ends its line with a single LF, which belongs to the block. The cases
// that need another ending build on META directly instead.
std::string block(const std::string& items) {
    return META + items + "\">\n";
}

// A sound 2 x 1 x 1 file whose comment is `comment`.
std::string fileWithComment(const std::string& comment) {
    // The header is eight little-endian 32-bit numbers, 32 bytes in all, and the comment lies
    // between it and the samples. An empty comment gives offset 32 and file size 36; one of 43
    // bytes gives 75 and 79. Offset and size must both follow the comment's length, or the file
    // would break the format's rules and the tests would no longer be about the block.
    std::string b;
    const std::int32_t offset = 32 + static_cast<std::int32_t>(comment.size());
    for (std::int32_t v : {0x004C5856, offset + 4, offset, 2, 1, 1, 16, 4})
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    // The two samples are 8 and 248, low byte first. The length 4 is needed because the literal
    // holds NUL bytes: without it the string would end after the first byte and the file would be
    // three bytes short.
    return b + comment + std::string("\x08\x00\xF8\x00", 4);
}

// What one way of opening gave: open's status, the count of broken rules, the status of reading
// the block, and the block itself.
struct Read {
    int open = 0, code = 0;
    std::size_t problems = 0;
    vxlfile_geometry g{};
};

// The file opened from memory and from disk: open's status, the rules'
// problems and the block must be the same both ways.
Read readBoth(const std::string& comment) {
    // These bytes outlive the handle opened on them, which is closed before the function returns,
    // so it makes no difference whether the library copies them or points into them.
    const std::string bytes = fileWithComment(comment);
    VxScratchFolder folder;
    const std::string path = folder / "g.vxl";
    // A failed ASSERT in this helper returns from the helper alone. The test goes on from here,
    // and the failure is already recorded.
    vxWriteBytes(path, bytes);
    Read r[2];
    for (int way = 0; way < 2; ++way) {
        vxlfile* f = nullptr;
        r[way].open = way == 0 ? vxlfile_open_memory(bytes.data(), bytes.size(), &f) : vxlfile_open(path.c_str(), &f);
        // Without a handle there is nothing more to ask, so code, problems and g keep their
        // initial values. A caller has to look at open to tell this from a block that was read.
        if (f == nullptr)
            return r[way];
        // With no buffer and room for 0, the call is used just for its count.
        vxlfile_problems(f, nullptr, 0, &r[way].problems);
        std::memset(&r[way].g, 0x5A, sizeof r[way].g);  // every field must be set, also on failure
        r[way].code = vxlfile_get_geometry(f, &r[way].g);
        // The block is part of the comment, which stays as written.
        std::string whole(comment.size(), '\0');
        // The buffer is exactly as long as the comment, and the comparison below covers its length
        // and bytes, so a block stripped from the comment or altered in it would show.
        std::size_t length = 0;
        EXPECT_EQ(vxlfile_comment(f, &whole[0], whole.size(), &length), VXLFILE_OK);
        EXPECT_EQ(whole, comment);
        vxlfile_close(f);
    }
    EXPECT_EQ(r[0].code, r[1].code);
    // The whole struct is compared byte by byte. Both were filled with 0x5A first, so bytes the
    // library leaves untouched are equal too and cannot cause a false difference.
    EXPECT_EQ(std::memcmp(&r[0].g, &r[1].g, sizeof r[0].g), 0) << "memory and file read other blocks";
    return r[0];
}

// True when nothing but the problem text is set. It copies that text into a zeroed struct and
// compares all the bytes, so block_length, the flags and any padding must be zero as well. After
// the 0x5A fill in readBoth, that means the library has to clear the struct on failure, not just
// leave it alone.
bool allZeroButProblem(const vxlfile_geometry& g) {
    vxlfile_geometry zero;
    std::memset(&zero, 0, sizeof zero);
    std::memcpy(zero.problem, g.problem, sizeof zero.problem);
    return std::memcmp(&zero, &g, sizeof g) == 0;
}

// Formats g and returns the text, or an empty string when the library refuses; code, if given,
// receives the status. The string is cut by the reported length, not by a NUL. That length is the
// full one even when the buffer is too small, so the buffer has to have room for the longest
// block.
std::string formatted(const vxlfile_geometry& g, int* code = nullptr) {
    char text[VXLFILE_GEOMETRY_MAX];
    std::size_t length = 0;
    const int c = vxlfile_format_geometry(&g, text, sizeof text, &length);
    if (code != nullptr)
        *code = c;
    return c == VXLFILE_OK ? std::string(text, length) : std::string();
}

// A block with all its keys set, which the format tests compare with or spoil. Its fractions (0.5,
// -120.25, 85.5) are exact in binary, so they can be compared with ==, and they would show a
// decimal comma if one were written.
vxlfile_geometry example() {
    vxlfile_geometry g{};
    g.edge = 0.5;
    g.origin[0] = -120.25;
    g.origin[1] = -130;
    g.origin[2] = 85.5;
    g.has_origin = 1;
    g.window[0] = -1024;
    g.window[1] = 3072;
    g.has_window = 1;
    std::strcpy(g.unit, "HU");
    std::strcpy(g.modality, "CT");
    return g;
}

}  // namespace

// Each way a comment can fail to carry a sound block, and the sentence that
// says so; the file itself stays as sound as it was.
TEST(VxlGeometry, MalformedBlocksAreToldAndChangeNoStatus) {
    // Forty characters is as much of a bad value as a message quotes: the case with 42 expects
    // these 40 and then "...".
    const std::string x40(40, 'x');
    // Two outcomes are kept apart. A comment that does not begin with exactly <meta
    // name="vxl-geometry" (a space before it, other capitals, a name cut short) has no block and
    // gets no problem text. Once that beginning is there, any departure from the form is an error
    // with a sentence. Values are judged as numbers but quoted as written: 3,3.0 is refused as an
    // empty window, and 1e-400 underflows to zero and so is not positive.
    const struct Case {
        std::string comment;
        int code;
        std::string problem;
    } cases[] = {
        {"", VXLFILE_ENOGEOMETRY, ""},
        {"made by vxlconv\n", VXLFILE_ENOGEOMETRY, ""},
        {"<meta name=\"vxl-geo", VXLFILE_ENOGEOMETRY, ""},
        {" " + block("edge=1"), VXLFILE_ENOGEOMETRY, ""},
        {"<META name=\"vxl-geometry\" content=\"edge=1\">\n", VXLFILE_ENOGEOMETRY, ""},
        {"<meta name=\"vxl-geometry\">\n", VXLFILE_EGEOMETRY,
         "geometry: the block breaks the form <meta name=\"vxl-geometry\" content=\"...\"> at offset 25"},
        {"<meta name=\"vxl-geometry\" content='edge=1'>\n", VXLFILE_EGEOMETRY,
         "geometry: the block breaks the form <meta name=\"vxl-geometry\" content=\"...\"> at offset 34"},
        {META + "edge=1\" />\n", VXLFILE_EGEOMETRY,
         "geometry: the block breaks the form <meta name=\"vxl-geometry\" content=\"...\"> at offset 42"},
        {META + "edge=1\">", VXLFILE_EGEOMETRY, "geometry: the comment ends with the block, without its newline"},
        {META + "edge=1\">\r\nnote", VXLFILE_EGEOMETRY, "geometry: the block's line ends in CR LF, not in LF alone"},
        {META + "edge=1\">note\n", VXLFILE_EGEOMETRY, "geometry: the block's line goes on after the element, at offset 43"},
        {META + "edge=1", VXLFILE_EGEOMETRY, "geometry: the comment ends inside the block"},
        {META + std::string(5000, 'a'), VXLFILE_EGEOMETRY, "geometry: the block is longer than 4096 bytes"},
        {block("edge=1;x=a\tb"), VXLFILE_EGEOMETRY,
         "geometry: the block holds byte 0x09 at offset 45, not printable ASCII"},
        {block("unit=\xC3\x9C"), VXLFILE_EGEOMETRY, "geometry: the block holds byte 0xC3 at offset 40, not printable ASCII"},
        {block("edge=1;;unit=HU"), VXLFILE_EGEOMETRY,
         "geometry: the content holds an empty item (two ';' in a row, or one at an end)"},
        {block("edge=1;"), VXLFILE_EGEOMETRY,
         "geometry: the content holds an empty item (two ';' in a row, or one at an end)"},
        {block("edge"), VXLFILE_EGEOMETRY, "geometry: the item \"edge\" is not KEY=VALUE"},
        {block("edge="), VXLFILE_EGEOMETRY, "geometry: the item \"edge=\" is not KEY=VALUE"},
        {block("=1"), VXLFILE_EGEOMETRY, "geometry: the item \"=1\" is not KEY=VALUE"},
        {block("ed ge=1"), VXLFILE_EGEOMETRY, "geometry: the key \"ed ge\" is not letters, digits, - or _"},
        {block("edge=1;unit=HU;edge=2"), VXLFILE_EGEOMETRY, "geometry: the key \"edge\" is given twice"},
        {block("x-later=1;x-later=1"), VXLFILE_EGEOMETRY, "geometry: the key \"x-later\" is given twice"},
        {block("edge=abc"), VXLFILE_EGEOMETRY, "geometry: the edge \"abc\" is not a number"},
        {block("edge=.5"), VXLFILE_EGEOMETRY, "geometry: the edge \".5\" is not a number"},
        {block("edge=1."), VXLFILE_EGEOMETRY, "geometry: the edge \"1.\" is not a number"},
        {block("edge=+1"), VXLFILE_EGEOMETRY, "geometry: the edge \"+1\" is not a number"},
        {block("edge=1e"), VXLFILE_EGEOMETRY, "geometry: the edge \"1e\" is not a number"},
        {block("edge=0,5"), VXLFILE_EGEOMETRY, "geometry: the edge \"0,5\" is not a number"},
        {block("edge=" + x40 + "yy"), VXLFILE_EGEOMETRY, "geometry: the edge \"" + x40 + "...\" is not a number"},
        {block("edge=1e999"), VXLFILE_EGEOMETRY, "geometry: the edge 1e999 is not finite"},
        {block("edge=-Infinity"), VXLFILE_EGEOMETRY, "geometry: the edge -Infinity is not finite"},
        {block("edge=NaN"), VXLFILE_EGEOMETRY, "geometry: the edge NaN is not finite"},
        {block("edge=0"), VXLFILE_EGEOMETRY, "geometry: the edge 0 is not positive"},
        {block("edge=-0.5"), VXLFILE_EGEOMETRY, "geometry: the edge -0.5 is not positive"},
        {block("edge=1e-400"), VXLFILE_EGEOMETRY, "geometry: the edge 1e-400 is not positive"},
        {block("origin=1,2"), VXLFILE_EGEOMETRY, "geometry: the origin \"1,2\" is not three numbers separated by commas"},
        {block("origin=1,2,3,4"), VXLFILE_EGEOMETRY,
         "geometry: the origin \"1,2,3,4\" is not three numbers separated by commas"},
        {block("origin=1,,3"), VXLFILE_EGEOMETRY, "geometry: the origin \"1,,3\" is not three numbers separated by commas"},
        {block("origin=1,2,-1e400"), VXLFILE_EGEOMETRY, "geometry: the origin holds -1e400, which is not finite"},
        {block("window=-1,-5"), VXLFILE_EGEOMETRY, "geometry: the window's low end -1 is not below its high end -5"},
        {block("window=3,3.0"), VXLFILE_EGEOMETRY, "geometry: the window's low end 3 is not below its high end 3.0"},
        {block("window=1"), VXLFILE_EGEOMETRY, "geometry: the window \"1\" is not two numbers separated by commas"},
        {block("window=nan,1"), VXLFILE_EGEOMETRY, "geometry: the window holds nan, which is not finite"},
        {block("unit=H U"), VXLFILE_EGEOMETRY, "geometry: the unit \"H U\" is not 1 to 15 letters, digits, - or _"},
        {block("modality=ABCDEFGHIJKLMNOP"), VXLFILE_EGEOMETRY,
         "geometry: the modality \"ABCDEFGHIJKLMNOP\" is not 1 to 15 letters, digits, - or _"},
    };
    for (const Case& c : cases) {
        // Shortened so that the case with 5000 bytes of content does not flood a failure's
        // message.
        SCOPED_TRACE(c.comment.substr(0, 80));
        const Read r = readBoth(c.comment);
        EXPECT_EQ(r.open, VXLFILE_OK);
        // A broken block counts as none of the file's rule problems: the file opens, and the error
        // comes from vxlfile_get_geometry alone.
        EXPECT_EQ(r.problems, 0u);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(std::string(r.g.problem), c.problem);
        // A caller that ignores the status must not find half a block, such as the first edge of
        // "edge=1;unit=HU;edge=2".
        EXPECT_TRUE(allZeroButProblem(r.g));
    }
}

TEST(VxlGeometry, SoundBlocksGiveTheirValues) {
    // Used twice below, with text after the block and as the whole comment: a block needs nothing
    // behind its newline.
    const std::string e = block("edge=0.5;origin=-120.25,-130,85.5;window=-1024,3072;unit=HU;modality=CT");
    // The longest element, 4096 bytes: its newline is the comment's byte 4096.
    const std::string longest = META + "later=" + std::string(4096 - META.size() - 6 - 2, 'v') + "\">\n";
    // Past 800 digits the rest are kept as one sticky digit: 2^53 + 1 and a
    // little more rounds up to 2^53 + 2, not down to 2^53.
    const std::string nearHalf = "9007199254740993" + std::string(850, '0') + "1e-851";
    // An absent key reads as 0, a cleared flag or an empty string, so block("") is sound and gives
    // nothing. The unknown key "later" is passed over, whatever printable text it holds. The last
    // case puts a megabyte of notes behind the longest block, to show that the 4096-byte limit is
    // on the block and not on the comment.
    const struct Case {
        std::string comment;
        double edge;
        int hasOrigin;
        double origin[3];
        int hasWindow;
        double window[2];
        const char* unit;
        const char* modality;
    } cases[] = {
        {e + "CThead, 2 mm slices\n", 0.5, 1, {-120.25, -130, 85.5}, 1, {-1024, 3072}, "HU", "CT"},
        {e, 0.5, 1, {-120.25, -130, 85.5}, 1, {-1024, 3072}, "HU", "CT"},
        {block(""), 0, 0, {0, 0, 0}, 0, {0, 0}, "", ""},
        {block("later=a,b:c d&e<f>;edge=2E-1;window=0,1e2"), 0.2, 0, {0, 0, 0}, 1, {0, 100}, "", ""},
        {block("edge=" + nearHalf), 9007199254740994.0, 0, {0, 0, 0}, 0, {0, 0}, "", ""},
        {block("origin=-0,0.000001,1e21;unit=mg-cm3_x"), 0, 1, {-0.0, 1e-6, 1e21}, 0, {0, 0}, "mg-cm3_x", ""},
        {longest + std::string(1 << 20, 'n'), 0, 0, {0, 0, 0}, 0, {0, 0}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment.substr(0, 100));
        const Read r = readBoth(c.comment);
        ASSERT_EQ(r.code, VXLFILE_OK) << r.g.problem;
        // Compared exactly, not nearly: the reader must round to the nearest double, as the case
        // with 867 digits demands.
        EXPECT_EQ(r.g.edge, c.edge);
        EXPECT_EQ(r.g.has_origin, c.hasOrigin);
        EXPECT_EQ(r.g.has_window, c.hasWindow);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.g.origin[k], c.origin[k]);
            // -0.0 == 0.0 holds, so the comparison above would miss a lost minus sign.
            EXPECT_EQ(std::signbit(r.g.origin[k]), std::signbit(c.origin[k]));
        }
        EXPECT_EQ(r.g.window[0], c.window[0]);
        EXPECT_EQ(r.g.window[1], c.window[1]);
        EXPECT_STREQ(r.g.unit, c.unit);
        EXPECT_STREQ(r.g.modality, c.modality);
        EXPECT_STREQ(r.g.problem, "");
        // The length takes in the newline, so the comment's other text starts right there. For
        // block("") it is 35 + 2 + 1 = 38. The first newline found is the block's own, since a
        // control byte inside the element is refused.
        EXPECT_EQ(r.g.block_length, c.comment.find('\n') + 1);
    }
}

// Written: the keys given and no others, each number the shortest decimal
// that reads back to the same double, and read back to the very values.
TEST(VxlGeometry, FormatWritesTheShortestNumbersThatReadBack) {
    const vxlfile_geometry g = example();
    EXPECT_EQ(formatted(g), block("edge=0.5;origin=-120.25,-130,85.5;window=-1024,3072;unit=HU;modality=CT"));

    // A zeroed struct has no keys to write, yet still gives a whole element with empty content,
    // which reads back as sound.
    vxlfile_geometry only{};
    EXPECT_EQ(formatted(only), block(""));
    only.edge = 0.7;
    EXPECT_EQ(formatted(only), block("edge=0.7"));
    // An edge of 0 means that none is given, so the key goes away again; it is not an error, as a
    // negative edge is.
    only.edge = 0;
    std::strcpy(only.modality, "MR");
    EXPECT_EQ(formatted(only), block("modality=MR"));

    // The cases lie on both sides of the change of notation: 0.00001234 and 123456789012345680000
    // are written out, while 1e-7 and 1e21 take an exponent, with no plus sign or leading zero.
    // 1.0 / 3 needs 16 digits and 0.1 + 0.2 needs 17. The last literal has no double of its own
    // and is already -9007199254740992 when it gets here.
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {0.1, "0.1"},         {-130, "-130"},
        {1.0 / 3, "0.3333333333333333"},       {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-7"},       {1.5e-8, "1.5e-8"},
        {0.00001234, "0.00001234"},            {1e21, "1e21"},
        {123456789012345680000.0, "123456789012345680000"},
        {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
        {-0.0, "-0"},         {0.0, "0"},
        {2.5e-5, "0.000025"}, {-9007199254740993.0, "-9007199254740992"},
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.text);
        vxlfile_geometry w{};
        // The origin carries the number because it may be negative or zero, which an edge may not.
        // Its other two parts stay 0, hence the ",0,0" expected below.
        w.has_origin = 1;
        w.origin[0] = n.value;
        const std::string text = formatted(w);
        EXPECT_EQ(text, block("origin=" + std::string(n.text) + ",0,0"));
        const Read r = readBoth(text);
        ASSERT_EQ(r.code, VXLFILE_OK) << r.g.problem;
        // The bits are compared, so that -0 coming back as 0 fails.
        EXPECT_EQ(std::memcmp(&r.g.origin[0], &n.value, sizeof n.value), 0) << "read back as " << r.g.origin[0];
    }

    // As vxlfile_comment copies: the length first, then as much as fits.
    char part[10];
    std::size_t length = 0;
    ASSERT_EQ(vxlfile_format_geometry(&g, nullptr, 0, &length), VXLFILE_OK);
    EXPECT_EQ(length, formatted(g).size());
    // Reset, so that the second call has to set the length itself and cannot pass on the first
    // call's answer.
    length = 0;
    ASSERT_EQ(vxlfile_format_geometry(&g, part, sizeof part, &length), VXLFILE_OK);
    // All ten bytes are text, "<meta name", with no room kept for a NUL. A short buffer is not an
    // error: the caller learns of it by comparing the length with the size it gave.
    EXPECT_EQ(std::string(part, sizeof part), formatted(g).substr(0, sizeof part));
    EXPECT_EQ(length, formatted(g).size());
}

// Each case spoils one field of a sound example, so a refusal can have no other cause. The low end
// 4000 is above the example's high end 3072, and a unit filled with 'A' has no end inside its
// array. "CT;x=1" would otherwise be read back as a modality and a further item.
TEST(VxlGeometry, FormatRefusesWhatTheBlockCannotCarry) {
    const struct {
        const char* what;
        void (*spoil)(vxlfile_geometry*);
    } cases[] = {
        {"negative edge", [](vxlfile_geometry* g) { g->edge = -0.5; }},
        {"NaN edge", [](vxlfile_geometry* g) { g->edge = std::nan(""); }},
        {"infinite edge", [](vxlfile_geometry* g) { g->edge = HUGE_VAL; }},
        {"infinite origin", [](vxlfile_geometry* g) { g->origin[2] = -HUGE_VAL; }},
        {"window upside down", [](vxlfile_geometry* g) { g->window[0] = 4000; }},
        {"empty window", [](vxlfile_geometry* g) { g->window[1] = g->window[0]; }},
        {"NaN window", [](vxlfile_geometry* g) { g->window[1] = std::nan(""); }},
        {"unit with a space", [](vxlfile_geometry* g) { std::strcpy(g->unit, "H U"); }},
        {"modality with ;", [](vxlfile_geometry* g) { std::strcpy(g->modality, "CT;x=1"); }},
        {"unit without its NUL", [](vxlfile_geometry* g) { std::memset(g->unit, 'A', sizeof g->unit); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that no spoiled field carries over to the next.
        vxlfile_geometry g = example();
        c.spoil(&g);
        int code = 0;
        formatted(g, &code);
        EXPECT_EQ(code, VXLFILE_EARG);
    }
    const vxlfile_geometry g = example();
    char text[VXLFILE_GEOMETRY_MAX];
    std::size_t length = 0;
    EXPECT_EQ(vxlfile_format_geometry(nullptr, text, sizeof text, &length), VXLFILE_EARG);
    EXPECT_EQ(vxlfile_format_geometry(&g, text, sizeof text, nullptr), VXLFILE_EARG);
    // A null buffer is accepted with size 0, to ask for the length, but not with room claimed for
    // even one byte.
    EXPECT_EQ(vxlfile_format_geometry(&g, nullptr, 1, &length), VXLFILE_EARG);
    vxlfile_geometry out;
    EXPECT_EQ(vxlfile_get_geometry(nullptr, &out), VXLFILE_EARG);
    vxlfile* f = nullptr;
    const std::string bytes = fileWithComment(block("edge=1"));
    ASSERT_EQ(vxlfile_open_memory(bytes.data(), bytes.size(), &f), VXLFILE_OK);
    EXPECT_EQ(vxlfile_get_geometry(f, nullptr), VXLFILE_EARG);
    vxlfile_close(f);
    // An inspected file whose comment cannot be found has no block to read.
    std::string cut = bytes.substr(0, 20);
    // Twenty bytes hold the first five header fields and stop short of the full 32. Inspecting
    // still gives a handle, and asking it for the block tells of the truncation, not of a missing
    // block.
    ASSERT_EQ(vxlfile_inspect_memory(cut.data(), cut.size(), &f), VXLFILE_OK);
    EXPECT_EQ(vxlfile_get_geometry(f, &out), VXLFILE_ETRUNCATED);
    vxlfile_close(f);
}

// A host program (Python, for one) may have set a decimal comma: numbers are
// still read and written with a point.
TEST(VxlGeometry, NumbersIgnoreTheCLocale) {
    // Copied into a string at once, because a later setlocale call may overwrite the text that the
    // returned pointer refers to.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    // The same locale goes by different names on different systems, so the second is tried when
    // the first is not there.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "German") == nullptr) {
        // On a CI machine a missing locale is a failure, so that the test cannot drop out there
        // unnoticed; elsewhere it is skipped.
        if (std::getenv("CI") != nullptr)
            FAIL() << "no locale with a decimal comma (Debian: locales-all)";
        GTEST_SKIP() << "no locale with a decimal comma (Debian: locales-all)";
    }
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    EXPECT_STREQ(printed, "0,5") << "the locale has no decimal comma: the test shows nothing";
    const vxlfile_geometry g = example();
    const std::string text = formatted(g);
    const Read r = readBoth(text);
    // The locale belongs to the whole process, so it is put back before the results are checked:
    // an ASSERT that fails below leaves the test at once, and later tests would then run with a
    // decimal comma.
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(text, block("edge=0.5;origin=-120.25,-130,85.5;window=-1024,3072;unit=HU;modality=CT"));
    ASSERT_EQ(r.code, VXLFILE_OK) << r.g.problem;
    EXPECT_EQ(r.g.edge, 0.5);
    EXPECT_EQ(r.g.origin[0], -120.25);
    EXPECT_EQ(r.g.origin[2], 85.5);
}
