// GDCM and nifticlib live in a module of their own, loaded only where they
// are needed: GDCM costs some 25 ms and 13 MiB the moment it is loaded (its
// dictionaries are built then), which every other vxl command would
// otherwise pay. These are the module's two entries: the NIfTI reader,
// which returns a new source or null with a one-line reason, and GDCM's
// decoding of one compressed DICOM frame, which the DICOM reader
// (vxl/import/dicom/) calls only in a process of its own (decoder.h).
#ifndef VXL_VXL_IMPORT_LIBRARIES_H
#define VXL_VXL_IMPORT_LIBRARIES_H

#include <cstddef>
#include <cstdint>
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

// One frame of encapsulated pixel data, and where its samples go.
struct VxlCompressedFrame {
    const char* transferSyntax;  // its UID
    const char* photometric;     // MONOCHROME1 or MONOCHROME2
    std::uint32_t columns, rows;
    std::uint16_t bitsAllocated, bitsStored, highBit, pixelRepresentation;
    const unsigned char* const* fragments;  // the frame's fragments, in order
    const std::size_t* fragmentSizes;
    std::size_t fragmentCount;
    void* into;  // columns x rows samples of bitsAllocated bits, host order
    std::size_t intoSize;
};

extern "C" {
VxlSource* vxlModuleOpenNifti(const std::string& path, std::int64_t volume, std::string* reason);
// False, with what is wrong (no file name), when GDCM cannot decode it.
bool vxlModuleDecodeDicomFrame(const VxlCompressedFrame& frame, std::string* reason);
}

// The module's frame decoder, loaded now; null with the reason when the
// module cannot be loaded. For the decoding process alone.
using VxlDicomFrameDecoder = bool (*)(const VxlCompressedFrame& frame, std::string* reason);
VxlDicomFrameDecoder vxlLoadDicomFrameDecoder(std::string* reason);

#endif
