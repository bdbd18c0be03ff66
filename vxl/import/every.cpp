// vxl import SOURCE --list and vxl import SOURCE OUTDIR --all: the entries of
// a source shown, or every one of them written, each under a name made from
// its attributes (--name), side by side on the threads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform.h"
#include "vxl/import/pipeline.h"
#include "vxl/import/source.h"
#include "vxl/names.h"
#include "vxl/vxl.h"
#include "vxl/workers.h"

namespace fs = std::filesystem;

namespace {

// A source of one file: its one volume, or each volume of a 4-D NIfTI or
// NRRD file.
class FileEntries : public VxlSourceEntries {
public:
    using Opener = std::function<std::unique_ptr<VxlSource>(std::int64_t volume, std::string* reason)>;

    FileEntries(const std::string& source, const std::string& stem, const VxlSourceInfo& first, bool volumed,
                Opener open)
        : volumed_(volumed), open_(std::move(open)) {
        const std::int64_t count = volumed ? first.volumes : 1;
        for (std::int64_t v = 0; v < count; ++v) {
            VxlSourceEntry e;
            e.place = v + 1;
            e.description = stem;
            e.volume = count > 1 ? "volume " + std::to_string(v) : std::string();
            e.samples = first.size[0] * first.size[1] * first.size[2];
            e.where = source;
            e.line = "no Series Number, " + std::to_string(first.size[2]) +
                     (first.size[2] == 1 ? " slice" : " slices") + " of " + std::to_string(first.size[0]) + " x " +
                     std::to_string(first.size[1]) + ", " + stem + (e.volume.empty() ? "" : ", " + e.volume) +
                     ", in " + source;
            entries_.push_back(e);
        }
        notes_ = first.notes;
    }

    std::unique_ptr<VxlSource> open(std::size_t n, int, std::string* reason) override {
        return open_(volumed_ ? static_cast<std::int64_t>(n) : -1, reason);
    }

private:
    bool volumed_;
    Opener open_;
};

// ---- the names of --all's outputs ----

// A name that is one file in OUTDIR, whatever went into it: letters,
// digits and . _ + - kept, runs of anything else one _, no leading dot (no
// `..`, no hidden file), nothing at the ends to trim, and not a device name
// of Windows.
std::string safeName(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '+' || c == '-';
        if (kept)
            out += c;
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    const std::size_t first = out.find_first_not_of("._-+");
    if (first == std::string::npos)
        return std::string();
    out = out.substr(first);
    if (out.size() > 120)
        out.resize(120);
    out.erase(out.find_last_not_of("._-+") + 1);
    std::string upper;
    for (const char c : out.substr(0, out.find('.')))
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* d : devices)
        if (upper == d)
            return out + "_";
    return out;
}

}  // namespace

bool vxlImportNamePattern(const std::string& pattern, std::string* why) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 == pattern.size() || std::string("ndpvit%").find(pattern[i + 1]) == std::string::npos) {
            *why = "name '" + pattern + "': % is followed by one of n d p v i t %";
            return false;
        }
        ++i;
    }
    return true;
}

std::string vxlImportEntryName(const std::string& pattern, const VxlSourceEntry& e) {
    std::string name;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            name += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
        case 'n': name += e.seriesNumber; break;
        case 'd': name += e.description; break;
        case 'p': name += std::to_string(e.place); break;
        case 'v': name += e.volume; break;
        case 'i': name += e.patientId; break;
        case 't': name += e.studyDate; break;
        default: name += pattern[i]; break;
        }
    }
    name = safeName(name);
    return name.empty() ? "entry_" + std::to_string(e.place) : name;
}

namespace {

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Each entry's name, made unique by -2, -3, ... in the list's order (told
// apart without regard to case, as some file systems do).
std::vector<std::string> uniqueNames(const std::string& pattern, const std::vector<const VxlSourceEntry*>& entries) {
    std::vector<std::string> names;
    std::map<std::string, bool> used;
    for (const VxlSourceEntry* e : entries) {
        const std::string base = vxlImportEntryName(pattern, *e);
        std::string name = base;
        for (int n = 2; used.count(lowered(name)) != 0; ++n)
            name = base + "-" + std::to_string(n);
        used[lowered(name)] = true;
        names.push_back(name);
    }
    return names;
}

// What one entry's run said, kept until it is whole: written out in one
// piece, so that entries run side by side never mix their lines and a
// file's report comes only once it is in place.
struct Captured {
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    ~Captured() {
        if (out != nullptr)
            std::fclose(out);
        if (err != nullptr)
            std::fclose(err);
    }
};

void copyOut(std::FILE* from, std::FILE* to) {
    std::rewind(from);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
        std::fwrite(buffer, 1, n, to);
    std::fflush(to);
}

unsigned coreCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace

std::unique_ptr<VxlSourceEntries> vxlImportEntries(const VxlImportOptions& o, VxlSourceKind kind,
                                                   const std::string& stem, std::string* reason) {
    if (kind == VxlSourceKind::Dicom)
        return vxlListDicom(o.source, o.threads, reason);
    const bool volumed = kind == VxlSourceKind::Nrrd || kind == VxlSourceKind::Nifti;
    FileEntries::Opener open = [o, kind](std::int64_t volume, std::string* why) -> std::unique_ptr<VxlSource> {
        switch (kind) {
        case VxlSourceKind::Raw: return vxlOpenRaw(o.rawOptions, why);
        case VxlSourceKind::Nrrd: return vxlOpenNrrd(o.source, why, volume);
        case VxlSourceKind::MetaImage: return vxlOpenMetaImage(o.source, why);
        case VxlSourceKind::Nifti: return vxlOpenNifti(o.source, why, volume);
        case VxlSourceKind::Dicom: break;
        }
        return nullptr;
    };
    std::unique_ptr<VxlSource> first = open(volumed ? 0 : -1, reason);
    if (first == nullptr)
        return nullptr;
    return std::make_unique<FileEntries>(o.source, stem, first->info(), volumed, open);
}

int vxlImportList(const VxlSourceEntries& list, std::FILE* out) {
    for (const VxlSourceEntry& e : list.entries()) {
        if (e.place > 0)
            std::fprintf(out, "%lld: %s\n", static_cast<long long>(e.place), vxlEscapeName(e.line).c_str());
        else
            std::fprintf(out, "-: %s: never read: %s\n", vxlEscapeName(e.line).c_str(),
                         vxlEscapeName(e.never).c_str());
    }
    return std::fflush(out) == 0 ? VXL_EXIT_OK : VXL_EXIT_TROUBLE;
}

int vxlImportAll(const VxlImportOptions& o, VxlSourceEntries& list, std::FILE* out, std::FILE* err) {
    std::error_code ec;
    const fs::path folder(o.output);
    if (!fs::is_directory(folder, ec)) {
        if (fs::exists(fs::symlink_status(folder, ec))) {
            vxlFileError(err, o.output, "not a folder: --all writes its files into a folder");
            return VXL_EXIT_TROUBLE;
        }
        fs::create_directories(folder, ec);
        if (ec) {
            vxlFileError(err, o.output, "cannot make the folder: " + ec.message());
            return VXL_EXIT_TROUBLE;
        }
    }
    for (const std::string& note : list.notes())
        vxlErrorLine(err, note);
    std::vector<const VxlSourceEntry*> offered;
    std::vector<std::size_t> index;
    for (std::size_t n = 0; n < list.entries().size(); ++n) {
        const VxlSourceEntry& e = list.entries()[n];
        if (e.place > 0) {
            offered.push_back(&e);
            index.push_back(n);
        } else {
            vxlErrorLine(err, "note: never read: " + (e.never.empty() ? e.line : e.never));
        }
    }
    if (offered.empty()) {
        vxlFileError(err, o.source, "no entry can be read; nothing written");
        return VXL_EXIT_TROUBLE;
    }
    const std::vector<std::string> names = uniqueNames(o.name, offered);
    const unsigned threads = o.threads > 0 ? static_cast<unsigned>(o.threads) : coreCount();

    std::mutex streams;
    std::vector<int> status(offered.size(), VXL_EXIT_TROUBLE);
    const auto convert = [&](std::size_t m, int entryThreads) {
        VxlImportOptions one = o;
        one.source = offered[m]->where.empty() ? o.source : offered[m]->where;  // what its messages name
        one.quiet = true;
        one.threads = entryThreads;
        const char last = o.output.back();
        const bool separated = last == '/' || (VX_PATH_SEPARATOR == '\\' && last == '\\');
        const std::string output = o.output + (separated ? "" : "/") + names[m] + ".vxl";
        Captured captured{std::tmpfile(), std::tmpfile()};
        std::FILE* entryOut = captured.out != nullptr ? captured.out : out;
        std::FILE* entryErr = captured.err != nullptr ? captured.err : err;
        bool told = false;
        const std::size_t n = index[m];
        const VxlSourceOpener open = [&list, n, entryThreads, entryErr, &told](std::string* why) {
            std::unique_ptr<VxlSource> source = list.open(n, entryThreads, why);
            if (source != nullptr && !told) {
                for (const std::string& note : source->info().notes)
                    vxlErrorLine(entryErr, note);
                told = true;
            }
            return source;
        };
        status[m] = vxlImportRun(one, output, open, entryOut, entryErr);
        const std::lock_guard<std::mutex> hold(streams);
        if (captured.err != nullptr)
            copyOut(captured.err, err);
        if (captured.out != nullptr)
            copyOut(captured.out, out);
    };
    // Entries whose readers start processes of their own run one at a
    // time on every thread; the others side by side, a thread each.
    std::vector<std::size_t> together, alone;
    for (std::size_t m = 0; m < offered.size(); ++m)
        (offered[m]->alone ? alone : together).push_back(m);
    // The largest first, so that no large one is left to run alone at the end.
    std::stable_sort(together.begin(), together.end(),
                     [&](std::size_t a, std::size_t b) { return offered[a]->samples > offered[b]->samples; });
    if (!together.empty()) {
        // Each its share of the threads by the work it takes, at least one,
        // so that the largest is not left to finish on one thread.
        double work = 0;
        for (const std::size_t m : together)
            work += static_cast<double>(std::max<std::int64_t>(1, offered[m]->samples));
        const auto share = [&](std::size_t m) {
            const double part = static_cast<double>(std::max<std::int64_t>(1, offered[m]->samples)) / work;
            return static_cast<int>(std::min<double>(threads, std::max(1.0, std::round(part * threads))));
        };
        const unsigned side = static_cast<unsigned>(std::min<std::size_t>(threads, together.size()));
        VxlWorkers workers(side);
        workers.share(static_cast<std::int64_t>(together.size()), side, [&](std::int64_t t) {
            const std::size_t m = together[static_cast<std::size_t>(t)];
            convert(m, share(m));
        });
    }
    for (const std::size_t m : alone)
        convert(m, static_cast<int>(threads));
    // A report that could not be written is told as the command ends (vxl.cpp).
    const std::size_t written =
        static_cast<std::size_t>(std::count(status.begin(), status.end(), static_cast<int>(VXL_EXIT_OK)));
    return written == offered.size() ? VXL_EXIT_OK : written > 0 ? VXL_EXIT_FAILED : VXL_EXIT_TROUBLE;
}
