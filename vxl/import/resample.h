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
#ifndef VXL_VXL_IMPORT_RESAMPLE_H
#define VXL_VXL_IMPORT_RESAMPLE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vxl/import/source.h"

constexpr double VXL_ROUNDING_SLACK = 1e-6;
// Spacings this close to the edge (relative) are taken as the edge itself.
constexpr double VXL_SAME_SPACING = 1e-6;

// Where the output samples of one axis lie among its source samples.
struct VxlAxisPlan {
    std::int64_t sourceCount = 0;
    std::int64_t count = 0;  // output samples
    bool identity = true;    // output sample j is source sample j
    // Unless identity: output sample j lies weight[j] of the way from source
    // sample index[j] to index[j] + 1 (weight 0: on index[j] itself).
    std::vector<std::int64_t> index;
    std::vector<double> weight;
};

// The output count along an axis of `length` from first to last sample:
// floor(length / edge) + 1. -1 when that does not fit 64 bits.
std::int64_t vxlAxisCount(double length, double edge);

// An axis of `count` samples `spacing` apart.
VxlAxisPlan vxlPlanEvenAxis(std::int64_t count, double spacing, double edge);
// An axis whose samples lie at `positions` (ascending; the first is where
// output sample 0 lies).
VxlAxisPlan vxlPlanAxis(const std::vector<double>& positions, double edge);

// a + (b - a) x weight, rounded down when `integer`.
inline std::int32_t vxlLerp(std::int32_t a, std::int32_t b, double weight, bool) {
    const double d = (static_cast<double>(b) - static_cast<double>(a)) * weight + VXL_ROUNDING_SLACK;
    std::int64_t r = static_cast<std::int64_t>(d);
    if (static_cast<double>(r) > d)
        --r;
    return static_cast<std::int32_t>(a + r);
}
inline double vxlLerp(double a, double b, double weight, bool integer) {
    const double v = a + (b - a) * weight;
    return integer ? std::floor(v + VXL_ROUNDING_SLACK) : v;
}

// Along each of `rows` rows of plan.sourceCount samples: plan.count samples
// each into `out`.
template <typename T>
void vxlResampleAlongRows(const T* in, std::int64_t rows, const VxlAxisPlan& plan, bool integer, T* out) {
    const std::int64_t n = plan.sourceCount, m = plan.count;
    for (std::int64_t r = 0; r < rows; ++r) {
        const T* row = in + r * n;
        T* to = out + r * m;
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t i = plan.index[static_cast<std::size_t>(j)];
            const double w = plan.weight[static_cast<std::size_t>(j)];
            to[j] = w == 0 ? row[i] : vxlLerp(row[i], row[i + 1], w, integer);
        }
    }
}

// One row blended from two: a + (b - a) x weight, sample by sample.
template <typename T>
void vxlBlend(const T* a, const T* b, double weight, std::int64_t count, bool integer, T* out) {
    if (weight == 0) {
        std::memcpy(out, a, static_cast<std::size_t>(count) * sizeof(T));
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
        std::memcpy(out, a, static_cast<std::size_t>(count) * sizeof(std::int32_t));
    } else if (weight == 0.5) {
        // floor((a + b) / 2) without the sum's overflow; >> of a negative
        // value rounds down (arithmetic shift, as GCC defines it).
        for (std::int64_t p = 0; p < count; ++p)
            out[p] = (a[p] >> 1) + (b[p] >> 1) + (a[p] & b[p] & 1);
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
        const std::int64_t i = plan.index[static_cast<std::size_t>(j)];
        const double w = plan.weight[static_cast<std::size_t>(j)];
        vxlBlend(in + i * rowLength, in + (w == 0 ? i : i + 1) * rowLength, w, rowLength, integer,
                 out + j * rowLength);
    }
}

// The 32 levels of a window LO:HI: v becomes
// 8 x clamp(floor((v - LO) x 32 / (HI - LO)), 0, 31). A window with HI = LO
// (a source whose values are all equal) gives level 0 throughout.
class VxlLevels {
public:
    VxlLevels(double lo, double hi) : lo_(lo), width_(hi - lo), flat_(!(hi > lo)) {}
    std::uint16_t operator()(double v) const {
        if (flat_)
            return 0;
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
// one after another (planes[0] x planes[1] source samples in output axis
// order). Holds two planes resampled in the plane and one blended slice.
template <typename T>
class VxlVolumeResampler {
public:
    // pull(T* plane, std::string* reason) gives the next oriented plane.
    VxlVolumeResampler(const VxlAxisPlan plans[3], bool integer)
        : columns_(plans[0]), rows_(plans[1]), slices_(plans[2]), integer_(integer) {
        const std::size_t source = static_cast<std::size_t>(columns_.sourceCount * rows_.sourceCount);
        const std::size_t out = static_cast<std::size_t>(columns_.count * rows_.count);
        raw_.resize(source);
        if (!columns_.identity && !rows_.identity)
            between_.resize(static_cast<std::size_t>(columns_.count * rows_.sourceCount));
        slot_[0].resize(out);
        slot_[1].resize(out);
        blended_.resize(out);
    }

    std::int64_t sliceSamples() const { return columns_.count * rows_.count; }

    // Output slice z (z counting up from 0, each once). Null, with the
    // reason `pull` gave, when a plane could not be had.
    template <typename Pull>
    const T* slice(std::int64_t z, Pull& pull, std::string* reason) {
        const std::int64_t m = slices_.identity ? z : slices_.index[static_cast<std::size_t>(z)];
        const double w = slices_.identity ? 0 : slices_.weight[static_cast<std::size_t>(z)];
        const std::int64_t needed = w == 0 ? m : m + 1;
        while (pulled_ <= needed) {
            const std::int64_t p = pulled_++;
            T* into = slot_[p % 2].data();
            const bool kept = p >= m;  // planes before m serve no output slice to come
            if (!pull(kept ? planeTarget(into) : scratch(), reason))
                return nullptr;
            if (kept)
                inPlane(into);
        }
        if (w == 0)
            return slot_[m % 2].data();
        vxlBlend(slot_[m % 2].data(), slot_[(m + 1) % 2].data(), w, sliceSamples(), integer_, blended_.data());
        return blended_.data();
    }

private:
    // Where a plane is pulled to: straight into its slot when nothing in
    // the plane is resampled.
    T* planeTarget(T* slot) { return columns_.identity && rows_.identity ? slot : raw_.data(); }
    T* scratch() { return raw_.data(); }
    void inPlane(T* slot) {
        if (columns_.identity && rows_.identity)
            return;
        if (rows_.identity) {
            vxlResampleAlongRows(raw_.data(), rows_.sourceCount, columns_, integer_, slot);
        } else if (columns_.identity) {
            vxlResampleAcrossRows(raw_.data(), columns_.count, rows_, integer_, slot);
        } else {
            vxlResampleAlongRows(raw_.data(), rows_.sourceCount, columns_, integer_, between_.data());
            vxlResampleAcrossRows(between_.data(), columns_.count, rows_, integer_, slot);
        }
    }

    const VxlAxisPlan columns_, rows_, slices_;
    bool integer_;
    std::int64_t pulled_ = 0;
    std::vector<T> raw_, between_, slot_[2], blended_;
};

#endif
