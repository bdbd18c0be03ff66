// Readable text <-> the Shift_JIS (code page 932) bytes the tools write,
// through the C library's iconv, so expected texts are written as UTF-8.
#ifndef VXL_TESTS_SJIS_H
#define VXL_TESTS_SJIS_H

#include <iconv.h>

#include <stdexcept>
#include <string>

inline std::string vxConvertText(const std::string& in, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("no iconv from ") + from + " to " + to);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = &out[0];
    std::size_t dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || srcLeft != 0)
        throw std::runtime_error(std::string("text does not convert from ") + from + " to " + to);
    out.resize(out.size() - dstLeft);
    return out;
}

inline std::string vxSjis(const std::string& utf8) { return vxConvertText(utf8, "UTF-8", "CP932"); }
inline std::string vxUtf8(const std::string& sjis) { return vxConvertText(sjis, "CP932", "UTF-8"); }

#endif
