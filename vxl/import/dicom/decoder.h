// The isolated GDCM reader: compressed frames decoded by GDCM in processes
// of their own, one per decoding thread, so that GDCM stopping at one of its
// assertions (Debian builds it with them) on a broken frame ends that
// process, not vxl, and the frame is named in the error line. Each process
// is told which fragments of which file to decode, reads them itself, and
// decodes into memory shared with vxl, one frame's worth, so that only a
// few bytes of request and answer pass through its pipes.
#ifndef VXL_VXL_IMPORT_DICOM_DECODER_H
#define VXL_VXL_IMPORT_DICOM_DECODER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/pixels.h"

class VxlDicomDecoders {
public:
    VxlDicomDecoders() = default;
    ~VxlDicomDecoders();
    VxlDicomDecoders(const VxlDicomDecoders&) = delete;
    VxlDicomDecoders& operator=(const VxlDicomDecoders&) = delete;

    // Starts `count` processes for frames of `frameBytes`; false, with the
    // reason, when not even one starts. To be called before any thread of
    // the reader's starts, as a process forked from one thread of several
    // may find a lock held for ever.
    bool start(unsigned count, std::int64_t frameBytes, std::string* why);
    unsigned count() const { return static_cast<unsigned>(processes_.size()); }

    // Decodes the frame of `image` made of `fragments` into `into` (the
    // frame's bytes, host order) on process `which`; false with a one-line
    // reason naming the file.
    bool decode(unsigned which, const VxlDicomImage& image, const VxlDicomFragments& fragments, void* into,
                std::string* why);

private:
    struct Process {
        pid_t pid = -1;
        int requests = -1, answers = -1;
        void* shared = nullptr;  // the decoded frame
        bool dead = false;
    };
    std::vector<Process> processes_;
    std::size_t frameBytes_ = 0;
};

#endif
