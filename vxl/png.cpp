#include "vxl/png.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

#include "lib/read.h"
#include "vxl/workers.h"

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

namespace {

// Filtered rows of about this many bytes make one piece of the pixels,
// filtered and deflated on its own and joined into one zlib stream: every
// piece but the last ends on a byte boundary (a sync flush), so they follow
// each other as they are.
constexpr std::size_t PIECE = 64 * 1024;

struct Piece {
    std::vector<unsigned char> deflated;
    uLong adler = 0, crc = 0;  // of the filtered rows, and of the deflated bytes
    std::size_t filteredSize = 0;
    bool ok = false;
};

void put32(unsigned char* to, std::uint32_t v) {
    for (int b = 0; b < 4; ++b)
        to[b] = static_cast<unsigned char>((v >> (8 * (3 - b))) & 0xFF);  // PNG's integers are big-endian
}

// One piece: rows [first, last) of a band at `rows`, each `stride` bytes,
// the row above the band at `above` (null above the picture's first).
void deflatePiece(const std::uint8_t* rows, const std::uint8_t* above, std::size_t stride, std::size_t first,
                  std::size_t last, bool lastPiece, Piece* piece) {
    const std::size_t line = stride + 1;
    std::vector<unsigned char> filtered((last - first) * line);
    for (std::size_t y = first; y < last; ++y) {
        unsigned char* to = &filtered[(y - first) * line];
        const unsigned char* row = rows + y * stride;
        const unsigned char* up = y > 0 ? row - stride : above;
        to[0] = 2;
        if (up == nullptr) {
            std::memcpy(to + 1, row, stride);
        } else {
            for (std::size_t x = 0; x < stride; ++x)
                to[1 + x] = static_cast<unsigned char>(row[x] - up[x]);
        }
    }
    z_stream z{};
    const int started = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (started == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (started != Z_OK)
        return;
    // Ended however this piece ends, an allocation that throws among them.
    struct Ender {
        z_stream* z;
        ~Ender() { deflateEnd(z); }
    } ender{&z};
    piece->filteredSize = filtered.size();
    piece->deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = piece->deflated.data();
    z.avail_out = static_cast<uInt>(piece->deflated.size());
    const int done = deflate(&z, lastPiece ? Z_FINISH : Z_SYNC_FLUSH);
    piece->ok = (lastPiece ? done == Z_STREAM_END : done == Z_OK) && z.avail_in == 0 && z.avail_out != 0;
    piece->deflated.resize(z.total_out);
    piece->adler = adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(filtered.size()));
    piece->crc = crc32(0, piece->deflated.data(), static_cast<uInt>(piece->deflated.size()));
}

std::string writeReason() { return "cannot write: " + vxlReason(errno); }

}  // namespace

bool VxlPngBands::put(const void* bytes, std::size_t size, std::string* reason) {
    errno = 0;
    if (std::fwrite(bytes, 1, size, out_) != size) {
        *reason = writeReason();
        return false;
    }
    return true;
}

bool VxlPngBands::begin(std::FILE* out, std::int64_t width, std::int64_t height, int channels,
                        std::string* reason) {
    if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || (channels != 1 && channels != 3) ||
        static_cast<std::uint64_t>(width) > (SIZE_MAX - 1) / 3) {
        *reason = "no picture a PNG can hold: " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    out_ = out;
    width_ = width;
    height_ = height;
    done_ = 0;
    stride_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    rowsPerPiece_ = std::max<std::size_t>(1, PIECE / (stride_ + 1));
    above_.clear();
    errno = 0;
    const long start = std::ftell(out);
    if (start < 0) {
        *reason = writeReason();
        return false;
    }
    unsigned char head[8 + 25 + 8 + 2] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char* ihdr = head + 8;
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, static_cast<std::uint32_t>(width));
    put32(ihdr + 12, static_cast<std::uint32_t>(height));
    ihdr[16] = 8;                      // bits a channel
    ihdr[17] = channels == 3 ? 2 : 0;  // RGB or grey
    ihdr[18] = 0;                      // deflate
    ihdr[19] = 0;                      // filters by row
    ihdr[20] = 0;                      // no interlace
    put32(ihdr + 21, static_cast<std::uint32_t>(crc32(0, ihdr + 4, 17)));
    // The pixel data's chunk, its length written at the end; then the zlib
    // header of a 32 KiB window at the fastest level.
    unsigned char* idat = ihdr + 25;
    lengthAt_ = start + 33;
    std::memcpy(idat + 4, "IDAT", 4);
    idat[8] = 0x78;
    idat[9] = 0x01;
    crc_ = crc32(0, idat + 4, 6);
    adler_ = adler32(0, nullptr, 0);
    idat_ = 2;
    return put(head, sizeof head, reason);
}

std::int64_t VxlPngBands::bandRows(std::int64_t bytes, std::int64_t multiple) const {
    // At most 2^16 pieces of at most 64 KiB each: never near an overflow.
    const std::int64_t rows = std::lcm(static_cast<std::int64_t>(rowsPerPiece_), std::max<std::int64_t>(1, multiple));
    const std::int64_t unit = rows * static_cast<std::int64_t>(stride_);
    return rows * std::max<std::int64_t>(1, (bytes + unit - 1) / unit);
}

bool VxlPngBands::addRows(const std::uint8_t* rows, std::int64_t count, unsigned threads, VxlWorkers* workers,
                          std::string* reason) {
    if (count < 1 || count > height_ - done_ ||
        (count < height_ - done_ && static_cast<std::uint64_t>(count) % rowsPerPiece_ != 0)) {
        *reason = "rows given out of their pieces";  // a caller's fault, told rather than written wrong
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t pieceCount = (n + rowsPerPiece_ - 1) / rowsPerPiece_;
    const bool lastBand = count == height_ - done_;
    std::vector<Piece> pieces(pieceCount);
    std::atomic<bool> outOfMemory{false};
    auto one = [&](std::int64_t i) {
        const std::size_t first = static_cast<std::size_t>(i) * rowsPerPiece_;
        try {
            deflatePiece(rows, above_.empty() ? nullptr : above_.data(), stride_, first,
                         std::min(n, first + rowsPerPiece_), lastBand && first + rowsPerPiece_ >= n,
                         &pieces[static_cast<std::size_t>(i)]);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;  // told on this thread, not the helper's
        }
    };
    if (workers != nullptr)
        workers->share(static_cast<std::int64_t>(pieceCount), threads, one);
    else
        vxlShareOut(static_cast<std::int64_t>(pieceCount), threads, one);
    if (outOfMemory)
        throw std::bad_alloc();

    for (Piece& piece : pieces) {
        if (!piece.ok) {
            *reason = "zlib could not deflate the picture";
            return false;
        }
        idat_ += piece.deflated.size();
        if (idat_ > 0x7FFFFFFF - 4) {
            *reason = "its pixels deflate to more than one PNG chunk holds (2 GiB)";
            return false;
        }
        adler_ = adler32_combine(adler_, piece.adler, static_cast<z_off_t>(piece.filteredSize));
        crc_ = crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.deflated.size()));
        if (!put(piece.deflated.data(), piece.deflated.size(), reason))
            return false;
        decltype(piece.deflated)().swap(piece.deflated);
    }
    above_.assign(rows + (n - 1) * stride_, rows + n * stride_);
    done_ += count;
    return true;
}

bool VxlPngBands::finish(std::string* reason) {
    if (done_ != height_) {
        *reason = "the picture ended after " + std::to_string(done_) + " of its " + std::to_string(height_) + " rows";
        return false;
    }
    // The zlib stream's Adler-32 of all the filtered rows, the chunk's
    // checksum, the end chunk; then the chunk's length in front of it.
    unsigned char tail[4 + 4 + 12];
    put32(tail, static_cast<std::uint32_t>(adler_));
    idat_ += 4;
    put32(tail + 4, static_cast<std::uint32_t>(crc32(crc_, tail, 4)));
    put32(tail + 8, 0);
    std::memcpy(tail + 12, "IEND", 4);
    put32(tail + 16, static_cast<std::uint32_t>(crc32(0, tail + 12, 4)));
    unsigned char length[4];
    put32(length, static_cast<std::uint32_t>(idat_));
    if (!put(tail, sizeof tail, reason))
        return false;
    errno = 0;
    if (std::fseek(out_, lengthAt_, SEEK_SET) != 0) {
        *reason = writeReason();
        return false;
    }
    if (!put(length, sizeof length, reason))
        return false;
    errno = 0;
    if (std::fseek(out_, 0, SEEK_END) != 0) {
        *reason = writeReason();
        return false;
    }
    return true;
}
