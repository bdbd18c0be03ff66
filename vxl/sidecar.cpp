// vxl sidecar FILE [--spacing X Y Z]: NRRD and MetaImage headers that open
// the voxel file in place, where its geometry block puts it.
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/vxl.h"

namespace {

// The shortest text that reads back as the same double.
std::string number(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// The voxel file's axes in LPS (x toward the patient's left, y toward the
// back, z toward the head): columns run toward the left, rows toward the
// back (row 0 the front), slices toward the feet (slice 0 the top of the
// head). So the axes are +x, +y and -z.
constexpr int AXIS_SIGN[3] = {1, 1, -1};

// Where the headers put the samples: the spacing along each axis, and the
// LPS position of sample (0, 0, 0)'s centre when the file gives one.
struct Placement {
    double spacing[3] = {1, 1, 1};
    bool hasOrigin = false;
    double origin[3] = {0, 0, 0};
};

// Detached NRRD header: the data file is named relative to the header, which
// lies beside it. Axes run fastest first: along a row, down the rows, across
// the slices. Spacing lives in the space directions: NRRD forbids
// "spacings" beside them. The space origin is the first sample's centre.
std::string nrrdHeader(const VOXELHEADER& h, const std::string& dataFile, const std::string& named,
                       const Placement& p) {
    const double* spacing = p.spacing;
    std::string directions;
    for (int axis = 0; axis < 3; ++axis) {
        directions += axis > 0 ? " (" : "(";
        for (int k = 0; k < 3; ++k)
            directions += (k > 0 ? "," : "") + (k == axis ? number(AXIS_SIGN[axis] * spacing[axis]) : "0");
        directions += ")";
    }
    return "NRRD0004\n"
           "# Opens the volume of " + dataFile + " in place; written by vxl sidecar.\n"
           "type: uint16\n"
           "dimension: 3\n"
           "space: left-posterior-superior\n"
           "sizes: " + std::to_string(h.vxLatitude) + " " + std::to_string(h.vxLongitude) + " " +
           std::to_string(h.vxAltitude) + "\n"
           "space directions: " + directions + "\n" +
           (p.hasOrigin ? "space origin: (" + number(p.origin[0]) + "," + number(p.origin[1]) + "," +
                              number(p.origin[2]) + ")\n"
                        : std::string()) +
           "endian: little\n"
           "encoding: raw\n"
           "byte skip: " + std::to_string(h.vxOffByte) + "\n"
           "data file: " + named + "\n";
}

// MetaImage's TransformMatrix lists the direction of each axis in turn, as
// ITK reads it (three numbers per axis); this one is diagonal, so reading it
// by rows instead gives the same directions. Offset is the first sample's
// centre, in the same LPS frame ITK works in.
std::string metaImageHeader(const VOXELHEADER& h, const std::string& named, const Placement& p) {
    const double* spacing = p.spacing;
    const std::string spacings = number(spacing[0]) + " " + number(spacing[1]) + " " + number(spacing[2]);
    std::string matrix;
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k)
            matrix += (matrix.empty() ? "" : " ") + std::to_string(k == axis ? AXIS_SIGN[axis] : 0);
    return "ObjectType = Image\n"
           "NDims = 3\n"
           "BinaryData = True\n"
           "BinaryDataByteOrderMSB = False\n"
           "CompressedData = False\n"
           "TransformMatrix = " + matrix + "\n" +
           (p.hasOrigin ? "Offset = " + number(p.origin[0]) + " " + number(p.origin[1]) + " " + number(p.origin[2]) + "\n"
                        : std::string()) +
           "DimSize = " + std::to_string(h.vxLatitude) + " " + std::to_string(h.vxLongitude) + " " +
           std::to_string(h.vxAltitude) + "\n"
           "ElementSpacing = " + spacings + "\n"
           "ElementSize = " + spacings + "\n"
           "ElementType = MET_USHORT\n"
           "ElementByteOrderMSB = False\n"
           "HeaderSize = " + std::to_string(h.vxOffByte) + "\n"
           "ElementDataFile = " + named + "\n";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return i == a.size() && b[i] == '\0';
}

// How both headers name the data file so that their readers take it as a
// file name: "LIST" is NRRD's list of files, "LOCAL" (in any case) is
// MetaImage's "in this header", and both readers drop blanks before the
// name; "./" in front keeps each of these a name in the header's own folder.
// False, with a reason, for a name that no such spelling saves.
bool dataFileName(const std::string& base, std::string* named, std::string* reason) {
    if (base.find_first_of("\r\n") != std::string::npos) {
        *reason = "a name with a line break cannot be named in a header";
        return false;
    }
    if (isBlank(base.back())) {
        *reason = "a name ending in a blank cannot be named in a MetaImage header, whose readers drop it";
        return false;
    }
    if (base.find('%') != std::string::npos) {
        *reason = "a name with '%' cannot be named in a header: NRRD and MetaImage readers take it as a pattern";
        return false;
    }
    const bool keyword = equalsIgnoringCase(base, "LIST") || equalsIgnoringCase(base, "LOCAL");
    *named = keyword || isBlank(base.front()) ? "./" + base : base;
    return true;
}

}  // namespace

int vxlSidecarDoit(const std::string& path, const double* spacing, std::FILE* out, std::FILE* err) {
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;
    // The block's edge and origin place the volume where its source lay; a
    // file without one is laid out in 1 mm steps from no particular origin.
    Placement placement;
    vxlfile_geometry geometry;
    std::string reason;
    const int found = vxlFileGeometry(file, &geometry, &reason);
    if (found == VXLFILE_EIO) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    if (found == VXLFILE_EGEOMETRY)
        vxlFileError(err, path, std::string(geometry.problem) + "; the headers are written without it");
    if (found == VXLFILE_OK && geometry.edge != 0)
        placement.spacing[0] = placement.spacing[1] = placement.spacing[2] = geometry.edge;
    if (found == VXLFILE_OK && geometry.has_origin) {
        placement.hasOrigin = true;
        for (int k = 0; k < 3; ++k)
            placement.origin[k] = geometry.origin[k];
    }
    if (spacing != nullptr)
        for (int k = 0; k < 3; ++k)
            placement.spacing[k] = spacing[k];
    // Both headers name the data file on one line of their own.
    const std::string dataFile = vxlBaseName(path);
    std::string named, refused;
    if (!dataFileName(dataFile, &named, &refused)) {
        vxlFileError(err, path, refused);
        return VXL_EXIT_TROUBLE;
    }

    const std::string stem = vxlStem(path);
    const struct {
        std::string path, text;
    } headers[] = {{stem + ".nhdr", nrrdHeader(file.header(), dataFile, named, placement)},
                   {stem + ".mhd", metaImageHeader(file.header(), named, placement)}};
    if (!vxlOutputsSpareInput({headers[0].path, headers[1].path}, file, err))
        return VXL_EXIT_TROUBLE;
    VxlOutputFile outputs[2];
    std::string report;
    for (int i = 0; i < 2; ++i) {
        reason.clear();
        errno = 0;
        if (!outputs[i].open(headers[i].path, &reason) ||
            std::fwrite(headers[i].text.data(), 1, headers[i].text.size(), outputs[i].stream()) !=
                headers[i].text.size()) {
            vxlFileError(err, headers[i].path, reason.empty() ? "cannot write: " + vxlReason(errno) : reason);
            return VXL_EXIT_TROUBLE;
        }
        report += vxlReportName(headers[i].path) + "\n";
    }
    return vxlCommitReported({&outputs[0], &outputs[1]}, report, out, err);
}

int vxlSidecarMain(const VxlContext& c) {
    double spacing[3] = {1, 1, 1};
    bool spacingGiven = false;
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
            spacingGiven = true;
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
    return vxlSidecarDoit(operands[0], spacingGiven ? spacing : nullptr, c.out, c.err);
}
