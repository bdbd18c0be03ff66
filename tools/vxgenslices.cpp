// vxgenslices DIR: writes the synthetic head phantom as CThead.1 .. CThead.113
// into the existing directory DIR. Help, version and wrong usage as vxl has
// them: -h/--help and --version alone on standard output with status 0, a
// usage error on standard error with status 2, and "--" before a DIR that
// starts with "-".
#include <cstdio>
#include <string>
#include <vector>

#include "phantom.h"

#ifndef VXL_VERSION
#define VXL_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_NOT_WRITTEN = 1;
constexpr int EXIT_USAGE = 2;

void printHelp(std::FILE* stream) {
    std::fputs("usage: vxgenslices DIR\n"
               "       vxgenslices --help | --version\n"
               "\n"
               "Writes a synthetic head phantom as CThead.1 .. CThead.113 into the existing\n"
               "folder DIR: 256 x 256 big-endian 16-bit samples each, the CThead slice format,\n"
               "the same bytes on every platform. Existing files of those names are replaced.\n"
               "\n"
               "exit status: 0 written, 1 a file could not be created or written, 2 wrong usage.\n",
               stream);
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "vxgenslices: %s\nTry 'vxgenslices --help'.\n", what.c_str());
    return EXIT_USAGE;
}

// The streams are this tool's whole answer: one that did not take it fails.
int finish(int status) {
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    return lost ? EXIT_USAGE : status;
}

bool isHelp(const std::string& a) { return a == "-h" || a == "--help"; }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() == 1 && isHelp(args[0])) {
        printHelp(stdout);
        return finish(EXIT_WRITTEN);
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::fputs("vxgenslices " VXL_VERSION "\n", stdout);
        return finish(EXIT_WRITTEN);
    }

    std::vector<std::string> operands;
    bool options = true;
    for (const std::string& a : args) {
        if (options && (isHelp(a) || a == "--version"))
            return usageError(a + " takes no other arguments");
        else if (options && a == "--")
            options = false;
        else if (options && a.size() > 1 && a[0] == '-')
            return usageError("unknown option '" + a + "'");
        else
            operands.push_back(a);
    }
    if (operands.size() != 1)
        return usageError(operands.empty() ? "no DIR given" : "too many arguments");

    std::string error;
    if (!vxWritePhantom(operands[0], &error)) {
        std::fprintf(stderr, "vxgenslices: %s\n", error.c_str());
        return EXIT_NOT_WRITTEN;
    }
    return EXIT_WRITTEN;
}
