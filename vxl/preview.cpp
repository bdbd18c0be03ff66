// vxl preview FILE [PREFIX]
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform.h"
#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/png_stream.h"
#include "vxl/workers.h"
#include "vxl/vxl.h"

// Memory: the four views are kept in 8 bits, one byte per pixel, and the
// sheet is never made: its rows are read from the views as it is encoded,
// and every picture is filtered and deflated row by row straight into its
// file. So a preview holds its pictures' own pixels and a few MiB besides
// (its two read buffers of 1 MiB, zlib's state, small buffers),
// whatever the volume's shape.

namespace {

// The sheet is the largest picture; past this many pixels a preview is no
// quick look, and its memory would no longer be small.
constexpr std::int64_t MAX_SHEET_PIXELS = std::int64_t{1} << 26;

// The four views as grey levels.
struct Views {
    std::int64_t rowLength = 0, rows = 0, slices = 0;
    std::vector<std::uint8_t> axial;     // rows x rowLength: the middle slice
    std::vector<std::uint8_t> coronal;   // slices x rowLength: the middle row of each slice
    std::vector<std::uint8_t> sagittal;  // slices x rows: the middle column of each slice
    std::vector<std::uint8_t> mip;       // rows x rowLength: the maximum over all slices
};

// Grey levels for samples up to `largest`: sample x 255 / largest, as a
// table, so that a sample costs one look-up.
std::vector<std::uint8_t> scaleTable(std::uint32_t largest) {
    std::vector<std::uint8_t> table(65536);
    for (std::uint32_t v = 0; v < table.size(); ++v)
        table[v] = static_cast<std::uint8_t>(std::min(v, largest) * 255u / largest);
    return table;
}

// Sample `i` of host-order 16-bit samples at `bytes`, which need not be
// aligned.
inline std::uint16_t sampleAt(const unsigned char* bytes, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, bytes + 2 * i, sizeof v);
    return v;
}

// A sample's grey level: through `table`, or, without one, the sample
// itself cut at 255 (which is exact when none is above it).
inline std::uint8_t grey(std::uint16_t v, const std::uint8_t* table) {
    return table != nullptr ? table[v] : static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

void greyRow(const unsigned char* in, std::size_t n, const std::uint8_t* table, std::uint8_t* to) {
    if (table != nullptr) {
        for (std::size_t c = 0; c < n; ++c)
            to[c] = table[sampleAt(in, c)];
    } else {
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint16_t v = sampleAt(in, c);
            to[c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
}

// One pass over the samples, in storage order and in runs of any length:
// the views' grey levels and the largest sample. A monotone mapping to grey
// keeps the maximum, so the projection of grey levels is the grey of the
// projection.
class Sweep {
public:
    // From the first sample of `firstSlice` on, into `mip` (zeroed here; the
    // views' own or one to be merged into them).
    Sweep(const VxlShape& shape, const std::uint8_t* table, Views* v, std::int64_t firstSlice, std::uint8_t* mip)
        : shape_(shape), table_(table), v_(v), mip_(mip), slice_(firstSlice) {
        std::fill(mip, mip + v->mip.size(), std::uint8_t{0});
    }

    std::uint16_t largest() const { return top_; }

    // The next `n` samples, host order, at `s`.
    void take(const unsigned char* s, std::size_t n) {
        const std::int64_t middleSlice = shape_.slices / 2, middleRow = shape_.rows / 2,
                           middleColumn = shape_.rowLength / 2;
        for (std::size_t at = 0; at < n;) {
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(n - at), shape_.rowLength - column_));
            const unsigned char* in = s + 2 * at;
            const std::size_t inRow = static_cast<std::size_t>(row_ * shape_.rowLength + column_);
            std::uint8_t* mip = mip_ + inRow;
            if (table_ != nullptr) {
                for (std::size_t c = 0; c < count; ++c)
                    mip[c] = std::max(mip[c], table_[sampleAt(in, c)]);
            } else {
                std::uint16_t top = top_;
                for (std::size_t c = 0; c < count; ++c) {
                    const std::uint16_t v = sampleAt(in, c);
                    top = std::max(top, v);
                    mip[c] = std::max(mip[c], static_cast<std::uint8_t>(v > 255 ? 255 : v));
                }
                top_ = top;
            }
            if (slice_ == middleSlice)
                greyRow(in, count, table_, &v_->axial[inRow]);
            if (row_ == middleRow)
                greyRow(in, count, table_, &v_->coronal[static_cast<std::size_t>(slice_ * shape_.rowLength + column_)]);
            if (middleColumn >= column_ && middleColumn - column_ < static_cast<std::int64_t>(count))
                v_->sagittal[static_cast<std::size_t>(slice_ * shape_.rows + row_)] =
                    grey(sampleAt(in, static_cast<std::size_t>(middleColumn - column_)), table_);
            at += count;
            column_ += static_cast<std::int64_t>(count);
            if (column_ == shape_.rowLength) {
                column_ = 0;
                if (++row_ == shape_.rows) {
                    row_ = 0;
                    ++slice_;
                }
            }
        }
    }

private:
    VxlShape shape_;
    const std::uint8_t* table_;
    Views* v_;
    std::uint8_t* mip_;
    std::int64_t slice_, row_ = 0, column_ = 0;
    std::uint16_t top_ = 0;
};

// Runs `jobs` on this thread and up to `helpers` others, each job once, the
// first ones first; where no thread can be had, all of them here. A job
// throws nothing.
void runJobs(const std::vector<std::function<void()>>& jobs, std::size_t helpers) {
    vxlShareOut(static_cast<std::int64_t>(jobs.size()), static_cast<std::int64_t>(helpers) + 1,
                [&](std::int64_t i) { jobs[static_cast<std::size_t>(i)](); });
}

// The file's samples from sample `first` to `end`, read a few MiB at a time
// into one buffer of the sweeper's own, so that two sweepers read one file
// side by side. Read, never mapped: a file that another process shrinks
// meanwhile then ends early, where touching a map past its new end would end
// the process. False, with the reason, when the file does not give them.
constexpr std::int64_t READ_SAMPLES = std::int64_t{1} << 19;

bool sweepRead(const VxlVoxelFile& file, std::int64_t first, std::int64_t end, Sweep* sweep, std::string* reason) {
    std::vector<std::uint16_t> buffer(static_cast<std::size_t>(std::min(end - first, READ_SAMPLES)));
    for (std::int64_t done = first; done < end;) {
        const std::int64_t n = std::min(end - done, READ_SAMPLES);
        int error = 0;
        if (!file.readSamplesAt(done, n, buffer.data(), &error)) {
            *reason = error != 0 ? vxlReason(error) : "the file ended early";
            return false;
        }
        sweep->take(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(n));
        done += n;
    }
    return true;
}

// A second sweeper needs a projection of its own, merged at the end: only
// worth its memory while that stays small.
constexpr std::size_t MAX_SPARE_MIP = std::size_t{1} << 22;

// Threads help where pictures are small and many are made: a quick look
// at an ordinary volume. Where the pictures are large, each thread's stack
// and heap would be memory the pictures may need, so all is done on one.
constexpr std::size_t MAX_THREADED_PIXELS = std::size_t{1} << 24;

bool gatherViews(VxlVoxelFile& file, const std::uint8_t* table, bool threaded, Views* v, std::uint16_t* largest,
                 std::string* reason) {
    const VxlShape shape = vxlShape(file.header());
    const std::int64_t sliceSize = shape.rowLength * shape.rows;
    // In two halves of the slices at once where that is cheap.
    const std::int64_t halfway =
        threaded && shape.slices >= 2 && v->mip.size() <= MAX_SPARE_MIP ? shape.slices / 2 : shape.slices;
    std::vector<std::uint8_t> spareMip(halfway < shape.slices ? v->mip.size() : 0);
    std::uint16_t frontLargest = 0, backLargest = 0;
    bool frontRead = false, backRead = true;
    std::string frontReason, backReason;
    std::vector<std::function<void()>> halves = {[&] {
        Sweep front(shape, table, v, 0, v->mip.data());
        frontRead = sweepRead(file, 0, halfway * sliceSize, &front, &frontReason);
        frontLargest = front.largest();
    }};
    if (halfway < shape.slices) {
        halves.push_back([&] {
            Sweep back(shape, table, v, halfway, spareMip.data());
            backRead = sweepRead(file, halfway * sliceSize, shape.samples, &back, &backReason);
            backLargest = back.largest();
        });
    }
    runJobs(halves, 1);
    if (!frontRead || !backRead) {
        *reason = !frontRead ? frontReason : backReason;
        return false;
    }
    for (std::size_t i = 0; i < spareMip.size(); ++i)
        v->mip[i] = std::max(v->mip[i], spareMip[i]);
    *largest = std::max(frontLargest, backLargest);
    return true;
}

// What encoding one picture came to.
struct Encoded {
    bool ok = false;
    std::string reason;
    std::exception_ptr thrown;
};

void encodeView(std::FILE* out, const std::vector<std::uint8_t>& pixels, std::int64_t width, std::int64_t height,
                Encoded* result) {
    try {
        result->ok = vxlWritePng(out, pixels.data(), width, height, &result->reason);
    } catch (...) {
        result->thrown = std::current_exception();
    }
}

// The four views side by side on black, each from the top.
void encodeSheet(std::FILE* out, const Views& v, std::int64_t width, std::int64_t height, Encoded* result) {
    try {
        VxlPngStream png;
        if (!png.begin(out, width, height, &result->reason))
            return;
        struct Part {
            const std::vector<std::uint8_t>* pixels;
            std::int64_t width, height;
        } parts[] = {{&v.axial, v.rowLength, v.rows},
                     {&v.coronal, v.rowLength, v.slices},
                     {&v.sagittal, v.rows, v.slices},
                     {&v.mip, v.rowLength, v.rows}};
        std::vector<VxlRowPiece> row(4);
        for (std::int64_t y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                const Part& p = parts[i];
                row[i] = {y < p.height ? p.pixels->data() + y * p.width : nullptr, p.width};
            }
            if (!png.addRow(row, &result->reason))
                return;
        }
        result->ok = png.finish(&result->reason);
    } catch (...) {
        result->thrown = std::current_exception();
    }
}

}  // namespace

int vxlPreviewDoit(const std::string& path, const std::string& prefix, std::FILE* out, std::FILE* err) {
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;

    // Sizes before any allocation: the sheet holds the four views side by
    // side, and no view is larger than the sheet.
    const VxlShape shape = vxlShape(file.header());
    const std::int64_t sheetWidth = 3 * shape.rowLength + shape.rows;
    const std::int64_t sheetHeight = std::max(shape.rows, shape.slices);
    if (sheetWidth > MAX_SHEET_PIXELS || sheetHeight > MAX_SHEET_PIXELS / sheetWidth) {
        vxlFileError(err, path, "too large to preview: the sheet would be " + std::to_string(sheetWidth) + " x " +
                                    std::to_string(sheetHeight) + " pixels, more than " +
                                    std::to_string(MAX_SHEET_PIXELS));
        return VXL_EXIT_TROUBLE;
    }

    const std::vector<std::string> names = {prefix + "-axial.png", prefix + "-coronal.png",
                                            prefix + "-sagittal.png", prefix + "-mip.png", prefix + "-sheet.png"};
    if (!vxlOutputsSpareInput(names, file, err))
        return VXL_EXIT_TROUBLE;
    // Every output is made before the long read, so that a missing folder
    // is told at once; none replaces its target until all are whole.
    std::array<VxlOutputFile, 5> outputs;
    std::string reason;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!outputs[i].open(names[i], &reason)) {
            vxlFileError(err, names[i], reason);
            return VXL_EXIT_TROUBLE;
        }
    }

    Views v;
    v.rowLength = shape.rowLength;
    v.rows = shape.rows;
    v.slices = shape.slices;
    v.axial.resize(static_cast<std::size_t>(shape.rowLength * shape.rows));
    v.mip.resize(v.axial.size());
    v.coronal.resize(static_cast<std::size_t>(shape.slices * shape.rowLength));
    v.sagittal.resize(static_cast<std::size_t>(shape.slices * shape.rows));
    // Grey levels are the samples themselves when none is above 255 (every
    // converter output): one pass. Otherwise a second one scales them.
    std::uint16_t largest = 0;
    const bool threaded = v.axial.size() + v.mip.size() + v.coronal.size() + v.sagittal.size() <= MAX_THREADED_PIXELS;
    bool read = gatherViews(file, nullptr, threaded, &v, &largest, &reason);
    if (read && largest > 255) {
        const std::vector<std::uint8_t> table = scaleTable(largest);
        read = gatherViews(file, table.data(), threaded, &v, &largest, &reason);
    }
    if (!read) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }

    // The sheet costs as much as the other four together: it goes first, and
    // the others to whichever thread is free.
    std::array<Encoded, 5> results;
    runJobs({[&] { encodeSheet(outputs[4].stream(), v, sheetWidth, sheetHeight, &results[4]); },
             [&] { encodeView(outputs[3].stream(), v.mip, v.rowLength, v.rows, &results[3]); },
             [&] { encodeView(outputs[0].stream(), v.axial, v.rowLength, v.rows, &results[0]); },
             [&] { encodeView(outputs[1].stream(), v.coronal, v.rowLength, v.slices, &results[1]); },
             [&] { encodeView(outputs[2].stream(), v.sagittal, v.rows, v.slices, &results[2]); }},
            threaded ? 2 : 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].thrown)
            std::rethrow_exception(results[i].thrown);  // out of memory, told by the dispatcher
        if (!results[i].ok) {
            vxlFileError(err, names[i], results[i].reason);
            return VXL_EXIT_TROUBLE;
        }
    }
    std::string report;
    std::vector<VxlOutputFile*> made;
    for (std::size_t i = 0; i < names.size(); ++i) {
        report += vxlReportName(names[i]) + "\n";
        made.push_back(&outputs[i]);
    }
    return vxlCommitReported(made, report, out, err);
}

int vxlPreviewMain(const VxlContext& c) {
    std::vector<std::string> operands;
    bool options = true;
    for (const std::string& a : c.args) {
        if (options && vxlIsHelpOption(a))
            return vxlHelpNotAlone(c.err, "preview", a);
        else if (options && a == "--")
            options = false;
        else if (options && a.size() > 1 && a[0] == '-')
            return vxlUsageError(c.err, "preview", "unknown option '" + a + "'");
        else
            operands.push_back(a);
    }
    if (operands.empty() || operands.size() > 2)
        return vxlUsageError(c.err, "preview", operands.empty() ? "no FILE given" : "too many arguments");
    return vxlPreviewDoit(operands[0], operands.size() == 2 ? operands[1] : vxlStem(operands[0]), c.out, c.err);
}
