// The source of one DICOM volume: its frames, from whatever files hold them,
// decoded ahead on threads (ahead.h), uncompressed ones read straight into
// place, compressed ones checked against their own headers (codestream.h)
// and decoded by the isolated GDCM reader (decoder.h).
#ifndef VXL_VXL_IMPORT_DICOM_READER_H
#define VXL_VXL_IMPORT_DICOM_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxl/import/dicom/ahead.h"
#include "vxl/import/dicom/decoder.h"
#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/pixels.h"
#include "vxl/import/source.h"

// Slice k of the volume.
struct VxlDicomSlice {
    std::int32_t image = 0;  // among the reader's images
    std::int64_t index = 0;  // the frame within its file
    double slope = 1, intercept = 0;
    VxlDicomFragments fragments;  // a compressed frame's
};

class VxlDicomReader : public VxlSource {
public:
    // `info` as the volume's checks made it; with `rescaleEach`, the
    // slices' own rescaling is applied here and info.type is F64.
    VxlDicomReader(const VxlSourceInfo& info, std::vector<VxlDicomImage> images, std::vector<VxlDicomSlice> slices,
                   bool rescaleEach, unsigned threads);

    // Starts the GDCM processes where a slice is compressed; false with a reason.
    bool startDecoders(std::string* reason);

    bool readSlice(std::int64_t k, void* samples, std::string* reason) override;
    bool randomAccess() const override { return true; }
    unsigned readers() const override;
    bool readSliceOn(unsigned reader, std::int64_t k, void* samples, std::string* reason) override {
        return decode(reader, k, samples, reason);
    }

private:
    bool decode(unsigned worker, std::int64_t k, void* into, std::string* reason);

    std::vector<VxlDicomImage> images_;
    std::vector<VxlDicomSlice> slices_;
    bool rescaleEach_;
    unsigned threads_;
    VxlSampleType storedType_;
    std::int64_t samplesPerSlice_ = 0, storedBytes_ = 0;
    std::vector<std::vector<unsigned char>> stored_;  // each worker's, when rescaling here
    VxlDicomDecoders decoders_;
    std::unique_ptr<VxlSlicesAhead> ahead_;
};

#endif
