// vxldump: shows a voxel file's header as a structure declaration and writes
// its embedded comment. The work runs on the streams it is given and never
// ends the process, so it can be driven in-process.
#ifndef VXL_DUMPER_DUMPER_H
#define VXL_DUMPER_DUMPER_H

#include <cstdint>
#include <cstdio>

// The program's entry: checks the command line, dumps argv[1] to the standard
// streams, returns the exit status (0 or 1).
int vxRunDumper(int argc, char** argv);

// Reads the whole file at `path` into one buffer and dumps it: report and
// errors to `err`, comment bytes to `out`. Returns 0, or 1 after one error line.
int vxDumpFile(const char* path, std::FILE* out, std::FILE* err);

// The report of a file already in memory. `size` must be at least 32.
// Comment bytes (32 up to min(vxOffByte, size)) go to `out`, the rest to `err`.
// Returns 0, or 1 when either stream did not take all that was written to it
// (after "'stdout' write error." on `err` when the comment was cut off).
int vxDumpHeader(const unsigned char* buffer, std::int64_t size, std::FILE* out, std::FILE* err);

#endif
