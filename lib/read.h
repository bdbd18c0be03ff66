// A voxel file as vxl meets it: opened, its size and header read, its
// structure judged, and its samples streamed block by block, so that memory
// stays small whatever the file's size.
//
// Throughout vxl, vxLatitude counts the samples in a row and vxLongitude the
// rows of a slice.
#ifndef VXL_VXL_VOXEL_FILE_H
#define VXL_VXL_VOXEL_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/header.h"

// One open voxel file. Closed when it goes out of scope.
class VxlVoxelFile {
public:
    VxlVoxelFile() = default;
    ~VxlVoxelFile();
    VxlVoxelFile(const VxlVoxelFile&) = delete;
    VxlVoxelFile& operator=(const VxlVoxelFile&) = delete;

    // Opens `path` and reads its header, if it holds one. False, with a
    // one-line reason ("no such file"), when the file cannot be read at all.
    bool open(const std::string& path, std::string* reason);

    const std::string& path() const { return path_; }
    std::FILE* stream() const { return file_; }
    std::int64_t size() const { return size_; }
    bool hasHeader() const { return size_ >= static_cast<std::int64_t>(VOXELHEADER_SIZE); }
    const VOXELHEADER& header() const { return header_; }

    // Streams the sample block (rules 1 to 6 must hold) as host-order
    // samples, `unit` samples or a whole multiple of them at a time:
    // visit(samples, count, indexOfFirst). False, with a reason, when the
    // file does not give its bytes.
    template <typename Visit>
    bool forEachBlock(std::int64_t unit, Visit visit, std::string* reason);

private:
    bool seekSamples(std::string* reason);
    bool readBlock(std::uint16_t* samples, std::size_t count, std::string* reason);

    std::string path_;
    std::FILE* file_ = nullptr;
    std::int64_t size_ = 0;
    VOXELHEADER header_{};
};

// What rules 1 to 6 find wrong with a file of `fileSize` bytes whose header,
// if it has one, is `h`: one sentence per failing rule, with the numbers
// involved. Empty when the structure is sound.
std::vector<std::string> vxlStructureProblems(std::int64_t fileSize, const VOXELHEADER& h);

// Samples per slice row, rows per slice, slices, and the whole count, for a
// file whose structure is sound.
struct VxlShape {
    std::int64_t rowLength, rows, slices, samples;
};
VxlShape vxlShape(const VOXELHEADER& h);

// A reason for the errno of a failed file operation, in the same words on
// every platform ("no such file", "permission denied", ...).
std::string vxlReason(int error);

// ---- template definition ----

template <typename Visit>
bool VxlVoxelFile::forEachBlock(std::int64_t unit, Visit visit, std::string* reason) {
    const VxlShape shape = vxlShape(header_);
    // About 128 KiB a block, but never less than one unit: small enough to
    // stay in the processor's cache between the read and the sweep over it.
    constexpr std::int64_t TARGET = std::int64_t{1} << 16;
    const std::int64_t perBlock = unit >= TARGET ? unit : (TARGET / unit) * unit;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(perBlock));
    if (!seekSamples(reason))
        return false;
    for (std::int64_t done = 0; done < shape.samples;) {
        const std::int64_t left = shape.samples - done;
        const std::size_t count = static_cast<std::size_t>(left < perBlock ? left : perBlock);
        if (!readBlock(samples.data(), count, reason))
            return false;
        visit(samples.data(), count, done);
        done += static_cast<std::int64_t>(count);
    }
    return true;
}

#endif
