// The work of `vxl import` once the command line is read: from the slices a
// reader gives to the voxel file.
//
// Data flows a slice at a time. The reader (source.h) gives a slice; it is
// put on the voxel file's axes (orient.h), first through a scratch copy
// beside the output when the reader cannot give the slices in the order
// needed; the planes are resampled to cube voxels and each value reduced to
// one of the 32 levels (resample.h); the levels gather in a page-aligned
// buffer (page_io.h) that writes them to the output, a temporary file renamed
// into place when whole (vxl/output.h). Memory holds a few slices whatever
// the source's size. An oblique or tilted source goes through reslice.h
// instead of the per-axis resampling.
#ifndef VXL_VXL_IMPORT_PIPELINE_H
#define VXL_VXL_IMPORT_PIPELINE_H

#include <cstdio>
#include <string>

#include "vxl/import/source.h"

// Writes the source that `open` gives to `output` as `options` say
// (options.output is not looked at; options.source only names the source in
// messages): the report line to `out`, errors, warnings and progress to
// `err`. Returns the exit status.
int vxlImportRun(const VxlImportOptions& options, const std::string& output, const VxlSourceOpener& open,
                 std::FILE* out, std::FILE* err);

#endif
