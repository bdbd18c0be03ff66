// Turning oriented source slices into the voxel file's slices: each axis
// resampled to cube voxels of one edge (columns, then rows, then slices, by
// linear interpolation between the two source samples around each output
// position), then every value reduced to one of the 32 levels.
//
// Values are worked on as int32_t when the source is integer and its values
// fit (every 8- and 16-bit source), else as double. Integer values are
// rounded down after each pass. Positions are computed in double, so a value
// that lands within VXL_ROUNDING_SLACK below an integer counts as that
// integer: a position such as 1/3, which double cannot hold exactly, then
// rounds as the exact one does.
//
// Memory follows the source's slices, not the output's: an output slice is
// made and handed on in chunks of at most VXL_CHUNK_SAMPLES (a few whole
// rows, or a piece of one row), and where each output sample lies is worked
// out per chunk rather than held for the whole axis, so that an output a
// hundred million samples wide costs no more than a narrow one.
#ifndef VXL_VXL_IMPORT_RESAMPLE_H
#define VXL_VXL_IMPORT_RESAMPLE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "vxl/import/source.h"

constexpr double VXL_ROUNDING_SLACK = 1e-6;
// Spacings this close to the edge (relative) are taken as the edge itself;
// an axis this much short (relative) of a whole number of edges still
// counts the last one, so that noise in positions never drops a sample.
constexpr double VXL_SAME_SPACING = 1e-6;
// The most output samples made at once.
constexpr std::int64_t VXL_CHUNK_SAMPLES = std::int64_t{1} << 16;
// Output planes up to this many samples are kept whole between the slices
// they serve, so that each is resampled in the plane once.
constexpr std::int64_t VXL_KEPT_PLANE_SAMPLES = std::int64_t{1} << 20;

// Where the output samples of one axis lie among its source samples.
struct VxlAxisPlan {
    std::int64_t sourceCount = 0;
    std::int64_t count = 0;  // output samples
    bool identity = true;    // output sample j is source sample j
    // Unless identity: output sample j lies j x edge from the first source
    // sample, along source samples `spacing` apart or at `positions`.
    double spacing = 0, edge = 0;
    std::vector<double> positions;

    // Output sample j lies *weight of the way from source sample *index to
    // *index + 1 (weight 0: on *index itself; never past the last sample).
    void at(std::int64_t j, std::int64_t* index, double* weight) const;
};

// The output count along an axis of `length` from first to last sample:
// floor(length / edge) + 1, a length short of a whole number of edges by
// at most a relative VXL_SAME_SPACING (and a thousandth of an edge)
// counting as that number. -1 when that does not fit 64 bits.
std::int64_t vxlAxisCount(double length, double edge);

// An axis of `count` samples `spacing` apart.
VxlAxisPlan vxlPlanEvenAxis(std::int64_t count, double spacing, double edge);
// An axis whose samples lie at `positions` (ascending; the first is where
// output sample 0 lies).
VxlAxisPlan vxlPlanAxis(const std::vector<double>& positions, double edge);

// Output samples [first, first + n) of `plan`: index and weight of each.
struct VxlAxisTable {
    std::vector<std::int64_t> index;
    std::vector<double> weight;
    void fill(const VxlAxisPlan& plan, std::int64_t first, std::int64_t n);
};

// a + (b - a) x weight, rounded down when `integer`.
inline std::int32_t vxlLerp(std::int32_t a, std::int32_t b, double weight, bool) {
    const double d = (static_cast<double>(b) - static_cast<double>(a)) * weight + VXL_ROUNDING_SLACK;
    std::int64_t r = static_cast<std::int64_t>(d);
    if (static_cast<double>(r) > d)
        --r;
    return static_cast<std::int32_t>(a + r);
}
inline double vxlLerp(double a, double b, double weight, bool integer) {
    double v = a + (b - a) * weight;
    // Between an infinity and a number, or two alike, the written form
    // gives inf - inf; the other form gives the infinity (and NaN between
    // opposite ones).
    if (v != v)
        v = (1 - weight) * a + weight * b;
    return integer ? std::floor(v + VXL_ROUNDING_SLACK) : v;
}

// Along each of `rows` rows of `rowLength` samples: table.index.size()
// samples each into `out`.
template <typename T>
void vxlResampleRows(const T* in, std::int64_t rows, std::int64_t rowLength, const VxlAxisTable& table,
                     bool integer, T* out) {
    const std::int64_t m = static_cast<std::int64_t>(table.index.size());
    const std::int64_t* index = table.index.data();
    const double* weight = table.weight.data();
    for (std::int64_t r = 0; r < rows; ++r) {
        const T* row = in + r * rowLength;
        T* to = out + r * m;
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t i = index[j];
            const double w = weight[j];
            to[j] = w == 0 ? row[i] : vxlLerp(row[i], row[i + 1], w, integer);
        }
    }
}

// Along each of `rows` rows of plan.sourceCount samples: plan.count samples
// each into `out`.
template <typename T>
void vxlResampleAlongRows(const T* in, std::int64_t rows, const VxlAxisPlan& plan, bool integer, T* out) {
    VxlAxisTable table;
    table.fill(plan, 0, plan.count);
    vxlResampleRows(in, rows, plan.sourceCount, table, integer, out);
}

// One row blended from two: a + (b - a) x weight, sample by sample.
template <typename T>
void vxlBlend(const T* a, const T* b, double weight, std::int64_t count, bool integer, T* out) {
    if (weight == 0) {
        std::memmove(out, a, static_cast<std::size_t>(count) * sizeof(T));
        return;
    }
    for (std::int64_t p = 0; p < count; ++p)
        out[p] = vxlLerp(a[p], b[p], weight, integer);
}

// Integers, the common case of slices twice as far apart as their samples
// (CThead) in exact integer arithmetic: floor((a + b) / 2); otherwise
// vxlLerp written without branches, so that the loop runs vectorized.
template <>
inline void vxlBlend(const std::int32_t* a, const std::int32_t* b, double weight, std::int64_t count, bool,
                     std::int32_t* out) {
    if (weight == 0) {
        std::memmove(out, a, static_cast<std::size_t>(count) * sizeof(std::int32_t));
    } else if (weight == 0.5) {
        // floor((a + b) / 2) without the sum's overflow; >> of a negative
        // value rounds down (arithmetic shift, as GCC defines it).
        for (std::int64_t p = 0; p < count; ++p)
            out[p] = (a[p] >> 1) + (b[p] >> 1) + (a[p] & b[p] & 1);
    } else if (weight * 65536 == std::floor(weight * 65536)) {
        // A weight of whole 65536ths (a quarter, where slices lie 4 x as far
        // apart as their samples): floor((b - a) x weight) in integers, as
        // a shift, which runs vectorized. The same as vxlLerp: (b - a) x
        // weight is then exact in a double, and any fraction of it is at
        // least 1/65536, far above the slack.
        const std::int64_t parts = static_cast<std::int64_t>(weight * 65536);
        for (std::int64_t p = 0; p < count; ++p)
            out[p] = static_cast<std::int32_t>(a[p] + ((static_cast<std::int64_t>(b[p]) - a[p]) * parts >> 16));
    } else {
        for (std::int64_t p = 0; p < count; ++p) {
            const double d = (static_cast<double>(b[p]) - static_cast<double>(a[p])) * weight + VXL_ROUNDING_SLACK;
            const std::int64_t r = static_cast<std::int64_t>(d);
            out[p] = static_cast<std::int32_t>(a[p] + r - (static_cast<double>(r) > d ? 1 : 0));
        }
    }
}

// Across the plan.sourceCount rows of `rowLength` samples: plan.count rows.
template <typename T>
void vxlResampleAcrossRows(const T* in, std::int64_t rowLength, const VxlAxisPlan& plan, bool integer, T* out) {
    for (std::int64_t j = 0; j < plan.count; ++j) {
        std::int64_t i;
        double w;
        plan.at(j, &i, &w);
        vxlBlend(in + i * rowLength, in + (w == 0 ? i : i + 1) * rowLength, w, rowLength, integer,
                 out + j * rowLength);
    }
}

// The 32 levels of a window LO:HI: v becomes
// 8 x clamp(floor((v - LO) x 32 / (HI - LO)), 0, 31); +Inf the top level,
// -Inf and NaN level 0. A window with HI = LO (a source whose values are
// all equal) gives level 0 throughout, but for +Inf.
class VxlLevels {
public:
    VxlLevels(double lo, double hi) : lo_(lo), width_(hi - lo), flat_(!(hi > lo)) {}
    std::uint16_t operator()(double v) const {
        if (flat_)
            return v == std::numeric_limits<double>::infinity() ? 248 : 0;
        // Multiplied before divided, as written: (v - LO) x 32 / (HI - LO)
        // is then exact at every level's edge for integer values.
        const double t = std::floor((v - lo_) * 32 / width_);
        if (!(t >= 0))  // below LO, and NaN
            return 0;
        return static_cast<std::uint16_t>(8 * (t >= 31 ? 31 : static_cast<int>(t)));
    }

private:
    double lo_, width_;
    bool flat_;
};

// Values as the file's levels through the window LO:HI, by the quickest
// way that gives exactly what VxlLevels gives. Integer values (T int32_t)
// from lutLow to lutHigh, the least and the largest a source can hold: a
// window of integers 32 x 2^shift wide (0:4096, -1024:3072) reduces by a
// shift, floor((v - LO) x 32 / 2^(shift + 5)) = (v - LO) >> shift; others
// from a bounded range through a table (levels are at most 248, so a byte
// holds each).
template <typename T>
class VxlLeveller {
public:
    VxlLeveller(double lo, double hi, std::int64_t lutLow, std::int64_t lutHigh)
        : levels_(lo, hi), lo_(lo), lutLow_(lutLow) {
        const double width = hi - lo;
        if (std::is_same<T, std::int32_t>::value && std::floor(lo) == lo && std::fabs(lo) < 1e9 && width >= 32 &&
            width < 1e9) {
            int bits = 0;
            while (std::ldexp(1.0, bits) < width)
                ++bits;
            if (std::ldexp(1.0, bits) == width)
                shift_ = bits - 5;
        }
        // Whether every value less LO fits 32 bits.
        narrow_ = std::fabs(lo) < 1e9 && lutLow - lo > -2.0e9 && lutHigh - lo < 2.0e9;
        if (shift_ < 0 && std::is_same<T, std::int32_t>::value && lutHigh - lutLow < (1 << 20)) {
            table_.resize(static_cast<std::size_t>(lutHigh - lutLow + 1));
            for (std::int64_t v = lutLow; v <= lutHigh; ++v)
                table_[static_cast<std::size_t>(v - lutLow)] =
                    static_cast<std::uint8_t>(levels_(static_cast<double>(v)));
        }
    }

    // `count` values as levels into `to`, in host order.
    void operator()(const T* values, std::int64_t count, std::uint16_t* to) const {
        if (shift_ >= 0 && narrow_ && lutLow_ >= lo_) {
            // No value below LO (an unsigned source, LO 0): one bound fewer.
            const std::int32_t lo = static_cast<std::int32_t>(lo_);
            for (std::int64_t p = 0; p < count; ++p)
                to[p] = static_cast<std::uint16_t>(8 * std::min((static_cast<std::int32_t>(values[p]) - lo) >> shift_, 31));
        } else if (shift_ >= 0 && narrow_) {
            // In 32 bits, so that the loop runs vectorized.
            const std::int32_t lo = static_cast<std::int32_t>(lo_);
            for (std::int64_t p = 0; p < count; ++p) {
                const std::int32_t above = std::max(static_cast<std::int32_t>(values[p]) - lo, 0);
                to[p] = static_cast<std::uint16_t>(8 * std::min(above >> shift_, 31));
            }
        } else if (shift_ >= 0) {
            const std::int64_t lo = static_cast<std::int64_t>(lo_);
            for (std::int64_t p = 0; p < count; ++p) {
                const std::int64_t above = std::max<std::int64_t>(static_cast<std::int64_t>(values[p]) - lo, 0);
                to[p] = static_cast<std::uint16_t>(8 * std::min<std::int64_t>(above >> shift_, 31));
            }
        } else if (!table_.empty()) {
            // Interpolation never leaves the range of the values around it,
            // so every value is in the table.
            const std::uint8_t* t = table_.data();
            for (std::int64_t p = 0; p < count; ++p)
                to[p] = t[static_cast<std::int64_t>(values[p]) - lutLow_];
        } else {
            for (std::int64_t p = 0; p < count; ++p)
                to[p] = levels_(static_cast<double>(values[p]));
        }
    }

private:
    VxlLevels levels_;
    double lo_;
    std::int64_t lutLow_;
    int shift_ = -1;
    bool narrow_ = false;
    std::vector<std::uint8_t> table_;
};

// Stored samples of `type` (host order) as values: stored x slope + intercept.
// For int32_t values the caller has made sure that they fit (see
// vxlValuesFitInt32); slope and intercept are then integers.
void vxlToValues(const void* samples, VxlSampleType type, std::int64_t count, double slope, double intercept,
                 std::int32_t* values);
void vxlToValues(const void* samples, VxlSampleType type, std::int64_t count, double slope, double intercept,
                 double* values);

// Whether every stored sample of `type`, rescaled, is an integer that fits
// int32_t; then *low and *high are the least and the largest such value.
bool vxlValuesFitInt32(VxlSampleType type, double slope, double intercept, std::int64_t* low, std::int64_t* high);

// The output slices, one after another, from oriented source planes pulled
// one after another (plans[0].sourceCount x plans[1].sourceCount source
// samples in output axis order). Holds the two source planes around the
// slice being made, chunk buffers, and (for an output plane of at most
// VXL_KEPT_PLANE_SAMPLES that is resampled in the plane) those two planes
// resampled.
template <typename T>
class VxlVolumeResampler {
public:
    VxlVolumeResampler(const VxlAxisPlan plans[3], bool integer)
        : columns_(plans[0]), rows_(plans[1]), slices_(plans[2]), integer_(integer) {
        const std::int64_t source = columns_.sourceCount * rows_.sourceCount;
        inPlaneIdentity_ = columns_.identity && rows_.identity;
        keep_ = !inPlaneIdentity_ && sliceSamples() <= VXL_KEPT_PLANE_SAMPLES;
        // Kept planes are resampled as soon as pulled: one source plane
        // then serves.
        plane_[0].resize(static_cast<std::size_t>(source));
        if (!keep_)
            plane_[1].resize(static_cast<std::size_t>(source));
        for (int s = 0; keep_ && s < 2; ++s)
            kept_[s].resize(static_cast<std::size_t>(sliceSamples()));
        // A chunk: whole rows when one fits, else a piece of one row.
        if (columns_.count <= VXL_CHUNK_SAMPLES) {
            chunkColumns_ = columns_.count;
            chunkRows_ = std::max<std::int64_t>(1, VXL_CHUNK_SAMPLES / columns_.count);
        } else {
            chunkColumns_ = VXL_CHUNK_SAMPLES;
            chunkRows_ = 1;
        }
        const std::size_t chunk = static_cast<std::size_t>(chunkColumns_ * chunkRows_);
        for (std::vector<T>& b : chunk_)
            b.resize(chunk);
        if (!columns_.identity && !rows_.identity)
            between_.resize(2 * chunk);
        // The columns' table, worked out once when every chunk has whole rows.
        if (!columns_.identity && chunkColumns_ == columns_.count)
            columnTable_.fill(columns_, 0, columns_.count);
    }

    std::int64_t sliceSamples() const { return columns_.count * rows_.count; }

    // Output slice z (z counting up from 0, each once), handed to
    // emit(const T* values, std::int64_t count) in chunks, in order. False
    // when a plane could not be had (with the reason `pull` gave) or when
    // emit returns false.
    template <typename Pull, typename Emit>
    bool slice(std::int64_t z, Pull& pull, Emit& emit, std::string* reason) {
        std::int64_t m = z;
        double w = 0;
        if (!slices_.identity)
            slices_.at(z, &m, &w);
        const std::int64_t needed = w == 0 ? m : m + 1;
        while (pulled_ <= needed) {
            // Planes before m serve no output slice to come; the planes
            // that do are pulled after them, over them.
            const std::int64_t p = pulled_++;
            if (!pull(plane_[keep_ ? 0 : p % 2].data(), reason))
                return false;
            if (keep_ && p >= m)
                keepPlane(static_cast<int>(p % 2));
        }
        const std::int64_t columns = columns_.count, rows = rows_.count;
        for (std::int64_t r = 0; r < rows; r += chunkRows_) {
            const std::int64_t n = std::min(chunkRows_, rows - r);
            for (std::int64_t c = 0; c < columns; c += chunkColumns_) {
                const std::int64_t width = std::min(chunkColumns_, columns - c);
                const T* values = inPlane(static_cast<int>(m % 2), r, n, c, width, chunk_[0].data());
                if (w != 0) {
                    const T* b = inPlane(static_cast<int>((m + 1) % 2), r, n, c, width, chunk_[1].data());
                    vxlBlend(values, b, w, n * width, integer_, chunk_[2].data());
                    values = chunk_[2].data();
                }
                if (!emit(values, n * width))
                    return false;
            }
        }
        return true;
    }

private:
    // The plane just pulled, resampled in the plane into kept slot s.
    void keepPlane(int s) {
        const std::int64_t columns = columns_.count, rows = rows_.count;
        for (std::int64_t r = 0; r < rows; r += chunkRows_) {
            const std::int64_t n = std::min(chunkRows_, rows - r);
            for (std::int64_t c = 0; c < columns; c += chunkColumns_)
                makeInPlane(plane_[0].data(), r, n, c, std::min(chunkColumns_, columns - c),
                            kept_[s].data() + r * columns + c);
        }
    }

    // Output rows [r, r + n), columns [c, c + width) of plane s resampled
    // in the plane (whole rows, or a piece of one row: one run in memory):
    // where they already lie, or made into `scratch`.
    const T* inPlane(int s, std::int64_t r, std::int64_t n, std::int64_t c, std::int64_t width, T* scratch) {
        if (inPlaneIdentity_)
            return plane_[s].data() + r * columns_.count + c;
        if (keep_)
            return kept_[s].data() + r * columns_.count + c;
        makeInPlane(plane_[s].data(), r, n, c, width, scratch);
        return scratch;
    }

    void makeInPlane(const T* in, std::int64_t r, std::int64_t n, std::int64_t c, std::int64_t width, T* out) {
        const std::int64_t sourceColumns = columns_.sourceCount;
        const VxlAxisTable* columnTable = &columnTable_;
        if (!columns_.identity && width != columns_.count) {
            pieceTable_.fill(columns_, c, width);
            columnTable = &pieceTable_;
        }
        if (rows_.identity) {
            vxlResampleRows(in + r * sourceColumns, n, sourceColumns, *columnTable, integer_, out);
            return;
        }
        rowTable_.fill(rows_, r, n);
        const std::int64_t* index = rowTable_.index.data();
        const double* weight = rowTable_.weight.data();
        if (columns_.identity) {
            for (std::int64_t k = 0; k < n; ++k) {
                const std::int64_t i = index[k];
                vxlBlend(in + i * sourceColumns + c, in + (weight[k] == 0 ? i : i + 1) * sourceColumns + c, weight[k],
                         width, integer_, out + k * width);
            }
            return;
        }
        // Both: each source row these output rows need, resampled along
        // the row once. The rows needed rise with the output row, a pair at
        // a time, so the last two made are the only ones asked for again.
        std::int64_t held = 0, rows[2] = {-1, -1}, at[2] = {0, 0};
        rowPlace_.resize(static_cast<std::size_t>(2 * n));
        for (std::int64_t k = 0; k < n; ++k) {
            for (int e = 0; e < (weight[k] == 0 ? 1 : 2); ++e) {
                const std::int64_t row = index[k] + e;
                if (row != rows[0] && row != rows[1]) {
                    vxlResampleRows(in + row * sourceColumns, 1, sourceColumns, *columnTable, integer_,
                                    between_.data() + held * width);
                    rows[0] = rows[1], at[0] = at[1];
                    rows[1] = row, at[1] = held++;
                }
                rowPlace_[static_cast<std::size_t>(2 * k + e)] = row == rows[1] ? at[1] : at[0];
            }
        }
        for (std::int64_t k = 0; k < n; ++k) {
            const T* a = between_.data() + rowPlace_[static_cast<std::size_t>(2 * k)] * width;
            const T* b = weight[k] == 0 ? a : between_.data() + rowPlace_[static_cast<std::size_t>(2 * k + 1)] * width;
            vxlBlend(a, b, weight[k], width, integer_, out + k * width);
        }
    }

    const VxlAxisPlan columns_, rows_, slices_;
    bool integer_;
    bool inPlaneIdentity_ = true, keep_ = false;
    std::int64_t pulled_ = 0;
    std::int64_t chunkColumns_ = 1, chunkRows_ = 1;
    std::vector<T> plane_[2], kept_[2], chunk_[3], between_;
    VxlAxisTable columnTable_, pieceTable_, rowTable_;
    std::vector<std::int64_t> rowPlace_;
};

#endif
