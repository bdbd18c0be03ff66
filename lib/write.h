// Writing files whole or not at all, and writing voxel files.
//
// An output is made in the target's own folder and given the target's name
// only when whole: on Linux it is made with no name at all (O_TMPFILE) and
// linked in when whole, so that no signal, not even SIGKILL, can leave a
// partial file behind; where the file system cannot, it is made under a
// temporary name beside the target, which every ordinary failure removes
// and which vxRemoveTemporaries removes from a signal handler. Until the
// commit the target, and whatever a link there points to, stays as it was.
#ifndef VXL_LIB_WRITE_H
#define VXL_LIB_WRITE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/header.h"

class VxlOutputFile {
public:
    VxlOutputFile() = default;
    ~VxlOutputFile();  // discards what was not committed
    VxlOutputFile(const VxlOutputFile&) = delete;
    VxlOutputFile& operator=(const VxlOutputFile&) = delete;

    // Starts the output for `target`. False, with a reason, when it cannot:
    // "not a regular file" when what is there is a folder, a device, a FIFO
    // or a socket (or a link to one), which is then left as it is;
    // "cannot create: its folder does not exist"; "cannot create: ...".
    // With `replace` false the commit refuses to replace an existing target.
    bool open(const std::string& target, std::string* reason, bool replace = true);
    // The stream to write the output to (fully buffered); null before open.
    std::FILE* stream() const { return file_; }
    const std::string& target() const { return target_; }
    // Flushes and closes the stream, then puts the file in place. False,
    // with a reason ("cannot write: no space left on the device"), when any
    // of it fails; nothing is then left and the target is untouched.
    bool commit(std::string* reason);
    // Drops the output; the target stays as it was.
    void discard();

    // After a failed open or commit: the errno behind it, and whether the
    // target was refused as no regular file or (without `replace`) as
    // existing.
    int lastError() const { return error_; }
    bool refusedNotRegular() const { return notRegular_; }
    bool refusedExisting() const { return existing_; }

private:
    bool fail(int error, const std::string& what, std::string* reason);
    bool refuseExisting(std::string* reason);
    bool placeNamed(std::string* reason);
    bool placeUnnamed(int kept, std::string* reason);

    std::string target_, temporary_;
    std::FILE* file_ = nullptr;
    bool unnamed_ = false;  // made with O_TMPFILE: no name until the commit
    bool replace_ = true;
    int slot_ = -1;         // where a signal handler finds the temporary name
    int error_ = 0;
    bool notRegular_ = false, existing_ = false;
};

// With `named` true, outputs are made under a temporary name even where
// unnamed files can be made: the way every other system goes, which the
// tests take on Linux too.
void vxUseNamedTemporaries(bool named);

// Removes every temporary name an uncommitted VxlOutputFile holds. Only
// calls that are safe in a signal handler; for a handler that then ends the
// process.
void vxRemoveTemporaries();

// What is wrong with writing a voxel file of these axes and comment: "" when
// it fits the header's 32-bit fields, else why not. *fileSize is the whole
// file's length when it fits.
std::string vxlVoxelFileFits(std::int64_t columns, std::int64_t rows, std::int64_t slices,
                             std::int64_t commentLength, std::int64_t* fileSize);

// The header of a voxel file of these axes and comment, whose fit
// vxlVoxelFileFits has said.
VOXELHEADER vxlHeaderFor(std::int64_t columns, std::int64_t rows, std::int64_t slices, std::int64_t commentLength);

// Writes a whole voxel file of `columns` x `rows` x `slices` samples (host
// order) behind its header and comment, through a VxlOutputFile. Returns
// VXLFILE_OK or the library's code for what went wrong, with `reason`.
int vxlWriteVoxelFile(const std::string& path, std::int64_t columns, std::int64_t rows, std::int64_t slices,
                      const std::uint16_t* samples, const void* comment, std::int64_t commentLength, bool overwrite,
                      bool anySamples, std::string* reason);

#endif
