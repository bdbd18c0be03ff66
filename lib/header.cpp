/*
 * Builds the header a converter run starts with and turns a header into its file bytes and back.
 * Encoding and decoding share one layout, a field every 4 bytes from offset 0 to 28, so a change
 * on one side needs the same change on the other. Neither side checks a value, so decoding accepts
 * any 32 bytes.
 */
#include "lib/header.h"

namespace {

void putLittle32(unsigned char* p, std::int32_t value) {
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The bytes FE FF FF FF give v = 0xFFFFFFFE, whose complement is 1, so the result is -1 - 1 = -2.
std::int32_t getLittle32(const unsigned char* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) |
                            (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) |
                            (static_cast<std::uint32_t>(p[3]) << 24);
    // Two's complement reinterpretation, well defined for every bit pattern.
    return v <= 0x7FFFFFFFu ? static_cast<std::int32_t>(v)
                            : -static_cast<std::int32_t>(~v) - 1;
}

}  // namespace

VOXELHEADER vxConverterHeader() {
    VOXELHEADER h;
    h.vxType = VX_TYPE;
    h.vxSize = VX_SIZE_NO_COMMENT;
    // An offset of 32 means a comment of 32 - 32 = 0 bytes, with the samples right after the
    // header.
    h.vxOffByte = static_cast<std::int32_t>(VOXELHEADER_SIZE);
    h.vxLatitude = VX_LATITUDE;
    h.vxLongitude = VX_LONGITUDE;
    h.vxAltitude = VX_ALTITUDE;
    h.vxBitCount = VX_BIT_COUNT;
    h.vxSizeImage = VX_SIZE_IMAGE;
    return h;
}

void vxEncodeHeader(const VOXELHEADER& h, unsigned char bytes[VOXELHEADER_SIZE]) {
    putLittle32(bytes + 0, h.vxType);
    putLittle32(bytes + 4, h.vxSize);
    putLittle32(bytes + 8, h.vxOffByte);
    putLittle32(bytes + 12, h.vxLatitude);
    putLittle32(bytes + 16, h.vxLongitude);
    putLittle32(bytes + 20, h.vxAltitude);
    putLittle32(bytes + 24, h.vxBitCount);
    putLittle32(bytes + 28, h.vxSizeImage);
}

VOXELHEADER vxDecodeHeader(const unsigned char bytes[VOXELHEADER_SIZE]) {
    VOXELHEADER h;
    h.vxType = getLittle32(bytes + 0);
    h.vxSize = getLittle32(bytes + 4);
    h.vxOffByte = getLittle32(bytes + 8);
    h.vxLatitude = getLittle32(bytes + 12);
    h.vxLongitude = getLittle32(bytes + 16);
    h.vxAltitude = getLittle32(bytes + 20);
    h.vxBitCount = getLittle32(bytes + 24);
    h.vxSizeImage = getLittle32(bytes + 28);
    return h;
}
