// MetaImage (.mha with the samples after the header, .mhd naming a data
// file): "Key = Value" lines, the last of them ElementDataFile, then the
// samples, raw or as one zlib stream.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "vxl/import/source.h"
#include "vxl/import/stream.h"

namespace {

// Matches the exact spelling; an unknown name leaves *type untouched.
bool metaType(const std::string& name, VxlSampleType* type) {
    static const std::map<std::string, VxlSampleType> names = {
        {"MET_UCHAR", VxlSampleType::U8},      {"MET_CHAR", VxlSampleType::S8},
        {"MET_USHORT", VxlSampleType::U16},    {"MET_SHORT", VxlSampleType::S16},
        {"MET_UINT", VxlSampleType::U32},      {"MET_INT", VxlSampleType::S32},
        {"MET_ULONG", VxlSampleType::U32},     {"MET_LONG", VxlSampleType::S32},  // 32-bit, as MetaImage writes them
        {"MET_ULONG_LONG", VxlSampleType::U64}, {"MET_LONG_LONG", VxlSampleType::S64},
        {"MET_FLOAT", VxlSampleType::F32},     {"MET_DOUBLE", VxlSampleType::F64},
    };
    const auto found = names.find(name);
    if (found == names.end())
        return false;
    *type = found->second;
    return true;
}

bool boolean(const std::string& text, bool* value) {
    if (text == "True" || text == "true" || text == "TRUE" || text == "1") {
        *value = true;
    } else if (text == "False" || text == "false" || text == "FALSE" || text == "0") {
        *value = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<VxlSource> vxlOpenMetaImage(const std::string& path, std::string* reason) {
    auto stream = std::make_unique<VxlByteStream>();
    if (!stream->open(path, reason))
        return nullptr;
    const auto bad = [&](const std::string& what) {
        *reason = vxlReason(path, what);
        return nullptr;
    };

    // The header, up to and with its ElementDataFile line.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bad("cannot be opened");
    std::map<std::string, std::string> fields;
    std::int64_t headerBytes = 0;
    bool ended = false;
    std::string line;
    for (int c; !ended && (c = std::getc(f)) != EOF;) {
        if (++headerBytes > (1 << 20)) {
            std::fclose(f);
            return bad("its header runs past 1 MiB");
        }
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        const std::string text = vxlTrim(line);
        line.clear();
        if (text.empty())
            continue;
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            std::fclose(f);
            return bad("header line '" + text.substr(0, 40) + "' is no 'Key = Value'");
        }
        const std::string key = vxlTrim(text.substr(0, eq));
        fields[key] = vxlTrim(text.substr(eq + 1));
        ended = key == "ElementDataFile";
    }
    std::fclose(f);
    if (!ended && !line.empty()) {
        // A header whose last line has no line end.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && vxlTrim(line.substr(0, eq)) == "ElementDataFile") {
            fields["ElementDataFile"] = vxlTrim(line.substr(eq + 1));
            ended = true;
        }
    }
    const auto field = [&](const char* name) -> const std::string* {
        const auto found = fields.find(name);
        return found == fields.end() ? nullptr : &found->second;
    };
    if (!ended)
        return bad("not a MetaImage header (no ElementDataFile line)");
    if (const std::string* s = field("ObjectType"))
        if (*s != "Image")
            return bad("ObjectType '" + *s + "' is no image");

    VxlSourceInfo info;
    std::int64_t dims = 0;
    const std::string* nd = field("NDims");
    if (nd == nullptr || !vxlParseInt(*nd, &dims))
        return bad("it has no NDims");
    if (dims != 3)
        return bad("NDims " + *nd + ": only 3-dimensional volumes are read");
    if (const std::string* s = field("ElementNumberOfChannels")) {
        std::int64_t channels = 0;
        if (!vxlParseInt(*s, &channels) || channels != 1)
            return bad("ElementNumberOfChannels " + *s + ": only one channel is read");
    }

    const std::string* dimSize = field("DimSize");
    const std::vector<std::string> sizes = dimSize ? vxlWords(*dimSize) : std::vector<std::string>();
    if (sizes.size() != 3)
        return bad("DimSize does not give 3 sizes");
    for (int a = 0; a < 3; ++a)
        if (!vxlParseInt(sizes[a], &info.size[a]) || info.size[a] < 1)
            return bad("size '" + sizes[a] + "' is not a positive whole number");

    const std::string* spacing = field("ElementSpacing");
    if (spacing == nullptr)
        spacing = field("ElementSize");
    if (spacing != nullptr) {
        const std::vector<std::string> words = vxlWords(*spacing);
        if (words.size() != 3)
            return bad("ElementSpacing does not give 3 spacings");
        for (int a = 0; a < 3; ++a)
            if (!vxlParseDouble(words[a], &info.spacing[a]) || !(info.spacing[a] > 0))
                return bad("spacing '" + words[a] + "' is not a positive number");
    }

    const std::string* matrix = field("TransformMatrix");
    if (matrix == nullptr)
        matrix = field("Rotation");
    if (matrix == nullptr)
        matrix = field("Orientation");
    if (matrix != nullptr) {
        // Three numbers for each axis in turn: its direction in LPS.
        const std::vector<std::string> words = vxlWords(*matrix);
        if (words.size() != 9)
            return bad("TransformMatrix does not give 9 numbers");
        for (int a = 0; a < 3; ++a) {
            double v[3], length = 0;
            for (int n = 0; n < 3; ++n) {
                if (!vxlParseDouble(words[a * 3 + n], &v[n]))
                    return bad("TransformMatrix number '" + words[a * 3 + n] + "' is no number");
                length += v[n] * v[n];
            }
            length = std::sqrt(length);
            if (!(length > 0))
                return bad("TransformMatrix gives axis " + std::to_string(a + 1) + " no direction");
            for (int n = 0; n < 3; ++n)
                info.direction[a][n] = v[n] / length;
        }
        info.oriented = true;
    }

    const std::string* offset = field("Offset");
    if (offset == nullptr)
        offset = field("Origin");
    if (offset == nullptr)
        offset = field("Position");
    if (offset != nullptr) {
        // Where sample (0, 0, 0) lies, in LPS as the directions are.
        const std::vector<std::string> words = vxlWords(*offset);
        if (words.size() != 3)
            return bad("Offset does not give 3 numbers");
        for (int n = 0; n < 3; ++n)
            if (!vxlParseDouble(words[n], &info.geometry.origin[n]))
                return bad("Offset number '" + words[n] + "' is no number");
        info.geometry.hasOrigin = true;
    }

    const std::string* type = field("ElementType");
    if (type == nullptr)
        return bad("it has no ElementType");
    if (!metaType(*type, &info.type))
        return bad("ElementType '" + *type + "' is not a scalar type this reads");

    bool bigEndian = false;
    const std::string* msb = field("ElementByteOrderMSB");
    if (msb == nullptr)
        msb = field("BinaryDataByteOrderMSB");
    if (msb != nullptr && !boolean(*msb, &bigEndian))
        return bad("byte order '" + *msb + "' is neither True nor False");
    if (const std::string* s = field("BinaryData")) {
        bool binary = true;
        if (!boolean(*s, &binary) || !binary)
            return bad("BinaryData " + *s + ": only binary samples are read");
    }
    bool compressed = false;
    if (const std::string* s = field("CompressedData"))
        if (!boolean(*s, &compressed))
            return bad("CompressedData '" + *s + "' is neither True nor False");
    std::int64_t compressedSize = -1, headerSize = 0;
    if (const std::string* s = field("CompressedDataSize"))
        if (!vxlParseInt(*s, &compressedSize) || compressedSize < 1)
            return bad("CompressedDataSize '" + *s + "' is not a byte count");
    if (const std::string* s = field("HeaderSize"))
        if (!vxlParseInt(*s, &headerSize) || headerSize < -1)
            return bad("HeaderSize '" + *s + "' is not a byte count");

    std::int64_t sliceBytes = 0, volumeBytes = 0;
    if (!vxlVolumeBytes(info, path, &sliceBytes, &volumeBytes, reason))
        return nullptr;

    const std::string& dataFile = *field("ElementDataFile");
    std::int64_t dataStart = 0;
    info.inputFiles.push_back(path);
    if (dataFile == "LOCAL") {
        dataStart = headerBytes;
    } else {
        if (dataFile == "LIST" || dataFile.find('%') != std::string::npos || vxlWords(dataFile).size() != 1)
            return bad("ElementDataFile '" + dataFile + "': only a single data file is read");
        const std::string data = vxlBesideHeader(path, dataFile);
        stream = std::make_unique<VxlByteStream>();
        if (!stream->open(data, reason))
            return nullptr;
        info.inputFiles.push_back(data);
    }
    const std::string what = stream->path() == path ? "it" : "its data file";

    // HeaderSize -1: the data ends the file.
    const std::int64_t stored = compressed ? compressedSize : volumeBytes;
    if (headerSize > stream->fileSize() - dataStart)
        return bad("HeaderSize " + std::to_string(headerSize) + " runs past the end of " +
                   (what == "it" ? std::string("the file") : "its data file"));
    std::int64_t start = dataStart + std::max<std::int64_t>(headerSize, 0);
    if (headerSize == -1) {
        if (stored < 0)
            return bad("HeaderSize -1 with compressed data needs CompressedDataSize");
        start = stream->fileSize() - stored;
    }
    if (start < dataStart || (stored >= 0 && stream->fileSize() - start < stored))
        return bad(what + " holds fewer than the " + std::to_string(stored) + " bytes of " +
                   (compressed ? "compressed data" : "samples") + " its header declares");
    if (!stream->seek(start, reason))
        return nullptr;
    if (compressed && !stream->startInflating(compressedSize, reason))
        return nullptr;
    return vxlStreamSource(info, std::move(stream), bigEndian, sliceBytes, VxlVolumePick(), reason);
}
