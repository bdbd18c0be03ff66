/*
 * Checks a command's input before work starts and puts its results on disk without leaving partial
 * ones. Inputs are opened and checked for structure first, since reading the geometry block relies
 * on a sound header. Outputs go through a temporary file that is committed only after a full
 * write. The signal handler removes such temporaries when a signal ends the process, so it has to
 * be installed before the first output is opened.
 */
#include "vxl/output.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/geometry.h"
#include "lib/platform.h"
#include "vxl/vxl.h"

// A file that cannot be opened gives VXL_EXIT_TROUBLE, one that opens with a broken structure
// VXL_EXIT_FAILED; its problems are joined with "; " into one line.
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

int vxlFileGeometry(VxlVoxelFile& file, vxlfile_geometry* geometry, std::string* reason) {
    std::memset(geometry, 0, sizeof *geometry);
    // Unsigned: a vxOffByte below VOXELHEADER_SIZE would wrap to a huge length, hence the need for
    // a sound structure.
    const std::size_t comment = static_cast<std::size_t>(file.header().vxOffByte) - VOXELHEADER_SIZE;
    unsigned char start[VX_GEOMETRY_READ];
    const std::size_t count = comment < sizeof start ? comment : sizeof start;
    if (count > 0 && !file.readBytes(VOXELHEADER_SIZE, count, start, reason))
        return VXLFILE_EIO;
    return vxGeometryParse(start, count, geometry);
}

bool vxlOutputsSpareInput(const std::vector<std::string>& outputs, const VxlVoxelFile& input, std::FILE* err) {
    for (const std::string& name : outputs) {
        // Compares against the open stream, not the path's spelling, so a link to the input is
        // caught too.
        if (vxIsSameFile(name.c_str(), input.stream())) {
            vxlFileError(err, name, "is the input file; not written over");
            return false;
        }
    }
    return true;
}

// ---- signals ----

namespace {

extern "C" void removeTemporariesAndDie(int signal) {
    vxRemoveTemporaries();
    // With the default action restored, raising the signal again ends the process by that signal,
    // which is what its parent then sees.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void vxlGuardOutputs() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Every signal whose default is to end the process, but those that
    // report a fault in the process itself.
    for (int s : {SIGINT, SIGTERM
#if !defined(_WIN32)
                  , SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU
#if defined(SIGPOLL)
                  , SIGPOLL
#endif
#endif
         }) {
        // A signal the caller chose to ignore stays ignored.
        if (std::signal(s, removeTemporariesAndDie) == SIG_IGN)
            std::signal(s, SIG_IGN);
    }
#if defined(SIGXFSZ)
    // Past a size limit a write then fails with EFBIG, told in one line.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

bool vxlWriteWhole(const std::string& path, const void* bytes, std::size_t size, std::string* reason) {
    VxlOutputFile output;
    if (!output.open(path, reason))
        return false;
    // Cleared so that a failed write is not explained by an older error.
    errno = 0;
    if (std::fwrite(bytes, 1, size, output.stream()) != size) {
        *reason = "cannot write: " + vxlReason(errno);
        return false;  // the temporary file goes with `output`
    }
    return output.commit(reason);
}

std::string vxlBaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of(VX_PATH_SEPARATOR == '\\' ? "/\\" : "/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string vxlStem(const std::string& path) {
    const std::string suffix = ".vxl";
    // The name must be longer than the suffix: "a/head.vxl" gives "a/head", but "a/.vxl" stays
    // whole rather than leaving an empty name.
    const bool hasSuffix = vxlBaseName(path).size() > suffix.size() &&
                           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    return hasSuffix ? path.substr(0, path.size() - suffix.size()) : path;
}
