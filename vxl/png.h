// 8-bit greyscale and RGB pictures and their PNG encoding (by stb_image_write,
// or written here in pieces side by side).
#ifndef VXL_VXL_PNG_H
#define VXL_VXL_PNG_H

#include <cstdint>
#include <string>
#include <vector>

// A picture, row after row from the top: one byte a pixel (grey) or three
// (red, green, blue).
struct VxlPicture {
    std::int64_t width = 0, height = 0;
    int channels = 1;
    std::vector<std::uint8_t> pixels;
};

// The PNG file of `picture`; empty when the encoder fails.
std::vector<unsigned char> vxlEncodePng(const VxlPicture& picture);

// The same picture written here without stb, its rows filtered and deflated
// in pieces of a fixed size side by side on up to `threads` threads: for
// large pictures made in a hurry. The bytes depend on the picture alone,
// never on the number of threads.
// (On the threads of `workers` when given, else on threads started here.)
class VxlWorkers;
std::vector<unsigned char> vxlEncodePngInPieces(const VxlPicture& picture, unsigned threads,
                                                VxlWorkers* workers = nullptr);

#endif
