// vxlconv: CThead slice directory -> one voxel file.
//
// A run is one straight pass over process-wide state: the volume buffer, the
// header record and the open comment file. Each phase either succeeds or
// writes one error line to standard error and ends the process with status 1.
#ifndef VXL_CONVERTER_CONVERTER_H
#define VXL_CONVERTER_CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/platform.h"
#include "lib/header.h"

constexpr int VX_INPUT_SLICES = 113;
constexpr std::size_t VX_SLICE_SAMPLES = 256 * 256;
constexpr std::size_t VX_SLICE_BYTES = VX_SLICE_SAMPLES * 2;  // 131072
constexpr std::size_t VX_VOLUME_SAMPLES = VX_SLICE_SAMPLES * VX_ALTITUDE;

// 225 slices of 256 x 256 samples in host order; zero at start. Input slice i
// (1..113) lives at slice position 2 * (i - 1), interpolated ones in between.
extern std::uint16_t vxVolume[VX_VOLUME_SAMPLES];
// The run's one header record.
extern VOXELHEADER vxHeader;
// Left by the comment probe for the writer: the open comment file (or null)
// and its length in bytes (0 when there is no comment).
extern std::FILE* vxCommentFile;
extern std::int32_t vxCommentLength;

int vxRunConverter(int argc, char** argv);

// Reads the 113 slices of `dir`. A slice that is the file `output` names (an
// existing output found before any slice is read) ends the run: writing the
// output would destroy that slice.
void vxLoadSlices(const char* dir, const VxFileId& output);
std::string vxSlicePath(const char* dir, int number);
void vxSwapSliceFromBigEndian(std::uint16_t* slice);

void vxInterpolateSlices();
void vxReduceIntensity();

void vxProbeComment();
void vxCopyComment(std::FILE* out, const char* outPath);

void vxWriteVoxelFile(const char* path);

// Writes "'<path>' <what>" to standard error and ends the process with status 1.
[[noreturn]] void vxFail(const char* path, const char* what);

#endif
