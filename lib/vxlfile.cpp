// The C interface of vxlfile.h, over the library's own reader, rules and
// writer, so that programs in any language judge a file by the same code as
// our tools. Nothing here throws: a failed allocation is VXLFILE_ENOMEM.
#include "lib/vxlfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/geometry.h"
#include "lib/header.h"
#include "lib/platform.h"
#include "lib/read.h"
#include "lib/rules.h"
#include "lib/write.h"

#define VXLFILE_TEXT(x) #x
#define VXLFILE_NUMBER(x) VXLFILE_TEXT(x)

struct vxlfile {
    VxlVoxelFile file;                     // opened from a path, or
    const unsigned char* bytes = nullptr;  // held in memory by the caller
    std::int64_t size = 0;
    bool hasHeader = false;
    VOXELHEADER header{};
    std::vector<VxlProblem> problems;  // rules 1 to 6, then rule 7 once found
};

namespace {

// A file that became shorter than it was when opened.
struct VxlShrunk {};

// Samples a block when the levels are tallied: 128 KiB.
constexpr std::int64_t LEVEL_BLOCK = std::int64_t{1} << 16;

// The code of the first rule that keeps the samples from being read.
int structureCode(const vxlfile* f) {
    for (const VxlProblem& p : f->problems)
        if (p.code != VXLFILE_ELEVELS)
            return p.code;
    return VXLFILE_OK;
}

void judge(vxlfile* f) {
    f->problems = vxlRuleProblems(f->size, f->header);
}

int inspectPath(const char* path, vxlfile** out) {
    vxlfile* f = new vxlfile;
    std::string reason;
    if (!f->file.open(path, &reason)) {
        const bool notRegular = f->file.notRegular();
        const int error = f->file.lastError();
        delete f;
        errno = error;
        return notRegular ? VXLFILE_ENOTREG : VXLFILE_EIO;
    }
    f->size = f->file.size();
    f->hasHeader = f->file.hasHeader();
    f->header = f->file.header();
    judge(f);
    *out = f;
    return VXLFILE_OK;
}

int inspectMemory(const void* bytes, std::size_t size, vxlfile** out) {
#if SIZE_MAX > INT64_MAX
    if (size > static_cast<std::size_t>(INT64_MAX))
        return VXLFILE_EARG;
#endif
    vxlfile* f = new vxlfile;
    f->bytes = static_cast<const unsigned char*>(bytes);
    f->size = static_cast<std::int64_t>(size);
    f->hasHeader = size >= VOXELHEADER_SIZE;
    if (f->hasHeader)
        f->header = vxDecodeHeader(f->bytes);
    judge(f);
    *out = f;
    return VXLFILE_OK;
}

// Opens as inspect does, then refuses a file that breaks rules 1 to 6.
int openJudged(int inspected, vxlfile** file) {
    if (inspected != VXLFILE_OK)
        return inspected;
    const int code = structureCode(*file);
    if (code != VXLFILE_OK) {
        vxlfile_close(*file);
        *file = nullptr;
    }
    return code;
}

// Reads `count` samples from sample `first` on into `samples`.
int readSamples(vxlfile* f, std::int64_t first, std::int64_t count, std::uint16_t* samples) {
    if (f->bytes != nullptr) {
        const unsigned char* from = f->bytes + f->header.vxOffByte + 2 * first;
        std::memcpy(samples, from, static_cast<std::size_t>(2 * count));
        vxSamplesFromLittleEndian(samples, static_cast<std::size_t>(count));
        return VXLFILE_OK;
    }
    std::string reason;
    if (!f->file.readSamples(first, count, samples, &reason)) {
        errno = f->file.lastError();
        return VXLFILE_EIO;
    }
    return VXLFILE_OK;
}

// Tallies the samples straight from the file's pages, a few MiB mapped at
// a time: no copy into the process, and never more of the file mapped at
// once than one part. False, with nothing tallied, where that cannot be
// done (no maps, samples at an odd offset, a big-endian host); the caller
// then reads instead.
bool tallyMapped(vxlfile* f, const VxlShape& shape, VxlLevelTally* tally) {
    if (!VX_HOST_LITTLE_ENDIAN || f->header.vxOffByte % 2 != 0)
        return false;
    constexpr std::int64_t PART = std::int64_t{1} << 22;  // samples: 8 MiB
    for (std::int64_t done = 0; done < shape.samples;) {
        const std::int64_t n = std::min(PART, shape.samples - done);
        const std::int64_t offset = f->header.vxOffByte + 2 * done;
        VxMappedPart part;
        if (!vxMapPart(f->file.stream(), offset, static_cast<std::size_t>(2 * n), &part)) {
            if (done == 0)
                return false;
            throw std::runtime_error("the file cannot be mapped");
        }
        // Touching a map past the end of a file that has shrunk would end
        // the process: the size is asked again once the part is mapped.
        std::int64_t size = 0;
        if (!vxFileSize(f->file.stream(), &size) || size < offset + 2 * n) {
            vxUnmapPart(&part);
            errno = 0;
            throw VxlShrunk();
        }
        tally->add(reinterpret_cast<const std::uint16_t*>(part.bytes), static_cast<std::size_t>(n), done);
        vxUnmapPart(&part);
        done += n;
    }
    return true;
}

template <typename Work>
int guarded(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return VXLFILE_ENOMEM;
    } catch (const VxlShrunk&) {
        errno = 0;  // the file ended before the length it had when opened
        return VXLFILE_EIO;
    } catch (...) {
        return VXLFILE_EIO;
    }
}

}  // namespace

extern "C" {

const char* vxlfile_strerror(int code) {
    switch (code) {
    case VXLFILE_OK: return "no error";
    case VXLFILE_EIO: return "the file cannot be opened, read or written";
    case VXLFILE_ENOTREG: return "the file is not a regular file (a folder, a device, a FIFO or a socket)";
    case VXLFILE_ENOMEM: return "there is not enough memory";
    case VXLFILE_EARG: return "an argument is not valid (a null pointer, slices outside the file, a size that does not fit)";
    case VXLFILE_EEXIST: return "the file exists and is not to be replaced";
    case VXLFILE_ENOGEOMETRY: return "the comment begins with no geometry block";
    case VXLFILE_EGEOMETRY: return "the comment begins with a malformed geometry block";
    case VXLFILE_ETRUNCATED: return "the file is shorter than its 32-byte header (rule 1)";
    case VXLFILE_EMAGIC: return "the file is no voxel file: vxType is not 0x004C5856 (rule 2)";
    case VXLFILE_ESIZE: return "vxSize is not the file's length (rule 3)";
    case VXLFILE_EOFFSET: return "vxOffByte is outside 32 to vxSize (rule 4)";
    case VXLFILE_EFIELDS: return "vxBitCount is not 16 or an axis is not positive (rule 5)";
    case VXLFILE_ELAYOUT: return "vxSizeImage or vxOffByte does not match the axes and the file's length (rule 6)";
    case VXLFILE_ELEVELS: return "a sample is not one of the 32 levels 0, 8, ..., 248 (rule 7)";
    default: return "unknown error code";
    }
}

int vxlfile_rule(int code) {
    return code <= VXLFILE_ETRUNCATED && code >= VXLFILE_ELEVELS ? VXLFILE_ETRUNCATED - code + 1 : 0;
}

const char* vxlfile_version(void) {
    return VXLFILE_NUMBER(VXLFILE_VERSION_MAJOR) "." VXLFILE_NUMBER(VXLFILE_VERSION_MINOR) "." VXLFILE_NUMBER(
        VXLFILE_VERSION_PATCH);
}

int vxlfile_inspect(const char* path, vxlfile** file) {
    if (file == nullptr)
        return VXLFILE_EARG;
    *file = nullptr;
    if (path == nullptr)
        return VXLFILE_EARG;
    return guarded([&] { return inspectPath(path, file); });
}

int vxlfile_inspect_memory(const void* bytes, size_t size, vxlfile** file) {
    if (file == nullptr)
        return VXLFILE_EARG;
    *file = nullptr;
    if (bytes == nullptr && size > 0)
        return VXLFILE_EARG;
    return guarded([&] { return inspectMemory(bytes, size, file); });
}

int vxlfile_open(const char* path, vxlfile** file) {
    return openJudged(vxlfile_inspect(path, file), file);
}

int vxlfile_open_memory(const void* bytes, size_t size, vxlfile** file) {
    return openJudged(vxlfile_inspect_memory(bytes, size, file), file);
}

void vxlfile_close(vxlfile* file) {
    delete file;
}

int vxlfile_get_header(const vxlfile* file, vxlfile_header* header) {
    if (file == nullptr || header == nullptr)
        return VXLFILE_EARG;
    if (!file->hasHeader)
        return VXLFILE_ETRUNCATED;
    *header = file->header;
    return VXLFILE_OK;
}

int vxlfile_file_size(const vxlfile* file, int64_t* size) {
    if (file == nullptr || size == nullptr)
        return VXLFILE_EARG;
    *size = file->size;
    return VXLFILE_OK;
}

int vxlfile_comment(const vxlfile* file, void* buffer, size_t capacity, size_t* length) {
    if (file == nullptr || length == nullptr || (buffer == nullptr && capacity > 0))
        return VXLFILE_EARG;
    if (!file->hasHeader)
        return VXLFILE_ETRUNCATED;
    const VOXELHEADER& h = file->header;
    // The comment's end is only known where vxOffByte lies inside the file.
    if (h.vxOffByte < static_cast<std::int32_t>(VOXELHEADER_SIZE) || h.vxOffByte > file->size)
        return VXLFILE_EOFFSET;
    const std::size_t whole = static_cast<std::size_t>(h.vxOffByte) - VOXELHEADER_SIZE;
    *length = whole;
    const std::size_t copy = capacity < whole ? capacity : whole;
    if (copy == 0)
        return VXLFILE_OK;
    if (file->bytes != nullptr) {
        std::memcpy(buffer, file->bytes + VOXELHEADER_SIZE, copy);
        return VXLFILE_OK;
    }
    return guarded([&] {
        std::string reason;
        // The handle's file position is its own business: the reader seeks every time.
        if (!const_cast<VxlVoxelFile&>(file->file).readBytes(VOXELHEADER_SIZE, copy, buffer, &reason)) {
            errno = file->file.lastError();
            return VXLFILE_EIO;
        }
        return VXLFILE_OK;
    });
}

int vxlfile_get_geometry(const vxlfile* file, vxlfile_geometry* geometry) {
    if (geometry == nullptr)
        return VXLFILE_EARG;
    std::memset(geometry, 0, sizeof *geometry);
    unsigned char start[VX_GEOMETRY_READ];
    std::size_t length = 0;
    const int read = vxlfile_comment(file, start, sizeof start, &length);
    if (read != VXLFILE_OK)
        return read;
    return vxGeometryParse(start, length < sizeof start ? length : sizeof start, geometry);
}

int vxlfile_format_geometry(const vxlfile_geometry* geometry, char* buffer, size_t capacity, size_t* length) {
    return vxGeometryFormat(geometry, buffer, capacity, length);
}

int vxlfile_read(vxlfile* file, int64_t first_slice, int64_t slice_count, uint16_t* samples) {
    if (file == nullptr || samples == nullptr)
        return VXLFILE_EARG;
    const int code = structureCode(file);
    if (code != VXLFILE_OK)
        return code;
    const VxlShape shape = vxlShape(file->header);
    if (first_slice < 0 || slice_count <= 0 || first_slice > shape.slices - slice_count)
        return VXLFILE_EARG;
    const std::int64_t perSlice = shape.rowLength * shape.rows;
    return guarded([&] { return readSamples(file, first_slice * perSlice, slice_count * perSlice, samples); });
}

int vxlfile_check_levels(vxlfile* file, vxlfile_levels* levels) {
    if (file == nullptr || levels == nullptr)
        return VXLFILE_EARG;
    const int code = structureCode(file);
    if (code != VXLFILE_OK)
        return code;
    return guarded([&] {
        const VxlShape shape = vxlShape(file->header);
        VxlLevelTally tally;
        if (file->bytes != nullptr) {
            // The samples may start at an odd offset: copied into a block first.
            std::vector<std::uint16_t> block(static_cast<std::size_t>(std::min(LEVEL_BLOCK, shape.samples)));
            for (std::int64_t done = 0; done < shape.samples;) {
                const std::int64_t n = std::min(LEVEL_BLOCK, shape.samples - done);
                readSamples(file, done, n, block.data());
                tally.add(block.data(), static_cast<std::size_t>(n), done);
                done += n;
            }
        } else if (!tallyMapped(file, shape, &tally)) {
            std::string reason;
            const bool read = file->file.forEachBlock(
                1, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) { tally.add(s, n, first); },
                &reason);
            if (!read) {
                errno = file->file.lastError();
                return VXLFILE_EIO;
            }
        }
        *levels = tally.levels();
        // Judged again on every call: the rule 7 sentence reflects the last tally.
        judge(file);
        if (levels->off_level == 0)
            return VXLFILE_OK;
        file->problems.push_back(
            {VXLFILE_ELEVELS, vxlLevelsSentence(shape, *levels, tally.firstOffLevelValue())});
        return VXLFILE_ELEVELS;
    });
}

int vxlfile_problems(const vxlfile* file, vxlfile_problem* problems, size_t capacity, size_t* count) {
    if (file == nullptr || count == nullptr || (problems == nullptr && capacity > 0))
        return VXLFILE_EARG;
    *count = file->problems.size();
    for (std::size_t i = 0; i < capacity && i < file->problems.size(); ++i) {
        const VxlProblem& p = file->problems[i];
        problems[i].code = p.code;
        const std::size_t n = std::min(p.sentence.size(), sizeof problems[i].sentence - 1);
        std::memcpy(problems[i].sentence, p.sentence.data(), n);
        problems[i].sentence[n] = '\0';
    }
    return VXLFILE_OK;
}

int vxlfile_write(const char* path, int32_t columns, int32_t rows, int32_t slices, const uint16_t* samples,
                  const void* comment, size_t comment_length, unsigned flags) {
    if (path == nullptr || samples == nullptr || (comment == nullptr && comment_length > 0) ||
        comment_length > static_cast<std::size_t>(INT32_MAX))
        return VXLFILE_EARG;
    return guarded([&] {
        std::string reason;
        return vxlWriteVoxelFile(path, columns, rows, slices, samples, comment,
                                 static_cast<std::int64_t>(comment_length), (flags & VXLFILE_OVERWRITE) != 0,
                                 (flags & VXLFILE_ANY_SAMPLES) != 0, &reason);
    });
}

}  // extern "C"
