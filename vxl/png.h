// 8-bit greyscale and RGB pictures and their PNG encoding (by stb_image_write,
// or written here in bands of rows, pieces side by side).
#ifndef VXL_VXL_PNG_H
#define VXL_VXL_PNG_H

#include <cstdint>
#include <cstdio>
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

// A PNG of 8-bit grey or RGB rows written to a file a band of rows at a
// time, so that only a band is ever held: each band's rows are filtered
// (each less the row above, PNG's filter 2) and deflated in pieces of about
// 64 KiB side by side, and the pieces are written in order as one zlib
// stream (every piece but the last ends on a byte boundary, a sync flush).
// The bytes depend on the picture alone, never on the bands or the threads.
class VxlWorkers;
class VxlPngBands {
public:
    // Writes the signature, the image header and the start of the pixel
    // data for a width x height picture (each 1 to 2^31 - 1) of `channels`
    // (1 or 3) bytes a pixel. `out` must be a file, not a pipe: the pixel
    // data's length is written in front of it at the end. False, with a
    // reason, when `out` does not take the bytes.
    bool begin(std::FILE* out, std::int64_t width, std::int64_t height, int channels, std::string* reason);
    // Rows of a band of at least `bytes` bytes (and one piece): a whole
    // number of pieces, as every band but the last must be, and of `multiple`
    // rows (1 to 2^16).
    std::int64_t bandRows(std::int64_t bytes, std::int64_t multiple = 1) const;
    // The next `count` rows at `rows`, top first, on up to `threads` threads
    // (of `workers` when given, else started here). Throws std::bad_alloc
    // when memory runs out.
    bool addRows(const std::uint8_t* rows, std::int64_t count, unsigned threads, VxlWorkers* workers,
                 std::string* reason);
    // Ends the pixel data and the file, after the last row.
    bool finish(std::string* reason);

private:
    bool put(const void* bytes, std::size_t size, std::string* reason);

    std::FILE* out_ = nullptr;
    std::int64_t width_ = 0, height_ = 0, done_ = 0;
    std::size_t stride_ = 0, rowsPerPiece_ = 1;
    long lengthAt_ = 0;              // where the pixel data's length goes
    std::uint64_t idat_ = 0;         // the pixel data's length so far
    unsigned long adler_ = 0, crc_ = 0;  // of the filtered rows, and of the chunk so far
    std::vector<std::uint8_t> above_;  // the last row written
};

#endif
