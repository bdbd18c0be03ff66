// A classic image: one slice, described by the attributes of the file
// itself (or, for a multi-frame dose grid, one slice per Grid Frame Offset
// Vector entry along the normal).
#include <algorithm>
#include <cmath>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/tags.h"

// Fills one frame record from the file's top-level attributes and appends copies of it to
// `frames`. A single-frame image needs no position or orientation, since the flags record what was
// found. With several frames, both are required, along with one offset per frame. Every false
// return sets `why` and comes before the first append, so `frames` is then unchanged.
bool vxlDicomClassicFrames(const VxlDicomDataSet& set, const VxlDicomImage& image,
                           std::vector<VxlDicomFrame>* frames, std::string* why) {
    const VxlDicomItem& top = set.top;
    VxlDicomFrame f;
    f.hasPosition = top.numbers(kPosition, 3, f.position);
    f.hasOrientation = top.numbers(kOrientation, 6, f.orientation);
    // An empty value is as good as none.
    f.hasSpacing = top.numbers(kPixelSpacing, 2, f.spacing);
    if (!top.text(kPixelSpacing).empty() && !f.hasSpacing) {
        *why = "its Pixel Spacing '" + top.text(kPixelSpacing) + "' is not two numbers";
        return false;
    }
    // Read into a local first, so that a missing, zero or negative thickness leaves the frame's
    // default in place.
    double thickness = 0;
    if (top.numbers(kThickness, 1, &thickness) && thickness > 0)
        f.thickness = thickness;
    if ((!top.text(kSlope).empty() && !top.numbers(kSlope, 1, &f.slope)) ||
        (!top.text(kIntercept).empty() && !top.numbers(kIntercept, 1, &f.intercept))) {
        *why = "its Rescale Slope or Intercept is not a number";
        return false;
    }
    f.rescaleType = top.text(kRescaleType);
    f.localizer = top.text(kImageType).find("LOCALIZER") != std::string::npos;
    // These keys come from the whole file, so all frames of a multi-frame image carry the same
    // ones.
    f.keys[VXL_KEY_ECHO_NUMBER] = vxlDicomKeyValue(&top, kEchoNumbers, true);
    f.keys[VXL_KEY_ECHO_TIME] = vxlDicomKeyValue(&top, kEchoTime, true);
    f.keys[VXL_KEY_TEMPORAL_POSITION] = vxlDicomKeyValue(&top, kTemporalPosition, true);
    f.keys[VXL_KEY_B_VALUE] = vxlDicomKeyValue(&top, kBValue, true);
    f.keys[VXL_KEY_GRADIENT] = vxlDicomKeyValue(&top, kGradient, true);
    f.keys[VXL_KEY_TRIGGER_TIME] = vxlDicomKeyValue(&top, kTriggerTime, true);
    f.keys[VXL_KEY_ACQUISITION] = vxlDicomKeyValue(&top, kAcquisitionNumber, true);
    f.keys[VXL_KEY_IMAGE_TYPE] = vxlDicomKeyValue(&top, kImageType, false);
    if (image.frames == 1) {
        frames->push_back(f);
        return true;
    }
    // Several frames without functional groups: only a grid of offsets
    // along the normal says where each lies.
    const VxlDicomElement* offsets = top.find(kFrameOffsets);
    // The cap bounds the allocation at 1,048,576 offsets. A count of 2,000,000 gives a shorter
    // vector, and the size comparison below then rejects the image.
    std::vector<double> along(static_cast<std::size_t>(std::min<std::int64_t>(image.frames, 1 << 20)));
    if (offsets == nullptr || !f.hasPosition || !f.hasOrientation ||
        static_cast<std::int64_t>(along.size()) != image.frames || !top.numbers(kFrameOffsets, along.size(), along.data())) {
        *why = "a multi-frame image that does not say where each of its " + std::to_string(image.frames) +
               " frames lies";
        return false;
    }
    const double* o = f.orientation;
    // Row direction cross column direction: (1,0,0) and (0,1,0) give (0,0,1).
    double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // Written as a negation so that a NaN length is refused too.
    if (!(length > 0)) {
        *why = "its Image Orientation (Patient) has no normal";
        return false;
    }
    // The loop overwrites f.position, so the start is kept apart. From z = 10 along +z, offsets 0,
    // 3, 6 give 10, 13, 16; adding to the running position would give 19 last.
    const double first[3] = {f.position[0], f.position[1], f.position[2]};
    for (std::int64_t m = 0; m < image.frames; ++m) {
        f.index = m;
        for (int n = 0; n < 3; ++n)
            f.position[n] = first[n] + along[static_cast<std::size_t>(m)] * normal[n] / length;
        frames->push_back(f);
    }
    return true;
}
