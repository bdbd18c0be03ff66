/*
 * Sorts the scanned frames into the volumes a user can choose from, and words the list lines and
 * the reasons for failure. vxlDicomVolumes groups frames by series UID and hands each group to a
 * Sorter, which gathers stacks of like orientation, sets stray frames aside, and splits a stack
 * whose positions repeat by the attributes that tell its frames apart. Frames are passed about as
 * indexes into scan.frames, and a frame's image is in turn an index into scan.files. Trouble with
 * one stack is recorded in its volume's problem, so the other volumes stay usable; only when no
 * volume has a frame does the whole call fail.
 */
#include "vxl/import/dicom/series.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "vxl/import/stream.h"

namespace {

// Slices closer than this along the normal lie at the same position.
constexpr double kSamePosition = 1e-3;

constexpr double kPi = 3.14159265358979323846;

// Scales v to length 1 in place. The test is written as !(length > 0) so that a NaN fails it as
// well as a zero; on failure v is left as it was.
bool unit(double v[3]) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(length > 0) || !std::isfinite(length))
        return false;
    for (int n = 0; n < 3; ++n)
        v[n] /= length;
    return true;
}

// Both vectors must already have length 1.
double degreesBetween(const double a[3], const double b[3]) {
    // Rounding can bring the product of two equal unit vectors just above 1, where acos gives NaN
    // and every later comparison with the limit would fail.
    const double dot = std::max(-1.0, std::min(1.0, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
    return std::acos(dot) * 180 / kPi;
}

// A frame's orientation as two unit vectors; false for a zero one.
bool unitOrientation(const VxlDicomFrame& f, double o[6]) {
    // Works on a copy, so the frame keeps the values it was read with. Components that are not
    // finite also give false, and then o is not to be used.
    std::copy(f.orientation, f.orientation + 6, o);
    return unit(o) && unit(o + 3);
}

// The larger of the two angles counts, so rows and columns must both agree. Slices turned by 90
// degrees within their own plane share a normal but still come out 90 degrees apart.
double orientationDegrees(const double a[6], const double b[6]) {
    return std::max(degreesBetween(a, b), degreesBetween(a + 3, b + 3));
}

// Whether two key values compare as numbers, and how.
bool numberLess(const std::string& a, const std::string& b, bool* less) {
    double x = 0, y = 0;
    // Only the part before the first backslash is compared, that is the first of several values.
    // Equal numbers also give false, so that the caller falls back on the text and '1' and '1.0'
    // still get a fixed order.
    if (!vxlParseDouble(a.substr(0, a.find('\\')), &x) || !vxlParseDouble(b.substr(0, b.find('\\')), &y) || x == y)
        return false;
    *less = x < y;
    return true;
}

// Numbers go by size, so '2' comes before '10', which plain text order would reverse. Where either
// value is no number, the text decides.
bool keyLess(const std::string& a, const std::string& b) {
    bool less = false;
    return numberLess(a, b, &less) ? less : a < b;
}

// The name of an orientation by the axis its normal runs closest to.
std::string orientationName(const double normal[3]) {
    const double x = std::fabs(normal[0]), y = std::fabs(normal[1]), z = std::fabs(normal[2]);
    const double most = std::max({x, y, z});
    // 0.9 is the cosine of about 26 degrees: a normal tilted further than that from every axis is
    // oblique. A normal of (0, 0.5, 0.87) has 0.87 as its largest part and so is oblique, while
    // (0, 0.3, 0.95) is axial.
    if (most < 0.9)
        return "oblique";
    return most == z ? "axial" : most == y ? "coronal" : "sagittal";
}

std::string orientationNameOf(const double o[6]) {
    // The cross product of rows and columns. Rows (1, 0, 0) with columns (0, 1, 0) give (0, 0, 1),
    // axial; with columns (0, 0, -1) they give (0, 1, 0), coronal.
    const double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    return orientationName(n);
}

// The folder (or the one file) below SOURCE holding every one of `files`.
std::string commonPlace(const std::vector<std::string>& files) {
    if (files.empty())
        return ".";
    bool one = true;
    for (const std::string& f : files)
        one = one && f == files[0];
    // All frames in one file: the place is the file itself. Its relative path is empty when SOURCE
    // is that file.
    if (one)
        return files[0].empty() ? "." : files[0];
    // Starts from the first file's folder, which is empty for a file lying directly in SOURCE.
    std::string common = files[0].substr(0, files[0].rfind('/') == std::string::npos ? 0 : files[0].rfind('/'));
    for (const std::string& f : files) {
        const std::string folder = f.substr(0, f.rfind('/') == std::string::npos ? 0 : f.rfind('/'));
        // Cuts the last folder off until what is left holds this file too. With 'a/b' so far and a
        // file in 'a/c', it becomes 'a', which matches as 'a/'. The slash in the comparison keeps
        // 'a/b' from passing for a parent of 'a/bc'.
        while (!common.empty() && !(folder == common || folder.compare(0, common.size() + 1, common + "/") == 0)) {
            const std::size_t cut = common.rfind('/');
            common = cut == std::string::npos ? std::string() : common.substr(0, cut);
        }
    }
    return common.empty() ? "." : common;
}

// Frames with the same Stack ID and nearly the same orientation. The representative is the unit
// orientation of the first frame put in and is never updated, so the stack cannot drift as frames
// are added.
struct Stack {
    std::string id;
    double representative[6];
    std::vector<std::int32_t> frames;
};

// Works on one series at a time and keeps nothing between calls but the scan, which it holds by
// reference and which must therefore outlive it.
class Sorter {
public:
    Sorter(const VxlDicomScan& scan) : scan_(scan) {}

    // The series' volumes, appended to `out` in the series' own order.
    void series(const std::vector<std::int32_t>& members, std::vector<VxlDicomVolume>* out) {
        std::vector<VxlDicomSetAside> aside;
        std::vector<Stack> stacks;
        for (const std::int32_t m : members) {
            const VxlDicomFrame& f = frame(m);
            double o[6];
            // The order of these tests decides which reason is given for a frame that fails
            // several of them.
            if (f.localizer) {
                aside.push_back({m, "a localizer"});
            } else if (!f.hasPosition) {
                aside.push_back({m, "has no Image Position (Patient)"});
            } else if (!f.hasOrientation) {
                aside.push_back({m, "has no Image Orientation (Patient)"});
            } else if (!unitOrientation(f, o)) {
                aside.push_back({m, "its Image Orientation (Patient) has a zero vector"});
            } else {
                // The first stack that fits takes the frame. The pointer is used before the next
                // push_back, which may move the stacks.
                Stack* into = nullptr;
                for (Stack& s : stacks)
                    if (s.id == f.stack && orientationDegrees(s.representative, o) <= VXL_DICOM_SAME_ORIENTATION) {
                        into = &s;
                        break;
                    }
                if (into == nullptr) {
                    stacks.push_back(Stack{f.stack, {}, {}});
                    into = &stacks.back();
                    std::copy(o, o + 6, into->representative);
                }
                into->frames.push_back(m);
            }
        }
        // A lone frame beside stacks of several is no stack of its own.
        std::size_t most = 0;
        for (const Stack& s : stacks)
            most = std::max(most, s.frames.size());
        std::vector<Stack> kept;
        const Stack* main = nullptr;
        // The strict comparison lets the earliest of equally large stacks be the main one. No
        // stack is added from here on, so the pointer stays good.
        for (const Stack& s : stacks)
            if (main == nullptr || s.frames.size() > main->frames.size())
                main = &s;
        for (const Stack& s : stacks) {
            // With stacks of 20 and 1 frames, the single frame is set aside. When every stack has
            // just one frame, the main one is kept, so that a series of single slices still gives
            // a volume.
            if (s.frames.size() >= 2 || (most < 2 && &s == main)) {
                kept.push_back(s);
                continue;
            }
            const double degrees = orientationDegrees(s.representative, main->representative);
            std::ostringstream why;
            // Two stacks of the same ID are always further apart than the limit, or their frames
            // would have been joined. A smaller angle therefore means that the Stack ID is what
            // differs.
            if (degrees > VXL_DICOM_SAME_ORIENTATION) {
                why.precision(3);
                why << "its orientation is " << degrees << " degrees from that of the series' other slices";
            } else {
                why << "alone in its stack '" << vxlPrintable(s.id) << "'";
            }
            aside.push_back({s.frames[0], why.str()});
        }
        // Stacks by their Stack IDs, else in the order of the files, so
        // that the list is the same however a file orders its frames.
        std::stable_sort(kept.begin(), kept.end(), [](const Stack& a, const Stack& b) {
            if (a.id != b.id)
                return keyLess(a.id, b.id);
            const std::string x = orientationNameOf(a.representative), y = orientationNameOf(b.representative);
            return x != y ? x < y : a.frames.front() < b.frames.front();
        });
        // Lone frames were added after the loop over the members, so the list has to be put back
        // into frame order. No frame is in it twice, hence no ties.
        std::sort(aside.begin(), aside.end(),
                  [](const VxlDicomSetAside& a, const VxlDicomSetAside& b) { return a.frame < b.frame; });
        const std::size_t first = out->size();
        for (const Stack& s : kept)
            volumes(s, kept.size() > 1, kept, out);
        if (kept.empty() && !aside.empty()) {
            // Nothing but what is set aside (projections, localizers): an
            // entry the list shows, that is never read.
            VxlDicomVolume none;
            none.file = frame(aside[0].frame).image;
            std::vector<std::string> files;
            for (const VxlDicomSetAside& a : aside)
                files.push_back(fileOf(a.frame));
            none.where = commonPlace(files);
            none.setAside = aside;
            none.seriesFrames = static_cast<std::int64_t>(members.size());
            none.problem = vxlReason(pathOf(aside[0].frame),
                                     "no slice of its series is left: " + std::to_string(aside.size()) +
                                         (aside.size() == 1 ? " is" : " are") + " set aside (the first: " +
                                         aside[0].why + ")");
            out->push_back(std::move(none));
        }
        // Only the volumes added by this call get the series' details; `out` may have held others
        // before.
        for (std::size_t v = first; v < out->size(); ++v) {
            (*out)[v].setAside = aside;
            (*out)[v].seriesFrames = static_cast<std::int64_t>(members.size());
        }
    }

private:
    const VxlDicomFrame& frame(std::int32_t m) const { return scan_.frames[static_cast<std::size_t>(m)]; }
    const std::string& fileOf(std::int32_t m) const {
        return scan_.files[static_cast<std::size_t>(frame(m).image)].image.relative;
    }
    const std::string& pathOf(std::int32_t m) const {
        return scan_.files[static_cast<std::size_t>(frame(m).image)].image.path;
    }
    // "frame N" of a file of several frames, else nothing.
    std::string frameOf(std::int32_t m) const {
        // Frames are counted from 0 in the scan and from 1 in messages.
        const VxlDicomFrame& f = frame(m);
        return scan_.files[static_cast<std::size_t>(f.image)].image.frames > 1 ? "frame " + std::to_string(f.index + 1)
                                                                                : std::string();
    }

    // Why two frames at one position make a stack that cannot be read.
    std::string samePosition(std::int32_t a, std::int32_t b) const {
        const std::string quoted = "'" + vxlPrintable(pathOf(b)) + "'";
        // Names the other frame as briefly as is clear: 'its frame 3' within the same file, the
        // quoted path for a file of one frame, and 'frame 3 of' that path for a file of several.
        const std::string other = pathOf(a) == pathOf(b) ? "its " + frameOf(b)
                                  : frameOf(b).empty()   ? quoted
                                                         : frameOf(b) + " of " + quoted;
        const std::string what = "lies at the same position as " + other + ", and no attribute tells their volumes apart";
        return vxlReason(pathOf(a), frameOf(a).empty() ? what : "its " + frameOf(a) + " " + what);
    }

    // The stack's label among its series' stacks: its Stack ID where those
    // tell them apart, else its orientation.
    static std::string stackLabel(const Stack& s, const std::vector<Stack>& all, const double normal[3]) {
        bool idsDiffer = false;
        for (const Stack& other : all)
            idsDiffer = idsDiffer || other.id != s.id;
        if (idsDiffer)
            return "stack " + vxlPrintable(s.id.empty() ? "(none)" : s.id);
        std::string name = orientationName(normal);
        std::size_t same = 0, at = 0;
        for (const Stack& other : all) {
            // Counts the stacks that share this name and notes this one's place among them, found
            // by address. Two axial stacks become 'axial 1' and 'axial 2'; a single one stays
            // 'axial'.
            if (orientationNameOf(other.representative) == name) {
                ++same;
                if (&other == &s)
                    at = same;
            }
        }
        return same > 1 ? name + " " + std::to_string(at) : name;
    }

    // The stack's volumes: one, or one per value of the first attribute (or
    // pair) that leaves no two frames of a volume at one position.
    void volumes(const Stack& s, bool labelled, const std::vector<Stack>& all, std::vector<VxlDicomVolume>* out) {
        VxlDicomVolume v;
        // The stack's orientation: the mean of its frames', made orthonormal.
        double row[3] = {0, 0, 0}, column[3] = {0, 0, 0};
        // Summing unit vectors and scaling the sum gives the mean direction. The sum cannot
        // vanish, as every frame lies within a few degrees of the representative.
        for (const std::int32_t m : s.frames) {
            double o[6];
            unitOrientation(frame(m), o);
            for (int n = 0; n < 3; ++n) {
                row[n] += o[n];
                column[n] += o[3 + n];
            }
        }
        unit(row);
        // Takes out of the columns what runs along the rows. Rows (1, 0, 0) and columns (0.6, 0.8,
        // 0) give 0.6 here, which leaves (0, 0.8, 0) and, once scaled, (0, 1, 0).
        const double along = row[0] * column[0] + row[1] * column[1] + row[2] * column[2];
        for (int n = 0; n < 3; ++n)
            column[n] -= along * row[n];
        // Rows and columns along one line span no plane: the slices have no
        // normal to be stacked along.
        const bool plane = unit(column);
        if (!plane)
            std::copy(s.representative + 3, s.representative + 6, column);
        std::copy(row, row + 3, v.orientation);
        std::copy(column, column + 3, v.orientation + 3);
        v.normal[0] = row[1] * column[2] - row[2] * column[1];
        v.normal[1] = row[2] * column[0] - row[0] * column[2];
        v.normal[2] = row[0] * column[1] - row[1] * column[0];
        if (!plane || !unit(v.normal)) {
            v.problem = vxlReason(pathOf(s.frames.front()),
                                  "its Image Orientation (Patient) lays rows and columns along one line");
            v.normal[0] = v.normal[1] = 0;
            v.normal[2] = 1;
        }
        const std::string stackName = labelled ? stackLabel(s, all, v.normal) : std::string();

        // Starts as one unnamed group of the whole stack, which is what a stack without repeated
        // positions keeps.
        std::vector<std::vector<std::int32_t>> groups{s.frames};
        std::vector<std::string> names{std::string()};
        std::int32_t first = 0, second = 0;
        if (repeats(s.frames, v.normal, &first, &second)) {
            // When no attribute separates the frames, the stack remains a single volume that
            // carries the reason, naming the two frames that clash.
            if (!split(s.frames, v.normal, &groups, &names)) {
                v.problem = samePosition(first, second);
                groups = {s.frames};
                names = {std::string()};
            }
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // Each group takes over the stack's orientation and normal, so the positions in all of
            // them are measured along the same line.
            VxlDicomVolume one = v;
            std::vector<std::pair<double, std::int32_t>> placed;
            for (const std::int32_t m : groups[g])
                placed.push_back({position(m, v.normal), m});
            std::stable_sort(placed.begin(), placed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::string> files;
            for (const auto& p : placed) {
                one.frames.push_back(p.second);
                one.along.push_back(p.first);
                files.push_back(fileOf(p.second));
            }
            // The slice lowest along the normal supplies the file for the series' attributes. A
            // group has at least one frame, so placed[0] exists.
            one.file = frame(placed[0].second).image;
            one.where = commonPlace(files);
            one.label = stackName;
            if (!names[g].empty())
                one.label += (one.label.empty() ? "" : ", ") + names[g];
            out->push_back(std::move(one));
        }
    }

    // The distance from the patient origin along the normal. In-plane offsets drop out: with
    // normal (0, 0, 1), the point (-120, -90, 35.5) is at 35.5.
    double position(std::int32_t m, const double normal[3]) const {
        const double* p = frame(m).position;
        return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2];
    }

    // Whether two of the frames lie at one position; which two, when asked.
    bool repeats(const std::vector<std::int32_t>& frames, const double normal[3], std::int32_t* a,
                 std::int32_t* b) const {
        std::vector<std::pair<double, std::int32_t>> placed;
        for (const std::int32_t m : frames)
            placed.push_back({position(m, normal), m});
        // Once sorted, the closest positions are neighbours, so comparing each with the one before
        // it is enough. 10 and 10.0004 repeat; 10 and 12.5 do not.
        std::stable_sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t n = 1; n < placed.size(); ++n)
            if (placed[n].first - placed[n - 1].first < kSamePosition) {
                // The two pointers are given together or not at all; only the first is tested.
                if (a != nullptr) {
                    *a = placed[n].second;
                    *b = placed[n - 1].second;
                }
                return true;
            }
        return false;
    }

    // Splits the frames by the first key (or pair of keys, in order) whose
    // values leave no position repeated within a group; false when none does.
    bool split(const std::vector<std::int32_t>& frames, const double normal[3],
               std::vector<std::vector<std::int32_t>>* groups, std::vector<std::string>* names) const {
        // A key with the same value in every frame cannot separate them, so only the varying keys
        // are tried.
        std::vector<int> varying;
        for (int k = 0; k < VXL_VOLUME_KEYS; ++k) {
            const std::string& one = frame(frames[0]).keys[k];
            for (const std::int32_t m : frames)
                if (frame(m).keys[k] != one) {
                    varying.push_back(k);
                    break;
                }
        }
        // Single keys come first, then pairs, both in key order. Varying keys 0, 2 and 5 give 0,
        // 2, 5, then 0 with 2, 0 with 5, and 2 with 5. The first choice that works wins, so the
        // order of the keys matters.
        std::vector<std::vector<int>> choices;
        for (const int k : varying)
            choices.push_back({k});
        for (std::size_t i = 0; i < varying.size(); ++i)
            for (std::size_t j = i + 1; j < varying.size(); ++j)
                choices.push_back({varying[i], varying[j]});
        for (const std::vector<int>& keys : choices) {
            // values[n] and by[n] belong together: the key values of a group and its frames.
            // Values are compared as exact text, so '1' and '1.0' make two groups, and frames with
            // an empty value make one of their own.
            std::vector<std::vector<std::string>> values;
            std::vector<std::vector<std::int32_t>> by;
            for (const std::int32_t m : frames) {
                std::vector<std::string> value;
                for (const int k : keys)
                    value.push_back(frame(m).keys[k]);
                const auto at = std::find(values.begin(), values.end(), value);
                if (at == values.end()) {
                    values.push_back(value);
                    by.push_back({m});
                } else {
                    by[static_cast<std::size_t>(at - values.begin())].push_back(m);
                }
            }
            bool sound = true;
            for (const auto& group : by)
                sound = sound && !repeats(group, normal, nullptr, nullptr);
            if (!sound)
                continue;
            // The volumes by their values, the first key first.
            std::vector<std::size_t> order(values.size());
            // Sorts indexes and not the groups, because values and by must stay in step. Values
            // '10' and '2' give the order 1, 0.
            for (std::size_t n = 0; n < order.size(); ++n)
                order[n] = n;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                for (std::size_t k = 0; k < keys.size(); ++k)
                    if (values[x][k] != values[y][k])
                        return keyLess(values[x][k], values[y][k]);
                return false;
            });
            // The results are touched only once a choice has worked, so a failed split leaves the
            // caller's groups as they were.
            groups->clear();
            names->clear();
            for (const std::size_t n : order) {
                groups->push_back(by[n]);
                std::string name;
                for (std::size_t k = 0; k < keys.size(); ++k)
                    name += (k > 0 ? ", " : "") + std::string(vxlDicomKeyName(keys[k])) + " " +
                            vxlPrintable(values[n][k].empty() ? "(none)" : values[n][k]);
                names->push_back(name);
            }
            return true;
        }
        return false;
    }

    const VxlDicomScan& scan_;
};

// Why nothing below SOURCE is a volume, naming the file that shows it.
std::string nothingFound(const VxlDicomScan& scan) {
    // The most telling reason comes first: a broken file, then a refused one, then a frame that
    // cannot be a slice, and last what SOURCE as a whole lacks.
    for (const VxlDicomScanned& f : scan.files)
        if (f.kind == VxlDicomScanned::Broken)
            return vxlReason(f.image.path, f.why);
    for (const VxlDicomScanned& f : scan.files)
        if (f.kind == VxlDicomScanned::Refused)
            return vxlReason(f.image.path, f.why);
    for (const VxlDicomFrame& frame : scan.frames) {
        const VxlDicomScanned& f = scan.files[static_cast<std::size_t>(frame.image)];
        std::string why;
        // The parts join into one sentence, such as 'has no Series Instance UID and no Image
        // Position (Patient)', with the ending added below. A frame with none of these faults is
        // passed over.
        if (f.image.seriesUid.empty())
            why = "has no Series Instance UID";
        if (!frame.hasPosition)
            why += std::string(why.empty() ? "has" : " and") + " no Image Position (Patient)";
        else if (frame.localizer)
            why += std::string(why.empty() ? "" : ", and is ") + "a localizer";
        if (!why.empty())
            return vxlReason(f.image.path, why + ": it is no slice of a volume");
    }
    if (scan.tree.files.size() == 1 && scan.tree.files[0].empty())  // SOURCE is one file
        return vxlReason(scan.source, scan.files[0].kind == VxlDicomScanned::NotDicom
                                          ? "not a DICOM file"
                                          : "a DICOM file that holds no image");
    // Some file is DICOM, so the message must not say that there are none.
    for (const VxlDicomScanned& f : scan.files)
        if (f.kind != VxlDicomScanned::NotDicom)
            return vxlReason(scan.source, "holds no DICOM images");
    if (scan.tree.files.empty())
        return vxlReason(scan.source, "the folder is empty: no files in it or in the folders in it");
    return vxlReason(scan.source, "holds no DICOM files (raw slices need --raw)");
}

}  // namespace

bool vxlDicomVolumes(const VxlDicomScan& scan, std::vector<VxlDicomVolume>* volumes, std::string* why) {
    // Series in the order of their first file; sorted below.
    std::map<std::string, std::size_t> index;
    std::vector<std::vector<std::int32_t>> members;
    for (std::size_t m = 0; m < scan.frames.size(); ++m) {
        const std::string& uid = scan.files[static_cast<std::size_t>(scan.frames[m].image)].image.seriesUid;
        // emplace leaves an existing entry alone and returns it, so found points at the series'
        // place in either case. A new UID gets the next place, which the empty list added below
        // then fills.
        const auto found = index.emplace(uid, members.size());
        if (found.second)
            members.emplace_back();
        members[found.first->second].push_back(static_cast<std::int32_t>(m));
    }
    struct Series {
        std::int64_t number;
        std::string uid;
        std::vector<VxlDicomVolume> volumes;
    };
    std::vector<Series> all;
    Sorter sorter(scan);
    for (const std::vector<std::int32_t>& m : members) {
        // The first frame's file gives the number and UID for the whole series.
        const VxlDicomImage& first = scan.files[static_cast<std::size_t>(scan.frames[static_cast<std::size_t>(m[0])].image)].image;
        Series s{first.seriesNumber, first.seriesUid, {}};
        sorter.series(m, &s.volumes);
        if (!s.volumes.empty())
            all.push_back(std::move(s));
    }
    // By Series Number, then UID, so that --series N means the same volume
    // on every run.
    std::stable_sort(all.begin(), all.end(), [](const Series& a, const Series& b) {
        return a.number != b.number ? a.number < b.number : a.uid < b.uid;
    });
    volumes->clear();
    bool slices = false;
    for (Series& s : all)
        for (VxlDicomVolume& v : s.volumes) {
            // A volume with a problem still counts if it has frames, so the list is shown with it.
            // Entries made up only of slices set aside do not count.
            slices = slices || !v.frames.empty();
            volumes->push_back(std::move(v));
        }
    if (!slices) {
        volumes->clear();
        *why = nothingFound(scan);
        return false;
    }
    return true;
}

std::string vxlDicomListLine(const VxlDicomVolume& v, const VxlDicomScan& scan) {
    // Number, size and description come from the one file chosen for the volume, not from each of
    // its slices.
    const VxlDicomImage& image = scan.files[static_cast<std::size_t>(v.file)].image;
    std::ostringstream line;
    if (image.hasSeriesNumber)
        line << "Series Number " << image.seriesNumber;
    else
        line << "no Series Number";
    // A series of nothing but slices set aside shows them.
    const std::size_t slices = v.frames.empty() ? static_cast<std::size_t>(v.seriesFrames) : v.frames.size();
    line << ", " << slices << (slices == 1 ? " slice" : " slices") << " of " << image.sliceColumns()
         << " x " << image.sliceRows();
    if (!image.modality.empty())
        line << ", " << vxlPrintable(image.modality);
    line << ", " << (image.description.empty() ? "(no description)" : vxlPrintable(image.description));
    if (!v.label.empty())
        line << ", " << v.label;
    if (image.seriesUid.empty())
        line << ", no Series Instance UID";
    line << ", in " << vxlPrintable(v.where);
    return line.str();
}
