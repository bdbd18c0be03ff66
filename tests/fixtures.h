// Slice directories made for a test, and the voxel file a correct conversion
// of them must produce, computed sample by sample from the slice values.
#ifndef VXL_TESTS_FIXTURES_H
#define VXL_TESTS_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

constexpr std::size_t VX_TEST_SLICE_BYTES = 131072;

// Sample p (0..65535) of input slice i (1..113): spread over all 16 bits, so a
// wrong byte order, slice order or carry shows.
std::uint16_t vxTestSample(int slice, std::size_t p);

// The 131072 big-endian bytes of input slice i.
std::string vxTestSliceBytes(int slice);

// Writes CThead.1 .. CThead.<count> into `dir` (created if needed). A slice
// listed in `resize` is cut or grown (with 0xEE) to that many bytes.
void vxWriteTestSlices(const std::string& dir, int count = 113,
                       const std::map<int, std::size_t>& resize = {});

// The 32 header bytes of `fields` (vxType ... vxSizeImage), little-endian.
std::string vxHeaderBytes(const std::int32_t fields[8]);

// A sound voxel file of rowLength x rows x slices samples sample(s, r, c)
// behind `comment`.
std::string vxVolumeFile(int rowLength, int rows, int slices, const std::string& comment,
                         std::uint16_t (*sample)(int s, int r, int c));

// Writes to `path` a sound all-zero voxel file of rowLength x rows x slices
// samples as a sparse file, so that a large one costs no disk.
void vxWriteSparseVolume(const std::string& path, std::int32_t rowLength, std::int32_t rows, std::int32_t slices);

// The whole voxel file for the test slices with `comment` embedded.
std::string vxExpectedVoxelFile(const std::string& comment);

// 1000 comment bytes with the ones a text mode would change or stop at:
// CR, LF, NUL, 0x1A, and bytes above 0x7F.
std::string vxMixedComment();

// Offset of the first byte where a and b differ, or -1 when they are equal.
long long vxFirstDifference(const std::string& a, const std::string& b);

#endif
