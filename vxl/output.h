// What the commands share around their inputs and outputs: opening a file
// whose structure must be sound, naming outputs after it, and writing each
// output whole or not at all (VxlOutputFile, lib/write.h).
#ifndef VXL_VXL_OUTPUT_H
#define VXL_VXL_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "lib/read.h"
#include "lib/write.h"

// Opens `path` for a command that needs rules 1 to 6 to hold. Returns
// VXL_EXIT_OK, or the status to end with after one error line.
int vxlOpenSound(const std::string& path, VxlVoxelFile* file, std::FILE* err);

// The geometry block at the head of the comment of `file`, whose structure
// is sound, as vxlfile_get_geometry reads it: VXLFILE_OK, VXLFILE_ENOGEOMETRY,
// VXLFILE_EGEOMETRY with its sentence, or VXLFILE_EIO with the reason.
int vxlFileGeometry(VxlVoxelFile& file, vxlfile_geometry* geometry, std::string* reason);

// False, after an error line, when one of `outputs` is `input` itself under
// some other name or a link.
bool vxlOutputsSpareInput(const std::vector<std::string>& outputs, const VxlVoxelFile& input, std::FILE* err);

// Makes sure that no signal that ends vxl leaves the temporary name of an
// output behind (each removes them first), and that a file size limit is an
// ordinary write error rather than the end of the process. Called once, at
// the start of every run.
void vxlGuardOutputs();

// Writes `bytes` as the whole content of `path`, through a VxlOutputFile.
// False, with a reason, when it cannot; nothing at `path` changes then.
bool vxlWriteWhole(const std::string& path, const void* bytes, std::size_t size, std::string* reason);

// The last component of a path.
std::string vxlBaseName(const std::string& path);

// FILE without a trailing ".vxl": the stem that outputs beside it are named from.
std::string vxlStem(const std::string& path);

#endif
