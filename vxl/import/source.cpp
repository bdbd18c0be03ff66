/*
 * Tells how stored samples are laid out, by byte width and by integer or floating point, and
 * checks geometry tokens character by character.
 */
#include "vxl/import/source.h"

int vxlSampleBytes(VxlSampleType type) {
    switch (type) {
    case VxlSampleType::U8:
    case VxlSampleType::S8: return 1;
    case VxlSampleType::U16:
    case VxlSampleType::S16: return 2;
    case VxlSampleType::U32:
    case VxlSampleType::S32:
    case VxlSampleType::F32: return 4;
    case VxlSampleType::U64:
    case VxlSampleType::S64:
    case VxlSampleType::F64: return 8;
    }
    // Only a value matching no case gets here.
    return 0;
}

bool vxlSampleIsInteger(VxlSampleType type) { return type != VxlSampleType::F32 && type != VxlSampleType::F64; }

bool vxlIsGeometryToken(const std::string& text) {
    // Fifteen characters still pass; sixteen do not.
    if (text.empty() || text.size() > 15)
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
