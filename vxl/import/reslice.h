// Resampling a source onto the voxel file's axes when permuting and
// flipping its axes cannot: its axes lie more than VXL_OBLIQUE_DEGREES off
// the patient's (an oblique scan), or they do not stand at right angles (a
// CT gantry tilted: the slices stand where their positions put them, along
// the table, not along their normal).
//
// The output covers the box of the source in LPS with cube voxels of one
// edge: column c, row r, slice s lie at (x0 + c e, y0 + r e, z0 - s e),
// (x0, y0, z0) the box's corner toward the right, the front and the head.
// Each output sample is the trilinear interpolation of the eight source
// samples around it (worked out on the stored samples, then rescaled, then
// rounded down for an integer source); one outside the source takes level 0.
//
// An output slice needs only the source slices its plane cuts through (the
// slab, slab()), so memory follows that slab, never the whole volume; the
// rows of a slice are independent of each other and may be made on any
// thread, with the same result.
#ifndef VXL_VXL_IMPORT_RESLICE_H
#define VXL_VXL_IMPORT_RESLICE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/resample.h"
#include "vxl/import/source.h"

// Axes whose cosine stays within this are taken as standing at right
// angles: the last slice of a stack of 400 lies at most a hundredth of the
// stack's length off where its normal would put it.
constexpr double VXL_SQUARE_COSINE = 0.01;

// Whether the axes of `info` stand at right angles to each other.
bool vxlAxesSquare(const VxlSourceInfo& info);

// The note a resliced source gets: each axis and the angle it lay off its
// nearest patient direction (L, R, P, A, S, I), and for skewed axes how far
// the slices were stacked off their normal:
// "resliced: axis i lay 9.3 degrees off L, axis j 9.3 off P, axis k 0.0 off I".
std::string vxlReslicedNote(const VxlSourceInfo& info);
// For axes not at right angles: "its slices stand 22.0 degrees off their
// normal (gantry tilt)".
std::string vxlTiltText(const VxlSourceInfo& info);

class VxlReslice {
public:
    // The plan for `info` at `edge`. False, with a reason, when a direction
    // is no direction or the axes span no volume (two along one line).
    bool plan(const VxlSourceInfo& info, double edge, std::string* reason);

    // The output's samples along each axis at `edge`, all three
    // multiplied; -1 when that overflows. `info` as for plan().
    static std::int64_t samplesAt(const VxlSourceInfo& info, double edge);
    // The longest side of the source's box in LPS.
    static double longestSide(const VxlSourceInfo& info);

    const std::int64_t* size() const { return size_; }
    // Where output sample (0, 0, 0) lies, from source sample (0, 0, 0), in LPS.
    const double* corner() const { return corner_; }

    // The source slices output slice s needs, first to last; *first > *last
    // when its plane meets no source sample.
    void slab(std::int64_t s, std::int64_t* first, std::int64_t* last) const;

    // Output row r of slice s as levels into `out` (size()[0] samples).
    // slices[k] holds source slice k (stored samples of type S, or values
    // when S is double) for every k of slab(s); value = trilinear sample x
    // slope + intercept, levelled by `level` (which rounds it down first
    // for an integer source).
    template <typename S>
    void row(std::int64_t s, std::int64_t r, const S* const* slices, double slope, double intercept,
             const struct VxlResliceLevels& level, std::uint16_t* out) const;

private:
    // The continuous source index along i and j and the length along k of
    // output (c, r, s): at[a] + c x perColumn[a].
    void rowLine(std::int64_t s, std::int64_t r, double at[3], double perColumn[3]) const;
    // The columns of that line inside the source: [*begin, *end).
    void inside(const double at[3], const double perColumn[3], std::int64_t* begin, std::int64_t* end) const;
    // The continuous slice index at `w` along k.
    double sliceAt(double w) const;

    std::int64_t n_[3] = {1, 1, 1};
    std::int64_t size_[3] = {0, 0, 0};
    double corner_[3] = {0, 0, 0};
    double edge_ = 1;
    // Output offset (LPS, from source sample 0) to (i, j, length along k).
    double inverse_[3][3] = {};
    double spacingK_ = 1;
    std::vector<double> positions_;  // along k from slice 0, when uneven
    double lengthK_ = 0;
};

inline double VxlReslice::sliceAt(double w) const {
    if (positions_.empty())
        return w / spacingK_;
    const std::int64_t n = static_cast<std::int64_t>(positions_.size());
    std::int64_t k = std::upper_bound(positions_.begin(), positions_.end(), w) - positions_.begin() - 1;
    k = std::max<std::int64_t>(0, std::min(k, n - 2));
    const double from = positions_[static_cast<std::size_t>(k)], to = positions_[static_cast<std::size_t>(k + 1)];
    return static_cast<double>(k) + (w - from) / (to - from);
}

// The index and weight of a continuous index `u` on an axis of `n`
// samples (u already within it).
inline void vxlResliceCell(double u, std::int64_t n, std::int64_t* i, double* weight) {
    if (n == 1 || u <= 0) {
        *i = 0;
        *weight = 0;
        return;
    }
    std::int64_t f = static_cast<std::int64_t>(u);
    if (f >= n - 1) {
        *i = n - 2;
        *weight = 1;
        return;
    }
    *i = f;
    *weight = u - static_cast<double>(f);
}

// The level of an output value, through `table` (levels of the integers
// from tableLow on) when there is one.
struct VxlResliceLevels {
    const VxlLevels& levels;
    const std::uint8_t* table = nullptr;
    std::int64_t tableLow = 0, tableHigh = -1;
    bool integer = false;

    std::uint16_t operator()(double v) const {
        if (!integer)
            return levels(v);
        v = std::floor(v + VXL_ROUNDING_SLACK);
        if (table == nullptr)
            return levels(v);
        // Interpolation stays within the values around it, so within the
        // table but for a rounding error.
        const std::int64_t n = std::max(tableLow, std::min(tableHigh, static_cast<std::int64_t>(v)));
        return table[n - tableLow];
    }
};

template <typename S>
void VxlReslice::row(std::int64_t s, std::int64_t r, const S* const* slices, double slope, double intercept,
                     const VxlResliceLevels& level, std::uint16_t* out) const {
    double at[3], per[3];
    rowLine(s, r, at, per);
    std::int64_t begin, end;
    inside(at, per, &begin, &end);
    const std::int64_t columns = size_[0];
    for (std::int64_t c = 0; c < std::min(begin, columns); ++c)
        out[c] = 0;
    for (std::int64_t c = std::max<std::int64_t>(end, 0); c < columns; ++c)
        out[c] = 0;
    if (begin >= end)
        return;
    const std::int64_t n0 = n_[0], n1 = n_[1], n2 = n_[2];
    const std::int64_t di = n0 > 1 ? 1 : 0, dj = n1 > 1 ? n0 : 0;
    const double reach = static_cast<double>(columns);
    if (std::fabs(per[1]) * reach <= 1e-9 && std::fabs(per[2]) * reach <= 1e-9 * spacingK_) {
        // The row runs along i alone (i along x: a gantry tilt, a turn
        // about x): the four source rows around it blended once, then
        // interpolated along i.
        std::int64_t j, k, first, last;
        double fv, fw, fu;
        vxlResliceCell(at[1], n1, &j, &fv);
        vxlResliceCell(sliceAt(at[2]), n2, &k, &fw);
        vxlResliceCell(at[0] + static_cast<double>(begin) * per[0], n0, &first, &fu);
        vxlResliceCell(at[0] + static_cast<double>(end - 1) * per[0], n0, &last, &fu);
        if (first > last)
            std::swap(first, last);
        last = std::min(last + di, n0 - 1);
        const S* a = slices[k] + j * n0;
        const S* b = slices[n2 > 1 ? k + 1 : k] + j * n0;
        const double wa0 = (1 - fw) * (1 - fv), wa1 = (1 - fw) * fv, wb0 = fw * (1 - fv), wb1 = fw * fv;
        thread_local std::vector<double> blended;
        blended.resize(static_cast<std::size_t>(last - first + 1));
        double* row = blended.data() - first;
        for (std::int64_t i = first; i <= last; ++i)
            row[i] = wa0 * static_cast<double>(a[i]) + wa1 * static_cast<double>(a[dj + i]) +
                     wb0 * static_cast<double>(b[i]) + wb1 * static_cast<double>(b[dj + i]);
        const double u = at[0] + static_cast<double>(begin) * per[0];
        if (std::fabs(per[0] - 1) * reach <= 1e-9 && std::fabs(u - std::round(u)) <= 1e-9) {
            // Output columns on the source's columns (the edge their spacing).
            const double* from = row + static_cast<std::int64_t>(std::round(u)) - begin;
            for (std::int64_t c = begin; c < end; ++c)
                out[c] = level(from[c] * slope + intercept);
            return;
        }
        for (std::int64_t c = begin; c < end; ++c) {
            std::int64_t i;
            vxlResliceCell(at[0] + static_cast<double>(c) * per[0], n0, &i, &fu);
            out[c] = level(((1 - fu) * row[i] + fu * row[i + di]) * slope + intercept);
        }
        return;
    }
    for (std::int64_t c = begin; c < end; ++c) {
        const double x = static_cast<double>(c);
        std::int64_t i, j, k;
        double fu, fv, fw;
        vxlResliceCell(at[0] + x * per[0], n0, &i, &fu);
        vxlResliceCell(at[1] + x * per[1], n1, &j, &fv);
        vxlResliceCell(sliceAt(at[2] + x * per[2]), n2, &k, &fw);
        const S* a = slices[k] + j * n0 + i;
        const S* b = slices[n2 > 1 ? k + 1 : k] + j * n0 + i;
        const double a0 = (1 - fu) * static_cast<double>(a[0]) + fu * static_cast<double>(a[di]);
        const double a1 = (1 - fu) * static_cast<double>(a[dj]) + fu * static_cast<double>(a[dj + di]);
        const double b0 = (1 - fu) * static_cast<double>(b[0]) + fu * static_cast<double>(b[di]);
        const double b1 = (1 - fu) * static_cast<double>(b[dj]) + fu * static_cast<double>(b[dj + di]);
        // (Not "near" and "far": Windows headers make those macros.)
        const double atK = (1 - fv) * a0 + fv * a1, atNextK = (1 - fv) * b0 + fv * b1;
        out[c] = level(((1 - fw) * atK + fw * atNextK) * slope + intercept);
    }
}

#endif
