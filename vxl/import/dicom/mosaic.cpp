// A Siemens mosaic: one image whose pixels are a grid of tiles, each tile a
// slice. The tile count comes from the CSA image header's
// NumberOfImagesInMosaic, else the Acquisition Matrix gives the tiles' size;
// the grid is as many tiles across as down, a tile the whole rows and
// columns that fit (a mosaic's last rows and columns may be left over). The stored Image Position is
// the corner of the whole mosaic as if it were one slice of the tiles'
// spacing: the first tile's corner lies half the difference of the mosaic's
// and a tile's extents further along a row and down a column, and tile t
// lies t slice spacings along the slice normal (the CSA header's
// SliceNormalVector, else the orientation's).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/tags.h"
#include "vxl/import/stream.h"

namespace {

constexpr std::uint32_t kCsaImage = vxlDicomTag(0x0029, 0x1010), kCsaCreator = vxlDicomTag(0x0029, 0x0010),
                        kAcquisitionMatrix = vxlDicomTag(0x0018, 0x1310),
                        kSpacingBetweenSlices = vxlDicomTag(0x0018, 0x0088);

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The values of the element `name` of a CSA header of the second kind
// ("SV10": tags of a 64-byte name, VM, VR, type, item count, then the items,
// each 16 bytes of which the second word is the data's length, the data
// padded to 4 bytes). Empty when the header is of another kind, does not
// hold it, or is broken anywhere before it.
std::vector<std::string> csaValues(const std::string& header, const char* name) {
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t size = header.size();
    if (size < 16 || std::memcmp(p, "SV10", 4) != 0)
        return {};
    const std::uint32_t tags = le32(p + 8);
    std::size_t at = 16;
    for (std::uint32_t t = 0; t < tags && t < 1024; ++t) {
        if (size - at < 84)
            return {};
        const std::string tagName(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), 64));
        const std::uint32_t items = le32(p + at + 76);
        at += 84;
        if (items > 1024)
            return {};
        std::vector<std::string> values;
        for (std::uint32_t i = 0; i < items; ++i) {
            if (size - at < 16)
                return {};
            const std::uint32_t length = le32(p + at + 4);
            at += 16;
            const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
            if (padded > size - at)
                return {};
            std::string value(reinterpret_cast<const char*>(p + at), length);
            value.resize(strnlen(value.c_str(), value.size()));  // NUL ended
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
            if (length > 0)
                values.push_back(value);
            at += padded;
        }
        if (tagName == name)
            return values;
    }
    return {};
}

}  // namespace

bool vxlDicomIsMosaic(const VxlDicomDataSet& set) {
    const std::string type = set.top.text(kImageType);
    for (std::size_t from = 0; from <= type.size();) {
        const std::size_t to = std::min(type.find('\\', from), type.size());
        if (type.compare(from, to - from, "MOSAIC") == 0)
            return true;
        from = to + 1;
    }
    return false;
}

bool vxlDicomMosaicFrames(const VxlDicomDataSet& set, VxlDicomImage* image, std::vector<VxlDicomFrame>* frames,
                          std::string* why) {
    const VxlDicomItem& top = set.top;
    const bool compressed = set.pixelLength == VXL_DICOM_UNDEFINED;
    if (image->frames != 1 || compressed) {
        *why = std::string("a mosaic ") + (image->frames != 1 ? "of several frames" : "whose pixel data are compressed") +
               ", which is not unpacked";
        return false;
    }
    const bool siemens = top.text(kCsaCreator).find("SIEMENS CSA HEADER") != std::string::npos;
    const VxlDicomElement* csa = siemens ? top.find(kCsaImage) : nullptr;
    const std::string header = csa != nullptr && csa->kept ? csa->value : std::string();
    std::int64_t count = 0, across = 0, tileRows = 0, tileColumns = 0;
    const std::vector<std::string> images = csaValues(header, "NumberOfImagesInMosaic");
    double number = 0;
    if (!images.empty() && vxlParseDouble(images[0], &number) && number >= 1 && number <= 65536 &&
        std::floor(number) == number) {
        count = static_cast<std::int64_t>(number);
        while (across * across < count)
            ++across;
        // A grid's rows and columns that are left over hold no tile.
        if (image->rows < across || image->columns < across) {
            *why = "a mosaic of " + std::to_string(count) + " tiles, which do not fit its " +
                   std::to_string(image->columns) + " x " + std::to_string(image->rows) + " in a grid of " +
                   std::to_string(across) + " x " + std::to_string(across);
            return false;
        }
        tileRows = image->rows / across;
        tileColumns = image->columns / across;
    } else {
        // Frequency rows, frequency columns, phase rows, phase columns: one
        // of each pair is 0, and the two others are a tile's sides, the way
        // round that makes a square grid of whole tiles.
        double m[4];
        const bool sides = top.numbers(kAcquisitionMatrix, 4, m) &&
                           std::all_of(m, m + 4, [](double v) { return v >= 0 && v <= 65535; });
        if (!sides) {
            *why = "a mosaic whose tile count is given neither by its CSA header nor by an Acquisition Matrix";
            return false;
        }
        const std::int64_t a = static_cast<std::int64_t>(m[0] > 0 ? m[0] : m[1]);
        const std::int64_t b = static_cast<std::int64_t>(m[0] > 0 ? m[3] : m[2]);
        const auto square = [image](std::int64_t r, std::int64_t c) {
            return r >= 1 && c >= 1 && image->rows % r == 0 && image->columns % c == 0 &&
                   image->rows / r == image->columns / c;
        };
        tileRows = square(a, b) ? a : b;
        tileColumns = square(a, b) ? b : a;
        if (!square(tileRows, tileColumns)) {
            *why = "a mosaic whose Acquisition Matrix's tiles of " + std::to_string(a) + " x " + std::to_string(b) +
                   " do not fit its " + std::to_string(image->columns) + " x " + std::to_string(image->rows) +
                   " as a square grid";
            return false;
        }
        across = image->rows / tileRows;
        count = across * across;
    }

    std::vector<VxlDicomFrame> one;
    if (!vxlDicomClassicFrames(set, *image, &one, why))
        return false;
    VxlDicomFrame f = one[0];
    if (!f.hasPosition || !f.hasOrientation) {
        *why = "a mosaic without an Image Position and Orientation (Patient), which say where its tiles lie";
        return false;
    }
    const double* o = f.orientation;
    double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const std::vector<std::string> given = csaValues(header, "SliceNormalVector");
    double csaNormal[3];
    if (given.size() == 3 && vxlParseDouble(given[0], &csaNormal[0]) && vxlParseDouble(given[1], &csaNormal[1]) &&
        vxlParseDouble(given[2], &csaNormal[2]))
        std::copy(csaNormal, csaNormal + 3, normal);
    const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    double gap = 0;
    if (!(length > 0) || !std::isfinite(length) ||
        !((top.numbers(kSpacingBetweenSlices, 1, &gap) && gap > 0) || (gap = f.thickness) > 0) ||
        !std::isfinite(gap)) {
        *why = "a mosaic without a slice normal or a slice spacing, which say where its tiles lie";
        return false;
    }
    const double rowSpacing = f.hasSpacing ? f.spacing[0] : 1, columnSpacing = f.hasSpacing ? f.spacing[1] : 1;
    const double alongRow = static_cast<double>(image->columns - tileColumns) / 2 * columnSpacing;
    const double downColumn = static_cast<double>(image->rows - tileRows) / 2 * rowSpacing;
    double first[3];
    for (int n = 0; n < 3; ++n)
        first[n] = f.position[n] + o[n] * alongRow + o[3 + n] * downColumn;
    for (std::int64_t t = 0; t < count; ++t) {
        f.index = t;
        for (int n = 0; n < 3; ++n)
            f.position[n] = first[n] + static_cast<double>(t) * gap * normal[n] / length;
        frames->push_back(f);
    }
    image->mosaic.across = across;
    image->mosaic.rows = tileRows;
    image->mosaic.columns = tileColumns;
    return true;
}

bool vxlDicomReadTile(int fd, const VxlDicomImage& image, std::int64_t tile, void* into, std::string* why) {
    const VxlDicomMosaic& m = image.mosaic;
    const std::int64_t bytes = image.bitsAllocated / 8;
    const std::int64_t row = image.columns * bytes, tileRow = m.columns * bytes;
    // The band of whole mosaic rows that holds the tile, then its columns.
    std::vector<unsigned char> band(static_cast<std::size_t>(m.rows * row));
    const std::int64_t down = tile / m.across, across = tile % m.across;
    if (!vxlReadDicomBytes(fd, image.where, image.where.pixelOffset + down * m.rows * row, m.rows * row, band.data(),
                           why))
        return false;
    unsigned char* to = static_cast<unsigned char*>(into);
    for (std::int64_t r = 0; r < m.rows; ++r)
        std::memcpy(to + r * tileRow, band.data() + r * row + across * tileRow, static_cast<std::size_t>(tileRow));
    return true;
}
