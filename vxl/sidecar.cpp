// vxl sidecar FILE [--spacing X Y Z]
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "vxl/output.h"
#include "vxl/vxl.h"

namespace {

// The shortest text that reads back as the same double.
std::string number(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// Detached NRRD header: the data file is named relative to the header, which
// lies beside it. Axes run fastest first: along a row, down the rows, across
// the slices.
std::string nrrdHeader(const VOXELHEADER& h, const std::string& dataFile, const double spacing[3]) {
    return "NRRD0004\n"
           "# Opens the volume of " + dataFile + " in place; written by vxl sidecar.\n"
           "type: uint16\n"
           "dimension: 3\n"
           "sizes: " + std::to_string(h.vxLatitude) + " " + std::to_string(h.vxLongitude) + " " +
           std::to_string(h.vxAltitude) + "\n"
           "spacings: " + number(spacing[0]) + " " + number(spacing[1]) + " " + number(spacing[2]) + "\n"
           "endian: little\n"
           "encoding: raw\n"
           "byte skip: " + std::to_string(h.vxOffByte) + "\n"
           "data file: " + dataFile + "\n";
}

std::string metaImageHeader(const VOXELHEADER& h, const std::string& dataFile, const double spacing[3]) {
    const std::string spacings = number(spacing[0]) + " " + number(spacing[1]) + " " + number(spacing[2]);
    return "ObjectType = Image\n"
           "NDims = 3\n"
           "BinaryData = True\n"
           "BinaryDataByteOrderMSB = False\n"
           "CompressedData = False\n"
           "DimSize = " + std::to_string(h.vxLatitude) + " " + std::to_string(h.vxLongitude) + " " +
           std::to_string(h.vxAltitude) + "\n"
           "ElementSpacing = " + spacings + "\n"
           "ElementSize = " + spacings + "\n"
           "ElementType = MET_USHORT\n"
           "ElementByteOrderMSB = False\n"
           "HeaderSize = " + std::to_string(h.vxOffByte) + "\n"
           "ElementDataFile = " + dataFile + "\n";
}

}  // namespace

int vxlSidecarDoit(const std::string& path, const double spacing[3], std::FILE* out, std::FILE* err) {
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;
    // Both headers name the data file on one line of their own.
    const std::string dataFile = vxlBaseName(path);
    if (dataFile.find_first_of("\r\n") != std::string::npos) {
        vxlFileError(err, path, "a name with a line break cannot be named in a header");
        return VXL_EXIT_TROUBLE;
    }

    const std::string stem = vxlStem(path);
    const struct {
        std::string path, text;
    } headers[] = {{stem + ".nhdr", nrrdHeader(file.header(), dataFile, spacing)},
                   {stem + ".mhd", metaImageHeader(file.header(), dataFile, spacing)}};
    if (!vxlOutputsSpareInput({headers[0].path, headers[1].path}, file, err))
        return VXL_EXIT_TROUBLE;
    for (const auto& h : headers) {
        std::string reason;
        if (!vxlWriteWhole(h.path, h.text.data(), h.text.size(), &reason)) {
            vxlFileError(err, h.path, reason);
            return VXL_EXIT_TROUBLE;
        }
        std::fprintf(out, "%s\n", h.path.c_str());
    }
    return VXL_EXIT_OK;
}

int vxlSidecarMain(const VxlContext& c) {
    double spacing[3] = {1, 1, 1};
    std::vector<std::string> operands;
    bool options = true;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (options && vxlIsHelpOption(a)) {
            return vxlHelpNotAlone(c.err, "sidecar", a);
        } else if (options && a == "--spacing") {
            if (c.args.size() - i < 4)
                return vxlUsageError(c.err, "sidecar", "--spacing takes three numbers");
            for (int k = 0; k < 3; ++k) {
                const std::string& t = c.args[++i];
                char* end = nullptr;
                const double v = std::strtod(t.c_str(), &end);
                if (t.empty() || *end != '\0' || !std::isfinite(v) || v <= 0)
                    return vxlUsageError(c.err, "sidecar", "spacing '" + t + "' is not a positive number");
                spacing[k] = v;
            }
        } else if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return vxlUsageError(c.err, "sidecar", "unknown option '" + a + "'");
        } else {
            operands.push_back(a);
        }
    }
    if (operands.size() != 1)
        return vxlUsageError(c.err, "sidecar", operands.empty() ? "no FILE given" : "too many arguments");
    return vxlSidecarDoit(operands[0], spacing, c.out, c.err);
}
