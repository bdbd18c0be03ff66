// What every reader of `vxl import` fills in: one small interface between
// the file formats and the rest of the import (orientation, resampling,
// levels, output), so that no reader knows about resampling and the
// resampler knows no format.
//
// Extended since the readers were first written against it, compatibly
// (every addition has a default, nothing was removed or changed):
// VxlSource::randomAccess, and the command's options and work
// (VxlSourceKind, vxlDefaultOutputName, VxlImportOptions, vxlImportDoit,
// vxlImportSource) at the end; the entries of a source (VxlSourceEntries,
// vxlListDicom) for --list and --all; VxlSourceInfo::notes, and vxlOpenDicom with
// a thread count (VxlImportOptions::threads); the volume of a 4-D
// vxlOpenNrrd and vxlOpenNifti (VxlImportOptions::volume), and VxlSourceInfo::volumes;
// the geometry a volume carries (VxlGeometry, VxlSourceInfo::geometry, and
// VxlRawOptions::origin).
//
// Index axes: i runs within a row (fastest in memory), j across the rows of a
// slice, k across the slices. Directions are in the patient's LPS frame: x
// toward the patient's left, y toward the back (posterior), z toward the head
// (superior), the frame DICOM, NRRD's "left-posterior-superior" and
// MetaImage use. A reader of a right-anterior-superior source (NIfTI) turns
// its vectors into this frame.
#ifndef VXL_VXL_IMPORT_SOURCE_H
#define VXL_VXL_IMPORT_SOURCE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class VxlSampleType { U8, S8, U16, S16, U32, S32, U64, S64, F32, F64 };

// Bytes per sample of `type`.
int vxlSampleBytes(VxlSampleType type);
// True for the integer types.
bool vxlSampleIsInteger(VxlSampleType type);
// Whether `text` can be a geometry block's unit or modality: 1 to 15
// letters, digits, '-' or '_'.
bool vxlIsGeometryToken(const std::string& text);

// What a voxel file's geometry block records of a volume: its scale, where
// it lies in the patient and what its values mean. A reader fills in what
// its source tells (the origin of its own sample i 0, j 0, k 0; the unit and
// modality of its values); the import carries the origin through the axes'
// permutation and flips to the output's sample (0, 0, 0) and adds the edge
// and the window (vxlOutputOrigin, orient.h).
struct VxlGeometry {
    double edge = 0;               // mm between neighbouring samples; 0: not known
    bool hasOrigin = false;
    double origin[3] = {0, 0, 0};  // LPS mm of the centre of sample (0, 0, 0)
    bool hasWindow = false;
    double window[2] = {0, 0};     // LO, HI: the values the 32 levels cover
    std::string unit, modality;    // "" when not known; else such as "HU", "CT"
};

struct VxlSourceInfo {
    std::int64_t size[3] = {0, 0, 0};  // samples along i, j, k; each at least 1
    double spacing[3] = {1, 1, 1};     // distance between neighbours along i, j, k; positive
    // Whether `direction` is known. Without it (raw slices, NRRD without a
    // space) the index order is kept as it is.
    bool oriented = false;
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // unit vector of axis i, j, k in LPS
    // For a series whose slices need not be evenly spaced (DICOM): the
    // position of each slice along direction[2], ascending, one per slice;
    // spacing[2] is then the usual (median) spacing. Empty: evenly spaced.
    std::vector<double> slicePositions;
    VxlSampleType type = VxlSampleType::U16;
    double slope = 1, intercept = 0;  // value = stored sample x slope + intercept
    bool isCT = false;                // a DICOM series whose Modality is CT
    // The origin of sample (i 0, j 0, k 0), the values' unit and modality,
    // where the source tells them; edge and window are the import's.
    VxlGeometry geometry;
    // Every file the import reads (slices, a detached data file), so that an
    // OUTPUT naming one of them can be refused.
    std::vector<std::string> inputFiles;
    // What the reader has to say of a source it opened, one line each for
    // standard error ("'PATH': note: ...", "'PATH': warning: ..."): entries
    // it passed over, slices it set aside.
    std::vector<std::string> notes;
    // How many volumes the file holds (a 4-D NIfTI or NRRD file), of which
    // this source is the one picked.
    std::int64_t volumes = 1;
};

class VxlSource {
public:
    virtual ~VxlSource() = default;
    const VxlSourceInfo& info() const { return info_; }
    // Reads slice k (0 <= k < size[2]) into `samples`: size[0] x size[1]
    // samples of info().type in host byte order, row after row. Slices are
    // asked for in increasing k, each once, unless a reader says otherwise;
    // a reader may only be able to give them in that order (gzip).
    // False, with a one-line reason naming the file, when it cannot.
    virtual bool readSlice(std::int64_t k, void* samples, std::string* reason) = 0;
    // True for a reader that gives any slice at any time, in any order (raw
    // slices, a DICOM series): a source whose slices must be taken in
    // reverse is then read backwards instead of copied aside first.
    virtual bool randomAccess() const { return false; }
    // How many threads may read slices at once through readSliceOn, each
    // with a number of its own below it: 0 for a reader that serves one.
    // A source read so is not read through readSlice as well.
    virtual unsigned readers() const { return 0; }
    // As readSlice, in any order, on behalf of reader `reader` (below
    // readers()); calls for different readers may run at the same time.
    virtual bool readSliceOn(unsigned reader, std::int64_t k, void* samples, std::string* reason) {
        (void)reader;
        return readSlice(k, samples, reason);
    }

protected:
    VxlSourceInfo info_;
};

// What the command line says about a raw slice series.
struct VxlRawOptions {
    std::string pattern;        // one %d: "CThead/CThead.%d"
    std::int64_t width = 0, height = 0;
    std::int64_t first = 1, last = -1;  // last -1: while files exist
    VxlSampleType type = VxlSampleType::U16;
    bool bigEndian = true;
    std::int64_t skip = 0;      // header bytes before each slice's samples
    bool origin = false;        // --origin: where the first sample of the first slice lies
    double origins[3] = {0, 0, 0};  // with origin, LPS mm
};

// The readers. Each returns null after setting `reason` to one line naming
// the file and what is wrong with it ("'x.nrrd': sizes overflow 64 bits").
// `series` is the --series number (0: none given); a DICOM folder with more
// than one series and no `series` is refused with the numbered list in
// `reason`, one series per line.
std::unique_ptr<VxlSource> vxlOpenRaw(const VxlRawOptions& options, std::string* reason);
// `volume` is the --volume number (-1: none given); a 4-D source needs it.
std::unique_ptr<VxlSource> vxlOpenNrrd(const std::string& path, std::string* reason, std::int64_t volume = -1);
std::unique_ptr<VxlSource> vxlOpenMetaImage(const std::string& path, std::string* reason);
std::unique_ptr<VxlSource> vxlOpenNifti(const std::string& path, std::string* reason, std::int64_t volume = -1);
std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int series, std::string* reason);
// The same, decoding the slices on up to `threads` threads (0: one per core).
std::unique_ptr<VxlSource> vxlOpenDicom(const std::string& folder, int series, int threads, std::string* reason);

// The entries of a SOURCE, as --list shows them and --all writes them: a
// DICOM tree's volumes (what --series numbers), a 4-D NIfTI or NRRD file's
// volumes, or the one volume of any other source.
struct VxlSourceEntry {
    std::int64_t place = 0;  // what --series takes, from 1; 0: listed, never read
    std::string line;        // the list's line, without the place
    std::string never;       // with place 0: why, one line naming the file
    // What an output's name may be made of (empty: not known).
    std::string seriesNumber, description, volume, patientId, studyDate;
    // Whether it is to be read while no other entry is: its reader starts
    // processes of its own, which other entries' threads would not let it
    // do safely.
    bool alone = false;
    // About the samples of its output: the work it takes, to start the
    // largest first and give each its share of the threads.
    std::int64_t samples = 0;
    std::string where;         // what its messages name: SOURCE, or the folder below it of its files
};

class VxlSourceEntries {
public:
    virtual ~VxlSourceEntries() = default;
    const std::vector<VxlSourceEntry>& entries() const { return entries_; }
    // What the reader has to say of the whole source, once.
    const std::vector<std::string>& notes() const { return notes_; }
    // Opens entry `n` (an index into entries()) on up to `threads` threads
    // (0: one per core); any number of times, from any thread, each open
    // on its own. Null with a one-line reason when it cannot.
    virtual std::unique_ptr<VxlSource> open(std::size_t n, int threads, std::string* reason) = 0;

protected:
    std::vector<VxlSourceEntry> entries_;
    std::vector<std::string> notes_;
};

// A DICOM tree's (or file's) entries, its files looked at on `threads`
// threads; null with a one-line reason when it holds no volume.
std::unique_ptr<VxlSourceEntries> vxlListDicom(const std::string& source, int threads, std::string* reason);

// What a SOURCE is, and the OUTPUT named after it when none is given: its
// last name without the extension of its kind, plus .vxl (for raw slices,
// the name of the folder that holds them).
enum class VxlSourceKind { Dicom, Nrrd, MetaImage, Nifti, Raw };
std::string vxlDefaultOutputName(const std::string& source, VxlSourceKind kind);

// The command line of `vxl import`, parsed (vxlImportMain) and worked on
// (vxlImportDoit, which writes its report to `out` and its errors and
// progress to `err`, and returns the exit status).
struct VxlImportOptions {
    std::string source;
    std::string output;  // empty: named after the source, in the current folder
    bool raw = false;
    VxlRawOptions rawOptions;  // with raw
    bool window = false;
    double low = 0, high = 0;  // with window
    bool spacing = false;
    double spacings[3] = {1, 1, 1};  // with spacing
    double edge = 0;                 // 0: the finest spacing
    bool reslice = true;             // false (--no-reslice): an oblique or tilted source is refused
    int series = 0;
    int threads = 0;            // DICOM slices decoded on this many threads; 0: one per core
    std::int64_t volume = -1;   // --volume, of a 4-D NIfTI or NRRD (-1: none given)
    std::string comment;        // empty: none
    bool force = false;
    bool quiet = false;
    bool list = false;  // --list: the entries, nothing written
    bool all = false;   // --all: every entry, into the folder OUTPUT
    std::string name = "%n_%d";  // --name: what each output of --all is called
};
int vxlImportDoit(const VxlImportOptions& options, std::FILE* out, std::FILE* err);

// --list and --all (vxl/import/every.cpp). The entries of the source that
// `options` and `kind` name (`stem`: the source's name, for a file's
// entries); null with a one-line reason when it cannot be read.
std::unique_ptr<VxlSourceEntries> vxlImportEntries(const VxlImportOptions& options, VxlSourceKind kind,
                                                   const std::string& stem, std::string* reason);
// The list, one line an entry, to `out`; the exit status.
int vxlImportList(const VxlSourceEntries& entries, std::FILE* out);
// Every entry with a place written into the folder options.output (made
// when missing), each under its name from options.name; the exit status:
// 0 all written, 1 some, 2 none.
int vxlImportAll(const VxlImportOptions& options, VxlSourceEntries& entries, std::FILE* out, std::FILE* err);
// Whether a --name PATTERN is sound (false, with why); an entry's name by it,
// made safe as one file's name.
bool vxlImportNamePattern(const std::string& pattern, std::string* why);
std::string vxlImportEntryName(const std::string& pattern, const VxlSourceEntry& entry);

// Opens the source (again, for a second pass over a reader that reads only
// once); null with a one-line reason when it cannot.
using VxlSourceOpener = std::function<std::unique_ptr<VxlSource>(std::string* reason)>;
// The work of vxlImportDoit on a source that `open` gives, whatever its
// kind (options.source only names it in messages; options.output must be
// given).
int vxlImportSource(const VxlImportOptions& options, const VxlSourceOpener& open, std::FILE* out,
                    std::FILE* err);

#endif
