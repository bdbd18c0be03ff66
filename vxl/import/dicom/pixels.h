// A frame's samples as the file stores them, made the source's: uncompressed
// ones read straight into place and turned to host order with the stored
// bits alone kept; compressed ones found as runs of fragments for the GDCM
// reader (decoder.h) to decode.
#ifndef VXL_VXL_IMPORT_DICOM_PIXELS_H
#define VXL_VXL_IMPORT_DICOM_PIXELS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vxl/import/dicom/frames.h"

// How stored samples become values: their width, order and bits.
struct VxlDicomSampleForm {
    int bytes = 2;           // 1, 2 or 4
    bool isSigned = false;
    int bitsStored = 16;
    int shift = 0;           // High Bit + 1 - Bits Stored: the bits below the sample's
    bool swap = false;       // stored big-endian
    bool swapPairs = false;  // 8-bit samples in big-endian 16-bit words (OW)
};

VxlDicomSampleForm vxlDicomSampleForm(const VxlDicomImage& image, bool decoded);

// Whether the stored samples are the values as they lie (nothing to turn).
bool vxlDicomSamplesAsTheyLie(const VxlDicomSampleForm& form);

// Turns `count` samples in place: host order, shifted down past the bits
// below them, the bits above Bits Stored dropped (or, for signed samples,
// the sign carried up through them).
void vxlDicomFixSamples(void* samples, std::int64_t count, const VxlDicomSampleForm& form);

// The bytes of one frame of an image.
std::int64_t vxlDicomFrameBytes(const VxlDicomImage& image);

// For uncompressed pixel data: whether the file holds every frame's
// samples where its header says, checked before anything is allocated for
// them; false with the reason (the data cut short) when it does not.
bool vxlDicomPixelDataWhole(const VxlDicomImage& image, std::string* why);

// Reads frame `index` of the open image file `fd` (uncompressed) into `into`.
bool vxlDicomReadFrame(int fd, const VxlDicomImage& image, std::int64_t index, void* into, std::string* why);

// A compressed frame: its fragments' places (offset, length) in the file.
using VxlDicomFragments = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The fragments of each frame of the open image file `fd`, read from the
// items of its encapsulated pixel data (their headers only).
bool vxlDicomFrameFragments(int fd, const VxlDicomImage& image, std::vector<VxlDicomFragments>* frames,
                            std::string* why);

#endif
