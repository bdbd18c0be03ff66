// vxl view: what its command line chooses, and the work it does.
#ifndef VXL_VXL_VIEW_H
#define VXL_VXL_VIEW_H

#include <cstdio>
#include <string>

#include "vxl/render/command.h"

// The page's first view, set by the scene's options (--level and --tf with
// any mode, since the page changes modes); every one of them can be changed
// in the page.
struct VxlViewOptions : VxlScene {
    bool force = false;  // replace an existing output
    bool quiet = false;  // no progress line
};

// Writes the page of the voxel file at `path` into `output`, naming it and
// its size on `out`.
int vxlViewDoit(const std::string& path, const std::string& output, const VxlViewOptions& options, std::FILE* out,
                std::FILE* err);

#endif
