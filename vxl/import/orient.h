// Bringing a source's index axes onto the voxel file's own convention, the
// one the CThead slices follow: the column index runs toward the patient's
// left (+x in LPS), the row index toward the back (+y), the slice index
// toward the feet (-z). Only by permuting and flipping axes, never by
// rotating: a source whose axes lie more than VXL_OBLIQUE_DEGREES off the
// nearest patient axes is resliced instead (reslice.h).
#ifndef VXL_VXL_IMPORT_ORIENT_H
#define VXL_VXL_IMPORT_ORIENT_H

#include <string>

#include "vxl/import/source.h"

// How far an axis may lie off the nearest patient axis and still be taken
// as that axis (scanners tilt a stack by a fraction of a degree).
constexpr double VXL_OBLIQUE_DEGREES = 3.0;

// Output axis a (0 columns, 1 rows, 2 slices) is source index axis
// sourceAxis[a] (0 i, 1 j, 2 k), run backwards when flip[a].
struct VxlOrientation {
    int sourceAxis[3] = {0, 1, 2};
    bool flip[3] = {false, false, false};

    bool isIdentity() const;
};

// The orientation of `info`: index order kept when the source carries none.
// False, with a reason (no path in it), when an axis is too oblique, or two
// axes point along the same patient axis, or a direction is no direction.
bool vxlOrient(const VxlSourceInfo& info, VxlOrientation* orientation, std::string* reason);

// Where output sample (0, 0, 0) lies, in LPS mm, when the source's own
// sample (i 0, j 0, k 0) lies at info.geometry.origin: that point moved to
// the far end of every flipped axis, along its direction. Resampling keeps
// it, since output sample 0 of every axis lies on the first source sample.
// False when the source tells no origin.
bool vxlOutputOrigin(const VxlSourceInfo& info, const VxlOrientation& orientation, double origin[3]);

#endif
