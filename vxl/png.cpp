#include "vxl/png.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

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

std::vector<unsigned char> assemble(const VxlPicture& picture, const std::vector<Piece>& pieces);

void putBig32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int b = 3; b >= 0; --b)
        out.push_back(static_cast<unsigned char>((v >> (8 * b)) & 0xFF));
}

// A chunk of type `type` holding `data`, with its length and checksum.
void putChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data, std::uint32_t size) {
    putBig32(out, size);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0)  // zlib takes a null buffer as a request for the initial value
        crc = crc32(crc, data, size);
    putBig32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<unsigned char> vxlEncodePngInPieces(const VxlPicture& picture, unsigned threads, VxlWorkers* workers) {
    if (picture.width < 1 || picture.height < 1 || picture.width > 0x7FFFFFFF || picture.height > 0x7FFFFFFF ||
        (picture.channels != 1 && picture.channels != 3))
        return {};
    const std::size_t stride = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels);
    const std::size_t rows = static_cast<std::size_t>(picture.height);
    if (picture.pixels.size() != stride * rows)
        return {};
    // Each row filtered by the one above it (filter 2, the first row by
    // zeros): one cheap filter that serves these pictures well.
    const std::size_t line = stride + 1;
    const std::size_t rowsPerPiece = std::max<std::size_t>(1, PIECE / line);
    const std::size_t count = (rows + rowsPerPiece - 1) / rowsPerPiece;
    std::vector<Piece> pieces(count);
    auto one = [&](std::size_t i) {
        // One piece: its rows filtered, deflated and checksummed.
        std::vector<unsigned char> filtered;
        Piece& piece = pieces[i];
        const std::size_t first = i * rowsPerPiece, last = std::min(rows, first + rowsPerPiece);
        filtered.resize((last - first) * line);
        for (std::size_t y = first; y < last; ++y) {
            unsigned char* to = &filtered[(y - first) * line];
            const unsigned char* row = &picture.pixels[y * stride];
            to[0] = 2;
            if (y == 0) {
                std::memcpy(to + 1, row, stride);
            } else {
                const unsigned char* above = row - stride;
                for (std::size_t x = 0; x < stride; ++x)
                    to[1 + x] = static_cast<unsigned char>(row[x] - above[x]);
            }
        }
        z_stream z{};
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
        piece.filteredSize = filtered.size();
        piece.deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        z.next_out = piece.deflated.data();
        z.avail_out = static_cast<uInt>(piece.deflated.size());
        const bool lastPiece = i + 1 == count;
        const int done = deflate(&z, lastPiece ? Z_FINISH : Z_SYNC_FLUSH);
        piece.ok = (lastPiece ? done == Z_STREAM_END : done == Z_OK) && z.avail_in == 0 && z.avail_out != 0;
        piece.deflated.resize(z.total_out);
        deflateEnd(&z);
        piece.adler = adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(filtered.size()));
        piece.crc = crc32(0, piece.deflated.data(), static_cast<uInt>(piece.deflated.size()));
    };
    if (workers != nullptr) {
        workers->share(static_cast<std::int64_t>(count), threads,
                       [&](std::int64_t i) { one(static_cast<std::size_t>(i)); });
        return assemble(picture, pieces);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            one(i);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < count; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same bytes
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    return assemble(picture, pieces);
}

namespace {

std::vector<unsigned char> assemble(const VxlPicture& picture, const std::vector<Piece>& pieces) {
    // The zlib stream: the header of a 32 KiB window at the fastest level,
    // the pieces, the Adler-32 of all the filtered rows, most significant
    // byte first. Its checksum in the chunk is joined from the pieces' own.
    static const unsigned char header[2] = {0x78, 0x01};
    std::uint64_t idat = 2 + 4;
    uLong adler = adler32(0, nullptr, 0);
    uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4), header, 2);
    for (const Piece& piece : pieces) {
        if (!piece.ok)
            return {};
        idat += piece.deflated.size();
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filteredSize));
        crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.deflated.size()));
    }
    if (idat > 0x7FFFFFFF)
        return {};
    unsigned char trailer[4];
    for (int b = 0; b < 4; ++b)
        trailer[b] = static_cast<unsigned char>((adler >> (8 * (3 - b))) & 0xFF);
    crc = crc32(crc, trailer, 4);

    std::vector<unsigned char> png;
    png.reserve(static_cast<std::size_t>(idat) + 64);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    std::vector<unsigned char> ihdr;
    putBig32(ihdr, static_cast<std::uint32_t>(picture.width));
    putBig32(ihdr, static_cast<std::uint32_t>(picture.height));
    ihdr.push_back(8);                                       // bits a channel
    ihdr.push_back(picture.channels == 3 ? 2 : 0);           // RGB or grey
    ihdr.push_back(0);                                       // deflate
    ihdr.push_back(0);                                       // filters by row
    ihdr.push_back(0);                                       // no interlace
    putChunk(png, "IHDR", ihdr.data(), static_cast<std::uint32_t>(ihdr.size()));
    putBig32(png, static_cast<std::uint32_t>(idat));
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    png.insert(png.end(), header, header + 2);
    for (const Piece& piece : pieces)
        png.insert(png.end(), piece.deflated.begin(), piece.deflated.end());
    png.insert(png.end(), trailer, trailer + 4);
    putBig32(png, static_cast<std::uint32_t>(crc));
    putChunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace
