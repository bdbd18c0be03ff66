// vxlOpenDicom: SOURCE searched (tree.h), every file in it looked at on
// threads (frames.h), the frames sorted into volumes (series.h), the one
// chosen checked as a whole, and its reader made (reader.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "vxl/import/dicom/reader.h"
#include "vxl/import/dicom/series.h"
#include "vxl/import/dicom/tree.h"
#include "vxl/import/stream.h"
#include "vxl/workers.h"

namespace {

// Names in one note line at most; the rest are counted.
constexpr std::size_t kNamed = 8;

unsigned threadsFor(int threads) {
    if (threads > 0)
        return static_cast<unsigned>(threads);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// One line naming what the search passed over.
std::string passedOverNote(const VxlDicomScan& scan) {
    const std::vector<VxlDicomTree::PassedOver>& passed = scan.tree.passedOver;
    std::string line = "note: passed over " + std::to_string(passed.size()) +
                       (passed.size() == 1 ? " entry" : " entries") + " that " +
                       (passed.size() == 1 ? "is" : "are") + " no regular file:";
    for (std::size_t n = 0; n < passed.size() && n < kNamed; ++n)
        line += std::string(n > 0 ? "," : "") + " '" + passed[n].relative + "' (" + passed[n].why + ")";
    if (passed.size() > kNamed)
        line += ", and " + std::to_string(passed.size() - kNamed) + " more";
    return vxlReason(scan.source, line);
}

std::string setAsideNote(const VxlDicomScan& scan, const VxlDicomSetAside& aside) {
    const VxlDicomFrame& f = scan.frames[static_cast<std::size_t>(aside.frame)];
    const VxlDicomImage& image = scan.files[static_cast<std::size_t>(f.image)].image;
    return vxlReason(image.path, "warning: " + (image.frames > 1 ? "frame " + std::to_string(f.index + 1) + " " : "") +
                                     "set aside from its series: " + aside.why);
}

bool close(double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b)); }

// Whether a file that could not be read may hold slices of the series of
// `head`: its series is that one, or unknown while its kind (the Media
// Storage SOP Class of its meta group) is that of `head` or unknown too.
bool mayBeOfIt(const VxlDicomScanned& f, const VxlDicomImage& head) {
    if (f.kind != VxlDicomScanned::Broken)
        return false;
    if (!f.seriesUid.empty())
        return f.seriesUid == head.seriesUid;
    return f.storageClass.empty() || f.storageClass == head.where.storageClass;
}

class Opening {
public:
    Opening(const VxlDicomScan& scan, const VxlDicomVolume& v, unsigned threads, std::string* reason)
        : scan_(scan), v_(v), threads_(threads), reason_(reason) {}

    std::unique_ptr<VxlSource> open();

private:
    std::nullptr_t bad(const std::string& path, const std::string& what) {
        *reason_ = vxlReason(path, what);
        return nullptr;
    }
    const VxlDicomFrame& frame(std::size_t k) const {
        return scan_.frames[static_cast<std::size_t>(v_.frames[k])];
    }
    const VxlDicomImage& imageOf(std::size_t k) const {
        return scan_.files[static_cast<std::size_t>(frame(k).image)].image;
    }

    const VxlDicomScan& scan_;
    const VxlDicomVolume& v_;
    unsigned threads_;
    std::string* reason_;
};

std::unique_ptr<VxlSource> Opening::open() {
    const VxlDicomImage& head = imageOf(0);
    const VxlDicomFrame& first = frame(0);
    const std::string& uid = head.seriesUid;
    // A file of the series that could not be read, or one that cannot be
    // told to be of another series or of another kind, leaves the volume
    // incomplete.
    for (const VxlDicomScanned& f : scan_.files)
        if (mayBeOfIt(f, head) || (f.kind == VxlDicomScanned::Refused && f.seriesUid == uid))
            return bad(f.image.path, f.why);
    if (!v_.problem.empty()) {
        *reason_ = v_.problem;
        return nullptr;
    }
    if (v_.frames.size() == 1 && !v_.setAside.empty())
        return bad(head.path, "the only slice of its series left: " + std::to_string(v_.setAside.size()) +
                                  (v_.setAside.size() == 1 ? " is" : " are") + " set aside (the first: " +
                                  v_.setAside.front().why + "); nothing written");

    VxlSourceInfo info;
    info.oriented = true;
    for (int n = 0; n < 3; ++n) {
        info.direction[0][n] = v_.orientation[n];
        info.direction[1][n] = v_.orientation[3 + n];
        info.direction[2][n] = v_.normal[n];
    }
    info.isCT = head.modality == "CT";
    if (vxlIsGeometryToken(head.modality))
        info.geometry.modality = head.modality;
    if (first.hasPosition) {
        info.geometry.hasOrigin = true;
        for (int n = 0; n < 3; ++n)
            info.geometry.origin[n] = first.position[n];
    }
    info.size[0] = head.columns;
    info.size[1] = head.rows;
    info.size[2] = static_cast<std::int64_t>(v_.frames.size());
    info.spacing[0] = first.hasSpacing ? first.spacing[1] : 1;  // between columns
    info.spacing[1] = first.hasSpacing ? first.spacing[0] : 1;  // between rows
    if (!(info.spacing[0] > 0) || !(info.spacing[1] > 0))
        return bad(head.path, "its Pixel Spacing is not two positive numbers");

    // What every slice must share with the first; its own images once each.
    std::vector<VxlDicomImage> images;
    std::vector<std::int32_t> imageOfFile(scan_.files.size(), -1);
    std::vector<VxlDicomSlice> slices(v_.frames.size());
    bool rescaleEach = false;
    // A CT image's rescaled values are Hounsfield units unless it names
    // another unit.
    bool hounsfield = info.isCT;
    for (std::size_t k = 0; k < v_.frames.size(); ++k) {
        const VxlDicomFrame& f = frame(k);
        const VxlDicomImage& image = imageOf(k);
        if (image.columns != head.columns || image.rows != head.rows)
            return bad(image.path, "a slice of " + std::to_string(image.columns) + " x " + std::to_string(image.rows) +
                                       " in a series of " + std::to_string(head.columns) + " x " +
                                       std::to_string(head.rows));
        if (image.bitsAllocated != head.bitsAllocated || image.isSigned != head.isSigned)
            return bad(image.path, "its samples are not of the kind of the series' other slices");
        const double spacing[2] = {f.hasSpacing ? f.spacing[0] : 1, f.hasSpacing ? f.spacing[1] : 1};
        if (!close(spacing[0], info.spacing[1]) || !close(spacing[1], info.spacing[0]))
            return bad(image.path, "its Pixel Spacing differs from the series' other slices");
        if (!std::isfinite(f.slope) || f.slope == 0 || !std::isfinite(f.intercept))
            return bad(image.path, "its Rescale Slope or Intercept is not a usable number");
        rescaleEach = rescaleEach || f.slope != first.slope || f.intercept != first.intercept;
        hounsfield = hounsfield && (f.rescaleType.empty() || f.rescaleType == "HU");
        std::int32_t& own = imageOfFile[static_cast<std::size_t>(f.image)];
        if (own < 0) {
            std::string why;
            if (!image.encapsulated() && !vxlDicomPixelDataWhole(image, &why))
                return bad(image.path, why);
            own = static_cast<std::int32_t>(images.size());
            images.push_back(image);
            info.inputFiles.push_back(image.path);
        }
        slices[k] = VxlDicomSlice{own, f.index, f.slope, f.intercept, {}};
    }
    // The fragments of each compressed frame, from the items' headers.
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!images[i].encapsulated())
            continue;
        const int fd = ::open(images[i].path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        std::vector<VxlDicomFragments> frames;
        std::string why = "cannot be opened";
        const bool listed = fd >= 0 && vxlDicomFrameFragments(fd, images[i], &frames, &why);
        if (fd >= 0)
            ::close(fd);
        if (!listed)
            return bad(images[i].path, why);
        for (VxlDicomSlice& s : slices)
            if (s.image == static_cast<std::int32_t>(i))
                s.fragments = frames[static_cast<std::size_t>(s.index)];
    }
    if (hounsfield)
        info.geometry.unit = "HU";
    switch (head.bitsAllocated) {
    case 8: info.type = head.isSigned ? VxlSampleType::S8 : VxlSampleType::U8; break;
    case 16: info.type = head.isSigned ? VxlSampleType::S16 : VxlSampleType::U16; break;
    default: info.type = head.isSigned ? VxlSampleType::S32 : VxlSampleType::U32; break;
    }
    if (rescaleEach) {
        info.type = VxlSampleType::F64;  // each slice rescaled as it is read
    } else {
        info.slope = first.slope;
        info.intercept = first.intercept;
    }

    // Positions along the normal, unless the gantry was tilted: then the
    // slices are stacked along the line from the first position to the
    // last, and each stands that far along it.
    std::vector<double> along = v_.along;
    if (along.size() > 1) {
        const double* a = frame(0).position;
        const double* b = frame(along.size() - 1).position;
        const double length = along.back() - along.front();
        double off = 0, stacked[3];
        for (int n = 0; n < 3; ++n) {
            stacked[n] = b[n] - a[n];
            const double d = stacked[n] - length * v_.normal[n];
            off += d * d;
        }
        // More than about half a degree off the normal (the import's own
        // tolerance for axes at right angles).
        if (std::sqrt(off) > 0.01 * length) {
            const double distance = std::sqrt(stacked[0] * stacked[0] + stacked[1] * stacked[1] + stacked[2] * stacked[2]);
            for (int n = 0; n < 3; ++n)
                info.direction[2][n] = stacked[n] / distance;
            // Along the stack, each slice is 1 / cos(tilt) as far as along the normal.
            const double stretch = distance / length;
            for (double& p : along)
                p *= stretch;
        }
        std::vector<double> gaps;
        for (std::size_t n = 1; n < along.size(); ++n)
            gaps.push_back(along[n] - along[n - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        info.spacing[2] = gaps[gaps.size() / 2];
        info.slicePositions = along;
    } else {
        info.spacing[2] = first.thickness > 0 ? first.thickness : 1;
    }

    // What was passed over and set aside, named.
    if (!scan_.tree.passedOver.empty())
        info.notes.push_back(passedOverNote(scan_));
    for (std::size_t n = 0; n < v_.setAside.size() && n < kNamed; ++n)
        info.notes.push_back(setAsideNote(scan_, v_.setAside[n]));
    if (v_.setAside.size() > kNamed)
        info.notes.push_back(vxlReason(scan_.source, "warning: and " + std::to_string(v_.setAside.size() - kNamed) +
                                                         " more slices set aside from the series"));
    for (const VxlDicomScanned& f : scan_.files)
        if (f.kind == VxlDicomScanned::Broken)
            info.notes.push_back(vxlReason(f.image.path, "note: passed over, of another series or kind: " + f.why));

    std::int64_t sliceBytes = 0, volumeBytes = 0;
    if (!vxlVolumeBytes(info, head.path, &sliceBytes, &volumeBytes, reason_))
        return nullptr;
    auto reader = std::make_unique<VxlDicomReader>(info, std::move(images), std::move(slices), rescaleEach, threads_);
    if (!reader->startDecoders(reason_)) {
        *reason_ = vxlReason(head.path, *reason_);
        return nullptr;
    }
    return reader;
}

}  // namespace

std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int series, std::string* reason) {
    return vxlOpenDicom(folder, series, 0, reason);
}

std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int series, int threads, std::string* reason) {
    const unsigned workers = threadsFor(threads);
    VxlDicomScan scan;
    scan.source = folder;
    if (!vxlDicomFindFiles(folder, &scan.tree, reason))
        return nullptr;
    const std::int64_t count = static_cast<std::int64_t>(scan.tree.files.size());
    scan.files.resize(scan.tree.files.size());
    // Each file looked at on its own, on as many threads as asked; they are
    // all ended before the reader may start its decoding processes.
    vxlShareOut(count, workers, [&](std::int64_t n) {
        const std::string& relative = scan.tree.files[static_cast<std::size_t>(n)];
        scan.files[static_cast<std::size_t>(n)] = vxlDicomScanFile(vxlDicomJoin(folder, relative), relative);
    });
    for (std::size_t n = 0; n < scan.files.size(); ++n) {
        if (scan.files[n].kind != VxlDicomScanned::Image)
            continue;
        for (VxlDicomFrame& f : scan.files[n].frames) {
            f.image = static_cast<std::int32_t>(n);
            scan.frames.push_back(std::move(f));
        }
        scan.files[n].frames = std::vector<VxlDicomFrame>();
    }
    std::vector<VxlDicomVolume> volumes;
    if (!vxlDicomVolumes(scan, &volumes, reason))
        return nullptr;
    if (series == 0 && volumes.size() > 1) {
        // On the one line of the failure, as every failure is.
        std::string list = "holds " + std::to_string(volumes.size()) + " series; choose one by its place with --series N:";
        for (std::size_t n = 0; n < volumes.size(); ++n)
            list += (n == 0 ? " " : "; ") + vxlDicomListLine(n + 1, volumes[n], scan);
        *reason = vxlReason(folder, list);
        return nullptr;
    }
    if (series < 0 || static_cast<std::size_t>(series) > volumes.size()) {
        *reason = vxlReason(folder, "there is no series " + std::to_string(series) + " (it holds " +
                                        std::to_string(volumes.size()) + ")");
        return nullptr;
    }
    const VxlDicomVolume& chosen = volumes[series == 0 ? 0 : static_cast<std::size_t>(series - 1)];
    return Opening(scan, chosen, workers, reason).open();
}
