#include "lib/read.h"

#include <cerrno>
#include <cstring>

#include "lib/checked.h"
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
        *reason = notRegular ? "not a regular file" : vxlReason(errno);
        return false;
    }
    if (!vxFileSize(file_, &size_)) {
        *reason = "not a regular file";
        return false;
    }
    // Blocks are read whole into vxl's own buffer.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (hasHeader()) {
        unsigned char bytes[VOXELHEADER_SIZE];
        errno = 0;
        if (std::fread(bytes, 1, sizeof bytes, file_) != sizeof bytes) {
            *reason = std::ferror(file_) ? vxlReason(errno) : "the file ended early";
            return false;
        }
        header_ = vxDecodeHeader(bytes);
    }
    return true;
}

bool VxlVoxelFile::seekSamples(std::string* reason) {
    errno = 0;
    if (!vxSeek(file_, header_.vxOffByte)) {
        *reason = vxlReason(errno);
        return false;
    }
    return true;
}

bool VxlVoxelFile::readBlock(std::uint16_t* samples, std::size_t count, std::string* reason) {
    // Straight into place: the file's little-endian bytes are the host's
    // samples already, except on a big-endian host.
    errno = 0;
    if (std::fread(samples, 2, count, file_) != count) {
        // The file was shorter than its size said: it changed while read.
        *reason = std::ferror(file_) ? vxlReason(errno) : "the file ended early";
        return false;
    }
    if constexpr (!VX_HOST_LITTLE_ENDIAN) {
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = vxSwapBytes16(samples[i]);
    }
    return true;
}

namespace {

std::string hex32(std::int32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

}  // namespace

std::vector<std::string> vxlStructureProblems(std::int64_t fileSize, const VOXELHEADER& h) {
    using std::to_string;
    std::vector<std::string> problems;
    if (fileSize < static_cast<std::int64_t>(VOXELHEADER_SIZE)) {
        problems.push_back("rule 1: the file holds " + to_string(fileSize) +
                           " bytes, fewer than the 32 of a header");
        return problems;
    }
    if (h.vxType != VX_TYPE)
        problems.push_back("rule 2: vxType is " + hex32(h.vxType) + ", not 0x004C5856 (\"VXL\\0\")");
    if (h.vxSize != fileSize)
        problems.push_back("rule 3: vxSize is " + to_string(h.vxSize) + " but the file holds " +
                           to_string(fileSize) + " bytes");
    if (h.vxOffByte < static_cast<std::int32_t>(VOXELHEADER_SIZE) || h.vxOffByte > h.vxSize)
        problems.push_back("rule 4: vxOffByte is " + to_string(h.vxOffByte) + ", outside 32 to vxSize (" +
                           to_string(h.vxSize) + ")");
    if (h.vxBitCount != 16)
        problems.push_back("rule 5: vxBitCount is " + to_string(h.vxBitCount) + ", not 16");
    const struct {
        const char* name;
        std::int32_t value;
    } dims[] = {{"vxLatitude", h.vxLatitude}, {"vxLongitude", h.vxLongitude}, {"vxAltitude", h.vxAltitude}};
    for (const auto& d : dims)
        if (d.value <= 0)
            problems.push_back(std::string("rule 5: ") + d.name + " is " + to_string(d.value) + ", not positive");

    // Each factor is a 32-bit field, so only the last products can leave 64 bits.
    std::int64_t image = 0;
    const std::string product = to_string(h.vxLatitude) + " x " + to_string(h.vxLongitude) + " x " +
                                to_string(h.vxAltitude) + " x 2";
    const bool fits = vxCheckedMul(static_cast<std::int64_t>(h.vxLatitude) * h.vxLongitude, h.vxAltitude, &image) &&
                      vxCheckedMul(image, 2, &image);
    if (!fits)
        problems.push_back("rule 6: vxSizeImage is " + to_string(h.vxSizeImage) + " but " + product +
                           " does not fit 64 bits");
    else if (image != h.vxSizeImage)
        problems.push_back("rule 6: vxSizeImage is " + to_string(h.vxSizeImage) + " but " + product + " = " +
                           to_string(image));
    const std::int64_t end = static_cast<std::int64_t>(h.vxOffByte) + h.vxSizeImage;
    if (end != h.vxSize)
        problems.push_back("rule 6: vxOffByte + vxSizeImage = " + to_string(h.vxOffByte) + " + " +
                           to_string(h.vxSizeImage) + " = " + to_string(end) + ", not vxSize (" +
                           to_string(h.vxSize) + ")");
    return problems;
}

VxlShape vxlShape(const VOXELHEADER& h) {
    VxlShape s;
    s.rowLength = h.vxLatitude;
    s.rows = h.vxLongitude;
    s.slices = h.vxAltitude;
    s.samples = s.rowLength * s.rows * s.slices;  // sound structure: it fits
    return s;
}

std::string vxlReason(int error) {
    switch (error) {
    case ENOENT: return "no such file";
    case EACCES: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "a folder on the path is not a folder";
    case ENOSPC: return "no space left on the device";
    case EROFS: return "read-only file system";
    case EFBIG: return "file too large";
    case EIO: return "input/output error";
    case EPIPE: return "broken pipe";
    case EBADF: return "stream not open";
#if defined(ELOOP)
    case ELOOP: return "too many levels of symbolic links";
#endif
    case 0: return "unknown error";
    default: return std::strerror(error);
    }
}
