// vxl render: what its command line chooses, and the work it does.
#ifndef VXL_VXL_RENDER_COMMAND_H
#define VXL_VXL_RENDER_COMMAND_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "vxl/render/raycast.h"
#include "vxl/render/scene.h"
#include "lib/read.h"

constexpr std::int64_t VXL_RENDER_SIZE = 512;
constexpr std::int64_t VXL_RENDER_MAX_SIDE = 16384;

struct VxlRenderOptions : VxlScene {
    std::int64_t width = VXL_RENDER_SIZE, height = VXL_RENDER_SIZE;
    unsigned threads = 1;
};

// Renders the voxel file at `path` into the PNG file `output`, naming it on `out`.
int vxlRenderDoit(const std::string& path, const std::string& output, const VxlRenderOptions& options,
                  std::FILE* out, std::FILE* err);

// Reads a sound voxel file's samples into one byte each: the sample itself
// when none is above 248, else sample x 248 / largest, rounded. A large file
// is read in parts side by side on up to `threads` threads (of `workers`
// when given). False, with a
// reason, when the file does not give its bytes.
// (Files of fewer than `partsFrom` samples are read by one stream: below
// some 4 million, several would gain nothing.)
constexpr std::int64_t VXL_LOAD_PARTS_FROM = std::int64_t{1} << 22;
bool vxlLoadVolume8(VxlVoxelFile& file, VxlVolume8* volume, unsigned threads, std::string* reason,
                    std::int64_t partsFrom = VXL_LOAD_PARTS_FROM, VxlWorkers* workers = nullptr);

#endif
