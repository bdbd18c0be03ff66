/*
 * Turns a short list of control points into a 256-entry table of opacity and colour, and gets such
 * points from built-in defaults, shipped text or a file on disk. Shipped and file text go through
 * one parser, so both obey the same rules. A parse that succeeds yields at least one point, with
 * levels strictly rising, which is the form the table builder walks. Failures return false with a
 * reason, and the point list may then hold the lines read so far.
 */
#include "vxl/render/transfer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "lib/platform.h"
#include "lib/read.h"

// `points` must not be empty, since values below the first level copy the first point; values from
// the last level up copy the last. Between two points every channel is linear: with the default
// points, value 50 lies halfway from 40 to 60, so f = 0.5 and opacity is 0.0175.
VxlTransfer vxlTransferTable(const std::vector<VxlTransferPoint>& points) {
    VxlTransfer t{};
    std::size_t next = 0;  // the first point above the value
    for (int v = 0; v < 256; ++v) {
        // With `<=`, a value equal to a point's level has that point on its left, so f is 0 and it
        // gets exactly that point. It also keeps a.level <= v < b.level, so the divisor below is
        // positive.
        while (next < points.size() && points[next].level <= v)
            ++next;
        VxlTransferPoint p;
        if (next == 0) {
            p = points.front();
        } else if (next == points.size()) {
            p = points.back();
        } else {
            const VxlTransferPoint& a = points[next - 1];
            const VxlTransferPoint& b = points[next];
            const double f = (v - a.level) / (b.level - a.level);
            p = {static_cast<double>(v), a.opacity + f * (b.opacity - a.opacity), a.red + f * (b.red - a.red),
                 a.green + f * (b.green - a.green), a.blue + f * (b.blue - a.blue)};
        }
        t.opacity[v] = static_cast<float>(p.opacity);
        t.red[v] = static_cast<float>(p.red);
        t.green[v] = static_cast<float>(p.green);
        t.blue[v] = static_cast<float>(p.blue);
    }
    return t;
}

// Opacity is 0 at both 92 and 100, so the change of colour between them is never seen.
std::vector<VxlTransferPoint> vxlDefaultTransfer() {
    return {
        {40, 0.0, 0.85, 0.55, 0.45},   // air and noise: nothing
        {60, 0.035, 0.85, 0.55, 0.45}, // skin and soft tissue: a faint veil
        {76, 0.035, 0.85, 0.55, 0.45},
        {92, 0.0, 0.85, 0.55, 0.45},   // kept apart from bone so the skull shows through
        {100, 0.0, 1.0, 0.95, 0.85},
        {130, 0.6, 1.0, 0.95, 0.85},   // bone: nearly opaque, ivory
        {248, 0.9, 1.0, 1.0, 1.0},
    };
}

namespace {

// The word read stays in `*word` even when it is refused, so the caller can quote it.
bool readNumber(std::istringstream& in, double low, double high, double* value, std::string* word) {
    if (!(in >> *word))
        return false;
    char* end = nullptr;
    *value = std::strtod(word->c_str(), &end);
    // The whole word must be consumed, which refuses "0.5x"; strtod accepts "nan" and "inf", hence
    // the finite test.
    return *end == '\0' && std::isfinite(*value) && *value >= low && *value <= high;
}

}  // namespace

bool vxlParseTransfer(const std::string& text, std::vector<VxlTransferPoint>* points, std::string* reason) {
    points->clear();
    std::istringstream lines(text);
    std::string line;
    static const char* const names[5] = {"level", "opacity", "red", "green", "blue"};
    // Blank and comment lines count too, so the number in a message matches the line in the text.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string::size_type hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream in(line);
        std::string word;
        if (!(in >> word))
            continue;  // blank
        // The blank test consumed the first word, so the line is loaded again. clear() is needed
        // as well: a line of one word leaves the stream at its end, and str() does not reset that
        // state.
        in.str(line);
        in.clear();
        double values[5];
        for (int k = 0; k < 5; ++k) {
            const double high = k == 0 ? 248 : 1;
            // A read at the end of the line leaves the string untouched; without this, the
            // previous word would be reported as a bad number instead of a missing one.
            word.clear();
            if (!readNumber(in, 0, high, &values[k], &word)) {
                *reason = "line " + std::to_string(number) + ": " +
                          (word.empty() ? std::string("expected five numbers: level opacity red green blue")
                                        : std::string(names[k]) + " '" + word + "' is not a number from 0 to " +
                                              (k == 0 ? "248" : "1"));
                return false;
            }
        }
        if (in >> word) {
            *reason = "line " + std::to_string(number) + ": more than five numbers";
            return false;
        }
        // Equal levels are refused too: 60 after 60 fails.
        if (!points->empty() && values[0] <= points->back().level) {
            *reason = "line " + std::to_string(number) + ": levels must increase from line to line";
            return false;
        }
        points->push_back({values[0], values[1], values[2], values[3], values[4]});
    }
    if (points->empty()) {
        *reason = "no points: expected lines of level opacity red green blue";
        return false;
    }
    return true;
}

namespace {

// A transfer function is a few lines; anything much larger is some other file.
constexpr std::size_t MAX_TRANSFER_BYTES = 1 << 20;

}  // namespace

// The shipped files, as the build embedded them.
extern const unsigned char vxlTransfer_skin_bone_tf[];
extern const std::size_t vxlTransfer_skin_bone_tf_size;
extern const unsigned char vxlTransfer_bone_tf[];
extern const std::size_t vxlTransfer_bone_tf_size;

namespace {

struct ShippedTransfer {
    const char* name;
    const unsigned char* text;
    // A pointer, because the size's value is not known to the compiler here while its address is,
    // so the table needs no initialisation at run time.
    const std::size_t* size;
};

const ShippedTransfer shippedTransfers[] = {
    {"skin-bone", vxlTransfer_skin_bone_tf, &vxlTransfer_skin_bone_tf_size},
    {"bone", vxlTransfer_bone_tf, &vxlTransfer_bone_tf_size},
};

}  // namespace

std::string vxlShippedTransferNames() {
    std::string names;
    for (const ShippedTransfer& t : shippedTransfers)
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    return names;
}

bool vxlReadTransfer(const std::string& path, std::vector<VxlTransferPoint>* points, std::string* reason) {
    // A shipped name works from any folder; a file of that name is reached
    // as ./NAME.
    for (const ShippedTransfer& t : shippedTransfers)
        if (path == t.name)
            return vxlParseTransfer(std::string(reinterpret_cast<const char*>(t.text), *t.size), points, reason);
    // A FIFO or a device would block the open or the first read.
    bool notRegular = false;
    // Cleared so that a value left by some earlier call is not reported as the reason.
    errno = 0;
    std::FILE* f = vxOpenRegularForReading(path.c_str(), &notRegular);
    if (f == nullptr) {
        *reason = notRegular ? "not a regular file" : vxlReason(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    // The limit is tested before each append, so `text` outgrows it by at most one buffer: enough
    // to tell a file that is too large from one of exactly 1 MiB, which passes.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= MAX_TRANSFER_BYTES)
        text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(f);
    if (failed) {
        *reason = vxlReason(error);
        return false;
    }
    if (text.size() > MAX_TRANSFER_BYTES) {
        *reason = "too large for a transfer function (more than 1 MiB)";
        return false;
    }
    return vxlParseTransfer(text, points, reason);
}
