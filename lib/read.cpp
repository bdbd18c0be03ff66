#include "lib/read.h"

#include <cerrno>
#include <cstring>

#include "lib/platform.h"

VxlVoxelFile::~VxlVoxelFile() {
    if (file_ != nullptr)
        std::fclose(file_);
}

bool VxlVoxelFile::open(const std::string& path, std::string* reason) {
    path_ = path;
    errno = 0;
    bool notRegular = false;
    file_ = vxOpenRegularForReading(path.c_str(), &notRegular);
    if (file_ == nullptr) {
        error_ = errno;
        notRegular_ = notRegular;
        *reason = notRegular ? "not a regular file" : vxlReason(error_);
        return false;
    }
    if (!vxFileSize(file_, &size_)) {
        notRegular_ = true;
        *reason = "not a regular file";
        return false;
    }
    // Blocks are read whole into vxl's own buffer.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (hasHeader()) {
        unsigned char bytes[VOXELHEADER_SIZE];
        errno = 0;
        if (std::fread(bytes, 1, sizeof bytes, file_) != sizeof bytes) {
            error_ = std::ferror(file_) ? errno : 0;
            *reason = error_ != 0 ? vxlReason(error_) : "the file ended early";
            return false;
        }
        header_ = vxDecodeHeader(bytes);
    }
    return true;
}

bool VxlVoxelFile::readSamplesAt(std::int64_t first, std::int64_t count, std::uint16_t* samples,
                                 int* error) const {
    // Straight into place: the file's little-endian bytes are the host's
    // samples already, except on a big-endian host. At most 2^29 samples a
    // read, so that a 32-bit size_t never cuts the count.
    constexpr std::int64_t MOST = std::int64_t{1} << 29;
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = count - done < MOST ? count - done : MOST;
        const std::size_t bytes = static_cast<std::size_t>(2 * n);
        std::size_t got = 0;
        errno = 0;
        if (!vxReadFileAt(file_, header_.vxOffByte + 2 * (first + done), samples + done, bytes, &got)) {
            *error = errno;
            return false;
        }
        if (got != bytes) {
            *error = 0;  // the file was shorter than its size said: it changed while read
            return false;
        }
        vxSamplesFromLittleEndian(samples + done, static_cast<std::size_t>(n));
        done += n;
    }
    return true;
}

bool VxlVoxelFile::readSamples(std::int64_t first, std::int64_t count, std::uint16_t* samples,
                               std::string* reason) {
    if (readSamplesAt(first, count, samples, &error_))
        return true;
    *reason = error_ != 0 ? vxlReason(error_) : "the file ended early";
    return false;
}

bool VxlVoxelFile::readBytes(std::int64_t offset, std::size_t count, void* bytes, std::string* reason) {
    errno = 0;
    if (!vxSeek(file_, offset)) {
        error_ = errno;
        *reason = vxlReason(error_);
        return false;
    }
    errno = 0;
    if (std::fread(bytes, 1, count, file_) != count) {
        error_ = std::ferror(file_) ? errno : 0;
        *reason = error_ != 0 ? vxlReason(error_) : "the file ended early";
        return false;
    }
    return true;
}
