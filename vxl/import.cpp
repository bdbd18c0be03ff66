// vxl import SOURCE [OUTPUT] [options]: the command line, what kind of
// source SOURCE is, and the OUTPUT named after it when none is given. The
// work itself is vxl/import/pipeline.h's.
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform.h"
#include "vxl/import/pipeline.h"
#include "vxl/import/source.h"
#include "vxl/vxl.h"

namespace fs = std::filesystem;

namespace {

// Only ASCII letters change, whatever the locale, so the bytes of a UTF-8 name stay whole.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only `s` is lowered, so `suffix` must be given in lower case: "HEAD.NII.GZ" ends with ".nii.gz".
// The length test comes first because the subtraction would wrap for a shorter name.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool isSeparator(char c) { return c == '/' || (VX_PATH_SEPARATOR == '\\' && c == '\\'); }

// ---- what SOURCE is ----

using Kind = VxlSourceKind;

// The first bytes of a file, through gunzip when it is gzipped.
std::string firstBytes(const std::string& path, std::size_t count) {
    // The result may be shorter than `count`, and is empty when the file cannot be opened; callers
    // look into it through at(), which checks the length.
    std::string bytes(count, '\0');
    bool notRegular = false;
    std::FILE* f = vxOpenRegularForReading(path.c_str(), &notRegular);
    if (f == nullptr)
        return std::string();
    bytes.resize(std::fread(&bytes[0], 1, count, f));
    std::fclose(f);
    // 1F 8B opens a gzip file. The file is then opened a second time through zlib, so that the
    // magic numbers in findKind are sought in the inflated content.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
        static_cast<unsigned char>(bytes[1]) == 0x8B) {
        gzFile z = gzopen(path.c_str(), "rb");
        if (z == nullptr)
            return bytes;
        std::string inflated(count, '\0');
        const int n = gzread(z, &inflated[0], static_cast<unsigned>(count));
        gzclose(z);
        // gzread gives -1 on an error and 0 when there is nothing to inflate; the raw bytes are
        // then kept.
        if (n > 0)
            bytes = inflated.substr(0, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The length test guards compare, which throws for an offset past the end. The length is passed
// because some magics contain zero bytes, at which a plain C string would end.
bool at(const std::string& bytes, std::size_t offset, const char* magic, std::size_t length) {
    return bytes.size() >= offset + length && bytes.compare(offset, length, magic, length) == 0;
}

// The kind from the content where it tells (a folder is a DICOM series),
// else from the extension. False, with a reason, for no known kind.
bool findKind(const std::string& path, Kind* kind, std::string* reason) {
    std::error_code ec;
    // The form with an error code does not throw; a path that cannot be looked up ends in the "no
    // such file" answer.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        *reason = "no such file or folder";
        return false;
    }
    // A folder counts as empty only if it could be listed: when listing it fails, `ec` is set and
    // the folder still goes to the DICOM reader.
    if (fs::is_directory(status)) {
        // The DICOM reader searches it, and the folders in it.
        if (fs::directory_iterator(path, ec) == fs::directory_iterator() && !ec) {
            *reason = "an empty folder: no DICOM files in it";
            return false;
        }
        *kind = Kind::Dicom;
        return true;
    }
    // The furthest test below ends at byte 348 (344 + 4), so 352 bytes are enough for all of them.
    // When nothing could be read, the content tests fail and the extension decides.
    const std::string head = firstBytes(path, 352);
    // Content goes before the name: a NIfTI file called scan.nrrd is still taken as NIfTI.
    // MetaImage has no content test here and is known by its extension alone.
    if (at(head, 0, "NRRD000", 7)) {
        *kind = Kind::Nrrd;
    } else if (at(head, 344, "n+1\0", 4) || at(head, 344, "ni1\0", 4) || at(head, 4, "n+2\0", 4) ||
               at(head, 4, "ni2\0", 4)) {
        *kind = Kind::Nifti;
    } else if (at(head, 0, "VXL\0", 4)) {
        *reason = "already a voxel file: nothing to import (vxl check, render or view read it as it is)";
        return false;
    } else if (at(head, 128, "DICM", 4)) {
        *kind = Kind::Dicom;  // a multi-frame image, a mosaic, gzipped or not
    } else if (endsWith(path, ".nrrd") || endsWith(path, ".nhdr")) {
        *kind = Kind::Nrrd;
    } else if (endsWith(path, ".mha") || endsWith(path, ".mhd")) {
        *kind = Kind::MetaImage;
    } else if (endsWith(path, ".nii") || endsWith(path, ".nii.gz")) {
        *kind = Kind::Nifti;
    } else {
        *reason = "not a DICOM folder, NRRD, MetaImage or NIfTI file (raw slices need --raw)";
        return false;
    }
    return true;
}

// ---- the output's default name ----

// The last name of a path, "." and ".." and trailing separators resolved.
std::string lastName(std::string path) {
    // At least one character is left, so that "/" does not turn into an empty path.
    while (path.size() > 1 && isSeparator(path.back()))
        path.pop_back();
    std::string name = path;
    for (std::size_t i = path.size(); i > 0; --i)
        if (isSeparator(path[i - 1])) {
            name = path.substr(i);
            break;
        }
    // These names cannot serve as a file's name, so they go on to be resolved against the real
    // folder.
    if (!name.empty() && name != "." && name != ".." && !isSeparator(name[0]))
        return name;
    std::error_code ec;
    // For "." in /data/head this gives /data/head, and the name "head".
    const fs::path whole = fs::weakly_canonical(fs::absolute(path.empty() ? "." : path, ec), ec);
    name = whole.filename().string();
    // A path that ends in a separator has an empty filename, so its parent is asked. For the root
    // the name stays empty, and vxlDefaultOutputName falls back to "import".
    if (name.empty())
        name = whole.parent_path().filename().string();
    return name;
}

}  // namespace

std::string vxlDefaultOutputName(const std::string& source, VxlSourceKind kind) {
    std::string name;
    // A raw SOURCE is a pattern for many slice files, so the folder that holds them gives the
    // name: slices in heads/ make heads.vxl.
    if (kind == Kind::Raw) {
        std::string folder, file;
        vxSplitPath(source, &folder, &file);
        name = lastName(folder.empty() ? "." : folder);
    } else {
        name = lastName(source);
        static const struct {
            Kind kind;
            const char* extension;
        } extensions[] = {{Kind::Nifti, ".nii.gz"}, {Kind::Nifti, ".nii"},      {Kind::Nrrd, ".nrrd"},
                          {Kind::Nrrd, ".nhdr"},    {Kind::MetaImage, ".mha"}, {Kind::MetaImage, ".mhd"}};
        for (const auto& e : extensions) {
            const std::size_t n = std::strlen(e.extension);
            // Only an extension of the source's own kind is cut, and never the whole name:
            // "head.nii.gz" gives head.vxl, a NIfTI file named just ".nii" gives .nii.vxl, and a
            // DICOM file scan.dcm gives scan.dcm.vxl.
            if (e.kind == kind && name.size() > n && endsWith(name, e.extension)) {
                name.resize(name.size() - n);
                break;
            }
        }
    }
    return (name.empty() ? std::string("import") : name) + ".vxl";
}

namespace {

// ---- the command line ----

bool wholeNumber(const std::string& text, std::int64_t* value) {
    // Without this, `*value` would still be left alone by from_chars for "" or "+5"; the test
    // states the accepted first characters, a digit or a minus.
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9')))
        return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    // Both tests are needed: the first refuses a number beyond 64 bits, the second refuses text
    // left over, as in "12x".
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool realNumber(const std::string& text, double* value) {
    // strtod skips leading blanks by itself, so " 5" has to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // The end test refuses "1.5mm"; the finite test refuses "nan", "inf" and an overflow such as
    // 1e999. `*value` is written even when the answer is false.
    return *end == '\0' && std::isfinite(*value);
}

bool numberPair(const std::string& text, std::string* first, std::string* second) {
    // The cut is at the first colon and either half may be empty: "5:" gives "5" and "", which the
    // number parsers then refuse.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    *first = text.substr(0, colon);
    *second = text.substr(colon + 1);
    return true;
}

}  // namespace

int vxlImportDoit(const VxlImportOptions& o, std::FILE* out, std::FILE* err) {
    // findKind never answers Raw, so this value survives only when --raw skips it.
    Kind kind = Kind::Raw;
    std::string reason;
    if (!o.raw && !findKind(o.source, &kind, &reason)) {
        vxlFileError(err, o.source, reason);
        return VXL_EXIT_TROUBLE;
    }
    // A volume of 0 or more means that one was asked for. This can only be tested now, as the kind
    // was not known while the options were parsed.
    if (o.volume >= 0 && kind != Kind::Nrrd && kind != Kind::Nifti) {
        vxlFileError(err, o.source, "--volume picks a volume of a 4-D NIfTI or NRRD file, which this is not");
        return VXL_EXIT_TROUBLE;
    }
    if (o.list || o.all) {
        std::string stem = vxlDefaultOutputName(o.source, kind);
        // The default name always ends in ".vxl", so there are four characters to cut: "head.vxl"
        // leaves "head".
        stem.resize(stem.size() - 4);  // without .vxl
        std::unique_ptr<VxlSourceEntries> entries = vxlImportEntries(o, kind, stem, &reason);
        if (entries == nullptr) {
            vxlErrorLine(err, reason.empty() ? "'" + o.source + "': cannot be read" : reason);
            return VXL_EXIT_TROUBLE;
        }
        return o.list ? vxlImportList(*entries, out) : vxlImportAll(o, *entries, out, err);
    }
    // Nothing is opened yet; vxlImportRun gets a function, so that it can open the source anew for
    // a further pass. `o` is held by reference and must outlive the opener.
    const VxlSourceOpener open = [&o, kind](std::string* why) -> std::unique_ptr<VxlSource> {
        switch (kind) {
        case Kind::Raw: return vxlOpenRaw(o.rawOptions, why);
        case Kind::Nrrd: return vxlOpenNrrd(o.source, why, o.volume);
        case Kind::MetaImage: return vxlOpenMetaImage(o.source, why);
        case Kind::Nifti: return vxlOpenNifti(o.source, why, o.volume);
        case Kind::Dicom: return vxlOpenDicom(o.source, o.series, o.threads, why);
        }
        return nullptr;
    };
    // What the reader says of the source, said once, though a second pass
    // over the source opens it again.
    auto told = std::make_shared<bool>(false);
    const VxlSourceOpener openAndTell = [open, told, err](std::string* why) {
        std::unique_ptr<VxlSource> source = open(why);
        // A failed open leaves the flag unset, so the notes still come with the first open that
        // succeeds.
        if (source != nullptr && !*told) {
            for (const std::string& note : source->info().notes)
                vxlErrorLine(err, note);
            *told = true;
        }
        return source;
    };
    return vxlImportRun(o, o.output.empty() ? vxlDefaultOutputName(o.source, kind) : o.output, openAndTell, out,
                        err);
}

int vxlImportSource(const VxlImportOptions& o, const VxlSourceOpener& open, std::FILE* out, std::FILE* err) {
    // The opener comes from the caller and no kind is looked up, so there is nothing to derive a
    // default name from: OUTPUT must be given.
    if (o.output.empty()) {
        vxlFileError(err, o.source, "no OUTPUT given");
        return VXL_EXIT_TROUBLE;
    }
    return vxlImportRun(o, o.output, open, out, err);
}

int vxlImportMain(const VxlContext& c) {
    VxlImportOptions o;
    std::vector<std::string> operands;
    // The options are only remembered here and judged after the loop, since --raw may come later
    // on the line than --size.
    std::vector<std::string> rawOnly;  // raw options given, to refuse without --raw
    bool sizeGiven = false, options = true, nameGiven = false, seriesGiven = false;
    const auto usage = [&](const std::string& what) { return vxlUsageError(c.err, "import", what); };
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // The number of arguments after this one. Options with values test it before they step `i`
        // on, so c.args is not read past its end.
        const std::size_t left = c.args.size() - i - 1;
        // Values are consumed by their own option's branch, so the -120 in "--origin -120 0 0"
        // never gets here to be taken for an option. A lone "-" is an operand.
        if (!options || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
        } else if (vxlIsHelpOption(a)) {
            return vxlHelpNotAlone(c.err, "import", a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--name") {
            if (left < 1)
                return usage("--name takes a PATTERN");
            o.name = c.args[++i];
            std::string why;
            // The pattern is tried while parsing, so a bad one is a usage error before any source
            // is opened.
            if (!vxlImportNamePattern(o.name, &why))
                return usage(why);
            nameGiven = true;
        } else if (a == "--no-reslice") {
            o.reslice = false;
        } else if (a == "--window") {
            std::string lo, hi;
            if (left < 1)
                return usage("--window takes LO:HI");
            const std::string& t = c.args[++i];
            if (!numberPair(t, &lo, &hi) || !realNumber(lo, &o.low) || !realNumber(hi, &o.high))
                return usage("window '" + t + "' is not LO:HI, two numbers");
            // Written as "not below", so that equal ends such as 5:5 are refused as well.
            if (!(o.low < o.high))
                return usage("window '" + t + "': LO must be below HI");
            o.window = true;
        } else if (a == "--spacing") {
            if (left < 3)
                return usage("--spacing takes three numbers");
            for (int k = 0; k < 3; ++k) {
                const std::string& t = c.args[++i];
                if (!realNumber(t, &o.spacings[k]) || o.spacings[k] <= 0)
                    return usage("spacing '" + t + "' is not a positive number");
            }
            o.spacing = true;
        } else if (a == "--origin") {
            if (left < 3)
                return usage("--origin takes three numbers");
            for (int k = 0; k < 3; ++k) {
                const std::string& t = c.args[++i];
                if (!realNumber(t, &o.rawOptions.origins[k]))
                    return usage("origin '" + t + "' is not a number");
            }
            o.rawOptions.origin = true;
            rawOnly.push_back(a);
        } else if (a == "--edge") {
            if (left < 1)
                return usage("--edge takes a number");
            const std::string& t = c.args[++i];
            if (!realNumber(t, &o.edge) || o.edge <= 0)
                return usage("edge '" + t + "' is not a positive number");
        } else if (a == "--series") {
            std::int64_t n = 0;
            if (left < 1)
                return usage("--series takes a number");
            const std::string& t = c.args[++i];
            // The range is tested on 64 bits, so the cast to int below cannot lose anything.
            // Places count from 1; to openDicom 0 means that no series was chosen.
            if (!wholeNumber(t, &n) || n < 1 || n > 1000000)
                return usage("series '" + t + "' is not a place in the series list (1, 2, ...)");
            o.series = static_cast<int>(n);
            // Kept apart from o.series for the test against --list and --all after the loop.
            seriesGiven = true;
        } else if (a == "--threads") {
            std::int64_t n = 0;
            if (left < 1)
                return usage("--threads takes a number");
            const std::string& t = c.args[++i];
            if (!wholeNumber(t, &n) || n < 1 || n > 1024)
                return usage("threads '" + t + "' is not a whole number from 1 to 1024");
            o.threads = static_cast<int>(n);
        } else if (a == "--volume") {
            if (left < 1)
                return usage("--volume takes a number");
            const std::string& t = c.args[++i];
            // Volumes count from 0, unlike series. A negative number is refused because
            // vxlImportDoit reads it as "no volume asked for".
            if (!wholeNumber(t, &o.volume) || o.volume < 0)
                return usage("volume '" + t + "' is not a volume number (0, 1, ...)");
        } else if (a == "--comment") {
            if (left < 1)
                return usage("--comment takes a FILE");
            o.comment = c.args[++i];
            if (o.comment.empty())
                return usage("--comment takes a FILE");
        } else if (a == "--size") {
            if (left < 2)
                return usage("--size takes two numbers");
            // Width and height share one loop through these pointers: the first number goes to the
            // width, the second to the height.
            std::int64_t* into[2] = {&o.rawOptions.width, &o.rawOptions.height};
            for (int k = 0; k < 2; ++k) {
                const std::string& t = c.args[++i];
                if (!wholeNumber(t, into[k]) || *into[k] < 1)
                    return usage("size '" + t + "' is not a positive whole number");
            }
            sizeGiven = true;
            rawOnly.push_back(a);
        } else if (a == "--slices") {
            std::string first, last;
            if (left < 1)
                return usage("--slices takes FIRST:LAST");
            const std::string& t = c.args[++i];
            if (!numberPair(t, &first, &last) || !wholeNumber(first, &o.rawOptions.first) ||
                !wholeNumber(last, &o.rawOptions.last) || o.rawOptions.first < 0)
                return usage("slices '" + t + "' is not FIRST:LAST, two whole numbers from 0 up");
            // FIRST is already known to be 0 or more, so this also keeps LAST from being negative.
            // FIRST may equal LAST, for a single slice.
            if (o.rawOptions.first > o.rawOptions.last)
                return usage("slices '" + t + "': FIRST must not be above LAST");
            rawOnly.push_back(a);
        } else if (a == "--type") {
            if (left < 1)
                return usage("--type takes u16be, s16be, u16le, s16le or u8");
            const std::string& t = c.args[++i];
            VxlRawOptions& r = o.rawOptions;
            if (t == "u16be" || t == "s16be" || t == "u16le" || t == "s16le") {
                r.type = t[0] == 'u' ? VxlSampleType::U16 : VxlSampleType::S16;
                // In "u16be" the byte order starts at character 3, after the sign letter and the
                // two digits: "be" sets the flag, "le" clears it. For u8 the flag is left as it
                // was.
                r.bigEndian = t.compare(3, 2, "be") == 0;
            } else if (t == "u8") {
                r.type = VxlSampleType::U8;
            } else {
                return usage("type '" + t + "' is not u16be, s16be, u16le, s16le or u8");
            }
            rawOnly.push_back(a);
        } else if (a == "--skip") {
            if (left < 1)
                return usage("--skip takes a number of bytes");
            const std::string& t = c.args[++i];
            if (!wholeNumber(t, &o.rawOptions.skip) || o.rawOptions.skip < 0)
                return usage("skip '" + t + "' is not a number of bytes");
            rawOnly.push_back(a);
        } else {
            return usage("unknown option '" + a + "'");
        }
    }
    // The rules between options are tested only now, so the order in which they were typed does
    // not matter.
    if (operands.empty())
        return usage("no SOURCE given");
    if (operands.size() > 2)
        return usage("too many arguments");
    if (!o.raw && !rawOnly.empty())
        return usage(rawOnly[0] + " is for raw slices: give --raw too");
    // The size has to be asked for; without it the import has no width and height for raw slices.
    if (o.raw && !sizeGiven)
        return usage("--raw needs --size W H");
    o.source = operands[0];
    // With --raw, SOURCE is the slice pattern itself; for other kinds this copy is not used by the
    // openers in vxlImportDoit.
    o.rawOptions.pattern = o.source;
    if (operands.size() == 2)
        o.output = operands[1];
    // An empty name given on purpose, as by an unset shell variable, must stop here: vxlImportDoit
    // would take it for no OUTPUT and write to the default name instead.
    if (o.output.empty() && operands.size() == 2)
        return usage("OUTPUT is an empty name");
    if (o.list && o.all)
        return usage("--list and --all go apart: one lists, the other writes");
    if (o.list && operands.size() == 2)
        return usage("--list writes nothing: give no OUTPUT");
    if (o.all && operands.size() < 2)
        return usage("--all needs OUTDIR, the folder to write into");
    // Both options go through the source's entries themselves, so picking one as well would
    // contradict them. Here o.volume needs no flag of its own, as a given one is never negative.
    if ((o.list || o.all) && (seriesGiven || o.volume >= 0))
        return usage(std::string(o.list ? "--list" : "--all") + " takes every entry: give no --series or --volume");
    if (nameGiven && !o.all)
        return usage("--name names the files of --all: give --all too");

    return vxlImportDoit(o, c.out, c.err);
}
