// What the commands share around their inputs and outputs: opening a file
// whose structure must be sound, naming outputs after it, and writing each
// output whole or not at all.
#ifndef VXL_VXL_OUTPUT_H
#define VXL_VXL_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "lib/read.h"

// Opens `path` for a command that needs rules 1 to 6 to hold. Returns
// VXL_EXIT_OK, or the status to end with after one error line.
int vxlOpenSound(const std::string& path, VxlVoxelFile* file, std::FILE* err);

// False, after an error line, when one of `outputs` is `input` itself under
// some other name or a link.
bool vxlOutputsSpareInput(const std::vector<std::string>& outputs, const VxlVoxelFile& input, std::FILE* err);

// One output file, written under a temporary name in the target's own folder
// and renamed over the target only when whole. Until then the target, and
// whatever a link there points to, stays as it was; an output that is never
// committed (a failure, an exception, SIGINT, SIGTERM or SIGHUP) leaves no
// temporary file behind.
class VxlOutputFile {
public:
    VxlOutputFile() = default;
    ~VxlOutputFile();  // discards what was not committed
    VxlOutputFile(const VxlOutputFile&) = delete;
    VxlOutputFile& operator=(const VxlOutputFile&) = delete;

    // Creates the temporary file for `target`. False, with a reason such as
    // "cannot create: its folder does not exist", when it cannot.
    bool open(const std::string& target, std::string* reason);
    // The stream to write the output to (fully buffered); null before open.
    std::FILE* stream() const { return file_; }
    const std::string& target() const { return target_; }
    // Flushes and closes the stream, then renames the file into place. False,
    // with a reason ("cannot write: no space left on the device"), when any of
    // it fails; the temporary file is then gone and the target untouched.
    bool commit(std::string* reason);
    // Drops the temporary file; the target stays as it was.
    void discard();

private:
    std::string target_, temporary_;
    std::FILE* file_ = nullptr;
    int slot_ = -1;  // where the signal handler finds the temporary name
};

// Writes `bytes` as the whole content of `path`, through a VxlOutputFile.
// False, with a reason, when it cannot; nothing at `path` changes then.
bool vxlWriteWhole(const std::string& path, const void* bytes, std::size_t size, std::string* reason);

// The last component of a path.
std::string vxlBaseName(const std::string& path);

// FILE without a trailing ".vxl": the stem that outputs beside it are named from.
std::string vxlStem(const std::string& path);

#endif
