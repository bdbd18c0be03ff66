// The report vxldump must write on standard error for a file of `fileSize`
// bytes whose header fields are `f`, with no comment between the rules; the
// comment, if any, goes to standard output.
#ifndef VXL_TESTS_DUMP_REPORT_H
#define VXL_TESTS_DUMP_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>

constexpr char VX_TEST_RULE[] = "----------------------------------------\n";

inline std::string vxExpectedReport(long long fileSize, const std::int32_t f[8]) {
    char lines[1024];
    std::snprintf(lines, sizeof lines,
                  "\nfile size = %lld\n\n"
                  "typedef struct VOXELHEADER {\n"
                  "  int vxType;      // int  4byte  %4.4X\n"
                  "  int vxSize;      // int  4byte  %d\n"
                  "  int vxOffByte;   // int  4byte  %d\n"
                  "  int vxLatitude;  // int  4byte  %d\n"
                  "  int vxLongitude; // int  4byte  %d\n"
                  "  int vxAltitude;  // int  4byte  %d\n"
                  "  int vxBitCount;  // int  4byte  %d\n"
                  "  int vxSizeImage; // int  4byte  %d\n"
                  "} VOXELHEADER ;\n\n",
                  fileSize, static_cast<unsigned>(f[0]), f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
    return std::string(lines) + VX_TEST_RULE + VX_TEST_RULE + "\n";
}

#endif
