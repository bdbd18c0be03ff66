// Writing files whole or not at all, and writing voxel files.
//
// An output is made in the target's own folder and given the target's name
// only when whole: on Linux it is made with no name at all (O_TMPFILE) and
// linked in when whole, so that no signal, not even SIGKILL, can leave a
// partial file behind; where the file system cannot, it is made under a
// temporary name beside the target, which every ordinary failure removes
// and which vxRemoveTemporaries removes from a signal handler. Until the
// commit the target, and whatever a link there points to, stays as it was.
//
// The shared library holds this in C terms (VxOutput), without the C++ run
// time; the tools' VxlOutputFile at the end is made from it here, inline.
#ifndef VXL_LIB_WRITE_H
#define VXL_LIB_WRITE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/header.h"
#include "lib/platform.h"

// One output being made.
struct VxOutput {
    char* target = nullptr;     // the target's path, in memory of its own
    char* temporary = nullptr;  // the name it is made under, when it has one
    std::FILE* file = nullptr;  // where it is written (fully buffered); null before open
    bool unnamed = false;       // made with O_TMPFILE: no name until the commit
    bool replace = true;
    int slot = -1;  // where a signal handler finds the temporary name
    // After a failed open or commit: the errno behind it, what failed
    // ("cannot write: ", followed by the errno's words unless `told` is set,
    // when it is the whole reason, such as "exists"), and whether the target
    // was refused as no regular file or (without `replace`) as existing.
    int error = 0;
    const char* failure = "";
    bool told = false;
    bool notRegular = false, existing = false;
};

// Starts the output for `target`. False when it cannot: "not a regular
// file" when what is there is a folder, a device, a FIFO or a socket (or a
// link to one), which is then left as it is; "cannot create: its folder
// does not exist"; "cannot create: ...". With `replace` false the commit
// refuses to replace an existing target.
bool vxOutputOpen(VxOutput* output, const char* target, bool replace);
// Flushes and closes the stream, then puts the file in place. False when any
// of it fails ("cannot write: ..."); nothing is then left and the target is
// untouched.
bool vxOutputCommit(VxOutput* output);
// Drops the output; the target stays as it was.
void vxOutputDiscard(VxOutput* output);
// Drops it and releases what it holds.
void vxOutputEnd(VxOutput* output);

// With `named` true, outputs are made under a temporary name even where
// unnamed files can be made: the way every other system goes, which the
// tests take on Linux too.
void vxUseNamedTemporaries(bool named);

// Removes every temporary name an uncommitted output holds. Only calls that
// are safe in a signal handler; for a handler that then ends the process.
void vxRemoveTemporaries();

// What is wrong with writing a voxel file of these axes and comment: null
// when it fits the header's 32-bit fields, else why not. *fileSize is the
// whole file's length when it fits.
const char* vxVoxelFileUnfit(std::int64_t columns, std::int64_t rows, std::int64_t slices,
                             std::int64_t commentLength, std::int64_t* fileSize);

// The header of a voxel file of these axes and comment, whose fit
// vxVoxelFileUnfit has said.
VOXELHEADER vxlHeaderFor(std::int64_t columns, std::int64_t rows, std::int64_t slices, std::int64_t commentLength);

// Writes a whole voxel file of `columns` x `rows` x `slices` samples (host
// order) behind its header and comment, through a VxOutput. Returns
// VXLFILE_OK or the library's code for what went wrong.
int vxWriteVoxelFile(const char* path, std::int64_t columns, std::int64_t rows, std::int64_t slices,
                     const std::uint16_t* samples, const void* comment, std::int64_t commentLength, bool overwrite,
                     bool anySamples);

// ---- for the tools, in C++ ----

// One output, discarded unless committed when it goes out of scope.
class VxlOutputFile {
public:
    VxlOutputFile() = default;
    ~VxlOutputFile() { vxOutputEnd(&output_); }
    VxlOutputFile(const VxlOutputFile&) = delete;
    VxlOutputFile& operator=(const VxlOutputFile&) = delete;

    // As vxOutputOpen, with the reason in words.
    bool open(const std::string& target, std::string* reason, bool replace = true) {
        target_ = target;
        if (vxOutputOpen(&output_, target.c_str(), replace))
            return true;
        *reason = why();
        return false;
    }
    std::FILE* stream() const { return output_.file; }
    const std::string& target() const { return target_; }
    // As vxOutputCommit, with the reason in words.
    bool commit(std::string* reason) {
        if (vxOutputCommit(&output_))
            return true;
        *reason = why();
        return false;
    }
    void discard() { vxOutputDiscard(&output_); }

    int lastError() const { return output_.error; }
    bool refusedNotRegular() const { return output_.notRegular; }
    bool refusedExisting() const { return output_.existing; }

private:
    std::string why() const {
        return output_.told ? std::string(output_.failure) : output_.failure + vxlReason(output_.error);
    }

    VxOutput output_;
    std::string target_;
};

// What is wrong with writing a voxel file of these axes and comment: "" when
// it fits, else why not (vxVoxelFileUnfit).
inline std::string vxlVoxelFileFits(std::int64_t columns, std::int64_t rows, std::int64_t slices,
                                    std::int64_t commentLength, std::int64_t* fileSize) {
    const char* unfit = vxVoxelFileUnfit(columns, rows, slices, commentLength, fileSize);
    return unfit != nullptr ? unfit : "";
}

#endif
