// The C interface of vxlfile.h, over the library's own reader, rules and
// writer, so that programs in any language judge a file by the same code as
// our tools. C++ without its run time (no exceptions, no standard
// containers or strings, no operator new): the shared library needs the C
// library alone. A failed allocation is VXLFILE_ENOMEM.
#include "lib/vxlfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/geometry.h"
#include "lib/header.h"
#include "lib/platform.h"
#include "lib/read.h"
#include "lib/rules.h"
#include "lib/write.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#define VXLFILE_TEXT(x) #x
#define VXLFILE_NUMBER(x) VXLFILE_TEXT(x)

struct vxlfile {
    VxReader file;                         // opened from a path, or
    const unsigned char* bytes = nullptr;  // held in memory by the caller
    std::int64_t size = 0;
    bool hasHeader = false;
    VOXELHEADER header{};
    // Rules 1 to 6, then rule 7 once found.
    vxlfile_problem problems[VXLFILE_PROBLEMS_MAX];
    int problemCount = 0;
};

namespace {

// Samples a block when the levels of a file in memory are tallied: 128 KiB.
constexpr std::int64_t LEVEL_BLOCK = std::int64_t{1} << 16;
// Samples a read when those of a file on disk are: 1 MiB, which stays in
// the processor's cache between the read and the tally.
constexpr std::int64_t LEVEL_READ = std::int64_t{1} << 19;

// The code of the first rule that keeps the samples from being read.
int structureCode(const vxlfile* f) {
    for (int i = 0; i < f->problemCount; ++i)
        if (f->problems[i].code != VXLFILE_ELEVELS)
            return f->problems[i].code;
    return VXLFILE_OK;
}

void judge(vxlfile* f) {
    f->problemCount = vxRuleProblems(f->size, f->header, f->problems);
}

// A new handle, nothing opened yet; null when there is no memory.
vxlfile* newHandle() {
    void* memory = std::malloc(sizeof(vxlfile));
    return memory != nullptr ? new (memory) vxlfile : nullptr;
}

void deleteHandle(vxlfile* f) {
    vxCloseReader(&f->file);
    f->~vxlfile();
    std::free(f);
}

int inspectPath(const char* path, vxlfile** out) {
    vxlfile* f = newHandle();
    if (f == nullptr)
        return VXLFILE_ENOMEM;
    int error = 0;
    bool notRegular = false;
    if (!vxOpenReader(&f->file, path, &error, &notRegular)) {
        deleteHandle(f);
        errno = error;
        return notRegular ? VXLFILE_ENOTREG : VXLFILE_EIO;
    }
    f->size = f->file.size;
    f->hasHeader = vxReaderHasHeader(f->file);
    f->header = f->file.header;
    judge(f);
    *out = f;
    return VXLFILE_OK;
}

int inspectMemory(const void* bytes, std::size_t size, vxlfile** out) {
#if SIZE_MAX > INT64_MAX
    if (size > static_cast<std::size_t>(INT64_MAX))
        return VXLFILE_EARG;
#endif
    vxlfile* f = newHandle();
    if (f == nullptr)
        return VXLFILE_ENOMEM;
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
    int error = 0;
    if (!vxReadSamplesAt(f->file, first, count, samples, &error)) {
        errno = error;
        return VXLFILE_EIO;
    }
    return VXLFILE_OK;
}

// One part of the samples, [first, end), tallied as read a few MiB at a
// time into a buffer of its own, in file order. Read, never mapped: a file
// that another process shrinks meanwhile then ends early, where touching a
// map past its new end would end the process.
struct TallyPart {
    const VxReader* file;
    std::int64_t first, end;
    VxlLevelTally tally;
    int code = VXLFILE_OK;
    int error = 0;  // the errno of a failed read, 0 when the file ended early
};

void tallyPart(TallyPart* p) {
    const std::int64_t most = std::min(LEVEL_READ, p->end - p->first);
    std::uint16_t* buffer = static_cast<std::uint16_t*>(std::malloc(static_cast<std::size_t>(2 * most)));
    if (buffer == nullptr) {
        p->code = VXLFILE_ENOMEM;
        return;
    }
    for (std::int64_t done = p->first; done < p->end;) {
        const std::int64_t n = std::min(most, p->end - done);
        if (!vxReadSamplesAt(*p->file, done, n, buffer, &p->error)) {
            p->code = VXLFILE_EIO;
            break;
        }
        p->tally.add(buffer, static_cast<std::size_t>(n), done);
        done += n;
    }
    std::free(buffer);
}

#if defined(_WIN32)
DWORD WINAPI tallyThread(LPVOID part) {
    tallyPart(static_cast<TallyPart*>(part));
    return 0;
}
#else
void* tallyThread(void* part) {
    tallyPart(static_cast<TallyPart*>(part));
    return nullptr;
}
#endif

// Tallies a file's samples, the second half on a thread of its own where
// the file is large enough to gain by it (the page cache is copied out at
// twice the speed), else, or where no thread can be had, all here.
int tallyRead(vxlfile* f, const VxlShape& shape, VxlLevelTally* tally) {
    const std::int64_t half = shape.samples >= 4 * LEVEL_READ ? shape.samples / 2 : shape.samples;
    TallyPart front{&f->file, 0, half, {}}, back{&f->file, half, shape.samples, {}};
    bool helped = false;
#if defined(_WIN32)
    HANDLE helper = nullptr;
    if (half < shape.samples) {
        helper = CreateThread(nullptr, 0, tallyThread, &back, 0, nullptr);
        helped = helper != nullptr;
    }
#else
    pthread_t helper;
    if (half < shape.samples)
        helped = pthread_create(&helper, nullptr, tallyThread, &back) == 0;
#endif
    tallyPart(&front);
    if (helped) {
#if defined(_WIN32)
        WaitForSingleObject(helper, INFINITE);
        CloseHandle(helper);
#else
        pthread_join(helper, nullptr);
#endif
    } else if (half < shape.samples && front.code == VXLFILE_OK) {
        tallyPart(&back);
    }
    // The first part that failed tells why, as one read in file order would.
    for (const TallyPart* p : {&front, &back}) {
        if (p->code != VXLFILE_OK) {
            errno = p->error;
            return p->code;
        }
    }
    *tally = front.tally;
    tally->addLater(back.tally);
    return VXLFILE_OK;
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
    return inspectPath(path, file);
}

int vxlfile_inspect_memory(const void* bytes, size_t size, vxlfile** file) {
    if (file == nullptr)
        return VXLFILE_EARG;
    *file = nullptr;
    if (bytes == nullptr && size > 0)
        return VXLFILE_EARG;
    return inspectMemory(bytes, size, file);
}

int vxlfile_open(const char* path, vxlfile** file) {
    return openJudged(vxlfile_inspect(path, file), file);
}

int vxlfile_open_memory(const void* bytes, size_t size, vxlfile** file) {
    return openJudged(vxlfile_inspect_memory(bytes, size, file), file);
}

void vxlfile_close(vxlfile* file) {
    if (file != nullptr)
        deleteHandle(file);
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
    int error = 0;
    if (!vxReadBytesAt(file->file, VOXELHEADER_SIZE, copy, buffer, &error)) {
        errno = error;
        return VXLFILE_EIO;
    }
    return VXLFILE_OK;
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
    return readSamples(file, first_slice * perSlice, slice_count * perSlice, samples);
}

int vxlfile_check_levels(vxlfile* file, vxlfile_levels* levels) {
    if (file == nullptr || levels == nullptr)
        return VXLFILE_EARG;
    const int code = structureCode(file);
    if (code != VXLFILE_OK)
        return code;
    const VxlShape shape = vxlShape(file->header);
    VxlLevelTally tally;
    if (file->bytes != nullptr) {
        // The samples may start at an odd offset: copied into a block first.
        const std::int64_t most = std::min(LEVEL_BLOCK, shape.samples);
        std::uint16_t* block = static_cast<std::uint16_t*>(std::malloc(static_cast<std::size_t>(2 * most)));
        if (block == nullptr)
            return VXLFILE_ENOMEM;
        for (std::int64_t done = 0; done < shape.samples;) {
            const std::int64_t n = std::min(most, shape.samples - done);
            readSamples(file, done, n, block);
            tally.add(block, static_cast<std::size_t>(n), done);
            done += n;
        }
        std::free(block);
    } else {
        const int read = tallyRead(file, shape, &tally);
        if (read != VXLFILE_OK)
            return read;
    }
    *levels = tally.levels();
    // Judged again on every call: the rule 7 sentence reflects the last tally.
    judge(file);
    if (levels->off_level == 0)
        return VXLFILE_OK;
    vxlfile_problem& p = file->problems[file->problemCount++];
    p.code = VXLFILE_ELEVELS;
    vxLevelsSentence(shape, *levels, tally.firstOffLevelValue(), p.sentence);
    return VXLFILE_ELEVELS;
}

int vxlfile_problems(const vxlfile* file, vxlfile_problem* problems, size_t capacity, size_t* count) {
    if (file == nullptr || count == nullptr || (problems == nullptr && capacity > 0))
        return VXLFILE_EARG;
    const std::size_t found = static_cast<std::size_t>(file->problemCount);
    *count = found;
    for (std::size_t i = 0; i < capacity && i < found; ++i)
        problems[i] = file->problems[i];
    return VXLFILE_OK;
}

int vxlfile_write(const char* path, int32_t columns, int32_t rows, int32_t slices, const uint16_t* samples,
                  const void* comment, size_t comment_length, unsigned flags) {
    if (path == nullptr || samples == nullptr || (comment == nullptr && comment_length > 0) ||
        comment_length > static_cast<std::size_t>(INT32_MAX))
        return VXLFILE_EARG;
    return vxWriteVoxelFile(path, columns, rows, slices, samples, comment, static_cast<std::int64_t>(comment_length),
                            (flags & VXLFILE_OVERWRITE) != 0, (flags & VXLFILE_ANY_SAMPLES) != 0);
}

}  // extern "C"
