// vxl render FILE [OUTPUT.png] [options]
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/checked.h"
#include "lib/platform.h"
#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/png.h"
#include "vxl/render/command.h"
#include "vxl/render/levels.h"
#include "vxl/render/transfer.h"
#include "vxl/vxl.h"

namespace {

constexpr unsigned MAX_THREADS = 1024;
// The picture is made and written a band of rows of about this many bytes
// at a time: enough rows to keep every thread busy, few enough that the
// picture costs little beside the volume.
constexpr std::int64_t BAND_BYTES = std::int64_t{8} << 20;

// A whole number from 1 to `high`, digits only.
bool parseCount(const std::string& t, std::int64_t high, std::int64_t* value) {
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoll(t.c_str(), nullptr, 10);
    return *value >= 1 && *value <= high;
}

bool parseSize(const std::string& t, std::int64_t* width, std::int64_t* height) {
    const std::string::size_type x = t.find('x');
    if (x == std::string::npos) {
        if (!parseCount(t, VXL_RENDER_MAX_SIDE, width))
            return false;
        *height = *width;
        return true;
    }
    return parseCount(t.substr(0, x), VXL_RENDER_MAX_SIDE, width) &&
           parseCount(t.substr(x + 1), VXL_RENDER_MAX_SIDE, height);
}

}  // namespace

namespace {

constexpr unsigned MAX_PARTS = 16;

// Reads samples [first, first + count) of `file` through a stream of its own
// (so that parts of a large file are read side by side), handing each run of
// host-order samples to convert(samples, n, index of the first).
template <typename Convert>
bool readPart(const VxlVoxelFile& file, std::int64_t first, std::int64_t count, Convert convert,
              std::string* reason) {
    bool notRegular = false;
    errno = 0;
    std::FILE* f = vxOpenRegularForReading(file.path().c_str(), &notRegular);
    if (f == nullptr) {
        *reason = notRegular ? "the file changed while read" : vxlReason(errno);
        return false;
    }
    bool ok = vxIsSameFile(file.path().c_str(), file.stream());
    if (!ok)
        *reason = "the file changed while read";
    errno = 0;
    if (ok && !vxSeek(f, file.header().vxOffByte + 2 * first)) {
        *reason = vxlReason(errno);
        ok = false;
    }
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 15)));
    for (std::int64_t done = 0; ok && done < count;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 15));
        errno = 0;
        if (std::fread(samples.data(), 2, n, f) != n) {
            *reason = std::ferror(f) ? vxlReason(errno) : "the file ended early";
            ok = false;
            break;
        }
        vxSamplesFromLittleEndian(samples.data(), n);
        convert(samples.data(), n, first + done);
        done += static_cast<std::int64_t>(n);
    }
    std::fclose(f);
    return ok;
}

// Every sample through convert, in `parts` parts read side by side (one part:
// the file's own stream). The first failing part's reason is the one told.
template <typename Convert>
bool readAll(VxlVoxelFile& file, unsigned parts, std::int64_t partsFrom, VxlWorkers* workers, Convert convert,
             std::string* reason) {
    const std::int64_t samples = vxlShape(file.header()).samples;
    if (parts <= 1 || samples < partsFrom)
        return file.forEachBlock(1 << 15, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
            convert(s, n, first);
        }, reason);
    std::vector<std::string> reasons(parts);
    std::vector<char> ok(parts, 0);
    std::vector<std::thread> helpers;
    auto part = [&](unsigned p) {
        const std::int64_t from = samples * p / parts, to = samples * (p + 1) / parts;
        ok[p] = readPart(file, from, to - from, convert, &reasons[p]);
    };
    unsigned started = 1;
    if (workers != nullptr) {
        workers->share(parts, parts, [&](std::int64_t p) { part(static_cast<unsigned>(p)); });
        started = parts;
    }
    for (; started < parts; ++started) {
        try {
            helpers.emplace_back(part, started);
        } catch (const std::system_error&) {
            break;
        }
    }
    part(0);
    for (std::thread& t : helpers)
        t.join();
    for (unsigned p = started; p < parts; ++p)  // the parts no thread took
        part(p);
    for (unsigned p = 0; p < parts; ++p) {
        if (!ok[p]) {
            *reason = reasons[p];
            return false;
        }
    }
    return true;
}

}  // namespace

bool vxlLoadVolume8(VxlVoxelFile& file, VxlVolume8* volume, unsigned threads, std::string* reason,
                    std::int64_t partsFrom, VxlWorkers* workers) {
    const VxlShape shape = vxlShape(file.header());
    volume->columns = shape.rowLength;
    volume->rows = shape.rows;
    volume->slices = shape.slices;
    volume->samples.resize(static_cast<std::size_t>(shape.samples));
    std::uint8_t* to = volume->samples.data();
    const unsigned parts = std::min(threads, MAX_PARTS);
    // Level files (every converter output) take one pass: a level is its own
    // byte. Only a sample above 248 needs the largest, and a second pass.
    std::mutex mutex;
    std::uint16_t largest = 0;
    if (!readAll(file, parts, partsFrom, workers, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
            const std::uint16_t most = vxlLevelBytes(s, n, to + first);
            if (most > VXL_LEVEL_TOP) {
                const std::lock_guard<std::mutex> hold(mutex);
                largest = std::max(largest, most);
            }
        }, reason))
        return false;
    if (largest == 0)
        return true;
    const std::uint32_t top = largest;
    return readAll(file, parts, partsFrom, workers, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
        vxlScaledBytes(s, n, top, to + first);
    }, reason);
}

int vxlRenderDoit(const std::string& path, const std::string& output, const VxlRenderOptions& options,
                  std::FILE* out, std::FILE* err) {
    // The helper threads start while the file is opened and checked.
    VxlWorkers workers(options.threads);
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;

    // Sizes before any allocation: one byte a sample, then a band of the
    // picture's rows at a time, never the whole picture.
    const VxlShape shape = vxlShape(file.header());
    const int channels = options.mode == VxlRenderMode::Volume ? 3 : 1;
    const std::int64_t bandBytes = std::min(options.width * options.height * channels, BAND_BYTES);
    if (static_cast<std::uint64_t>(shape.samples) > SIZE_MAX / 2 ||
        static_cast<std::uint64_t>(bandBytes) > SIZE_MAX / 2 - static_cast<std::uint64_t>(shape.samples)) {
        vxlFileError(err, path, "too large to render here: " + std::to_string(shape.samples) + " samples");
        return VXL_EXIT_TROUBLE;
    }
    if (!vxlOutputsSpareInput({output}, file, err))
        return VXL_EXIT_TROUBLE;

    std::string reason;
    std::vector<VxlTransferPoint> points = vxlDefaultTransfer();
    if (!options.transferPath.empty() && !vxlReadTransfer(options.transferPath, &points, &reason)) {
        vxlFileError(err, options.transferPath, reason);
        return VXL_EXIT_TROUBLE;
    }
    const VxlTransfer transfer = vxlTransferTable(points);

    // The output before the long read, so that a folder that is not there is
    // told at once.
    VxlOutputFile png;
    VxlPngBands bands;
    if (!png.open(output, &reason) ||
        !bands.begin(png.stream(), options.width, options.height, channels, &reason)) {
        vxlFileError(err, output, reason);
        return VXL_EXIT_TROUBLE;
    }
    VxlVolume8 volume;
    if (!vxlLoadVolume8(file, &volume, options.threads, &reason, VXL_LOAD_PARTS_FROM, &workers)) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    VxlRenderSettings settings;
    settings.mode = options.mode;
    settings.level = options.level;
    settings.transfer = &transfer;
    settings.threads = options.threads;
    settings.workers = &workers;
    const VxlCamera camera = vxlMakeCamera(volume.columns, volume.rows, volume.slices, options.azimuth,
                                           options.elevation, options.width, options.height);
    // Each band's rows are cast, then filtered and deflated, on the same
    // threads, and written before the next band is cast. Once the last is
    // cast the samples go, so that they and the deflating never add up.
    const bool drawn = vxlRenderBands(volume, camera, settings, bands.bandRows(bandBytes, VXL_RENDER_TILE),
                                      [&](const std::uint8_t* rows, std::int64_t first, std::int64_t count) {
                                          if (first + count == options.height)
                                              decltype(volume.samples)().swap(volume.samples);
                                          return bands.addRows(rows, count, options.threads, &workers, &reason);
                                      });
    if (!drawn || !bands.finish(&reason)) {
        vxlFileError(err, output, reason);
        return VXL_EXIT_TROUBLE;
    }
    return vxlCommitReported({&png}, vxlReportName(output) + "\n", out, err);
}

int vxlRenderMain(const VxlContext& c) {
    VxlRenderOptions o;
    const unsigned cores = std::thread::hardware_concurrency();
    o.threads = cores == 0 ? 1 : (cores > MAX_THREADS ? MAX_THREADS : cores);
    bool levelGiven = false;
    std::vector<std::string> operands;
    bool options = true;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        const bool takesValue = vxlIsSceneOption(a) || a == "--size" || a == "--threads";
        if (options && vxlIsHelpOption(a)) {
            return vxlHelpNotAlone(c.err, "render", a);
        } else if (options && takesValue) {
            if (i + 1 == c.args.size())
                return vxlUsageError(c.err, "render", a + " needs a value");
            const std::string& v = c.args[++i];
            std::int64_t count = 0;
            std::string what;
            if (vxlIsSceneOption(a)) {
                if (!vxlSetSceneOption(a, v, &o, &what))
                    return vxlUsageError(c.err, "render", what);
                levelGiven = levelGiven || a == "--level";
            } else if (a == "--size") {
                if (!parseSize(v, &o.width, &o.height))
                    return vxlUsageError(c.err, "render",
                                         "size '" + v + "' is not W or WxH, each from 1 to 16384");
            } else {
                if (!parseCount(v, MAX_THREADS, &count))
                    return vxlUsageError(c.err, "render", "threads '" + v + "' is not a whole number from 1 to 1024");
                o.threads = static_cast<unsigned>(count);
            }
        } else if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return vxlUsageError(c.err, "render", "unknown option '" + a + "'");
        } else {
            operands.push_back(a);
        }
    }
    if (operands.empty() || operands.size() > 2)
        return vxlUsageError(c.err, "render", operands.empty() ? "no FILE given" : "too many arguments");
    if (levelGiven && o.mode != VxlRenderMode::Surface)
        return vxlUsageError(c.err, "render", "--level is for --mode surface");
    if (!o.transferPath.empty() && o.mode != VxlRenderMode::Volume)
        return vxlUsageError(c.err, "render", "--tf is for --mode volume");
    const std::string output = operands.size() == 2 ? operands[1] : vxlStem(operands[0]) + "-render.png";
    return vxlRenderDoit(operands[0], output, o, c.out, c.err);
}
