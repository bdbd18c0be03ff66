// File names as vxl shows them. A name is bytes: it may hold line breaks,
// terminal escapes, or bytes that are not UTF-8, and none of those may forge
// or garble a report line.
#ifndef VXL_VXL_NAMES_H
#define VXL_VXL_NAMES_H

#include <string>

// For a text line: UTF-8 text as it is, except that a backslash becomes
// "\\", a newline "\n", a tab "\t", a carriage return "\r", and every other
// control character (C0, DEL, and C1 as U+0080 to U+009F) and every byte that
// is not part of valid UTF-8 becomes "\xHH", one escape per byte.
std::string vxlEscapeName(const std::string& name);

// For the report a command prints of the files it wrote: the name as it
// is, unless it holds a byte vxlEscapeName escapes other than a backslash
// (a control character, a byte that is not UTF-8), which could split the
// line or reach the terminal as an escape; then vxlEscapeName's form. So a
// Windows path keeps its backslashes single.
std::string vxlReportName(const std::string& name);

// For JSON: a quoted JSON string. Valid UTF-8 stays as it is (control
// characters escaped as JSON requires, C1 ones as \u0080 to \u009f); a byte
// that is not part of valid UTF-8 becomes the lone surrogate \udcHH (HH the
// byte), as Python's surrogateescape reads it, so that two different names
// never print the same.
std::string vxlJsonName(const std::string& name);

#endif
