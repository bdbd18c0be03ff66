#include "vxl/output.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/platform.h"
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

// ---- temporary files that a signal must not leave behind ----

namespace {

// Fixed storage, so that the handler touches nothing that may be changing:
// a slot's name is written whole before the slot is marked in use.
constexpr int SLOTS = 8;
constexpr std::size_t NAME_MAX_BYTES = 4096;
char slotName[SLOTS][NAME_MAX_BYTES];
volatile std::sig_atomic_t slotUsed[SLOTS];

extern "C" void removeTemporariesAndDie(int signal) {
    for (int i = 0; i < SLOTS; ++i)
        if (slotUsed[i])
            vxRemoveInSignal(slotName[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installHandlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : {SIGINT, SIGTERM
#if defined(SIGHUP)
                  , SIGHUP
#endif
         }) {
        // A signal the caller chose to ignore stays ignored.
        if (std::signal(s, removeTemporariesAndDie) == SIG_IGN)
            std::signal(s, SIG_IGN);
    }
}

int takeSlot(const std::string& name) {
    installHandlers();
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

std::string createReason(int error) {
    if (error == ENOENT)
        return "cannot create: its folder does not exist";
    return "cannot create: " + vxlReason(error);
}

}  // namespace

VxlOutputFile::~VxlOutputFile() { discard(); }

bool VxlOutputFile::open(const std::string& target, std::string* reason) {
    discard();
    target_ = target;
    errno = 0;
    file_ = vxCreateBeside(target, &temporary_);
    if (file_ == nullptr) {
        *reason = createReason(errno);
        temporary_.clear();
        return false;
    }
    slot_ = takeSlot(temporary_);
    return true;
}

bool VxlOutputFile::commit(std::string* reason) {
    if (file_ == nullptr) {
        *reason = "cannot write: not open";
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
    if (!flushed || !closed) {
        *reason = "cannot write: " + vxlReason(error);
        discard();
        return false;
    }
    errno = 0;
    if (!vxReplaceFile(temporary_.c_str(), target_.c_str())) {
        *reason = "cannot replace: " + vxlReason(errno);
        discard();
        return false;
    }
    releaseSlot(slot_);
    slot_ = -1;
    temporary_.clear();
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
}

bool vxlWriteWhole(const std::string& path, const void* bytes, std::size_t size, std::string* reason) {
    VxlOutputFile output;
    if (!output.open(path, reason))
        return false;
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
    const bool hasSuffix = vxlBaseName(path).size() > suffix.size() &&
                           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    return hasSuffix ? path.substr(0, path.size() - suffix.size()) : path;
}
