#include "vxl/png.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "vxl/threads.h"

namespace {

// stb's own deflate is slow: zlib at its fastest level makes the pictures in
// a fraction of the time (it measured faster here than zlib's run-length and
// Huffman-only modes too), at a modest cost in size. The result is freed by
// stb.
// 0: one deflate stream, as every picture but vxlEncodePngInPieces' gets;
// else the threads its pieces are shared among.
thread_local unsigned pieceThreads = 0;

// Pieces of the filtered pixels, each deflated on its own and joined into
// one zlib stream: every piece but the last ends on a byte boundary (a sync
// flush), so they follow each other as they are.
constexpr std::size_t PIECE = 256 * 1024;

unsigned char* deflateInPieces(const unsigned char* data, std::size_t length, int* outLength) {
    const std::size_t count = length == 0 ? 1 : (length + PIECE - 1) / PIECE;
    std::vector<std::vector<unsigned char>> pieces(count);
    std::vector<uLong> checks(count);
    std::atomic<bool> failed{false};
    vxlShareOut(static_cast<std::int64_t>(count), pieceThreads, [&](std::int64_t piece) {
        const std::size_t i = static_cast<std::size_t>(piece);
        const std::size_t from = i * PIECE, size = std::min(PIECE, length - from);
        z_stream z{};
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed = true;
            return;
        }
        std::vector<unsigned char>& out = pieces[i];
        out.resize(deflateBound(&z, static_cast<uLong>(size)) + 16);
        z.next_in = const_cast<unsigned char*>(data + from);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const bool last = i + 1 == count;
        const int done = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        if ((last ? done != Z_STREAM_END : done != Z_OK) || z.avail_in != 0 || z.avail_out == 0)
            failed = true;
        out.resize(z.total_out);
        deflateEnd(&z);
        checks[i] = adler32(adler32(0, nullptr, 0), data + from, static_cast<uInt>(size));
    });
    if (failed)
        return nullptr;

    std::size_t total = 2 + 4;
    uLong check = adler32(0, nullptr, 0);
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
        const std::size_t size = std::min(PIECE, length - i * PIECE);
        check = adler32_combine(check, checks[i], static_cast<z_off_t>(size));
    }
    if (total > INT_MAX)
        return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(total));
    if (out == nullptr)
        return nullptr;
    // The zlib header of a 32 KiB window at the fastest level, then the
    // pieces, then the Adler-32 of the whole, most significant byte first.
    out[0] = 0x78;
    out[1] = 0x01;
    std::size_t at = 2;
    for (const std::vector<unsigned char>& piece : pieces) {
        std::memcpy(out + at, piece.data(), piece.size());
        at += piece.size();
    }
    for (int b = 3; b >= 0; --b)
        out[at++] = static_cast<unsigned char>((check >> (8 * b)) & 0xFF);
    *outLength = static_cast<int>(total);
    return out;
}

unsigned char* zlibCompress(unsigned char* data, int length, int* outLength, int /*quality*/) {
    if (pieceThreads != 0)
        return deflateInPieces(data, static_cast<std::size_t>(length), outLength);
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

std::vector<unsigned char> vxlEncodePngInPieces(const VxlPicture& picture, unsigned threads) {
    pieceThreads = threads == 0 ? 1 : threads;
    std::vector<unsigned char> bytes = vxlEncodePng(picture);
    pieceThreads = 0;
    return bytes;
}
