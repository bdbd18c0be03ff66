#include "vxl/png_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "lib/read.h"

namespace {

// Big enough that zlib and the stream work in long runs, small enough to stay
// in the processor's cache beside the rows being filtered.
constexpr std::size_t FILTER_BYTES = std::size_t{1} << 14;
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 16;

void put32(std::uint8_t* to, std::uint32_t v) {
    to[0] = static_cast<std::uint8_t>(v >> 24);  // PNG's integers are big-endian
    to[1] = static_cast<std::uint8_t>(v >> 16);
    to[2] = static_cast<std::uint8_t>(v >> 8);
    to[3] = static_cast<std::uint8_t>(v);
}

std::string writeReason() { return "cannot write: " + vxlReason(errno); }

}  // namespace

VxlPngStream::~VxlPngStream() {
    if (zOpen_)
        deflateEnd(&z_);
}

bool VxlPngStream::writeChunk(const char type[4], const std::uint8_t* data, std::size_t size,
                              std::string* reason) {
    std::uint8_t head[8], tail[4];
    put32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0)
        crc = crc32(crc, data, static_cast<uInt>(size));
    put32(tail, static_cast<std::uint32_t>(crc));
    errno = 0;
    if (std::fwrite(head, 1, 8, out_) != 8 || (size > 0 && std::fwrite(data, 1, size, out_) != size) ||
        std::fwrite(tail, 1, 4, out_) != 4) {
        *reason = writeReason();
        return false;
    }
    return true;
}

bool VxlPngStream::begin(std::FILE* out, std::int64_t width, std::int64_t height, std::string* reason) {
    out_ = out;
    // Level 1 with run-length matches: on CT pictures, filtered by the row
    // above, it measured both faster and smaller than zlib's default strategy.
    const int status = deflateInit2(&z_, 1, Z_DEFLATED, 15, 8, Z_RLE);
    if (status == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (status != Z_OK) {
        *reason = "zlib refused its settings";  // a zlib other than the one built against
        return false;
    }
    zOpen_ = true;
    filtered_.resize(FILTER_BYTES);
    deflated_.resize(CHUNK_BYTES);
    z_.next_out = deflated_.data();
    z_.avail_out = static_cast<uInt>(deflated_.size());

    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    errno = 0;
    if (std::fwrite(signature, 1, sizeof signature, out_) != sizeof signature) {
        *reason = writeReason();
        return false;
    }
    std::uint8_t header[13];
    put32(header, static_cast<std::uint32_t>(width));
    put32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;   // bits per sample
    header[9] = 0;   // greyscale
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, one filter type a row
    header[12] = 0;  // not interlaced
    return writeChunk("IHDR", header, sizeof header, reason);
}

bool VxlPngStream::deflateSome(const std::uint8_t* bytes, std::size_t size, int flush, std::string* reason) {
    z_.next_in = const_cast<Bytef*>(bytes);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
        const int status = deflate(&z_, flush);
        if (status == Z_STREAM_ERROR) {
            *reason = "zlib refused the stream";  // a broken state, never a full disk or memory
            return false;
        }
        if (z_.avail_out == 0) {
            if (!writeChunk("IDAT", deflated_.data(), deflated_.size(), reason))
                return false;
            z_.next_out = deflated_.data();
            z_.avail_out = static_cast<uInt>(deflated_.size());
            continue;  // zlib may hold more
        }
        if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_in == 0)
            return true;
    }
}

bool VxlPngStream::addRow(const std::vector<VxlRowPiece>& pieces, std::string* reason) {
    // Rows are gathered filtered into one buffer, deflated whenever it is
    // full: a call into zlib a few KiB, never one a row or a piece.
    if (used_ == filtered_.size() && !deflateFiltered(reason))
        return false;
    filtered_[used_++] = 2;  // this row less the one above it
    const bool first = previous_.empty();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint8_t* now = pieces[i].pixels;
        const std::uint8_t* above = first ? nullptr : previous_[i].pixels;
        for (std::int64_t done = 0; done < pieces[i].width;) {
            if (used_ == filtered_.size() && !deflateFiltered(reason))
                return false;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::int64_t>(pieces[i].width - done, static_cast<std::int64_t>(filtered_.size() - used_)));
            std::uint8_t* f = filtered_.data() + used_;
            const std::uint8_t* a = now != nullptr ? now + done : nullptr;
            const std::uint8_t* b = above != nullptr ? above + done : nullptr;
            if (a != nullptr && b != nullptr) {
                for (std::size_t c = 0; c < n; ++c)
                    f[c] = static_cast<std::uint8_t>(a[c] - b[c]);
            } else if (a != nullptr) {
                std::memcpy(f, a, n);
            } else if (b != nullptr) {
                for (std::size_t c = 0; c < n; ++c)
                    f[c] = static_cast<std::uint8_t>(-b[c]);
            } else {
                std::memset(f, 0, n);
            }
            used_ += n;
            done += static_cast<std::int64_t>(n);
        }
    }
    previous_ = pieces;
    return true;
}

bool VxlPngStream::deflateFiltered(std::string* reason) {
    const std::size_t n = used_;
    used_ = 0;
    return deflateSome(filtered_.data(), n, Z_NO_FLUSH, reason);
}

bool VxlPngStream::finish(std::string* reason) {
    if (!deflateFiltered(reason) || !deflateSome(nullptr, 0, Z_FINISH, reason))
        return false;
    const std::size_t left = deflated_.size() - z_.avail_out;
    if (left > 0 && !writeChunk("IDAT", deflated_.data(), left, reason))
        return false;
    return writeChunk("IEND", nullptr, 0, reason);
}

bool vxlWritePng(std::FILE* out, const std::uint8_t* pixels, std::int64_t width, std::int64_t height,
                 std::string* reason) {
    VxlPngStream png;
    if (!png.begin(out, width, height, reason))
        return false;
    std::vector<VxlRowPiece> row(1, VxlRowPiece{nullptr, width});
    for (std::int64_t y = 0; y < height; ++y) {
        row[0].pixels = pixels + y * width;
        if (!png.addRow(row, reason))
            return false;
    }
    return png.finish(reason);
}
