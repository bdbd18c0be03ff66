// Fuzz target for the library's C interface: any bytes as a voxel file,
// opened from memory and from a file. What the interface says must agree
// with what judge.h works out from the bytes on its own:
//   open        VXLFILE_OK exactly for a sound file, else the code of the
//               first broken rule and no handle;
//   inspect     a handle always; no problems exactly for a sound file, the
//               first one the first broken rule's; the same sentences from
//               memory and from the file;
//   a sound file: the header's fields, the comment's bytes, every sample and
//               any run of slices as the bytes hold them, the level report
//               as the samples give it, and written again by vxlfile_write
//               the very same bytes;
//   the geometry block: the input taken as a comment opens as a sound file
//               whatever it says; a block is absent exactly when the bytes
//               do not begin with <meta name="vxl-geometry", malformed with
//               one sentence of one line, or sound and then written again
//               by vxlfile_format_geometry and read back to the same values;
//               from memory and from the file alike.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/vxlfile.h"
#include "tests/fuzz/judge.h"

namespace {

constexpr std::size_t LARGEST_INPUT = std::size_t{1} << 20;

[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "vx_fuzz_lib: %s\n", what.c_str());
    std::abort();
}

void expect(bool holds, const std::string& what) {
    if (!holds)
        mismatch(what);
}

std::string scratch(const char* name) {
    static const std::string dir = [] {
        const std::string d = (std::filesystem::temp_directory_path() / ("vx_fuzz_lib." + std::to_string(getpid()))).string();
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("vx_fuzz_lib." + std::to_string(getpid())),
                                        ignored);
        });
        return d;
    }();
    return dir + "/" + name;
}

std::vector<std::string> sentences(const vxlfile* f) {
    vxlfile_problem p[VXLFILE_PROBLEMS_MAX];
    std::size_t count = 0;
    expect(vxlfile_problems(f, p, VXLFILE_PROBLEMS_MAX, &count) == VXLFILE_OK, "problems fails");
    expect(count <= VXLFILE_PROBLEMS_MAX, "more problems than the most there can be");
    std::vector<std::string> s;
    for (std::size_t i = 0; i < count; ++i) {
        expect(std::strchr(p[i].sentence, '\n') == nullptr, "a sentence breaks its line");
        s.push_back(p[i].sentence);
    }
    return s;
}

std::string readBack(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

void sameGeometry(const vxlfile_geometry& a, const vxlfile_geometry& b, const char* what) {
    expect(std::memcmp(&a.edge, &b.edge, sizeof a.edge) == 0 && std::memcmp(a.origin, b.origin, sizeof a.origin) == 0 &&
               std::memcmp(a.window, b.window, sizeof a.window) == 0 && a.has_origin == b.has_origin &&
               a.has_window == b.has_window && std::strcmp(a.unit, b.unit) == 0 &&
               std::strcmp(a.modality, b.modality) == 0,
           what);
}

// The input as the comment of a sound 1 x 1 x 1 file.
void checkGeometry(const std::uint8_t* data, std::size_t size) {
    std::string file;
    const std::int32_t offset = 32 + static_cast<std::int32_t>(size);
    for (std::int32_t v : {0x004C5856, offset + 2, offset, 1, 1, 1, 16, 2})
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    file.append(reinterpret_cast<const char*>(data), size);
    file.append(2, '\0');
    vxlfile* f = nullptr;
    expect(vxlfile_open_memory(file.data(), file.size(), &f) == VXLFILE_OK, "a comment made a file unsound");
    vxlfile_geometry g;
    const int code = vxlfile_get_geometry(f, &g);
    vxlfile_close(f);
    const char prefix[] = "<meta name=\"vxl-geometry\"";
    const bool begins = size >= sizeof prefix - 1 && std::memcmp(data, prefix, sizeof prefix - 1) == 0;
    expect((code == VXLFILE_ENOGEOMETRY) == !begins, "no block exactly when the comment does not begin with one");
    expect(code == VXLFILE_OK || code == VXLFILE_ENOGEOMETRY || code == VXLFILE_EGEOMETRY, "geometry's code");
    const std::size_t told = std::strlen(g.problem);
    expect(told < sizeof g.problem && std::strchr(g.problem, '\n') == nullptr, "a geometry sentence breaks its line");
    expect((code == VXLFILE_EGEOMETRY) == (std::strncmp(g.problem, "geometry: ", 10) == 0), "geometry sentence");

    const std::string path = scratch("geometry.vxl");
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        expect(out != nullptr && std::fwrite(file.data(), 1, file.size(), out) == file.size() && std::fclose(out) == 0,
               "scratch file");
    }
    vxlfile_geometry fromFile;
    expect(vxlfile_open(path.c_str(), &f) == VXLFILE_OK, "the file of the comment");
    expect(vxlfile_get_geometry(f, &fromFile) == code && std::memcmp(&g, &fromFile, sizeof g) == 0,
           "memory and file give other blocks");
    vxlfile_close(f);
    if (code != VXLFILE_OK)
        return;

    expect(g.block_length > 0 && g.block_length <= 4097 && data[g.block_length - 1] == '\n', "block length");
    char text[VXLFILE_GEOMETRY_MAX];
    std::size_t length = 0;
    expect(vxlfile_format_geometry(&g, text, sizeof text, &length) == VXLFILE_OK && length <= sizeof text,
           "a block read cannot be written");
    vxlfile_geometry again;
    std::string rewritten = file.substr(0, 32) + std::string(text, length) + std::string(2, '\0');
    const std::int32_t o = 32 + static_cast<std::int32_t>(length);
    for (int i = 0; i < 4; ++i) {
        rewritten[4 + i] = static_cast<char>((static_cast<std::uint32_t>(o + 2) >> (8 * i)) & 0xFF);
        rewritten[8 + i] = static_cast<char>((static_cast<std::uint32_t>(o) >> (8 * i)) & 0xFF);
    }
    expect(vxlfile_open_memory(rewritten.data(), rewritten.size(), &f) == VXLFILE_OK, "the written block's file");
    expect(vxlfile_get_geometry(f, &again) == VXLFILE_OK && again.block_length == length, "written block read back");
    vxlfile_close(f);
    sameGeometry(g, again, "written block read back to other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > LARGEST_INPUT)
        return -1;
    checkGeometry(data, size);
    const Expected e = judge(data, size);
    const int firstCode = e.sound ? VXLFILE_OK : -(10 + e.firstRule);

    vxlfile* f = nullptr;
    expect(vxlfile_open_memory(data, size, &f) == firstCode, "open's code is not the first broken rule's");
    expect((f != nullptr) == e.sound, "open gives a handle exactly for a sound file");
    vxlfile_close(f);

    const std::string path = scratch("input.vxl");
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        expect(out != nullptr && (size == 0 || std::fwrite(data, 1, size, out) == size) && std::fclose(out) == 0,
               "scratch file");
    }
    vxlfile* fromFile = nullptr;
    expect(vxlfile_open(path.c_str(), &fromFile) == firstCode, "open of the file differs from open of memory");
    vxlfile_close(fromFile);
    expect(vxlfile_inspect_memory(data, size, &f) == VXLFILE_OK, "inspect refuses bytes");
    expect(vxlfile_inspect(path.c_str(), &fromFile) == VXLFILE_OK, "inspect refuses a file");
    const std::vector<std::string> told = sentences(f);
    expect(told == sentences(fromFile), "memory and file are judged differently");
    vxlfile_close(fromFile);
    expect(told.empty() == e.sound, "problems for a sound file, or none for a broken one");
    if (!e.sound) {
        expect(told[0].compare(0, 7, "rule " + std::to_string(e.firstRule) + ":") == 0, "first problem not first rule");
        vxlfile_close(f);
        return 0;
    }

    vxlfile_header h;
    expect(vxlfile_get_header(f, &h) == VXLFILE_OK && h.vxLatitude == e.rowLength && h.vxLongitude == e.rows &&
               h.vxAltitude == e.slices && h.vxOffByte == e.offset,
           "header fields");
    std::size_t length = 0;
    std::string comment(static_cast<std::size_t>(e.offset - 32), '\0');
    expect(vxlfile_comment(f, &comment[0], comment.size(), &length) == VXLFILE_OK && length == comment.size() &&
               std::memcmp(comment.data(), data + 32, length) == 0,
           "comment bytes");

    const std::int64_t perSlice = e.rowLength * e.rows;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(perSlice * e.slices));
    expect(vxlfile_read(f, 0, e.slices, samples.data()) == VXLFILE_OK, "whole read fails");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t* b = data + e.offset + 2 * i;
        expect(samples[i] == (b[0] | b[1] << 8), "sample " + std::to_string(i));
    }
    // A run of slices chosen by the bytes themselves.
    const std::int64_t first = static_cast<std::int64_t>(size % static_cast<std::size_t>(e.slices));
    const std::int64_t count = e.slices - first;
    std::vector<std::uint16_t> part(static_cast<std::size_t>(perSlice * count));
    expect(vxlfile_read(f, first, count, part.data()) == VXLFILE_OK &&
               std::memcmp(part.data(), samples.data() + first * perSlice, 2 * part.size()) == 0,
           "slices from " + std::to_string(first));
    expect(vxlfile_read(f, first, count + 1, part.data()) == VXLFILE_EARG, "a read past the last slice");

    vxlfile_levels l;
    const int levels = vxlfile_check_levels(f, &l);
    expect(levels == (e.allLevels ? VXLFILE_OK : VXLFILE_ELEVELS), "levels' code");
    expect(l.min == e.minSample && l.max == e.maxSample && l.present == e.present && l.off_level == e.offLevel &&
               l.first_off_level == e.firstOffLevel,
           "level report");
    expect(sentences(f).size() == (e.allLevels ? 0u : 1u), "rule 7 among the problems");
    vxlfile_close(f);

    const std::string again = scratch("again.vxl");
    expect(vxlfile_write(again.c_str(), h.vxLatitude, h.vxLongitude, h.vxAltitude, samples.data(), comment.data(),
                         comment.size(), VXLFILE_OVERWRITE | VXLFILE_ANY_SAMPLES) == VXLFILE_OK,
           "writing a sound file again fails");
    expect(readBack(again) == std::string(reinterpret_cast<const char*>(data), size), "written again, other bytes");
    return 0;
}
