// vxl check FILE... [--json]
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vxl/voxel_file.h"
#include "vxl/vxl.h"

namespace {

// What the sample block holds, gathered in one streaming pass.
struct SampleStats {
    bool read = false;
    std::uint16_t min = 0, max = 0;
    std::vector<int> levels;            // the levels 0, 8, ..., 248 that occur
    std::int64_t nonLevels = 0;         // samples that are not one of them
    std::int64_t firstNonLevel = -1;    // index of the first such sample
    std::uint16_t firstNonLevelValue = 0;
};

// A level is a multiple of 8 from 0 to 248: no bit outside 3 to 7.
constexpr std::uint16_t NOT_LEVEL_BITS = 0xFF07;

bool readSamples(VxlVoxelFile& file, SampleStats* stats, std::string* reason) {
    // Which values occur: a store per sample and nothing else, so the pass
    // runs at memory speed; minimum, maximum and levels come from it after.
    std::vector<unsigned char> seen(65536, 0);
    const bool ok = file.forEachBlock(1, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
        unsigned any = 0;
        for (std::size_t i = 0; i < n; ++i) {
            seen[s[i]] = 1;
            any |= s[i] & NOT_LEVEL_BITS;
        }
        if (any == 0)
            return;
        for (std::size_t i = 0; i < n; ++i) {
            if ((s[i] & NOT_LEVEL_BITS) == 0)
                continue;
            if (stats->firstNonLevel < 0) {
                stats->firstNonLevel = first + static_cast<std::int64_t>(i);
                stats->firstNonLevelValue = s[i];
            }
            ++stats->nonLevels;
        }
    }, reason);
    if (!ok)
        return false;
    int v = 0;
    while (v < 65535 && !seen[v])
        ++v;
    stats->min = static_cast<std::uint16_t>(v);
    v = 65535;
    while (v > 0 && !seen[v])
        --v;
    stats->max = static_cast<std::uint16_t>(v);
    for (int level = 0; level <= 248; level += 8)
        if (seen[level])
            stats->levels.push_back(level);
    stats->read = true;
    return true;
}

std::string sampleProblem(const VxlVoxelFile& file, const SampleStats& s) {
    const VxlShape shape = vxlShape(file.header());
    const std::int64_t i = s.firstNonLevel;
    const std::int64_t perSlice = shape.rowLength * shape.rows;
    return "rule 7: " + std::to_string(s.nonLevels) + " of " + std::to_string(shape.samples) +
           " samples are not a multiple of 8 from 0 to 248, the first " + std::to_string(s.firstNonLevelValue) +
           " at slice " + std::to_string(i / perSlice) + ", row " + std::to_string(i % perSlice / shape.rowLength) +
           ", column " + std::to_string(i % shape.rowLength);
}

void printText(std::FILE* out, const VxlVoxelFile& file, const SampleStats& s,
               const std::vector<std::string>& problems) {
    std::fprintf(out, "%s: ", file.path().c_str());
    if (problems.empty()) {
        const VOXELHEADER& h = file.header();
        std::fprintf(out, "ok: %d x %d x %d, 16-bit, comment %d bytes, samples %u..%u in %zu of the 32 levels\n",
                     static_cast<int>(h.vxLatitude), static_cast<int>(h.vxLongitude), static_cast<int>(h.vxAltitude),
                     static_cast<int>(h.vxOffByte - 32), static_cast<unsigned>(s.min), static_cast<unsigned>(s.max),
                     s.levels.size());
        return;
    }
    std::fputs("failed: ", out);
    for (std::size_t i = 0; i < problems.size(); ++i)
        std::fprintf(out, "%s%s", i > 0 ? "; " : "", problems[i].c_str());
    std::fputs(s.read ? "\n" : " (samples not checked)\n", out);
}

void printJson(std::FILE* out, const VxlVoxelFile& file, const SampleStats& s,
               const std::vector<std::string>& problems) {
    using Json = nlohmann::ordered_json;
    Json j;
    j["path"] = file.path();
    j["fileSize"] = file.size();
    if (file.hasHeader()) {
        const VOXELHEADER& h = file.header();
        j["header"] = {{"vxType", h.vxType},         {"vxSize", h.vxSize},           {"vxOffByte", h.vxOffByte},
                       {"vxLatitude", h.vxLatitude}, {"vxLongitude", h.vxLongitude}, {"vxAltitude", h.vxAltitude},
                       {"vxBitCount", h.vxBitCount}, {"vxSizeImage", h.vxSizeImage}};
        const bool offsetSound = h.vxOffByte >= 32 && h.vxOffByte <= file.size();
        j["commentLength"] = offsetSound ? Json(h.vxOffByte - 32) : Json(nullptr);
    } else {
        j["header"] = nullptr;
        j["commentLength"] = nullptr;
    }
    j["sampleMin"] = s.read ? Json(s.min) : Json(nullptr);
    j["sampleMax"] = s.read ? Json(s.max) : Json(nullptr);
    j["levels"] = s.read ? Json(s.levels) : Json(nullptr);
    j["nonLevelSamples"] = s.read ? Json(s.nonLevels) : Json(nullptr);
    j["ok"] = problems.empty();
    j["problems"] = problems;
    // A path that is not UTF-8 is shown with replacement characters rather
    // than breaking the JSON.
    const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace

int vxlCheckDoit(const std::vector<std::string>& paths, bool json, std::FILE* out, std::FILE* err) {
    int status = VXL_EXIT_OK;
    for (const std::string& path : paths) {
        VxlVoxelFile file;
        std::string reason;
        if (!file.open(path, &reason)) {
            vxlFileError(err, path, reason);
            status = VXL_EXIT_TROUBLE;
            continue;
        }
        std::vector<std::string> problems = vxlStructureProblems(file.size(), file.header());
        SampleStats stats;
        if (problems.empty()) {
            if (!readSamples(file, &stats, &reason)) {
                vxlFileError(err, path, reason);
                status = VXL_EXIT_TROUBLE;
                continue;
            }
            if (stats.nonLevels > 0)
                problems.push_back(sampleProblem(file, stats));
        }
        if (json)
            printJson(out, file, stats, problems);
        else
            printText(out, file, stats, problems);
        if (!problems.empty() && status == VXL_EXIT_OK)
            status = VXL_EXIT_FAILED;
    }
    return status;
}

int vxlCheckMain(const VxlContext& c) {
    bool json = false, options = true;
    std::vector<std::string> paths;
    for (const std::string& a : c.args) {
        if (options && a == "--json")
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
