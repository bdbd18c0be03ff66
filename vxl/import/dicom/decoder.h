// The isolated GDCM reader: compressed frames decoded by GDCM in processes
// of their own, one per decoding thread, so that GDCM stopping at one of its
// assertions (Debian builds it with them) on a broken frame ends that
// process, not vxl, and the frame is named in the error line. Each process
// is told which fragments of which file to decode, reads them itself, and
// decodes into memory shared with vxl, one frame's worth, so that only a
// few bytes of request and answer pass through its pipes.
//
// No process may hold the import: each frame has a time limit, after which
// its process is ended and named; a process that dies is told apart as
// having died of the frame (a fault it raised itself, which it reports) or
// of a signal sent to it from outside; and every process is killed and
// reaped when the decoders go.
#ifndef VXL_VXL_IMPORT_DICOM_DECODER_H
#define VXL_VXL_IMPORT_DICOM_DECODER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/pixels.h"
#include "vxl/import/libraries.h"

class VxlDicomDecoders {
public:
    VxlDicomDecoders() = default;
    ~VxlDicomDecoders();
    VxlDicomDecoders(const VxlDicomDecoders&) = delete;
    VxlDicomDecoders& operator=(const VxlDicomDecoders&) = delete;

    // Starts `count` processes for frames of `frameBytes`; false, with the
    // reason, when not even one starts. To be called before any thread of
    // the reader's starts, as a process forked from one thread of several
    // may find a lock held for ever. The processes decode with GDCM's
    // module, or with `decoder` when one is given (for tests).
    bool start(unsigned count, std::int64_t frameBytes, std::string* why, VxlDicomFrameDecoder decoder = nullptr);
    unsigned count() const { return static_cast<unsigned>(processes_.size()); }

    // The time a process has for one frame: `base`, and `perMiB` more for
    // each MiB of the frame (by default a minute and ten seconds a MiB,
    // which only a process that is stopped or stuck runs past).
    void setTimeLimit(std::chrono::milliseconds base, std::chrono::milliseconds perMiB);
    std::chrono::milliseconds timeLimit() const;

    // The process of decoder `which`, -1 when it is gone (for tests).
    pid_t pid(unsigned which) const;

    // Decodes the frame of `image` made of `fragments` into `into` (the
    // frame's bytes, host order) on process `which`; false with a one-line
    // reason naming the file.
    bool decode(unsigned which, const VxlDicomImage& image, const VxlDicomFragments& fragments, void* into,
                std::string* why);

private:
    struct Process {
        pid_t pid = -1;
        int socket = -1;
        void* shared = nullptr;  // the decoded frame
        bool dead = false;       // it answers no more (and, with pid -1, is reaped)
        std::string why;         // why it answers no more
    };
    // Ends `p` (killed when it ran past its time), reaps it, and says in
    // `p.why` what became of it. `fatal` is the signal it reported dying
    // of (0: none), `sender` who sent it, `own` whether it raised it itself.
    void end(Process& p, bool timedOut, int fatal, int sender, bool own);

    std::vector<Process> processes_;
    std::size_t frameBytes_ = 0;
    std::chrono::milliseconds base_{60000}, perMiB_{10000};
};

#endif
