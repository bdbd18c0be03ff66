// The transfer function of `vxl render --mode volume`: opacity and colour for
// every value of the 8-bit volume, from a few points joined by straight lines.
#ifndef VXL_VXL_RENDER_TRANSFER_H
#define VXL_VXL_RENDER_TRANSFER_H

#include <string>
#include <vector>

// One line of a transfer function file: `level opacity red green blue`, the
// level a sample value (0 to 248), the rest 0 to 1.
struct VxlTransferPoint {
    double level, opacity, red, green, blue;
};

// Opacity (per voxel edge of ray) and colour at every integer value 0..255.
// Between two integers the renderer interpolates linearly, which is exact for
// points at integer levels.
struct VxlTransfer {
    float opacity[256];
    float red[256], green[256], blue[256];
};

// The points joined piecewise-linearly; below the first point and above the
// last, the nearest point's values hold. `points` is non-empty and ordered
// by strictly increasing level.
VxlTransfer vxlTransferTable(const std::vector<VxlTransferPoint>& points);

// Translucent skin over bone, for the converted CThead (skin near 64, bone
// from about 100 up).
std::vector<VxlTransferPoint> vxlDefaultTransfer();

// Parses the text of a transfer function file: one point a line, blank lines
// and text after '#' ignored. False, with a reason such as "line 3: opacity
// '1.5' is not a number from 0 to 1", when the text is no transfer function.
bool vxlParseTransfer(const std::string& text, std::vector<VxlTransferPoint>* points, std::string* reason);

// Reads and parses the transfer function `path` names: one of the shipped
// ones by its name (skin-bone, bone), else the file at `path`. False, with a
// reason ("no such file", "not a regular file", a line at fault), when it
// gives none.
bool vxlReadTransfer(const std::string& path, std::vector<VxlTransferPoint>* points, std::string* reason);

// The shipped transfer functions' names, for usage texts: "skin-bone, bone".
std::string vxlShippedTransferNames();

#endif
