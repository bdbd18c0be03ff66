#include "vxl/png.h"

#include <climits>
#include <cstdlib>

#include <zlib.h>

namespace {

// stb's own deflate is slow: zlib at its fastest level makes the pictures in
// a fraction of the time (it measured faster here than zlib's run-length and
// Huffman-only modes too), at a modest cost in size. The result is freed by
// stb.
unsigned char* zlibCompress(unsigned char* data, int length, int* outLength, int /*quality*/) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    const uLong bound = deflateBound(&z, static_cast<uLong>(length));
    unsigned char* out = bound <= INT_MAX ? static_cast<unsigned char*>(std::malloc(bound)) : nullptr;
    bool done = false;
    if (out != nullptr) {
        z.next_in = data;
        z.avail_in = static_cast<uInt>(length);
        z.next_out = out;
        z.avail_out = static_cast<uInt>(bound);
        done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    }
    deflateEnd(&z);
    if (!done) {
        std::free(out);
        return nullptr;
    }
    *outLength = static_cast<int>(z.total_out);
    return out;
}

// zlib's checksum of the chunks, which it computes far faster than stb's
// byte-at-a-time table.
unsigned int zlibCrc32(unsigned char* data, int length) {
    return static_cast<unsigned int>(crc32(0, data, static_cast<uInt>(length)));
}

}  // namespace

// stb_image_write is a single-header library: its implementation lives in
// this one file, without its own file handling, deflating through zlib.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS zlibCompress
#define STBIW_CRC32 zlibCrc32
#include <stb_image_write.h>

std::vector<unsigned char> vxlEncodePng(const VxlPicture& picture) {
    // One cheap filter for every row (each byte less the one above it)
    // instead of trying all five on each.
    stbi_write_force_png_filter = 2;
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    const int n = picture.channels;
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(picture.pixels.data(), w * n, w, h, n, &length);
    if (png == nullptr)
        return {};
    std::vector<unsigned char> bytes(png, png + length);
    STBIW_FREE(png);
    return bytes;
}
