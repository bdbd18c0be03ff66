// The geometry block, read and written. What "sound" means, precisely:
//
//   The comment begins with <meta name="vxl-geometry"; otherwise there is no
//   block (VXLFILE_ENOGEOMETRY) and nothing else is looked at. Once it does,
//   the first line must be exactly
//       <meta name="vxl-geometry" content="ITEMS">
//   (these spaces, quotes and lower case, nothing more in the element, at
//   most 4096 bytes) followed by one '\n', else the block is malformed
//   (VXLFILE_EGEOMETRY). ITEMS are printable ASCII, none of them '"': no
//   items at all, or KEY=VALUE items separated by ';', each KEY one or more
//   letters, digits, '-' or '_' and given once, each VALUE not empty. The
//   keys edge, origin, window, unit and modality are judged; any other key
//   is passed over. A number is -?D+(.D+)?([eE][+-]?D+)?, read as the
//   nearest double, and must be finite.
//
// Numbers never go through the C locale's decimal point: a number is read
// by handing strtod its digits as an integer with an exponent ("12025e-2"),
// which every locale reads alike, and written from the digits of "%.*e"
// whatever character the locale puts between them.
#include "lib/geometry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char PREFIX[] = "<meta name=\"vxl-geometry\"";
const char CONTENT[] = " content=\"";
const size_t PREFIX_LENGTH = sizeof PREFIX - 1;
const size_t CONTENT_LENGTH = sizeof CONTENT - 1;

// Items of "k=v" and a ';' each: no block line holds more.
const size_t ITEMS_MAX = VX_GEOMETRY_LINE_MAX / 4 + 1;

// Significant digits handed to strtod. A double is settled by its first 768
// significant digits and whether any digit after them is not zero, so the
// rest stand in as one sticky '1'.
const size_t DIGITS_MAX = 800;

bool isFinite(double v) {
    return v - v == 0.0;  // inf - inf and NaN - NaN are NaN
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isTokenChar(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

bool isToken(const char* t, size_t n) {
    if (n == 0 || n > 15)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!isTokenChar(t[i]))
            return false;
    return true;
}

bool sameText(const char* a, size_t an, const char* b) {
    return an == strlen(b) && memcmp(a, b, an) == 0;
}

bool sameTextFolded(const char* a, size_t an, const char* lower) {
    if (an != strlen(lower))
        return false;
    for (size_t i = 0; i < an; ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// The value of (-)DIGITS x 10^exponent, DIGITS `count` of them (at most
// DIGITS_MAX + 1, no leading zero), correctly rounded.
double fromDigits(bool negative, const char* digits, size_t count, long exponent) {
    if (count == 0)
        return negative ? -0.0 : 0.0;
    char text[DIGITS_MAX + 32];
    memcpy(text, digits, count);
    snprintf(text + count, sizeof text - count, "e%ld", exponent);
    const double magnitude = strtod(text, NULL);
    return negative ? -magnitude : magnitude;
}

enum NumberKind { NUMBER_OK, NUMBER_BAD, NUMBER_NOT_FINITE };

// Reads the number that `t` (n bytes) is, in the block's syntax. The words
// inf, infinity and nan are told as numbers that are not finite, so that
// the sentence says what is wrong with them.
NumberKind readNumber(const char* t, size_t n, double* value) {
    size_t i = 0;
    const bool negative = n > 0 && t[0] == '-';
    if (negative)
        ++i;
    if (sameTextFolded(t + i, n - i, "inf") || sameTextFolded(t + i, n - i, "infinity") ||
        sameTextFolded(t + i, n - i, "nan"))
        return NUMBER_NOT_FINITE;
    char digits[DIGITS_MAX + 1];
    size_t count = 0;
    long exponent = 0;
    bool sticky = false;
    size_t whole = 0;
    for (; i < n && isDigit(t[i]); ++i, ++whole) {
        if (count == 0 && t[i] == '0')
            continue;
        if (count < DIGITS_MAX) {
            digits[count++] = t[i];
        } else {
            sticky = sticky || t[i] != '0';
            ++exponent;
        }
    }
    if (whole == 0)
        return NUMBER_BAD;
    if (i < n && t[i] == '.') {
        size_t fraction = 0;
        for (++i; i < n && isDigit(t[i]); ++i, ++fraction) {
            if (count == 0 && t[i] == '0') {
                --exponent;
            } else if (count < DIGITS_MAX) {
                digits[count++] = t[i];
                --exponent;
            } else {
                sticky = sticky || t[i] != '0';
            }
        }
        if (fraction == 0)
            return NUMBER_BAD;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool down = i < n && t[i] == '-';
        if (i < n && (t[i] == '-' || t[i] == '+'))
            ++i;
        size_t shown = 0;
        long e = 0;
        for (; i < n && isDigit(t[i]); ++i, ++shown)
            if (e < 100000000)  // far past any double's range either way
                e = 10 * e + (t[i] - '0');
        if (shown == 0)
            return NUMBER_BAD;
        exponent += down ? -e : e;
    }
    if (i != n)
        return NUMBER_BAD;
    if (sticky) {
        digits[count++] = '1';
        --exponent;
    }
    *value = fromDigits(negative, digits, count, exponent);
    return isFinite(*value) ? NUMBER_OK : NUMBER_NOT_FINITE;
}

// `t` (n bytes) as a sentence quotes it: cut to 40 bytes and "..." when longer.
void quote(char out[48], const char* t, size_t n) {
    if (n > 40)
        snprintf(out, 48, "%.40s...", t);
    else
        snprintf(out, 48, "%.*s", static_cast<int>(n), t);
}

// Splits `t` (n bytes) at its commas into at most `want` numbers. NUMBER_OK
// when it is exactly `want` numbers, all finite; else NUMBER_BAD, or
// NUMBER_NOT_FINITE with the first such number's place in *bad.
NumberKind readNumbers(const char* t, size_t n, int want, double* values, const char** bad, size_t* badLength) {
    const char* parts[3];
    size_t lengths[3];
    int count = 0;
    for (size_t start = 0, i = 0;; ++i) {
        if (i == n || t[i] == ',') {
            if (count == want)
                return NUMBER_BAD;
            parts[count] = t + start;
            lengths[count] = i - start;
            ++count;
            start = i + 1;
            if (i == n)
                break;
        }
    }
    if (count != want)
        return NUMBER_BAD;
    NumberKind kinds[3];
    for (int k = 0; k < count; ++k) {
        kinds[k] = readNumber(parts[k], lengths[k], &values[k]);
        if (kinds[k] == NUMBER_BAD)
            return NUMBER_BAD;
    }
    for (int k = 0; k < count; ++k)
        if (kinds[k] == NUMBER_NOT_FINITE) {
            *bad = parts[k];
            *badLength = lengths[k];
            return NUMBER_NOT_FINITE;
        }
    return NUMBER_OK;
}

struct Item {
    const char* key;
    size_t keyLength;
    const char* value;
    size_t valueLength;
};

// Judges one known item into *g; false with the sentence in `problem`.
bool judgeItem(const Item& item, vxlfile_geometry* g, char* problem) {
    const size_t P = VXLFILE_SENTENCE_MAX;
    char shown[48];
    quote(shown, item.value, item.valueLength);
    const char* bad = NULL;
    size_t badLength = 0;
    char badShown[48];
    if (sameText(item.key, item.keyLength, "edge")) {
        switch (readNumber(item.value, item.valueLength, &g->edge)) {
        case NUMBER_BAD: snprintf(problem, P, "geometry: the edge \"%s\" is not a number", shown); return false;
        case NUMBER_NOT_FINITE: snprintf(problem, P, "geometry: the edge %s is not finite", shown); return false;
        case NUMBER_OK: break;
        }
        if (!(g->edge > 0)) {
            snprintf(problem, P, "geometry: the edge %s is not positive", shown);
            return false;
        }
    } else if (sameText(item.key, item.keyLength, "origin") || sameText(item.key, item.keyLength, "window")) {
        const bool origin = item.key[0] == 'o';
        double* values = origin ? g->origin : g->window;
        switch (readNumbers(item.value, item.valueLength, origin ? 3 : 2, values, &bad, &badLength)) {
        case NUMBER_BAD:
            snprintf(problem, P, "geometry: the %s \"%s\" is not %s numbers separated by commas",
                     origin ? "origin" : "window", shown, origin ? "three" : "two");
            return false;
        case NUMBER_NOT_FINITE:
            quote(badShown, bad, badLength);
            snprintf(problem, P, "geometry: the %s holds %s, which is not finite", origin ? "origin" : "window", badShown);
            return false;
        case NUMBER_OK: break;
        }
        if (origin) {
            g->has_origin = 1;
        } else {
            if (!(g->window[0] < g->window[1])) {
                const char* comma = static_cast<const char*>(memchr(item.value, ',', item.valueLength));
                const size_t low = static_cast<size_t>(comma - item.value);
                char lowShown[48], highShown[48];
                quote(lowShown, item.value, low);
                quote(highShown, comma + 1, item.valueLength - low - 1);
                snprintf(problem, P, "geometry: the window's low end %s is not below its high end %s", lowShown, highShown);
                return false;
            }
            g->has_window = 1;
        }
    } else if (sameText(item.key, item.keyLength, "unit") || sameText(item.key, item.keyLength, "modality")) {
        const bool unit = item.key[0] == 'u';
        if (!isToken(item.value, item.valueLength)) {
            snprintf(problem, P, "geometry: the %s \"%s\" is not 1 to 15 letters, digits, - or _", unit ? "unit" : "modality",
                     shown);
            return false;
        }
        char* into = unit ? g->unit : g->modality;
        memcpy(into, item.value, item.valueLength);
        into[item.valueLength] = '\0';
    }
    return true;
}

// Judges the items of `t` (n bytes, printable ASCII without '"') into *g.
bool judgeItems(const char* t, size_t n, vxlfile_geometry* g, char* problem) {
    const size_t P = VXLFILE_SENTENCE_MAX;
    if (n == 0)
        return true;
    static_assert(ITEMS_MAX * 4 > VX_GEOMETRY_LINE_MAX, "every item of a line is remembered");
    Item seen[ITEMS_MAX];
    size_t items = 0;
    for (size_t start = 0;;) {
        size_t end = start;
        while (end < n && t[end] != ';')
            ++end;
        if (end == start) {
            snprintf(problem, P, "geometry: the content holds an empty item (two ';' in a row, or one at an end)");
            return false;
        }
        const char* equals = static_cast<const char*>(memchr(t + start, '=', end - start));
        char shown[48];
        quote(shown, t + start, end - start);
        if (equals == NULL || equals == t + start || equals == t + end - 1) {
            snprintf(problem, P, "geometry: the item \"%s\" is not KEY=VALUE", shown);
            return false;
        }
        const Item item = {t + start, static_cast<size_t>(equals - (t + start)), equals + 1,
                           static_cast<size_t>(t + end - equals - 1)};
        quote(shown, item.key, item.keyLength);
        for (size_t i = 0; i < item.keyLength; ++i)
            if (!isTokenChar(item.key[i])) {
                snprintf(problem, P, "geometry: the key \"%s\" is not letters, digits, - or _", shown);
                return false;
            }
        for (size_t i = 0; i < items; ++i)
            if (seen[i].keyLength == item.keyLength && memcmp(seen[i].key, item.key, item.keyLength) == 0) {
                snprintf(problem, P, "geometry: the key \"%s\" is given twice", shown);
                return false;
            }
        if (items < ITEMS_MAX)
            seen[items++] = item;
        if (!judgeItem(item, g, problem))
            return false;
        if (end == n)
            return true;
        start = end + 1;
    }
}

// Judges the element and its newline; the offset just past the newline, or
// 0 with the sentence in `problem`.
size_t judgeLine(const char* b, size_t count, const char** content, size_t* contentLength, char* problem) {
    const size_t P = VXLFILE_SENTENCE_MAX;
    // The element ends by byte VX_GEOMETRY_LINE_MAX - 1 or not at all.
    const size_t end = count < VX_GEOMETRY_LINE_MAX ? count : VX_GEOMETRY_LINE_MAX;
    const char* ranOut = count <= VX_GEOMETRY_LINE_MAX ? "geometry: the comment ends inside the block"
                                                       : "geometry: the block is longer than 4096 bytes";
    const char* form = "geometry: the block breaks the form <meta name=\"vxl-geometry\" content=\"...\"> at offset %lu";
    size_t i = PREFIX_LENGTH;
    for (size_t k = 0; k < CONTENT_LENGTH; ++k, ++i) {
        if (i >= end) {
            snprintf(problem, P, "%s", ranOut);
            return 0;
        }
        if (b[i] != CONTENT[k]) {
            snprintf(problem, P, form, static_cast<unsigned long>(i));
            return 0;
        }
    }
    *content = b + i;
    for (; i < end && b[i] != '"'; ++i) {
        const unsigned char c = static_cast<unsigned char>(b[i]);
        if (c < 0x20 || c > 0x7E) {
            snprintf(problem, P, "geometry: the block holds byte 0x%02X at offset %lu, not printable ASCII", c, static_cast<unsigned long>(i));
            return 0;
        }
    }
    *contentLength = static_cast<size_t>(b + i - *content);
    if (i + 1 >= end) {
        snprintf(problem, P, "%s", ranOut);
        return 0;
    }
    if (b[i + 1] != '>') {
        snprintf(problem, P, form, static_cast<unsigned long>(i + 1));
        return 0;
    }
    const size_t newline = i + 2;
    if (newline >= count) {
        snprintf(problem, P, "geometry: the comment ends with the block, without its newline");
        return 0;
    }
    if (b[newline] == '\r' && newline + 1 < count && b[newline + 1] == '\n') {
        snprintf(problem, P, "geometry: the block's line ends in CR LF, not in LF alone");
        return 0;
    }
    if (b[newline] != '\n') {
        snprintf(problem, P, "geometry: the block's line goes on after the element, at offset %lu",
                 static_cast<unsigned long>(newline));
        return 0;
    }
    return newline + 1;
}

bool append(char* text, size_t capacity, size_t* n, const char* piece) {
    const size_t length = strlen(piece);
    if (*n + length > capacity)
        return false;
    memcpy(text + *n, piece, length);
    *n += length;
    return true;
}

// One item KEY=V1,V2,... of `count` numbers, after `separator`.
bool appendNumbers(char* text, size_t capacity, size_t* n, const char* separator, const char* key,
                   const double* values, int count) {
    char number[VX_NUMBER_MAX];
    bool ok = append(text, capacity, n, separator) && append(text, capacity, n, key);
    for (int k = 0; k < count; ++k) {
        vxShortestNumber(values[k], number);
        ok = ok && append(text, capacity, n, k > 0 ? "," : "") && append(text, capacity, n, number);
    }
    return ok;
}

// A token of a geometry: NUL-terminated within its 16 bytes, of the token
// characters. "" is no token but "not given".
bool tokenField(const char field[16], bool* given) {
    const char* nul = static_cast<const char*>(memchr(field, '\0', 16));
    if (nul == NULL)
        return false;
    *given = nul != field;
    return !*given || isToken(field, static_cast<size_t>(nul - field));
}

}  // namespace

size_t vxShortestNumber(double value, char* text) {
    if (!isFinite(value))
        return static_cast<size_t>(snprintf(text, VX_NUMBER_MAX, value != value ? "nan" : value > 0 ? "inf" : "-inf"));
    char digits[24];
    size_t count = 0;
    bool negative = false;
    long exponent = 0;  // of the first digit
    for (int precision = 1; precision <= 17; ++precision) {
        char printed[64];
        snprintf(printed, sizeof printed, "%.*e", precision - 1, value);
        const char* p = printed;
        negative = *p == '-';
        if (negative)
            ++p;
        count = 0;
        for (; *p != '\0' && *p != 'e' && *p != 'E'; ++p)
            if (isDigit(*p) && count < sizeof digits)
                digits[count++] = *p;
        exponent = *p != '\0' ? strtol(p + 1, NULL, 10) : 0;
        if (fromDigits(negative, digits, count, exponent - static_cast<long>(count) + 1) == value)
            break;
    }
    while (count > 1 && digits[count - 1] == '0')
        --count;
    size_t n = 0;
    if (negative)
        text[n++] = '-';
    const long c = static_cast<long>(count);
    if (count == 1 && digits[0] == '0') {
        text[n++] = '0';
    } else if (exponent >= -6 && exponent < 21) {
        if (exponent < 0) {
            text[n++] = '0';
            text[n++] = '.';
            for (long z = 0; z < -exponent - 1; ++z)
                text[n++] = '0';
            memcpy(text + n, digits, count);
            n += count;
        } else if (exponent + 1 >= c) {
            memcpy(text + n, digits, count);
            n += count;
            for (long z = 0; z < exponent + 1 - c; ++z)
                text[n++] = '0';
        } else {
            const size_t point = static_cast<size_t>(exponent + 1);
            memcpy(text + n, digits, point);
            n += point;
            text[n++] = '.';
            memcpy(text + n, digits + point, count - point);
            n += count - point;
        }
    } else {
        text[n++] = digits[0];
        if (count > 1) {
            text[n++] = '.';
            memcpy(text + n, digits + 1, count - 1);
            n += count - 1;
        }
        n += static_cast<size_t>(snprintf(text + n, VX_NUMBER_MAX - n, "e%ld", exponent));
    }
    text[n] = '\0';
    return n;
}

int vxGeometryParse(const unsigned char* bytes, size_t count, vxlfile_geometry* geometry) {
    memset(geometry, 0, sizeof *geometry);
    if (bytes == NULL || count < PREFIX_LENGTH || memcmp(bytes, PREFIX, PREFIX_LENGTH) != 0)
        return VXLFILE_ENOGEOMETRY;
    const char* b = reinterpret_cast<const char*>(bytes);
    const char* content = NULL;
    size_t contentLength = 0;
    vxlfile_geometry g;
    memset(&g, 0, sizeof g);
    const size_t length = judgeLine(b, count, &content, &contentLength, geometry->problem);
    if (length == 0)
        return VXLFILE_EGEOMETRY;
    // *geometry stays zero but for the sentence: the values go to g until all are judged.
    if (!judgeItems(content, contentLength, &g, geometry->problem))
        return VXLFILE_EGEOMETRY;
    g.block_length = length;
    *geometry = g;
    return VXLFILE_OK;
}

int vxGeometryFormat(const vxlfile_geometry* g, char* buffer, size_t capacity, size_t* length) {
    if (g == NULL || length == NULL || (buffer == NULL && capacity > 0))
        return VXLFILE_EARG;
    bool hasUnit = false, hasModality = false;
    if ((g->edge != 0 && !(isFinite(g->edge) && g->edge > 0)) || !tokenField(g->unit, &hasUnit) ||
        !tokenField(g->modality, &hasModality))
        return VXLFILE_EARG;
    if (g->has_origin && !(isFinite(g->origin[0]) && isFinite(g->origin[1]) && isFinite(g->origin[2])))
        return VXLFILE_EARG;
    if (g->has_window && !(isFinite(g->window[0]) && isFinite(g->window[1]) && g->window[0] < g->window[1]))
        return VXLFILE_EARG;

    char text[512];
    size_t n = 0;
    bool ok = append(text, sizeof text, &n, PREFIX) && append(text, sizeof text, &n, CONTENT);
    const char* separator = "";
    if (g->edge != 0) {
        ok = ok && appendNumbers(text, sizeof text, &n, separator, "edge=", &g->edge, 1);
        separator = ";";
    }
    if (g->has_origin) {
        ok = ok && appendNumbers(text, sizeof text, &n, separator, "origin=", g->origin, 3);
        separator = ";";
    }
    if (g->has_window) {
        ok = ok && appendNumbers(text, sizeof text, &n, separator, "window=", g->window, 2);
        separator = ";";
    }
    if (hasUnit) {
        ok = ok && append(text, sizeof text, &n, separator) && append(text, sizeof text, &n, "unit=") &&
             append(text, sizeof text, &n, g->unit);
        separator = ";";
    }
    if (hasModality)
        ok = ok && append(text, sizeof text, &n, separator) && append(text, sizeof text, &n, "modality=") &&
             append(text, sizeof text, &n, g->modality);
    ok = ok && append(text, sizeof text, &n, "\">\n");
    if (!ok)
        return VXLFILE_EARG;  // cannot happen: every field has a bounded length
    *length = n;
    if (capacity > 0)
        memcpy(buffer, text, capacity < n ? capacity : n);
    return VXLFILE_OK;
}
