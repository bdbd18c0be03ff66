// vxl check FILE... [--json]
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vxl/names.h"
#include "lib/read.h"
#include "vxl/vxl.h"

namespace {

// What the sample block holds, gathered in one streaming pass.
struct SampleStats {
    bool read = false;
    std::uint16_t min = 65535, max = 0;
    std::uint32_t levelMask = 0;        // bit k: level 8k occurs
    std::vector<int> levels;            // the levels 0, 8, ..., 248 that occur
    std::int64_t nonLevels = 0;         // samples that are not one of them
    std::int64_t firstNonLevel = -1;    // index of the first such sample
    std::uint16_t firstNonLevelValue = 0;
};

// A level is a multiple of 8 from 0 to 248: no bit outside 3 to 7.
constexpr std::uint16_t NOT_LEVEL_BITS = 0xFF07;

struct LevelBits {
    std::uint32_t bit[256];
    LevelBits() {
        for (int v = 0; v < 256; ++v)
            bit[v] = v % 8 == 0 ? 1u << (v / 8) : 0;
    }
};

#if defined(__SSE2__)
// Sixty-four samples at a time, eight by eight: ORs the samples' bits outside the levels into
// *other and, for samples that are levels, bit k of level 8k into *mask.
// Level v = 8k becomes bit k: (v + 1016) << 20 is (k + 127) << 23, the float
// 2^k, and its truncation to an integer is 1 << k (2^31 truncates to
// 0x80000000, which is bit 31 too). Returns how many samples it took.
std::size_t tallyLevels8(const std::uint16_t* s, std::size_t n, std::uint32_t* mask, std::uint64_t* other) {
    const __m128i notLevel = _mm_set1_epi16(static_cast<short>(NOT_LEVEL_BITS));
    const __m128i bias = _mm_set1_epi16(127 * 8), zero = _mm_setzero_si128();
    __m128i otherV = zero, maskA = zero, maskB = zero;
    std::size_t i = 0;
    // CT volumes are mostly air: a run of 64 equal samples takes one look.
    for (; i + 64 <= n; i += 64) {
        const __m128i first = _mm_set1_epi16(static_cast<short>(s[i]));
        __m128i differ = zero;
        for (int k = 0; k < 64; k += 8)
            differ = _mm_or_si128(differ, _mm_xor_si128(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k))));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(differ, zero)) == 0xFFFF) {
            otherV = _mm_or_si128(otherV, _mm_and_si128(first, notLevel));
            maskA = _mm_or_si128(maskA, _mm_cvttps_epi32(_mm_castsi128_ps(
                                            _mm_slli_epi32(_mm_unpacklo_epi16(zero, _mm_add_epi16(first, bias)), 4))));
            continue;
        }
        for (int k = 0; k < 64; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k));
            otherV = _mm_or_si128(otherV, _mm_and_si128(v, notLevel));
            const __m128i w = _mm_add_epi16(v, bias);
            maskA = _mm_or_si128(maskA, _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_unpacklo_epi16(zero, w), 4))));
            maskB = _mm_or_si128(maskB, _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_unpackhi_epi16(zero, w), 4))));
        }
    }
    alignas(16) std::uint32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_or_si128(maskA, maskB));
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), otherV);
    *mask |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
    *other |= lanes[4] | lanes[5] | lanes[6] | lanes[7];
    return i;
}
#else
// Four samples at a time through one 64-bit word (each 16-bit field of it one
// sample, whatever the byte order), one look-up per sample.
std::size_t tallyLevels4(const std::uint16_t* s, std::size_t n, std::uint32_t* mask, std::uint64_t* other) {
    static const LevelBits table;
    constexpr std::uint64_t NOT_LEVEL_BITS_4 = 0xFF07FF07FF07FF07ull;
    std::uint32_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
    std::uint64_t o = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint64_t four;
        std::memcpy(&four, s + i, sizeof four);
        o |= four & NOT_LEVEL_BITS_4;
        m0 |= table.bit[four & 0xFF];
        m1 |= table.bit[(four >> 16) & 0xFF];
        m2 |= table.bit[(four >> 32) & 0xFF];
        m3 |= table.bit[(four >> 48) & 0xFF];
    }
    *mask |= m0 | m1 | m2 | m3;
    *other |= o;
    return i;
}
#endif

// A block of levels only, the common case. Returns false, leaving `stats`
// alone, when the block holds anything else.
bool tallyLevels(const std::uint16_t* s, std::size_t n, SampleStats* stats) {
    static const LevelBits table;
    std::uint32_t mask = 0;
    std::uint64_t other = 0;
#if defined(__SSE2__)
    std::size_t i = tallyLevels8(s, n, &mask, &other);
#else
    std::size_t i = tallyLevels4(s, n, &mask, &other);
#endif
    for (; i < n; ++i) {
        other |= s[i] & NOT_LEVEL_BITS;
        mask |= table.bit[s[i] & 0xFF];
    }
    if (other != 0)
        return false;
    stats->levelMask |= mask;
    return true;
}

// A block with samples that are not levels: every sample looked at.
void tallyAny(const std::uint16_t* s, std::size_t n, std::int64_t first, SampleStats* stats) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = s[i];
        stats->min = std::min(stats->min, v);
        stats->max = std::max(stats->max, v);
        if ((v & NOT_LEVEL_BITS) == 0) {
            stats->levelMask |= 1u << (v / 8);
            continue;
        }
        if (stats->firstNonLevel < 0) {
            stats->firstNonLevel = first + static_cast<std::int64_t>(i);
            stats->firstNonLevelValue = v;
        }
        ++stats->nonLevels;
    }
}

bool readSamples(VxlVoxelFile& file, SampleStats* stats, std::string* reason) {
    const bool ok = file.forEachBlock(1, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
        if (!tallyLevels(s, n, stats))
            tallyAny(s, n, first, stats);
    }, reason);
    if (!ok)
        return false;
    // The extremes among the levels; those of other samples are in already.
    for (int k = 0; k < 32; ++k) {
        if (stats->levelMask & (1u << k)) {
            stats->levels.push_back(8 * k);
            stats->min = std::min(stats->min, static_cast<std::uint16_t>(8 * k));
            stats->max = std::max(stats->max, static_cast<std::uint16_t>(8 * k));
        }
    }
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
    // One line per file, whatever its name holds.
    std::fprintf(out, "%s: ", vxlEscapeName(file.path()).c_str());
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
    // The path goes first and is written by hand: a JSON library has no way
    // to keep a name that is not UTF-8 apart from every other name.
    const std::string rest = j.dump();
    std::fprintf(out, "{\"path\":%s,%s\n", vxlJsonName(file.path()).c_str(), rest.c_str() + 1);
}

}  // namespace

int vxlCheckDoit(const std::vector<std::string>& paths, bool json, std::FILE* out, std::FILE* err) {
    int status = VXL_EXIT_OK;
    for (const std::string& path : paths) {
        VxlVoxelFile file;
        std::string reason;
        if (!file.open(path, &reason)) {
            vxlFileError(err, vxlEscapeName(path), reason);
            status = VXL_EXIT_TROUBLE;
            continue;
        }
        std::vector<std::string> problems = vxlStructureProblems(file.size(), file.header());
        SampleStats stats;
        if (problems.empty()) {
            if (!readSamples(file, &stats, &reason)) {
                vxlFileError(err, vxlEscapeName(path), reason);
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
