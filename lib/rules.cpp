#include "lib/rules.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/checked.h"

namespace {

// The problems found so far, each sentence written whole into its record.
struct Found {
    vxlfile_problem* problems;
    int count = 0;

#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void add(int code, const char* format, ...) {
        if (count >= VXLFILE_PROBLEMS_MAX)
            return;  // never reached: rules 1 to 7 break in fewer sentences
        vxlfile_problem& p = problems[count++];
        p.code = code;
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(p.sentence, sizeof p.sentence, format, args);
        va_end(args);
    }
};

}  // namespace

int vxRuleProblems(std::int64_t fileSize, const VOXELHEADER& h, vxlfile_problem problems[VXLFILE_PROBLEMS_MAX]) {
    Found found{problems};
    if (fileSize < static_cast<std::int64_t>(VOXELHEADER_SIZE)) {
        found.add(VXLFILE_ETRUNCATED, "rule 1: the file holds %" PRId64 " bytes, fewer than the 32 of a header",
                  fileSize);
        return found.count;
    }
    if (h.vxType != VX_TYPE)
        found.add(VXLFILE_EMAGIC, "rule 2: vxType is 0x%08X, not 0x004C5856 (\"VXL\\0\")",
                  static_cast<unsigned>(h.vxType));
    if (h.vxSize != fileSize)
        found.add(VXLFILE_ESIZE, "rule 3: vxSize is %" PRId32 " but the file holds %" PRId64 " bytes", h.vxSize,
                  fileSize);
    if (h.vxOffByte < static_cast<std::int32_t>(VOXELHEADER_SIZE) || h.vxOffByte > h.vxSize)
        found.add(VXLFILE_EOFFSET, "rule 4: vxOffByte is %" PRId32 ", outside 32 to vxSize (%" PRId32 ")",
                  h.vxOffByte, h.vxSize);
    if (h.vxBitCount != 16)
        found.add(VXLFILE_EFIELDS, "rule 5: vxBitCount is %" PRId32 ", not 16", h.vxBitCount);
    const struct {
        const char* name;
        std::int32_t value;
    } dims[] = {{"vxLatitude", h.vxLatitude}, {"vxLongitude", h.vxLongitude}, {"vxAltitude", h.vxAltitude}};
    for (const auto& d : dims)
        if (d.value <= 0)
            found.add(VXLFILE_EFIELDS, "rule 5: %s is %" PRId32 ", not positive", d.name, d.value);

    // Each factor is a 32-bit field, so only the last products can leave 64 bits.
    std::int64_t image = 0;
    const bool fits = vxCheckedMul(static_cast<std::int64_t>(h.vxLatitude) * h.vxLongitude, h.vxAltitude, &image) &&
                      vxCheckedMul(image, 2, &image);
    if (!fits)
        found.add(VXLFILE_ELAYOUT,
                  "rule 6: vxSizeImage is %" PRId32 " but %" PRId32 " x %" PRId32 " x %" PRId32
                  " x 2 does not fit 64 bits",
                  h.vxSizeImage, h.vxLatitude, h.vxLongitude, h.vxAltitude);
    else if (image != h.vxSizeImage)
        found.add(VXLFILE_ELAYOUT,
                  "rule 6: vxSizeImage is %" PRId32 " but %" PRId32 " x %" PRId32 " x %" PRId32 " x 2 = %" PRId64,
                  h.vxSizeImage, h.vxLatitude, h.vxLongitude, h.vxAltitude, image);
    const std::int64_t end = static_cast<std::int64_t>(h.vxOffByte) + h.vxSizeImage;
    if (end != h.vxSize)
        found.add(VXLFILE_ELAYOUT,
                  "rule 6: vxOffByte + vxSizeImage = %" PRId32 " + %" PRId32 " = %" PRId64 ", not vxSize (%" PRId32 ")",
                  h.vxOffByte, h.vxSizeImage, end, h.vxSize);
    return found.count;
}

VxlShape vxlShape(const VOXELHEADER& h) {
    VxlShape s;
    s.rowLength = h.vxLatitude;
    s.rows = h.vxLongitude;
    s.slices = h.vxAltitude;
    s.samples = s.rowLength * s.rows * s.slices;  // sound structure: it fits
    return s;
}

// ---- rule 7 ----

namespace {

// A level is a multiple of 8 from 0 to 248: no bit outside 3 to 7.
constexpr std::uint16_t NOT_LEVEL_BITS = 0xFF07;

// Level v = 8k as bit k, by the sample's low byte; 0 for any other byte.
// Made at compile time, so that no first use must be guarded.
struct LevelBits {
    std::uint32_t bit[256];
};

constexpr LevelBits makeLevelBits() {
    LevelBits t{};
    for (int v = 0; v < 256; ++v)
        t.bit[v] = v % 8 == 0 ? 1u << (v / 8) : 0;
    return t;
}

constexpr LevelBits LEVEL_BITS = makeLevelBits();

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
    const LevelBits& table = LEVEL_BITS;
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

// A block of levels only, the common case: their bits into *present. False,
// leaving *present alone, when the block holds anything else.
bool tallyLevelsOnly(const std::uint16_t* s, std::size_t n, std::uint32_t* present) {
    const LevelBits& table = LEVEL_BITS;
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
    *present |= mask;
    return true;
}

}  // namespace

void VxlLevelTally::add(const std::uint16_t* s, std::size_t n, std::int64_t first) {
    if (tallyLevelsOnly(s, n, &present_))
        return;
    // A block with samples that are not levels: every sample looked at.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = s[i];
        if ((v & NOT_LEVEL_BITS) == 0) {
            present_ |= 1u << (v / 8);
            continue;
        }
        min_ = std::min(min_, v);
        max_ = std::max(max_, v);
        if (firstOffLevel_ < 0) {
            firstOffLevel_ = first + static_cast<std::int64_t>(i);
            firstValue_ = v;
        }
        ++offLevel_;
    }
}

void VxlLevelTally::addLater(const VxlLevelTally& later) {
    min_ = std::min(min_, later.min_);
    max_ = std::max(max_, later.max_);
    present_ |= later.present_;
    offLevel_ += later.offLevel_;
    if (firstOffLevel_ < 0) {
        firstOffLevel_ = later.firstOffLevel_;
        firstValue_ = later.firstValue_;
    }
}

vxlfile_levels VxlLevelTally::levels() const {
    vxlfile_levels r;
    r.min = min_;
    r.max = max_;
    // The extremes among the levels; those of other samples are in already.
    for (int k = 0; k < 32; ++k) {
        if (present_ & (1u << k)) {
            r.min = std::min(r.min, static_cast<std::uint16_t>(8 * k));
            r.max = std::max(r.max, static_cast<std::uint16_t>(8 * k));
        }
    }
    r.present = present_;
    r.off_level = offLevel_;
    r.first_off_level = firstOffLevel_;
    return r;
}

void vxLevelsSentence(const VxlShape& shape, const vxlfile_levels& levels, std::uint16_t firstValue,
                      char sentence[VXLFILE_SENTENCE_MAX]) {
    const std::int64_t i = levels.first_off_level;
    const std::int64_t perSlice = shape.rowLength * shape.rows;
    std::snprintf(sentence, VXLFILE_SENTENCE_MAX,
                  "rule 7: %" PRId64 " of %" PRId64 " samples are not a multiple of 8 from 0 to 248, the first %u at "
                  "slice %" PRId64 ", row %" PRId64 ", column %" PRId64,
                  levels.off_level, shape.samples, static_cast<unsigned>(firstValue), i / perSlice,
                  i % perSlice / shape.rowLength, i % shape.rowLength);
}
