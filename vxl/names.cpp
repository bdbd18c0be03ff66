#include "vxl/names.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (overlong forms, surrogates and code points above U+10FFFF
// are not valid).
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Each lead byte's sequence length and the range its second byte lies in.
    static const struct {
        unsigned char first, last;
        std::size_t length;
        unsigned char low, high;
    } leads[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF},
        {0xE0, 0xE0, 3, 0xA0, 0xBF},  // not overlong
        {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F},  // no surrogates
        {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF},  // not overlong
        {0xF1, 0xF3, 4, 0x80, 0xBF},
        {0xF4, 0xF4, 4, 0x80, 0x8F},  // not above U+10FFFF
    };
    const unsigned char b = at(i);
    if (b < 0x80)
        return 1;
    for (const auto& lead : leads) {
        if (b < lead.first || b > lead.last)
            continue;
        const std::size_t n = lead.length;
        if (i + n > s.size() || at(i + 1) < lead.low || at(i + 1) > lead.high)
            return 0;
        for (std::size_t k = 2; k < n; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF)
                return 0;
        return n;
    }
    return 0;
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

// The escapes both forms write alike: a backslash, a line feed, a tab and a
// carriage return as two characters; null for any other byte.
const char* shortEscape(unsigned char b) {
    switch (b) {
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    }
    return nullptr;
}

}  // namespace

std::string vxlEscapeName(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const std::size_t n = utf8Length(name, i);
        if (const char* escape = shortEscape(b)) {
            out += escape;
            ++i;
        } else if (n == 0 || b < 0x20 || b == 0x7F || isC1(name, i, n)) {
            // Each byte of it, so that the escape gives the bytes back.
            const std::size_t bytes = n == 0 ? 1 : n;
            for (std::size_t k = 0; k < bytes; ++k)
                out += hex("\\x%02X", static_cast<unsigned char>(name[i + k]));
            i += bytes;
        } else {
            out.append(name, i, n);
            i += n;
        }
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
        const char* escape = shortEscape(b);
        if (isC1(name, i, n)) {
            out += hex("\\u%04x", static_cast<unsigned char>(name[i + 1]));
        } else if (b == '"') {
            out += "\\\"";
        } else if (escape != nullptr) {
            out += escape;
        } else if (b < 0x20 || b == 0x7F) {
            out += hex("\\u%04x", b);
        } else {
            out.append(name, i, n);
        }
        i += n;
    }
    return out + "\"";
}

std::string vxlReportName(const std::string& name) {
    const std::string escaped = vxlEscapeName(name);
    // Every escape lengthens the name; when backslashes account for all of
    // it, nothing else needed one.
    std::size_t backslashes = 0;
    for (char c : name)
        backslashes += c == '\\';
    return escaped.size() == name.size() + backslashes ? name : escaped;
}
