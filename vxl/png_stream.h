// 8-bit greyscale PNG files written row by row straight to a stream: rows
// are filtered and deflated as they come, so no whole image, filtered copy
// or compressed image is ever held in memory.
#ifndef VXL_VXL_PNG_STREAM_H
#define VXL_VXL_PNG_STREAM_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

// Part of a row: `width` pixels from `pixels`, or black ones when `pixels`
// is null. A row is its pieces side by side.
struct VxlRowPiece {
    const std::uint8_t* pixels;
    std::int64_t width;
};

class VxlPngStream {
public:
    VxlPngStream() = default;
    ~VxlPngStream();
    VxlPngStream(const VxlPngStream&) = delete;
    VxlPngStream& operator=(const VxlPngStream&) = delete;

    // Writes the signature and the image header for a width x height picture
    // (each 1 to 2^31 - 1) to `out`. Throws std::bad_alloc when zlib has no
    // memory; false, with a reason, when `out` does not take the bytes or
    // zlib cannot start.
    bool begin(std::FILE* out, std::int64_t width, std::int64_t height, std::string* reason);
    // The next row, top first. Every row has pieces of the same widths as the
    // first; the pixels of the row before must still be there (each row is
    // stored less the one above it, PNG's filter 2).
    bool addRow(const std::vector<VxlRowPiece>& pieces, std::string* reason);
    // Ends the pixel data and the file, after the last row.
    bool finish(std::string* reason);

private:
    bool deflateFiltered(std::string* reason);
    bool deflateSome(const std::uint8_t* bytes, std::size_t size, int flush, std::string* reason);
    bool writeChunk(const char type[4], const std::uint8_t* data, std::size_t size, std::string* reason);

    std::FILE* out_ = nullptr;
    z_stream z_{};
    bool zOpen_ = false;
    std::vector<VxlRowPiece> previous_;
    std::vector<std::uint8_t> filtered_;  // filtered rows waiting for zlib
    std::size_t used_ = 0;
    std::vector<std::uint8_t> deflated_;  // one IDAT chunk's worth
};

// One picture kept whole in memory, as a single piece a row.
bool vxlWritePng(std::FILE* out, const std::uint8_t* pixels, std::int64_t width, std::int64_t height,
                 std::string* reason);

#endif
