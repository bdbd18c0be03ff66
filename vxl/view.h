// vxl view: what its command line chooses, and the work it does.
#ifndef VXL_VXL_VIEW_H
#define VXL_VXL_VIEW_H

#include <cstdio>
#include <string>

#include "vxl/render/command.h"

// The page's first view; every one of them can be changed in the page.
struct VxlViewOptions {
    VxlRenderMode mode = VxlRenderMode::Surface;
    double level = VXL_RENDER_LEVEL;
    std::string transferPath;  // empty: the default transfer function first
    double azimuth = VXL_RENDER_AZIMUTH, elevation = VXL_RENDER_ELEVATION;
    bool force = false;  // replace an existing output
    bool quiet = false;  // no progress line
};

// Writes the page of the voxel file at `path` into `output`, naming it and
// its size on `out`.
int vxlViewDoit(const std::string& path, const std::string& output, const VxlViewOptions& options, std::FILE* out,
                std::FILE* err);

#endif
