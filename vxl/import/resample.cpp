/*
 * Works out where output samples fall along a source axis, and turns stored samples into int32_t
 * or double values. vxlPlanEvenAxis or vxlPlanAxis first builds a plan for an axis;
 * VxlAxisPlan::at then derives an index and weight from it on demand, and VxlAxisTable::fill does
 * so for a run of output samples. The conversion side is separate: vxlValuesFitInt32 has to accept
 * the type, slope and intercept before the int32_t vxlToValues is used, because the conversion
 * itself checks no range.
 */
#include "vxl/import/resample.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

std::int64_t vxlAxisCount(double length, double edge) {
    const double q = length / edge;
    // A quotient that is a whole number but for rounding, or for noise in
    // the positions (a relative VXL_SAME_SPACING of each step), counts
    // whole; never for a shortfall of more than a thousandth of a step.
    const double steps = std::floor(q + std::min(VXL_SAME_SPACING * (q > 1 ? q : 1), 1e-3));
    // Written as a negation so that a NaN quotient (0 / 0) is refused along with a negative one.
    // The upper bound lies below the int64_t maximum of about 9.22e18, so neither the cast nor the
    // + 1 can overflow; an edge of 0 under a positive length gives infinity and ends here too.
    if (!(steps >= 0) || steps >= 9.0e18)
        return -1;
    return static_cast<std::int64_t>(steps) + 1;
}

namespace {

// Snaps a weight that double's rounding left a hair off a source sample.
void place(double at, std::int64_t last, std::int64_t* index, double* weight) {
    std::int64_t i = static_cast<std::int64_t>(std::floor(at));
    double w = at - static_cast<double>(i);
    if (w < 1e-9) {
        w = 0;
    } else if (w > 1 - 1e-9) {
        ++i;
        w = 0;
    }
    // Comes after the snap, which may just have moved i up to the last sample. The weight has to
    // be 0 there, since vxlResampleRows reads row[i + 1] for any other weight.
    if (i >= last) {
        i = last;
        w = 0;
    }
    if (i < 0) {
        i = 0;
        w = 0;
    }
    *index = i;
    *weight = w;
}

}  // namespace

void VxlAxisPlan::at(std::int64_t j, std::int64_t* index, double* weight) const {
    if (identity) {
        *index = j;
        *weight = 0;
        return;
    }
    if (positions.empty()) {
        // With edge 1 and spacing 2, output sample 3 lies at 3 x 1 / 2 = 1.5: index 1, weight 0.5.
        place(static_cast<double>(j) * edge / spacing, sourceCount - 1, index, weight);
        return;
    }
    // The source samples around x: the last at or before it, but never the
    // last sample itself, so that one follows.
    const std::int64_t n = static_cast<std::int64_t>(positions.size());
    const double x = positions.front() + static_cast<double>(j) * edge;
    std::int64_t i = std::upper_bound(positions.begin(), positions.end(), x) - positions.begin() - 1;
    i = std::max<std::int64_t>(0, std::min(i, n - 2));
    const double from = positions[static_cast<std::size_t>(i)];
    const double to = n > 1 ? positions[static_cast<std::size_t>(i + 1)] : from;
    // A fractional source index, so that place() can snap and clamp it as on an even axis. For
    // positions 0, 1, 3 and edge 1, j = 2 gives x = 2, between samples 1 and 2: 1 + (2 - 1) / (3 -
    // 1) = 1.5. Equal neighbours, or a single position, take the other branch and avoid dividing
    // by 0.
    const double where = to > from ? static_cast<double>(i) + (x - from) / (to - from) : static_cast<double>(i);
    place(where, n - 1, index, weight);
}

void VxlAxisTable::fill(const VxlAxisPlan& plan, std::int64_t first, std::int64_t n) {
    // Shrinking or repeating a size keeps the vectors' storage, so one table can be refilled chunk
    // after chunk cheaply.
    index.resize(static_cast<std::size_t>(n));
    weight.resize(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j)
        plan.at(first + j, &index[static_cast<std::size_t>(j)], &weight[static_cast<std::size_t>(j)]);
}

VxlAxisPlan vxlPlanEvenAxis(std::int64_t count, double spacing, double edge) {
    VxlAxisPlan plan;
    plan.sourceCount = count;
    // An identity plan leaves spacing and edge at 0, as at() returns before using them. Otherwise
    // 5 samples 2 apart with edge 1 span 8 and give 9 output samples; count is -1 when
    // vxlAxisCount refuses the length.
    if (std::fabs(spacing - edge) <= VXL_SAME_SPACING * edge || count == 1) {
        plan.count = count;
        return plan;
    }
    plan.identity = false;
    plan.count = vxlAxisCount(static_cast<double>(count - 1) * spacing, edge);
    plan.spacing = spacing;
    plan.edge = edge;
    return plan;
}

VxlAxisPlan vxlPlanAxis(const std::vector<double>& positions, double edge) {
    VxlAxisPlan plan;
    plan.sourceCount = static_cast<std::int64_t>(positions.size());
    plan.identity = false;
    // Needs at least one position, as front() and back() of an empty vector are undefined.
    plan.count = vxlAxisCount(positions.back() - positions.front(), edge);
    plan.edge = edge;
    plan.positions = positions;
    return plan;
}

namespace {

template <typename Stored, typename Value>
void rescale(const void* samples, std::int64_t count, double slope, double intercept, Value* values) {
    const Stored* s = static_cast<const Stored*>(samples);
    if constexpr (std::is_same<Value, std::int32_t>::value) {
        // Worked in 64 bits because the product may pass int32_t even when the result fits: 65535
        // x 60000 - 2000000000 is 1932100000, but the product alone is 3932100000. The casts would
        // drop any fraction of slope or intercept.
        const std::int64_t a = static_cast<std::int64_t>(slope), b = static_cast<std::int64_t>(intercept);
        if (a == 1 && b == 0) {
            for (std::int64_t p = 0; p < count; ++p)
                values[p] = static_cast<std::int32_t>(s[p]);
        } else {
            for (std::int64_t p = 0; p < count; ++p)
                values[p] = static_cast<std::int32_t>(static_cast<std::int64_t>(s[p]) * a + b);
        }
    } else {
        for (std::int64_t p = 0; p < count; ++p)
            values[p] = static_cast<double>(s[p]) * slope + intercept;
    }
}

template <typename Value>
void toValues(const void* samples, VxlSampleType type, std::int64_t count, double slope, double intercept,
              Value* values) {
    // The stored type is chosen here once per call, keeping the choice out of the sample loops.
    switch (type) {
    case VxlSampleType::U8: rescale<std::uint8_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::S8: rescale<std::int8_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::U16: rescale<std::uint16_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::S16: rescale<std::int16_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::U32: rescale<std::uint32_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::S32: rescale<std::int32_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::U64: rescale<std::uint64_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::S64: rescale<std::int64_t>(samples, count, slope, intercept, values); break;
    case VxlSampleType::F32: rescale<float>(samples, count, slope, intercept, values); break;
    case VxlSampleType::F64: rescale<double>(samples, count, slope, intercept, values); break;
    }
}

}  // namespace

void vxlToValues(const void* samples, VxlSampleType type, std::int64_t count, double slope, double intercept,
                 std::int32_t* values) {
    toValues(samples, type, count, slope, intercept, values);
}

void vxlToValues(const void* samples, VxlSampleType type, std::int64_t count, double slope, double intercept,
                 double* values) {
    toValues(samples, type, count, slope, intercept, values);
}

bool vxlValuesFitInt32(VxlSampleType type, double slope, double intercept, std::int64_t* low, std::int64_t* high) {
    double least, largest;
    switch (type) {
    case VxlSampleType::U8: least = 0, largest = 255; break;
    case VxlSampleType::S8: least = -128, largest = 127; break;
    case VxlSampleType::U16: least = 0, largest = 65535; break;
    case VxlSampleType::S16: least = -32768, largest = 32767; break;
    default: return false;  // 32 and 64 bits, and floating point, are worked on as double
    }
    if (!std::isfinite(slope) || !std::isfinite(intercept) || std::floor(slope) != slope ||
        std::floor(intercept) != intercept || std::fabs(slope) > 65536 || std::fabs(intercept) > 4.0e9)
        return false;
    // The mapping is linear, so the two ends of the stored range bound every value; a negative
    // slope reverses them. S16 with slope -2 and intercept 10 gives 65546 and -65524, swapped to
    // low -65524 and high 65546.
    double a = least * slope + intercept, b = largest * slope + intercept;
    if (a > b)
        std::swap(a, b);
    const double limit = std::numeric_limits<std::int32_t>::max();
    if (a < -limit || b > limit)
        return false;
    *low = static_cast<std::int64_t>(a);
    *high = static_cast<std::int64_t>(b);
    return true;
}
