// The seven rules of a sound voxel file, each broken one told in a sentence
// with the numbers involved, and the tally of the samples that rule 7
// needs. The shared library holds this in C terms, without the C++ run
// time; the tools' C++ forms at the end are made from it here, inline. What vxl check prints, what the library's interface returns and
// what every command refuses come from here.
#ifndef VXL_LIB_RULES_H
#define VXL_LIB_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/header.h"

// Rules 1 to 6 for a file of `fileSize` bytes whose header, if it has one,
// is `h`: each broken one, in rule order, as its code and its sentence
// ("rule 3: vxSize is 29491232 but the file holds ... bytes"). Returns how
// many; 0 when the structure is sound.
int vxRuleProblems(std::int64_t fileSize, const VOXELHEADER& h, vxlfile_problem problems[VXLFILE_PROBLEMS_MAX]);

// Samples per slice row, rows per slice, slices, and the whole count, for a
// file whose structure is sound.
struct VxlShape {
    std::int64_t rowLength, rows, slices, samples;
};
VxlShape vxlShape(const VOXELHEADER& h);

// Rule 7, gathered block by block in file order: the extremes, which levels
// occur, and the samples that are none of them.
class VxlLevelTally {
public:
    // Takes the next `count` samples (host order), the first of them at
    // index `first` of the file's samples.
    void add(const std::uint16_t* samples, std::size_t count, std::int64_t first);
    // Takes the tally of the samples that follow those added here.
    void addLater(const VxlLevelTally& later);
    // The report once every sample has been added.
    vxlfile_levels levels() const;
    // The value of the first sample that is no level (when there is one).
    std::uint16_t firstOffLevelValue() const { return firstValue_; }

private:
    std::uint16_t min_ = 65535, max_ = 0;  // of the samples that are not levels
    std::uint32_t present_ = 0;
    std::int64_t offLevel_ = 0, firstOffLevel_ = -1;
    std::uint16_t firstValue_ = 0;
};

// The sentence of a broken rule 7 for a file of `shape`: how many samples
// are no level and where the first one lies.
void vxLevelsSentence(const VxlShape& shape, const vxlfile_levels& levels, std::uint16_t firstValue,
                      char sentence[VXLFILE_SENTENCE_MAX]);

// ---- for the tools, in C++ ----

// One broken rule: its code (VXLFILE_ETRUNCATED ... VXLFILE_ELEVELS) and
// its sentence.
struct VxlProblem {
    int code;
    std::string sentence;
};

// Rules 1 to 6, as vxRuleProblems judges them.
inline std::vector<VxlProblem> vxlRuleProblems(std::int64_t fileSize, const VOXELHEADER& h) {
    vxlfile_problem found[VXLFILE_PROBLEMS_MAX];
    const int count = vxRuleProblems(fileSize, h, found);
    std::vector<VxlProblem> problems;
    for (int i = 0; i < count; ++i)
        problems.push_back({found[i].code, found[i].sentence});
    return problems;
}

// The same, as sentences only.
inline std::vector<std::string> vxlStructureProblems(std::int64_t fileSize, const VOXELHEADER& h) {
    std::vector<std::string> sentences;
    for (const VxlProblem& p : vxlRuleProblems(fileSize, h))
        sentences.push_back(p.sentence);
    return sentences;
}

#endif
