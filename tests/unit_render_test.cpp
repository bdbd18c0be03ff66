// The ray caster on small synthetic volumes. Every expectation comes from the
// geometry of the scene (areas, directions, the framing of a box), never from
// pixels of an earlier run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vxl/png.h"
#include "vxl/render/camera.h"
#include "vxl/render/command.h"
#include "vxl/render/raycast.h"
#include "vxl/render/transfer.h"
#include "lib/read.h"

// stb_image, a PNG reader of its own, to read back what the writer made.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

using Sample = std::function<std::uint8_t(int x, int y, int z)>;

VxlVolume8 makeVolume(int nx, int ny, int nz, const Sample& sample) {
    VxlVolume8 v;
    v.columns = nx;
    v.rows = ny;
    v.slices = nz;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                v.samples.push_back(sample(x, y, z));
    return v;
}

// A ball of radius r about (cx, cy, cz), its edge smoothed over a few voxels
// so that the interpolated field reaches 124 at distance r; levels only.
std::uint8_t ball(double x, double y, double z, double cx, double cy, double cz, double r) {
    const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
    const double v = std::max(0.0, std::min(248.0, 124 + 40 * (r - d)));
    return static_cast<std::uint8_t>(8 * std::lround(v / 8));
}

const VxlTransfer& defaultTransfer() {
    static const VxlTransfer t = vxlTransferTable(vxlDefaultTransfer());
    return t;
}

VxlPicture render(const VxlVolume8& v, VxlRenderMode mode, double azimuth, double elevation, std::int64_t width,
                  std::int64_t height, double level = 124, unsigned threads = 1) {
    VxlRenderSettings s;
    s.mode = mode;
    s.level = level;
    s.transfer = &defaultTransfer();
    s.threads = threads;
    return vxlRender(v, vxlMakeCamera(v.columns, v.rows, v.slices, azimuth, elevation, width, height), s);
}

std::uint8_t grey(const VxlPicture& p, std::int64_t i, std::int64_t j) {
    return p.pixels[static_cast<std::size_t>(j * p.width + i)];
}

// Lit pixels in columns [from, to).
std::int64_t litArea(const VxlPicture& p, std::int64_t from, std::int64_t to) {
    std::int64_t n = 0;
    for (std::int64_t j = 0; j < p.height; ++j)
        for (std::int64_t i = from; i < to; ++i)
            n += grey(p, i, j) > 0;
    return n;
}

}  // namespace

// Two balls in one box, seen from several sides: each silhouette covers
// pi r^2 of the volume's units, so their areas stand as the squared radii.
TEST(RenderGeometry, SilhouetteAreasGoAsSquaredRadii) {
    // 64 x 32 x 32: a ball of radius 10 in the left half, one of 5 in the right.
    const VxlVolume8 v = makeVolume(64, 32, 32, [](int x, int y, int z) {
        return std::max(ball(x, y, z, 15.5, 15.5, 15.5, 10), ball(x, y, z, 47.5, 15.5, 15.5, 5));
    });
    struct Case {
        double azimuth, elevation;
        std::int64_t width, height;
        double voxelsPerPixel;  // the box's projected extent over the picture
    };
    const Case cases[] = {
        {0, 0, 128, 64, 0.5},      // the box is 64 x 32 across the view
        {0, 90, 128, 64, 0.5},     // from above: 64 x 32 as well
        {180, -90, 96, 48, 64.0 / 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("azimuth " + std::to_string(c.azimuth) + " elevation " + std::to_string(c.elevation));
        const VxlPicture p = render(v, VxlRenderMode::Surface, c.azimuth, c.elevation, c.width, c.height);
        // Seen from below at azimuth 180 the picture is mirrored: the small ball is on the left.
        const bool mirrored = c.azimuth == 180;
        const std::int64_t big = litArea(p, mirrored ? c.width / 2 : 0, mirrored ? c.width : c.width / 2);
        const std::int64_t small = litArea(p, mirrored ? 0 : c.width / 2, mirrored ? c.width / 2 : c.width);
        const double pixelArea = c.voxelsPerPixel * c.voxelsPerPixel;
        EXPECT_NEAR(big * pixelArea, M_PI * 100, M_PI * 100 * 0.05);
        EXPECT_NEAR(small * pixelArea, M_PI * 25, M_PI * 25 * 0.08);
        EXPECT_NEAR(static_cast<double>(big) / static_cast<double>(small), 4.0, 0.4);
    }
}

// One bright marker near one face of a cube; where its picture lands says
// which way the camera looks and which way is up and right.
TEST(RenderGeometry, MarkersLandWhereTheCameraSays) {
    struct Marker {
        const char* name;
        int x, y, z;
    };
    const Marker top{"top", 16, 16, 3}, front{"front", 16, 3, 16}, left{"left", 29, 16, 16};
    // Where the marker's picture lies: -1 left or up, 0 the middle, +1 right or down.
    struct Case {
        Marker marker;
        double azimuth, elevation;
        int across, down;
    };
    const Case cases[] = {
        // From the front: the top is up, the front faces us, the patient's left is on the right.
        {top, 0, 0, 0, -1},    {front, 0, 0, 0, 0},   {left, 0, 0, +1, 0},
        // From the patient's left: the face on the picture's left.
        {top, 90, 0, 0, -1},   {front, 90, 0, -1, 0}, {left, 90, 0, 0, 0},
        // From above: the face at the bottom, the left still on the right.
        {top, 0, 90, 0, 0},    {front, 0, 90, 0, +1}, {left, 0, 90, +1, 0},
        // From the back: the left is on the picture's left.
        {left, 180, 0, -1, 0}, {front, 180, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker.name) + " at azimuth " + std::to_string(c.azimuth) + " elevation " +
                     std::to_string(c.elevation));
        const Marker m = c.marker;
        const VxlVolume8 v = makeVolume(33, 33, 33, [&](int x, int y, int z) {
            return static_cast<std::uint8_t>(std::abs(x - m.x) <= 1 && std::abs(y - m.y) <= 1 && std::abs(z - m.z) <= 1
                                                 ? 248
                                                 : 0);
        });
        const VxlPicture p = render(v, VxlRenderMode::Mip, c.azimuth, c.elevation, 66, 66);
        double si = 0, sj = 0, n = 0;
        for (std::int64_t j = 0; j < p.height; ++j)
            for (std::int64_t i = 0; i < p.width; ++i)
                if (grey(p, i, j) > 0) {
                    si += static_cast<double>(i);
                    sj += static_cast<double>(j);
                    n += 1;
                }
        ASSERT_GT(n, 0);
        // The marker sits 13 voxels (26 pixels) from the centre, or on it.
        auto side = [](double at) { return at < 33 - 13 ? -1 : (at > 33 + 13 ? +1 : (std::fabs(at - 33) < 4 ? 0 : 9)); };
        EXPECT_EQ(side(si / n), c.across) << si / n;
        EXPECT_EQ(side(sj / n), c.down) << sj / n;
    }
}

// A ball lit from the eye: brightest (white) where it faces the eye, darker
// toward the rim, black beyond it.
TEST(RenderShading, LitBallIsBrightestAtItsCentre) {
    const VxlVolume8 v = makeVolume(32, 32, 32, [](int x, int y, int z) { return ball(x, y, z, 15.5, 15.5, 15.5, 12); });
    for (const double azimuth : {0.0, 45.0}) {
        SCOPED_TRACE(azimuth);
        // 64 pixels over the box's projected width (32, or 32 sqrt 2 turned by 45 degrees).
        const double voxelsPerPixel = (azimuth == 0 ? 32.0 : 32.0 * std::sqrt(2.0)) / 64;
        const VxlPicture p = render(v, VxlRenderMode::Surface, azimuth, 0, 64, 64);
        const std::uint8_t centre = grey(p, 32, 32);
        EXPECT_GE(centre, 245);
        std::uint8_t last = centre;
        // Along a radius to the right, out to 0.95 of the ball's radius.
        for (double f = 0.2; f <= 0.95; f += 0.15) {
            const std::int64_t i = 32 + std::lround(f * 12 / voxelsPerPixel);
            const std::uint8_t here = grey(p, i, 32);
            EXPECT_LT(here, last) << "at " << f << " of the radius";
            EXPECT_GT(here, 0);
            last = here;
        }
        EXPECT_EQ(grey(p, 32 + std::lround(1.1 * 12 / voxelsPerPixel), 32), 0);
    }
}

// The mip picture of a volume constant along rows, seen along the rows, is
// the (slice, column) pattern itself: at one pixel a voxel, sample for sample;
// at two pixels a voxel, its bilinear resampling.
TEST(RenderGeometry, MipAlongConstantRowsIsThePattern) {
    const int nx = 16, ny = 5, nz = 8;
    auto pattern = [](int x, int z) { return static_cast<std::uint8_t>(8 * ((3 * x + 5 * z) % 32)); };
    const VxlVolume8 v = makeVolume(nx, ny, nz, [&](int x, int, int z) { return pattern(x, z); });
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const VxlPicture p = render(v, VxlRenderMode::Mip, 0, 0, nx * scale, nz * scale);
        for (std::int64_t j = 0; j < p.height; ++j)
            for (std::int64_t i = 0; i < p.width; ++i) {
                // Pixel centres in voxel coordinates, clamped to the samples' box.
                const double x = std::min(std::max((i + 0.5) / scale - 0.5, 0.0), nx - 1.0);
                const double z = std::min(std::max((j + 0.5) / scale - 0.5, 0.0), nz - 1.0);
                const int x0 = std::min(static_cast<int>(x), nx - 2), z0 = std::min(static_cast<int>(z), nz - 2);
                const double fx = x - x0, fz = z - z0;
                const double want = (1 - fz) * ((1 - fx) * pattern(x0, z0) + fx * pattern(x0 + 1, z0)) +
                                    fz * ((1 - fx) * pattern(x0, z0 + 1) + fx * pattern(x0 + 1, z0 + 1));
                EXPECT_NEAR(grey(p, i, j), want, scale == 1 ? 0 : 0.51) << i << ", " << j;
            }
    }
}

// An empty volume is black in every mode; and every mode draws the same
// bytes whatever the number of threads.
TEST(RenderPicture, EmptyIsBlackAndThreadsChangeNothing) {
    const VxlVolume8 empty = makeVolume(9, 7, 5, [](int, int, int) { return 0; });
    const VxlVolume8 head = makeVolume(30, 26, 22, [](int x, int y, int z) {
        return std::max(ball(x, y, z, 14.5, 12.5, 10.5, 9), static_cast<std::uint8_t>(x > 24 && z < 6 ? 200 : 0));
    });
    for (const VxlRenderMode mode : {VxlRenderMode::Surface, VxlRenderMode::Volume, VxlRenderMode::Mip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const VxlPicture black = render(empty, mode, 30, 20, 23, 17, 0.5);
        EXPECT_EQ(black.pixels, std::vector<std::uint8_t>(static_cast<std::size_t>(23 * 17 * black.channels), 0));
        EXPECT_EQ(black.channels, mode == VxlRenderMode::Volume ? 3 : 1);
        const VxlPicture one = render(head, mode, 30, 20, 70, 45, 124, 1);
        for (const unsigned threads : {2u, 8u, 64u})
            EXPECT_EQ(render(head, mode, 30, 20, 70, 45, 124, threads).pixels, one.pixels) << threads;
        EXPECT_NE(one.pixels, std::vector<std::uint8_t>(one.pixels.size(), 0));
    }
}

// Passing over clear blocks changes no pixel: against every sample taken,
// in every mode, from views along the axes and between them, on a volume of
// scattered specks, a plate and balls (most blocks clear, at many distances
// from the nearest one that is not), its sides no multiple of a block, and
// on a wide empty one about two small balls, which rays cross in leaps of
// many blocks.
TEST(RenderPicture, SkippingClearBlocksChangesNothing) {
    const VxlVolume8 specks = makeVolume(45, 38, 29, [](int x, int y, int z) {
        std::uint8_t s = std::max(ball(x, y, z, 30.5, 9.5, 20, 5), ball(x, y, z, 8, 30, 6, 3));
        if (x == 40 && z > 3 && z < 25)
            s = std::max<std::uint8_t>(s, 64);  // a thin wall of skin
        if ((x * 7 + y * 13 + z * 29) % 97 == 0)
            s = std::max<std::uint8_t>(s, static_cast<std::uint8_t>(60 + (x + y + z) % 120));  // specks
        return s;
    });
    const VxlVolume8 sparse = makeVolume(99, 90, 83, [](int x, int y, int z) {
        return std::max(ball(x, y, z, 70, 25.5, 60, 6), ball(x, y, z, 20, 70, 15, 4));
    });
    const double views[][2] = {{0, 0}, {90, 0}, {0, 90}, {30, 20}, {135, -40}, {200, 65}, {-45, 35.26}};
    for (const VxlVolume8* volume : {&specks, &sparse}) {
        const VxlVolume8& v = *volume;
        for (const VxlRenderMode mode : {VxlRenderMode::Surface, VxlRenderMode::Volume, VxlRenderMode::Mip})
            for (const auto& view : views) {
                SCOPED_TRACE(std::string(volume == &specks ? "specks" : "sparse") + ", mode " +
                             std::to_string(static_cast<int>(mode)) + " at " + std::to_string(view[0]) + ", " +
                             std::to_string(view[1]));
                VxlRenderSettings s;
                s.mode = mode;
                s.level = 100;
                s.transfer = &defaultTransfer();
                const VxlCamera camera = vxlMakeCamera(v.columns, v.rows, v.slices, view[0], view[1], 61, 53);
                const VxlPicture skipping = vxlRender(v, camera, s);
                s.skipClear = false;
                const VxlPicture every = vxlRender(v, camera, s);
                EXPECT_EQ(skipping.pixels, every.pixels);
                EXPECT_NE(every.pixels, std::vector<std::uint8_t>(every.pixels.size(), 0));
            }
    }
}

// Level 0 is reached at once: the surface is the voxels' box itself, framed
// in a wide picture at its own aspect, in the middle.
TEST(RenderGeometry, LevelZeroDrawsTheBox) {
    const VxlVolume8 v = makeVolume(8, 8, 8, [](int, int, int) { return 0; });
    // 8 voxels over the 32 pixels of height: a 32 x 32 square in columns 16 to 47.
    const VxlPicture p = render(v, VxlRenderMode::Surface, 0, 0, 64, 32, 0);
    EXPECT_EQ(litArea(p, 16, 48), 32 * 32);
    EXPECT_EQ(litArea(p, 0, 16) + litArea(p, 48, 64), 0);
}

TEST(RenderTransfer, PointsJoinedByStraightLines) {
    const VxlTransfer t = vxlTransferTable({{40, 0, 1, 0, 0}, {140, 1, 0, 0.5, 1}});
    EXPECT_FLOAT_EQ(t.opacity[0], 0);  // below the first point: the first point's values
    EXPECT_FLOAT_EQ(t.red[10], 1);
    EXPECT_FLOAT_EQ(t.opacity[90], 0.5f);
    EXPECT_FLOAT_EQ(t.red[90], 0.5f);
    EXPECT_FLOAT_EQ(t.green[65], 0.125f);
    EXPECT_FLOAT_EQ(t.opacity[255], 1);  // above the last: the last point's
    EXPECT_FLOAT_EQ(t.blue[200], 1);
}

TEST(RenderTransfer, ParsesPointsOrSaysWhichLineIsWrong) {
    struct Case {
        const char* text;
        std::vector<VxlTransferPoint> points;
        const char* reason;
    };
    const Case cases[] = {
        {"0 0 0 0 0\n248 1 1 1 1\n", {{0, 0, 0, 0, 0}, {248, 1, 1, 1, 1}}, ""},
        {"# skin\n\n  64 0.05 1 0.8 0.7   # soft\r\n130.5 .5 1 1 1", {{64, 0.05, 1, 0.8, 0.7}, {130.5, 0.5, 1, 1, 1}}, ""},
        {"", {}, "no points: expected lines of level opacity red green blue"},
        {"# nothing\n\n", {}, "no points: expected lines of level opacity red green blue"},
        {"0 0 0 0\n", {}, "line 1: expected five numbers: level opacity red green blue"},
        {"0 0 0 0 0 0\n", {}, "line 1: more than five numbers"},
        {"10 0 0 0 0\n249 0 0 0 0\n", {}, "line 2: level '249' is not a number from 0 to 248"},
        {"-1 0 0 0 0\n", {}, "line 1: level '-1' is not a number from 0 to 248"},
        {"\n\n10 1.5 0 0 0\n", {}, "line 3: opacity '1.5' is not a number from 0 to 1"},
        {"10 0.5 red 0 0\n", {}, "line 1: red 'red' is not a number from 0 to 1"},
        {"10 0.5 0 0 nan\n", {}, "line 1: blue 'nan' is not a number from 0 to 1"},
        {"10 0 0 0 0\n10 1 1 1 1\n", {}, "line 2: levels must increase from line to line"},
        {"20 0 0 0 0\n10 1 1 1 1\n", {}, "line 2: levels must increase from line to line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<VxlTransferPoint> points;
        std::string reason;
        const bool ok = vxlParseTransfer(c.text, &points, &reason);
        EXPECT_EQ(ok, *c.reason == '\0');
        EXPECT_EQ(reason, c.reason);
        if (ok) {
            ASSERT_EQ(points.size(), c.points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_DOUBLE_EQ(points[i].level, c.points[i].level);
                EXPECT_DOUBLE_EQ(points[i].opacity, c.points[i].opacity);
                EXPECT_DOUBLE_EQ(points[i].red, c.points[i].red);
                EXPECT_DOUBLE_EQ(points[i].green, c.points[i].green);
                EXPECT_DOUBLE_EQ(points[i].blue, c.points[i].blue);
            }
        }
    }
}

// Each sample becomes one byte: a level is itself; a file with samples above
// 248 is scaled so that its largest is 248.
TEST(RenderVolume, SamplesBecomeOneByteEach) {
    struct Case {
        std::vector<std::uint16_t> samples;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {{0, 8, 248, 120, 200, 64}, {0, 8, 248, 120, 200, 64}},
        {{0, 1000, 4000, 2000, 3, 249}, {0, 62, 248, 124, 0, 15}},
        {{65535, 0, 1, 32768, 65534, 300}, {248, 0, 0, 124, 248, 1}},
    };
    // A name of this run's own, so that suites run side by side do not meet.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("vxl-unit-render-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".vxl");
    for (const Case& c : cases) {
        // 3 x 2 x 1 samples behind a 32-byte header, little-endian.
        const std::int32_t image = 12;
        const std::int32_t fields[8] = {0x004C5856, 32 + image, 32, 3, 2, 1, 16, image};
        std::string bytes;
        for (std::int32_t f : fields)
            for (int b = 0; b < 4; ++b)
                bytes += static_cast<char>((static_cast<std::uint32_t>(f) >> (8 * b)) & 0xFF);
        for (std::uint16_t s : c.samples)
            bytes += {static_cast<char>(s & 0xFF), static_cast<char>(s >> 8)};
        std::FILE* f = std::fopen(path.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // One stream, and parts read side by side (here even for six samples).
        for (const unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(threads);
            VxlVoxelFile file;
            std::string reason;
            ASSERT_TRUE(file.open(path.string(), &reason)) << reason;
            VxlVolume8 v;
            ASSERT_TRUE(vxlLoadVolume8(file, &v, threads, &reason, 1)) << reason;
            EXPECT_EQ(v.columns * 100 + v.rows * 10 + v.slices, 321);
            EXPECT_EQ(std::vector<std::uint8_t>(v.samples.begin(), v.samples.end()), c.bytes);
        }
    }
    std::filesystem::remove(path);
}

// A band of rows at a time gives the picture's own pixels, wherever the
// bands begin and end, in every mode.
TEST(RenderPicture, BandsAreThePicture) {
    const VxlVolume8 v = makeVolume(21, 17, 13, [](int x, int y, int z) { return ball(x, y, z, 10, 8, 6, 5); });
    for (const VxlRenderMode mode : {VxlRenderMode::Surface, VxlRenderMode::Volume, VxlRenderMode::Mip}) {
        VxlRenderSettings s;
        s.mode = mode;
        s.level = 124;
        s.transfer = &defaultTransfer();
        s.threads = 3;
        const VxlCamera camera = vxlMakeCamera(v.columns, v.rows, v.slices, 30, 20, 37, 45);
        const VxlPicture whole = vxlRender(v, camera, s);
        for (const std::int64_t rows : {1, 7, 16, 44, 45, 1000}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + ", bands of " + std::to_string(rows));
            std::vector<std::uint8_t> joined;
            std::int64_t next = 0;
            EXPECT_TRUE(vxlRenderBands(v, camera, s, rows, [&](const std::uint8_t* p, std::int64_t first,
                                                               std::int64_t count) {
                EXPECT_EQ(first, next);
                EXPECT_EQ(count, std::min<std::int64_t>(rows, 45 - first));
                joined.insert(joined.end(), p, p + count * 37 * whole.channels);
                next = first + count;
                return true;
            }));
            EXPECT_EQ(joined, whole.pixels);
        }
        // A band that says stop ends the rendering there.
        int bands = 0;
        EXPECT_FALSE(vxlRenderBands(v, camera, s, 10, [&](const std::uint8_t*, std::int64_t, std::int64_t) {
            return ++bands < 2;
        }));
        EXPECT_EQ(bands, 2);
    }
}

namespace {

// The bytes of a PNG of `picture` written in bands of `bandRows` rows.
std::string pngInBands(const VxlPicture& picture, std::int64_t bandRows, unsigned threads) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return "";
    VxlPngBands png;
    std::string reason;
    bool ok = png.begin(f, picture.width, picture.height, picture.channels, &reason);
    const std::size_t stride = static_cast<std::size_t>(picture.width * picture.channels);
    for (std::int64_t y = 0; ok && y < picture.height; y += bandRows)
        ok = png.addRows(picture.pixels.data() + static_cast<std::size_t>(y) * stride,
                         std::min(bandRows, picture.height - y), threads, nullptr, &reason);
    ok = ok && png.finish(&reason);
    EXPECT_TRUE(ok) << reason;
    std::string bytes;
    std::rewind(f);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

}  // namespace

// The PNG of a picture, made a band at a time, is the same bytes for any
// bands and threads, and an independent reader (stb_image) gives back its
// pixels. Pictures of one piece and of many, grey and RGB; rows that are
// noise (pieces that barely deflate) and rows like their neighbours.
TEST(RenderPng, BandsAndThreadsGiveTheSameFile) {
    const struct {
        std::int64_t width, height;
        int channels;
    } shapes[] = {{1, 1, 1}, {5, 3, 3}, {300, 200, 3}, {2000, 90, 1}, {16384, 7, 3}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + " x " +
                     std::to_string(shape.channels));
        VxlPicture p;
        p.width = shape.width;
        p.height = shape.height;
        p.channels = shape.channels;
        std::uint32_t noise = 12345;
        for (std::int64_t i = 0; i < p.width * p.height * p.channels; ++i) {
            noise = noise * 1103515245u + 12345u;
            p.pixels.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? noise >> 24 : (i / 11) % 256));
        }
        std::FILE* probe = std::tmpfile();
        ASSERT_NE(probe, nullptr);
        VxlPngBands sizing;
        std::string reason;
        ASSERT_TRUE(sizing.begin(probe, p.width, p.height, p.channels, &reason)) << reason;
        std::fclose(probe);
        const std::int64_t piece = sizing.bandRows(1);
        const std::string one = pngInBands(p, p.height, 1);
        for (const std::int64_t rows : {piece, 3 * piece, sizing.bandRows(1, 16)})
            for (const unsigned threads : {1u, 4u})
                EXPECT_TRUE(pngInBands(p, rows, threads) == one) << rows << " rows a band, " << threads << " threads";
        int width = 0, height = 0, channels = 0;
        unsigned char* decoded = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(one.data()),
                                                       static_cast<int>(one.size()), &width, &height, &channels, 0);
        ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, p.width);
        EXPECT_EQ(height, p.height);
        EXPECT_EQ(channels, p.channels);
        EXPECT_TRUE(std::equal(p.pixels.begin(), p.pixels.end(), decoded));
        stbi_image_free(decoded);
    }
}

// Rows that would split a piece, and a file ended before its last row, are
// refused with a reason rather than written wrong.
TEST(RenderPng, RowsOutOfTheirPiecesAreRefused) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    VxlPngBands png;
    std::string reason;
    const std::vector<std::uint8_t> rows(1000 * 100, 0);
    ASSERT_TRUE(png.begin(f, 1000, 100, 1, &reason)) << reason;
    const std::int64_t piece = png.bandRows(1);  // 65 rows of 1001 filtered bytes
    ASSERT_GT(piece, 1);
    EXPECT_FALSE(png.addRows(rows.data(), piece - 1, 1, nullptr, &reason));
    EXPECT_EQ(reason, "rows given out of their pieces");
    ASSERT_TRUE(png.addRows(rows.data(), piece, 1, nullptr, &reason)) << reason;
    EXPECT_FALSE(png.finish(&reason));
    EXPECT_EQ(reason, "the picture ended after " + std::to_string(piece) + " of its 100 rows");
    EXPECT_FALSE(png.addRows(rows.data(), 101 - piece, 1, nullptr, &reason));
    std::fclose(f);
}
