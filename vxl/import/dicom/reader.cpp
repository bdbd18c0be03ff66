/*
 * Turns slice k of a volume into samples in memory. The slice list names an image and a frame in
 * it; decode opens that file, reads the samples raw or has a GDCM process decode them, puts their
 * bits right and, where slices have their own rescaling, makes doubles of them. readSlice goes
 * through a read-ahead queue whose threads call decode, while readSliceOn calls decode directly.
 * startDecoders has to come before the first slice, since the number of read-ahead threads follows
 * the decoders it started.
 */
#include "vxl/import/dicom/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "vxl/import/dicom/codestream.h"
#include "vxl/import/resample.h"
#include "vxl/import/stream.h"

namespace {

// Slices held ahead of the reader, in all: a few MiB, whatever the thread count.
constexpr std::size_t kAheadBudget = std::size_t{24} << 20;

// Any width other than 8 or 16 bits is taken as 32.
VxlSampleType storedType(const VxlDicomImage& image) {
    switch (image.bitsAllocated) {
    case 8: return image.isSigned ? VxlSampleType::S8 : VxlSampleType::U8;
    case 16: return image.isSigned ? VxlSampleType::S16 : VxlSampleType::U16;
    default: return image.isSigned ? VxlSampleType::S32 : VxlSampleType::U32;
    }
}

// Closes the file on every way out of decode, the early returns included; a negative fd, from a
// failed open, is left alone.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

VxlDicomReader::VxlDicomReader(const VxlSourceInfo& info, std::vector<VxlDicomImage> images,
                               std::vector<VxlDicomSlice> slices, bool rescaleEach, unsigned threads)
    : images_(std::move(images)), slices_(std::move(slices)), rescaleEach_(rescaleEach), threads_(threads) {
    info_ = info;
    // The first image speaks for all: one stored type and one byte count serve every slice, so the
    // list must not be empty and its images must agree in width and sign.
    storedType_ = storedType(images_[0]);
    samplesPerSlice_ = info.size[0] * info.size[1];
    storedBytes_ = samplesPerSlice_ * vxlSampleBytes(storedType_);
    if (rescaleEach_)
        stored_.resize(threads_);
}

bool VxlDicomReader::startDecoders(std::string* reason) {
    const bool compressed = std::any_of(images_.begin(), images_.end(),
                                        [](const VxlDicomImage& i) { return i.encapsulated(); });
    // One process a thread, as many as there are slices to share out.
    const unsigned processes = static_cast<unsigned>(std::min<std::int64_t>(threads_, info_.size[2]));
    return !compressed || decoders_.start(processes, storedBytes_, reason);
}

unsigned VxlDicomReader::readers() const {
    // As many as the GDCM processes that serve them, where there are any.
    return decoders_.count() > 0 ? std::min(threads_, decoders_.count()) : threads_;
}

bool VxlDicomReader::readSlice(std::int64_t k, void* samples, std::string* reason) {
    // Built at the first call and not in the constructor, because readers() gives its final count
    // only once the decoders have been started.
    if (!ahead_) {
        const std::size_t bytes = static_cast<std::size_t>(samplesPerSlice_ * vxlSampleBytes(info_.type));
        ahead_ = std::make_unique<VxlSlicesAhead>(
            info_.size[2], bytes, readers(), kAheadBudget,
            [this](unsigned worker, std::int64_t slice, void* into, std::string* why) {
                return decode(worker, slice, into, why);
            });
    }
    return ahead_->read(k, samples, reason);
}

bool VxlDicomReader::decode(unsigned worker, std::int64_t k, void* into, std::string* reason) {
    const VxlDicomSlice& slice = slices_[static_cast<std::size_t>(k)];
    const VxlDicomImage& image = images_[static_cast<std::size_t>(slice.image)];
    void* raw = into;
    if (rescaleEach_) {
        // Each worker fills a buffer of its own, so no lock is needed as long as two calls at the
        // same time never share a worker number. The number must be below threads_.
        std::vector<unsigned char>& own = stored_[worker];
        own.resize(static_cast<std::size_t>(storedBytes_));
        raw = own.data();
    }
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe. The check below is
    // made on the open descriptor, so it speaks of the very file that is read.
    Descriptor file{::open(image.bytesPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = vxlReason(image.path, "can no longer be read as the regular file it was");
        return false;
    }
    std::string why;
    if (image.encapsulated()) {
        // The frame's own header first: GDCM sees only a frame that is the slice.
        if (!vxlDicomCheckCodestream(file.fd, image, slice.fragments, &why)) {
            *reason = vxlReason(image.path, why);
            return false;
        }
        if (!decoders_.decode(worker, image, slice.fragments, raw, reason))
            return false;
    } else {
        const bool read = image.mosaic.across > 0 ? vxlDicomReadTile(file.fd, image, slice.index, raw, &why)
                                                  : vxlDicomReadFrame(file.fd, image, slice.index, raw, &why);
        if (!read) {
            *reason = vxlReason(image.path, why);
            return false;
        }
    }
    // This has to precede the rescaling, which takes whole values: a signed 12-bit sample 0x0FFF
    // must first become -1 for slope 2 and intercept 10 to give 8.
    vxlDicomFixSamples(raw, samplesPerSlice_, vxlDicomSampleForm(image, image.encapsulated()));
    if (rescaleEach_)
        vxlToValues(raw, storedType_, samplesPerSlice_, slice.slope, slice.intercept, static_cast<double*>(into));
    return true;
}
