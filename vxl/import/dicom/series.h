// The frames found below SOURCE sorted into the volumes the numbered list
// offers: by series (Series Instance UID; the files that have none form one
// series of their own), then by stack (Stack ID, and orientation within
// VXL_DICOM_SAME_ORIENTATION degrees), then, where a stack repeats its
// positions, by the first attribute that tells its volumes apart (Echo
// Number, Temporal Position, ..., frames.h). What a series holds that is no
// part of any of its stacks (localizers, frames without a position, a lone
// frame of another orientation) is set aside, each with its reason.
#ifndef VXL_VXL_IMPORT_DICOM_SERIES_H
#define VXL_VXL_IMPORT_DICOM_SERIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/tree.h"

// Slices whose row and column directions are within this many degrees of a
// stack's are slices of that stack.
constexpr double VXL_DICOM_SAME_ORIENTATION = 3.0;

// Everything found below SOURCE.
struct VxlDicomScan {
    std::string source;
    VxlDicomTree tree;
    std::vector<VxlDicomScanned> files;  // one per tree.files entry, in its order
    std::vector<VxlDicomFrame> frames;   // of the files that are images; frame.image indexes `files`
};

struct VxlDicomSetAside {
    std::int32_t frame;
    std::string why;
};

struct VxlDicomVolume {
    std::int32_t file = 0;  // one of its files, for the series' attributes
    std::string where;      // the folder below SOURCE that holds its files ("." for SOURCE), or its one file
    std::string label;      // what tells it from its series' other volumes; empty when it is alone
    std::vector<std::int32_t> frames;  // by position along the normal, ascending
    std::vector<double> along;         // those positions
    double orientation[6] = {1, 0, 0, 0, 1, 0};  // unit vectors, the stack's mean
    double normal[3] = {0, 0, 1};
    // Why the volume cannot be read (positions that repeat with nothing to
    // tell them apart; a series whose every frame is set aside, and which
    // then has no frames); empty when it can.
    std::string problem;
    std::vector<VxlDicomSetAside> setAside;  // of its series
    std::int64_t seriesFrames = 0;           // frames its series has in all
};

// The volumes, in the list's order; false, with a one-line reason naming the
// file at fault, when none has a frame.
bool vxlDicomVolumes(const VxlDicomScan& scan, std::vector<VxlDicomVolume>* volumes, std::string* why);

// The list's entry for a volume, after its place: its Series Number and
// what it holds.
std::string vxlDicomListLine(const VxlDicomVolume& volume, const VxlDicomScan& scan);

#endif
