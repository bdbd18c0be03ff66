// Sizes derived from header fields, in 64 bits with every overflow caught:
// a field combination that does not fit is reported, never wrapped.
#ifndef VXL_LIB_CHECKED_H
#define VXL_LIB_CHECKED_H

#include <cstdint>

// *result = a * b; false (and *result untouched) when the product does not
// fit a signed 64-bit integer.
inline bool vxCheckedMul(std::int64_t a, std::int64_t b, std::int64_t* result) {
#if defined(__GNUC__) || defined(__clang__)
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *result = r;
    return true;
#else
    if (a != 0 && b != 0) {
        const std::int64_t max = INT64_MAX, min = INT64_MIN;
        if ((a > 0 && b > 0 && a > max / b) || (a < 0 && b < 0 && a < max / b) ||
            (a > 0 && b < 0 && b < min / a) || (a < 0 && b > 0 && a < min / b))
            return false;
    }
    *result = a * b;
    return true;
#endif
}

#endif
