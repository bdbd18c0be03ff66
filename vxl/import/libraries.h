// The DICOM and NIfTI readers live in a module of their own, loaded only
// when such a source is opened: GDCM costs some 25 ms and 13 MiB the moment
// it is loaded (its dictionaries are built then), which every other vxl
// command would otherwise pay. These are the module's two entries; each
// returns a new source, or null with a one-line reason.
#ifndef VXL_VXL_IMPORT_LIBRARIES_H
#define VXL_VXL_IMPORT_LIBRARIES_H

#include <string>

#include "vxl/import/source.h"

// Where the module is looked for, and nowhere else. Set in module_place.cpp,
// which is compiled once for the build tree's programs (the folder this
// build makes the module in) and once for the installed vxl (its library
// folder, relative to the folder the program runs from), so that an
// installed vxl never loads a module from a build or temporary folder.
struct VxlModulePlace {
    const char* folder;  // with a trailing separator
    bool fromProgram;    // relative to the program's own folder
};
extern const VxlModulePlace vxlImportModulePlace;

extern "C" {
VxlSource* vxlModuleOpenDicom(const std::string& folder, int series, std::string* reason);
VxlSource* vxlModuleOpenNifti(const std::string& path, std::string* reason);
}

#endif
