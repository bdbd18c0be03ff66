#include "vxl/png.h"

#include <cstdlib>
#include <cstring>

// stb_image_write is a single-header library: its implementation lives in
// this one file, without its own file handling.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

std::vector<unsigned char> vxlEncodePng(const VxlPicture& picture) {
    // Quick looks, not archives: fast compression.
    stbi_write_png_compression_level = 1;
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(picture.pixels.data(), w, w, h, 1, &length);
    if (png == nullptr)
        return {};
    std::vector<unsigned char> bytes(png, png + length);
    STBIW_FREE(png);
    return bytes;
}
