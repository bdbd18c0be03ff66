#include "lib/write.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "lib/checked.h"
#include "lib/header.h"
#include "lib/platform.h"

// ---- temporary names that a signal must not leave behind ----

namespace {

// Fixed storage, so that a signal handler touches nothing that may be
// changing: a slot's name is written whole before the slot is marked in use.
constexpr int SLOTS = 8;
constexpr std::size_t NAME_MAX_BYTES = 4096;
char slotName[SLOTS][NAME_MAX_BYTES];
volatile std::sig_atomic_t slotUsed[SLOTS];
// Outputs may be opened and committed on several threads at once (vxl
// import --all): a slot is claimed by one atomic exchange before its name
// is written, so no two threads share one.
int slotClaimed[SLOTS];

int takeSlot(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length >= NAME_MAX_BYTES)
        return -1;  // still removed on every ordinary failure
    for (int i = 0; i < SLOTS; ++i) {
        int free = 0;
        if (__atomic_compare_exchange_n(&slotClaimed[i], &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            std::memcpy(slotName[i], name, length + 1);
            slotUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot >= 0) {
        slotUsed[slot] = 0;
        __atomic_store_n(&slotClaimed[slot], 0, __ATOMIC_RELEASE);
    }
}

bool namedOnly = false;

// A name beside `target` that is no file's yet, for the moment between
// linking a whole unnamed file in and renaming it over the target: six
// letters and digits, from a sequence no two calls share.
char* nameBeside(const char* target) {
    char* name = vxNameBeside(target, ".", ".XXXXXX", 0);
    if (name != nullptr)
        vxUniqueLetters(name + std::strlen(name) - 6);
    return name;
}

bool fail(VxOutput* o, int error, const char* what) {
    o->error = error;
    o->failure = what;
    o->told = false;
    return false;
}

bool refuse(VxOutput* o, int error, const char* reason) {
    o->error = error;
    o->failure = reason;
    o->told = true;
    return false;
}

void forgetTemporary(VxOutput* o) {
    std::free(o->temporary);
    o->temporary = nullptr;
}

bool refuseExisting(VxOutput* o) {
    o->existing = true;
    return refuse(o, EEXIST, "exists");
}

bool placeNamed(VxOutput* o) {
    errno = 0;
    if (o->replace ? vxReplaceFile(o->temporary, o->target) : vxPlaceNew(o->temporary, o->target))
        return true;
    if (!o->replace && errno == EEXIST)
        return refuseExisting(o);
    return fail(o, errno, "cannot replace: ");
}

bool placeUnnamed(VxOutput* o, int kept) {
    errno = 0;
    if (!o->replace) {
        // Linked in under the target's own name, which fails if it exists.
        if (vxLinkUnnamed(kept, o->target))
            return true;
        if (errno == EEXIST)
            return refuseExisting(o);
    } else {
        // Linked in beside the target, whole, then renamed over it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            char* name = nameBeside(o->target);
            if (name == nullptr)
                return fail(o, ENOMEM, "cannot replace: ");
            errno = 0;
            if (vxLinkUnnamed(kept, name)) {
                o->temporary = name;
                o->slot = takeSlot(name);
                return placeNamed(o);
            }
            std::free(name);
            if (errno != EEXIST)
                break;
        }
    }
    if (errno != ENOSYS)
        return fail(o, errno, "cannot replace: ");
    // Unnamed files cannot be named here (no /proc): copy into a named one.
    errno = 0;
    std::FILE* copy = vxCreateBeside(o->target, &o->temporary);
    if (copy == nullptr)
        return fail(o, errno, "cannot create: ");
    o->slot = takeSlot(o->temporary);
    const bool copied = vxCopyUnnamed(kept, copy);
    const int error = errno;
    if (std::fclose(copy) != 0 || !copied)
        return fail(o, copied ? errno : error, "cannot write: ");
    return placeNamed(o);
}

}  // namespace

void vxUseNamedTemporaries(bool named) { namedOnly = named; }

void vxRemoveTemporaries() {
    for (int i = 0; i < SLOTS; ++i)
        if (slotUsed[i])
            vxRemoveInSignal(slotName[i]);
}

// ---- one output ----

bool vxOutputOpen(VxOutput* o, const char* target, bool replace) {
    vxOutputEnd(o);
    o->replace = replace;
    const std::size_t length = std::strlen(target);
    o->target = static_cast<char*>(std::malloc(length + 1));
    if (o->target == nullptr)
        return fail(o, ENOMEM, "cannot create: ");
    std::memcpy(o->target, target, length + 1);
    // A device or a FIFO would otherwise be replaced by a regular file.
    if (vxIsNotRegularFile(target)) {
        o->notRegular = true;
        return refuse(o, 0, "not a regular file");
    }
    errno = 0;
    bool unsupported = true;
    o->file = namedOnly ? nullptr : vxCreateUnnamedBeside(target, &unsupported);
    o->unnamed = o->file != nullptr;
    if (o->file == nullptr && unsupported) {
        errno = 0;
        o->file = vxCreateBeside(target, &o->temporary);
        if (o->file != nullptr)
            o->slot = takeSlot(o->temporary);
    }
    if (o->file == nullptr) {
        forgetTemporary(o);
        if (errno == ENOENT)
            return refuse(o, ENOENT, "cannot create: its folder does not exist");
        return fail(o, errno, "cannot create: ");
    }
    return true;
}

bool vxOutputCommit(VxOutput* o) {
    if (o->file == nullptr)
        return refuse(o, 0, "cannot write: not open");
    // The unnamed file outlives its stream in `kept`, so that it is named
    // only after the close has said that every byte is written.
    const int kept = o->unnamed ? vxKeepUnnamed(o->file) : -1;
    if (o->unnamed && kept < 0) {
        fail(o, errno, "cannot write: ");
        vxOutputDiscard(o);
        return false;
    }
    errno = 0;
    const bool flushed = std::fflush(o->file) == 0 && !std::ferror(o->file);
    int error = errno;
    errno = 0;
    const bool closed = std::fclose(o->file) == 0;
    if (flushed && !closed)
        error = errno;
    o->file = nullptr;
    bool placed = false;
    if (!flushed || !closed)
        fail(o, error, "cannot write: ");
    else
        placed = o->unnamed ? placeUnnamed(o, kept) : placeNamed(o);
    vxDropUnnamed(kept);
    if (!placed) {
        vxOutputDiscard(o);
        return false;
    }
    releaseSlot(o->slot);
    o->slot = -1;
    forgetTemporary(o);
    o->unnamed = false;
    return true;
}

void vxOutputDiscard(VxOutput* o) {
    if (o->file != nullptr) {
        std::fclose(o->file);
        o->file = nullptr;
    }
    if (o->temporary != nullptr) {
        std::remove(o->temporary);
        forgetTemporary(o);
    }
    releaseSlot(o->slot);
    o->slot = -1;
    o->unnamed = false;
}

void vxOutputEnd(VxOutput* o) {
    vxOutputDiscard(o);
    std::free(o->target);
    *o = VxOutput();
}

// ---- voxel files ----

const char* vxVoxelFileUnfit(std::int64_t columns, std::int64_t rows, std::int64_t slices,
                             std::int64_t commentLength, std::int64_t* fileSize) {
    if (columns <= 0 || rows <= 0 || slices <= 0)
        return "its axes must be positive";
    if (commentLength < 0)
        return "its comment's length is negative";
    std::int64_t samples = 0, bytes = 0;
    if (!vxCheckedMul(columns, rows, &samples) || !vxCheckedMul(samples, slices, &samples) ||
        !vxCheckedMul(samples, 2, &bytes) || bytes > INT32_MAX ||
        commentLength > INT32_MAX - static_cast<std::int64_t>(VOXELHEADER_SIZE) - bytes)
        return "it would hold more than the 2147483647 bytes its header can count";
    *fileSize = static_cast<std::int64_t>(VOXELHEADER_SIZE) + commentLength + bytes;
    return nullptr;
}

// The casts and products rely on vxlVoxelFileFits having accepted the same values. With 256 x 256
// x 225 and a 1-byte comment, vxOffByte is 33, vxSizeImage 29491200 and vxSize 29491233.
VOXELHEADER vxlHeaderFor(std::int64_t columns, std::int64_t rows, std::int64_t slices, std::int64_t commentLength) {
    VOXELHEADER h;
    h.vxType = VX_TYPE;
    h.vxOffByte = static_cast<std::int32_t>(VOXELHEADER_SIZE + commentLength);
    h.vxLatitude = static_cast<std::int32_t>(columns);
    h.vxLongitude = static_cast<std::int32_t>(rows);
    h.vxAltitude = static_cast<std::int32_t>(slices);
    h.vxBitCount = 16;
    h.vxSizeImage = static_cast<std::int32_t>(2 * columns * rows * slices);
    h.vxSize = h.vxOffByte + h.vxSizeImage;
    return h;
}

namespace {

// The samples' little-endian bytes, a block at a time; on a little-endian
// host they are the samples as they lie.
bool writeSamples(std::FILE* out, const std::uint16_t* samples, std::int64_t count) {
    if constexpr (VX_HOST_LITTLE_ENDIAN) {
        return std::fwrite(samples, 2, static_cast<std::size_t>(count), out) == static_cast<std::size_t>(count);
    } else {
        std::uint16_t block[1 << 10];
        for (std::int64_t done = 0; done < count;) {
            const std::int64_t n = count - done < (1 << 10) ? count - done : (1 << 10);
            for (std::int64_t i = 0; i < n; ++i)
                block[i] = vxSwapBytes16(samples[done + i]);
            if (std::fwrite(block, 2, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n))
                return false;
            done += n;
        }
        return true;
    }
}

}  // namespace

int vxWriteVoxelFile(const char* path, std::int64_t columns, std::int64_t rows, std::int64_t slices,
                     const std::uint16_t* samples, const void* comment, std::int64_t commentLength, bool overwrite,
                     bool anySamples) {
    std::int64_t fileSize = 0;
    if (vxVoxelFileUnfit(columns, rows, slices, commentLength, &fileSize) != nullptr)
        return VXLFILE_EARG;
    const std::int64_t count = columns * rows * slices;
    if (samples == nullptr || (commentLength > 0 && comment == nullptr))
        return VXLFILE_EARG;
    if (!anySamples) {
        for (std::int64_t i = 0; i < count; ++i)
            if ((samples[i] & 0xFF07) != 0)
                return VXLFILE_ELEVELS;
    }
    unsigned char bytes[VOXELHEADER_SIZE];
    vxEncodeHeader(vxlHeaderFor(columns, rows, slices, commentLength), bytes);

    VxOutput output;
    if (!vxOutputOpen(&output, path, overwrite)) {
        const bool notRegular = output.notRegular;
        const int error = output.error;
        vxOutputEnd(&output);
        errno = error;
        return notRegular ? VXLFILE_ENOTREG : VXLFILE_EIO;
    }
    // Refused before a byte is written, where the commit would refuse it
    // only at the end.
    if (!overwrite && vxPathExists(path)) {
        vxOutputEnd(&output);
        return VXLFILE_EEXIST;
    }
    errno = 0;
    std::FILE* out = output.file;
    if (std::fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes ||
        (commentLength > 0 &&
         std::fwrite(comment, 1, static_cast<std::size_t>(commentLength), out) != static_cast<std::size_t>(commentLength)) ||
        !writeSamples(out, samples, count)) {
        const int error = errno;
        vxOutputEnd(&output);
        errno = error;
        return VXLFILE_EIO;
    }
    if (!vxOutputCommit(&output)) {
        const bool existing = output.existing;
        const int error = output.error;
        vxOutputEnd(&output);
        errno = error;
        return existing ? VXLFILE_EEXIST : VXLFILE_EIO;
    }
    vxOutputEnd(&output);
    return VXLFILE_OK;
}
