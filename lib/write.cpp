#include "lib/write.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>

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
// import --all): the slots and the names' random numbers are taken under it.
std::mutex taking;

int takeSlot(const std::string& name) {
    const std::lock_guard<std::mutex> hold(taking);
    if (name.size() >= NAME_MAX_BYTES)
        return -1;  // still removed on every ordinary failure
    for (int i = 0; i < SLOTS; ++i) {
        if (!slotUsed[i]) {
            std::memcpy(slotName[i], name.c_str(), name.size() + 1);
            slotUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot >= 0)
        slotUsed[slot] = 0;
}

// A name beside `target` that is no file's yet, for the moment between
// linking a whole unnamed file in and renaming it over the target.
std::string nameBeside(const std::string& target) {
    std::string folder, name;
    vxSplitPath(target, &folder, &name);
    const std::lock_guard<std::mutex> hold(taking);
    static std::mt19937_64 random{std::random_device{}()};
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix(6, '0');
    for (char& c : suffix)
        c = digits[random() % 36];
    return folder + "." + name + "." + suffix;
}

}  // namespace

namespace {
bool namedOnly = false;
}

void vxUseNamedTemporaries(bool named) { namedOnly = named; }

void vxRemoveTemporaries() {
    for (int i = 0; i < SLOTS; ++i)
        if (slotUsed[i])
            vxRemoveInSignal(slotName[i]);
}

// ---- one output ----

VxlOutputFile::~VxlOutputFile() { discard(); }

bool VxlOutputFile::fail(int error, const std::string& what, std::string* reason) {
    error_ = error;
    *reason = what + vxlReason(error);
    return false;
}

bool VxlOutputFile::open(const std::string& target, std::string* reason, bool replace) {
    discard();
    target_ = target;
    replace_ = replace;
    error_ = 0;
    notRegular_ = existing_ = false;
    // A device or a FIFO would otherwise be replaced by a regular file.
    if (vxIsNotRegularFile(target.c_str())) {
        notRegular_ = true;
        *reason = "not a regular file";
        return false;
    }
    errno = 0;
    bool unsupported = true;
    file_ = namedOnly ? nullptr : vxCreateUnnamedBeside(target, &unsupported);
    unnamed_ = file_ != nullptr;
    if (file_ == nullptr && unsupported) {
        errno = 0;
        file_ = vxCreateBeside(target, &temporary_);
        if (file_ != nullptr)
            slot_ = takeSlot(temporary_);
    }
    if (file_ == nullptr) {
        temporary_.clear();
        if (errno == ENOENT) {
            error_ = ENOENT;
            *reason = "cannot create: its folder does not exist";
            return false;
        }
        return fail(errno, "cannot create: ", reason);
    }
    return true;
}

bool VxlOutputFile::refuseExisting(std::string* reason) {
    existing_ = true;
    error_ = EEXIST;
    *reason = "exists";
    return false;
}

bool VxlOutputFile::placeNamed(std::string* reason) {
    errno = 0;
    if (replace_ ? vxReplaceFile(temporary_.c_str(), target_.c_str())
                 : vxPlaceNew(temporary_.c_str(), target_.c_str()))
        return true;
    if (!replace_ && errno == EEXIST)
        return refuseExisting(reason);
    return fail(errno, "cannot replace: ", reason);
}

bool VxlOutputFile::placeUnnamed(int kept, std::string* reason) {
    errno = 0;
    if (!replace_) {
        // Linked in under the target's own name, which fails if it exists.
        if (vxLinkUnnamed(kept, target_.c_str()))
            return true;
        if (errno == EEXIST)
            return refuseExisting(reason);
    } else {
        // Linked in beside the target, whole, then renamed over it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = nameBeside(target_);
            errno = 0;
            if (vxLinkUnnamed(kept, name.c_str())) {
                temporary_ = name;
                slot_ = takeSlot(temporary_);
                return placeNamed(reason);
            }
            if (errno != EEXIST)
                break;
        }
    }
    if (errno != ENOSYS)
        return fail(errno, "cannot replace: ", reason);
    // Unnamed files cannot be named here (no /proc): copy into a named one.
    errno = 0;
    std::FILE* copy = vxCreateBeside(target_, &temporary_);
    if (copy == nullptr) {
        temporary_.clear();
        return fail(errno, "cannot create: ", reason);
    }
    slot_ = takeSlot(temporary_);
    const bool copied = vxCopyUnnamed(kept, copy);
    const int error = errno;
    if (std::fclose(copy) != 0 || !copied)
        return fail(copied ? errno : error, "cannot write: ", reason);
    return placeNamed(reason);
}

bool VxlOutputFile::commit(std::string* reason) {
    if (file_ == nullptr) {
        *reason = "cannot write: not open";
        return false;
    }
    // The unnamed file outlives its stream in `kept`, so that it is named
    // only after the close has said that every byte is written.
    const int kept = unnamed_ ? vxKeepUnnamed(file_) : -1;
    if (unnamed_ && kept < 0) {
        fail(errno, "cannot write: ", reason);
        discard();
        return false;
    }
    errno = 0;
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    int error = errno;
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    if (flushed && !closed)
        error = errno;
    file_ = nullptr;
    bool placed = false;
    if (!flushed || !closed)
        fail(error, "cannot write: ", reason);
    else
        placed = unnamed_ ? placeUnnamed(kept, reason) : placeNamed(reason);
    vxDropUnnamed(kept);
    if (!placed) {
        discard();
        return false;
    }
    releaseSlot(slot_);
    slot_ = -1;
    temporary_.clear();
    unnamed_ = false;
    return true;
}

void VxlOutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
    releaseSlot(slot_);
    slot_ = -1;
    unnamed_ = false;
}

// ---- voxel files ----

std::string vxlVoxelFileFits(std::int64_t columns, std::int64_t rows, std::int64_t slices,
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
    return "";
}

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
        std::uint16_t block[1 << 15];
        for (std::int64_t done = 0; done < count;) {
            const std::int64_t n = count - done < (1 << 15) ? count - done : (1 << 15);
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

int vxlWriteVoxelFile(const std::string& path, std::int64_t columns, std::int64_t rows, std::int64_t slices,
                      const std::uint16_t* samples, const void* comment, std::int64_t commentLength, bool overwrite,
                      bool anySamples, std::string* reason) {
    std::int64_t fileSize = 0;
    const std::string unfit = vxlVoxelFileFits(columns, rows, slices, commentLength, &fileSize);
    if (!unfit.empty()) {
        *reason = unfit;
        return VXLFILE_EARG;
    }
    const std::int64_t count = columns * rows * slices;
    if (samples == nullptr || (commentLength > 0 && comment == nullptr)) {
        *reason = "no samples or no comment given";
        return VXLFILE_EARG;
    }
    if (!anySamples) {
        for (std::int64_t i = 0; i < count; ++i) {
            if ((samples[i] & 0xFF07) != 0) {
                *reason = "sample " + std::to_string(i) + " is " + std::to_string(samples[i]) +
                          ", not a multiple of 8 from 0 to 248";
                return VXLFILE_ELEVELS;
            }
        }
    }
    unsigned char bytes[VOXELHEADER_SIZE];
    vxEncodeHeader(vxlHeaderFor(columns, rows, slices, commentLength), bytes);

    VxlOutputFile output;
    if (!output.open(path, reason, overwrite)) {
        if (output.refusedNotRegular())
            return VXLFILE_ENOTREG;
        errno = output.lastError();
        return VXLFILE_EIO;
    }
    // Refused before a byte is written, where the commit would refuse it
    // only at the end.
    if (!overwrite && vxPathExists(path.c_str())) {
        *reason = "exists";
        return VXLFILE_EEXIST;
    }
    errno = 0;
    std::FILE* out = output.stream();
    if (std::fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes ||
        (commentLength > 0 &&
         std::fwrite(comment, 1, static_cast<std::size_t>(commentLength), out) != static_cast<std::size_t>(commentLength)) ||
        !writeSamples(out, samples, count)) {
        const int error = errno;
        *reason = "cannot write: " + vxlReason(error);
        output.discard();
        errno = error;
        return VXLFILE_EIO;
    }
    if (!output.commit(reason)) {
        if (output.refusedExisting())
            return VXLFILE_EEXIST;
        errno = output.lastError();
        return VXLFILE_EIO;
    }
    return VXLFILE_OK;
}
