// The run of `vxl import` (pipeline.h says how the data flows).
//
// When the output's slices cannot be had from the reader one after another
// (the source's slices run from the feet up, or across the output's rows or
// columns) and the reader gives its slices only in order, the source is first
// copied as it is read into a scratch file beside the output (gone when the
// run ends, however it ends), laid out so that each output slice is read back
// in whole rows, and then read from there in the order needed.
#include "vxl/import/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/checked.h"
#include "lib/platform.h"
#include "lib/header.h"
#include "lib/vxlfile.h"
#include "vxl/import/orient.h"
#include "vxl/import/page_io.h"
#include "vxl/import/resample.h"
#include "vxl/import/reslice.h"
#include "vxl/import/slice_maker.h"
#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/vxl.h"
#include "vxl/workers.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t VXL_MAX_INT32 = std::numeric_limits<std::int32_t>::max();

// The shortest text that reads back as the same double.
std::string number(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// Closes the file `f` holds, if any, when the scope ends, however it ends.
struct FileCloser {
    std::FILE*& f;
    ~FileCloser() {
        if (f != nullptr)
            std::fclose(f);
    }
};

// ---- geometry: orientation, the edge, the resampling of each axis ----

struct Geometry {
    VxlOrientation orientation;
    double spacing[3] = {1, 1, 1};  // along the output's axes, before resampling
    double edge = 1;
    VxlAxisPlan plans[3];
    std::int64_t size[3] = {0, 0, 0};
};

// Where the samples along output axis `a` lie, from the first output
// sample on; empty for an evenly spaced axis.
std::vector<double> positionsAlong(const VxlSourceInfo& info, const VxlOrientation& o, int a) {
    if (o.sourceAxis[a] != 2 || info.slicePositions.empty())
        return {};
    const std::vector<double>& p = info.slicePositions;
    if (!o.flip[a])
        return p;
    std::vector<double> reversed(p.size());
    for (std::size_t m = 0; m < p.size(); ++m)
        reversed[m] = p.back() - p[p.size() - 1 - m];
    return reversed;
}

// The count of output samples at `edge`, all three axes multiplied; -1
// when it overflows.
std::int64_t samplesAt(const VxlSourceInfo& info, const Geometry& g, double edge) {
    std::int64_t total = 1;
    for (int a = 0; a < 3; ++a) {
        const VxlOrientation& o = g.orientation;
        const std::vector<double> p = positionsAlong(info, o, a);
        const std::int64_t n = info.size[o.sourceAxis[a]];
        std::int64_t count;
        if (!p.empty())
            count = vxlAxisCount(p.back() - p.front(), edge);
        else if (std::fabs(g.spacing[a] - edge) <= VXL_SAME_SPACING * edge || n == 1)
            count = n;
        else
            count = vxlAxisCount(static_cast<double>(n - 1) * g.spacing[a], edge);
        if (count < 0 || !vxCheckedMul(total, count, &total))
            return -1;
    }
    return total;
}

// The distance from the first to the last sample along output axis `a`.
double lengthAlong(const VxlSourceInfo& info, const Geometry& g, int a) {
    const std::vector<double> p = positionsAlong(info, g.orientation, a);
    if (!p.empty())
        return p.back() - p.front();
    return static_cast<double>(info.size[g.orientation.sourceAxis[a]] - 1) * g.spacing[a];
}

// A round edge (three significant digits) at which the volume's bytes, with
// `extra` header and comment bytes, fit a voxel file: the least such one
// but for the rounding, searched from `from` up, `samplesAt` counting the
// output's samples at an edge and `longest` the longest axis. False when no
// edge does (an axis of no finite length).
template <typename Count>
bool fittingEdge(const Count& samplesAt, double from, double longest, std::int64_t extra, std::string* edge) {
    const std::int64_t limit = (VXL_MAX_INT32 - extra) / 2;
    auto fits = [&](double e) {
        const std::int64_t n = samplesAt(e);
        return n >= 0 && n <= limit;
    };
    // Past the longest axis every axis has one sample, which fits.
    longest = std::max(longest, from);
    double low = from, high = 2 * longest;
    if (!std::isfinite(high) || !fits(high))
        return false;
    // Halved on a logarithmic scale: the edge given and the one that fits
    // may lie hundreds of orders of magnitude apart.
    for (int i = 0; i < 200; ++i) {
        const double middle = std::sqrt(low) * std::sqrt(high);
        if (!(middle > low && middle < high))
            break;
        (fits(middle) ? high : low) = middle;
    }
    const double unit = std::pow(10.0, std::floor(std::log10(high)) - 2);
    double round = std::ceil(high / unit) * unit;
    // Three digits step at most 900 times within a power of ten.
    for (int i = 0; i < 2000; ++i, round += unit) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", round);
        if (fits(std::strtod(text, nullptr))) {
            *edge = text;
            return true;
        }
    }
    *edge = number(high);
    return true;
}

// The shortest decimal within a relative 1e-7 of `v`, about the precision
// of the float a header stores a spacing in, so that a spacing measured
// between noisy positions (0.8999999999999986) or kept as a float
// (0.89999998) is the number the scanner meant (0.9).
double withoutNoise(double v) {
    for (int digits = 1; digits < 17; ++digits) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        const double r = std::strtod(text, nullptr);
        if (std::fabs(r - v) <= 1e-7 * v)
            return r;
    }
    return v;
}

// The geometry block for `g`, ending in its newline, as the library formats
// it: empty only when the library refuses it, which the checks before it
// leave no reason for.
std::string geometryBlock(const VxlGeometry& g) {
    vxlfile_geometry v;
    std::memset(&v, 0, sizeof v);
    v.edge = g.edge;
    v.has_origin = g.hasOrigin;
    v.has_window = g.hasWindow;
    for (int c = 0; c < 3; ++c)
        v.origin[c] = g.origin[c];
    v.window[0] = g.window[0];
    v.window[1] = g.window[1];
    std::snprintf(v.unit, sizeof v.unit, "%s", g.unit.c_str());
    std::snprintf(v.modality, sizeof v.modality, "%s", g.modality.c_str());
    std::size_t length = 0;
    if (vxlfile_format_geometry(&v, nullptr, 0, &length) != VXLFILE_OK)
        return "";
    std::string block(length, '\0');
    if (vxlfile_format_geometry(&v, &block[0], block.size(), &length) != VXLFILE_OK || length != block.size())
        return "";
    return block;
}

// ---- the source's planes in the output's axis order ----

// Widens [*low, *high] to take in the finite ones of `count` values. The
// least and largest are found in the values' own type, without a branch, so
// that the sweep runs vectorized; NaN and the infinities of a floating
// source are passed over.
template <typename T>
void widenRange(const T* values, std::int64_t count, double* low, double* high) {
    if (count == 0)
        return;
    T least = values[0], largest = values[0];
    for (std::int64_t p = 0; p < count; ++p) {
        least = values[p] < least ? values[p] : least;
        largest = values[p] > largest ? values[p] : largest;
    }
    if constexpr (!std::is_same<T, std::int32_t>::value) {
        // A NaN, perhaps first, or an infinity among them: one by one.
        if (!std::isfinite(least) || !std::isfinite(largest)) {
            for (std::int64_t p = 0; p < count; ++p) {
                const double v = static_cast<double>(values[p]);
                if (std::isfinite(v)) {
                    *low = v < *low ? v : *low;
                    *high = v > *high ? v : *high;
                }
            }
            return;
        }
    }
    *low = std::min(*low, static_cast<double>(least));
    *high = std::max(*high, static_cast<double>(largest));
}

template <typename T>
class OrientedPlanes {
public:
    OrientedPlanes(VxlSource& source, const VxlOrientation& o) : source_(source), o_(o) {
        const VxlSourceInfo& info = source.info();
        for (int s = 0; s < 3; ++s)
            n_[s] = info.size[s];
        bytes_ = vxlSampleBytes(info.type);
        // Spilled unless the reader gives the slices in the order needed.
        spill_ = o.sourceAxis[2] != 2 || (o.flip[2] && !source.randomAccess());
        const std::int64_t sliceSamples = n_[0] * n_[1];
        const std::int64_t planeSamples = n_[o.sourceAxis[0]] * n_[o.sourceAxis[1]];
        slice_.resize(sliceSamples * bytes_);
        if (spill_) {
            plane_.resize(static_cast<std::size_t>((planeSamples * bytes_ + 7) / 8));
            if (o.sourceAxis[2] == 0)
                transposed_.resize(static_cast<std::size_t>((sliceSamples * bytes_ + 7) / 8));
        }
        values_.resize(static_cast<std::size_t>(std::max(sliceSamples, planeSamples)));
    }

    bool spills() const { return spill_; }

    // Copies the source into `scratch` as it is read, laid out slice after
    // slice with each slice's rows running across the output's slice axis:
    // [k][j][i] when that axis is k or j, [k][i][j] when it is i. When
    // `range`, finds the least and the largest value on the way.
    bool spill(std::FILE* scratch, const std::string& scratchName, bool range, double* low, double* high,
               std::string* reason) {
        scratch_ = scratch;
        const std::int64_t sliceSamples = n_[0] * n_[1];
        const std::size_t sliceBytes = static_cast<std::size_t>(sliceSamples * bytes_);
        for (std::int64_t k = 0; k < n_[2]; ++k) {
            if (!source_.readSlice(k, slice_.data(), reason))
                return false;
            if (range)
                widen(slice_.data(), sliceSamples, low, high);
            const void* from = slice_.data();
            if (o_.sourceAxis[2] == 0) {
                transpose(slice_.data(), transposed_.data());
                from = transposed_.data();
            }
            errno = 0;
            if (std::fwrite(from, 1, sliceBytes, scratch) != sliceBytes) {
                *reason = "'" + scratchName + "': cannot write the scratch copy of the source: " +
                          vxlReason(errno);
                return false;
            }
        }
        if (std::fflush(scratch) != 0) {
            *reason = "'" + scratchName + "': cannot write the scratch copy of the source: " + vxlReason(errno);
            return false;
        }
        scratchName_ = scratchName;
        return true;
    }

    // The next output-ordered plane of values.
    bool operator()(T* plane, std::string* reason) {
        const std::int64_t z = next_++;
        const int S = o_.sourceAxis[2];
        const std::int64_t s = o_.flip[2] ? n_[S] - 1 - z : z;
        const VxlSourceInfo& info = source_.info();
        std::int64_t stride[3] = {1, n_[0], 0};
        const void* samples;
        std::int64_t count;
        if (!spill_) {
            if (!source_.readSlice(s, slice_.data(), reason))
                return false;
            samples = slice_.data();
            count = n_[0] * n_[1];
        } else if (S == 2) {
            if (!readScratch(s * n_[0] * n_[1], n_[0] * n_[1], plane_.data(), reason))
                return false;
            samples = plane_.data();
            count = n_[0] * n_[1];
        } else {
            // Row s of every slice: the plane's rows run along the other
            // axis of the slice (q), one row per k.
            const int q = 1 - S;
            char* to = reinterpret_cast<char*>(plane_.data());
            for (std::int64_t k = 0; k < n_[2]; ++k)
                if (!readScratch((k * n_[S] + s) * n_[q], n_[q], to + k * n_[q] * bytes_, reason))
                    return false;
            stride[q] = 1;
            stride[S] = 0;
            stride[2] = n_[q];
            samples = plane_.data();
            count = n_[q] * n_[2];
        }
        if (inPlaneIdentity(stride)) {
            vxlToValues(samples, info.type, count, info.slope, info.intercept, plane);
            return true;
        }
        vxlToValues(samples, info.type, count, info.slope, info.intercept, values_.data());
        mapPlane(values_.data(), stride, plane);
        return true;
    }

private:
    bool inPlaneIdentity(const std::int64_t stride[3]) const {
        return !o_.flip[0] && !o_.flip[1] && stride[o_.sourceAxis[0]] == 1 &&
               stride[o_.sourceAxis[1]] == n_[o_.sourceAxis[0]];
    }

    // Output (column c, row r) of the plane from the values laid out with
    // `stride` along each source axis.
    void mapPlane(const T* in, const std::int64_t stride[3], T* out) const {
        const int a0 = o_.sourceAxis[0], a1 = o_.sourceAxis[1];
        const std::int64_t columns = n_[a0], rows = n_[a1];
        std::int64_t s0 = stride[a0], s1 = stride[a1], base = 0;
        if (o_.flip[0]) {
            base += (columns - 1) * s0;
            s0 = -s0;
        }
        if (o_.flip[1]) {
            base += (rows - 1) * s1;
            s1 = -s1;
        }
        for (std::int64_t r = 0; r < rows; ++r) {
            const T* from = in + base + r * s1;
            T* to = out + r * columns;
            if (s0 == 1)
                std::memcpy(to, from, static_cast<std::size_t>(columns) * sizeof(T));
            else
                for (std::int64_t c = 0; c < columns; ++c)
                    to[c] = from[c * s0];
        }
    }

    void transpose(const void* in, void* out) const {
        const char* from = static_cast<const char*>(in);
        char* to = static_cast<char*>(out);
        const std::size_t b = static_cast<std::size_t>(bytes_);
        for (std::int64_t j = 0; j < n_[1]; ++j)
            for (std::int64_t i = 0; i < n_[0]; ++i)
                std::memcpy(to + static_cast<std::size_t>(i * n_[1] + j) * b,
                            from + static_cast<std::size_t>(j * n_[0] + i) * b, b);
    }

    void widen(const void* samples, std::int64_t count, double* low, double* high) {
        const VxlSourceInfo& info = source_.info();
        vxlToValues(samples, info.type, count, info.slope, info.intercept, values_.data());
        widenRange(values_.data(), count, low, high);
    }

    bool readScratch(std::int64_t first, std::int64_t count, void* into, std::string* reason) {
        const std::size_t size = static_cast<std::size_t>(count * bytes_);
        if (!vxSeek(scratch_, first * bytes_) || std::fread(into, 1, size, scratch_) != size) {
            *reason = "'" + scratchName_ + "': cannot read back the scratch copy of the source";
            return false;
        }
        return true;
    }

    VxlSource& source_;
    VxlOrientation o_;
    std::int64_t n_[3];
    int bytes_;
    bool spill_;
    std::int64_t next_ = 0;
    std::FILE* scratch_ = nullptr;
    std::string scratchName_;
    // 64-bit words, so that samples of every type are aligned.
    VxlPageBuffer slice_;
    std::vector<std::uint64_t> plane_, transposed_;
    std::vector<T> values_;
};

// The least and the largest value of the whole source, in one pass.
template <typename T>
bool valueRange(VxlSource& source, double* low, double* high, std::string* reason) {
    const VxlSourceInfo& info = source.info();
    const std::int64_t count = info.size[0] * info.size[1];
    VxlPageBuffer slice;
    slice.resize(count * vxlSampleBytes(info.type));
    std::vector<T> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < info.size[2]; ++k) {
        if (!source.readSlice(k, slice.data(), reason))
            return false;
        vxlToValues(slice.data(), info.type, count, info.slope, info.intercept, values.data());
        widenRange(values.data(), count, low, high);
    }
    return true;
}

// The source slices of an oblique or tilted source, held while the output
// slices that cut through them are made: a slot for each slice of the
// largest slab, filled as slabs move on, from the reader when it gives
// them in the order needed, else from a scratch copy beside the output.
template <typename S>
class SlabOfSlices {
public:
    SlabOfSlices(VxlSource& source, std::int64_t slots) : source_(source), slots_(static_cast<std::size_t>(slots)) {
        const VxlSourceInfo& info = source.info();
        samples_ = info.size[0] * info.size[1];
        bytes_ = samples_ * vxlSampleBytes(info.type);
        held_.assign(static_cast<std::size_t>(info.size[2]), nullptr);
        slotOf_.assign(static_cast<std::size_t>(info.size[2]), -1);
        heldBy_.assign(slots_.size(), -1);
        // Slots of values: read aside and rescaled into the slot.
        convert_ = std::is_same<S, double>::value;
        if (convert_)
            raw_.resize(bytes_);
    }

    // Every slice is read once into `scratch` first; then read back from it.
    bool spill(std::FILE* scratch, const std::string& name, std::string* reason) {
        VxlPageBuffer slice;
        slice.resize(bytes_);
        for (std::int64_t k = 0; k < source_.info().size[2]; ++k) {
            if (!source_.readSlice(k, slice.data(), reason))
                return false;
            errno = 0;
            if (std::fwrite(slice.data(), 1, static_cast<std::size_t>(bytes_), scratch) !=
                static_cast<std::size_t>(bytes_)) {
                *reason = "'" + name + "': cannot write the scratch copy of the source: " + vxlReason(errno);
                return false;
            }
        }
        if (std::fflush(scratch) != 0) {
            *reason = "'" + name + "': cannot write the scratch copy of the source: " + vxlReason(errno);
            return false;
        }
        scratch_ = scratch;
        scratchName_ = name;
        return true;
    }

    // Holds slices first to last (and no others); false with a reason.
    bool hold(std::int64_t first, std::int64_t last, std::string* reason) {
        for (std::size_t n = 0; n < slots_.size(); ++n) {
            const std::int64_t k = heldBy_[n];
            if (k >= 0 && (k < first || k > last)) {
                held_[static_cast<std::size_t>(k)] = nullptr;
                slotOf_[static_cast<std::size_t>(k)] = -1;
                heldBy_[n] = -1;
            }
        }
        // In the direction the slabs move, so that a reader that reads
        // ahead (DICOM) reads on in its stride.
        const bool down = first < firstHeld_;
        firstHeld_ = first;
        for (std::int64_t m = 0; m <= last - first; ++m) {
            const std::int64_t k = down ? last - m : first + m;
            if (slotOf_[static_cast<std::size_t>(k)] >= 0)
                continue;
            std::size_t n = 0;
            while (heldBy_[n] >= 0)
                ++n;  // a slab never holds more slices than there are slots
            std::vector<S>& slot = slots_[n];
            slot.resize(static_cast<std::size_t>(samples_));
            if (!read(k, slot.data(), reason))
                return false;
            heldBy_[n] = k;
            slotOf_[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(n);
            held_[static_cast<std::size_t>(k)] = slot.data();
        }
        return true;
    }

    const S* const* slices() const { return held_.data(); }

private:
    bool read(std::int64_t k, S* into, std::string* reason) {
        const VxlSourceInfo& info = source_.info();
        void* to = convert_ ? static_cast<void*>(raw_.data()) : static_cast<void*>(into);
        if (scratch_ != nullptr) {
            if (!vxSeek(scratch_, k * bytes_) ||
                std::fread(to, 1, static_cast<std::size_t>(bytes_), scratch_) != static_cast<std::size_t>(bytes_)) {
                *reason = "'" + scratchName_ + "': cannot read back the scratch copy of the source";
                return false;
            }
        } else {
            // A reader that reads only forward is asked for each slice in
            // turn (the slabs move forward, or the source was spilled).
            for (; !source_.randomAccess() && next_ < k; ++next_)
                if (!source_.readSlice(next_, to, reason))
                    return false;
            if (!source_.readSlice(k, to, reason))
                return false;
            next_ = k + 1;
        }
        if (convert_)
            vxlToValues(raw_.data(), info.type, samples_, info.slope, info.intercept,
                        reinterpret_cast<double*>(into));
        return true;
    }

    VxlSource& source_;
    std::int64_t samples_ = 0, bytes_ = 0, next_ = 0, firstHeld_ = 0;
    std::vector<std::vector<S>> slots_;
    std::vector<const S*> held_;
    std::vector<std::int64_t> slotOf_, heldBy_;
    bool convert_ = false;
    VxlPageBuffer raw_;
    std::FILE* scratch_ = nullptr;
    std::string scratchName_;
};

unsigned threadsFor(int threads) {
    if (threads > 0)
        return static_cast<unsigned>(threads);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// ---- one run ----

class Import {
public:
    Import(const VxlImportOptions& o, const std::string& output, std::FILE* out, std::FILE* err)
        : o_(o), out_(out), err_(err), output_(output) {}

    int run(const VxlSourceOpener& open);

private:
    int fail(const std::string& line) {
        endProgress();
        vxlErrorLine(err_, line);
        return VXL_EXIT_TROUBLE;
    }
    int failFile(const std::string& path, const std::string& reason) {
        endProgress();
        vxlFileError(err_, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    void showProgress(std::int64_t z) {
        const int shown = std::fprintf(err_, "\rvxl import: slice %lld of %lld", static_cast<long long>(z + 1),
                                       static_cast<long long>(g_.size[2]));
        progressWidth_ = std::max(progressWidth_, shown - 1);
        std::fflush(err_);
        progressShown_ = true;
    }
    // The progress line is blanked out, so that the terminal is left as it was.
    void endProgress() {
        if (progressShown_)
            std::fprintf(err_, "\r%*s\r", progressWidth_, "");
        progressShown_ = false;
    }

    bool checkInfo(VxlSourceInfo* info, std::string* reason) const;
    void warnGaps(const VxlSourceInfo& info) const;
    bool sparesInputs(const std::vector<std::string>& inputs, std::string* reason) const;
    template <typename T>
    int write(bool integer, std::int64_t lutLow, std::int64_t lutHigh);
    template <typename T>
    int writeAtOnce(bool integer, std::int64_t lutLow, std::int64_t lutHigh);
    template <typename T>
    bool rangeAtOnce(unsigned threads, std::string* reason);
    template <typename S>
    int reslice(const VxlSourceInfo& info, bool integer);
    int startOutput(VxlOutputFile* output, std::unique_ptr<VxlPageWriter>* writer);
    int finish(VxlOutputFile* output, VxlPageWriter* writer);
    bool writeComment(VxlPageWriter* to, std::string* reason);

    const VxlImportOptions& o_;
    std::FILE* out_;
    std::FILE* err_;
    bool progressShown_ = false;
    int progressWidth_ = 0;
    VxlSourceOpener open_;
    std::unique_ptr<VxlSource> source_;
    Geometry g_;
    bool resliced_ = false;
    VxlReslice reslice_;
    // What the output's geometry block records, the window once known, and
    // the block itself, at the start of the comment.
    VxlGeometry block_;
    std::string blockText_;
    std::string output_;
    std::FILE* comment_ = nullptr;
    std::int64_t commentLength_ = 0;
    double low_ = 0, high_ = 0;
    bool windowKnown_ = false;
};

bool Import::checkInfo(VxlSourceInfo* info, std::string* reason) const {
    for (int s = 0; s < 3; ++s) {
        if (info->size[s] < 1) {
            *reason = "a size of " + std::to_string(info->size[s]) + " samples along an axis";
            return false;
        }
        if (!std::isfinite(info->spacing[s]) || info->spacing[s] <= 0) {
            *reason = "a spacing of " + number(info->spacing[s]) + " along an axis";
            return false;
        }
    }
    if (!std::isfinite(info->slope) || !std::isfinite(info->intercept)) {
        *reason = "a rescale slope or intercept that is no number";
        return false;
    }
    if (o_.spacing) {
        for (int s = 0; s < 3; ++s)
            info->spacing[s] = o_.spacings[s];
        info->slicePositions.clear();  // --spacing says how far apart the slices are
    }
    const std::vector<double>& p = info->slicePositions;
    if (!p.empty()) {
        bool ascending = static_cast<std::int64_t>(p.size()) == info->size[2];
        for (std::size_t m = 0; ascending && m < p.size(); ++m)
            ascending = std::isfinite(p[m]) && (m == 0 || p[m] > p[m - 1]);
        if (!ascending) {
            *reason = "slice positions that do not rise from slice to slice";
            return false;
        }
        if (p.size() == 1)
            info->slicePositions.clear();
    }
    return true;
}

void Import::warnGaps(const VxlSourceInfo& info) const {
    const std::vector<double>& p = info.slicePositions;
    const double usual = info.spacing[2];
    std::size_t gaps = 0, widest = 0;
    for (std::size_t m = 1; m < p.size(); ++m) {
        if (p[m] - p[m - 1] > 1.5 * usual) {
            ++gaps;
            if (widest == 0 || p[m] - p[m - 1] > p[widest] - p[widest - 1])
                widest = m;
        }
    }
    if (gaps == 0)
        return;
    // Slices counted from 1 up the stack, in the order of their positions.
    vxlFileWarning(err_, o_.source,
                   std::to_string(gaps) + " gap" + (gaps == 1 ? "" : "s") +
                       " wider than 1.5 x the usual slice spacing " + number(usual) + ", the widest " +
                       number(p[widest] - p[widest - 1]) + " between slices " + std::to_string(widest) + " and " +
                       std::to_string(widest + 1) + "; interpolated across");
}

// False when OUTPUT is one of the inputs under any name or link.
bool Import::sparesInputs(const std::vector<std::string>& inputs, std::string* reason) const {
    bool notRegular = false;
    std::FILE* existing = vxOpenRegularForReading(output_.c_str(), &notRegular);
    if (existing == nullptr)
        return true;  // nothing readable there, so no input either
    bool spared = true;
    for (const std::string& input : inputs) {
        if (vxIsSameFile(input.c_str(), existing)) {
            *reason = input == output_ ? "is an input file; not written over"
                                       : "is the input file '" + input + "'; not written over";
            spared = false;
            break;
        }
    }
    std::fclose(existing);
    return spared;
}

bool Import::writeComment(VxlPageWriter* to, std::string* reason) {
    std::int64_t left = commentLength_;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 19));
        unsigned char* into = to->reserve(want);
        if (into == nullptr) {
            *reason = "'" + output_ + "': cannot write: " + vxlReason(errno);
            return false;
        }
        if (std::fread(into, 1, want, comment_) != want) {
            *reason = "'" + o_.comment + "': cannot read it whole (cut short or changed while read)";
            return false;
        }
        to->advance(want);
        left -= static_cast<std::int64_t>(want);
    }
    return true;
}

template <typename T>
int Import::write(bool integer, std::int64_t lutLow, std::int64_t lutHigh) {
    if (source_->readers() > 0 && source_->randomAccess() && VxlSliceMaker<T>::serves(g_.orientation, g_.plans))
        return writeAtOnce<T>(integer, lutLow, lutHigh);
    std::string reason;
    OrientedPlanes<T> planes(*source_, g_.orientation);

    // The copy aside, and the range of values on the way when the window
    // needs it; else the range in a pass of its own over a fresh reader.
    std::FILE* scratch = nullptr;
    FileCloser closeScratch{scratch};
    double low = std::numeric_limits<double>::infinity(), high = -low;
    if (planes.spills()) {
        errno = 0;
        scratch = vxCreateScratchBeside(output_);
        if (scratch == nullptr)
            return failFile(output_, "cannot create a scratch file beside it: " + vxlReason(errno));
        if (!planes.spill(scratch, output_, !windowKnown_, &low, &high, &reason))
            return fail(reason);
    } else if (!windowKnown_) {
        std::unique_ptr<VxlSource> again = open_(&reason);
        if (again == nullptr || !valueRange<T>(*again, &low, &high, &reason))
            return fail(reason);
    }
    if (!windowKnown_) {
        // No finite value (NaN or infinities throughout) leaves no range:
        // the levels of a single value.
        low_ = std::isfinite(low) ? low : 0;
        high_ = std::isfinite(high) ? high : low_;
        windowKnown_ = true;
    }

    VxlVolumeResampler<T> resampler(g_.plans, integer);
    const VxlLeveller<T> level(low_, high_, lutLow, lutHigh);

    VxlOutputFile output;
    std::unique_ptr<VxlPageWriter> writer;
    if (const int status = startOutput(&output, &writer))
        return status;

    // Each chunk of values as levels, straight into the writer's buffer.
    // After a comment of odd length the samples lie at odd places: they are
    // levelled aside and copied in.
    const std::int64_t commentLength = static_cast<std::int64_t>(blockText_.size()) + commentLength_;
    std::vector<std::uint16_t> aside((32 + commentLength) % 2 != 0 ? static_cast<std::size_t>(VXL_CHUNK_SAMPLES) : 0);
    bool writeFailed = false;
    auto emit = [&](const T* values, std::int64_t count) {
        const std::size_t bytes = static_cast<std::size_t>(count) * 2;
        unsigned char* into = writer->reserve(bytes);
        if (into == nullptr) {
            writeFailed = true;
            return false;
        }
        std::uint16_t* to = aside.empty() ? reinterpret_cast<std::uint16_t*>(into) : aside.data();
        level(values, count, to);
        // The file's samples are little-endian.
        if (!VX_HOST_LITTLE_ENDIAN)
            for (std::int64_t p = 0; p < count; ++p)
                to[p] = vxSwapBytes16(to[p]);
        if (!aside.empty())
            std::memcpy(into, aside.data(), bytes);
        writer->advance(bytes);
        return true;
    };
    const bool progress = !o_.quiet && vxIsTerminal(err_);
    for (std::int64_t z = 0; z < g_.size[2]; ++z) {
        if (progress)
            showProgress(z);
        if (!resampler.slice(z, planes, emit, &reason))
            return writeFailed ? failFile(output_, "cannot write: " + vxlReason(errno)) : fail(reason);
    }
    return finish(&output, writer.get());
}

// The least and the largest value, the slices shared out over `threads`
// threads of the source's readers.
template <typename T>
bool Import::rangeAtOnce(unsigned threads, std::string* reason) {
    const VxlSourceInfo& info = source_->info();
    const std::int64_t count = info.size[0] * info.size[1];
    struct Part {
        VxlPageBuffer raw;
        std::vector<T> values;
        double low = std::numeric_limits<double>::infinity(), high = -low;
        std::string reason;
        std::int64_t failedAt = -1;
    };
    std::vector<Part> parts(threads);
    for (Part& p : parts) {
        p.raw.resize(count * vxlSampleBytes(info.type));
        p.values.resize(static_cast<std::size_t>(count));
    }
    const std::int64_t failed = vxlShareRuns(info.size[2], 1, threads, [&](unsigned t, std::int64_t k) {
        Part& p = parts[t];
        if (!source_->readSliceOn(t, k, p.raw.data(), &p.reason)) {
            p.failedAt = k;
            return false;
        }
        vxlToValues(p.raw.data(), info.type, count, info.slope, info.intercept, p.values.data());
        widenRange(p.values.data(), count, &p.low, &p.high);
        return true;
    });
    for (const Part& p : parts) {
        if (failed >= 0 && p.failedAt == failed) {
            *reason = p.reason;
            return false;
        }
    }
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const Part& p : parts) {
        low = std::min(low, p.low);
        high = std::max(high, p.high);
    }
    low_ = std::isfinite(low) ? low : 0;
    high_ = std::isfinite(high) ? high : low_;
    windowKnown_ = true;
    return true;
}

// The output's slices made side by side on the threads, each written
// straight to its place in the file: for a source whose readers serve
// several threads at once and whose planes are kept as they are.
template <typename T>
int Import::writeAtOnce(bool integer, std::int64_t lutLow, std::int64_t lutHigh) {
    std::string reason;
    const std::int64_t slices = g_.size[2];
    // A thread for every few MiB of output at most: beyond that, starting
    // threads and giving each its buffers costs more than they share out.
    constexpr std::int64_t WORK_PER_THREAD = std::int64_t{8} << 20;
    const std::int64_t outputBytes = 2 * g_.size[0] * g_.size[1] * slices;
    const unsigned threads = static_cast<unsigned>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({threadsFor(o_.threads), source_->readers(), slices, outputBytes / WORK_PER_THREAD})));
    if (!windowKnown_ && !rangeAtOnce<T>(threads, &reason))
        return fail(reason);
    const VxlLeveller<T> level(low_, high_, lutLow, lutHigh);
    const std::vector<std::uint16_t> storedLevels =
        g_.plans[2].identity ? vxlStoredLevels<T>(source_->info(), level) : std::vector<std::uint16_t>();

    VxlOutputFile output;
    std::unique_ptr<VxlPageWriter> writer;
    if (const int status = startOutput(&output, &writer))
        return status;
    if (!writer->flush())
        return failFile(output_, "cannot write: " + vxlReason(errno));
    const std::int64_t samples = g_.size[0] * g_.size[1], sliceBytes = 2 * samples;
    const std::int64_t start = 32 + static_cast<std::int64_t>(blockText_.size()) + commentLength_;
    constexpr std::int64_t PAGE = 4096;
    // Each thread's slice lies in its buffer as it will lie in the file's
    // pages, which the system copies fastest; after a comment of odd length
    // the slice is levelled aside and copied in.
    struct Part {
        std::unique_ptr<VxlSliceMaker<T>> maker;
        VxlPageBuffer bytes;
        std::vector<std::uint16_t> aside;
        std::string reason;
        std::int64_t failedAt = -1;
        int error = 0;  // errno of a failed write; 0: the source failed
    };
    std::vector<Part> parts(threads);
    for (unsigned t = 0; t < threads; ++t) {
        parts[t].maker = std::make_unique<VxlSliceMaker<T>>(*source_, t, g_.orientation, g_.plans[2], integer, level,
                                                            storedLevels);
    }
    const bool progress = !o_.quiet && vxIsTerminal(err_);
    std::atomic<std::int64_t> done{0};
    std::mutex oneWriter;
    // Runs of neighbouring slices, which share the source slices between
    // them: long ones where slices are blended from two, so that few source
    // slices are read twice, at a run's start.
    const std::int64_t runs = static_cast<std::int64_t>(threads) * (g_.plans[2].identity ? 4 : 1);
    const std::int64_t run = std::max<std::int64_t>(1, (slices + runs - 1) / runs);
    const std::int64_t failed = vxlShareRuns(slices, run, threads, [&](unsigned t, std::int64_t z) {
        Part& p = parts[t];
        // Made on the thread that uses them, side by side.
        if (p.bytes.data() == nullptr) {
            p.bytes.resize(sliceBytes + PAGE);
            if (start % 2 != 0)
                p.aside.resize(static_cast<std::size_t>(samples));
        }
        const std::int64_t at = start + z * sliceBytes;
        unsigned char* place = reinterpret_cast<unsigned char*>(p.bytes.data()) + at % PAGE;
        std::uint16_t* to = p.aside.empty() ? reinterpret_cast<std::uint16_t*>(place) : p.aside.data();
        p.failedAt = z;
        if (!p.maker->make(z, to, &p.reason))
            return false;
        // The file's samples are little-endian.
        if (!VX_HOST_LITTLE_ENDIAN)
            for (std::int64_t q = 0; q < samples; ++q)
                to[q] = vxSwapBytes16(to[q]);
        if (!p.aside.empty())
            std::memcpy(place, p.aside.data(), static_cast<std::size_t>(sliceBytes));
        // One write at a time: the system takes the file's lock for each
        // write, and threads that wait for it there spin on the processor.
        std::unique_lock<std::mutex> writing(oneWriter);
        if (!vxWriteFileAt(output.stream(), at, place, static_cast<std::size_t>(sliceBytes))) {
            p.error = errno;
            p.reason = "cannot write: " + vxlReason(p.error);
            return false;
        }
        writing.unlock();
        p.failedAt = -1;
        const std::int64_t made = done.fetch_add(1) + 1;
        if (progress && t == 0)
            showProgress(made - 1);
        return true;
    });
    for (const Part& p : parts) {
        // The thread that failed on that slice stopped there, with its reason.
        if (failed >= 0 && p.failedAt == failed)
            return p.error != 0 ? failFile(output_, p.reason) : fail(p.reason);
    }
    return finish(&output, writer.get());
}

template <typename S>
int Import::reslice(const VxlSourceInfo& info, bool integer) {
    std::string reason;
    const std::int64_t* size = reslice_.size();
    // The output is made in blocks of whole rows, a few slices' worth, each
    // shared out over the threads at once (waking them for each slice cost
    // more than the work on a busy machine). A block needs the slabs of
    // its slices; the most slices a block needs is what memory holds.
    const std::int64_t columns = size[0], rows = size[1];
    const std::int64_t blockRows = std::max<std::int64_t>(1, std::min(rows * size[2], (std::int64_t{1} << 21) / columns));
    const std::int64_t blocks = (rows * size[2] + blockRows - 1) / blockRows;
    std::vector<std::int64_t> first(static_cast<std::size_t>(blocks), 1), last(first.size(), 0);
    std::int64_t most = 1, lowest = 0, highest = -1;
    bool forward = true;
    for (std::int64_t n = 0, s = 0; n < blocks; ++n) {
        std::int64_t& a = first[static_cast<std::size_t>(n)];
        std::int64_t& b = last[static_cast<std::size_t>(n)];
        const std::int64_t end = std::min(rows * size[2], (n + 1) * blockRows);
        for (; s * rows < end; ++s) {
            std::int64_t x, y;
            reslice_.slab(s, &x, &y);
            if (x > y)
                continue;
            a = a > b ? x : std::min(a, x);
            b = std::max(b, y);
        }
        // The block's last slice may go on into the next block.
        if (s * rows > end)
            --s;
        if (a > b)
            continue;
        most = std::max(most, b - a + 1);
        forward = forward && a >= lowest && b >= highest;
        lowest = a;
        highest = b;
    }
    std::int64_t slabBytes = 0;
    if (!vxCheckedMul(most, info.size[0] * info.size[1], &slabBytes) ||
        !vxCheckedMul(slabBytes, static_cast<std::int64_t>(sizeof(S)), &slabBytes) ||
        static_cast<double>(slabBytes) > static_cast<double>(std::numeric_limits<std::size_t>::max()) / 2)
        return failFile(o_.source, "the source slices one output slice cuts through would not fit in memory");

    if (!windowKnown_) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        std::unique_ptr<VxlSource> again = open_(&reason);
        if (again == nullptr || !valueRange<double>(*again, &low, &high, &reason))
            return fail(reason);
        low_ = std::isfinite(low) ? low : 0;
        high_ = std::isfinite(high) ? high : low_;
        windowKnown_ = true;
    }
    SlabOfSlices<S> slab(*source_, most);
    std::FILE* scratch = nullptr;
    FileCloser closeScratch{scratch};
    if (!forward && !source_->randomAccess()) {
        errno = 0;
        scratch = vxCreateScratchBeside(output_);
        if (scratch == nullptr)
            return failFile(output_, "cannot create a scratch file beside it: " + vxlReason(errno));
        if (!slab.spill(scratch, output_, &reason))
            return fail(reason);
    }
    // Values held as such are rescaled already.
    const bool values = std::is_same<S, double>::value;
    const double slope = values ? 1 : info.slope, intercept = values ? 0 : info.intercept;
    const VxlLevels levels(low_, high_);
    // Integer values from a bounded range reduce through a table.
    VxlResliceLevels level{levels};
    level.integer = integer;
    std::vector<std::uint8_t> table;
    std::int64_t least = 0, largest = 0;
    if (integer && vxlValuesFitInt32(info.type, info.slope, info.intercept, &least, &largest) &&
        largest - least < (1 << 20)) {
        table.resize(static_cast<std::size_t>(largest - least + 1));
        for (std::int64_t v = least; v <= largest; ++v)
            table[static_cast<std::size_t>(v - least)] = static_cast<std::uint8_t>(levels(static_cast<double>(v)));
        level.table = table.data();
        level.tableLow = least;
        level.tableHigh = largest;
    }

    VxlOutputFile output;
    std::unique_ptr<VxlPageWriter> writer;
    if (const int status = startOutput(&output, &writer))
        return status;
    std::vector<std::uint16_t> block(static_cast<std::size_t>(blockRows * columns));
    VxlWorkers workers(std::min<unsigned>(threadsFor(o_.threads), static_cast<unsigned>(std::min<std::int64_t>(blockRows, 1024))));
    const bool progress = !o_.quiet && vxIsTerminal(err_);
    for (std::int64_t n = 0; n < blocks; ++n) {
        const std::int64_t g = n * blockRows, count = std::min(blockRows, rows * size[2] - g);
        if (progress)
            showProgress(g / rows);
        const std::int64_t a = first[static_cast<std::size_t>(n)], b = last[static_cast<std::size_t>(n)];
        if (a > b) {
            std::fill(block.begin(), block.end(), 0);
        } else {
            if (!slab.hold(a, b, &reason))
                return fail(reason);
            workers.share(count, workers.threads(), [&](std::int64_t q) {
                reslice_.row<S>((g + q) / rows, (g + q) % rows, slab.slices(), slope, intercept, level,
                                block.data() + q * columns);
            });
        }
        // The file's samples are little-endian.
        if (!VX_HOST_LITTLE_ENDIAN)
            for (std::uint16_t& v : block)
                v = vxSwapBytes16(v);
        const unsigned char* from = reinterpret_cast<const unsigned char*>(block.data());
        for (std::int64_t left = count * columns * 2; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 19));
            unsigned char* into = writer->reserve(piece);
            if (into == nullptr)
                return failFile(output_, "cannot write: " + vxlReason(errno));
            std::memcpy(into, from, piece);
            writer->advance(piece);
            from += piece;
            left -= static_cast<std::int64_t>(piece);
        }
    }
    return finish(&output, writer.get());
}

int Import::startOutput(VxlOutputFile* output, std::unique_ptr<VxlPageWriter>* writer) {
    // The window used, unless it holds a single value, which no window of
    // the block's can say.
    block_.hasWindow = low_ < high_;
    block_.window[0] = low_;
    block_.window[1] = high_;
    blockText_ = geometryBlock(block_);
    if (blockText_.empty())
        return failFile(o_.source, "its geometry cannot be written as a geometry block");
    const std::int64_t commentLength = static_cast<std::int64_t>(blockText_.size()) + commentLength_;
    // The planned axes were held to the header's fields before; the library
    // that makes the header has the last word.
    std::string reason;
    std::int64_t fileSize = 0;
    const std::string unfit = vxlVoxelFileFits(g_.size[0], g_.size[1], g_.size[2], commentLength, &fileSize);
    if (!unfit.empty())
        return failFile(o_.source, "too large for a voxel file: " + unfit);
    if (!output->open(output_, &reason))
        return failFile(output_, reason);
    // Other tools, and vxl's own commands, know a voxel file by its name.
    if (vxlStem(output_) == output_)
        vxlFileWarning(err_, output_, "the name does not end in .vxl, by which other tools know a voxel file");
    // Unbuffered: the writer hands over whole buffers.
    std::setvbuf(output->stream(), nullptr, _IONBF, 0);
    *writer = std::make_unique<VxlPageWriter>(output->stream());
    unsigned char header[VOXELHEADER_SIZE];
    vxEncodeHeader(vxlHeaderFor(g_.size[0], g_.size[1], g_.size[2], commentLength), header);
    std::memcpy((*writer)->reserve(sizeof header), header, sizeof header);  // the first bytes always fit
    (*writer)->advance(sizeof header);
    unsigned char* block = (*writer)->reserve(blockText_.size());
    if (block == nullptr)
        return failFile(output_, "cannot write: " + vxlReason(errno));
    std::memcpy(block, blockText_.data(), blockText_.size());
    (*writer)->advance(blockText_.size());
    if (comment_ != nullptr && !writeComment(writer->get(), &reason))
        return fail(reason);
    return 0;
}

int Import::finish(VxlOutputFile* output, VxlPageWriter* writer) {
    if (!writer->flush())
        return failFile(output_, "cannot write: " + vxlReason(errno));
    endProgress();
    return vxlCommitReported({output}, vxlReportName(output_) + ": " + std::to_string(g_.size[0]) + " x " +
                                           std::to_string(g_.size[1]) + " x " + std::to_string(g_.size[2]) +
                                           ", edge " + number(g_.edge) + ", window " + number(low_) + ":" +
                                           number(high_) + "\n",
                             out_, err_);
}

int Import::run(const VxlSourceOpener& open) {
    std::string reason;
    // The comment first: it is small to check and an input like the rest.
    FileCloser closeComment{comment_};
    if (!o_.comment.empty()) {
        bool notRegular = false;
        errno = 0;
        comment_ = vxOpenRegularForReading(o_.comment.c_str(), &notRegular);
        if (comment_ == nullptr)
            return failFile(o_.comment, notRegular ? "not a regular file"
                                        : vxOpenFailedAsMissing() ? "no such file"
                                                                  : "cannot open: " + vxlReason(errno));
        if (!vxFileSize(comment_, &commentLength_))
            return failFile(o_.comment, "cannot tell its size");
        if (commentLength_ > VXL_MAX_INT32 - 32 - 2)
            return failFile(o_.comment, std::to_string(commentLength_) +
                                            " bytes, too large for a voxel file's comment");
    }

    open_ = open;
    source_ = open_(&reason);
    if (source_ == nullptr)
        return fail(reason.empty() ? "'" + o_.source + "': cannot be read" : reason);
    VxlSourceInfo info = source_->info();
    if (!checkInfo(&info, &reason))
        return failFile(o_.source, "the reader gives " + reason);
    // The source's own record stays as the reader made it; the run works on
    // the checked copy (the --spacing override among it). Axes off the
    // patient's, or not at right angles, are resliced.
    const bool aligned = vxlOrient(info, &g_.orientation, &reason), square = vxlAxesSquare(info);
    resliced_ = !aligned || !square;
    if (resliced_ && !o_.reslice)
        return failFile(o_.source, (square ? reason : vxlTiltText(info)) + ", and --no-reslice was given");
    warnGaps(info);

    // Cube voxels: the finest spacing, unless --edge. An axis of one sample
    // has no spacing to keep (a slice's thickness is none), so it takes no
    // part unless every axis is one sample.
    double finest = std::numeric_limits<double>::infinity(), finestOfAll = finest;
    for (int a = 0; a < 3; ++a) {
        const int s = resliced_ ? a : g_.orientation.sourceAxis[a];
        g_.spacing[a] = info.spacing[s];
        finestOfAll = std::min(finestOfAll, g_.spacing[a]);
        if (info.size[s] > 1)
            finest = std::min(finest, g_.spacing[a]);
    }
    g_.edge = o_.edge > 0 ? o_.edge : withoutNoise(std::isfinite(finest) ? finest : finestOfAll);
    if (resliced_ && !reslice_.plan(info, g_.edge, &reason))
        return failFile(o_.source, reason);
    if (o_.window) {
        low_ = o_.low;
        high_ = o_.high;
        windowKnown_ = true;
    } else if (info.isCT) {
        low_ = -1024;
        high_ = 3072;
        windowKnown_ = true;
    }
    block_ = info.geometry;
    block_.edge = g_.edge;
    block_.hasWindow = windowKnown_;
    block_.window[0] = low_;
    block_.window[1] = high_;
    if (resliced_) {
        // The resliced box's corner, from the source's sample (0, 0, 0).
        for (int c = 0; c < 3; ++c)
            block_.origin[c] = info.geometry.origin[c] + reslice_.corner()[c];
    } else {
        block_.hasOrigin = vxlOutputOrigin(info, g_.orientation, block_.origin);
    }
    for (int c = 0; c < 3; ++c)
        block_.hasOrigin = block_.hasOrigin && std::isfinite(block_.origin[c]);
    const auto count = [&](double e) {
        return resliced_ ? VxlReslice::samplesAt(info, e) : samplesAt(info, g_, e);
    };
    // The block's length but for a window found only later, by a pass over
    // the values; the header's own check has the last word.
    const std::int64_t samples = count(g_.edge);
    const std::int64_t extra = 32 + static_cast<std::int64_t>(geometryBlock(block_).size()) + commentLength_;
    if (samples < 0 || samples > (VXL_MAX_INT32 - extra) / 2) {
        std::string edge;
        double longest = resliced_ ? VxlReslice::longestSide(info) : 0;
        for (int a = 0; !resliced_ && a < 3; ++a)
            longest = std::max(longest, lengthAlong(info, g_, a));
        return failFile(o_.source, "too large for a voxel file at edge " + number(g_.edge) + ": it would need " +
                                       (samples < 0 ? "a size beyond 64 bits"
                                                    : std::to_string(2 * samples + extra) + " bytes") +
                                       ", more than 2147483647; " +
                                       (fittingEdge(count, g_.edge, longest, extra, &edge) ? "--edge " + edge + " fits"
                                                                                          : "no edge fits"));
    }
    for (int a = 0; resliced_ && a < 3; ++a)
        g_.size[a] = reslice_.size()[a];
    for (int a = 0; !resliced_ && a < 3; ++a) {
        const std::vector<double> p = positionsAlong(info, g_.orientation, a);
        const std::int64_t n = info.size[g_.orientation.sourceAxis[a]];
        g_.plans[a] = p.empty() ? vxlPlanEvenAxis(n, g_.spacing[a], g_.edge) : vxlPlanAxis(p, g_.edge);
        g_.size[a] = g_.plans[a].count;
    }

    std::vector<std::string> inputs = info.inputFiles;
    if (!o_.comment.empty())
        inputs.push_back(o_.comment);
    if (!o_.raw)
        inputs.push_back(o_.source);
    if (!sparesInputs(inputs, &reason))
        return failFile(output_, reason);
    std::error_code ec;
    if (!o_.force && fs::exists(fs::symlink_status(output_, ec)))
        return failFile(output_, "exists; not replaced (--force replaces it)");

    std::int64_t least = 0, largest = 0;
    const bool integer = vxlSampleIsInteger(info.type) && std::floor(info.slope) == info.slope &&
                         std::floor(info.intercept) == info.intercept;
    if (resliced_) {
        vxlFileError(err_, o_.source, "note: " + vxlReslicedNote(info));
        // Stored samples of 8 and 16 bits are held as they are (rescaled
        // after the interpolation, which commutes with it); others as values.
        switch (info.type) {
        case VxlSampleType::U8: return reslice<std::uint8_t>(info, integer);
        case VxlSampleType::S8: return reslice<std::int8_t>(info, integer);
        case VxlSampleType::U16: return reslice<std::uint16_t>(info, integer);
        case VxlSampleType::S16: return reslice<std::int16_t>(info, integer);
        default: return reslice<double>(info, integer);
        }
    }
    if (vxlValuesFitInt32(info.type, info.slope, info.intercept, &least, &largest))
        return write<std::int32_t>(true, least, largest);
    return write<double>(integer, 0, 0);
}

}  // namespace

int vxlImportRun(const VxlImportOptions& options, const std::string& output, const VxlSourceOpener& open,
                 std::FILE* out, std::FILE* err) {
    return Import(options, output, out, err).run(open);
}
