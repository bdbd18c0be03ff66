// vxlOpenNifti and GDCM's frame decoder for the DICOM reader: through the
// module that holds GDCM and nifticlib (see libraries.h), found in the one
// place vxlImportModulePlace names. A build without the module (Windows)
// says in one line what it cannot read; the DICOM reader itself
// (vxl/import/dicom/) is built only beside the module.
#include <string>

#include "vxl/import/source.h"

#if defined(VXL_IMPORT_MODULE)

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "vxl/import/libraries.h"

namespace {

// The folder this program runs from, with a trailing separator.
std::string programFolder() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0)
        return std::string();
    const std::string exe(path.data(), static_cast<std::size_t>(n));
    return exe.substr(0, exe.find_last_of('/') + 1);
}

struct Module {
    void* handle = nullptr;
    std::string error;
};

// The module's path: where this build makes it, or in the installed
// library folder beside the program's own. Empty when the program's own
// folder cannot be told.
std::string modulePath() {
    const std::string folder = vxlImportModulePlace.folder;
    if (!vxlImportModulePlace.fromProgram)
        return folder + VXL_IMPORT_MODULE;
    const std::string here = programFolder();
    if (here.empty())
        return std::string();
    return std::filesystem::path(here + folder + VXL_IMPORT_MODULE).lexically_normal().string();
}

const Module& module() {
    static const Module loaded = [] {
        Module m;
        const std::string place = modulePath();
        if (place.empty()) {
            m.error = "the folder vxl runs from cannot be told";
            return m;
        }
        m.handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) {
            const char* why = dlerror();
            m.error = access(place.c_str(), F_OK) != 0 ? "there is no " + place
                                                        : why != nullptr ? std::string(why) : place + ": cannot be loaded";
        }
        return m;
    }();
    return loaded;
}

template <typename Entry>
Entry entry(const char* name, std::string* why) {
    const Module& m = module();
    void* found = m.handle ? dlsym(m.handle, name) : nullptr;
    if (found == nullptr)
        *why = "vxl's DICOM and NIfTI readers cannot be loaded (" +
               (m.handle ? modulePath() + " has no " + name : m.error) + ")";
    return reinterpret_cast<Entry>(found);
}

}  // namespace

VxlDicomFrameDecoder vxlLoadDicomFrameDecoder(std::string* reason) {
    return entry<VxlDicomFrameDecoder>("vxlModuleDecodeDicomFrame", reason);
}

std::unique_ptr<VxlSource> vxlOpenNifti(const std::string& path, std::string* reason, std::int64_t volume) {
    std::string why;
    const auto open = entry<decltype(&vxlModuleOpenNifti)>("vxlModuleOpenNifti", &why);
    if (open == nullptr) {
        *reason = "'" + path + "': " + why;
        return nullptr;
    }
    return std::unique_ptr<VxlSource>(open(path, volume, reason));
}

#else

namespace {

std::string neither(const std::string& path) {
    return "'" + path + "': this build of vxl reads neither DICOM nor NIfTI (only raw slices, NRRD and MetaImage)";
}

}  // namespace

std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int, std::string* reason) {
    *reason = neither(folder);
    return nullptr;
}

std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int, int, std::string* reason) {
    *reason = neither(folder);
    return nullptr;
}

std::unique_ptr<VxlSource> vxlOpenNifti(const std::string& path, std::string* reason, std::int64_t) {
    *reason = neither(path);
    return nullptr;
}

std::unique_ptr<VxlSourceEntries> vxlListDicom(const std::string& source, int, std::string* reason) {
    *reason = neither(source);
    return nullptr;
}

#endif
