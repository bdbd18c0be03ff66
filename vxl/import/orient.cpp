/*
 * Matches each source index axis to the patient axis it runs along, then works out where the first
 * output sample lies. vxlOrient fills a VxlOrientation from the direction vectors or refuses with
 * a reason; vxlOutputOrigin reads that result, so it has to run second. No samples are touched
 * here.
 */
#include "vxl/import/orient.h"

#include <cmath>
#include <cstdio>
#include <vector>

bool VxlOrientation::isIdentity() const {
    for (int a = 0; a < 3; ++a)
        if (sourceAxis[a] != a || flip[a])
            return false;
    return true;
}

namespace {

const char* const AXIS_NAME[3] = {"i", "j", "k"};

std::string degrees(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", d);
    return text;
}

}  // namespace

bool vxlOrient(const VxlSourceInfo& info, VxlOrientation* orientation, std::string* reason) {
    *orientation = VxlOrientation();
    // Without directions, the identity set above stands and counts as success.
    if (!info.oriented)
        return true;
    const double pi = std::acos(-1.0);
    const double within = std::cos(VXL_OBLIQUE_DEGREES * pi / 180);
    bool taken[3] = {false, false, false};
    for (int s = 0; s < 3; ++s) {
        const double* d = info.direction[s];
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!std::isfinite(length) || length == 0) {
            *reason = std::string("the direction of axis ") + AXIS_NAME[s] + " is no direction";
            return false;
        }
        // The patient axis nearest this index axis: x, y or z of LPS, which
        // are the output's columns, rows and slices.
        int nearest = 0;
        for (int c = 1; c < 3; ++c)
            if (std::fabs(d[c]) > std::fabs(d[nearest]))
                nearest = c;
        // Dividing by the length leaves only the angle to judge: (0, 0.05, 1) gives about 0.9988,
        // 2.9 degrees off, and passes the limit of about 0.9986.
        const double cosine = std::fabs(d[nearest]) / length;
        if (cosine < within) {
            const double off = std::acos(cosine > 1 ? 1 : cosine) * 180 / pi;
            *reason = std::string("oblique: axis ") + AXIS_NAME[s] + " lies " + degrees(off) +
                      " degrees off the nearest patient axis, more than the " + degrees(VXL_OBLIQUE_DEGREES) +
                      " that are taken as that axis";
            return false;
        }
        // Three axes that pass this check claim three different patient axes, so sourceAxis ends
        // as a permutation. After a refusal it may be only partly filled.
        if (taken[nearest]) {
            *reason = std::string("axes ") + AXIS_NAME[orientation->sourceAxis[nearest]] + " and " +
                      AXIS_NAME[s] + " both run along the same patient axis";
            return false;
        }
        taken[nearest] = true;
        orientation->sourceAxis[nearest] = s;
        // Columns run toward +x and rows toward +y; slices toward -z, the feet.
        orientation->flip[nearest] = nearest == 2 ? d[nearest] > 0 : d[nearest] < 0;
    }
    return true;
}

bool vxlOutputOrigin(const VxlSourceInfo& info, const VxlOrientation& orientation, double origin[3]) {
    if (!info.geometry.hasOrigin)
        return false;
    for (int c = 0; c < 3; ++c)
        origin[c] = info.geometry.origin[c];
    for (int a = 0; a < 3; ++a) {
        if (!orientation.flip[a])
            continue;
        const int s = orientation.sourceAxis[a];
        const std::vector<double>& p = info.slicePositions;
        // Slices with positions are measured by them, since count times spacing would miss gaps.
        // An even axis of 5 samples 2 mm apart has length 8, so an origin x of 10 with direction
        // (-1, 0, 0) becomes 2. The direction is not normalized here, so it must have unit length.
        const double length = s == 2 && !p.empty() ? p.back() - p.front()
                                                   : static_cast<double>(info.size[s] - 1) * info.spacing[s];
        for (int c = 0; c < 3; ++c)
            origin[c] += length * info.direction[s][c];
    }
    return true;
}
