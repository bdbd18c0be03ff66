#include "vxl/names.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (overlong forms, surrogates and code points above U+10FFFF
// are not valid).
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    if (b < 0x80)
        return 1;
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return n;
}

// U+0080 to U+009F: C1 controls, which some terminals obey as escapes.
bool isC1(const std::string& s, std::size_t i, std::size_t n) {
    return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

std::string hex(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string vxlEscapeName(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const std::size_t n = utf8Length(name, i);
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\r') {
            out += "\\r";
        } else if (n == 0 || b < 0x20 || b == 0x7F || isC1(name, i, n)) {
            // Each byte of it, so that the escape gives the bytes back.
            const std::size_t bytes = n == 0 ? 1 : n;
            for (std::size_t k = 0; k < bytes; ++k)
                out += hex("\\x%02X", static_cast<unsigned char>(name[i + k]));
            i += bytes;
            continue;
        } else {
            out.append(name, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

std::string vxlJsonName(const std::string& name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const std::size_t n = utf8Length(name, i);
        if (n == 0) {
            out += hex("\\udc%02x", b);
            ++i;
            continue;
        }
        if (isC1(name, i, n)) {
            out += hex("\\u%04x", static_cast<unsigned char>(name[i + 1]));
        } else if (b == '"') {
            out += "\\\"";
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            out += hex("\\u%04x", b);
        } else {
            out.append(name, i, n);
        }
        i += n;
    }
    return out + "\"";
}
