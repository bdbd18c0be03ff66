#include "vxl/output.h"

#include <cerrno>

#include "format/platform.h"
#include "vxl/vxl.h"

int vxlOpenSound(const std::string& path, VxlVoxelFile* file, std::FILE* err) {
    std::string reason;
    if (!file->open(path, &reason)) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    const std::vector<std::string> problems = vxlStructureProblems(file->size(), file->header());
    if (problems.empty())
        return VXL_EXIT_OK;
    std::string all;
    for (const std::string& p : problems)
        all += (all.empty() ? "" : "; ") + p;
    vxlFileError(err, path, "not a sound voxel file: " + all);
    return VXL_EXIT_FAILED;
}

bool vxlOutputsSpareInput(const std::vector<std::string>& outputs, const VxlVoxelFile& input, std::FILE* err) {
    for (const std::string& name : outputs) {
        if (vxIsSameFile(name.c_str(), input.stream())) {
            vxlFileError(err, name, "is the input file; not written over");
            return false;
        }
    }
    return true;
}

bool vxlWriteWhole(const std::string& path, const void* bytes, std::size_t size, std::string* reason) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *reason = vxlReason(errno);
        return false;
    }
    const bool written = std::fwrite(bytes, 1, size, f) == size;
    int error = errno;
    const bool closed = std::fclose(f) == 0;
    if (written && !closed)
        error = errno;
    if (!written || !closed) {
        std::remove(path.c_str());
        *reason = "cannot write: " + vxlReason(error);
        return false;
    }
    return true;
}

std::string vxlBaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of(VX_PATH_SEPARATOR == '\\' ? "/\\" : "/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string vxlStem(const std::string& path) {
    const std::string suffix = ".vxl";
    const bool hasSuffix = vxlBaseName(path).size() > suffix.size() &&
                           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    return hasSuffix ? path.substr(0, path.size() - suffix.size()) : path;
}
