// The readers of vxl import, in-process, on small hand-made files: every
// scalar type in either byte order, where the samples lie (attached,
// detached, skipped lines and bytes, zlib and gzip), orientation fields, and
// one clear line for each kind of bad header or data. The fixtures of
// independent writers (teem, nibabel, pydicom, VTK) are read end to end by
// the interop tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vxl/import/source.h"

namespace {

// A temporary directory with the lifetime of one test: the constructor makes it, file() fills it,
// and the destructor removes it with everything inside, so tests can leave their files where they
// are.
class Folder {
public:
    Folder() {
        // mkdtemp writes the unique name over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vxl-readers-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() {
        // The shell's rm clears files and subdirectories in one go. A non-zero exit status is
        // recorded as a test failure from the destructor, without throwing.
        if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << path_;
    }
    // Writes the bytes exactly as given and returns the full path. The length comes from size(),
    // so zero bytes inside headers and samples survive, and "wb" empties a file of the same name
    // first, which lets loops reuse one name.
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string p = path_ + "/" + name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `count` samples of C type T holding 1, -2, 3, -4 ... times `step`, as
// bytes in the file's byte order, and as the host-order bytes a reader
// must give.
template <typename T>
void samplesOf(int count, double step, bool bigEndian, std::string* file, std::string* host) {
    // Both outputs are replaced, not extended, so strings that already hold something can be
    // passed in.
    file->clear();
    host->clear();
    for (int n = 0; n < count; ++n) {
        // The sign alternates with n: for a step of 1001 the samples are 1001, -2002, 3003, -4004.
        // Neighbours differ in value and sign, so samples in the wrong place or with a lost sign
        // show up.
        double v = (n + 1) * step * (n % 2 ? -1 : 1);
        // For an unsigned T, -1 wraps to the largest value and the test holds. The sign must go
        // before the cast below, because converting a negative double to an unsigned type is
        // undefined.
        if (static_cast<T>(-1) > 0)
            v = (n + 1) * step;  // unsigned: all positive
        // count * step has to fit in T, or this conversion is undefined as well. The tightest use
        // here is int8_t with 12 samples and step 5, which reaches 60 in magnitude where 127 is
        // the limit.
        const T t = static_cast<T>(v);
        char bytes[sizeof(T)];
        std::memcpy(bytes, &t, sizeof(T));
        // The host copy is taken before the swap below, which reverses the same buffer in place.
        host->append(bytes, sizeof(T));
        // Reverses the bytes of the sample from both ends inward: a 4-byte value 01 02 03 04
        // becomes 04 03 02 01. For one-byte types a and b both start at 0, so nothing is swapped.
        if (bigEndian)  // the test hosts are little-endian
            for (std::size_t a = 0, b = sizeof(T) - 1; a < b; ++a, --b)
                std::swap(bytes[a], bytes[b]);
        file->append(bytes, sizeof(T));
    }
}

// Packs data in the gzip format by writing a real file with zlib's gz functions and reading its
// raw bytes back. Each call overwrites the same scratch.gz in the folder, so only the returned
// string is worth keeping.
std::string gzipped(const std::string& data, const Folder& folder) {
    const std::string p = folder.path() + "/scratch.gz";
    gzFile g = gzopen(p.c_str(), "wb");
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    // Closing flushes the last compressed block and writes the checksum and length at the end, so
    // it must come before the file is read back.
    gzclose(g);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    std::string out;
    // c is an int so that a 0xff byte in the compressed data is not taken for EOF.
    for (int c; (c = std::getc(f)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(f);
    return out;
}

// Packs data in the zlib format, which has a different header and checksum from gzip. The
// MetaImage cases use this one, the NRRD cases use gzipped().
std::string zlibbed(const std::string& data) {
    // size is both input and output: it goes into compress() as the room available, here the worst
    // case for this length, and comes back as the bytes really written. The resize below cuts the
    // unused tail, which would otherwise count as data.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(size);
    return out;
}

// Every slice of `source`, one after another.
std::string allSlices(VxlSource& source, std::string* reason) {
    const VxlSourceInfo& info = source.info();
    // Bytes in one slice: samples along x, times samples along y, times bytes per sample. For 4 x
    // 3 samples of uint16 that is 24.
    const std::size_t slice = static_cast<std::size_t>(info.size[0] * info.size[1] * vxlSampleBytes(info.type));
    std::string out;
    std::vector<char> buffer(slice);
    // Slices are read in rising order and joined, so the result compares directly with the host
    // bytes from samplesOf(). A failed slice ends the loop and the slices before it are returned,
    // with the cause left in reason for the caller to print.
    for (std::int64_t k = 0; k < info.size[2]; ++k) {
        if (!source.readSlice(k, buffer.data(), reason))
            return out;
        out.append(buffer.data(), slice);
    }
    return out;
}

// One scalar type as the two text formats spell it, the sample type both readers must report for
// it, and a function that makes test samples of it.
struct TypeCase {
    const char* nrrd;
    const char* meta;
    VxlSampleType type;
    // Takes the sample count, whether the file is big-endian, and the two outputs of samplesOf().
    // Wrapping it in a function hides the C type, so one loop can run over all the types.
    std::function<void(int, bool, std::string*, std::string*)> make;
};

// The table is built on the first call and shared after that, so the reference stays valid for the
// rest of the run.
const std::vector<TypeCase>& typeCases() {
    // Spellings vary on purpose across rows, such as "uchar", "unsigned short int" and "uint64_t",
    // and MET_ULONG must come out as 32 bits. Steps are sized to use the width of the type: 5e9
    // does not fit in 32 bits, 70001 does not fit in 16, and 1.0 / 3 loses digits if it passes
    // through a float.
    static const std::vector<TypeCase> cases = {
        {"signed char", "MET_CHAR", VxlSampleType::S8, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::int8_t>(n, 5, b, f, h); }},
        {"uchar", "MET_UCHAR", VxlSampleType::U8, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::uint8_t>(n, 9, b, f, h); }},
        {"short", "MET_SHORT", VxlSampleType::S16, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::int16_t>(n, 1001, b, f, h); }},
        {"unsigned short int", "MET_USHORT", VxlSampleType::U16, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::uint16_t>(n, 2011, b, f, h); }},
        {"int32_t", "MET_INT", VxlSampleType::S32, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::int32_t>(n, 70001, b, f, h); }},
        {"uint", "MET_ULONG", VxlSampleType::U32, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::uint32_t>(n, 300007, b, f, h); }},
        {"long long int", "MET_LONG_LONG", VxlSampleType::S64, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::int64_t>(n, 5e9, b, f, h); }},
        {"uint64_t", "MET_ULONG_LONG", VxlSampleType::U64, [](int n, bool b, std::string* f, std::string* h) { samplesOf<std::uint64_t>(n, 7e9, b, f, h); }},
        {"float", "MET_FLOAT", VxlSampleType::F32, [](int n, bool b, std::string* f, std::string* h) { samplesOf<float>(n, 0.375, b, f, h); }},
        {"double", "MET_DOUBLE", VxlSampleType::F64, [](int n, bool b, std::string* f, std::string* h) { samplesOf<double>(n, 1.0 / 3, b, f, h); }},
    };
    return cases;
}

}  // namespace

// Ten types, two byte orders and two formats make 40 files. The same samples go through the NRRD
// and the MetaImage reader, and both must give identical host-order bytes.
TEST(ImportReaders, EveryScalarTypeInEitherByteOrder) {
    Folder folder;
    for (const TypeCase& c : typeCases()) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.nrrd) + (big ? ", big-endian" : ", little-endian"));
            std::string data, want, reason;
            // Twelve samples fill the 3 x 2 x 2 grid that both headers below declare, so this
            // count and the sizes in the headers must change together.
            c.make(3 * 2 * 2, big, &data, &want);
            // The blank line ends the header and the samples start right after it. The endian
            // field is written for one-byte types too, where it makes no difference to the bytes.
            const std::string nrrd = folder.file("t.nrrd", std::string("NRRD0004\ntype: ") + c.nrrd +
                                                              "\ndimension: 3\nsizes: 3 2 2\nendian: " +
                                                              (big ? "big" : "little") + "\nencoding: raw\n\n" + data);
            auto source = vxlOpenNrrd(nrrd, &reason);
            // An ASSERT and not an EXPECT, because the lines below dereference source.
            ASSERT_TRUE(source) << reason;
            EXPECT_EQ(source->info().type, c.type);
            EXPECT_EQ(allSlices(*source, &reason), want) << reason;

            // ElementDataFile = LOCAL has to be the last header line: the samples begin straight
            // after its newline.
            const std::string mha = folder.file("t.mha", std::string("ObjectType = Image\nNDims = 3\nDimSize = 3 2 2\n"
                                                                     "ElementByteOrderMSB = ") +
                                                             (big ? "True" : "False") + "\nElementType = " + c.meta +
                                                             "\nElementDataFile = LOCAL\n" + data);
            source = vxlOpenMetaImage(mha, &reason);
            ASSERT_TRUE(source) << reason;
            EXPECT_EQ(source->info().type, c.type);
            EXPECT_EQ(allSlices(*source, &reason), want) << reason;
        }
    }
}

TEST(ImportReaders, NrrdFindsItsSamplesAndAxes) {
    Folder folder;
    std::string data, want, reason;
    // 24 samples of two bytes, 48 bytes in all. Every case below wraps these same bytes
    // differently and must give back the same want.
    samplesOf<std::uint16_t>(4 * 3 * 2, 257, true, &data, &want);
    // Shared header lines without the encoding and without the closing blank line, so that each
    // case can add its own fields first.
    const std::string fields = "NRRD0005\n# a comment\ntype: ushort\ndimension: 3\nsizes: 4 3 2\nendian: big\n";
    struct Case {
        const char* name;
        std::string nrrd;      // the header file's name and content
        std::string nrrdText;
        std::string dataName;  // a detached data file, if any
        std::string dataText;
    };
    // Lines are skipped before bytes: in b.raw two lines go, then "xyz". A byte skip of -1 takes
    // the samples from the end, so c.raw keeps its last 48 bytes whatever the length of the text
    // before them. With gzip the byte skip counts unpacked bytes, which is why "12345" is
    // compressed together with the samples. Detached headers may end without a blank line.
    const std::vector<Case> cases = {
        {"attached", "a.nrrd", fields + "encoding: raw\nkey:=value: ignored\n\n" + data, "", ""},
        {"line and byte skip", "b.nhdr", fields + "encoding: raw\ndata file: b.raw\nline skip: 2\nbyte skip: 3\n",
         "b.raw", "one\ntwo\nxyz" + data},
        {"byte skip -1", "c.nhdr", fields + "encoding: raw\ndata file: c.raw\nbyte skip: -1\n", "c.raw",
         "a header of another program's" + data},
        {"gzip attached", "d.nrrd", fields + "encoding: gzip\n\n" + gzipped(data, folder), "", ""},
        {"gzip with byte skip", "e.nhdr", fields + "encoding: gz\ndata file: e.gz\nbyte skip: 5\n", "e.gz",
         gzipped("12345" + data, folder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.nrrd, c.nrrdText);
        // The data file has to exist before the open below, which looks for it beside the header.
        // An empty name means the samples are in the header file itself.
        if (!c.dataName.empty())
            folder.file(c.dataName, c.dataText);
        auto source = vxlOpenNrrd(path, &reason);
        ASSERT_TRUE(source) << reason;
        const VxlSourceInfo& info = source->info();
        EXPECT_EQ(info.size[0], 4);
        EXPECT_EQ(info.size[1], 3);
        EXPECT_EQ(info.size[2], 2);
        // None of these headers has a space field, so the axes carry no orientation.
        EXPECT_FALSE(info.oriented);
        // A detached data file is listed as an input beside its header, so the count is two for
        // those cases and one for attached samples.
        EXPECT_EQ(info.inputFiles.size(), c.dataName.empty() ? 1u : 2u);
        EXPECT_EQ(allSlices(*source, &reason), want) << reason;
    }

    // Directions in RAS come out in LPS, their lengths as the spacing; a
    // fourth axis of one sample is a plain volume.
    const std::string oriented = folder.file(
        "o.nrrd", "NRRD0004\ntype: uint8\ndimension: 4\nsizes: 2 1 1 1\nspace: right-anterior-superior\n"
                  "space directions: (0,2,0) (-0.5,0,0) (0,0,-3) none\nspace origin: (1.5,-2,3)\n"
                  "encoding: raw\n\n\x01\x02");
    auto source = vxlOpenNrrd(oriented, &reason);
    ASSERT_TRUE(source) << reason;
    const VxlSourceInfo& info = source->info();
    EXPECT_TRUE(info.oriented);
    EXPECT_DOUBLE_EQ(info.spacing[0], 2);
    EXPECT_DOUBLE_EQ(info.spacing[1], 0.5);
    EXPECT_DOUBLE_EQ(info.spacing[2], 3);
    // RAS to LPS flips the sign of x and y and leaves z alone. The first axis (0,2,0) becomes
    // (0,-2,0), which is length 2 along (0,-1,0); the second, (-0.5,0,0), becomes length 0.5 along
    // (1,0,0); the third keeps its sign and has length 3.
    const double lps[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}};
    for (int a = 0; a < 3; ++a)
        for (int n = 0; n < 3; ++n)
            EXPECT_DOUBLE_EQ(info.direction[a][n], lps[a][n]) << a << " " << n;
    ASSERT_TRUE(info.geometry.hasOrigin);
    // The origin takes the same two flips: (1.5,-2,3) in the file becomes (-1.5,2,3).
    const double origin[3] = {-1.5, 2, 3};  // in LPS
    for (int n = 0; n < 3; ++n)
        EXPECT_DOUBLE_EQ(info.geometry.origin[n], origin[n]) << n;
    // This header has no display window and no unit, so both must be reported as absent and not
    // filled with a default.
    EXPECT_FALSE(info.geometry.hasWindow);
    EXPECT_EQ(info.geometry.unit, "");

    // An origin not known, as NRRD writes it, is none; without a space, so
    // is any.
    for (const std::string& header : {std::string("space: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
                                                  "space origin: (nan,nan,nan)\n"),
                                      std::string("spacings: 1 1 1\n")}) {
        const std::string unknown = folder.file("u.nrrd", "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 1 1 1\n" +
                                                              header + "encoding: raw\n\n\x01");
        // The source is replaced on each round, so the header text is printed with a failure to
        // tell the two rounds apart.
        source = vxlOpenNrrd(unknown, &reason);
        ASSERT_TRUE(source) << reason;
        EXPECT_FALSE(source->info().geometry.hasOrigin) << header;
    }
}

TEST(ImportReaders, MetaImageFindsItsSamplesAndAxes) {
    Folder folder;
    std::string data, want, reason;
    // Twelve samples of two bytes, 24 bytes in all, in little-endian order to match the byte order
    // field below.
    samplesOf<std::int16_t>(2 * 3 * 2, 1234, false, &data, &want);
    // The byte order is given here as BinaryDataByteOrderMSB, while the test over all types uses
    // ElementByteOrderMSB, so both spellings are read.
    const std::string fields = "ObjectType = Image\nNDims = 3\nDimSize = 2 3 2\nElementSpacing = 0.5 0.25 2\n"
                               "ElementType = MET_SHORT\nBinaryDataByteOrderMSB = False\n";
    const std::string packed = zlibbed(data);
    struct Case {
        const char* name;
        std::string header, headerText, dataName, dataText;
    };
    // HeaderSize = 6 steps over "skip!!", and -1 counts back from the end of the file, so "junk"
    // is left out without its length being given; that header also ends without a newline. With
    // CompressedDataSize the stream stops where stated and "trailing bytes" is ignored; without it
    // the stream runs to the end of the file.
    const std::vector<Case> cases = {
        {"local", "a.mha", fields + "ElementDataFile = LOCAL\n" + data, "", ""},
        {"detached with HeaderSize", "b.mhd", fields + "HeaderSize = 6\nElementDataFile = b.raw\n", "b.raw",
         "skip!!" + data},
        {"HeaderSize -1", "c.mhd", fields + "HeaderSize = -1\nElementDataFile = c.raw", "c.raw", "junk" + data},
        {"compressed with its size", "d.mha",
         fields + "CompressedData = True\nCompressedDataSize = " + std::to_string(packed.size()) +
             "\nElementDataFile = LOCAL\n" + packed + "trailing bytes",
         "", ""},
        {"compressed to the end", "e.mhd", fields + "CompressedData = True\nElementDataFile = e.zraw\n", "e.zraw",
         packed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.header, c.headerText);
        if (!c.dataName.empty())
            folder.file(c.dataName, c.dataText);
        auto source = vxlOpenMetaImage(path, &reason);
        ASSERT_TRUE(source) << reason;
        const VxlSourceInfo& info = source->info();
        EXPECT_EQ(info.type, VxlSampleType::S16);
        EXPECT_EQ(info.size[0], 2);
        EXPECT_EQ(info.size[1], 3);
        EXPECT_EQ(info.size[2], 2);
        EXPECT_DOUBLE_EQ(info.spacing[0], 0.5);
        EXPECT_DOUBLE_EQ(info.spacing[1], 0.25);
        EXPECT_DOUBLE_EQ(info.spacing[2], 2);
        EXPECT_EQ(allSlices(*source, &reason), want) << reason;
    }

    // TransformMatrix: three numbers per axis, that axis's direction.
    const std::string oriented = folder.file(
        "o.mha", "NDims = 3\nDimSize = 1 1 1\nTransformMatrix = 0 0 -1 1 0 0 0 2 0\nOffset = -7.25 0 1e3\n"
                 "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n\x07");
    auto source = vxlOpenMetaImage(oriented, &reason);
    ASSERT_TRUE(source) << reason;
    // The third axis is (0,2,0) in the header and must come out as (0,1,0): directions are scaled
    // to unit length. No sign is flipped, unlike the RAS header of the NRRD test.
    const double lps[3][3] = {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_TRUE(source->info().oriented);
    for (int a = 0; a < 3; ++a)
        for (int n = 0; n < 3; ++n)
            EXPECT_DOUBLE_EQ(source->info().direction[a][n], lps[a][n]) << a << " " << n;
    ASSERT_TRUE(source->info().geometry.hasOrigin);
    // The offset is passed through unchanged, and 1e3 shows that exponents are accepted.
    const double origin[3] = {-7.25, 0, 1000};
    for (int n = 0; n < 3; ++n)
        EXPECT_DOUBLE_EQ(source->info().geometry.origin[n], origin[n]) << n;
}

// Bad input: refused when opened or when its slices are read, always with
// one line that names the file at fault.
TEST(ImportReaders, BadInputIsOneLineNamingTheFile) {
    Folder folder;
    const std::string u16 = "type: ushort\ndimension: 3\nsizes: 2 2 2\nendian: little\n";
    const std::string nrrd = "NRRD0004\n" + u16;
    // Has no ElementDataFile, which is itself the fault in nodata.mha. The other cases that use it
    // add their fields and then ElementDataFile as the last one.
    const std::string meta = "NDims = 3\nDimSize = 2 2 2\nElementType = MET_USHORT\n";
    // The names count samples, not bytes: the 2 x 2 x 2 grid of 16-bit samples needs 16 bytes, so
    // eight is exactly enough and seven is one sample short.
    const std::string eight(16, 'x'), seven(14, 'x');
    // A gzip stream with one damaged byte in the middle. The header at its front stays intact, so
    // the data is recognised as gzip and the fault only shows while unpacking.
    std::string garbage = gzipped(eight + eight, folder);
    garbage[garbage.size() / 2] ^= 0x5a;
    // NIfTI headers by hand: the size field, the magic, the dimension count
    // (NIfTI-1: of 2 x 2 x 2), a datatype (NIfTI-2: uint16) and where the
    // samples start.
    const auto nifti2 = [](std::int64_t dims, std::int64_t samplesAt = 544, std::int64_t each = 2) {
        // A NIfTI-2 header is 540 bytes, and the four zero bytes after it say that no extensions
        // follow. That makes 544, the default for samplesAt.
        std::string h(540 + 4, '\0');
        const std::int32_t size = 540;
        const std::int16_t datatype = 512;
        std::memcpy(&h[0], &size, 4);
        // The length is given as 8 because the magic has a zero byte inside it, where a string
        // copy would stop.
        std::memcpy(&h[4], "n+2\0\r\n\032\n", 8);
        std::memcpy(&h[12], &datatype, 2);
        std::memcpy(&h[16], &dims, 8);
        // Entry 0 of the dimension array, written above, is the count; entries 1 to 3 are the
        // sizes. They are 8 bytes each here and 2 bytes each in NIfTI-1.
        for (int d = 1; d <= 3; ++d)
            std::memcpy(&h[16 + 8 * d], &each, 8);
        std::memcpy(&h[168], &samplesAt, 8);
        return h;
    };
    // samplesAt is a float because NIfTI-1 stores the sample offset as one. That is what lets
    // cases below put a NaN or 3.4e38 in it.
    const auto nifti1 = [](std::int16_t dims, std::int16_t datatype, float samplesAt = 352) {
        // The 348 bytes of a NIfTI-1 header and four zero bytes for no extensions, so the default
        // offset of 352 is the end of this string.
        std::string h(352, '\0');
        const std::int32_t size = 348;
        std::memcpy(&h[0], &size, 4);
        std::memcpy(&h[40], &dims, 2);
        for (int d = 1; d <= 3; ++d) {
            const std::int16_t n = 2;
            std::memcpy(&h[40 + 2 * d], &n, 2);
        }
        std::memcpy(&h[70], &datatype, 2);
        std::memcpy(&h[108], &samplesAt, 4);
        // Four bytes, so the terminating zero of the literal is copied as part of the magic.
        std::memcpy(&h[344], "n+1", 4);
        return h;
    };
    struct Case {
        const char* kind;  // nrrd, mha, or nii
        std::string name, text;
        std::string dataName, dataText;
        // Usually the file opened, but missing.nhdr must blame the data file it points to, while
        // detached.nhdr is blamed itself for a data file that is too short.
        std::string blamed;  // the file the line must name
        // Only part of the line, so the wording around it may change. For control.mha the two
        // question marks stand in separate literals, because two of them followed by a quote would
        // form a trigraph.
        std::string what;    // words the line must hold
    };
    // Each case should have one fault only, so the check meant is the one that answers:
    // space.nrrd, for example, carries more sample bytes than it needs. The huge sizes are chosen
    // by their product: 2^32 * 2^32 * 2 is 2^65 samples, and 2^40 cubed in huge2.nii is 2^120,
    // both beyond 64 bits.
    const std::vector<Case> cases = {
        {"nrrd", "empty.nrrd", "", "", "", "empty.nrrd", "no NRRD0001 to NRRD0005 magic"},
        {"nrrd", "magic.nrrd", "NRRD0006\n" + u16 + "encoding: raw\n\n" + eight, "", "", "magic.nrrd", "magic"},
        {"nrrd", "type.nrrd", "NRRD0004\ntype: block\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n", "", "",
         "type.nrrd", "type 'block' is not a scalar type"},
        {"nrrd", "dim.nrrd", "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 2 2\nencoding: raw\n\nxxxx", "", "",
         "dim.nrrd", "only 3-dimensional"},
        {"nrrd", "time.nrrd", "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 1 1 1 2\nencoding: raw\n\nxx", "", "",
         "time.nrrd", "holds 2 volumes: pick one with --volume N (0 to 1)"},
        {"nrrd", "sizes.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 0 2\nencoding: raw\n\n", "", "",
         "sizes.nrrd", "size '0' is not a positive"},
        {"nrrd", "huge.nrrd",
         "NRRD0004\ntype: double\ndimension: 3\nsizes: 4294967296 4294967296 2\nendian: little\nencoding: raw\n\n",
         "", "", "huge.nrrd", "sizes overflow 64 bits"},
        {"nrrd", "bz.nrrd", nrrd + "encoding: bzip2\n\n", "", "", "bz.nrrd", "encoding 'bzip2' is not read"},
        {"nrrd", "endian.nrrd", "NRRD0004\ntype: short\ndimension: 3\nsizes: 1 1 1\nencoding: raw\n\nxx", "", "",
         "endian.nrrd", "no 'endian' field"},
        {"nrrd", "short.nrrd", nrrd + "encoding: raw\n\n" + seven, "", "", "short.nrrd", "holds fewer than the 16 bytes"},
        {"nrrd", "detached.nhdr", nrrd + "encoding: raw\ndata file: detached.raw\n", "detached.raw", seven,
         "detached.nhdr", "its data file holds fewer than the 16 bytes"},
        {"nrrd", "missing.nhdr", nrrd + "encoding: raw\ndata file: nowhere.raw\n", "", "", "nowhere.raw",
         "no such file"},
        {"nrrd", "list.nhdr", nrrd + "encoding: raw\ndata file: LIST\na.raw\n", "", "", "list.nhdr",
         "only a single data file"},
        {"nrrd", "pattern.nhdr", nrrd + "encoding: raw\ndata file: s%03d.raw 1 2 1\n", "", "", "pattern.nhdr",
         "only a single data file"},
        {"nrrd", "noend.nrrd", nrrd + "encoding: raw\n", "", "", "noend.nrrd", "no end"},
        {"nrrd", "gzcut.nrrd", nrrd + "encoding: gzip\n\n" + gzipped(eight, folder).substr(0, 11), "", "",
         "gzcut.nrrd", "compressed data"},
        {"nrrd", "gzbad.nrrd", nrrd + "encoding: gzip\n\n" + garbage, "", "", "gzbad.nrrd", "unreadable"},
        {"nrrd", "gzfew.nrrd", nrrd + "encoding: gzip\n\n" + gzipped(seven, folder), "", "", "gzfew.nrrd",
         "too few samples"},
        {"nrrd", "space.nrrd", nrrd + "space directions: (1,0,0) (0,1,0) (0,0,1)\nencoding: raw\n\n" + eight + eight,
         "", "", "space.nrrd", "without 'space'"},
        {"nrrd", "space2.nrrd", nrrd + "space: 3D-right-handed\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
                                       "encoding: raw\n\n" + eight + eight,
         "", "", "space2.nrrd", "space '3D-right-handed' is not one this reads"},
        {"nrrd", "vector.nrrd", nrrd + "space: LPS\nspace directions: (1,0,0) (0,1) (0,0,1)\nencoding: raw\n\n",
         "", "", "vector.nrrd", "space direction '(0,1)' is no (x,y,z) vector"},
        {"nrrd", "skip.nrrd", nrrd + "encoding: gzip\nbyte skip: -1\n\n", "", "", "skip.nrrd", "byte skip '-1'"},
        {"nrrd", "field.nrrd", nrrd + "encoding raw\n\n", "", "", "field.nrrd", "header line 6 is no 'field: value'"},
        {"mha", "nodata.mha", meta, "", "", "nodata.mha", "no ElementDataFile"},
        {"mha", "offset.mha", meta + "Offset = 1 2\nElementDataFile = LOCAL\n" + eight, "", "", "offset.mha",
         "Offset does not give 3 numbers"},
        {"mha", "origin.mha", meta + "Origin = 1 x 2\nElementDataFile = LOCAL\n" + eight, "", "", "origin.mha",
         "Offset number 'x' is no number"},
        {"nrrd", "origin.nrrd",
         nrrd + "space: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nspace origin: (1,2)\nencoding: raw\n\n" +
             eight + eight,
         "", "", "origin.nrrd", "space origin '(1,2)' is no (x,y,z) vector"},
        {"mha", "ndims.mha", "NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nxxxx", "",
         "", "ndims.mha", "only 3-dimensional"},
        {"mha", "type.mha", "NDims = 3\nDimSize = 1 1 1\nElementType = MET_LONG_DOUBLE\nElementDataFile = LOCAL\n", "",
         "", "type.mha", "ElementType 'MET_LONG_DOUBLE' is not a scalar type"},
        {"mha", "short.mha", meta + "ElementDataFile = LOCAL\n" + seven, "", "", "short.mha",
         "holds fewer than the 16 bytes"},
        {"mha", "huge.mha", "NDims = 3\nDimSize = 99999999999 99999999999 9\nElementType = MET_UCHAR\n"
                            "ElementDataFile = LOCAL\n",
         "", "", "huge.mha", "sizes overflow 64 bits"},
        {"mha", "list.mhd", meta + "ElementDataFile = LIST\na.raw\n", "", "", "list.mhd", "only a single data file"},
        {"mha", "zbad.mha", meta + "CompressedData = True\nElementDataFile = LOCAL\n" + garbage.substr(10), "", "",
         "zbad.mha", "unreadable"},
        {"mha", "channels.mha", meta + "ElementNumberOfChannels = 3\nElementDataFile = LOCAL\n", "", "",
         "channels.mha", "only one channel"},
        {"mha", "order.mha", meta + "ElementByteOrderMSB = maybe\nElementDataFile = LOCAL\n", "", "", "order.mha",
         "byte order 'maybe'"},
        {"mha", "minus.mha", meta + "CompressedData = True\nHeaderSize = -1\nElementDataFile = LOCAL\n", "", "",
         "minus.mha", "needs CompressedDataSize"},
        {"nii", "empty.nii", "", "", "", "empty.nii", "not a readable NIfTI"},
        {"nii", "text.nii", std::string(400, 'n'), "", "", "text.nii", "not a readable NIfTI"},
        {"nii", "absent.nii", "", "", "", "nothing.nii", "no such file"},
        // nifticlib itself would run off its stack on this one.
        {"nii", "dims.nii", nifti2(8680820740561436688), "", "", "dims.nii", "counts 8680820740561436688 dimensions"},
        {"nii", "dims1.nii", nifti1(9, 512), "", "", "dims1.nii", "counts 9 dimensions"},
        {"nii", "rgb.nii", nifti1(3, 128), "", "", "rgb.nii", "datatype 128 is not a scalar type"},
        {"nii", "cut.nii", nifti1(3, 512).substr(0, 300), "", "", "cut.nii", "shorter than a header"},
        {"nii", "cut2.nii", nifti2(3).substr(0, 400), "", "", "cut2.nii", "NIfTI-2 header is cut short"},
        {"nii", "samples.nii", nifti1(3, 512) + seven, "", "", "samples.nii", "holds fewer than the 16 bytes"},
        {"nii", "gz.nii.gz", gzipped(nifti1(3, 512), folder).substr(0, 30), "", "", "gz.nii.gz", "compressed data"},
        {"mha", "control.mha", "NDims = 3\nDimSize = 1 1 1\nElementType = MET_\x0b\x1b\nElementDataFile = LOCAL\n", "", "",
         "control.mha", "ElementType 'MET_?" "?' is not"},
        // Numbers at the ends of 64 bits: refused, never wrapped (the
        // sanitizer build ends the run on any overflow).
        {"mha", "far.mha", meta + "HeaderSize = 9223372036854775807\nElementDataFile = LOCAL\n" + eight + eight, "", "",
         "far.mha", "HeaderSize 9223372036854775807 runs past the end of the file"},
        {"mha", "far.mhd", meta + "HeaderSize = 9223372036854775807\nElementDataFile = far.raw\n", "far.raw",
         eight + eight, "far.mhd", "runs past the end of its data file"},
        {"mha", "zfar.mha", meta + "CompressedData = True\nCompressedDataSize = 9223372036854775807\n"
                                   "ElementDataFile = LOCAL\n" + garbage, "", "", "zfar.mha",
         "holds fewer than the 9223372036854775807 bytes of compressed data"},
        {"mha", "zend.mha", meta + "CompressedData = True\nCompressedDataSize = 9223372036854775807\nHeaderSize = -1\n"
                                   "ElementDataFile = LOCAL\n" + garbage, "", "", "zend.mha",
         "holds fewer than the 9223372036854775807 bytes of compressed data"},
        {"nrrd", "far.nrrd", nrrd + "byte skip: 9223372036854775807\nencoding: raw\n\n" + eight + eight, "", "",
         "far.nrrd", "holds fewer than the 16 bytes"},
        {"nrrd", "lines.nrrd", nrrd + "line skip: 9223372036854775807\nencoding: raw\n\n" + eight + eight, "", "",
         "lines.nrrd", "ends within the lines to skip"},
        {"nrrd", "gzfar.nrrd", nrrd + "byte skip: 9223372036854775807\nencoding: gzip\n\n" + gzipped(eight, folder), "",
         "", "gzfar.nrrd", "too few samples"},
        {"nrrd", "wide.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 9223372036854775807 1 1\nencoding: raw\n\n",
         "", "", "wide.nrrd", "is too large"},
        {"nii", "offset.nii", nifti1(3, 512, 3.4e38f) + eight, "", "", "offset.nii", "lies past the end of the file"},
        {"nii", "nan.nii", nifti1(3, 512, std::nanf("")) + eight, "", "", "nan.nii", "is not a whole number"},
        {"nii", "offset2.nii", nifti2(3, 9223372036854775807) + eight, "", "", "offset2.nii",
         "its vox_offset 9223372036854775807 lies past the end"},
        {"nii", "negative2.nii", nifti2(3, std::numeric_limits<std::int64_t>::min()) + eight, "", "", "negative2.nii",
         "is negative"},
        {"nii", "huge2.nii", nifti2(3, 544, std::int64_t{1} << 40) + eight, "", "", "huge2.nii", "overflow 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder.file(c.name, c.text);
        // This one case opens a path that was never written; the absent.nii made above is left
        // unused.
        if (c.blamed == "nothing.nii")
            path = folder.path() + "/nothing.nii";
        if (!c.dataName.empty())
            folder.file(c.dataName, c.dataText);
        // Declared inside the loop so that each case starts empty; a message left by the case
        // before would pass for a refusal.
        std::string reason;
        // Copied to a std::string so that == below compares the text and not two pointers.
        std::string kind = c.kind;
        auto source = kind == "nrrd" ? vxlOpenNrrd(path, &reason)
                      : kind == "mha" ? vxlOpenMetaImage(path, &reason)
                                      : vxlOpenNifti(path, &reason);
        // Some faults, such as damaged compressed data, may only show when samples are read. If
        // the open succeeds, reading every slice gives the reader its second chance to refuse.
        if (source)
            allSlices(*source, &reason);
        // An empty reason means that both the open and the reads went through. The checks below
        // need a text to look at, so the test ends here.
        ASSERT_FALSE(reason.empty()) << "accepted";
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // rfind with position 0 can only match at the very start, so this checks that the line
        // begins with the quoted full path of the file at fault.
        EXPECT_EQ(reason.rfind("'" + folder.path() + "/" + c.blamed + "': ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.what), std::string::npos) << reason;
    }
}

// Four axes: a volume picked by --volume, and its bounds.
TEST(ImportReaders, VolumesOfFourAxes) {
    Folder folder;
    std::string reason;
    // Three volumes of 2 x 1 x 2 bytes, each along the last axis or taking
    // turns along the first.
    const std::string last = folder.file("last.nrrd", "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 2 1 2 3\n"
                                                      "encoding: raw\n\nabcdefghijkl");
    // The same three volumes interleaved: sample n of volume v is at byte 3 * n + v, so volume 1
    // takes bytes 1, 4, 7 and 10, which are e, f, g and h. The kinds field marks the first axis as
    // the list.
    const std::string first = folder.file("first.nrrd", "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 3 2 1 2\n"
                                                        "kinds: list domain domain domain\nencoding: raw\n\n"
                                                        "aeibfjcgkdhl");
    for (const std::string& path : {last, first}) {
        SCOPED_TRACE(path);
        for (int v = 0; v < 3; ++v) {
            auto source = vxlOpenNrrd(path, &reason, v);
            ASSERT_TRUE(source) << reason;
            EXPECT_EQ(source->info().size[0], 2);
            EXPECT_EQ(source->info().size[1], 1);
            EXPECT_EQ(source->info().size[2], 2);
            // Volume v is the four letters from 4 * v on, whichever way the file stores them, so
            // one expectation serves both files.
            EXPECT_EQ(allSlices(*source, &reason), std::string("abcdefghijkl").substr(4 * v, 4)) << reason;
        }
        // Volumes count from 0, so 3 is the first number past the end. reason is not cleared
        // between these calls, so a refusal has to replace the old text and not add to it.
        EXPECT_FALSE(vxlOpenNrrd(path, &reason, 3));
        EXPECT_EQ(reason, "'" + path + "': --volume 3: it holds 3 volumes (0 to 2)");
        // Without a volume number the reader must not quietly take the first one: the choice is
        // left to the user, and the line gives the range.
        EXPECT_FALSE(vxlOpenNrrd(path, &reason));
        EXPECT_EQ(reason, "'" + path + "': holds 3 volumes: pick one with --volume N (0 to 2)");
    }
    // One volume is 2^10 * 2^10 * 2^32 = 2^52 bytes and fits in 64 bits, but 2^31 of them make
    // 2^83. Volume 2147483647 is the last valid number, so the refusal has to come from the
    // overflow and not from the range check.
    const std::string many = folder.file("many.nrrd", "NRRD0004\ntype: uchar\ndimension: 4\n"
                                                      "sizes: 1024 1024 4294967296 2147483648\nencoding: raw\n\n");
    EXPECT_FALSE(vxlOpenNrrd(many, &reason, 2147483647));
    EXPECT_EQ(reason, "'" + many + "': its sizes overflow 64 bits");
}

// The steps build on one folder that gains a file each time, so their order matters: empty, then
// only a text file, then a broken DICOM file beside it.
TEST(ImportReaders, DicomFolderWithoutASeriesIsOneLine) {
    Folder folder;
    std::string reason;
    EXPECT_FALSE(vxlOpenDicom(folder.path(), 0, &reason));
    EXPECT_EQ(reason, "'" + folder.path() + "': the folder is empty: no files in it or in the folders in it");
    folder.file("notes.txt", "not a DICOM file");
    EXPECT_FALSE(vxlOpenDicom(folder.path(), 0, &reason));
    EXPECT_EQ(reason, "'" + folder.path() + "': holds no DICOM files");
    // A file that says it is DICOM and is not is named, whatever series it was of.
    folder.file("DICM", std::string(128, '\0') + "DICM" + std::string(10, '\xff'));
    // The file has the 128-byte preamble and the DICM mark, followed by bytes that make no valid
    // element. It must be reported by name, not passed over like notes.txt.
    EXPECT_FALSE(vxlOpenDicom(folder.path(), 0, &reason));
    // Only the start of the line is compared; the cause after the colon is left open.
    EXPECT_EQ(reason.rfind("'" + folder.path() + "/DICM': cannot be read as DICOM: ", 0), 0u) << reason;
    // The path of a file where a folder is expected: it is refused for that, whatever the file
    // holds or is called.
    const std::string file = folder.file("a.dcm", "x");
    EXPECT_FALSE(vxlOpenDicom(file, 0, &reason));
    EXPECT_EQ(reason, "'" + file + "': not a folder");
}
