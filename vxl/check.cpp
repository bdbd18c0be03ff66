// vxl check FILE... [--json]: the library's judgement of each file, told in
// one line (or one JSON object) per file.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/geometry.h"
#include "lib/platform.h"
#include "lib/vxlfile.h"
#include "vxl/names.h"
#include "vxl/vxl.h"

namespace {

// One file as the library reports it.
struct Report {
    std::string path;
    std::int64_t size = 0;
    // Stays false when the library hands out no header; printJson then writes null in its place.
    bool hasHeader = false;
    vxlfile_header header{};
    bool read = false;  // the samples were read: `levels` holds
    vxlfile_levels levels{};
    // Sentences copied out of the library's array, so they outlive the closed file. An empty list
    // is the verdict "ok".
    std::vector<std::string> problems;
    // Starts as "no geometry", so a file whose header could not be had prints no geometry text,
    // and null in JSON.
    int geometryCode = VXLFILE_ENOGEOMETRY;  // VXLFILE_OK: `geometry` holds
    vxlfile_geometry geometry{};
};

std::string number(double v) {
    char text[VX_NUMBER_MAX];
    vxShortestNumber(v, text);
    return text;
}

// ", edge 0.5 mm, origin -120.25,-130,85.5, window -1024:3072 HU, modality
// CT" for what the block gives, ", geometry: ..." for a malformed one.
std::string geometryText(const Report& r) {
    if (r.geometryCode == VXLFILE_EGEOMETRY)
        return std::string(", ") + r.geometry.problem;
    if (r.geometryCode != VXLFILE_OK)
        return "";
    const vxlfile_geometry& g = r.geometry;
    std::string t;
    // An edge of 0 means that the block gave none; unlike origin and window it has no flag of its
    // own.
    if (g.edge != 0)
        t += ", edge " + number(g.edge) + " mm";
    if (g.has_origin)
        t += ", origin " + number(g.origin[0]) + "," + number(g.origin[1]) + "," + number(g.origin[2]);
    // The unit follows the window when there is one and gets its own part only without it: unit HU
    // with a window of -1024 to 3072 gives ", window -1024:3072 HU", without a window ", unit HU".
    if (g.has_window)
        t += ", window " + number(g.window[0]) + ":" + number(g.window[1]) + (g.unit[0] ? " " : "") + g.unit;
    else if (g.unit[0])
        t += std::string(", unit ") + g.unit;
    if (g.modality[0])
        t += std::string(", modality ") + g.modality;
    return t;
}

// Bit k of `present` stands for the sample value 8 * k, so the result rises from 0 to 248 at most:
// bits 0, 2 and 31 set give 0, 16, 248.
std::vector<int> levelsPresent(const vxlfile_levels& l) {
    std::vector<int> levels;
    for (int k = 0; k < 32; ++k)
        if (l.present & (1u << k))
            levels.push_back(8 * k);
    return levels;
}

// Why the library could not open or read a file, in vxl's words.
std::string failure(int code, int error) {
    if (code == VXLFILE_ENOTREG)
        return "not a regular file";
    if (code == VXLFILE_ENOMEM)
        return "not enough memory";
    // An errno of 0 means that no system call complained, so the file was shorter than expected.
    // This holds only because judge clears errno before each library call whose failure it passes
    // on here.
    return error != 0 ? vxlReason(error) : "the file ended early";
}

// Fills `r` from the library; false, with the reason, when the file cannot
// be read at all.
bool judge(const std::string& path, Report* r, std::string* reason) {
    r->path = path;
    vxlfile* f = nullptr;
    // A stale value from earlier work would otherwise be told as the reason for this failure.
    errno = 0;
    int code = vxlfile_inspect(path.c_str(), &f);
    if (code != VXLFILE_OK) {
        *reason = failure(code, errno);
        return false;
    }
    vxlfile_file_size(f, &r->size);
    r->hasHeader = vxlfile_get_header(f, &r->header) == VXLFILE_OK;
    std::size_t count = 0;
    // Asked without room for sentences, only for their number: the samples are read only when
    // nothing is wrong so far.
    vxlfile_problems(f, nullptr, 0, &count);
    if (count == 0) {
        errno = 0;
        code = vxlfile_check_levels(f, &r->levels);
        // VXLFILE_ELEVELS is a finding about samples that were read, not a failure to read them,
        // so the file goes on to be reported with its levels.
        if (code != VXLFILE_OK && code != VXLFILE_ELEVELS) {
            *reason = failure(code, errno);
            // Once the file is open, each way out of judge has to close it.
            vxlfile_close(f);
            return false;
        }
        r->read = true;
    }
    // The block changes no rule: it is read whenever the comment can be.
    if (r->hasHeader) {
        errno = 0;
        r->geometryCode = vxlfile_get_geometry(f, &r->geometry);
        // Only a read error ends the judgement here; an absent or malformed block stays in
        // geometryCode for the printers.
        if (r->geometryCode == VXLFILE_EIO) {
            *reason = failure(r->geometryCode, errno);
            vxlfile_close(f);
            return false;
        }
    }
    vxlfile_problem problems[VXLFILE_PROBLEMS_MAX];
    // Asked again because the first call only counted, and did so before the samples were checked.
    vxlfile_problems(f, problems, VXLFILE_PROBLEMS_MAX, &count);
    for (std::size_t i = 0; i < count && i < VXLFILE_PROBLEMS_MAX; ++i)
        r->problems.push_back(problems[i].sentence);
    vxlfile_close(f);
    return true;
}

void printText(std::FILE* out, const Report& r) {
    // One line per file, whatever its name holds.
    std::fprintf(out, "%s: ", vxlEscapeName(r.path).c_str());
    // judge reads the samples whenever its first count is zero, so `levels` is filled when the
    // line below prints it.
    if (r.problems.empty()) {
        const vxlfile_header& h = r.header;
        // The comment lies between the 32-byte header and vxOffByte: an offset of 96 prints as 64
        // bytes.
        std::fprintf(out, "ok: %d x %d x %d, 16-bit, comment %d bytes, samples %u..%u in %zu of the 32 levels%s\n",
                     static_cast<int>(h.vxLatitude), static_cast<int>(h.vxLongitude), static_cast<int>(h.vxAltitude),
                     static_cast<int>(h.vxOffByte - 32), static_cast<unsigned>(r.levels.min),
                     static_cast<unsigned>(r.levels.max), levelsPresent(r.levels).size(), geometryText(r).c_str());
        return;
    }
    std::fputs("failed: ", out);
    for (std::size_t i = 0; i < r.problems.size(); ++i)
        std::fprintf(out, "%s%s", i > 0 ? "; " : "", r.problems[i].c_str());
    // With problems found before the samples were reached, the list may be incomplete, and the
    // line says so.
    std::fputs(r.read ? "\n" : " (samples not checked)\n", out);
}

void printJson(std::FILE* out, const Report& r) {
    using Json = nlohmann::ordered_json;
    // The ordered type keeps keys as they are added, so the order of the assignments below is the
    // order in the output.
    Json j;
    j["fileSize"] = r.size;
    if (r.hasHeader) {
        const vxlfile_header& h = r.header;
        j["header"] = {{"vxType", h.vxType},         {"vxSize", h.vxSize},           {"vxOffByte", h.vxOffByte},
                       {"vxLatitude", h.vxLatitude}, {"vxLongitude", h.vxLongitude}, {"vxAltitude", h.vxAltitude},
                       {"vxBitCount", h.vxBitCount}, {"vxSizeImage", h.vxSizeImage}};
        // Outside 32..fileSize the difference would be negative or longer than the file, so null
        // is written: in a file of 1000 bytes, offset 96 gives 64 and offset 20 gives null.
        const bool offsetSound = h.vxOffByte >= 32 && h.vxOffByte <= r.size;
        j["commentLength"] = offsetSound ? Json(h.vxOffByte - 32) : Json(nullptr);
    } else {
        j["header"] = nullptr;
        j["commentLength"] = nullptr;
    }
    // Null keeps "not read" apart from a true minimum of 0; the keys are there either way.
    j["sampleMin"] = r.read ? Json(r.levels.min) : Json(nullptr);
    j["sampleMax"] = r.read ? Json(r.levels.max) : Json(nullptr);
    j["levels"] = r.read ? Json(levelsPresent(r.levels)) : Json(nullptr);
    j["nonLevelSamples"] = r.read ? Json(r.levels.off_level) : Json(nullptr);
    j["ok"] = r.problems.empty();
    j["problems"] = r.problems;
    if (r.geometryCode == VXLFILE_OK) {
        const vxlfile_geometry& g = r.geometry;
        j["geometry"] = {{"edge", g.edge != 0 ? Json(g.edge) : Json(nullptr)},
                         {"origin", g.has_origin ? Json({g.origin[0], g.origin[1], g.origin[2]}) : Json(nullptr)},
                         {"window", g.has_window ? Json({g.window[0], g.window[1]}) : Json(nullptr)},
                         {"unit", g.unit[0] ? Json(g.unit) : Json(nullptr)},
                         {"modality", g.modality[0] ? Json(g.modality) : Json(nullptr)}};
    } else {
        j["geometry"] = nullptr;
    }
    j["geometry_problem"] = r.geometryCode == VXLFILE_EGEOMETRY ? Json(r.geometry.problem) : Json(nullptr);
    // The path goes first and is written by hand: a JSON library has no way
    // to keep a name that is not UTF-8 apart from every other name.
    const std::string rest = j.dump();
    // Skipping the first character drops the opening brace of `rest`, which the format has already
    // written: {"fileSize":9,...} becomes {"path":"a","fileSize":9,...}.
    std::fprintf(out, "{\"path\":%s,%s\n", vxlJsonName(r.path).c_str(), rest.c_str() + 1);
}

}  // namespace

int vxlCheckDoit(const std::vector<std::string>& paths, bool json, std::FILE* out, std::FILE* err) {
    int status = VXL_EXIT_OK;
    for (const std::string& path : paths) {
        Report r;
        std::string reason;
        if (!judge(path, &r, &reason)) {
            vxlFileError(err, path, reason);
            status = VXL_EXIT_TROUBLE;
            // An unreadable file does not stop the run; the ones after it are still judged.
            continue;
        }
        if (json)
            printJson(out, r);
        else
            printText(out, r);
        // A failed check never replaces VXL_EXIT_TROUBLE, so one unreadable file decides the
        // status wherever it stands in the list.
        if (!r.problems.empty() && status == VXL_EXIT_OK)
            status = VXL_EXIT_FAILED;
    }
    return status;
}

int vxlCheckMain(const VxlContext& c) {
    bool json = false, options = true;
    std::vector<std::string> paths;
    for (const std::string& a : c.args) {
        // The `options` test comes first in each branch, so after "--" even "--json" or a second
        // "--" is a path. A lone "-" is a path too.
        if (options && vxlIsHelpOption(a))
            return vxlHelpNotAlone(c.err, "check", a);
        else if (options && a == "--json")
            json = true;
        else if (options && a == "--")
            options = false;
        else if (options && a.size() > 1 && a[0] == '-')
            return vxlUsageError(c.err, "check", "unknown option '" + a + "'");
        else
            paths.push_back(a);
    }
    if (paths.empty())
        return vxlUsageError(c.err, "check", "no FILE given");
    return vxlCheckDoit(paths, json, c.out, c.err);
}
