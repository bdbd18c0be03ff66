// Output slices made in any order, each from the one or two source slices
// it lies on or between, for a volume whose planes need no resampling
// within the plane: how `vxl import` makes such a volume on every thread at
// once, straight from a source that serves several readers at a time
// (VxlSource::readers), each thread with a maker of its own. A slice is made
// by the steps VxlVolumeResampler takes, sample for sample, so that the
// bytes are the same for either way and for every --threads.
#ifndef VXL_VXL_IMPORT_SLICE_MAKER_H
#define VXL_VXL_IMPORT_SLICE_MAKER_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vxl/import/orient.h"
#include "vxl/import/page_io.h"
#include "vxl/import/resample.h"
#include "vxl/import/source.h"

// The level of every stored sample of 8 or 16 bits, indexed by its bits:
// one look-up a sample where no slice is blended from two. Empty for wider
// or floating-point samples.
template <typename T>
std::vector<std::uint16_t> vxlStoredLevels(const VxlSourceInfo& info, const VxlLeveller<T>& level) {
    const int bytes = vxlSampleBytes(info.type);
    if (!vxlSampleIsInteger(info.type) || bytes > 2)
        return {};
    const std::size_t n = bytes == 1 ? 256 : 65536;
    std::vector<std::uint8_t> narrow(bytes == 1 ? n : 0);
    std::vector<std::uint16_t> wide(bytes == 2 ? n : 0);
    for (std::size_t p = 0; p < n; ++p)
        (bytes == 1 ? narrow[p] = static_cast<std::uint8_t>(p) : wide[p] = static_cast<std::uint16_t>(p));
    std::vector<T> values(n);
    vxlToValues(bytes == 1 ? static_cast<const void*>(narrow.data()) : static_cast<const void*>(wide.data()),
                info.type, static_cast<std::int64_t>(n), info.slope, info.intercept, values.data());
    std::vector<std::uint16_t> levels(n);
    level(values.data(), static_cast<std::int64_t>(n), levels.data());
    return levels;
}

template <typename T>
class VxlSliceMaker {
public:
    // Whether the slices of a source so oriented and planned can be made so:
    // its axes in the output's order, each plane kept as it is.
    static bool serves(const VxlOrientation& o, const VxlAxisPlan plans[3]) {
        return o.sourceAxis[0] == 0 && o.sourceAxis[1] == 1 && o.sourceAxis[2] == 2 && plans[0].identity &&
               plans[1].identity;
    }

    // `storedLevels`: vxlStoredLevels' table, used where every output
    // slice lies on a source slice; empty to work through the values.
    VxlSliceMaker(VxlSource& source, unsigned reader, const VxlOrientation& o, const VxlAxisPlan& slices,
                  bool integer, const VxlLeveller<T>& level, const std::vector<std::uint16_t>& storedLevels)
        : source_(source), reader_(reader), o_(o), slices_(slices), integer_(integer), level_(level),
          stored_(storedLevels.empty() ? nullptr : storedLevels.data()) {
        const VxlSourceInfo& info = source.info();
        columns_ = info.size[0];
        rows_ = info.size[1];
        bytes_ = vxlSampleBytes(info.type);
    }

    // Output slice z (0 <= z < slices.count) as levels into `to`, in host
    // order; false with the reader's reason.
    bool make(std::int64_t z, std::uint16_t* to, std::string* reason) {
        std::int64_t m = z;
        double w = 0;
        if (!slices_.identity)
            slices_.at(z, &m, &w);
        const std::int64_t count = columns_ * rows_;
        // Between source slices, each source slice is read once as values
        // for the slices around it; on them, as stored bits.
        if (stored_ != nullptr && slices_.identity) {
            if (!read(m, reason))
                return false;
            if (bytes_ == 1)
                lookUp(reinterpret_cast<const std::uint8_t*>(raw_.data()), to);
            else
                lookUp(reinterpret_cast<const std::uint16_t*>(raw_.data()), to);
            return true;
        }
        const T* a = hold(m, w == 0 ? m : m + 1, reason);
        if (a == nullptr)
            return false;
        if (w == 0) {
            level_(a, count, to);
            return true;
        }
        const T* b = planes_[held_[0] == m + 1 ? 0 : 1].data();
        // Blended and levelled a piece at a time, the piece kept in the
        // processor's cache between the two.
        blended_.resize(static_cast<std::size_t>(std::min(count, PIECE)));
        for (std::int64_t p = 0; p < count; p += PIECE) {
            const std::int64_t n = std::min(PIECE, count - p);
            vxlBlend(a + p, b + p, w, n, integer_, blended_.data());
            level_(blended_.data(), n, to + p);
        }
        return true;
    }

private:
    static constexpr std::int64_t PIECE = 4096;

    // Source slice k of the output's order, read as stored.
    bool read(std::int64_t m, std::string* reason) {
        // Made on the thread that uses it, when first needed: the system
        // then lays out the pages of every thread's buffers side by side.
        if (raw_.data() == nullptr)
            raw_.resize(columns_ * rows_ * bytes_);
        const std::int64_t k = o_.flip[2] ? source_.info().size[2] - 1 - m : m;
        return source_.readSliceOn(reader_, k, raw_.data(), reason);
    }

    // Output planes m and n (m itself, or the next) as values; the values
    // of m, null with a reason when a slice could not be read.
    const T* hold(std::int64_t m, std::int64_t n, std::string* reason) {
        for (const std::int64_t want : {m, n}) {
            if (held_[0] == want || held_[1] == want)
                continue;
            // The slot of neither plane is refilled.
            const int s = held_[0] != m && held_[0] != n ? 0 : 1;
            held_[s] = -1;
            if (!read(want, reason))
                return nullptr;
            toValues(planes_[s]);
            held_[s] = want;
        }
        return planes_[held_[0] == m ? 0 : 1].data();
    }

    // The slice just read as values, flipped within the plane as the output
    // runs.
    void toValues(std::vector<T>& plane) {
        const VxlSourceInfo& info = source_.info();
        plane.resize(static_cast<std::size_t>(columns_ * rows_));
        if (!o_.flip[0] && !o_.flip[1]) {
            vxlToValues(raw_.data(), info.type, columns_ * rows_, info.slope, info.intercept, plane.data());
            return;
        }
        const char* raw = reinterpret_cast<const char*>(raw_.data());
        for (std::int64_t r = 0; r < rows_; ++r) {
            const std::int64_t from = o_.flip[1] ? rows_ - 1 - r : r;
            T* row = plane.data() + r * columns_;
            vxlToValues(raw + from * columns_ * bytes_, info.type, columns_, info.slope, info.intercept, row);
            if (o_.flip[0])
                std::reverse(row, row + columns_);
        }
    }

    template <typename Bits>
    void lookUp(const Bits* raw, std::uint16_t* to) const {
        for (std::int64_t r = 0; r < rows_; ++r) {
            const Bits* from = raw + (o_.flip[1] ? rows_ - 1 - r : r) * columns_;
            std::uint16_t* into = to + r * columns_;
            if (o_.flip[0])
                for (std::int64_t c = 0; c < columns_; ++c)
                    into[c] = stored_[from[columns_ - 1 - c]];
            else
                for (std::int64_t c = 0; c < columns_; ++c)
                    into[c] = stored_[from[c]];
        }
    }

    VxlSource& source_;
    const unsigned reader_;
    const VxlOrientation o_;
    const VxlAxisPlan& slices_;
    const bool integer_;
    const VxlLeveller<T>& level_;
    const std::uint16_t* stored_;
    std::int64_t columns_ = 0, rows_ = 0, bytes_ = 0;
    VxlPageBuffer raw_;
    std::vector<T> planes_[2], blended_;
    std::int64_t held_[2] = {-1, -1};
};

#endif
