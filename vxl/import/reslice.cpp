/*
 * Plans how a source volume is resampled onto a box along the patient's axes, and works out which
 * source samples the output needs. plan() must succeed first: it measures the box, sets the
 * output's size and corner, and inverts the source axes. rowLine() then turns an output row into a
 * straight line through the source, inside() clips it, and slab() gathers the clipped rows into a
 * range of source slices. samplesAt() and longestSide() measure the box without a plan.
 */
#include "vxl/import/reslice.h"

#include <cstdio>
#include <limits>

#include "lib/checked.h"

namespace {

const char* const AXIS_NAME[3] = {"i", "j", "k"};

// Refuses a zero, infinite or NaN length and then leaves `out` untouched, which vxlTiltText relies
// on for its fallback normal.
bool unitOf(const double in[3], double out[3]) {
    const double length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
    if (!std::isfinite(length) || length == 0)
        return false;
    for (int c = 0; c < 3; ++c)
        out[c] = in[c] / length;
    return true;
}

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double degreesOf(double cosine) {
    const double pi = std::acos(-1.0);
    // Clamped because rounding can push the dot product of two unit vectors just past 1, where
    // acos gives NaN.
    return std::acos(std::min(1.0, std::max(-1.0, cosine))) * 180 / pi;
}

std::string oneDecimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Along k: the length from slice 0 to the last, the usual spacing, and the
// positions from slice 0 when they are not evenly spaced (else empty).
void alongK(const VxlSourceInfo& info, double* length, double* spacing, std::vector<double>* positions) {
    const std::vector<double>& p = info.slicePositions;
    positions->clear();
    // Positions count only when there is one per slice and at least two; otherwise the nominal
    // spacing sets the length.
    if (p.size() < 2 || static_cast<std::int64_t>(p.size()) != info.size[2]) {
        *spacing = info.spacing[2];
        *length = static_cast<double>(info.size[2] - 1) * info.spacing[2];
        return;
    }
    const double n = static_cast<double>(p.size() - 1);
    *length = p.back() - p.front();
    *spacing = *length / n;
    bool even = true;
    // Each position is held against an even grid. Positions 10, 11 and 13 give spacing 1.5; the
    // second lies at 1, not 1.5, so 0, 1 and 3 are kept.
    for (std::size_t m = 0; even && m < p.size(); ++m)
        even = std::fabs(p[m] - p.front() - static_cast<double>(m) * *spacing) <= 1e-6 * *spacing;
    if (!even)
        for (const double v : p)
            positions->push_back(v - p.front());
}

// The source's box in LPS, from source sample (0, 0, 0): least and largest
// along x, y and z; false when a direction is no direction.
bool box(const VxlSourceInfo& info, double low[3], double high[3]) {
    double d[3][3];
    for (int a = 0; a < 3; ++a)
        if (!unitOf(info.direction[a], d[a]))
            return false;
    double length, spacing;
    std::vector<double> positions;
    alongK(info, &length, &spacing, &positions);
    const double extent[3] = {static_cast<double>(info.size[0] - 1) * info.spacing[0],
                              static_cast<double>(info.size[1] - 1) * info.spacing[1], length};
    for (int c = 0; c < 3; ++c) {
        low[c] = 0;
        high[c] = 0;
        // The sign of its component decides which side an axis moves, so the sums reach the
        // outermost corners. An extent of 100 along (0.6, -0.8, 0) adds 60 to high x and takes 80
        // from low y.
        for (int a = 0; a < 3; ++a) {
            const double reach = extent[a] * d[a][c];
            (reach < 0 ? low : high)[c] += reach;
        }
    }
    return true;
}

}  // namespace

bool vxlAxesSquare(const VxlSourceInfo& info) {
    if (!info.oriented)
        return true;
    double d[3][3];
    for (int a = 0; a < 3; ++a)
        if (!unitOf(info.direction[a], d[a]))
            return true;  // no direction: refused elsewhere, by name
    return std::fabs(dot(d[0], d[1])) <= VXL_SQUARE_COSINE && std::fabs(dot(d[0], d[2])) <= VXL_SQUARE_COSINE &&
           std::fabs(dot(d[1], d[2])) <= VXL_SQUARE_COSINE;
}

std::string vxlReslicedNote(const VxlSourceInfo& info) {
    static const char* const NAME[3][2] = {{"L", "R"}, {"P", "A"}, {"S", "I"}};
    std::string note = "resliced:";
    double d[3][3];
    for (int a = 0; a < 3; ++a) {
        unitOf(info.direction[a], d[a]);
        // The largest component names the nearest patient axis and its sign picks the end: (0.6,
        // -0.8, 0) reads 36.9 degrees off A. On a tie the earlier of x, y and z stays.
        int nearest = 0;
        for (int c = 1; c < 3; ++c)
            if (std::fabs(d[a][c]) > std::fabs(d[a][nearest]))
                nearest = c;
        note += std::string(a == 0 ? " axis " : ", axis ") + AXIS_NAME[a] + (a == 0 ? " lay " : " ") +
                oneDecimal(degreesOf(std::fabs(d[a][nearest]))) + " degrees off " +
                NAME[nearest][d[a][nearest] < 0 ? 1 : 0];
    }
    if (!vxlAxesSquare(info))
        note += "; " + vxlTiltText(info);
    return note;
}

std::string vxlTiltText(const VxlSourceInfo& info) {
    double d[3][3];
    for (int a = 0; a < 3; ++a)
        unitOf(info.direction[a], d[a]);
    // The cross product of i and j is normal to the slice plane; if it comes out zero, n keeps (0,
    // 0, 1).
    const double normal[3] = {d[0][1] * d[1][2] - d[0][2] * d[1][1], d[0][2] * d[1][0] - d[0][0] * d[1][2],
                              d[0][0] * d[1][1] - d[0][1] * d[1][0]};
    double n[3] = {0, 0, 1};
    unitOf(normal, n);
    return "its slices stand " + oneDecimal(degreesOf(std::fabs(dot(n, d[2])))) +
           " degrees off their normal (gantry tilt)";
}

std::int64_t VxlReslice::samplesAt(const VxlSourceInfo& info, double edge) {
    double low[3], high[3];
    if (!box(info, low, high))
        return -1;
    std::int64_t total = 1;
    for (int c = 0; c < 3; ++c) {
        const std::int64_t n = vxlAxisCount(high[c] - low[c], edge);
        if (n < 0 || !vxCheckedMul(total, n, &total))
            return -1;
    }
    return total;
}

double VxlReslice::longestSide(const VxlSourceInfo& info) {
    double low[3], high[3];
    if (!box(info, low, high))
        return std::numeric_limits<double>::infinity();
    return std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
}

bool VxlReslice::plan(const VxlSourceInfo& info, double edge, std::string* reason) {
    for (int a = 0; a < 3; ++a)
        n_[a] = info.size[a];
    edge_ = edge;
    double low[3], high[3];
    double d[3][3];
    for (int a = 0; a < 3; ++a)
        if (!unitOf(info.direction[a], d[a])) {
            *reason = std::string("the direction of axis ") + AXIS_NAME[a] + " is no direction";
            return false;
        }
    box(info, low, high);
    alongK(info, &lengthK_, &spacingK_, &positions_);
    // (A count beyond 64 bits is -1: samplesAt() tells the caller first.)
    for (int c = 0; c < 3; ++c)
        size_[c] = vxlAxisCount(high[c] - low[c], edge);
    // Columns toward +x and rows toward +y from the least; slices toward
    // -z from the largest.
    corner_[0] = low[0];
    corner_[1] = low[1];
    corner_[2] = high[2];
    // The source's index axes as LPS offsets: one step along i, along j,
    // one unit of length along k. Their inverse takes an offset back.
    double m[3][3];
    // Column a of m belongs to source axis a. With k in units of length, uneven slice positions
    // stay out of the matrix and are left to sliceAt().
    for (int c = 0; c < 3; ++c) {
        m[c][0] = d[0][c] * info.spacing[0];
        m[c][1] = d[1][c] * info.spacing[1];
        m[c][2] = d[2][c];
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // For axes at right angles |det| is spacing[0] x spacing[1], so the limit scales with the
    // samples. The negated form refuses a NaN determinant too.
    if (!(std::fabs(det) > 1e-6 * info.spacing[0] * info.spacing[1])) {
        *reason = "its axes i, j and k do not span a volume (two of them run along one line)";
        return false;
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // The cofactor of m[c][r], over the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            // Taking the indices cyclically builds in the cofactor's sign, so no separate factor
            // of -1 is needed.
            inverse_[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return true;
}

// Only x changes along a row, so each column adds the inverse's first column times the edge, and
// one matrix product serves the whole row.
void VxlReslice::rowLine(std::int64_t s, std::int64_t r, double at[3], double perColumn[3]) const {
    const double offset[3] = {corner_[0], corner_[1] + static_cast<double>(r) * edge_,
                              corner_[2] - static_cast<double>(s) * edge_};
    for (int a = 0; a < 3; ++a) {
        at[a] = inverse_[a][0] * offset[0] + inverse_[a][1] * offset[1] + inverse_[a][2] * offset[2];
        perColumn[a] = inverse_[a][0] * edge_;
    }
}

void VxlReslice::inside(const double at[3], const double perColumn[3], std::int64_t* begin,
                        std::int64_t* end) const {
    double from = -std::numeric_limits<double>::infinity(), to = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        // The span of the source along the axis; an axis of one sample
        // reaches half a step either side of it.
        const double step = a < 2 ? 1 : spacingK_;
        double low = 0, high = a < 2 ? static_cast<double>(n_[a] - 1) : lengthK_;
        if (n_[a] == 1) {
            low = -step / 2;
            high = step / 2;
        }
        // Positions a hair outside (the rounding of the corner's offset)
        // still count as on the edge.
        const double slack = 1e-9 * std::max(step, high - low);
        low -= slack;
        high += slack;
        // The line runs practically parallel to this axis's two faces, so dividing by perColumn is
        // no use: where it starts decides for the whole row.
        if (std::fabs(perColumn[a]) < 1e-12 * step) {
            if (!(at[a] >= low && at[a] <= high)) {
                *begin = *end = 0;
                return;
            }
            continue;
        }
        // The columns where the line meets the two faces. Index 10 falling by 0.5 a column,
        // against a span of 0 to 8, gives 20 and 4, swapped to 4 and 20.
        double x = (low - at[a]) / perColumn[a], y = (high - at[a]) / perColumn[a];
        if (x > y)
            std::swap(x, y);
        from = std::max(from, x);
        to = std::min(to, y);
    }
    const double columns = static_cast<double>(size_[0]);
    // Limited to the output's columns while still doubles, since from and to may be infinite. A
    // stretch from 3.2 to 7.9 becomes [4, 8).
    const double first = std::ceil(std::max(from, 0.0)), last = std::floor(std::min(to, columns - 1));
    if (!(first <= last)) {
        *begin = *end = 0;
        return;
    }
    *begin = static_cast<std::int64_t>(first);
    *end = static_cast<std::int64_t>(last) + 1;
}

void VxlReslice::slab(std::int64_t s, std::int64_t* first, std::int64_t* last) const {
    double least = std::numeric_limits<double>::infinity(), largest = -least;
    for (std::int64_t r = 0; r < size_[1]; ++r) {
        double at[3], per[3];
        rowLine(s, r, at, per);
        std::int64_t begin, end;
        inside(at, per, &begin, &end);
        if (begin >= end)
            continue;
        // The slice index never turns back along a row, so the two end columns hold its extremes.
        for (const std::int64_t c : {begin, end - 1}) {
            const double k = sliceAt(at[2] + static_cast<double>(c) * per[2]);
            least = std::min(least, k);
            largest = std::max(largest, k);
        }
    }
    if (!(least <= largest)) {
        *first = 1;
        *last = 0;
        return;
    }
    const std::int64_t top = n_[2] - 1;
    std::int64_t i;
    double w;
    // row() picks slices by the same cell rule and reads slice i + 1 even at weight 0, so the slab
    // must include it. Indices from 3.2 to 5.6 need slices 3 to 6.
    vxlResliceCell(std::max(0.0, least), n_[2], &i, &w);
    *first = i;
    vxlResliceCell(std::max(0.0, largest), n_[2], &i, &w);
    *last = std::min(top, i + 1);
}
