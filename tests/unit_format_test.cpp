/*
 * Pins the 32-byte voxel header layout from both sides: the encoder against literal bytes, the
 * decoder against encoded headers and hand-set bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/header.h"

TEST(VoxelHeader, ConverterHeaderHasTheDocumentedBytes) {
    unsigned char bytes[VOXELHEADER_SIZE];
    vxEncodeHeader(vxConverterHeader(), bytes);
    // Eight little-endian 32-bit fields; the second, 20 00 C2 01, is 0x01C20020 = 29491232, the
    // 32-byte header plus 256 * 256 * 225 samples of 2 bytes.
    const std::vector<unsigned char> expected = {
        0x56, 0x58, 0x4C, 0x00, 0x20, 0x00, 0xC2, 0x01, 0x20, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x00,
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01};
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + VOXELHEADER_SIZE), expected);
}

TEST(VoxelHeader, DecodesEveryFieldLittleEndianAndSigned) {
    const VOXELHEADER cases[] = {
        {VX_TYPE, 29492232, 1032, 256, 256, 225, 16, 29491200},
        {-1, INT32_MIN, INT32_MAX, 0, -256, 1, -16, 0x01020304},
    };
    for (const VOXELHEADER& h : cases) {
        unsigned char bytes[VOXELHEADER_SIZE];
        vxEncodeHeader(h, bytes);
        const VOXELHEADER d = vxDecodeHeader(bytes);
        EXPECT_EQ(d.vxType, h.vxType);
        EXPECT_EQ(d.vxSize, h.vxSize);
        EXPECT_EQ(d.vxOffByte, h.vxOffByte);
        EXPECT_EQ(d.vxLatitude, h.vxLatitude);
        EXPECT_EQ(d.vxLongitude, h.vxLongitude);
        EXPECT_EQ(d.vxAltitude, h.vxAltitude);
        EXPECT_EQ(d.vxBitCount, h.vxBitCount);
        EXPECT_EQ(d.vxSizeImage, h.vxSizeImage);
    }
    // Field order and byte order, read off raw bytes.
    unsigned char raw[VOXELHEADER_SIZE] = {};
    // The round trip above would still pass if encoder and decoder shared a wrong order; bytes set
    // by hand would not.
    raw[28] = 0x04; raw[29] = 0x03; raw[30] = 0x02; raw[31] = 0x01;
    raw[8] = 0xFF; raw[9] = 0xFF; raw[10] = 0xFF; raw[11] = 0xFF;
    const VOXELHEADER d = vxDecodeHeader(raw);
    EXPECT_EQ(d.vxSizeImage, 0x01020304);
    EXPECT_EQ(d.vxOffByte, -1);
}
