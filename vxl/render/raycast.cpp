#include "vxl/render/raycast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/platform.h"
#include "vxl/workers.h"

std::uint8_t* VxlSampleAllocator::allocate(std::size_t n) {
    void* p = vxAllocateLarge(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

void VxlSampleAllocator::deallocate(std::uint8_t* p, std::size_t) { std::free(p); }

namespace {

// Blocks of 8 x 8 x 8 cells. A block's min and max cover the 9 samples a
// side that its cells interpolate between, so they bound the trilinear field
// anywhere inside it.
constexpr std::int64_t BLOCK = 8;

// Lighting, the light at the eye: ambient, diffuse and a little specular
// (Blinn-Phong, whose half vector is then the view itself). They sum to one,
// so a surface facing the eye is white.
constexpr float AMBIENT = 0.1f, DIFFUSE = 0.75f, SPECULAR = 0.15f;
constexpr int SHININESS = 24;
// Volume mode stops a ray once this much of its light is taken.
constexpr float ENOUGH_LIGHT = 0.995f;
constexpr std::int64_t TILE = VXL_RENDER_TILE;

// Volume mode asks of a block only whether any value in it has opacity:
// smaller blocks, 4 x 4 x 4 cells, fit around the skin and the bone closer.
constexpr std::int64_t VOLUME_BLOCK = 4;

std::int64_t blocksAlong(std::int64_t n, std::int64_t size) { return n > 1 ? (n - 2) / size + 1 : 1; }

// Runs work(0) ... work(count - 1) on up to `threads` threads: on `workers`
// when given, else on threads started for it. The work of one index must not
// depend on any other's.
template <typename Work>
void shareOut(std::int64_t count, unsigned threads, VxlWorkers* workers, Work work) {
    if (workers != nullptr)
        workers->share(count, threads, work);
    else
        vxlShareOut(count, threads, work);
}

struct Blocks {
    std::int64_t size;  // cells a side
    std::int64_t nx, ny, nz;
    std::vector<std::uint8_t> lo, hi;
};

Blocks makeBlocks(const VxlVolume8& v, std::int64_t size, unsigned threads, VxlWorkers* workers) {
    Blocks b;
    b.size = size;
    b.nx = blocksAlong(v.columns, size);
    b.ny = blocksAlong(v.rows, size);
    b.nz = blocksAlong(v.slices, size);
    const std::size_t count = static_cast<std::size_t>(b.nx * b.ny * b.nz);
    b.lo.resize(count);
    b.hi.resize(count);
    const std::int64_t sy = v.columns, sz = v.columns * v.rows;
    // One row of blocks (one by and bz) at a time: the size + 1 rows of each
    // of its size + 1 slices folded sample by sample into one row of minima
    // and maxima (a loop the compiler makes wide), then size + 1 of those a
    // block. Samples on a block's face belong to the blocks on both sides.
    shareOut(b.ny * b.nz, threads, workers, [&](std::int64_t item) {
        const std::int64_t by = item % b.ny, bz = item / b.ny;
        const std::size_t columns = static_cast<std::size_t>(v.columns);
        std::vector<std::uint8_t> lo(columns, 255), hi(columns, 0);
        const std::int64_t y1 = std::min(by * size + size, v.rows - 1);
        const std::int64_t z1 = std::min(bz * size + size, v.slices - 1);
        for (std::int64_t z = bz * size; z <= z1; ++z)
            for (std::int64_t y = by * size; y <= y1; ++y) {
                const std::uint8_t* row = &v.samples[static_cast<std::size_t>(z * sz + y * sy)];
                std::uint8_t* l = lo.data();
                std::uint8_t* h = hi.data();
                for (std::size_t x = 0; x < columns; ++x) {
                    l[x] = std::min(l[x], row[x]);
                    h[x] = std::max(h[x], row[x]);
                }
            }
        const std::size_t first = static_cast<std::size_t>((bz * b.ny + by) * b.nx);
        for (std::int64_t bx = 0; bx < b.nx; ++bx) {
            const std::int64_t x1 = std::min(bx * size + size, v.columns - 1);
            std::uint8_t l = 255, h = 0;
            for (std::int64_t x = bx * size; x <= x1; ++x) {
                l = std::min(l, lo[static_cast<std::size_t>(x)]);
                h = std::max(h, hi[static_cast<std::size_t>(x)]);
            }
            b.lo[first + static_cast<std::size_t>(bx)] = l;
            b.hi[first + static_cast<std::size_t>(bx)] = h;
        }
    });
    return b;
}

// One raster pass, forward (step 1) or backward (step -1), of the distance
// transform: each block takes one more than the least of its 13 neighbours
// already passed (the slab before, the row before, the block before). The
// two passes give each block the number of blocks, counted along the
// farthest axis, to the nearest block that is not clear (at most 255).
void distancePass(std::vector<std::uint8_t>& d, std::int64_t nx, std::int64_t ny, std::int64_t nz, int step) {
    const std::size_t columns = static_cast<std::size_t>(nx);
    std::vector<std::uint8_t> least(columns);
    auto fold = [&](const std::uint8_t* from) {
        // The least of the three blocks about each x in another row.
        if (columns == 1) {
            least[0] = std::min(least[0], from[0]);
            return;
        }
        least[0] = std::min(least[0], std::min(from[0], from[1]));
        for (std::size_t x = 1; x + 1 < columns; ++x)
            least[x] = std::min(least[x], std::min(from[x - 1], std::min(from[x], from[x + 1])));
        least[columns - 1] = std::min(least[columns - 1], std::min(from[columns - 2], from[columns - 1]));
    };
    auto rowAt = [&](std::int64_t y, std::int64_t z) { return &d[static_cast<std::size_t>((z * ny + y) * nx)]; };
    for (std::int64_t zi = 0; zi < nz; ++zi) {
        const std::int64_t z = step > 0 ? zi : nz - 1 - zi, zp = z - step;
        for (std::int64_t yi = 0; yi < ny; ++yi) {
            const std::int64_t y = step > 0 ? yi : ny - 1 - yi, yp = y - step;
            std::fill(least.begin(), least.end(), std::uint8_t{255});
            if (zp >= 0 && zp < nz)
                for (std::int64_t yn = std::max<std::int64_t>(y - 1, 0); yn <= std::min(y + 1, ny - 1); ++yn)
                    fold(rowAt(yn, zp));
            if (yp >= 0 && yp < ny)
                fold(rowAt(yp, z));
            std::uint8_t* row = rowAt(y, z);
            int before = 255;
            for (std::size_t xi = 0; xi < columns; ++xi) {
                const std::size_t x = step > 0 ? xi : columns - 1 - xi;
                const int next = std::min<int>(least[x], before) + 1;
                const int here = std::min<int>(row[x], std::min(next, 255));
                row[x] = static_cast<std::uint8_t>(here);
                before = here;
            }
        }
    }
}

// The trilinearly interpolated field, clamped to the samples' box.
class Field {
public:
    explicit Field(const VxlVolume8& v)
        : s_(v.samples.data()), nx_(v.columns), ny_(v.rows), nz_(v.slices), sy_(v.columns),
          sz_(v.columns * v.rows), top_{static_cast<double>(v.columns - 1), static_cast<double>(v.rows - 1),
                                        static_cast<double>(v.slices - 1)} {}

    float at(double x, double y, double z) const {
        std::int64_t x0, y0, z0;
        float fx, fy, fz;
        std::int64_t dx = 1, dy = sy_, dz = sz_;
        if (x >= 0 && y >= 0 && z >= 0 && x < top_[0] && y < top_[1] && z < top_[2]) {
            // Inside the samples' box, as nearly every sample is.
            x0 = static_cast<std::int64_t>(x);
            y0 = static_cast<std::int64_t>(y);
            z0 = static_cast<std::int64_t>(z);
            fx = static_cast<float>(x - static_cast<double>(x0));
            fy = static_cast<float>(y - static_cast<double>(y0));
            fz = static_cast<float>(z - static_cast<double>(z0));
        } else {
            axis(x, nx_, &x0, &fx);
            axis(y, ny_, &y0, &fy);
            axis(z, nz_, &z0, &fz);
            dx = nx_ > 1 ? 1 : 0;
            dy = ny_ > 1 ? sy_ : 0;
            dz = nz_ > 1 ? sz_ : 0;
        }
        const std::uint8_t* p = s_ + (z0 * sz_ + y0 * sy_ + x0);
        const float c00 = p[0] + fx * (static_cast<float>(p[dx]) - p[0]);
        const float c10 = p[dy] + fx * (static_cast<float>(p[dy + dx]) - p[dy]);
        const float c01 = p[dz] + fx * (static_cast<float>(p[dz + dx]) - p[dz]);
        const float c11 = p[dz + dy] + fx * (static_cast<float>(p[dz + dy + dx]) - p[dz + dy]);
        const float c0 = c00 + fy * (c10 - c00), c1 = c01 + fy * (c11 - c01);
        return c0 + fz * (c1 - c0);
    }

    // The cell holding a point at least a voxel inside every face, and the
    // point's fractions across it: there the value and the gradient read
    // their samples without any clamping.
    struct Cell {
        const std::uint8_t* q;  // the cell's lowest sample
        std::int64_t x0, y0, z0;  // and its indices
        float fx, fy, fz;
    };
    bool inner(const VxlVec3& p, Cell* c) const {
        if (!(p.x >= 1 && p.y >= 1 && p.z >= 1 && p.x < top_[0] - 1 && p.y < top_[1] - 1 && p.z < top_[2] - 1))
            return false;
        const std::int64_t x0 = static_cast<std::int64_t>(p.x), y0 = static_cast<std::int64_t>(p.y),
                           z0 = static_cast<std::int64_t>(p.z);
        c->fx = static_cast<float>(p.x - static_cast<double>(x0));
        c->fy = static_cast<float>(p.y - static_cast<double>(y0));
        c->fz = static_cast<float>(p.z - static_cast<double>(z0));
        c->q = s_ + (z0 * sz_ + y0 * sy_ + x0);
        c->x0 = x0;
        c->y0 = y0;
        c->z0 = z0;
        return true;
    }

    float valueIn(const Cell& c) const {
        const std::uint8_t* p = c.q;
        const float c00 = lerp(p[0], p[1], c.fx), c10 = lerp(p[sy_], p[sy_ + 1], c.fx);
        const float c01 = lerp(p[sz_], p[sz_ + 1], c.fx), c11 = lerp(p[sz_ + sy_], p[sz_ + sy_ + 1], c.fx);
        return lerp(lerp(c00, c10, c.fy), lerp(c01, c11, c.fy), c.fz);
    }

    // Central differences of the interpolated field, one voxel to each side:
    // inside, the difference of two interpolations one voxel apart is the
    // interpolation of the samples' differences, 32 samples in all.
    VxlVec3 gradientIn(const Cell& c) const {
        const std::uint8_t* q = c.q;
        float gx[2][2], gy[2][2], gz[2][2];  // each along x, at two of the other axes' samples
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j) {
                const std::uint8_t* r = q + k * sz_ + j * sy_;
                gx[k][j] = lerp(static_cast<float>(r[1] - r[-1]), static_cast<float>(r[2] - r[0]), c.fx);
            }
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* r = q + k * sz_;
            gy[k][0] = lerp(static_cast<float>(r[sy_] - r[-sy_]), static_cast<float>(r[sy_ + 1] - r[1 - sy_]), c.fx);
            gy[k][1] = lerp(static_cast<float>(r[2 * sy_] - r[0]), static_cast<float>(r[2 * sy_ + 1] - r[1]), c.fx);
        }
        for (int j = 0; j < 2; ++j) {
            const std::uint8_t* r = q + j * sy_;
            gz[0][j] = lerp(static_cast<float>(r[sz_] - r[-sz_]), static_cast<float>(r[sz_ + 1] - r[1 - sz_]), c.fx);
            gz[1][j] = lerp(static_cast<float>(r[2 * sz_] - r[0]), static_cast<float>(r[2 * sz_ + 1] - r[1]), c.fx);
        }
        return {lerp(lerp(gx[0][0], gx[0][1], c.fy), lerp(gx[1][0], gx[1][1], c.fy), c.fz),
                lerp(lerp(gy[0][0], gy[0][1], c.fy), lerp(gy[1][0], gy[1][1], c.fy), c.fz),
                lerp(lerp(gz[0][0], gz[0][1], c.fy), lerp(gz[1][0], gz[1][1], c.fy), c.fz)};
    }

    // The same anywhere, clamped to the samples' box near its faces.
    VxlVec3 gradient(const VxlVec3& p) const {
        Cell c;
        if (inner(p, &c))
            return gradientIn(c);
        return {at(p.x + 1, p.y, p.z) - at(p.x - 1, p.y, p.z), at(p.x, p.y + 1, p.z) - at(p.x, p.y - 1, p.z),
                at(p.x, p.y, p.z + 1) - at(p.x, p.y, p.z - 1)};
    }

    // The lower sample of the cell whose values the field takes at
    // coordinate c on an axis of n samples.
    static std::int64_t lowerSample(double c, std::int64_t n) {
        std::int64_t lower;
        float fraction;
        axis(c, n, &lower, &fraction);
        return lower;
    }

private:
    static float lerp(float a, float b, float f) { return a + f * (b - a); }

    // The lower sample of the cell holding c and the fraction across it; the
    // last cell takes the far edge, so the lower sample is never the last.
    static void axis(double c, std::int64_t n, std::int64_t* lower, float* fraction) {
        const double top = static_cast<double>(n - 1);
        c = c < 0 ? 0 : (c > top ? top : c);
        std::int64_t i = static_cast<std::int64_t>(c);
        if (i > n - 2)
            i = n > 1 ? n - 2 : 0;
        *lower = i;
        *fraction = static_cast<float>(c - static_cast<double>(i));
    }

    const std::uint8_t* s_;
    std::int64_t nx_, ny_, nz_, sy_, sz_;
    double top_[3];  // the last sample's coordinate on each axis
};

// How brightly a surface whose field has gradient g is lit from the eye
// along `d`: 0 edge-on, 1 facing the eye. A flat field counts as facing it.
float facing(const VxlVec3& g, const VxlVec3& d) {
    const float gx = static_cast<float>(g.x), gy = static_cast<float>(g.y), gz = static_cast<float>(g.z);
    const float squared = gx * gx + gy * gy + gz * gz;
    if (squared < 1e-12f)
        return 1;
    const float along = gx * static_cast<float>(d.x) + gy * static_cast<float>(d.y) + gz * static_cast<float>(d.z);
    return std::min(1.0f, std::fabs(along) / std::sqrt(squared));
}

float specular(float facing) {
    static_assert(SHININESS == 24, "the powers below make the 24th");
    const float f3 = facing * facing * facing, f6 = f3 * f3, f12 = f6 * f6;
    return f12 * f12;
}

std::uint8_t toByte(float v) {
    const float scaled = v * 255.0f + 0.5f;
    return static_cast<std::uint8_t>(scaled <= 0 ? 0 : (scaled >= 255 ? 255 : scaled));
}

struct Ray {
    VxlVec3 o, d;
    double t0;
    std::int64_t count;  // samples at t0, t0 + 1, ... inside the box
    double across[3];    // 1 / d on each axis (0 where d is 0): how far t goes a voxel

    VxlVec3 at(double t) const { return {o.x + t * d.x, o.y + t * d.y, o.z + t * d.z}; }
};

class Caster {
public:
    Caster(const VxlVolume8& v, const VxlCamera& c, const VxlRenderSettings& s)
        : volume_(v), camera_(c), settings_(s), field_(v),
          blocks_(makeBlocks(v, s.mode == VxlRenderMode::Volume ? VOLUME_BLOCK : BLOCK, s.threads, s.workers)) {
        // The blocks hold every sample between them: the largest of their
        // maxima is the volume's largest sample.
        largest_ = *std::max_element(blocks_.hi.begin(), blocks_.hi.end());
        if (s.mode == VxlRenderMode::Volume) {
            // A block is clear when no value between its min and max has
            // opacity: counts of opaque values below each value answer that
            // at once for every block. Each clear block then learns how far
            // the clear space about it reaches.
            int below[257] = {0};
            for (int k = 0; k < 256; ++k)
                below[k + 1] = below[k] + (s.transfer->opacity[k] > 0 ? 1 : 0);
            clear_.resize(blocks_.lo.size());
            for (std::size_t i = 0; i < clear_.size(); ++i)
                clear_[i] = below[blocks_.hi[i] + 1] == below[blocks_.lo[i]];
            // Blocks of 8 x 8 x 8 cells, each clear when the eight (or fewer,
            // at the far faces) of the small ones within it are.
            const std::int64_t nb[3] = {blocks_.nx, blocks_.ny, blocks_.nz};
            for (int a = 0; a < 3; ++a)
                coarse_[a] = (nb[a] + 1) / 2;
            reach_.assign(static_cast<std::size_t>(coarse_[0] * coarse_[1] * coarse_[2]), 255);
            for (std::int64_t z = 0; z < nb[2]; ++z)
                for (std::int64_t y = 0; y < nb[1]; ++y)
                    for (std::int64_t x = 0; x < nb[0]; ++x)
                        if (!clear_[static_cast<std::size_t>((z * nb[1] + y) * nb[0] + x)])
                            reach_[static_cast<std::size_t>(((z / 2) * coarse_[1] + y / 2) * coarse_[0] + x / 2)] = 0;
            distancePass(reach_, coarse_[0], coarse_[1], coarse_[2], 1);
            distancePass(reach_, coarse_[0], coarse_[1], coarse_[2], -1);
        } else if (s.mode == VxlRenderMode::Surface) {
            // A block below the level is clear, and learns how far the clear
            // space about it reaches. (The mip's clear blocks depend on the
            // maximum each ray has found.)
            const double level = s.level;
            leap_.resize(blocks_.hi.size());
            for (std::size_t i = 0; i < leap_.size(); ++i)
                leap_[i] = blocks_.hi[i] < level ? 255 : 0;
            distancePass(leap_, blocks_.nx, blocks_.ny, blocks_.nz, 1);
            distancePass(leap_, blocks_.nx, blocks_.ny, blocks_.nz, -1);
        }
    }

    // Writes pixel (i, j) into `out` (1 or 3 bytes).
    void pixel(std::int64_t i, std::int64_t j, std::uint8_t* out) const {
        Ray r;
        if (!makeRay(i, j, &r)) {
            out[0] = 0;
            if (settings_.mode == VxlRenderMode::Volume)
                out[1] = out[2] = 0;
            return;
        }
        switch (settings_.mode) {
        case VxlRenderMode::Surface: out[0] = surface(r); break;
        case VxlRenderMode::Mip: out[0] = mip(r); break;
        case VxlRenderMode::Volume: volume(r, out); break;
        }
    }

private:
    bool makeRay(std::int64_t i, std::int64_t j, Ray* r) const {
        r->o = camera_.rayOrigin(i, j);
        r->d = camera_.direction;
        const double o[3] = {r->o.x, r->o.y, r->o.z}, d[3] = {r->d.x, r->d.y, r->d.z};
        // Each voxel fills the unit cube about its sample; the field is held
        // at the outer samples' values over the outer half voxel.
        const double top[3] = {static_cast<double>(volume_.columns) - 0.5, static_cast<double>(volume_.rows) - 0.5,
                               static_cast<double>(volume_.slices) - 0.5};
        double enter = -std::numeric_limits<double>::infinity(), leave = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            if (std::fabs(d[a]) < 1e-12) {
                if (o[a] < -0.5 || o[a] > top[a])
                    return false;
                continue;
            }
            double ta = (-0.5 - o[a]) / d[a], tb = (top[a] - o[a]) / d[a];
            if (ta > tb)
                std::swap(ta, tb);
            enter = std::max(enter, ta);
            leave = std::min(leave, tb);
        }
        if (enter > leave)
            return false;
        r->t0 = enter;
        r->count = static_cast<std::int64_t>(std::floor(leave - enter)) + 1;
        for (int a = 0; a < 3; ++a)
            r->across[a] = d[a] == 0 ? 0 : 1 / d[a];
        return true;
    }

    // Steps along the ray a block at a time, from block to block as the ray
    // crosses their faces: skip(block) may pass over a whole block;
    // visit(k, t) sees each sample taken and returns false to stop. With
    // `leap`, each block's distance to the nearest one that is not clear, a
    // ray passes a whole clear cube of blocks after a block skipped.
    template <typename Skip, typename Visit>
    void march(const Ray& r, Skip skip, Visit visit, const std::vector<std::uint8_t>* leap = nullptr) const {
        const double o[3] = {r.o.x, r.o.y, r.o.z}, d[3] = {r.d.x, r.d.y, r.d.z};
        const std::int64_t n[3] = {blocks_.nx, blocks_.ny, blocks_.nz};
        const std::int64_t stride[3] = {1, blocks_.nx, blocks_.nx * blocks_.ny};
        std::int64_t b[3], step[3], block = 0;
        double next[3], across[3];  // t of the next face crossed on each axis, and between faces
        const double never = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            step[a] = d[a] > 1e-12 ? 1 : (d[a] < -1e-12 ? -1 : 0);
            across[a] = step[a] == 0 ? never : BLOCK / std::fabs(d[a]);
        }
        // Into the block holding point p.
        const auto enter = [&](const VxlVec3& p) {
            const double c[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                const double q = std::floor(c[a] / BLOCK);
                b[a] = q < 0 ? 0 : (q >= static_cast<double>(n[a]) ? n[a] - 1 : static_cast<std::int64_t>(q));
                next[a] = step[a] == 0 ? never
                                       : (static_cast<double>((b[a] + (step[a] > 0 ? 1 : 0)) * BLOCK) - o[a]) / d[a];
                // The outer blocks reach to the outer half voxel: no face to cross there.
                if (b[a] + step[a] < 0 || b[a] + step[a] >= n[a])
                    next[a] = never;
            }
            block = b[0] + b[1] * stride[1] + b[2] * stride[2];
        };
        const VxlVec3 start = r.at(r.t0);
        enter(start);
        for (std::int64_t k = 0; k < r.count;) {
            const int a = next[0] <= next[1] ? (next[0] <= next[2] ? 0 : 2) : (next[1] <= next[2] ? 1 : 2);
            const double leave = next[a];
            // The first sample beyond this block.
            const double beyond = std::floor(leave - r.t0) + 1;
            const std::int64_t end =
                beyond >= static_cast<double>(r.count) ? r.count : static_cast<std::int64_t>(beyond);
            if (end > k) {
                if (settings_.skipClear && skip(static_cast<std::size_t>(block))) {
                    k = end;
                    const int reach = leap != nullptr ? (*leap)[static_cast<std::size_t>(block)] : 0;
                    if (reach >= 2) {
                        // The faces' crossings are the same seen from any point of the ray.
                        const std::int64_t past = pastClear(r, r.t0, start, b, reach, BLOCK, n);
                        if (past > k) {
                            if (past >= r.count)
                                return;
                            k = past;
                            enter(r.at(r.t0 + static_cast<double>(k)));
                            continue;
                        }
                    }
                } else {
                    for (; k < end; ++k)
                        if (!visit(k, r.t0 + static_cast<double>(k)))
                            return;
                }
            }
            if (leave == never)
                return;
            b[a] += step[a];
            block += step[a] * stride[a];
            next[a] = b[a] + step[a] < 0 || b[a] + step[a] >= n[a] ? never : next[a] + across[a];
        }
    }

    float value(const Ray& r, double t) const {
        const VxlVec3 p = r.at(t);
        return field_.at(p.x, p.y, p.z);
    }

    std::uint8_t surface(const Ray& r) const {
        const float level = static_cast<float>(settings_.level);
        float previous = 0;
        bool havePrevious = false;
        double hit = 0;
        bool found = false;
        march(
            r,
            [&](std::size_t block) {
                if (blocks_.hi[block] >= level)
                    return false;
                havePrevious = false;
                return true;
            },
            [&](std::int64_t k, double t) {
                const float v = value(r, t);
                if (v < level) {
                    previous = v;
                    havePrevious = true;
                    return true;
                }
                found = true;
                if (k == 0) {
                    hit = t;
                    return false;
                }
                // The crossing lies in the last step: a few steps of
                // regula falsi, then the straight line through the bracket.
                double ta = t - 1, tb = t;
                float va = havePrevious ? previous : value(r, ta), vb = v;
                if (va >= level) {
                    hit = ta;
                    return false;
                }
                for (int i = 0; i < 3; ++i) {
                    const double tm = ta + (level - va) / (vb - va) * (tb - ta);
                    const float vm = value(r, tm);
                    if (vm >= level) {
                        tb = tm;
                        vb = vm;
                    } else {
                        ta = tm;
                        va = vm;
                    }
                }
                hit = ta + (level - va) / (vb - va) * (tb - ta);
                return false;
            },
            &leap_);
        if (!found)
            return 0;
        const float f = facing(field_.gradient(r.at(hit)), r.d);
        return toByte(AMBIENT + DIFFUSE * f + SPECULAR * specular(f));
    }

    std::uint8_t mip(const Ray& r) const {
        float best = 0;
        const float top = static_cast<float>(largest_);
        march(
            r, [&](std::size_t block) { return blocks_.hi[block] <= best; },
            [&](std::int64_t, double t) {
                best = std::max(best, value(r, t));
                return best < top;
            });
        const float grey = best + 0.5f;
        return static_cast<std::uint8_t>(grey >= 255 ? 255 : grey);
    }

    void volume(const Ray& r, std::uint8_t* out) const {
        const VxlTransfer& tf = *settings_.transfer;
        const std::int64_t n[3] = {volume_.columns, volume_.rows, volume_.slices};
        const std::int64_t nb[3] = {blocks_.nx, blocks_.ny, blocks_.nz};
        float red = 0, green = 0, blue = 0, taken = 0;
        for (std::int64_t k = 0; k < r.count;) {
            const double t = r.t0 + static_cast<double>(k);
            const VxlVec3 p = r.at(t);
            Field::Cell cell;
            const bool inner = field_.inner(p, &cell);
            if (settings_.skipClear) {
                // The block whose bounds hold the value at p.
                std::int64_t b[3];
                if (inner) {
                    b[0] = cell.x0 / VOLUME_BLOCK;
                    b[1] = cell.y0 / VOLUME_BLOCK;
                    b[2] = cell.z0 / VOLUME_BLOCK;
                } else {
                    const double c[3] = {p.x, p.y, p.z};
                    for (int a = 0; a < 3; ++a)
                        b[a] = std::min(Field::lowerSample(c[a], n[a]) / VOLUME_BLOCK, nb[a] - 1);
                }
                if (clear_[static_cast<std::size_t>((b[2] * nb[1] + b[1]) * nb[0] + b[0])]) {
                    const std::int64_t c[3] = {b[0] / 2, b[1] / 2, b[2] / 2};
                    const int reach = reach_[static_cast<std::size_t>((c[2] * coarse_[1] + c[1]) * coarse_[0] + c[0])];
                    k = std::max(k + 1, reach > 0 ? pastClear(r, t, p, c, reach, 2 * VOLUME_BLOCK, coarse_)
                                                  : pastClear(r, t, p, b, 1, VOLUME_BLOCK, nb));
                    continue;
                }
            }
            const float v = inner ? field_.valueIn(cell) : field_.at(p.x, p.y, p.z);
            int i = static_cast<int>(v);
            if (i > 254)
                i = 254;
            const float f = v - static_cast<float>(i);
            const float opacity = tf.opacity[i] + f * (tf.opacity[i + 1] - tf.opacity[i]);
            ++k;
            if (opacity <= 0)
                continue;
            const float lit = facing(inner ? field_.gradientIn(cell) : field_.gradient(p), r.d);
            const float shade = AMBIENT + DIFFUSE * lit, shine = SPECULAR * specular(lit);
            const float w = (1 - taken) * std::min(opacity, 1.0f);
            red += w * ((tf.red[i] + f * (tf.red[i + 1] - tf.red[i])) * shade + shine);
            green += w * ((tf.green[i] + f * (tf.green[i + 1] - tf.green[i])) * shade + shine);
            blue += w * ((tf.blue[i] + f * (tf.blue[i + 1] - tf.blue[i])) * shade + shine);
            taken += w;
            if (!(taken < ENOUGH_LIGHT))
                break;
        }
        out[0] = toByte(red);
        out[1] = toByte(green);
        out[2] = toByte(blue);
    }

    // The first sample of ray r that may lie outside the clear cube of
    // blocks (`size` cells a side, nb along each axis) reaching `reach` - 1
    // blocks to each side of block b, where the sample at t, point p, lies. Every sample before it has no opacity. The
    // cube's faces are drawn in by a thousandth of a voxel so that rounding
    // never carries a sample across one; a face at the volume's edge is none.
    std::int64_t pastClear(const Ray& r, double t, const VxlVec3& p, const std::int64_t* b, int reach,
                           std::int64_t size, const std::int64_t* nb) const {
        const double c[3] = {p.x, p.y, p.z}, d[3] = {r.d.x, r.d.y, r.d.z};
        constexpr double MARGIN = 1e-3;
        // A product by 1 / d may differ from the quotient in its last bit:
        // far less than the margin.
        double travel = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            if (d[a] > 0 && b[a] + reach - 1 < nb[a] - 1)
                travel = std::min(travel,
                                  (static_cast<double>((b[a] + reach) * size) - MARGIN - c[a]) * r.across[a]);
            else if (d[a] < 0 && b[a] - reach + 1 > 0)
                travel = std::min(travel,
                                  (static_cast<double>((b[a] - reach + 1) * size) + MARGIN - c[a]) * r.across[a]);
        }
        // The first sample at or past the exit (a ceiling without a call to
        // the library, which an x86-64 baseline build would make).
        const double exit = t + travel - r.t0;
        if (!(exit < static_cast<double>(r.count)))
            return r.count;
        if (exit <= 0)
            return 0;
        const std::int64_t below = static_cast<std::int64_t>(exit);
        return static_cast<double>(below) < exit ? below + 1 : below;
    }

    const VxlVolume8& volume_;
    const VxlCamera& camera_;
    const VxlRenderSettings& settings_;
    Field field_;
    Blocks blocks_;
    // Volume mode: whether each small block is clear; for each large block,
    // 0 if it is not clear, else d when every large block fewer than d away
    // on each axis is clear too; the large blocks along each axis.
    std::vector<std::uint8_t> clear_, reach_;
    // Surface: for each block, its distance in blocks to the nearest one
    // that reaches the level, as reach_ counts it.
    std::vector<std::uint8_t> leap_;
    std::int64_t coarse_[3] = {1, 1, 1};
    std::uint8_t largest_ = 0;
};

}  // namespace

namespace {

// Rows [first, first + count) of the picture into `pixels`, a row after row.
void castRows(const Caster& caster, const VxlCamera& camera, const VxlRenderSettings& settings, int channels,
              std::int64_t first, std::int64_t count, std::uint8_t* pixels) {
    const std::int64_t across = (camera.width + TILE - 1) / TILE, down = (count + TILE - 1) / TILE;
    // Each pixel is its own ray's alone: whichever thread takes a tile, and
    // wherever a band of rows begins, the bytes come out the same.
    shareOut(across * down, settings.threads, settings.workers, [&](std::int64_t tile) {
        const std::int64_t x0 = (tile % across) * TILE, y0 = (tile / across) * TILE;
        const std::int64_t x1 = std::min(x0 + TILE, camera.width), y1 = std::min(y0 + TILE, count);
        for (std::int64_t j = y0; j < y1; ++j)
            for (std::int64_t i = x0; i < x1; ++i)
                caster.pixel(i, first + j, &pixels[static_cast<std::size_t>((j * camera.width + i) * channels)]);
    });
}

}  // namespace

VxlPicture vxlRender(const VxlVolume8& volume, const VxlCamera& camera, const VxlRenderSettings& settings) {
    VxlPicture picture;
    picture.width = camera.width;
    picture.height = camera.height;
    picture.channels = settings.mode == VxlRenderMode::Volume ? 3 : 1;
    picture.pixels.assign(static_cast<std::size_t>(camera.width * camera.height * picture.channels), 0);
    const Caster caster(volume, camera, settings);
    castRows(caster, camera, settings, picture.channels, 0, camera.height, picture.pixels.data());
    return picture;
}

bool vxlRenderBands(const VxlVolume8& volume, const VxlCamera& camera, const VxlRenderSettings& settings,
                    std::int64_t bandRows,
                    const std::function<bool(const std::uint8_t*, std::int64_t, std::int64_t)>& band) {
    const int channels = settings.mode == VxlRenderMode::Volume ? 3 : 1;
    const std::int64_t rows = std::max<std::int64_t>(1, std::min(bandRows, camera.height));
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows * camera.width * channels));
    const Caster caster(volume, camera, settings);
    for (std::int64_t first = 0; first < camera.height; first += rows) {
        const std::int64_t count = std::min(rows, camera.height - first);
        castRows(caster, camera, settings, channels, first, count, pixels.data());
        if (!band(pixels.data(), first, count))
            return false;
    }
    return true;
}
