// A voxel file opened for reading: its size and header read, and its
// samples read straight into place or streamed block by block, so that
// memory stays small whatever the file's size. Whether its structure is
// sound is for lib/rules.h to say.
//
// The shared library holds the reader in C terms (VxReader), without the
// C++ run time; the tools' VxlVoxelFile at the end is made from it here,
// inline.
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

// One voxel file open for reading.
struct VxReader {
    std::FILE* file = nullptr;
    std::int64_t size = 0;
    VOXELHEADER header{};
};

// Opens `path` and reads its header, if it holds one. False when the file
// cannot be read at all, with the errno behind it in *error (0 when the file
// ended early) and *notRegular set when what is there is no regular file;
// nothing is then left open.
bool vxOpenReader(VxReader* reader, const char* path, int* error, bool* notRegular);
void vxCloseReader(VxReader* reader);

inline bool vxReaderHasHeader(const VxReader& reader) {
    return reader.size >= static_cast<std::int64_t>(VOXELHEADER_SIZE);
}

// Reads `count` samples from sample `first` on (rules 1 to 6 must hold, and
// the range lie inside the block) straight into `samples`, host order; from
// any number of threads at once, as each read names its place. False, with
// the errno behind it in *error (0 when the file ended early), when the file
// does not give them.
bool vxReadSamplesAt(const VxReader& reader, std::int64_t first, std::int64_t count, std::uint16_t* samples,
                     int* error);

// Reads `count` bytes from byte `offset` on, all inside the file, into
// `bytes`. False, with *error as above, when the file does not give them.
bool vxReadBytesAt(const VxReader& reader, std::int64_t offset, std::size_t count, void* bytes, int* error);

// ---- for the tools, in C++ ----

// One open voxel file. Closed when it goes out of scope.
class VxlVoxelFile {
public:
    VxlVoxelFile() = default;
    ~VxlVoxelFile() { vxCloseReader(&reader_); }
    VxlVoxelFile(const VxlVoxelFile&) = delete;
    VxlVoxelFile& operator=(const VxlVoxelFile&) = delete;

    // Opens `path` and reads its header, if it holds one. False, with a
    // one-line reason ("no such file"), when the file cannot be read at all.
    bool open(const std::string& path, std::string* reason) {
        vxCloseReader(&reader_);
        path_ = path;
        if (vxOpenReader(&reader_, path.c_str(), &error_, &notRegular_))
            return true;
        *reason = notRegular_ ? "not a regular file" : why(error_);
        return false;
    }

    const std::string& path() const { return path_; }
    // After a failure: the errno behind it (0 when the file ended early),
    // and whether what is at the path is no regular file.
    int lastError() const { return error_; }
    bool notRegular() const { return notRegular_; }
    std::FILE* stream() const { return reader_.file; }
    std::int64_t size() const { return reader_.size; }
    bool hasHeader() const { return vxReaderHasHeader(reader_); }
    const VOXELHEADER& header() const { return reader_.header; }

    // Streams the sample block (rules 1 to 6 must hold) as host-order
    // samples, `unit` samples or a whole multiple of them at a time:
    // visit(samples, count, indexOfFirst). False, with a reason, when the
    // file does not give its bytes.
    template <typename Visit>
    bool forEachBlock(std::int64_t unit, Visit visit, std::string* reason);

    // Reads `count` samples from sample `first` on (rules 1 to 6 must hold,
    // and the range lie inside the block) straight into `samples`, host
    // order. False, with a reason, when the file does not give them.
    bool readSamples(std::int64_t first, std::int64_t count, std::uint16_t* samples, std::string* reason) {
        if (vxReadSamplesAt(reader_, first, count, samples, &error_))
            return true;
        *reason = why(error_);
        return false;
    }
    // The same from any number of threads at once. False, with the errno
    // behind it in *error (0 when the file ended early).
    bool readSamplesAt(std::int64_t first, std::int64_t count, std::uint16_t* samples, int* error) const {
        return vxReadSamplesAt(reader_, first, count, samples, error);
    }

    // Reads `count` bytes from byte `offset` on, all inside the file, into
    // `bytes`. False, with a reason, when the file does not give them.
    bool readBytes(std::int64_t offset, std::size_t count, void* bytes, std::string* reason) {
        if (vxReadBytesAt(reader_, offset, count, bytes, &error_))
            return true;
        *reason = why(error_);
        return false;
    }

private:
    static std::string why(int error) { return error != 0 ? vxlReason(error) : "the file ended early"; }

    VxReader reader_;
    std::string path_;
    int error_ = 0;
    bool notRegular_ = false;
};

// ---- template definition ----

template <typename Visit>
bool VxlVoxelFile::forEachBlock(std::int64_t unit, Visit visit, std::string* reason) {
    const VxlShape shape = vxlShape(header());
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
