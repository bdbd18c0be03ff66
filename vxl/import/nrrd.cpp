// NRRD (.nrrd with the data attached, .nhdr with it detached): a header of
// "field: value" lines after the magic, ended by a blank line or by the end
// of a detached header, then the samples, raw or gzipped.
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "lib/checked.h"
#include "vxl/import/source.h"
#include "vxl/import/stream.h"

namespace {

// Every name NRRD gives the scalar types.
bool nrrdType(const std::string& name, VxlSampleType* type) {
    // Built on the first call and kept for later ones. The match is exact, case and inner spaces
    // included, and a name not listed leaves *type untouched.
    static const std::map<std::string, VxlSampleType> names = {
        {"signed char", VxlSampleType::S8}, {"int8", VxlSampleType::S8}, {"int8_t", VxlSampleType::S8},
        {"uchar", VxlSampleType::U8}, {"unsigned char", VxlSampleType::U8}, {"uint8", VxlSampleType::U8},
        {"uint8_t", VxlSampleType::U8},
        {"short", VxlSampleType::S16}, {"short int", VxlSampleType::S16}, {"signed short", VxlSampleType::S16},
        {"signed short int", VxlSampleType::S16}, {"int16", VxlSampleType::S16}, {"int16_t", VxlSampleType::S16},
        {"ushort", VxlSampleType::U16}, {"unsigned short", VxlSampleType::U16},
        {"unsigned short int", VxlSampleType::U16}, {"uint16", VxlSampleType::U16},
        {"uint16_t", VxlSampleType::U16},
        {"int", VxlSampleType::S32}, {"signed int", VxlSampleType::S32}, {"int32", VxlSampleType::S32},
        {"int32_t", VxlSampleType::S32},
        {"uint", VxlSampleType::U32}, {"unsigned int", VxlSampleType::U32}, {"uint32", VxlSampleType::U32},
        {"uint32_t", VxlSampleType::U32},
        {"longlong", VxlSampleType::S64}, {"long long", VxlSampleType::S64},
        {"long long int", VxlSampleType::S64}, {"signed long long", VxlSampleType::S64},
        {"signed long long int", VxlSampleType::S64}, {"int64", VxlSampleType::S64},
        {"int64_t", VxlSampleType::S64},
        {"ulonglong", VxlSampleType::U64}, {"unsigned long long", VxlSampleType::U64},
        {"unsigned long long int", VxlSampleType::U64}, {"uint64", VxlSampleType::U64},
        {"uint64_t", VxlSampleType::U64},
        {"float", VxlSampleType::F32}, {"double", VxlSampleType::F64},
    };
    const auto found = names.find(name);
    if (found == names.end())
        return false;
    *type = found->second;
    return true;
}

// One "(x,y,z)" vector of `space directions`.
bool vector3(const std::string& text, double v[3]) {
    const std::string t = vxlTrim(text);
    if (t.size() < 2 || t.front() != '(' || t.back() != ')')
        return false;
    // The brackets are gone from here on, and each pass cuts one number off the front.
    std::string inner = t.substr(1, t.size() - 2);
    for (int n = 0; n < 3; ++n) {
        const std::size_t comma = inner.find(',');
        // The first two numbers must be followed by a comma and the third must not, so "(1,2)"
        // fails on its second number and "(1,2,3,4)" on its third. On the last pass comma is npos,
        // and substr(0, npos) takes all that is left.
        if ((n < 2) != (comma != std::string::npos))
            return false;
        if (!vxlParseDouble(inner.substr(0, comma), &v[n]))
            return false;
        inner = comma == std::string::npos ? std::string() : inner.substr(comma + 1);
    }
    return true;
}

// Signs that turn the named space's x and y into LPS's.
bool spaceSigns(const std::string& space, double* sx, double* sy) {
    // Both the long and the short form of a name are matched, case included. The third axis points
    // to superior in all three spaces, which is why there is no sign for z. LAS shares its x with
    // LPS, so only y is turned.
    if (space == "left-posterior-superior" || space == "LPS") {
        *sx = 1, *sy = 1;
    } else if (space == "right-anterior-superior" || space == "RAS") {
        *sx = -1, *sy = -1;
    } else if (space == "left-anterior-superior" || space == "LAS") {
        *sx = 1, *sy = -1;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<VxlSource> vxlOpenNrrd(const std::string& path, std::string* reason, std::int64_t volume) {
    auto stream = std::make_unique<VxlByteStream>();
    if (!stream->open(path, reason))
        return nullptr;

    // The header, a line at a time, up to a blank line (or the end of the
    // file); far longer than any real header means the file is no NRRD.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *reason = vxlReason(path, "cannot be opened");
        return nullptr;
    }
    std::vector<std::string> lines;
    std::int64_t headerBytes = 0;
    bool blankSeen = false;
    {
        std::string line;
        int c;
        while (!blankSeen && (c = std::getc(f)) != EOF) {
            if (++headerBytes > (1 << 20)) {
                std::fclose(f);
                *reason = vxlReason(path, "its header runs past 1 MiB");
                return nullptr;
            }
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                blankSeen = true;
            else
                lines.push_back(line);
            line.clear();
        }
        if (!line.empty())
            lines.push_back(line);
    }
    std::fclose(f);
    if (lines.empty() || lines[0].size() != 8 || lines[0].compare(0, 7, "NRRD000") != 0 || lines[0][7] < '1' ||
        lines[0][7] > '5') {
        *reason = vxlReason(path, "not a NRRD file (no NRRD0001 to NRRD0005 magic)");
        return nullptr;
    }

    std::map<std::string, std::string> fields;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line[0] == '#' || line.find(":=") != std::string::npos)
            continue;  // comments, and key:=value pairs that say nothing about the samples
        if (line == "data file: LIST" || line == "datafile: LIST") {
            fields["data file"] = "LIST";  // the lines after it name the data files
            break;
        }
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            *reason = vxlReason(path, "header line " + std::to_string(n + 1) + " is no 'field: value'");
            return nullptr;
        }
        fields[line.substr(0, colon)] = vxlTrim(line.substr(colon + 2));
    }
    const auto field = [&](const char* name) -> const std::string* {
        const auto found = fields.find(name);
        return found == fields.end() ? nullptr : &found->second;
    };
    const auto bad = [&](const std::string& what) {
        *reason = vxlReason(path, what);
        return nullptr;
    };

    VxlSourceInfo info;
    const std::string* type = field("type");
    if (type == nullptr)
        return bad("it has no 'type' field");
    if (!nrrdType(*type, &info.type))
        return bad("type '" + *type + "' is not a scalar type this reads");

    std::int64_t dimension = 0;
    const std::string* dim = field("dimension");
    if (dim == nullptr || !vxlParseInt(*dim, &dimension))
        return bad("it has no dimension");
    const std::string* sizes = field("sizes");
    const std::vector<std::string> sizeWords = sizes ? vxlWords(*sizes) : std::vector<std::string>();
    // Four axes: volumes along one of them (time points, gradients).
    if (dimension != 3 && dimension != 4)
        return bad("dimension " + *dim +
                   ": only 3-dimensional volumes (and 4-dimensional ones, with --volume) are read");
    if (static_cast<std::int64_t>(sizeWords.size()) != dimension)
        return bad("'sizes' does not give " + std::to_string(dimension) + " sizes");
    std::int64_t size[4] = {1, 1, 1, 1};
    for (std::int64_t a = 0; a < dimension; ++a)
        if (!vxlParseInt(sizeWords[a], &size[a]) || size[a] < 1)
            return bad("size '" + sizeWords[a] + "' is not a positive whole number");

    // The axis of the volumes: the one whose space direction is none, else
    // the one of a kind that is no space (time, list, vector...), else the
    // one spacing of nan among numbers (as unu join leaves it), else the last.
    int volumeAxis = 3;
    if (dimension == 4) {
        const auto wordsOf = [&](const char* name) {
            const std::string* s = field(name);
            return s != nullptr ? vxlWords(*s) : std::vector<std::string>();
        };
        const std::vector<std::string> vectors = wordsOf("space directions"), kinds = wordsOf("kinds"),
                                       spacings = wordsOf("spacings");
        int found = -1, count = 0;
        for (std::size_t a = 0; a < 4; ++a) {
            bool other = false;
            if (vectors.size() == 4)
                other = vectors[a] == "none";
            else if (kinds.size() == 4)
                other = kinds[a] != "domain" && kinds[a] != "space";
            else if (spacings.size() == 4)
                other = spacings[a] == "nan" || spacings[a] == "NaN";
            if (other) {
                found = static_cast<int>(a);
                ++count;
            }
        }
        if (count > 1 && (vectors.size() == 4 || kinds.size() == 4))
            return bad("more than one of its four axes lies outside space (space directions or kinds)");
        if (count == 1)
            volumeAxis = found;
    }
    std::int64_t volumes = dimension == 4 ? size[volumeAxis] : 1;
    int spatial[3];
    for (int a = 0, n = 0; a < static_cast<int>(dimension); ++a)
        if (dimension == 3 || a != volumeAxis)
            spatial[n++] = a;
    for (int a = 0; a < 3; ++a)
        info.size[a] = size[spatial[a]];
    if (!vxlPickVolume(volumes, &volume, path, reason))
        return nullptr;

    if (const std::string* s = field("space directions")) {
        const std::string* space = field("space");
        double sx = 1, sy = 1;
        if (space == nullptr)
            return bad("'space directions' without 'space'");
        if (!spaceSigns(*space, &sx, &sy))
            return bad("space '" + *space + "' is not one this reads");
        const std::vector<std::string> vectors = vxlWords(*s);
        if (static_cast<std::int64_t>(vectors.size()) != dimension)
            return bad("'space directions' does not give " + std::to_string(dimension) + " entries");
        for (int a = 0; a < 3; ++a) {
            double v[3];
            const std::string& vector = vectors[static_cast<std::size_t>(spatial[a])];
            if (!vector3(vector, v))
                return bad("space direction '" + vector + "' is no (x,y,z) vector");
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (!(length > 0))
                return bad("space direction '" + vector + "' has no length");
            info.spacing[a] = length;
            info.direction[a][0] = sx * v[0] / length;
            info.direction[a][1] = sy * v[1] / length;
            info.direction[a][2] = v[2] / length;
        }
        info.oriented = true;
        if (const std::string* o = field("space origin")) {
            double v[3];
            // (nan,nan,nan) says that the origin is not known.
            if (vector3(*o, v)) {
                info.geometry.hasOrigin = true;
                info.geometry.origin[0] = sx * v[0];
                info.geometry.origin[1] = sy * v[1];
                info.geometry.origin[2] = v[2];
            } else if (o->find("nan") == std::string::npos && o->find("NaN") == std::string::npos) {
                return bad("space origin '" + *o + "' is no (x,y,z) vector");
            }
        }
    } else if (const std::string* s = field("spacings")) {
        const std::vector<std::string> words = vxlWords(*s);
        if (static_cast<std::int64_t>(words.size()) != dimension)
            return bad("'spacings' does not give " + std::to_string(dimension) + " spacings");
        for (int a = 0; a < 3; ++a) {
            double v = 0;
            const std::string& word = words[static_cast<std::size_t>(spatial[a])];
            if (word == "nan" || word == "NaN")
                continue;  // unknown: left at 1
            if (!vxlParseDouble(word, &v) || v == 0)
                return bad("spacing '" + word + "' is not a non-zero number");
            info.spacing[a] = std::fabs(v);
        }
    }

    const std::string* encoding = field("encoding");
    if (encoding == nullptr)
        return bad("it has no 'encoding' field");
    const bool gzip = *encoding == "gzip" || *encoding == "gz";
    if (!gzip && *encoding != "raw")
        return bad("encoding '" + *encoding + "' is not read (only raw and gzip are)");

    bool bigEndian = false;
    if (const std::string* e = field("endian")) {
        if (*e != "little" && *e != "big")
            return bad("endian '" + *e + "' is neither little nor big");
        bigEndian = *e == "big";
    } else if (vxlSampleBytes(info.type) > 1) {
        return bad("it has no 'endian' field for its " + std::to_string(vxlSampleBytes(info.type)) + "-byte samples");
    }

    std::int64_t lineSkip = 0, byteSkip = 0;
    if (const std::string* s = field("line skip"))
        if (!vxlParseInt(*s, &lineSkip) || lineSkip < 0)
            return bad("line skip '" + *s + "' is not a whole number of lines");
    if (const std::string* s = field("byte skip"))
        if (!vxlParseInt(*s, &byteSkip) || byteSkip < -1 || (byteSkip == -1 && gzip))
            return bad("byte skip '" + *s + "' is not a byte count" + (gzip ? " for gzip data" : ""));

    std::int64_t sliceBytes = 0, volumeBytes = 0, allBytes = 0;
    if (!vxlVolumeBytes(info, path, &sliceBytes, &volumeBytes, reason))
        return nullptr;
    if (!vxCheckedMul(volumeBytes, volumes, &allBytes))
        return bad("its sizes overflow 64 bits");
    // The volume axis' runs: every axis below it, a run for each volume in
    // turn.
    VxlVolumePick pick;
    pick.volumes = volumes;
    pick.volume = volume;
    pick.run = vxlSampleBytes(info.type);
    for (int a = 0; a < volumeAxis && volumeAxis < 3; ++a)
        pick.run *= size[a];
    if (volumeAxis == 3)
        pick.run = 0;

    // Where the samples are: after the header, or in a file of their own.
    const std::string* dataFile = field("data file");
    if (dataFile == nullptr)
        dataFile = field("datafile");
    std::int64_t dataStart = 0;
    if (dataFile != nullptr) {
        const std::vector<std::string> words = vxlWords(*dataFile);
        if (*dataFile == "LIST" || words.size() != 1 || dataFile->find('%') != std::string::npos)
            return bad("data file '" + *dataFile + "': only a single data file is read");
        const std::string data = vxlBesideHeader(path, *dataFile);
        stream = std::make_unique<VxlByteStream>();
        if (!stream->open(data, reason))
            return nullptr;
        info.inputFiles.push_back(data);
    } else {
        if (!blankSeen)
            return bad("its header has no end (a blank line) and no 'data file'");
        dataStart = headerBytes;
    }
    info.inputFiles.insert(info.inputFiles.begin(), path);

    if (!stream->seek(dataStart, reason) || !stream->skipLines(lineSkip, reason))
        return nullptr;
    if (gzip) {
        if (!stream->startInflating(-1, reason) || !stream->skip(byteSkip, reason))
            return nullptr;
    } else {
        // Raw: what the file holds must cover what the sizes declare.
        const std::int64_t left = stream->fileSize() - stream->position();
        const std::int64_t start =
            byteSkip == -1 ? stream->fileSize() - allBytes : byteSkip <= left ? stream->position() + byteSkip : -1;
        if (start < stream->position() || stream->fileSize() - start < allBytes)
            return bad(std::string(stream->path() == path ? "it" : "its data file") + " holds fewer than the " +
                       std::to_string(allBytes) + " bytes of samples its sizes need");
        if (!stream->seek(start, reason))
            return nullptr;
    }
    return vxlStreamSource(info, std::move(stream), bigEndian, sliceBytes, pick, reason);
}
