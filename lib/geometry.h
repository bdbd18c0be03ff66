// The geometry block: the one line at the head of a comment that carries the
// voxel edge, the origin, the values' window and what they measure, e.g.
//   <meta name="vxl-geometry" content="edge=0.5;origin=-120.25,-130,85.5;window=-1024,3072;unit=HU">
// followed by one '\n'. This is the one place that reads and writes it; the
// C interface's vxlfile_get_geometry and vxlfile_format_geometry and every
// tool come here. Plain C underneath: no allocation, no C++ run time, and
// numbers read and written the same whatever the C locale says.
#ifndef VXL_LIB_GEOMETRY_H
#define VXL_LIB_GEOMETRY_H

#include <stddef.h>

#include "lib/vxlfile.h"

// The element may take at most this many bytes, its newline not counted;
// so the first VX_GEOMETRY_READ bytes of a comment are all a reader needs.
#define VX_GEOMETRY_LINE_MAX 4096
#define VX_GEOMETRY_READ (VX_GEOMETRY_LINE_MAX + 1)

// Judges the comment whose first `count` bytes are `bytes` (all of them, or
// at least the first VX_GEOMETRY_READ). VXLFILE_OK with *geometry filled;
// VXLFILE_ENOGEOMETRY when the comment does not begin with
// <meta name="vxl-geometry"; VXLFILE_EGEOMETRY, with the sentence in
// geometry->problem, when it does but the block is not sound. On anything
// but VXLFILE_OK every other field is zero or empty.
int vxGeometryParse(const unsigned char* bytes, size_t count, vxlfile_geometry* geometry);

// The block for `geometry`, as vxlfile_format_geometry documents it.
int vxGeometryFormat(const vxlfile_geometry* geometry, char* buffer, size_t capacity, size_t* length);

// The shortest decimal that reads back to `value` (finite), in the block's
// syntax: "0.5", "-130", "0.000025", "1e-7", "1e21": positional from
// 1e-6 to below 1e21, as JavaScript prints numbers. `text` takes at least VX_NUMBER_MAX bytes
// and is NUL-terminated; the length is returned.
#define VX_NUMBER_MAX 32
size_t vxShortestNumber(double value, char* text);

#endif
