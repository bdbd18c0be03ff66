// One file looked at: opened without blocking, its data set read up to the
// pixel data, and what every image shares (series, samples, pixel data)
// taken from it before its frames are (slices.cpp, enhanced.cpp).
#include "vxl/import/dicom/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "vxl/import/dicom/tags.h"

namespace {

// Closes a descriptor when the scope ends.
struct Descriptor {
    int fd;
    // Covers each early return of vxlDicomScanFile; the test lets a failed open, with its -1, pass
    // through. Do not copy a Descriptor, or the same number is closed twice.
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// What every image needs besides its frames; false, with the reason, for
// one whose samples cannot be read as grey levels.
bool describe(const VxlDicomDataSet& set, VxlDicomImage* image, std::string* why) {
    const VxlDicomItem& top = set.top;
    // The series attributes are taken before the first check, so a refused image still carries
    // them.
    image->seriesUid = top.text(kSeriesUid);
    image->description = top.text(kDescription);
    image->modality = top.text(kModality);
    // -1 stands for no usable number here, so a Series Number of -1 counts as absent too.
    image->hasSeriesNumber = top.find(kSeriesNumber) != nullptr && top.whole(kSeriesNumber, -1) != -1;
    image->seriesNumber = top.whole(kSeriesNumber, 0);
    image->rows = top.unsignedShort(kRows, 0);
    image->columns = top.unsignedShort(kColumns, 0);
    image->frames = top.whole(kFrames, 1);
    const std::int64_t samplesPerPixel = top.unsignedShort(kSamplesPerPixel, 1);
    const std::string photometric = top.text(kPhotometric);
    // The name is checked as well as the sample count, because a "PALETTE COLOR" image has one
    // sample per pixel and is still no grey image. A missing photometric interpretation is
    // accepted when there is one sample.
    if (samplesPerPixel != 1 || (!photometric.empty() && photometric != "MONOCHROME1" && photometric != "MONOCHROME2")) {
        *why = "is a colour image (" + (photometric.empty() ? std::to_string(samplesPerPixel) + " samples per pixel"
                                                              : photometric) +
               "): only grey images are read";
        return false;
    }
    if (image->rows < 1 || image->columns < 1) {
        *why = "its image has no rows or no columns";
        return false;
    }
    if (image->frames < 1) {
        *why = "its Number of Frames is not a whole number from 1 up";
        return false;
    }
    // Must come before the bit checks: OF samples of 32 bits would pass those and be taken for
    // whole numbers.
    if (set.pixelVR[0] == 'O' && (set.pixelVR[1] == 'F' || set.pixelVR[1] == 'D')) {
        *why = "its samples are floating point numbers, which are not read";
        return false;
    }
    const std::int64_t allocated = top.unsignedShort(kBitsAllocated, 0);
    // Each default builds on the value before it: a file giving only Bits Allocated 16 gets Bits
    // Stored 16 and High Bit 15.
    const std::int64_t stored = top.unsignedShort(kBitsStored, allocated);
    const std::int64_t high = top.unsignedShort(kHighBit, stored - 1);
    if (allocated != 8 && allocated != 16 && allocated != 32) {
        *why = "Bits Allocated " + std::to_string(allocated) + " is not read (8, 16 or 32 are)";
        return false;
    }
    // The stored bits must lie wholly inside the allocated ones. For 12 bits stored in 16, a High
    // Bit from 11 to 15 passes; 10 would leave no room for the lowest bit, and 16 lies outside the
    // sample.
    if (stored < 1 || stored > allocated || high < stored - 1 || high >= allocated) {
        *why = "Bits Stored " + std::to_string(stored) + " and High Bit " + std::to_string(high) +
               " do not fit its Bits Allocated " + std::to_string(allocated);
        return false;
    }
    image->bitsAllocated = static_cast<int>(allocated);
    image->bitsStored = static_cast<int>(stored);
    image->highBit = static_cast<int>(high);
    // Anything but 1, a missing value included, is read as unsigned.
    image->isSigned = top.unsignedShort(kPixelRepresentation, 0) == 1;
    double tilt = 0;
    // Only recorded here; the opening refuses a tilt of more than 0.01 degrees, and a missing one
    // stays 0.
    if (top.numbers(kTilt, 1, &tilt))
        image->tilt = tilt;
    return true;
}

}  // namespace

const char* vxlDicomKeyName(int key) {
    // The names follow the order of VxlDicomVolumeKey, so a new key needs its name at the same
    // place.
    static const char* const names[VXL_VOLUME_KEYS] = {
        "Echo Number",       "Echo Time",      "Temporal Position Identifier", "Temporal Position Index",
        "Diffusion b-value", "Diffusion Gradient Orientation", "Trigger Time", "Acquisition Number",
        "Image Type"};
    return key >= 0 && key < VXL_VOLUME_KEYS ? names[key] : "";
}

std::string vxlDicomKeyValue(const VxlDicomItem* item, std::uint32_t tag, bool number) {
    // A null item is allowed, so callers can pass on the result of a lookup that found nothing.
    if (item == nullptr || item->find(tag) == nullptr)
        return std::string();
    if (!number)
        return item->text(tag);
    // Up to three numbers (a gradient's direction); each written the one way.
    for (std::size_t count = 1; count <= 3; ++count) {
        double v[3];
        // The first count that numbers() accepts is the one written; a value that fits none of the
        // three is compared as its plain text.
        if (item->numbers(tag, count, v)) {
            std::string out;
            for (std::size_t n = 0; n < count; ++n) {
                char text[32];
                // Six significant digits, so "2.50" and "2.5" both become "2.5", and 1000.0004
                // becomes "1000". The test for 0 turns a negative zero into 0, which would
                // otherwise print as "-0" and split equal values.
                std::snprintf(text, sizeof text, "%.6g", v[n] == 0 ? 0.0 : v[n]);
                out += (n > 0 ? "\\" : "") + std::string(text);
            }
            return out;
        }
    }
    return item->text(tag);
}

VxlDicomScanned vxlDicomScanFile(const std::string& path, const std::string& relative) {
    // Kind starts as NotDicom, so a file that cannot be opened returns below without any reason,
    // but with its path set.
    VxlDicomScanned s;
    s.image.path = path;
    s.image.relative = relative;
    // Opened without blocking, then judged by what was opened, so that a
    // FIFO put in place of a file in between cannot stop the scan.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return s;
    VxlDicomDataSet set;
    switch (vxlReadDicomDataSet(file.fd, static_cast<std::int64_t>(st.st_size), &set, &s.why)) {
    case VxlDicomRead::NotDicom: return s;
    case VxlDicomRead::Broken:
        s.kind = VxlDicomScanned::Broken;
        // Whatever was read before the break is kept: the opening uses the series and storage
        // class to judge whether this file may belong to the chosen volume.
        s.seriesUid = set.top.text(kSeriesUid);
        s.storageClass = set.storageClass;
        s.why = "cannot be read as DICOM: " + s.why;
        return s;
    case VxlDicomRead::Read: break;
    }
    if (!set.hasPixelData) {
        s.kind = VxlDicomScanned::NoImage;
        return s;
    }
    s.seriesUid = set.top.text(kSeriesUid);
    // Set ahead of the two steps that can fail, so that each can simply return with its reason; it
    // becomes Image only once the frames are there.
    s.kind = VxlDicomScanned::Refused;
    if (!describe(set, &s.image, &s.why))
        return s;
    const bool enhanced = vxlDicomHasFunctionalGroups(set);
    const bool framed = enhanced ? vxlDicomEnhancedFrames(set, s.image, &s.frames, &s.why)
                                 : vxlDicomClassicFrames(set, s.image, &s.frames, &s.why);
    if (!framed)
        return s;
    // Moved only now, as describe() and the frame readers still needed the elements. What stays in
    // `where` is what locating and reading the samples takes.
    s.image.where = std::move(set);
    s.image.where.top = VxlDicomItem();  // the elements are no longer needed
    s.kind = VxlDicomScanned::Image;
    return s;
}
