// An enhanced multi-frame image (Enhanced CT and MR, their legacy-converted
// forms, and the like): each frame described by its item of the Per-frame
// Functional Groups, anything the item leaves out by the Shared Functional
// Groups, and, for rescaling alone, by the file's own attributes.
#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/tags.h"

namespace {

// Resolves the description of each frame of a multi-frame image by looking in the frame's own item
// first and in the shared item second. Groups keeps only pointers into the data set and offers two
// lookups: one takes a functional group whole, the other falls back to the shared group tag by
// tag. vxlDicomEnhancedFrames checks the item count, then runs these lookups once per frame and
// appends the results in frame order. Rescaling values have a third fallback, the top level of the
// data set.
class Groups {
public:
    // Nothing is copied, so the data set must outlive this object. Either pointer may be null, and
    // the lookups test for that.
    explicit Groups(const VxlDicomItem& top) : shared_(top.first(kSharedGroups)) {
        const VxlDicomElement* e = top.find(kPerFrameGroups);
        perFrame_ = e == nullptr ? nullptr : &e->items;
    }

    std::size_t perFrameItems() const { return perFrame_ == nullptr ? 0 : perFrame_->size(); }

    // The first item of functional group `sequence` for frame `m`: its
    // own, else the shared one; null when neither has it.
    const VxlDicomItem* group(std::size_t m, std::uint32_t sequence) const {
        if (perFrame_ != nullptr && m < perFrame_->size()) {
            const VxlDicomItem* own = (*perFrame_)[m].first(sequence);
            if (own != nullptr)
                return own;
        }
        return shared_ == nullptr ? nullptr : shared_->first(sequence);
    }

    // A value inside a functional group: frame `m`'s, else the shared one.
    const VxlDicomItem* holding(std::size_t m, std::uint32_t sequence, std::uint32_t tag) const {
        if (perFrame_ != nullptr && m < perFrame_->size()) {
            const VxlDicomItem* own = (*perFrame_)[m].first(sequence);
            // The frame's item must hold the tag itself; one that lacks it does not hide the
            // shared value.
            if (own != nullptr && own->find(tag) != nullptr)
                return own;
        }
        const VxlDicomItem* shared = shared_ == nullptr ? nullptr : shared_->first(sequence);
        return shared != nullptr && shared->find(tag) != nullptr ? shared : nullptr;
    }

private:
    const VxlDicomItem* shared_;
    const std::vector<VxlDicomItem>* perFrame_;
};

}  // namespace

// Either sequence is enough here, though a file of several frames with only the shared one is
// refused below by the item count.
bool vxlDicomHasFunctionalGroups(const VxlDicomDataSet& set) {
    return set.top.find(kPerFrameGroups) != nullptr || set.top.find(kSharedGroups) != nullptr;
}

bool vxlDicomEnhancedFrames(const VxlDicomDataSet& set, const VxlDicomImage& image,
                            std::vector<VxlDicomFrame>* frames, std::string* why) {
    const VxlDicomItem& top = set.top;
    const Groups groups(top);
    // A single frame may do without its item, since the lookups check the index and go on to the
    // shared group. With 20 frames, 19 items are refused, as frames and items are paired by
    // position alone.
    if (groups.perFrameItems() != static_cast<std::size_t>(image.frames) && image.frames > 1) {
        *why = "its Per-frame Functional Groups hold " + std::to_string(groups.perFrameItems()) + " items for " +
               std::to_string(image.frames) + " frames";
        return false;
    }
    const bool localizer = top.text(kImageType).find("LOCALIZER") != std::string::npos;
    frames->reserve(static_cast<std::size_t>(image.frames));
    for (std::int64_t m = 0; m < image.frames; ++m) {
        const std::size_t i = static_cast<std::size_t>(m);
        // Made afresh for each frame, so a value missing here keeps its default and not the
        // previous frame's.
        VxlDicomFrame f;
        f.index = m;
        const VxlDicomItem* position = groups.holding(i, kPlanePosition, kPosition);
        const VxlDicomItem* orientation = groups.holding(i, kPlaneOrientation, kOrientation);
        f.hasPosition = position != nullptr && position->numbers(kPosition, 3, f.position);
        f.hasOrientation = orientation != nullptr && orientation->numbers(kOrientation, 6, f.orientation);
        const VxlDicomItem* measures = groups.holding(i, kPixelMeasures, kPixelSpacing);
        f.hasSpacing = measures != nullptr && measures->numbers(kPixelSpacing, 2, f.spacing);
        // An absent or empty spacing only leaves hasSpacing false, but text that does not parse
        // refuses the whole image. Frames already appended then stay in the vector.
        if (measures != nullptr && !measures->text(kPixelSpacing).empty() && !f.hasSpacing) {
            *why = "frame " + std::to_string(m + 1) + ": its Pixel Spacing '" + measures->text(kPixelSpacing) +
                   "' is not two numbers";
            return false;
        }
        // Looked up apart from the spacing, so the two may come from different items.
        const VxlDicomItem* thickness = groups.holding(i, kPixelMeasures, kThickness);
        double t = 0;
        if (thickness != nullptr && thickness->numbers(kThickness, 1, &t) && t > 0)
            f.thickness = t;
        // Rescaling: the frame's group, the shared one, else the file's own.
        const VxlDicomItem* slope = groups.holding(i, kValueTransformation, kSlope);
        const VxlDicomItem* intercept = groups.holding(i, kValueTransformation, kIntercept);
        // Slope and intercept fall back separately: a frame may take its slope from its group and
        // its intercept from the file.
        if (slope == nullptr && top.find(kSlope) != nullptr)
            slope = &top;
        if (intercept == nullptr && top.find(kIntercept) != nullptr)
            intercept = &top;
        // Empty text is no error and leaves the defaults, slope 1 and intercept 0.
        if ((slope != nullptr && !slope->text(kSlope).empty() && !slope->numbers(kSlope, 1, &f.slope)) ||
            (intercept != nullptr && !intercept->text(kIntercept).empty() &&
             !intercept->numbers(kIntercept, 1, &f.intercept))) {
            *why = "frame " + std::to_string(m + 1) + ": its Rescale Slope or Intercept is not a number";
            return false;
        }
        const VxlDicomItem* unit = groups.holding(i, kValueTransformation, kRescaleType);
        f.rescaleType = (unit != nullptr ? unit : &top)->text(kRescaleType);
        const VxlDicomItem* content = groups.group(i, kFrameContent);
        f.stack = content == nullptr ? std::string() : content->text(kStackId);
        f.keys[VXL_KEY_TEMPORAL_INDEX] = vxlDicomKeyValue(content, kTemporalIndex, true);
        f.keys[VXL_KEY_ACQUISITION] = vxlDicomKeyValue(content, kFrameAcquisition, true);
        f.keys[VXL_KEY_ECHO_TIME] = vxlDicomKeyValue(groups.holding(i, kMrEcho, kEffectiveEchoTime), kEffectiveEchoTime, true);
        // Taken whole, so a b-value and gradient come from one item: a frame whose own item has b
        // 0 and no gradient does not pick up the shared gradient.
        const VxlDicomItem* diffusion = groups.group(i, kMrDiffusion);
        f.keys[VXL_KEY_B_VALUE] = vxlDicomKeyValue(diffusion, kBValue, true);
        f.keys[VXL_KEY_GRADIENT] =
            vxlDicomKeyValue(diffusion == nullptr ? nullptr : diffusion->first(kGradientDirection), kGradient, true);
        f.keys[VXL_KEY_TRIGGER_TIME] = vxlDicomKeyValue(groups.holding(i, kCardiac, kTriggerDelay), kTriggerDelay, true);
        const VxlDicomItem* type = groups.holding(i, kMrFrameType, kFrameType);
        if (type == nullptr)
            type = groups.holding(i, kCtFrameType, kFrameType);
        f.keys[VXL_KEY_IMAGE_TYPE] = vxlDicomKeyValue(type, kFrameType, false);
        // Either the file's image type or the frame's own is enough to mark it.
        f.localizer = localizer || f.keys[VXL_KEY_IMAGE_TYPE].find("LOCALIZER") != std::string::npos;
        frames->push_back(f);
    }
    return true;
}
