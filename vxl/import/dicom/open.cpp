// vxlOpenDicom: SOURCE searched (tree.h), every file in it looked at on
// threads (frames.h), the frames sorted into volumes (series.h), the one
// chosen checked as a whole, and its reader made (reader.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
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
    // Zero or less means as many as the machine has cores; hardware_concurrency() may itself
    // answer 0 when it cannot tell, hence the floor of 1.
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
    // With 11 entries passed over, 8 are named and the line ends ", and 3 more".
    if (passed.size() > kNamed)
        line += ", and " + std::to_string(passed.size() - kNamed) + " more";
    return vxlReason(scan.source, line);
}

// One line naming the files reached twice, each beside the one kept.
std::string twiceNote(const VxlDicomScan& scan) {
    const std::vector<VxlDicomTree::Twice>& twice = scan.tree.twice;
    std::string line = "note: " + std::to_string(twice.size()) + (twice.size() == 1 ? " file" : " files") +
                       " reached twice, counted once:";
    for (std::size_t n = 0; n < twice.size() && n < kNamed; ++n)
        line += std::string(n > 0 ? "," : "") + " '" + vxlPrintable(vxlDicomJoin(scan.source, twice[n].relative)) +
                "' (" + twice[n].why + " '" + vxlPrintable(vxlDicomJoin(scan.source, twice[n].first)) + "')";
    if (twice.size() > kNamed)
        line += ", and " + std::to_string(twice.size() - kNamed) + " more";
    return vxlReason(scan.source, line);
}

std::string setAsideNote(const VxlDicomScan& scan, const VxlDicomSetAside& aside) {
    // Two steps of indexes: the set-aside entry gives a place in scan.frames, and that frame gives
    // its file's place in scan.files. Frames count from 0 inside and from 1 in messages, and are
    // numbered only for files with several.
    const VxlDicomFrame& f = scan.frames[static_cast<std::size_t>(aside.frame)];
    const VxlDicomImage& image = scan.files[static_cast<std::size_t>(f.image)].image;
    return vxlReason(image.path, "warning: " + (image.frames > 1 ? "frame " + std::to_string(f.index + 1) + " " : "") +
                                     "set aside from its series: " + aside.why);
}

// The tolerance is relative, one part in ten thousand of the larger value: 0.5 and 0.50004 agree,
// 0.5 and 0.5001 do not. A NaN agrees with nothing, so such a spacing is refused as differing.
bool close(double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b)); }

// Whether a file that could not be read may hold slices of the series of
// `head`: its series is that one, or unknown while its kind (the Media
// Storage SOP Class of its meta group) is that of `head` or unknown too.
bool mayBeOfIt(const VxlDicomScanned& f, const VxlDicomImage& head) {
    if (f.kind != VxlDicomScanned::Broken)
        return false;
    // A known series decides alone; the storage class is consulted only when the file broke before
    // its series could be read.
    if (!f.seriesUid.empty())
        return f.seriesUid == head.seriesUid;
    return f.storageClass.empty() || f.storageClass == head.where.storageClass;
}

class Opening {
public:
    // With `treeNotes`, the notes of the whole tree go with the volume's own.
    Opening(const VxlDicomScan& scan, const VxlDicomVolume& v, unsigned threads, std::string* reason,
            bool treeNotes)
        : scan_(scan), v_(v), threads_(threads), reason_(reason), treeNotes_(treeNotes) {}

    std::unique_ptr<VxlSource> open();

private:
    // Returns nullptr_t, so that a failing check can write "return bad(...)" in a function that
    // returns a unique_ptr.
    std::nullptr_t bad(const std::string& path, const std::string& what) {
        *reason_ = vxlReason(path, what);
        return nullptr;
    }
    // `k` is a slice's place in the volume; v_.frames turns it into a place in scan_.frames, and
    // imageOf() goes one step further to the file.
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
    bool treeNotes_;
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
    info.size[0] = head.sliceColumns();
    info.size[1] = head.sliceRows();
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
        if (image.sliceColumns() != head.sliceColumns() || image.sliceRows() != head.sliceRows())
            return bad(image.path, "a slice of " + std::to_string(image.sliceColumns()) + " x " +
                                       std::to_string(image.sliceRows()) + " in a series of " +
                                       std::to_string(head.sliceColumns()) + " x " + std::to_string(head.sliceRows()));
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
        const int fd = ::open(images[i].bytesPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        std::vector<VxlDicomFragments> frames;
        std::string why = "cannot be opened";
        const bool listed = fd >= 0 && vxlDicomFrameFragments(fd, images[i], &frames, &why);
        if (fd >= 0)
            ::close(fd);
        if (!listed)
            return bad(images[i].path, why);
        for (VxlDicomSlice& s : slices) {
            if (s.image != static_cast<std::int32_t>(i))
                continue;
            if (s.index < 0 || static_cast<std::size_t>(s.index) >= frames.size())
                return bad(images[i].path, "its compressed pixel data hold fewer frames than it says");
            s.fragments = frames[static_cast<std::size_t>(s.index)];
        }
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
    if (treeNotes_ && !scan_.tree.passedOver.empty())
        info.notes.push_back(passedOverNote(scan_));
    if (treeNotes_ && !scan_.tree.twice.empty())
        info.notes.push_back(twiceNote(scan_));
    for (std::size_t n = 0; n < v_.setAside.size() && n < kNamed; ++n)
        info.notes.push_back(setAsideNote(scan_, v_.setAside[n]));
    if (v_.setAside.size() > kNamed)
        info.notes.push_back(vxlReason(scan_.source, "warning: and " + std::to_string(v_.setAside.size() - kNamed) +
                                                         " more slices set aside from the series"));
    for (const VxlDicomScanned& f : scan_.files)
        if (treeNotes_ && f.kind == VxlDicomScanned::Broken)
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
    // A thread count of 0 leaves the choice to threadsFor().
    return vxlOpenDicom(folder, series, 0, reason);
}

namespace {

// SOURCE searched and every file in it looked at, on `workers` threads;
// false with a reason when SOURCE cannot be searched or holds no volume.
bool scanTree(const std::string& folder, unsigned workers, VxlDicomScan* scan,
              std::vector<VxlDicomVolume>* volumes, std::string* reason) {
    scan->source = folder;
    if (!vxlDicomFindFiles(folder, &scan->tree, reason))
        return false;
    const std::int64_t count = static_cast<std::int64_t>(scan->tree.files.size());
    scan->files.resize(scan->tree.files.size());
    // Each file looked at on its own, on as many threads as asked; they are
    // all ended before the reader may start its decoding processes.
    vxlShareOut(count, workers, [&](std::int64_t n) {
        const std::string& relative = scan->tree.files[static_cast<std::size_t>(n)];
        VxlDicomScanned& f = scan->files[static_cast<std::size_t>(n)];
        f = vxlDicomScanFile(vxlDicomJoin(folder, relative), relative);
        if (f.kind != VxlDicomScanned::Image)
            f.image.inflated.reset();  // only an image's copy is read again
    });
    // Two files of one SOP Instance UID are one image, whatever their names.
    std::map<std::string, std::size_t> instances;
    for (std::size_t n = 0; n < scan->files.size(); ++n) {
        VxlDicomScanned& f = scan->files[n];
        if (f.kind != VxlDicomScanned::Image || f.image.sopUid.empty())
            continue;
        const auto first = instances.emplace(f.image.sopUid, n);
        if (!first.second) {
            scan->tree.twice.push_back(
                {f.image.relative, scan->files[first.first->second].image.relative, "the same SOP Instance UID as"});
            f = VxlDicomScanned();
        }
    }
    std::stable_sort(scan->tree.twice.begin(), scan->tree.twice.end(),
                     [](const VxlDicomTree::Twice& a, const VxlDicomTree::Twice& b) { return a.relative < b.relative; });
    for (std::size_t n = 0; n < scan->files.size(); ++n) {
        if (scan->files[n].kind != VxlDicomScanned::Image)
            continue;
        for (VxlDicomFrame& f : scan->files[n].frames) {
            f.image = static_cast<std::int32_t>(n);
            scan->frames.push_back(std::move(f));
        }
        scan->files[n].frames = std::vector<VxlDicomFrame>();
    }
    return vxlDicomVolumes(*scan, volumes, reason);
}

// Why a volume is never read, whatever is asked (one line naming its
// file); empty for one that is offered.
std::string neverRead(const VxlDicomScan& scan, const VxlDicomVolume& v) {
    if (!v.problem.empty())
        return v.problem;
    if (v.frames.size() == 1 && !v.setAside.empty()) {
        const VxlDicomFrame& f = scan.frames[static_cast<std::size_t>(v.frames[0])];
        return vxlReason(scan.files[static_cast<std::size_t>(f.image)].image.path,
                         "the only slice of its series left: " + std::to_string(v.setAside.size()) +
                             (v.setAside.size() == 1 ? " is" : " are") + " set aside (the first: " +
                             v.setAside.front().why + "); nothing written");
    }
    return std::string();
}

// The one slice of a series, given as SOURCE: most likely a slip for its folder.
bool oneSliceGiven(const VxlDicomScan& scan, const VxlDicomVolume& v, std::string* reason) {
    if (scan.tree.files.size() != 1 || !scan.tree.files[0].empty() || v.frames.size() != 1)
        return false;
    *reason = vxlReason(scan.source, "one DICOM slice: give the folder that holds its series");
    return true;
}

// About the samples a volume's output will have, which the work of making
// it goes with: slices further apart than their pixels gain slices between
// them at the finest spacing.
std::int64_t outputSamples(const VxlDicomScan& scan, const VxlDicomVolume& v, const VxlDicomImage& image) {
    const std::int64_t slice = image.sliceColumns() * image.sliceRows();
    const std::int64_t frames = static_cast<std::int64_t>(v.frames.size());
    if (v.frames.empty() || v.along.size() != v.frames.size())
        return frames * slice;
    const VxlDicomFrame& f = scan.frames[static_cast<std::size_t>(v.frames[0])];
    const double finest = std::min(f.spacing[0], f.spacing[1]), extent = v.along.back() - v.along.front();
    if (!f.hasSpacing || !(finest > 0) || !(extent / finest < 1e6))
        return frames * slice;
    return std::max(frames, static_cast<std::int64_t>(extent / finest) + 1) * slice;
}

class DicomEntries : public VxlSourceEntries {
public:
    DicomEntries(std::unique_ptr<VxlDicomScan> scan, std::vector<VxlDicomVolume> volumes)
        : scan_(std::move(scan)), volumes_(std::move(volumes)) {
        const VxlDicomScan& scan_ref = *scan_;
        std::int64_t place = 0;
        for (const VxlDicomVolume& v : volumes_) {
            const VxlDicomImage& image = scan_ref.files[static_cast<std::size_t>(v.file)].image;
            VxlSourceEntry e;
            e.never = neverRead(scan_ref, v);
            e.place = e.never.empty() ? ++place : 0;
            e.line = vxlDicomListLine(v, scan_ref);
            e.seriesNumber = image.hasSeriesNumber ? std::to_string(image.seriesNumber) : std::string();
            e.description = image.description;
            e.volume = v.label;
            e.patientId = image.patientId;
            e.studyDate = image.studyDate;
            e.samples = outputSamples(scan_ref, v, image);
            e.where = v.where == "." ? scan_ref.source : vxlDicomJoin(scan_ref.source, v.where);
            for (const std::int32_t m : v.frames) {
                const VxlDicomFrame& f = scan_ref.frames[static_cast<std::size_t>(m)];
                e.alone = e.alone || scan_ref.files[static_cast<std::size_t>(f.image)].image.encapsulated();
            }
            entries_.push_back(e);
        }
        if (!scan_ref.tree.passedOver.empty())
            notes_.push_back(passedOverNote(scan_ref));
        if (!scan_ref.tree.twice.empty())
            notes_.push_back(twiceNote(scan_ref));
        for (const VxlDicomScanned& f : scan_ref.files)
            if (f.kind == VxlDicomScanned::Broken)
                notes_.push_back(vxlReason(f.image.path, "note: passed over, of another series or kind: " + f.why));
    }

    std::unique_ptr<VxlSource> open(std::size_t n, int threads, std::string* reason) override {
        if (n >= volumes_.size()) {
            *reason = vxlReason(scan_->source, "there is no entry " + std::to_string(n + 1));
            return nullptr;
        }
        const VxlDicomVolume& v = volumes_[n];
        if (v.frames.empty()) {
            *reason = v.problem;
            return nullptr;
        }
        if (oneSliceGiven(*scan_, v, reason))
            return nullptr;
        return Opening(*scan_, v, threadsFor(threads), reason, false).open();
    }

    const VxlDicomScan& scan() const { return *scan_; }
    const std::vector<VxlDicomVolume>& volumes() const { return volumes_; }

private:
    std::unique_ptr<VxlDicomScan> scan_;
    std::vector<VxlDicomVolume> volumes_;
};

std::unique_ptr<DicomEntries> listDicom(const std::string& source, unsigned workers, std::string* reason) {
    auto scan = std::make_unique<VxlDicomScan>();
    std::vector<VxlDicomVolume> volumes;
    if (!scanTree(source, workers, scan.get(), &volumes, reason))
        return nullptr;
    return std::make_unique<DicomEntries>(std::move(scan), std::move(volumes));
}

}  // namespace

std::unique_ptr<VxlSourceEntries> vxlListDicom(const std::string& source, int threads, std::string* reason) {
    return listDicom(source, threadsFor(threads), reason);
}

std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int series, int threads, std::string* reason) {
    const unsigned workers = threadsFor(threads);
    std::unique_ptr<DicomEntries> list = listDicom(folder, workers, reason);
    if (list == nullptr)
        return nullptr;
    const std::vector<VxlSourceEntry>& entries = list->entries();
    std::vector<std::size_t> offered;
    for (std::size_t n = 0; n < entries.size(); ++n)
        if (entries[n].place > 0)
            offered.push_back(n);
    if (offered.empty()) {
        // Nothing to choose: why the first is never read, as it says.
        const VxlDicomVolume& v = list->volumes()[0];
        if (v.frames.empty()) {
            *reason = v.problem;
            return nullptr;
        }
        return Opening(list->scan(), v, workers, reason, true).open();
    }
    if (series == 0 && offered.size() > 1) {
        *reason = vxlReason(folder, "holds " + std::to_string(offered.size()) +
                                        " series: --list lists them, --series N takes one, --all takes them all");
        return nullptr;
    }
    if (series < 0 || static_cast<std::size_t>(series) > offered.size()) {
        *reason = vxlReason(folder, "there is no series " + std::to_string(series) + " (it holds " +
                                        std::to_string(offered.size()) + ")");
        return nullptr;
    }
    const std::size_t chosen = offered[series == 0 ? 0 : static_cast<std::size_t>(series - 1)];
    const VxlDicomVolume& v = list->volumes()[chosen];
    if (oneSliceGiven(list->scan(), v, reason))
        return nullptr;
    return Opening(list->scan(), v, workers, reason, true).open();
}
