// vxl preview FILE [PREFIX]
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vxl/output.h"
#include "vxl/png.h"
#include "vxl/vxl.h"

namespace {

// The sheet is the largest picture; past this many pixels a preview is no
// quick look, and its memory would no longer be small.
constexpr std::int64_t MAX_SHEET_PIXELS = std::int64_t{1} << 26;

// The four views in 16 bits, gathered in one pass over the samples.
struct Views {
    std::int64_t rowLength, rows, slices;
    std::vector<std::uint16_t> axial;     // rows x rowLength: the middle slice
    std::vector<std::uint16_t> coronal;   // slices x rowLength: the middle row of each slice
    std::vector<std::uint16_t> sagittal;  // slices x rows: the middle column of each slice
    std::vector<std::uint16_t> mip;       // rows x rowLength: the maximum over all slices
};

bool gatherViews(VxlVoxelFile& file, Views* v, std::string* reason) {
    const VxlShape shape = vxlShape(file.header());
    v->rowLength = shape.rowLength;
    v->rows = shape.rows;
    v->slices = shape.slices;
    const std::size_t sliceSize = static_cast<std::size_t>(shape.rowLength * shape.rows);
    v->axial.assign(sliceSize, 0);
    v->mip.assign(sliceSize, 0);
    v->coronal.assign(static_cast<std::size_t>(shape.slices * shape.rowLength), 0);
    v->sagittal.assign(static_cast<std::size_t>(shape.slices * shape.rows), 0);
    const std::int64_t middleSlice = shape.slices / 2, middleRow = shape.rows / 2, middleColumn = shape.rowLength / 2;
    const std::size_t rowLength = static_cast<std::size_t>(shape.rowLength);

    // Blocks hold whole rows, so each row is swept once, in memory order.
    return file.forEachBlock(shape.rowLength, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
        for (std::size_t at = 0; at < n; at += rowLength) {
            const std::int64_t rowIndex = (first + static_cast<std::int64_t>(at)) / shape.rowLength;
            const std::int64_t slice = rowIndex / shape.rows, row = rowIndex % shape.rows;
            const std::uint16_t* in = s + at;
            std::uint16_t* mip = &v->mip[static_cast<std::size_t>(row) * rowLength];
            for (std::size_t c = 0; c < rowLength; ++c)
                mip[c] = std::max(mip[c], in[c]);
            if (slice == middleSlice)
                std::memcpy(&v->axial[static_cast<std::size_t>(row) * rowLength], in, rowLength * 2);
            if (row == middleRow)
                std::memcpy(&v->coronal[static_cast<std::size_t>(slice) * rowLength], in, rowLength * 2);
            v->sagittal[static_cast<std::size_t>(slice * shape.rows + row)] = in[middleColumn];
        }
    }, reason);
}

// Samples to grey levels: themselves when none is above 255 (every converter
// output), else scaled so that the largest sample is white.
VxlPicture toPicture(const std::vector<std::uint16_t>& samples, std::int64_t width, std::int64_t height,
                     std::uint32_t largest) {
    VxlPicture p;
    p.width = width;
    p.height = height;
    p.pixels.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        p.pixels[i] = static_cast<std::uint8_t>(largest <= 255 ? samples[i] : samples[i] * 255u / largest);
    return p;
}

void place(VxlPicture* sheet, const VxlPicture& p, std::int64_t left) {
    for (std::int64_t y = 0; y < p.height; ++y)
        std::memcpy(&sheet->pixels[static_cast<std::size_t>(y * sheet->width + left)],
                    &p.pixels[static_cast<std::size_t>(y * p.width)], static_cast<std::size_t>(p.width));
}

}  // namespace

int vxlPreviewDoit(const std::string& path, const std::string& prefix, std::FILE* out, std::FILE* err) {
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;

    // Sizes before any allocation: the sheet holds the four views side by side.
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

    Views v;
    std::string reason;
    if (!gatherViews(file, &v, &reason)) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    const std::uint32_t largest = *std::max_element(v.mip.begin(), v.mip.end());
    std::vector<VxlPicture> pictures;
    pictures.push_back(toPicture(v.axial, v.rowLength, v.rows, largest));
    pictures.push_back(toPicture(v.coronal, v.rowLength, v.slices, largest));
    pictures.push_back(toPicture(v.sagittal, v.rows, v.slices, largest));
    pictures.push_back(toPicture(v.mip, v.rowLength, v.rows, largest));
    VxlPicture sheet;
    sheet.width = sheetWidth;
    sheet.height = sheetHeight;
    sheet.pixels.assign(static_cast<std::size_t>(sheetWidth * sheetHeight), 0);  // black background
    std::int64_t left = 0;
    for (const VxlPicture& p : pictures) {
        place(&sheet, p, left);
        left += p.width;
    }
    pictures.push_back(std::move(sheet));

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::vector<unsigned char> png = vxlEncodePng(pictures[i]);
        if (png.empty()) {
            vxlFileError(err, names[i], "the PNG encoder failed");
            return VXL_EXIT_TROUBLE;
        }
        if (!vxlWriteWhole(names[i], png.data(), png.size(), &reason)) {
            vxlFileError(err, names[i], reason);
            return VXL_EXIT_TROUBLE;
        }
        std::fprintf(out, "%s\n", names[i].c_str());
    }
    return VXL_EXIT_OK;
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
