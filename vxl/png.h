// 8-bit greyscale pictures and their PNG encoding (by stb_image_write).
#ifndef VXL_VXL_PNG_H
#define VXL_VXL_PNG_H

#include <cstdint>
#include <string>
#include <vector>

// A greyscale picture, row after row from the top.
struct VxlPicture {
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// The PNG file of `picture`; empty when the encoder fails.
std::vector<unsigned char> vxlEncodePng(const VxlPicture& picture);

#endif
