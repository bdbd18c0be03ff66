// What the import takes from a DICOM file: the image (its samples' kind and
// where they lie, its series) and each of its frames (where it lies, how
// its values scale, what tells it from the frames of another volume at the
// same place). A classic image is one frame (slices.cpp); an enhanced one
// holds many, described by its functional groups (enhanced.cpp).
#ifndef VXL_VXL_IMPORT_DICOM_FRAMES_H
#define VXL_VXL_IMPORT_DICOM_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/dicom/dataset.h"

struct VxlDicomImage {
    std::string path;      // as opened: SOURCE joined with `relative`
    std::string relative;  // below SOURCE
    std::string seriesUid;  // empty: the file has none
    std::string description, modality;
    std::int64_t seriesNumber = 0;
    bool hasSeriesNumber = false;
    std::int64_t rows = 0, columns = 0, frames = 1;
    int bitsAllocated = 0, bitsStored = 0, highBit = 0;
    bool isSigned = false;
    double tilt = 0;  // Gantry/Detector Tilt, degrees
    // Where the samples lie: the data set's reading (byte order, deflate)
    // and its pixel data element.
    VxlDicomDataSet where;
    bool encapsulated() const { return where.pixelLength == VXL_DICOM_UNDEFINED; }
};

// The attributes that can tell apart the volumes of one series that lie at
// the same places, in the order they are tried.
enum VxlDicomVolumeKey {
    VXL_KEY_ECHO_NUMBER,
    VXL_KEY_ECHO_TIME,
    VXL_KEY_TEMPORAL_POSITION,
    VXL_KEY_TEMPORAL_INDEX,
    VXL_KEY_B_VALUE,
    VXL_KEY_GRADIENT,
    VXL_KEY_TRIGGER_TIME,
    VXL_KEY_ACQUISITION,
    VXL_KEY_IMAGE_TYPE,
    VXL_VOLUME_KEYS
};
// Its name as the list shows it ("Echo Number").
const char* vxlDicomKeyName(int key);

struct VxlDicomFrame {
    std::int32_t image = 0;  // its file, among the scan's images
    std::int64_t index = 0;  // within its file, from 0
    bool hasPosition = false, hasOrientation = false;
    double position[3] = {0, 0, 0};
    double orientation[6] = {1, 0, 0, 0, 1, 0};  // along a row, then down a column
    bool hasSpacing = false;
    double spacing[2] = {1, 1};  // between rows, between columns
    double thickness = 0;        // 0: not given
    double slope = 1, intercept = 0;
    std::string rescaleType;  // what the rescaled values are ("HU"); empty: not said
    bool localizer = false;
    std::string stack;  // an enhanced file's Stack ID
    std::string keys[VXL_VOLUME_KEYS];
};

struct VxlDicomScanned {
    enum Kind { NotDicom, Broken, NoImage, Refused, Image } kind = NotDicom;
    std::string why;        // Broken, Refused: what is wrong with the file
    std::string seriesUid;  // Broken, Refused: its series, when that much was read
    std::string storageClass;  // Broken: its Media Storage SOP Class, when its meta group was read
    VxlDicomImage image;
    std::vector<VxlDicomFrame> frames;
};

// Reads the file `path` (`relative` below SOURCE) as far as its pixel data.
// A file that is not regular (when opened without blocking) is NotDicom.
VxlDicomScanned vxlDicomScanFile(const std::string& path, const std::string& relative);

// The frames of an image, from its data set; false, with the reason, for
// an image that cannot be read as slices. Classic images (slices.cpp):
bool vxlDicomClassicFrames(const VxlDicomDataSet& set, const VxlDicomImage& image,
                           std::vector<VxlDicomFrame>* frames, std::string* why);
// Images with functional groups (enhanced.cpp):
bool vxlDicomHasFunctionalGroups(const VxlDicomDataSet& set);
bool vxlDicomEnhancedFrames(const VxlDicomDataSet& set, const VxlDicomImage& image,
                            std::vector<VxlDicomFrame>* frames, std::string* why);

// A key's value as compared: numbers written alike ("2.50", "2.5").
std::string vxlDicomKeyValue(const VxlDicomItem* item, std::uint32_t tag, bool number);

#endif
