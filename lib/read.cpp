#include "lib/read.h"

#include <cerrno>

#include "lib/platform.h"

bool vxOpenReader(VxReader* r, const char* path, int* error, bool* notRegular) {
    *r = VxReader();
    *error = 0;
    errno = 0;
    r->file = vxOpenRegularForReading(path, notRegular);
    if (r->file == nullptr) {
        *error = errno;
        return false;
    }
    if (!vxFileSize(r->file, &r->size)) {
        *notRegular = true;
        vxCloseReader(r);
        return false;
    }
    // Whoever reads the stream itself reads whole blocks into a buffer of
    // its own.
    std::setvbuf(r->file, nullptr, _IONBF, 0);
    if (vxReaderHasHeader(*r)) {
        unsigned char bytes[VOXELHEADER_SIZE];
        if (!vxReadBytesAt(*r, 0, sizeof bytes, bytes, error)) {
            vxCloseReader(r);
            return false;
        }
        r->header = vxDecodeHeader(bytes);
    }
    return true;
}

void vxCloseReader(VxReader* r) {
    if (r->file != nullptr)
        std::fclose(r->file);
    *r = VxReader();
}

bool vxReadBytesAt(const VxReader& r, std::int64_t offset, std::size_t count, void* bytes, int* error) {
    std::size_t got = 0;
    errno = 0;
    if (!vxReadFileAt(r.file, offset, bytes, count, &got)) {
        *error = errno;
        return false;
    }
    if (got != count) {
        *error = 0;  // the file was shorter than its size said: it changed while read
        return false;
    }
    return true;
}

bool vxReadSamplesAt(const VxReader& r, std::int64_t first, std::int64_t count, std::uint16_t* samples,
                     int* error) {
    // Straight into place: the file's little-endian bytes are the host's
    // samples already, except on a big-endian host. At most 2^29 samples a
    // read, so that a 32-bit size_t never cuts the count.
    constexpr std::int64_t MOST = std::int64_t{1} << 29;
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = count - done < MOST ? count - done : MOST;
        if (!vxReadBytesAt(r, r.header.vxOffByte + 2 * (first + done), static_cast<std::size_t>(2 * n),
                           samples + done, error))
            return false;
        vxSamplesFromLittleEndian(samples + done, static_cast<std::size_t>(n));
        done += n;
    }
    return true;
}
