// The voxel file header, as every tool and the library's interface hold it.
//
// A voxel file is: a 32-byte VOXELHEADER, the comment (vxOffByte - 32 bytes),
// then vxSizeImage bytes of little-endian 16-bit samples. The header is eight
// signed 32-bit little-endian integers; it is always encoded and decoded byte
// by byte, so the host's byte order and struct layout never matter.
#ifndef VXL_LIB_HEADER_H
#define VXL_LIB_HEADER_H

#include <cstddef>
#include <cstdint>

#include "lib/vxlfile.h"

// One record for the tools and the C interface alike.
typedef vxlfile_header VOXELHEADER;

constexpr std::size_t VOXELHEADER_SIZE = VXLFILE_HEADER_SIZE;

// The converter's values: 'V','X','L',0 in file order, a 256 x 256 x 225 volume
// of 16-bit samples.
constexpr std::int32_t VX_TYPE = VXLFILE_TYPE;
constexpr std::int32_t VX_LATITUDE = 256;
constexpr std::int32_t VX_LONGITUDE = 256;
constexpr std::int32_t VX_ALTITUDE = 225;
constexpr std::int32_t VX_BIT_COUNT = 16;
constexpr std::int32_t VX_SIZE_IMAGE =
    VX_LATITUDE * VX_LONGITUDE * VX_ALTITUDE * (VX_BIT_COUNT / 8);  // 29491200
constexpr std::int32_t VX_SIZE_NO_COMMENT =
    static_cast<std::int32_t>(VOXELHEADER_SIZE) + VX_SIZE_IMAGE;    // 29491232

// The header the converter starts every run with (no comment yet).
VOXELHEADER vxConverterHeader();

// Header <-> its 32 file bytes, little-endian.
void vxEncodeHeader(const VOXELHEADER& header, unsigned char bytes[VOXELHEADER_SIZE]);
VOXELHEADER vxDecodeHeader(const unsigned char bytes[VOXELHEADER_SIZE]);

#endif
