// A voxel file opened for reading: its size and header read, and its
// samples read straight into place or streamed block by block, so that
// memory stays small whatever the file's size. Whether its structure is
// sound is for lib/rules.h to say.
//
// vxLatitude counts the samples in a row and vxLongitude the rows of a slice.
#ifndef VXL_LIB_READ_H
#define VXL_LIB_READ_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/header.h"
#include "lib/platform.h"
#include "lib/rules.h"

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
    // After a failure: the errno behind it (0 when the file ended early),
    // and whether what is at the path is no regular file.
    int lastError() const { return error_; }
    bool notRegular() const { return notRegular_; }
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

    // Reads `count` samples from sample `first` on (rules 1 to 6 must hold,
    // and the range lie inside the block) straight into `samples`, host
    // order. False, with a reason, when the file does not give them.
    bool readSamples(std::int64_t first, std::int64_t count, std::uint16_t* samples, std::string* reason);
    // The same from any number of threads at once: each read names its
    // place. False, with the errno behind it in *error (0 when the file
    // ended early), when the file does not give them.
    bool readSamplesAt(std::int64_t first, std::int64_t count, std::uint16_t* samples, int* error) const;

    // Reads `count` bytes from byte `offset` on, all inside the file, into
    // `bytes`. False, with a reason, when the file does not give them.
    bool readBytes(std::int64_t offset, std::size_t count, void* bytes, std::string* reason);

private:

    std::string path_;
    std::FILE* file_ = nullptr;
    std::int64_t size_ = 0;
    VOXELHEADER header_{};
    int error_ = 0;
    bool notRegular_ = false;
};

// ---- template definition ----

template <typename Visit>
bool VxlVoxelFile::forEachBlock(std::int64_t unit, Visit visit, std::string* reason) {
    const VxlShape shape = vxlShape(header_);
    // About 128 KiB a block, but never less than one unit: small enough to
    // stay in the processor's cache between the read and the sweep over it.
    constexpr std::int64_t TARGET = std::int64_t{1} << 16;
    const std::int64_t perBlock = unit >= TARGET ? unit : (TARGET / unit) * unit;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(perBlock));
    for (std::int64_t done = 0; done < shape.samples;) {
        const std::int64_t left = shape.samples - done;
        const std::size_t count = static_cast<std::size_t>(left < perBlock ? left : perBlock);
        if (!readSamples(done, static_cast<std::int64_t>(count), samples.data(), reason))
            return false;
        visit(samples.data(), count, done);
        done += static_cast<std::int64_t>(count);
    }
    return true;
}

#endif
