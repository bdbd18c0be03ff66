// A folder of DICOM files through GDCM: every file in it is looked at (not
// by name or extension), images are grouped by Series Instance UID, and the
// chosen series' slices are sorted by their position along the slice
// normal. Each slice is decoded only when it is asked for. Built into the
// module that vxl loads only for a DICOM or NIfTI source (libraries.cpp).
#include "vxl/import/libraries.h"

#include <gdcmDirectory.h>
#include <gdcmImageReader.h>
#include <gdcmScanner.h>
#include <gdcmSystem.h>
#include <gdcmTrace.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "lib/checked.h"
#include "vxl/import/stream.h"

namespace {

const gdcm::Tag kSeriesUid(0x0020, 0x000e), kSeriesNumber(0x0020, 0x0011), kDescription(0x0008, 0x103e),
    kModality(0x0008, 0x0060), kImageType(0x0008, 0x0008), kPosition(0x0020, 0x0032),
    kOrientation(0x0020, 0x0037), kRows(0x0028, 0x0010), kColumns(0x0028, 0x0011),
    kPixelSpacing(0x0028, 0x0030), kSamplesPerPixel(0x0028, 0x0002), kBitsAllocated(0x0028, 0x0100),
    kBitsStored(0x0028, 0x0101), kPixelRepresentation(0x0028, 0x0103), kFrames(0x0028, 0x0008),
    kIntercept(0x0028, 0x1052), kSlope(0x0028, 0x1053), kTilt(0x0018, 0x1120), kThickness(0x0018, 0x0050);

// A value's numbers ("1\0\0\0\1\0"); false unless there are exactly `count`.
bool numbers(const char* text, std::size_t count, double* out) {
    if (text == nullptr)
        return false;
    std::string rest = text;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t cut = rest.find('\\');
        if ((n + 1 < count) != (cut != std::string::npos))
            return false;
        if (!vxlParseDouble(rest.substr(0, cut), &out[n]))
            return false;
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    }
    return true;
}

std::string text(const char* value) { return value == nullptr ? std::string() : vxlTrim(value); }

std::int64_t whole(const char* value, std::int64_t fallback) {
    std::int64_t v = 0;
    return value != nullptr && vxlParseInt(value, &v) ? v : fallback;
}

// The value the scanner found for tag `t` in one file; null where it found none.
const char* tagValue(const gdcm::Scanner::TagToValue& values, const gdcm::Tag& t) {
    const auto found = values.find(t);
    return found == values.end() ? nullptr : found->second;
}

struct Slice {
    std::string file;
    double position[3];
    double along = 0;  // position on the slice normal
};

struct Series {
    std::string uid, description, modality;
    std::int64_t number = 0;
    std::vector<std::string> files;  // every image file of the series
    // Filled by sortOut: the slices of the series' main orientation, and what
    // was set aside (localizers, files without a position).
    std::vector<Slice> slices;
    double orientation[6] = {1, 0, 0, 0, 1, 0};
    std::int64_t setAside = 0;
    std::int64_t columns = 0, rows = 0;
};

bool sameOrientation(const double a[6], const double b[6]) {
    for (int n = 0; n < 6; ++n)
        if (std::fabs(a[n] - b[n]) > 1e-3)
            return false;
    return true;
}

// The slices of the orientation most of the series' files share; the rest
// (a localizer filed in the same series, a file without a position) is set
// aside, so that a series is its stack of parallel slices.
void sortOut(const gdcm::Scanner& scanner, Series* s) {
    std::vector<std::pair<std::vector<double>, std::int64_t>> orientations;
    for (const std::string& file : s->files) {
        const gdcm::Scanner::TagToValue& values = scanner.GetMapping(file.c_str());
        double o[6];
        if (!numbers(tagValue(values, kOrientation), 6, o))
            continue;
        bool counted = false;
        for (auto& known : orientations)
            if (sameOrientation(known.first.data(), o)) {
                ++known.second;
                counted = true;
            }
        if (!counted)
            orientations.push_back({std::vector<double>(o, o + 6), 1});
    }
    if (orientations.empty()) {
        s->setAside = static_cast<std::int64_t>(s->files.size());
        return;
    }
    const auto main = std::max_element(orientations.begin(), orientations.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    std::copy(main->first.begin(), main->first.end(), s->orientation);
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> sizes;
    for (const std::string& file : s->files) {
        const gdcm::Scanner::TagToValue& values = scanner.GetMapping(file.c_str());
        double o[6];
        Slice slice;
        slice.file = file;
        const bool localizer = text(tagValue(values, kImageType)).find("LOCALIZER") != std::string::npos;
        if (localizer || !numbers(tagValue(values, kOrientation), 6, o) || !sameOrientation(o, s->orientation) ||
            !numbers(tagValue(values, kPosition), 3, slice.position)) {
            ++s->setAside;
            continue;
        }
        s->slices.push_back(slice);
        ++sizes[{whole(tagValue(values, kColumns), 0), whole(tagValue(values, kRows), 0)}];
    }
    // The series' size is its majority's; a slice of another size is an error
    // reported by name when the series is opened.
    std::int64_t most = 0;
    for (const auto& size : sizes)
        if (size.second > most) {
            most = size.second;
            s->columns = size.first.first;
            s->rows = size.first.second;
        }
}

// Bits above BitsStored are not the sample's: masked off, and the sign
// carried up for signed samples.
template <typename T>
void keepStoredBits(T* samples, std::int64_t count, int bitsStored, bool isSigned) {
    using U = typename std::make_unsigned<T>::type;
    const int bits = static_cast<int>(sizeof(T) * 8);
    if (bitsStored <= 0 || bitsStored >= bits)
        return;
    const U mask = static_cast<U>((U{1} << bitsStored) - 1);
    const U sign = static_cast<U>(U{1} << (bitsStored - 1));
    for (std::int64_t i = 0; i < count; ++i) {
        U v = static_cast<U>(static_cast<U>(samples[i]) & mask);
        if (isSigned && (v & sign))
            v = static_cast<U>(v | static_cast<U>(~mask));
        samples[i] = static_cast<T>(v);
    }
}

// Whether the file ends before the uncompressed Pixel Data element of
// `length` bytes that GDCM read from it does. The element's header (its tag,
// its VR if explicit, that length) of a whole file lies at least its own
// size and `length` bytes before the end: looked for there first (where it
// lies when the samples end the file), then anywhere in the last 64 KiB
// before that and in the samples' stretch. Unknown (false) when no such
// header is found.
bool pixelDataCut(const std::string& file, std::uint32_t length) {
    VxlByteStream stream;
    std::string ignored;
    if (!stream.open(file, &ignored))
        return false;
    const std::int64_t size = stream.fileSize();
    const unsigned char le[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    const std::string littleLength(reinterpret_cast<const char*>(le), 4);
    const std::string bigLength(littleLength.rbegin(), littleLength.rend());
    const std::string forms[] = {std::string("\xe0\x7f\x10\x00OW\0\0", 8) + littleLength,
                                 std::string("\xe0\x7f\x10\x00OB\0\0", 8) + littleLength,
                                 std::string("\xe0\x7f\x10\x00", 4) + littleLength,
                                 std::string("\x7f\xe0\x00\x10OW\0\0", 8) + bigLength,
                                 std::string("\x7f\xe0\x00\x10OB\0\0", 8) + bigLength};
    for (const std::string& form : forms) {
        const std::int64_t at = size - length - static_cast<std::int64_t>(form.size());
        std::string there(form.size(), '\0');
        if (at >= 0 && stream.seek(at, &ignored) && stream.read(&there[0], form.size(), &ignored) && there == form)
            return false;  // the samples end the file, whole
    }
    const std::int64_t from = std::max<std::int64_t>(0, size - length - 12 - 65536);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    if (!stream.seek(from, &ignored) || !stream.read(&tail[0], size - from, &ignored))
        return false;
    std::size_t best = std::string::npos, bestEnd = 0;
    for (const std::string& form : forms) {
        const std::size_t at = tail.rfind(form);
        if (at != std::string::npos && (best == std::string::npos || at > best)) {
            best = at;
            bestEnd = at + form.size();
        }
    }
    return best != std::string::npos && tail.size() - bestEnd < length;
}

class DicomSource : public VxlSource {
public:
    DicomSource(const VxlSourceInfo& info, std::vector<std::string> files, int bitsStored, std::int64_t sliceBytes)
        : files_(std::move(files)), bitsStored_(bitsStored), sliceBytes_(sliceBytes) {
        info_ = info;
    }

    // Each slice is a file of its own: any of them, at any time.
    bool randomAccess() const override { return true; }

    bool readSlice(std::int64_t k, void* samples, std::string* reason) override {
        try {
            return decode(k, samples, reason);
        } catch (const std::exception& e) {
            *reason = vxlReason(files_[static_cast<std::size_t>(k)], std::string("cannot be decoded: ") + e.what());
        } catch (...) {
            *reason = vxlReason(files_[static_cast<std::size_t>(k)], "cannot be decoded");
        }
        return false;
    }

private:
    bool decode(std::int64_t k, void* samples, std::string* reason) {
        if (k < 0 || k >= static_cast<std::int64_t>(files_.size())) {
            *reason = vxlReason(files_.empty() ? std::string() : files_[0], "no slice " + std::to_string(k));
            return false;
        }
        const std::string& file = files_[static_cast<std::size_t>(k)];
        gdcm::ImageReader reader;
        reader.SetFileName(file.c_str());
        if (!reader.Read()) {
            *reason = vxlReason(file, "cannot be read as a DICOM image");
            return false;
        }
        const gdcm::Image& image = reader.GetImage();
        const gdcm::PixelFormat& format = image.GetPixelFormat();
        const unsigned* dims = image.GetDimensions();
        if (image.GetNumberOfDimensions() < 2 || dims[0] != info_.size[0] || dims[1] != info_.size[1] ||
            (image.GetNumberOfDimensions() > 2 && dims[2] != 1)) {
            *reason = vxlReason(file, "its image is not of the series' size " + std::to_string(info_.size[0]) +
                                          " x " + std::to_string(info_.size[1]));
            return false;
        }
        if (format.GetSamplesPerPixel() != 1 || format.GetBitsAllocated() != vxlSampleBytes(info_.type) * 8 ||
            static_cast<std::int64_t>(image.GetBufferLength()) != sliceBytes_) {
            *reason = vxlReason(file, "its samples are not of the series' kind (" +
                                          std::to_string(format.GetBitsAllocated()) + " bits, " +
                                          std::to_string(format.GetSamplesPerPixel()) + " per pixel)");
            return false;
        }
        // GDCM takes a cut file's short pixel data as it is (the rest of its
        // buffer left as it happens to be): the samples must all be there.
        const gdcm::ByteValue* stored = image.GetDataElement().GetByteValue();
        if (stored != nullptr && (static_cast<std::int64_t>(stored->GetLength()) < sliceBytes_ ||
                                  pixelDataCut(file, stored->GetLength()))) {
            *reason = vxlReason(file, "its pixel data is cut short");
            return false;
        }
        if (!image.GetBuffer(static_cast<char*>(samples))) {
            *reason = vxlReason(file, "its pixel data cannot be decoded");
            return false;
        }
        const std::int64_t count = info_.size[0] * info_.size[1];
        switch (info_.type) {
        case VxlSampleType::U8: keepStoredBits(static_cast<std::uint8_t*>(samples), count, bitsStored_, false); break;
        case VxlSampleType::S8: keepStoredBits(static_cast<std::int8_t*>(samples), count, bitsStored_, true); break;
        case VxlSampleType::U16: keepStoredBits(static_cast<std::uint16_t*>(samples), count, bitsStored_, false); break;
        case VxlSampleType::S16: keepStoredBits(static_cast<std::int16_t*>(samples), count, bitsStored_, true); break;
        case VxlSampleType::U32: keepStoredBits(static_cast<std::uint32_t*>(samples), count, bitsStored_, false); break;
        case VxlSampleType::S32: keepStoredBits(static_cast<std::int32_t*>(samples), count, bitsStored_, true); break;
        default: break;
        }
        return true;
    }

    std::vector<std::string> files_;
    int bitsStored_;
    std::int64_t sliceBytes_;
};

// One series of the list: its place in it (what --series takes), then its
// own Series Number.
std::string seriesLine(std::size_t n, const Series& s) {
    std::ostringstream line;
    line << n << ": Series Number " << s.number << ", " << s.slices.size() << " slices of " << s.columns << " x "
         << s.rows;
    if (!s.modality.empty())
        line << ", " << vxlPrintable(s.modality);
    line << ", " << (s.description.empty() ? "(no description)" : vxlPrintable(s.description));
    return line.str();
}

std::unique_ptr<VxlSource> openDicom(const std::string& folder, int seriesWanted, std::string* reason) {
    const auto bad = [&](const std::string& path, const std::string& what) {
        *reason = vxlReason(path, what);
        return nullptr;
    };
    if (!gdcm::System::FileIsDirectory(folder.c_str()))
        return bad(folder, "not a folder");
    gdcm::Directory directory;
    directory.Load(folder, false);
    const gdcm::Directory::FilenamesType& files = directory.GetFilenames();
    if (files.empty())
        return bad(folder, "the folder is empty");

    gdcm::Scanner scanner;
    for (const gdcm::Tag& t : {kSeriesUid, kSeriesNumber, kDescription, kModality, kImageType, kPosition,
                               kOrientation, kRows, kColumns, kPixelSpacing, kSamplesPerPixel, kBitsAllocated,
                               kBitsStored, kPixelRepresentation, kFrames, kIntercept, kSlope, kTilt, kThickness})
        scanner.AddTag(t);
    if (!scanner.Scan(files))
        return bad(folder, "its files cannot be scanned");

    // Images, by series; other files (a DICOMDIR, reports, anything not
    // DICOM) are no slices.
    std::map<std::string, Series> byUid;
    for (const std::string& file : files) {
        if (!scanner.IsKey(file.c_str()))
            continue;
        const char* uid = scanner.GetValue(file.c_str(), kSeriesUid);
        if (uid == nullptr || text(uid).empty() || whole(scanner.GetValue(file.c_str(), kRows), 0) < 1 ||
            whole(scanner.GetValue(file.c_str(), kColumns), 0) < 1)
            continue;
        Series& s = byUid[text(uid)];
        if (s.files.empty()) {
            s.uid = text(uid);
            s.description = text(scanner.GetValue(file.c_str(), kDescription));
            s.modality = text(scanner.GetValue(file.c_str(), kModality));
            s.number = whole(scanner.GetValue(file.c_str(), kSeriesNumber), 0);
        }
        s.files.push_back(file);
    }
    std::vector<Series> all;
    for (auto& entry : byUid) {
        sortOut(scanner, &entry.second);
        if (!entry.second.slices.empty())
            all.push_back(std::move(entry.second));
    }
    if (all.empty())
        return bad(folder, "holds no DICOM image series with slice positions");
    // Listed by series number, then UID, so that --series N means the same
    // series on every run.
    std::sort(all.begin(), all.end(), [](const Series& a, const Series& b) {
        return a.number != b.number ? a.number < b.number : a.uid < b.uid;
    });
    if (seriesWanted == 0 && all.size() > 1) {
        // On the one line of the failure, as every failure is.
        std::string list = vxlReason(folder, "holds " + std::to_string(all.size()) +
                                                 " series; choose one by its place with --series N:");
        for (std::size_t n = 0; n < all.size(); ++n)
            list += (n == 0 ? " " : "; ") + seriesLine(n + 1, all[n]);
        *reason = list;
        return nullptr;
    }
    if (seriesWanted < 0 || static_cast<std::size_t>(seriesWanted) > all.size())
        return bad(folder, "there is no series " + std::to_string(seriesWanted) + " (it holds " +
                               std::to_string(all.size()) + ")");
    Series& s = all[seriesWanted == 0 ? 0 : static_cast<std::size_t>(seriesWanted - 1)];

    VxlSourceInfo info;
    info.oriented = true;
    const double* o = s.orientation;
    double rowDir[3] = {o[0], o[1], o[2]}, colDir[3] = {o[3], o[4], o[5]};
    const auto normalize = [](double v[3]) {
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(length > 0))
            return false;
        for (int n = 0; n < 3; ++n)
            v[n] /= length;
        return true;
    };
    const std::string first = s.slices[0].file;
    if (!normalize(rowDir) || !normalize(colDir))
        return bad(first, "its Image Orientation (Patient) has a zero vector");
    const double normal[3] = {rowDir[1] * colDir[2] - rowDir[2] * colDir[1],
                              rowDir[2] * colDir[0] - rowDir[0] * colDir[2],
                              rowDir[0] * colDir[1] - rowDir[1] * colDir[0]};
    for (int n = 0; n < 3; ++n) {
        info.direction[0][n] = rowDir[n];
        info.direction[1][n] = colDir[n];
        info.direction[2][n] = normal[n];
    }
    for (Slice& slice : s.slices)
        slice.along = slice.position[0] * normal[0] + slice.position[1] * normal[1] + slice.position[2] * normal[2];
    std::sort(s.slices.begin(), s.slices.end(), [](const Slice& a, const Slice& b) { return a.along < b.along; });

    // What every slice must share with the first.
    const gdcm::Scanner::TagToValue& head = scanner.GetMapping(first.c_str());
    const std::int64_t samplesPerPixel = whole(tagValue(head, kSamplesPerPixel), 1);
    const std::int64_t bitsAllocated = whole(tagValue(head, kBitsAllocated), 0);
    const std::int64_t bitsStored = whole(tagValue(head, kBitsStored), bitsAllocated);
    const bool isSigned = whole(tagValue(head, kPixelRepresentation), 0) == 1;
    if (samplesPerPixel != 1)
        return bad(first, "it has " + std::to_string(samplesPerPixel) + " samples per pixel: only grey images are read");
    if (whole(tagValue(head, kFrames), 1) > 1)
        return bad(first, "a multi-frame image: only one slice per file is read");
    switch (bitsAllocated) {
    case 8: info.type = isSigned ? VxlSampleType::S8 : VxlSampleType::U8; break;
    case 16: info.type = isSigned ? VxlSampleType::S16 : VxlSampleType::U16; break;
    case 32: info.type = isSigned ? VxlSampleType::S32 : VxlSampleType::U32; break;
    default: return bad(first, "Bits Allocated " + std::to_string(bitsAllocated) + " is not read (8, 16 or 32 are)");
    }
    if (bitsStored < 1 || bitsStored > bitsAllocated)
        return bad(first, "Bits Stored " + std::to_string(bitsStored) + " does not fit its Bits Allocated");
    double spacing[2] = {1, 1};
    if (tagValue(head, kPixelSpacing) != nullptr &&
        (!numbers(tagValue(head, kPixelSpacing), 2, spacing) || !(spacing[0] > 0) || !(spacing[1] > 0)))
        return bad(first,
                   "its Pixel Spacing '" + text(tagValue(head, kPixelSpacing)) + "' is not two positive numbers");
    info.spacing[0] = spacing[1];  // between columns
    info.spacing[1] = spacing[0];  // between rows
    const auto rescale = [&](const gdcm::Scanner::TagToValue& values, const gdcm::Tag& t, double fallback) {
        double v = fallback;
        return tagValue(values, t) == nullptr || numbers(tagValue(values, t), 1, &v) ? v : std::nan("");
    };
    info.slope = rescale(head, kSlope, 1);
    info.intercept = rescale(head, kIntercept, 0);
    if (!std::isfinite(info.slope) || info.slope == 0 || !std::isfinite(info.intercept))
        return bad(first, "its Rescale Slope or Intercept is not a usable number");
    info.isCT = s.modality == "CT";

    for (const Slice& slice : s.slices) {
        const gdcm::Scanner::TagToValue& values = scanner.GetMapping(slice.file.c_str());
        const std::int64_t columns = whole(tagValue(values, kColumns), 0), rows = whole(tagValue(values, kRows), 0);
        if (columns != s.columns || rows != s.rows)
            return bad(slice.file, "a slice of " + std::to_string(columns) + " x " + std::to_string(rows) +
                                       " in a series of " + std::to_string(s.columns) + " x " +
                                       std::to_string(s.rows));
        if (whole(tagValue(values, kBitsAllocated), 0) != bitsAllocated ||
            (whole(tagValue(values, kPixelRepresentation), 0) == 1) != isSigned ||
            whole(tagValue(values, kSamplesPerPixel), 1) != samplesPerPixel || whole(tagValue(values, kFrames), 1) > 1)
            return bad(slice.file, "its samples are not of the kind of the series' other slices");
        if (rescale(values, kSlope, 1) != info.slope || rescale(values, kIntercept, 0) != info.intercept)
            return bad(slice.file, "its Rescale Slope or Intercept differs from the series' other slices");
        double tilt = 0;
        if (tagValue(values, kTilt) != nullptr && numbers(tagValue(values, kTilt), 1, &tilt) && std::fabs(tilt) > 0.01)
            return bad(slice.file, "acquired with a gantry tilt of " + text(tagValue(values, kTilt)) +
                                       " degrees, which is not read");
    }
    info.size[0] = s.columns;
    info.size[1] = s.rows;
    info.size[2] = static_cast<std::int64_t>(s.slices.size());

    // Positions: distinct, and along the normal (else the gantry was tilted).
    std::vector<double> gaps;
    for (std::size_t n = 1; n < s.slices.size(); ++n) {
        const double gap = s.slices[n].along - s.slices[n - 1].along;
        if (gap < 1e-4)
            return bad(s.slices[n].file, "lies at the same position as '" + s.slices[n - 1].file + "'");
        gaps.push_back(gap);
    }
    if (s.slices.size() > 1) {
        const Slice& a = s.slices.front();
        const Slice& b = s.slices.back();
        const double along = b.along - a.along;
        double off = 0;
        for (int n = 0; n < 3; ++n) {
            const double d = b.position[n] - a.position[n] - along * normal[n];
            off += d * d;
        }
        // More than about half a degree off the normal.
        if (std::sqrt(off) > 0.01 * along)
            return bad(folder, "its slice positions do not run along the slice normal (gantry tilt), which is not read");
        std::vector<double> sorted = gaps;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        info.spacing[2] = sorted[sorted.size() / 2];
    } else {
        double thickness = 1;
        if (tagValue(head, kThickness) == nullptr || !numbers(tagValue(head, kThickness), 1, &thickness) ||
            !(thickness > 0))
            thickness = 1;
        info.spacing[2] = thickness;
    }
    std::vector<std::string> sliceFiles;
    for (const Slice& slice : s.slices) {
        info.slicePositions.push_back(slice.along);
        sliceFiles.push_back(slice.file);
    }
    info.inputFiles = sliceFiles;

    std::int64_t sliceBytes = 0, volumeBytes = 0;
    if (!vxlVolumeBytes(info, first, &sliceBytes, &volumeBytes, reason))
        return nullptr;
    return std::make_unique<DicomSource>(info, std::move(sliceFiles), static_cast<int>(bitsStored), sliceBytes);
}

}  // namespace

// GDCM as Debian builds it keeps its assertions: a truncated or mangled
// file can stop the whole program inside it. So GDCM works only in a child
// process: it opens the series there and decodes each slice asked for, and
// hands the description and the samples to this process through pipes. A
// child that died names the file it was reading.
namespace {

// Moves all `size` bytes through `step` (a read or a write of the rest from
// byte `done` on), again after a signal cut a step short; false at the end
// of the pipe or on an error.
template <typename Step>
bool allBytes(std::size_t size, Step step) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = step(done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    return allBytes(size, [&](std::size_t done, std::size_t left) { return write(fd, p + done, left); });
}

bool readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    return allBytes(size, [&](std::size_t done, std::size_t left) { return read(fd, p + done, left); });
}

bool writeText(int fd, const std::string& text) {
    const std::uint64_t n = text.size();
    return writeAll(fd, &n, sizeof n) && writeAll(fd, text.data(), text.size());
}

bool readText(int fd, std::string* text) {
    std::uint64_t n = 0;
    if (!readAll(fd, &n, sizeof n) || n > (std::uint64_t{1} << 20))
        return false;
    text->resize(static_cast<std::size_t>(n));
    return readAll(fd, &(*text)[0], text->size());
}

// The plain fields of VxlSourceInfo, in the one layout both ends share
// (they are the same program).
struct PlainInfo {
    std::int64_t size[3];
    double spacing[3];
    double direction[3][3];
    double slope, intercept;
    VxlSampleType type;
    bool oriented, isCT;
};

// The fields PlainInfo carries, from a VxlSourceInfo into a PlainInfo in the
// child and back in the parent: one list for both ends of the pipe.
template <typename From, typename To>
void copyPlainFields(const From& from, To* to) {
    std::memcpy(to->size, from.size, sizeof to->size);
    std::memcpy(to->spacing, from.spacing, sizeof to->spacing);
    for (int a = 0; a < 3; ++a)
        for (int n = 0; n < 3; ++n)
            to->direction[a][n] = from.direction[a][n];
    to->slope = from.slope;
    to->intercept = from.intercept;
    to->type = from.type;
    to->oriented = from.oriented;
    to->isCT = from.isCT;
}

std::unique_ptr<VxlSource> guardedOpen(const std::string& folder, int series, std::string* reason) {
    try {
        return openDicom(folder, series, reason);
    } catch (const std::exception& e) {
        *reason = vxlReason(folder, std::string("cannot be read: ") + e.what());
    } catch (...) {
        *reason = vxlReason(folder, "cannot be read");
    }
    return nullptr;
}

// The child: opens the series and answers: 'E' and a reason, or 'I' and the
// description; then for each slice number asked for, 'S' and its samples or
// 'E' and a reason, until the request pipe closes.
void serve(int in, int out, const std::string& folder, int series) {
    std::string reason;
    std::unique_ptr<VxlSource> source = guardedOpen(folder, series, &reason);
    if (!source) {
        writeAll(out, "E", 1);
        writeText(out, reason);
        return;
    }
    const VxlSourceInfo& info = source->info();
    PlainInfo plain;
    std::memset(&plain, 0, sizeof plain);  // its padding goes down the pipe too
    copyPlainFields(info, &plain);
    const std::uint64_t positions = info.slicePositions.size(), files = info.inputFiles.size();
    if (!writeAll(out, "I", 1) || !writeAll(out, &plain, sizeof plain) || !writeAll(out, &positions, sizeof positions) ||
        !writeAll(out, info.slicePositions.data(), positions * sizeof(double)) || !writeAll(out, &files, sizeof files))
        return;
    for (const std::string& file : info.inputFiles)
        if (!writeText(out, file))
            return;
    std::vector<char> slice(static_cast<std::size_t>(info.size[0] * info.size[1] * vxlSampleBytes(info.type)));
    for (std::int64_t k; readAll(in, &k, sizeof k);) {
        bool ok = false;
        try {
            ok = source->readSlice(k, slice.data(), &reason);
        } catch (...) {
            reason = vxlReason(folder, "cannot be decoded");
        }
        if (ok ? !writeAll(out, "S", 1) || !writeAll(out, slice.data(), slice.size())
               : !writeAll(out, "E", 1) || !writeText(out, reason))
            return;
    }
}

pid_t startChild(const std::string& folder, int series, int* requests, int* answers) {
    int ask[2], answer[2];
    if (pipe(ask) != 0)
        return -1;
    if (pipe(answer) != 0) {
        close(ask[0]);
        close(ask[1]);
        return -1;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(ask[1]);
        close(answer[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);  // an assertion's message is not ours to show
        serve(ask[0], answer[1], folder, series);
        _exit(0);
    }
    close(ask[0]);
    close(answer[1]);
    if (child < 0) {
        close(ask[1]);
        close(answer[0]);
        return -1;
    }
    fcntl(ask[1], F_SETFD, FD_CLOEXEC);
    fcntl(answer[0], F_SETFD, FD_CLOEXEC);
#if defined(F_SETPIPE_SZ)
    // A slice or more at a time, instead of 64 KiB, saves the two processes
    // most of their turns at the pipe; where the system says no, it is slower.
    fcntl(answer[0], F_SETPIPE_SZ, 1 << 20);
#endif
    *requests = ask[1];
    *answers = answer[0];
    return child;
}

void endChild(pid_t child, int requests, int answers) {
    close(requests);  // the child's request loop ends
    close(answers);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The file among the folder's whose header alone stops GDCM, read one at a
// time in a child; empty when none does.
std::string fileThatStopsGdcm(const std::string& folder) {
    int fds[2];
    if (pipe(fds) != 0)
        return std::string();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        gdcm::Directory directory;
        directory.Load(folder, false);
        for (const std::string& file : directory.GetFilenames()) {
            writeText(fds[1], file);
            gdcm::Scanner scanner;
            scanner.AddTag(kSeriesUid);
            scanner.AddTag(kSlope);
            scanner.Scan({file});
        }
        writeText(fds[1], std::string());
        _exit(0);
    }
    close(fds[1]);
    std::string last, file;
    while (child > 0 && readText(fds[0], &file))
        last = file;
    close(fds[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return last;
}

const char* kStopped = "GDCM cannot read it (it stopped at one of its internal checks: a broken file)";

class ChildSource : public VxlSource {
public:
    ChildSource(pid_t child, int requests, int answers) : child_(child), requests_(requests), answers_(answers) {}
    ~ChildSource() override { endChild(child_, requests_, answers_); }
    ChildSource(const ChildSource&) = delete;
    ChildSource& operator=(const ChildSource&) = delete;

    // Reads the child's description of the series; false with a reason.
    bool describe(const std::string& folder, std::string* reason) {
        char kind = 0;
        if (!readAll(answers_, &kind, 1)) {
            const std::string file = fileThatStopsGdcm(folder);
            *reason = vxlReason(file.empty() ? folder : file, kStopped);
            return false;
        }
        if (kind == 'E') {
            if (!readText(answers_, reason))
                *reason = vxlReason(folder, kStopped);
            return false;
        }
        PlainInfo plain;
        std::uint64_t positions = 0, files = 0;
        bool ok = kind == 'I' && readAll(answers_, &plain, sizeof plain) &&
                  readAll(answers_, &positions, sizeof positions) && positions < (std::uint64_t{1} << 24);
        if (ok) {
            info_.slicePositions.resize(static_cast<std::size_t>(positions));
            ok = readAll(answers_, info_.slicePositions.data(), positions * sizeof(double)) &&
                 readAll(answers_, &files, sizeof files) && files < (std::uint64_t{1} << 24);
        }
        for (std::uint64_t n = 0; ok && n < files; ++n) {
            std::string file;
            ok = readText(answers_, &file);
            info_.inputFiles.push_back(file);
        }
        if (!ok) {
            *reason = vxlReason(folder, kStopped);
            return false;
        }
        copyPlainFields(plain, &info_);
        sliceBytes_ = static_cast<std::size_t>(info_.size[0] * info_.size[1] * vxlSampleBytes(info_.type));
        return true;
    }

    bool randomAccess() const override { return true; }

    bool readSlice(std::int64_t k, void* samples, std::string* reason) override {
        const std::string file = k >= 0 && k < static_cast<std::int64_t>(info_.inputFiles.size())
                                     ? info_.inputFiles[static_cast<std::size_t>(k)]
                                     : std::string("slice ") + std::to_string(k);
        char kind = 0;
        if (!writeAll(requests_, &k, sizeof k) || !readAll(answers_, &kind, 1)) {
            *reason = vxlReason(file, kStopped);
            return false;
        }
        if (kind == 'S' && readAll(answers_, samples, sliceBytes_))
            return true;
        if (kind != 'E' || !readText(answers_, reason))
            *reason = vxlReason(file, kStopped);
        return false;
    }

private:
    pid_t child_;
    int requests_, answers_;
    std::size_t sliceBytes_ = 0;
};

}  // namespace

VxlSource* vxlModuleOpenDicom(const std::string& folder, int series, std::string* reason) {
    // GDCM's warnings would break the one-line rule; it also reports
    // through exceptions in a few corners, and none may end the run.
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    gdcm::Trace::SetDebug(false);
    // A pipe to a child that has died must end a write, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    int requests = -1, answers = -1;
    const pid_t child = startChild(folder, series, &requests, &answers);
    if (child < 0) {
        *reason = vxlReason(folder, std::string("cannot start the process that reads it: ") + std::strerror(errno));
        return nullptr;
    }
    auto source = std::make_unique<ChildSource>(child, requests, answers);
    if (!source->describe(folder, reason))
        return nullptr;
    return source.release();
}
