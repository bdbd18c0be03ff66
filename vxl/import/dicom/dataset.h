// One DICOM file's data set as far as its pixel data: the elements with
// their short values, sequences as items of elements, and where the pixel
// data lies. The pixel data themselves are never read here, and a long
// value is passed over rather than read, so that looking at a file costs
// its header whatever it claims to hold.
#ifndef VXL_VXL_IMPORT_DICOM_DATASET_H
#define VXL_VXL_IMPORT_DICOM_DATASET_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr std::uint32_t vxlDicomTag(std::uint16_t group, std::uint16_t element) {
    return static_cast<std::uint32_t>(group) << 16 | element;
}

// A value's length when the file leaves it open (a sequence, an item, or
// encapsulated pixel data, ended by a delimiter instead).
constexpr std::int64_t VXL_DICOM_UNDEFINED = -1;

struct VxlDicomItem;
struct VxlDicomInflatePoint;

struct VxlDicomElement {
    std::uint32_t tag = 0;
    char vr[3] = "";          // as the file says; empty where it does not (implicit VR)
    bool bigEndian = false;   // the byte order of its binary value
    std::int64_t offset = 0;  // of the value, in the data set's bytes
    std::int64_t length = 0;  // of the value, or VXL_DICOM_UNDEFINED
    bool kept = false;        // whether `value` holds the value (short ones only)
    std::string value;
    std::vector<VxlDicomItem> items;  // a sequence's
};

struct VxlDicomItem {
    std::vector<VxlDicomElement> elements;  // in the file's order

    const VxlDicomElement* find(std::uint32_t tag) const;
    // A sequence's first item; null when there is none.
    const VxlDicomItem* first(std::uint32_t sequence) const;
    // A string value without its padding; empty when absent.
    std::string text(std::uint32_t tag) const;
    // The `count` numbers of a value: decimal strings ("1\0\0") or binary
    // (US, SS, UL, SL, FL, FD). False unless there are exactly `count`.
    bool numbers(std::uint32_t tag, std::size_t count, double* out) const;
    // One whole number (IS, or a binary integer); `fallback` when absent
    // or not a whole number.
    std::int64_t whole(std::uint32_t tag, std::int64_t fallback) const;
    // A US value, for tags that are US whatever the file says of them
    // (implicit VR says nothing); `fallback` when absent.
    std::int64_t unsignedShort(std::uint32_t tag, std::int64_t fallback) const;
};

struct VxlDicomDataSet {
    std::string transferSyntax;  // the UID; implicit VR little endian when the file has no meta group
    std::string storageClass;    // Media Storage SOP Class UID
    bool explicitVR = true, bigEndian = false;
    bool deflated = false;  // the data set is one deflate stream (offsets count its inflated bytes)
    std::int64_t dataSetStart = 0;  // the file offset where the data set (or its deflate stream) begins
    VxlDicomItem top;               // the elements before the pixel data
    bool hasPixelData = false;
    char pixelVR[3] = "";
    std::int64_t pixelOffset = 0;  // of the pixel data's value
    std::int64_t pixelLength = 0;  // VXL_DICOM_UNDEFINED: encapsulated, fragment items follow
    std::int64_t fileSize = 0;
    // A deflated data set's inflater as it was at the pixel data (some
    // 50 KiB), so that each file is inflated once; null when there is none.
    std::shared_ptr<const VxlDicomInflatePoint> inflatedToPixels;
};

enum class VxlDicomRead {
    Read,      // a DICOM data set
    NotDicom,  // not a DICOM file at all
    Broken,    // a DICOM file that cannot be read: `why` says where it goes wrong
};

// Reads the data set of the open file `fd` of `fileSize` bytes up to its
// pixel data. `why` is filled for Broken.
VxlDicomRead vxlReadDicomDataSet(int fd, std::int64_t fileSize, VxlDicomDataSet* out, std::string* why);

// Reads `length` bytes at `offset` of the data set (inflating a deflated one
// from its pixel data on); false with a reason when the file ends first.
bool vxlReadDicomBytes(int fd, const VxlDicomDataSet& set, std::int64_t offset, std::int64_t length, void* into,
                       std::string* why);

#endif
