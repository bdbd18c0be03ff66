#include "vxl/render/raycast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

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
constexpr float OPAQUE = 0.995f;
// Rays are shared among threads in tiles of this many pixels a side.
constexpr std::int64_t TILE = 16;

std::int64_t blocksAlong(std::int64_t n) { return n > 1 ? (n - 2) / BLOCK + 1 : 1; }

struct Blocks {
    std::int64_t nx, ny, nz;
    std::vector<std::uint8_t> lo, hi;
};

Blocks makeBlocks(const VxlVolume8& v) {
    Blocks b;
    b.nx = blocksAlong(v.columns);
    b.ny = blocksAlong(v.rows);
    b.nz = blocksAlong(v.slices);
    const std::size_t count = static_cast<std::size_t>(b.nx * b.ny * b.nz);
    b.lo.assign(count, 255);
    b.hi.assign(count, 0);
    const std::int64_t sy = v.columns, sz = v.columns * v.rows;
    for (std::int64_t bz = 0; bz < b.nz; ++bz)
        for (std::int64_t by = 0; by < b.ny; ++by)
            for (std::int64_t bx = 0; bx < b.nx; ++bx) {
                std::uint8_t lo = 255, hi = 0;
                const std::int64_t x1 = std::min(bx * BLOCK + BLOCK, v.columns - 1);
                const std::int64_t y1 = std::min(by * BLOCK + BLOCK, v.rows - 1);
                const std::int64_t z1 = std::min(bz * BLOCK + BLOCK, v.slices - 1);
                for (std::int64_t z = bz * BLOCK; z <= z1; ++z)
                    for (std::int64_t y = by * BLOCK; y <= y1; ++y) {
                        const std::uint8_t* row = &v.samples[static_cast<std::size_t>(z * sz + y * sy)];
                        for (std::int64_t x = bx * BLOCK; x <= x1; ++x) {
                            lo = std::min(lo, row[x]);
                            hi = std::max(hi, row[x]);
                        }
                    }
                const std::size_t at = static_cast<std::size_t>((bz * b.ny + by) * b.nx + bx);
                b.lo[at] = lo;
                b.hi[at] = hi;
            }
    return b;
}

// The trilinearly interpolated field, clamped to the samples' box.
class Field {
public:
    explicit Field(const VxlVolume8& v)
        : s_(v.samples.data()), nx_(v.columns), ny_(v.rows), nz_(v.slices), sy_(v.columns),
          sz_(v.columns * v.rows) {}

    float at(double x, double y, double z) const {
        std::int64_t x0, y0, z0;
        float fx, fy, fz;
        axis(x, nx_, &x0, &fx);
        axis(y, ny_, &y0, &fy);
        axis(z, nz_, &z0, &fz);
        const std::int64_t dx = nx_ > 1 ? 1 : 0, dy = ny_ > 1 ? sy_ : 0, dz = nz_ > 1 ? sz_ : 0;
        const std::uint8_t* p = s_ + (z0 * sz_ + y0 * sy_ + x0);
        const float c00 = p[0] + fx * (static_cast<float>(p[dx]) - p[0]);
        const float c10 = p[dy] + fx * (static_cast<float>(p[dy + dx]) - p[dy]);
        const float c01 = p[dz] + fx * (static_cast<float>(p[dz + dx]) - p[dz]);
        const float c11 = p[dz + dy] + fx * (static_cast<float>(p[dz + dy + dx]) - p[dz + dy]);
        const float c0 = c00 + fy * (c10 - c00), c1 = c01 + fy * (c11 - c01);
        return c0 + fz * (c1 - c0);
    }

    // Central differences of the interpolated field, one voxel to each side.
    VxlVec3 gradient(const VxlVec3& p) const {
        return {at(p.x + 1, p.y, p.z) - at(p.x - 1, p.y, p.z), at(p.x, p.y + 1, p.z) - at(p.x, p.y - 1, p.z),
                at(p.x, p.y, p.z + 1) - at(p.x, p.y, p.z - 1)};
    }

private:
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
};

// How brightly a surface whose field has gradient g is lit from the eye
// along `d`: 0 edge-on, 1 facing the eye. A flat field counts as facing it.
float facing(const VxlVec3& g, const VxlVec3& d) {
    const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    if (length < 1e-6)
        return 1;
    return static_cast<float>(std::fabs(g.x * d.x + g.y * d.y + g.z * d.z) / length);
}

float specular(float facing) {
    float s = 1;
    for (int i = 0; i < SHININESS; ++i)
        s *= facing;
    return s;
}

std::uint8_t toByte(float v) {
    const float scaled = v * 255.0f + 0.5f;
    return static_cast<std::uint8_t>(scaled <= 0 ? 0 : (scaled >= 255 ? 255 : scaled));
}

struct Ray {
    VxlVec3 o, d;
    double t0;
    std::int64_t count;  // samples at t0, t0 + 1, ... inside the box

    VxlVec3 at(double t) const { return {o.x + t * d.x, o.y + t * d.y, o.z + t * d.z}; }
};

class Caster {
public:
    Caster(const VxlVolume8& v, const VxlCamera& c, const VxlRenderSettings& s)
        : volume_(v), camera_(c), settings_(s), field_(v), blocks_(makeBlocks(v)) {
        largest_ = v.samples.empty() ? 0 : *std::max_element(v.samples.begin(), v.samples.end());
        if (s.mode == VxlRenderMode::Volume) {
            // A block is clear when no value between its min and max has opacity.
            clear_.resize(blocks_.lo.size());
            for (std::size_t i = 0; i < clear_.size(); ++i) {
                bool none = true;
                for (int k = blocks_.lo[i]; k <= blocks_.hi[i] && none; ++k)
                    none = s.transfer->opacity[k] <= 0;
                clear_[i] = none;
            }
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
        return true;
    }

    // The block holding point p, and the ray's t where it leaves that block.
    std::size_t blockAt(const Ray& r, const VxlVec3& p, double* leave) const {
        const double c[3] = {p.x, p.y, p.z}, o[3] = {r.o.x, r.o.y, r.o.z}, d[3] = {r.d.x, r.d.y, r.d.z};
        const std::int64_t n[3] = {blocks_.nx, blocks_.ny, blocks_.nz};
        std::int64_t b[3];
        double t = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            const double q = std::floor(c[a] / BLOCK);
            b[a] = q < 0 ? 0 : (q >= static_cast<double>(n[a]) ? n[a] - 1 : static_cast<std::int64_t>(q));
            if (d[a] > 1e-12)
                t = std::min(t, (static_cast<double>((b[a] + 1) * BLOCK) - o[a]) / d[a]);
            else if (d[a] < -1e-12)
                t = std::min(t, (static_cast<double>(b[a] * BLOCK) - o[a]) / d[a]);
        }
        *leave = t;
        return static_cast<std::size_t>((b[2] * blocks_.ny + b[1]) * blocks_.nx + b[0]);
    }

    // Steps along the ray a block at a time: skip(block) may pass over a
    // whole block; visit(k, t) sees each sample taken and returns false to stop.
    template <typename Skip, typename Visit>
    void march(const Ray& r, Skip skip, Visit visit) const {
        for (std::int64_t k = 0; k < r.count;) {
            const double t = r.t0 + static_cast<double>(k);
            double leave;
            const std::size_t block = blockAt(r, r.at(t), &leave);
            // The first sample beyond the block, always at least one ahead.
            const double beyond = std::floor(leave - r.t0) + 1;
            std::int64_t end = beyond >= static_cast<double>(r.count) ? r.count : static_cast<std::int64_t>(beyond);
            if (end <= k)
                end = k + 1;
            if (skip(block)) {
                k = end;
                continue;
            }
            for (; k < end; ++k)
                if (!visit(k, r.t0 + static_cast<double>(k)))
                    return;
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
            });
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
        float red = 0, green = 0, blue = 0, taken = 0;
        march(
            r, [&](std::size_t block) { return static_cast<bool>(clear_[block]); },
            [&](std::int64_t, double t) {
                const VxlVec3 p = r.at(t);
                const float v = field_.at(p.x, p.y, p.z);
                int i = static_cast<int>(v);
                if (i > 254)
                    i = 254;
                const float f = v - static_cast<float>(i);
                const float opacity = tf.opacity[i] + f * (tf.opacity[i + 1] - tf.opacity[i]);
                if (opacity <= 0)
                    return true;
                const float lit = facing(field_.gradient(p), r.d);
                const float shade = AMBIENT + DIFFUSE * lit, shine = SPECULAR * specular(lit);
                const float w = (1 - taken) * std::min(opacity, 1.0f);
                red += w * ((tf.red[i] + f * (tf.red[i + 1] - tf.red[i])) * shade + shine);
                green += w * ((tf.green[i] + f * (tf.green[i + 1] - tf.green[i])) * shade + shine);
                blue += w * ((tf.blue[i] + f * (tf.blue[i + 1] - tf.blue[i])) * shade + shine);
                taken += w;
                return taken < OPAQUE;
            });
        out[0] = toByte(red);
        out[1] = toByte(green);
        out[2] = toByte(blue);
    }

    const VxlVolume8& volume_;
    const VxlCamera& camera_;
    const VxlRenderSettings& settings_;
    Field field_;
    Blocks blocks_;
    std::vector<char> clear_;
    std::uint8_t largest_ = 0;
};

}  // namespace

VxlPicture vxlRender(const VxlVolume8& volume, const VxlCamera& camera, const VxlRenderSettings& settings) {
    VxlPicture picture;
    picture.width = camera.width;
    picture.height = camera.height;
    picture.channels = settings.mode == VxlRenderMode::Volume ? 3 : 1;
    picture.pixels.assign(static_cast<std::size_t>(camera.width * camera.height * picture.channels), 0);
    const Caster caster(volume, camera, settings);

    const std::int64_t across = (camera.width + TILE - 1) / TILE, down = (camera.height + TILE - 1) / TILE;
    const std::int64_t tiles = across * down;
    std::atomic<std::int64_t> next{0};
    // Each pixel is its own ray's alone: whichever thread takes a tile, the
    // bytes come out the same.
    auto work = [&]() {
        for (std::int64_t tile; (tile = next.fetch_add(1)) < tiles;) {
            const std::int64_t x0 = (tile % across) * TILE, y0 = (tile / across) * TILE;
            const std::int64_t x1 = std::min(x0 + TILE, camera.width), y1 = std::min(y0 + TILE, camera.height);
            for (std::int64_t j = y0; j < y1; ++j)
                for (std::int64_t i = x0; i < x1; ++i)
                    caster.pixel(i, j, &picture.pixels[static_cast<std::size_t>((j * camera.width + i) * picture.channels)]);
        }
    };
    std::vector<std::thread> helpers;
    const std::int64_t wanted = std::min<std::int64_t>(settings.threads, tiles);
    for (std::int64_t n = 1; n < wanted; ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same picture
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    return picture;
}
