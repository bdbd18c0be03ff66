// vxl import in-process: orientation onto the voxel file's axes, the
// resampling plan of an axis, rounding, levels, output names, and whole
// imports of small in-memory sources in every way the slices can be laid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "lib/vxlfile.h"
#include "vxl/import/orient.h"
#include "vxl/import/resample.h"
#include "vxl/import/reslice.h"
#include "vxl/import/source.h"

namespace fs = std::filesystem;

namespace {

const double PI = std::acos(-1.0);

struct Axes {
    double d[3][3];
};

// LPS unit vectors.
constexpr double L[3] = {1, 0, 0}, R[3] = {-1, 0, 0}, P[3] = {0, 1, 0}, A[3] = {0, -1, 0}, S[3] = {0, 0, 1},
                 I[3] = {0, 0, -1};

Axes axes(const double* i, const double* j, const double* k) {
    Axes a;
    for (int c = 0; c < 3; ++c) {
        a.d[0][c] = i[c];
        a.d[1][c] = j[c];
        a.d[2][c] = k[c];
    }
    return a;
}

// i turned by `degrees` from +x toward +y, j kept orthogonal to it.
Axes tilted(double degrees) {
    const double t = degrees * PI / 180;
    const double i[3] = {std::cos(t), std::sin(t), 0}, j[3] = {-std::sin(t), std::cos(t), 0};
    return axes(i, j, I);
}

}  // namespace

TEST(ImportOrient, PermutesAndFlipsOntoTheConvention) {
    struct Case {
        const char* name;
        bool oriented;
        Axes directions;
        int sourceAxis[3];
        bool flip[3];
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"no orientation keeps index order", false, axes(R, A, S), {0, 1, 2}, {false, false, false}, ""},
        {"already as CThead", true, axes(L, P, I), {0, 1, 2}, {false, false, false}, ""},
        {"columns toward the right", true, axes(R, P, I), {0, 1, 2}, {true, false, false}, ""},
        {"rows toward the front", true, axes(L, A, I), {0, 1, 2}, {false, true, false}, ""},
        {"DICOM axial stack from the feet up", true, axes(L, P, S), {0, 1, 2}, {false, false, true}, ""},
        // RAS i, j, k (a NIfTI's usual affine) as the reader hands it on in LPS.
        {"RAS-derived", true, axes(R, A, S), {0, 1, 2}, {true, true, true}, ""},
        // A sagittal series: rows of the image run front to back, its rows
        // go down, the slices go left.
        {"sagittal", true, axes(P, I, L), {2, 0, 1}, {false, false, false}, ""},
        {"coronal from the back", true, axes(L, I, A), {0, 2, 1}, {false, true, false}, ""},
        {"within the tolerance", true, tilted(2.9), {0, 1, 2}, {false, false, false}, ""},
        {"just past the tolerance", true, tilted(3.1), {0, 1, 2}, {false, false, false},
         "oblique: axis i lies 3.1 degrees off the nearest patient axis, more than the 3.0 that are taken as "
         "that axis"},
        {"two axes along one", true, axes(L, L, I), {0, 1, 2}, {false, false, false},
         "axes i and j both run along the same patient axis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxlSourceInfo info;
        info.oriented = c.oriented;
        std::memcpy(info.direction, c.directions.d, sizeof info.direction);
        VxlOrientation o;
        std::string reason;
        const bool ok = vxlOrient(info, &o, &reason);
        EXPECT_EQ(ok, c.refusal.empty());
        EXPECT_EQ(reason, c.refusal);
        if (ok && c.refusal.empty()) {
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(o.sourceAxis[a], c.sourceAxis[a]) << "axis " << a;
                EXPECT_EQ(o.flip[a], c.flip[a]) << "axis " << a;
            }
        }
    }
    VxlSourceInfo none;
    none.oriented = true;
    none.direction[1][0] = none.direction[1][1] = none.direction[1][2] = 0;
    VxlOrientation o;
    std::string reason;
    EXPECT_FALSE(vxlOrient(none, &o, &reason));
    EXPECT_EQ(reason, "the direction of axis j is no direction");
}

// Output sample (0, 0, 0) is the source sample at the far end of every
// flipped axis: 3 x 4 x 2 samples 0.5, 2 and 3 apart, sample (0, 0, 0) at
// (10, 20, 30).
TEST(ImportOrient, OriginFollowsTheFlips) {
    struct Case {
        const char* name;
        bool oriented;
        Axes directions;
        std::vector<double> slicePositions;
        double origin[3];
    };
    const Case cases[] = {
        {"no orientation", false, axes(R, A, S), {}, {10, 20, 30}},
        {"already as CThead", true, axes(L, P, I), {}, {10, 20, 30}},
        {"from the feet up", true, axes(L, P, S), {}, {10, 20, 33}},
        {"RAS-derived", true, axes(R, A, S), {}, {9, 14, 33}},
        {"sagittal, none flipped", true, axes(P, I, L), {}, {10, 20, 30}},
        {"coronal, j up and flipped", true, axes(R, S, P), {}, {9, 20, 36}},
        {"uneven slices from the feet up", true, axes(L, P, S), {5, 6, 9.5}, {10, 20, 34.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxlSourceInfo info;
        info.size[0] = 3, info.size[1] = 4, info.size[2] = c.slicePositions.empty() ? 2 : 3;
        info.spacing[0] = 0.5, info.spacing[1] = 2, info.spacing[2] = 3;
        info.oriented = c.oriented;
        std::memcpy(info.direction, c.directions.d, sizeof info.direction);
        info.slicePositions = c.slicePositions;
        info.geometry.hasOrigin = true;
        info.geometry.origin[0] = 10, info.geometry.origin[1] = 20, info.geometry.origin[2] = 30;
        VxlOrientation o;
        std::string reason;
        ASSERT_TRUE(vxlOrient(info, &o, &reason)) << reason;
        double origin[3];
        ASSERT_TRUE(vxlOutputOrigin(info, o, origin));
        for (int n = 0; n < 3; ++n)
            EXPECT_DOUBLE_EQ(origin[n], c.origin[n]) << n;
        info.geometry.hasOrigin = false;
        EXPECT_FALSE(vxlOutputOrigin(info, o, origin));
    }
}

// 29 slices 2 apart along a normal tilted by a cosine noise of 5e-4: each
// spacing a relative 2.5e-7 short of 2.
std::vector<double> noisyPositions() {
    std::vector<double> p;
    for (int k = 0; k < 29; ++k)
        p.push_back(2 * k * (1 - 2.5e-7));
    return p;
}

TEST(ImportResample, AxisPlans) {
    struct Case {
        const char* name;
        std::int64_t n;
        double spacing, edge;
        std::vector<double> positions;  // instead of n and spacing when given
        std::int64_t count;
        bool identity;
        std::vector<std::pair<std::int64_t, double>> first;  // (index, weight) of the first output samples
    };
    const Case cases[] = {
        {"CThead slices 2 apart", 113, 2, 1, {}, 225, false, {{0, 0}, {0, 0.5}, {1, 0}, {1, 0.5}}},
        {"spacing equal to the edge", 7, 0.337891, 0.337891, {}, 7, true, {}},
        {"within the relative 1e-6", 7, 1.0000005, 1, {}, 7, true, {}},
        {"finer than the source", 4, 1, 0.4, {}, 8, false, {{0, 0}, {0, 0.4}, {0, 0.8}, {1, 0.2}, {1, 0.6}}},
        {"coarser than the source", 5, 1, 3, {}, 2, false, {{0, 0}, {3, 0}}},
        {"a third, which double cannot hold", 4, 1, 1.0 / 3, {}, 10, false,
         {{0, 0}, {0, 1.0 / 3}, {0, 2.0 / 3}, {1, 0}}},
        {"one sample", 1, 5, 1, {}, 1, true, {}},
        {"last output short of the last sample", 3, 1, 0.75, {}, 3, false, {{0, 0}, {0, 0.75}, {1, 0.5}}},
        {"uneven positions", 0, 0, 1, {10, 11, 13, 14}, 5, false, {{0, 0}, {1, 0}, {1, 0.5}, {2, 0}, {3, 0}}},
        // Noise in the positions never drops the last sample; a shortfall
        // beyond it does.
        {"positions a hair short of 2 apart", 0, 0, 1, noisyPositions(), 57, false, {{0, 0}, {0, 0.5}, {1, 0}}},
        {"spacing a hair short of 2", 29, 2 * (1 - 4e-7), 1, {}, 57, false, {{0, 0}, {0, 0.5}, {1, 0}}},
        {"spacing 1e-5 short of 2", 29, 2 * (1 - 1e-5), 1, {}, 56, false, {{0, 0}}},
        {"a long axis a hair short", 1000001, 1 - 1e-10, 0.5, {}, 2000001, false, {{0, 0}}},
        {"a long axis a step short", 1000001, 1 - 5e-7, 0.5, {}, 2000000, false, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VxlAxisPlan plan =
            c.positions.empty() ? vxlPlanEvenAxis(c.n, c.spacing, c.edge) : vxlPlanAxis(c.positions, c.edge);
        EXPECT_EQ(plan.count, c.count);
        EXPECT_EQ(plan.identity, c.identity);
        for (std::size_t j = 0; j < c.first.size(); ++j) {
            std::int64_t index;
            double weight;
            plan.at(static_cast<std::int64_t>(j), &index, &weight);
            EXPECT_EQ(index, c.first[j].first) << "output " << j;
            EXPECT_NEAR(weight, c.first[j].second, 1e-6) << "output " << j;
        }
        // The last output sample lies on the last source sample or short of it.
        std::int64_t index;
        double weight;
        plan.at(plan.count - 1, &index, &weight);
        EXPECT_LE(index + (weight > 0 ? 1 : 0), plan.sourceCount - 1);
    }
}

TEST(ImportResample, IntegersRoundDownAfterEachPass) {
    struct Case {
        std::int32_t a, b;
        double weight;
        std::int32_t want;
    };
    const Case cases[] = {
        {3, 0, 0.5, 1},          {0, 3, 0.5, 1},    {-3, 0, 0.5, -2}, {0, -3, 0.5, -2},
        {0, 3, 1.0 / 3, 1},      {0, 6, 2.0 / 3, 4}, {10, 11, 0.999, 10}, {65535, 65535, 0.5, 65535},
        {-32768, 32767, 0.5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " to " + std::to_string(c.b) + " at " + std::to_string(c.weight));
        EXPECT_EQ(vxlLerp(c.a, c.b, c.weight, true), c.want);
        EXPECT_EQ(vxlLerp(static_cast<double>(c.a), static_cast<double>(c.b), c.weight, true), c.want);
    }
    EXPECT_DOUBLE_EQ(vxlLerp(0.0, 3.0, 0.5, false), 1.5);  // floating sources keep their fractions

    // Two passes: the column pass rounds before the row pass blends.
    const std::int32_t in[4] = {0, 1, 1, 2};  // 2 x 2
    VxlAxisPlan half = vxlPlanEvenAxis(2, 1, 0.5);
    std::int32_t columns[6], both[9];
    vxlResampleAlongRows(in, 2, half, true, columns);
    EXPECT_EQ(std::vector<std::int32_t>(columns, columns + 6), (std::vector<std::int32_t>{0, 0, 1, 1, 1, 2}));
    vxlResampleAcrossRows(columns, 3, half, true, both);
    // Exact bilinear interpolation would give 1 in the middle; per pass it is 0.
    EXPECT_EQ(std::vector<std::int32_t>(both, both + 9), (std::vector<std::int32_t>{0, 0, 1, 0, 0, 1, 1, 1, 2}));
}

// Rows blended at once give what vxlLerp gives sample by sample, at the
// ends of the int32 range and at weights a double cannot hold exactly.
TEST(ImportResample, BlendedRowsAsEachSample) {
    const std::int32_t ends[] = {std::numeric_limits<std::int32_t>::min(), -65536, -3, -1, 0, 1, 2, 7, 4095,
                                 std::numeric_limits<std::int32_t>::max()};
    std::vector<std::int32_t> a, b;
    for (const std::int32_t x : ends)
        for (const std::int32_t y : ends)
            a.push_back(x), b.push_back(y);
    std::uint32_t seed = 12345;
    for (int n = 0; n < 4000; ++n) {
        seed = seed * 1664525u + 1013904223u;
        a.push_back(static_cast<std::int32_t>(seed));
        seed = seed * 1664525u + 1013904223u;
        b.push_back(n % 2 == 0 ? static_cast<std::int32_t>(seed) : a.back() + static_cast<std::int32_t>(seed % 9) - 4);
    }
    for (const double w : {0.25, 0.75, 0.375, 1.0 / 65536, 65535.0 / 65536, 1.0 / 3, 2.0 / 3, 0.1, 1e-9, 1 - 1e-9,
                           0.999999, 0.4999999}) {
        std::vector<std::int32_t> out(a.size());
        vxlBlend(a.data(), b.data(), w, static_cast<std::int64_t>(a.size()), true, out.data());
        for (std::size_t p = 0; p < a.size(); ++p)
            ASSERT_EQ(out[p], vxlLerp(a[p], b[p], w, true)) << a[p] << " to " << b[p] << " at " << w;
    }
}

TEST(ImportLevels, WindowClampAndFlat) {
    // 0:4096 reduces as vxlconv does: bits 7 to 11 of the value, times 8.
    const VxlLevels cthead(0, 4096);
    for (int v = 0; v < 4096; ++v)
        ASSERT_EQ(cthead(v), (v & 0x0F80) >> 4) << v;
    struct Case {
        double lo, hi, v;
        std::uint16_t want;
    };
    const Case cases[] = {
        {0, 4096, 4096, 248},   {0, 4096, 70000, 248}, {0, 4096, -5, 0},     {-1024, 3072, -1024, 0},
        {-1024, 3072, -3000, 0}, {-1024, 3072, 0, 64},  {-1024, 3072, 3071, 248}, {0, 3, 1, 80},
        {0, 3, 2, 168},         {0, 3, 2.99, 248},     {5, 5, 5, 0},         {5, 5, 900, 0},
        {0, 1, std::nan(""), 0},
        // Infinities: +Inf the top level, even in a window of one value.
        {0, 4096, HUGE_VAL, 248}, {0, 4096, -HUGE_VAL, 0}, {5, 5, HUGE_VAL, 248}, {5, 5, -HUGE_VAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + ":" + std::to_string(c.hi) + " v " + std::to_string(c.v));
        EXPECT_EQ(VxlLevels(c.lo, c.hi)(c.v), c.want);
    }
}

// Between an infinity and a number, or two alike, lies the infinity; between
// opposite ones nothing (NaN, level 0).
TEST(ImportResample, InfinitiesInterpolated) {
    const double inf = HUGE_VAL;
    EXPECT_EQ(vxlLerp(100.0, inf, 0.5, false), inf);
    EXPECT_EQ(vxlLerp(inf, 100.0, 0.25, false), inf);
    EXPECT_EQ(vxlLerp(inf, inf, 0.5, false), inf);
    EXPECT_EQ(vxlLerp(-inf, -inf, 0.5, true), -inf);
    EXPECT_TRUE(std::isnan(vxlLerp(-inf, inf, 0.5, false)));
    EXPECT_DOUBLE_EQ(vxlLerp(100.0, 599.0, 0.5, false), 349.5);
}

TEST(ImportNames, DefaultOutput) {
    const std::string here = fs::current_path().filename().string() + ".vxl";
    struct Case {
        std::string source;
        VxlSourceKind kind;
        std::string want;
    };
    const Case cases[] = {
        {"CThead/", VxlSourceKind::Dicom, "CThead.vxl"},
        {"scans/CThead//", VxlSourceKind::Dicom, "CThead.vxl"},
        {"head.v2.nii.gz", VxlSourceKind::Nifti, "head.v2.vxl"},
        {"d/head.NII", VxlSourceKind::Nifti, "head.vxl"},
        {"vol.nrrd", VxlSourceKind::Nrrd, "vol.vxl"},
        {"vol.nhdr", VxlSourceKind::Nrrd, "vol.vxl"},
        {"vol.mha", VxlSourceKind::MetaImage, "vol.vxl"},
        {"vol.mhd", VxlSourceKind::MetaImage, "vol.vxl"},
        {"vol.nii", VxlSourceKind::Nrrd, "vol.nii.vxl"},  // only its own kind's extension goes
        {".nrrd", VxlSourceKind::Nrrd, ".nrrd.vxl"},
        {"CThead/CThead.%d", VxlSourceKind::Raw, "CThead.vxl"},
        {"a/b/slice%d.raw", VxlSourceKind::Raw, "b.vxl"},
        {"CThead.%d", VxlSourceKind::Raw, here},
        {".", VxlSourceKind::Dicom, here},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxlDefaultOutputName(c.source, c.kind), c.want) << c.source;
}

// ---- whole imports of in-memory sources ----

namespace {

// 3 x 4 x 2 samples, each its own code 0..23 times 16, so that the window
// 0:512 gives each the level 8 x code: where every output sample came from
// shows in its value.
constexpr int NI = 3, NJ = 4, NK = 2;
int code(int i, int j, int k) { return i + NI * j + NI * NJ * k; }

class MemorySource : public VxlSource {
public:
    MemorySource(const VxlSourceInfo& info, bool randomAccess) : random_(randomAccess) { info_ = info; }
    bool randomAccess() const override { return random_; }
    bool readSlice(std::int64_t k, void* samples, std::string* reason) override {
        if (!random_ && k != next_) {
            *reason = "'memory': slice " + std::to_string(k) + " asked for out of order";
            return false;
        }
        next_ = k + 1;
        return fill(k, samples, reason);
    }
    unsigned readers() const override { return readers_; }
    bool readSliceOn(unsigned reader, std::int64_t k, void* samples, std::string* reason) override {
        if (reader >= readers_) {
            *reason = "'memory': no reader " + std::to_string(reader);
            return false;
        }
        return fill(k, samples, reason);
    }
    // Samples of info.type (U16, S16, U8 or F32), host order.
    std::function<std::uint16_t(int, int, int)> sample = [](int i, int j, int k) {
        return static_cast<std::uint16_t>(16 * code(i, j, k));
    };
    std::function<double(int, int, int)> value;  // when set, for every type
    unsigned readers_ = 0;
    std::vector<std::int64_t> broken;  // slices that cannot be read

private:
    bool fill(std::int64_t k, void* samples, std::string* reason) const {
        if (std::find(broken.begin(), broken.end(), k) != broken.end()) {
            *reason = "'memory': slice " + std::to_string(k) + " cannot be read";
            return false;
        }
        const std::int64_t n = info_.size[0] * info_.size[1];
        for (std::int64_t p = 0; p < n; ++p) {
            const int i = static_cast<int>(p % info_.size[0]), j = static_cast<int>(p / info_.size[0]);
            const double v = value ? value(i, j, static_cast<int>(k)) : sample(i, j, static_cast<int>(k));
            switch (info_.type) {
            case VxlSampleType::S16: static_cast<std::int16_t*>(samples)[p] = static_cast<std::int16_t>(v); break;
            case VxlSampleType::U8: static_cast<std::uint8_t*>(samples)[p] = static_cast<std::uint8_t>(v); break;
            case VxlSampleType::F32: static_cast<float*>(samples)[p] = static_cast<float>(v); break;
            default: static_cast<std::uint16_t*>(samples)[p] = static_cast<std::uint16_t>(v); break;
            }
        }
        return true;
    }

    bool random_;
    std::int64_t next_ = 0;
};

struct Volume {
    int status = -1;
    std::string out, err;
    std::int32_t size[3] = {0, 0, 0};
    std::string comment;
    std::vector<std::uint16_t> samples;
    int geometryStatus = 0;  // of vxlfile_get_geometry on the file written
    vxlfile_geometry geometry{};
    std::uint16_t at(int c, int r, int s) const {
        return samples[static_cast<std::size_t>((s * size[1] + r) * size[0] + c)];
    }
};

std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        s.append(buffer, n);
    return s;
}

std::int32_t little32(const std::string& b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Imports `info` from a MemorySource and reads the file's bytes back by the
// format's layout.
Volume import(const VxlSourceInfo& info, bool randomAccess, VxlImportOptions options,
              const std::function<std::uint16_t(int, int, int)>& sample = nullptr,
              const std::function<void(MemorySource&)>& more = nullptr) {
    // A folder of this process's own: ctest runs each test in a process of
    // its own, side by side, and a shared folder let one run remove
    // another's output.
    const fs::path folder = fs::temp_directory_path() / ("vxl-unit-import-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string path = (folder / "out.vxl").string();
    fs::remove(path);
    if (options.source.empty())
        options.source = "memory";
    options.output = path;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Volume v;
    v.status = vxlImportSource(
        options,
        [&](std::string*) {
            auto s = std::make_unique<MemorySource>(info, randomAccess);
            if (sample)
                s->sample = sample;
            if (more)
                more(*s);
            return std::unique_ptr<VxlSource>(std::move(s));
        },
        out, err);
    v.out = readAll(out);
    v.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    std::ifstream f(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    const std::string b = bytes.str();
    if (v.status == 0 && b.size() >= 32) {
        const std::int32_t offset = little32(b, 8);
        for (int a = 0; a < 3; ++a)
            v.size[a] = little32(b, 12 + 4 * a);
        EXPECT_EQ(little32(b, 4), static_cast<std::int32_t>(b.size()));
        EXPECT_EQ(little32(b, 28), 2 * v.size[0] * v.size[1] * v.size[2]);
        v.comment = b.substr(32, static_cast<std::size_t>(offset) - 32);
        vxlfile* file = nullptr;
        EXPECT_EQ(vxlfile_open_memory(b.data(), b.size(), &file), VXLFILE_OK);
        v.geometryStatus = vxlfile_get_geometry(file, &v.geometry);
        vxlfile_close(file);
        for (std::size_t p = static_cast<std::size_t>(offset); p + 1 < b.size(); p += 2)
            v.samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(b[p]) |
                                                           static_cast<unsigned char>(b[p + 1]) << 8));
    }
    fs::remove_all(folder);
    return v;
}

VxlSourceInfo small(const Axes& a, bool oriented = true) {
    VxlSourceInfo info;
    info.size[0] = NI;
    info.size[1] = NJ;
    info.size[2] = NK;
    info.oriented = oriented;
    std::memcpy(info.direction, a.d, sizeof info.direction);
    info.type = VxlSampleType::U16;
    return info;
}

VxlImportOptions windowed(double lo, double hi) {
    VxlImportOptions o;
    o.window = true;
    o.low = lo;
    o.high = hi;
    return o;
}

}  // namespace

// Each orientation read straight and, for readers that read only forward,
// through the scratch copy: output sample (c, r, s) must come from the
// source sample the case names.
TEST(ImportWhole, EveryLayoutOfTheSlices) {
    struct Case {
        const char* name;
        Axes directions;
        int size[3];  // of the output
        std::function<int(int c, int r, int s)> source;  // the code output (c, r, s) holds
    };
    const Case cases[] = {
        {"as CThead", axes(L, P, I), {NI, NJ, NK}, [](int c, int r, int s) { return code(c, r, s); }},
        {"from the feet up", axes(L, P, S), {NI, NJ, NK}, [](int c, int r, int s) { return code(c, r, NK - 1 - s); }},
        {"RAS-derived", axes(R, A, S), {NI, NJ, NK},
         [](int c, int r, int s) { return code(NI - 1 - c, NJ - 1 - r, NK - 1 - s); }},
        // i runs toward the back, j toward the feet, k toward the left.
        {"sagittal", axes(P, I, L), {NK, NI, NJ}, [](int c, int r, int s) { return code(r, s, c); }},
        // i toward the right, j up, k toward the back: k on the rows.
        {"coronal", axes(R, S, P), {NI, NK, NJ}, [](int c, int r, int s) { return code(NI - 1 - c, NJ - 1 - s, r); }},
        // i toward the feet: the source's columns become the output's slices.
        {"columns down the body", axes(I, L, P), {NJ, NK, NI}, [](int c, int r, int s) { return code(s, c, r); }},
    };
    for (const Case& c : cases) {
        for (bool randomAccess : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (randomAccess ? ", read in any order" : ", read forward only"));
            const Volume v = import(small(c.directions), randomAccess, windowed(0, 512));
            ASSERT_EQ(v.status, 0) << v.err;
            EXPECT_EQ(v.err, "");
            ASSERT_EQ(std::vector<int>(v.size, v.size + 3), std::vector<int>(c.size, c.size + 3));
            for (int s = 0; s < c.size[2]; ++s)
                for (int r = 0; r < c.size[1]; ++r)
                    for (int col = 0; col < c.size[0]; ++col)
                        ASSERT_EQ(v.at(col, r, s), 8 * c.source(col, r, s)) << col << ", " << r << ", " << s;
        }
    }
}

TEST(ImportWhole, SpacingWindowAndGaps) {
    // Slices 2 apart at edge 1: a slice between each two, rounded down.
    VxlSourceInfo info = small(axes(L, P, I));
    info.spacing[2] = 2;
    Volume v = import(info, false, windowed(0, 512));
    ASSERT_EQ(v.status, 0) << v.err;
    ASSERT_EQ(v.size[2], 3);
    for (int p = 0; p < NI * NJ; ++p) {
        // Codes a and a + 12 are 16a and 16a + 192 apart: the middle 16a + 96
        // is level floor((16a + 96) x 32 / 512) = a + 6.
        EXPECT_EQ(v.samples[static_cast<std::size_t>(NI * NJ + p)], 8 * (p + 6)) << p;
    }

    // No window: the source's own least and largest value (0 and 368).
    v = import(small(axes(L, P, I)), false, VxlImportOptions());
    ASSERT_EQ(v.status, 0) << v.err;
    for (int k = 0; k < NK * NI * NJ; ++k) {
        const int level = static_cast<int>(std::floor(16.0 * k * 32 / 368));
        EXPECT_EQ(v.samples[static_cast<std::size_t>(k)], 8 * (level > 31 ? 31 : level)) << k;
    }

    // All one value: level 0 throughout.
    v = import(small(axes(L, P, I)), false, VxlImportOptions(), [](int, int, int) { return std::uint16_t{700}; });
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.samples, std::vector<std::uint16_t>(NI * NJ * NK, 0));

    // Uneven slice positions 0, 1, 3, 4 (a gap) at edge 1: 5 slices, the
    // third halfway across the gap; one warning line.
    info = small(axes(L, P, S));
    info.size[2] = 4;
    info.slicePositions = {0, 1, 3, 4};
    info.spacing[2] = 1;
    v = import(info, true, windowed(0, 65536), [](int, int, int k) { return static_cast<std::uint16_t>(2048 * k); });
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "vxl: 'memory': warning: 1 gap wider than 1.5 x the usual slice spacing 1, the widest 2 "
                     "between slices 2 and 3; interpolated across\n");
    ASSERT_EQ(v.size[2], 5);
    // The warning escapes the source's name as every error line does.
    VxlImportOptions named = windowed(0, 65536);
    named.source = "mem\nory\x1b";
    EXPECT_EQ(import(info, true, named).err, "vxl: 'mem\\nory\\x1B': warning: 1 gap wider than 1.5 x the usual "
                                             "slice spacing 1, the widest 2 between slices 2 and 3; interpolated across\n");
    // From the feet up, so output slice s lies at 4 - s: values 6144,
    // 4096, halfway 3072, 2048, 0, and window 0:65536 gives 2048 a level.
    const int levels[5] = {3, 2, 1, 1, 0};
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(v.at(0, 0, s), 8 * levels[s]) << "slice " << s;
}

// A source whose readers serve several threads at once has its slices
// made side by side, straight from the slices each needs: the same bytes as
// one thread resampling plane after plane gives, for every thread count,
// and the same error, of the first slice in the output's order that fails.
TEST(ImportWhole, SlicesSideBySideAsOneAfterAnother) {
    struct Case {
        const char* name;
        Axes directions;
        VxlSampleType type;
        double slope, intercept, spacing;  // spacing: between slices, at edge 1
        std::vector<double> positions;     // uneven slices, else empty
        double lo, hi;                     // the window; lo = hi: the source's own range
        std::function<double(int, int, int)> value;
    };
    const auto ramp = [](int i, int j, int k) { return 37.0 * i + 101.0 * j + 433.0 * k; };
    const auto signedRamp = [](int i, int j, int k) { return -3000.0 + 211.0 * i + 517.0 * j + 1999.0 * k; };
    const Case cases[] = {
        {"as CThead", axes(L, P, I), VxlSampleType::U16, 1, 0, 1, {}, 0, 4096, ramp},
        {"feet up, flipped in the plane", axes(R, A, S), VxlSampleType::U16, 1, 0, 1, {}, 0, 4096, ramp},
        {"signed, rescaled, slices 2 apart", axes(L, P, S), VxlSampleType::S16, 2, -1024, 2, {}, -8000, 16000, signedRamp},
        {"signed, slices 3 apart, own range", axes(R, P, I), VxlSampleType::S16, 1, 0, 3, {}, 0, 0, signedRamp},
        {"bytes, uneven slices", axes(L, A, I), VxlSampleType::U8, 1, 0, 1, {0, 1, 2.5, 4, 4.5, 7}, 0, 256,
         [](int i, int j, int k) { return 13.0 * i + 29.0 * j + 31.0 * k; }},
        {"floats, a fractional rescale", axes(L, P, S), VxlSampleType::F32, 0.5, 0.25, 1.5, {}, 0, 0,
         [](int i, int j, int k) { return 0.3 * i - 1.7 * j + 2.9 * k; }},
    };
    for (const Case& c : cases) {
        VxlSourceInfo info = small(c.directions);
        info.size[0] = 7, info.size[1] = 5, info.size[2] = 6;
        info.type = c.type;
        info.slope = c.slope;
        info.intercept = c.intercept;
        info.spacing[2] = c.spacing;
        info.slicePositions = c.positions;
        VxlImportOptions o = c.lo < c.hi ? windowed(c.lo, c.hi) : VxlImportOptions();
        for (const std::vector<std::int64_t>& broken : {std::vector<std::int64_t>{}, {4}, {1, 4}}) {
            SCOPED_TRACE(std::string(c.name) + ", broken slices " + std::to_string(broken.size()));
            const auto serial = [&](MemorySource& s) {
                s.value = c.value;
                s.broken = broken;
            };
            const Volume want = import(info, true, o, nullptr, serial);
            if (broken.empty()) {
                ASSERT_EQ(want.status, 0) << want.err;
                // The volume is no flat one: the comparison means something.
                ASSERT_NE(std::count(want.samples.begin(), want.samples.end(), want.samples[0]),
                          static_cast<std::ptrdiff_t>(want.samples.size()));
            } else {
                ASSERT_EQ(want.status, 2);
            }
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                o.threads = threads;
                const Volume v = import(info, true, o, nullptr, [&](MemorySource& s) {
                    serial(s);
                    s.readers_ = 8;
                });
                EXPECT_EQ(v.status, want.status);
                EXPECT_EQ(v.err, want.err);
                EXPECT_EQ(std::vector<int>(v.size, v.size + 3), std::vector<int>(want.size, want.size + 3));
                EXPECT_EQ(v.comment, want.comment);
                EXPECT_EQ(v.samples, want.samples);
            }
            o.threads = 0;
        }
    }
}

// The default edge is the finest spacing without the noise of the doubles
// it was measured in or the float it was kept in; an edge given, or a
// spacing that differs by more, is printed as it is.
TEST(ImportWhole, EdgeWithoutNoise) {
    struct Case {
        double spacing, edge;  // edge 0: the default
        std::string report;
    };
    const Case cases[] = {
        {0.8999999999999986, 0, "edge 0.9,"},
        {static_cast<double>(0.9f), 0, "edge 0.9,"},
        {1.9999996, 0, "edge 1.9999996,"},
        {0.337891, 0, "edge 0.337891,"},
        {0.8999999999999986, 0.8999999999999986, "edge 0.8999999999999986,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        VxlSourceInfo info = small(axes(L, P, I));
        info.spacing[0] = info.spacing[1] = info.spacing[2] = c.spacing;
        VxlImportOptions o = windowed(0, 512);
        o.edge = c.edge;
        const Volume v = import(info, false, o);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find(" 3 x 4 x 2, " + c.report), std::string::npos) << v.out;
    }
}

// The comment begins with the geometry block: the edge, the origin of
// output sample (0, 0, 0) after the flips, the window used, the source's
// unit and modality; --comment's bytes follow it.
TEST(ImportWhole, GeometryBlockLeadsTheComment) {
    // RAS-derived: every axis flipped. Sample (0, 0, 0) at (10, 20, 30),
    // 2 mm between columns: the output's (0, 0, 0) is source (2, 3, 1).
    VxlSourceInfo info = small(axes(R, A, S));
    info.spacing[0] = 2;
    info.geometry.hasOrigin = true;
    info.geometry.origin[0] = 10, info.geometry.origin[1] = 20, info.geometry.origin[2] = 30;
    info.geometry.unit = "HU";
    info.geometry.modality = "CT";
    Volume v = import(info, true, windowed(-1024, 3072));
    ASSERT_EQ(v.status, 0) << v.err;
    ASSERT_EQ(v.geometryStatus, VXLFILE_OK) << v.geometry.problem;
    EXPECT_EQ(v.geometry.edge, 1);
    ASSERT_TRUE(v.geometry.has_origin);
    EXPECT_EQ(std::vector<double>(v.geometry.origin, v.geometry.origin + 3), (std::vector<double>{6, 17, 31}));
    ASSERT_TRUE(v.geometry.has_window);
    EXPECT_EQ(v.geometry.window[0], -1024);
    EXPECT_EQ(v.geometry.window[1], 3072);
    EXPECT_STREQ(v.geometry.unit, "HU");
    EXPECT_STREQ(v.geometry.modality, "CT");
    EXPECT_EQ(v.geometry.block_length, v.comment.size());

    // No origin told; the window found in a pass (0 to 368); a comment
    // after the block.
    const fs::path note = fs::temp_directory_path() / ("vxl-unit-note-" + std::to_string(::getpid()));
    const std::string noteBytes("<p>\r\n\0\xff", 8);
    std::ofstream(note, std::ios::binary) << noteBytes;
    VxlImportOptions commented;
    commented.comment = note.string();
    v = import(small(axes(L, P, I)), false, commented);
    fs::remove(note);
    ASSERT_EQ(v.status, 0) << v.err;
    ASSERT_EQ(v.geometryStatus, VXLFILE_OK) << v.geometry.problem;
    EXPECT_EQ(v.comment, "<meta name=\"vxl-geometry\" content=\"edge=1;window=0,368\">\n" + noteBytes);

    // All one value leaves no window the block can say.
    v = import(small(axes(L, P, I)), false, VxlImportOptions(), [](int, int, int) { return std::uint16_t{700}; });
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.comment, "<meta name=\"vxl-geometry\" content=\"edge=1\">\n");
}

TEST(ImportWhole, RefusesBeforeAnyWork) {
    VxlSourceInfo huge = small(axes(L, P, I));
    huge.size[0] = huge.size[1] = 4096;
    huge.size[2] = 100;  // 3.4 GB of samples at edge 1
    Volume v = import(huge, true, windowed(0, 1));
    EXPECT_EQ(v.status, 2);
    // The header, the geometry block and the samples.
    const std::string block = "<meta name=\"vxl-geometry\" content=\"edge=1;window=0,1\">\n";
    EXPECT_EQ(v.err, "vxl: 'memory': too large for a voxel file at edge 1: it would need " +
                         std::to_string(32 + block.size() + 2ull * 4096 * 4096 * 100) +
                         " bytes, more than 2147483647; --edge 1.16 fits\n");
    // The edge offered fits, and the next smaller one of three digits does
    // not: floor(4095 / e) + 1 squared, times floor(99 / e) + 1.
    const auto bytes = [&block](double e) {
        const double n = std::floor(4095 / e) + 1, k = std::floor(99 / e) + 1;
        return n * n * k * 2 + 32 + static_cast<double>(block.size());
    };
    EXPECT_LE(bytes(1.16), 2147483647.0);
    EXPECT_GT(bytes(1.15), 2147483647.0);

    // Resliced, the box of the turned source counts: 4095 x (cos 10 + sin 10)
    // = 4743.9, so 4744 samples wide and high and 100 slices at edge 1; at
    // 1.28, 3707 x 3707 x 78 fit, at 1.27, 3736 x 3736 x 78 do not.
    VxlSourceInfo hugeOblique = huge;
    std::memcpy(hugeOblique.direction, tilted(10).d, sizeof hugeOblique.direction);
    v = import(hugeOblique, true, windowed(0, 1));
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "vxl: 'memory': too large for a voxel file at edge 1: it would need " +
                         std::to_string(32 + block.size() + 2ull * 4744 * 4744 * 100) +
                         " bytes, more than 2147483647; --edge 1.28 fits\n");

    VxlImportOptions unturned = windowed(0, 1);
    unturned.reslice = false;
    v = import(small(tilted(10)), true, unturned);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "vxl: 'memory': oblique: axis i lies 10.0 degrees off the nearest patient axis, more than the "
                     "3.0 that are taken as that axis, and --no-reslice was given\n");
    VxlSourceInfo skewed = small(axes(L, P, I));
    skewed.direction[2][1] = 0.2;  // slices stacked 11.3 degrees off their normal
    v = import(skewed, true, unturned);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "vxl: 'memory': its slices stand 11.3 degrees off their normal (gantry tilt), and --no-reslice "
                     "was given\n");
    VxlSourceInfo flat = small(axes(L, P, I));
    std::memcpy(flat.direction[2], flat.direction[0], sizeof flat.direction[2]);
    flat.direction[2][1] = 1e-9;
    v = import(flat, true, windowed(0, 1));
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "vxl: 'memory': its axes i, j and k do not span a volume (two of them run along one line)\n");

    VxlSourceInfo falling = small(axes(L, P, I));
    falling.slicePositions = {3, 1};
    v = import(falling, true, windowed(0, 1));
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "vxl: 'memory': the reader gives slice positions that do not rise from slice to slice\n");
}

// An oblique source: the same samples whatever the reader's order and the
// threads; outside the source level 0, inside the source's own level.
TEST(ImportReslice, SameForEveryReaderAndThreadCount) {
    const double t = 30 * PI / 180, u = 12 * PI / 180;
    VxlSourceInfo info;
    info.size[0] = 12, info.size[1] = 10, info.size[2] = 8;
    info.spacing[0] = 1, info.spacing[1] = 1.5, info.spacing[2] = 2;
    info.oriented = true;
    for (const bool up : {false, true}) {
        // i and j turned 30 degrees about z, k tilted 12 degrees off it.
        const double d[3][3] = {{std::cos(t), std::sin(t), 0},
                                {-std::sin(t), std::cos(t), 0},
                                {0, std::sin(u), up ? std::cos(u) : -std::cos(u)}};
        std::memcpy(info.direction, d, sizeof d);
        const auto sample = [](int i, int j, int k) { return static_cast<std::uint16_t>(40 * i + 30 * j + 50 * k); };
        std::vector<std::uint16_t> first;
        for (const bool randomAccess : {true, false}) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(up ? "k up" : "k down") + (randomAccess ? ", any order" : ", forward only") +
                             ", threads " + std::to_string(threads));
                VxlImportOptions o = windowed(0, 1024);
                o.threads = threads;
                const Volume v = import(info, randomAccess, o, sample);
                ASSERT_EQ(v.status, 0) << v.err;
                EXPECT_NE(v.err.find("note: resliced: axis i lay 30.0 degrees off L, axis j 30.0 degrees off P, "
                                     "axis k 12.0 degrees off"),
                          std::string::npos)
                    << v.err;
                if (first.empty())
                    first = v.samples;
                EXPECT_EQ(v.samples, first);
            }
        }
    }
    // A constant source turned 45 degrees: its own level inside, 0 at the
    // box's corners, which lie outside it.
    info.size[2] = 3;
    info.spacing[0] = info.spacing[1] = info.spacing[2] = 1;
    const double h = std::sqrt(0.5);
    const double d[3][3] = {{h, h, 0}, {-h, h, 0}, {0, 0, -1}};
    std::memcpy(info.direction, d, sizeof d);
    const Volume v = import(info, true, windowed(0, 2048), [](int, int, int) { return std::uint16_t{1000}; });
    ASSERT_EQ(v.status, 0) << v.err;
    // The box: (11 + 9) x sqrt(0.5) = 14.14 wide both ways, 2 high.
    ASSERT_EQ(std::vector<int>(v.size, v.size + 3), (std::vector<int>{15, 15, 3}));
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(v.at(0, 0, s), 0);
        EXPECT_EQ(v.at(14, 14, s), 0);
        EXPECT_EQ(v.at(7, 7, s), 8 * 15);
    }
}

// The slab of source slices an output slice needs, for 400 slices of
// 512 x 512 at 0.5 mm tilted 20 degrees: the 255.5 mm of a slice's height
// rise 255.5 sin 20 = 87.4 mm, 175 slices (and the two around), never the
// whole stack; and the
// slabs move forward through the source, so a reader that reads only
// forward serves them.
TEST(ImportReslice, SlabOfATiltedStack) {
    const double t = 20 * PI / 180;
    VxlSourceInfo info;
    info.size[0] = info.size[1] = 512;
    info.size[2] = 400;
    info.spacing[0] = info.spacing[1] = info.spacing[2] = 0.5;
    info.oriented = true;
    const double d[3][3] = {{1, 0, 0}, {0, std::cos(t), std::sin(t)}, {0, 0, -1}};
    std::memcpy(info.direction, d, sizeof d);
    VxlReslice plan;
    std::string reason;
    ASSERT_TRUE(plan.plan(info, 0.5, &reason)) << reason;
    EXPECT_EQ(plan.size()[0], 512);
    EXPECT_EQ(plan.size()[1], static_cast<std::int64_t>(std::floor(255.5 * std::cos(t) / 0.5)) + 1);
    std::int64_t most = 0, lastFirst = 0, lastLast = 0;
    for (std::int64_t s = 0; s < plan.size()[2]; ++s) {
        std::int64_t first, last;
        plan.slab(s, &first, &last);
        if (first > last) {
            // The box's top edge is a line along x that the plane of slice 0
            // meets between two rows.
            EXPECT_EQ(s, 0);
            continue;
        }
        EXPECT_GE(first, lastFirst) << s;
        EXPECT_GE(last, lastLast) << s;
        lastFirst = first, lastLast = last;
        most = std::max(most, last - first + 1);
    }
    EXPECT_GE(most, 175);
    EXPECT_LE(most, 177);
}


// An axis of one sample has no spacing to keep: the edge is the finest of
// the other axes' (a single dose frame of 10 mm pixels stays 10 mm).
TEST(ImportWhole, OneSampleAxisTakesNoPartInTheEdge) {
    struct Case {
        const char* name;
        int size[3];
        double spacing[3];
        std::string report;
    };
    const Case cases[] = {
        {"one slice of 10 mm pixels, 1 mm thick", {3, 4, 1}, {10, 10, 1}, " 3 x 4 x 1, edge 10,"},
        {"one row", {3, 1, 2}, {2, 0.5, 2}, " 3 x 1 x 2, edge 2,"},
        {"one sample", {1, 1, 1}, {3, 2, 5}, " 1 x 1 x 1, edge 2,"},
        {"every axis of several", {3, 4, 2}, {10, 10, 1}, " 21 x 31 x 2, edge 1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxlSourceInfo info = small(axes(L, P, I));
        for (int a = 0; a < 3; ++a) {
            info.size[a] = c.size[a];
            info.spacing[a] = c.spacing[a];
        }
        const Volume v = import(info, true, windowed(0, 512));
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find(c.report), std::string::npos) << v.out;
    }
}
