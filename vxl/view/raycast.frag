#version 300 es
// The ray caster of `vxl render` (vxl/render/raycast.cpp), one ray a pixel:
// the same camera, the same samples one voxel edge apart from where each ray
// enters the box, the same surface search, shading, transfer function and
// early stop. Only the trilinear filtering is the GPU's own. Passing over
// blocks changes no pixel here either.
precision highp float;
precision highp int;
precision highp sampler3D;

uniform highp sampler3D volume;   // the levels (R8, linear), texel centres at the samples
uniform highp sampler3D corners;  // the largest sample of the blocks about each corner of the grid of blocks (R8)
uniform highp sampler2D transfer; // 256 x 1: red, green, blue, opacity of each value (linear)
uniform highp sampler3D reach;    // each corner's distance in corners to the nearest one whose blocks are not clear, 0 for such a corner (R8)
uniform highp sampler3D gradients; // volume, with GRADIENTS: each sample's central differences / gradientScale (RGBA8 signed, linear)
uniform float gradientScale;

// 0 surface, 1 volume, 2 mip: one program a mode (view.js defines MODE,
// SIDE, the cells a block side, and GRADIENTS, 1 when the volume mode's
// shading reads its texture of gradients).
const int mode = MODE;
uniform float level;       // surface
uniform float largest;     // the volume's largest value: mip stops there
uniform vec3 shape;        // columns, rows, slices of the file
uniform vec3 texels;       // of the texture (fewer where the volume is shown reduced)
uniform vec3 blockCount;   // blocks along each axis of the texture (one corner more)
uniform vec3 direction;    // the camera, as vxlMakeCamera makes it
uniform vec3 right;
uniform vec3 up;
uniform vec3 centre;
uniform float pixel;       // voxel edges per pixel
uniform vec2 size;         // the picture in pixels
uniform vec3 uClipLo, uClipHi; // the box kept, in texture coordinates 0..1

out vec4 colour;

// Cells a block side, and the samples a run: the ray is taken a run at a
// time, passed over when the blocks about the corner nearest its middle
// cannot change it: nothing in them reaches the level (surface), has any
// opacity (volume) or exceeds the maximum found (mip). Stepping from run
// to run along the ray, rather than from block face to block face, keeps
// the loop small, which is what a software GPU pays for.
const float BLOCK = float(SIDE);
const int RUN = SIDE;
const float AMBIENT = 0.1, DIFFUSE = 0.75, SPECULAR = 0.15;
const float ENOUGH_LIGHT = 0.995;
const float NEVER = 1e30;
const int SPARSE = 16;

// The field at p, in the file's voxel coordinates: held at the outer
// samples' values beyond them (the texture's edge clamp).
float value(vec3 p) {
    return texture(volume, (p + 0.5) / shape).r * 255.0;
}

vec3 gradient(vec3 p) {
    return vec3(value(p + vec3(1, 0, 0)) - value(p - vec3(1, 0, 0)),
                value(p + vec3(0, 1, 0)) - value(p - vec3(0, 1, 0)),
                value(p + vec3(0, 0, 1)) - value(p - vec3(0, 0, 1)));
}

// The volume mode's gradient: read from the texture of the samples'
// central differences, filtered, where there is one. Those are the
// gradient's own inside the samples; in the outer half voxel the edge clamp
// shortens it by as much as p lies out.
vec3 shading(vec3 p) {
#if GRADIENTS
    vec3 edge = clamp(min(p + 1.0, shape - p), 0.0, 1.0);
    return texture(gradients, (p + 0.5) / shape).rgb * gradientScale * edge;
#else
    return gradient(p);
#endif
}

// 0 edge-on, 1 facing the eye; a flat field counts as facing it.
float facing(vec3 g) {
    float squared = dot(g, g);
    if (squared < 1e-12)
        return 1.0;
    return min(1.0, abs(dot(g, direction)) / sqrt(squared));
}

float specular(float f) {
    float f3 = f * f * f, f6 = f3 * f3, f12 = f6 * f6;
    return f12 * f12;
}

float toByte(float v) {
    return clamp(floor(v * 255.0 + 0.5), 0.0, 255.0);
}

// A corner's byte in an R8 texture: its reach, or its blocks' largest sample.
float cornerByte(highp sampler3D t, vec3 c) {
    return floor(texelFetch(t, ivec3(c), 0).r * 255.0 + 0.5);
}

void main() {
    // Pixel (i, j), j counted from the top as in the PNG.
    vec2 ij = vec2(gl_FragCoord.x, size.y - gl_FragCoord.y);
    float u = (ij.x - size.x / 2.0) * pixel, v = (size.y / 2.0 - ij.y) * pixel;
    vec3 o = centre + u * right + v * up, d = direction;

    // Where the ray enters and leaves the voxels' box, as far as the clip
    // keeps it (0 and 1 keep it whole, edge to edge of the outer voxels).
    vec3 bottom = uClipLo * shape - 0.5, top = uClipHi * shape - 0.5;
    float enter = -NEVER, leave = NEVER;
    for (int a = 0; a < 3; ++a) {
        if (abs(d[a]) < 1e-12) {
            if (o[a] < bottom[a] || o[a] > top[a]) {
                colour = vec4(0, 0, 0, 1);
                return;
            }
            continue;
        }
        float ta = (bottom[a] - o[a]) / d[a], tb = (top[a] - o[a]) / d[a];
        enter = max(enter, min(ta, tb));
        leave = min(leave, max(ta, tb));
    }
    if (enter > leave) {
        colour = vec4(0, 0, 0, 1);
        return;
    }
    float t0 = enter;
    int count = int(floor(leave - enter)) + 1;

    // The ray in the texture's sample coordinates q.
    vec3 scale = texels / shape;
    vec3 qo = (o + 0.5) * scale - 0.5, qd = d * scale;

    // What each mode gathers.
    float previous = 0.0, hit = 0.0, best = 0.0, taken = 0.0;
    bool havePrevious = false, found = false, done = false;
    vec3 light = vec3(0);

    // The mip first takes every SPARSE-th of the ray's own samples: their
    // maximum is one the ray reaches, so the march below passes over every
    // run whose blocks' largest sample cannot exceed it. Without it the
    // running maximum rises slowly through noise, and few runs are passed.
    if (mode == 2) {
        for (int k = 0; k < count; k += SPARSE)
            best = max(best, value(o + (t0 + float(k)) * d));
        done = !(best < largest);
    }

    for (int c = 0; c < count && !done;) {
        // Each sample of the run lies within half a block of its middle,
        // (RUN - 1) / 2 along the ray, on each axis: within the 8 blocks
        // about the corner nearest the middle.
        vec3 corner = clamp(floor((qo + (t0 + float(c) + 0.5 * float(RUN - 1)) * qd) / BLOCK + 0.5),
                            vec3(0), blockCount);
        // Surface and volume ask the corner's reach, made for the level or
        // transfer function: the next reach - 1 runs' corners lie within
        // as many corners of this one, all clear too. The mip's clear runs
        // depend on the maximum found.
        float r = mode == 2 ? 0.0 : cornerByte(reach, corner);
        if (mode == 2 ? cornerByte(corners, corner) <= best : r >= 1.0) {
            havePrevious = false;
            c += RUN * int(max(r, 1.0));
            continue;
        }
        int end = min(c + RUN, count);
        for (int k = c; k < end; ++k) {
            float t = t0 + float(k);
            vec3 p = o + t * d;
            float f = value(p);
            if (mode == 0) {
                if (f < level) {
                    previous = f;
                    havePrevious = true;
                    continue;
                }
                found = true;
                done = true;
                if (k == 0) {
                    hit = t;
                    break;
                }
                // The crossing lies in the last step: a few steps of
                // regula falsi, then the straight line through the bracket.
                float ta = t - 1.0, tb = t;
                float va = havePrevious ? previous : value(o + ta * d), vb = f;
                if (va >= level) {
                    hit = ta;
                    break;
                }
                for (int i = 0; i < 3; ++i) {
                    float tm = ta + (level - va) / (vb - va) * (tb - ta);
                    float vm = value(o + tm * d);
                    if (vm >= level) {
                        tb = tm;
                        vb = vm;
                    } else {
                        ta = tm;
                        va = vm;
                    }
                }
                hit = ta + (level - va) / (vb - va) * (tb - ta);
                break;
            } else if (mode == 2) {
                best = max(best, f);
            } else {
                // Value v's entry at texel centre (v + 0.5) / 256.
                vec4 entry = texture(transfer, vec2((f + 0.5) / 256.0, 0.5));
                float opacity = entry.a;
                if (opacity <= 0.0)
                    continue;
                float lit = facing(shading(p));
                float shade = AMBIENT + DIFFUSE * lit, shine = SPECULAR * specular(lit);
                float w = (1.0 - taken) * min(opacity, 1.0);
                light += w * (entry.rgb * shade + shine);
                taken += w;
                if (!(taken < ENOUGH_LIGHT)) {
                    done = true;
                    break;
                }
            }
        }
        c = end;
        // The mip stops at the volume's largest value, asked once a run:
        // no sample can raise the maximum past it, and a test in the loop
        // over the samples costs more than the rest of the run.
        if (mode == 2 && !(best < largest))
            done = true;
    }

    vec3 grey;
    if (mode == 0) {
        float f = found ? facing(gradient(o + hit * d)) : 0.0;
        grey = vec3(found ? toByte(AMBIENT + DIFFUSE * f + SPECULAR * specular(f)) : 0.0);
    } else if (mode == 2) {
        grey = vec3(min(floor(best + 0.5), 255.0));
    } else {
        grey = vec3(toByte(light.r), toByte(light.g), toByte(light.b));
    }
    colour = vec4(grey / 255.0, 1);
}
