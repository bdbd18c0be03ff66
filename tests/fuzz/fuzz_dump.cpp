// Fuzz target for the dumper: any bytes as a voxel file. Each input is put in
// an in-memory file and dumped through vxDumpFile onto memory streams, and
// the result is checked against what the dumper promises: a file shorter than
// a header is a read error; otherwise the report has its fixed shape with the
// header's values, and standard output holds exactly bytes 32 up to
// min(vxOffByte, size) of the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumper/dumper.h"
#include "tests/dump_report.h"

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "vx_fuzz_dump: %s differs\n--- got (%zu bytes)\n%s\n--- want (%zu bytes)\n%s\n", what,
                 got.size(), got.c_str(), want.size(), want.c_str());
    std::abort();
}

std::int32_t field(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b)
        v = (v << 8) | p[b];
    std::int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

struct MemoryStream {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = nullptr;
    MemoryStream() { file = open_memstream(&data, &size); }
    std::string close() {
        std::fclose(file);
        std::string s(data, size);
        std::free(data);
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("vxl-fuzz-input", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }

    MemoryStream out, err;
    const int status = vxDumpFile(path.c_str(), out.file, err.file);
    const std::string outText = out.close();
    const std::string errText = err.close();

    if (size < 32) {
        if (status != 1)
            mismatch("status", std::to_string(status), "1");
        if (errText != "'" + path + "' read error.\n")
            mismatch("standard error", errText, "the read error line");
        if (!outText.empty())
            mismatch("standard output", outText, "");
        return 0;
    }

    if (status != 0)
        mismatch("status", std::to_string(status), "0");
    std::int32_t fields[8];
    for (int i = 0; i < 8; ++i)
        fields[i] = field(data + 4 * i);
    const std::string report = vxExpectedReport(static_cast<long long>(size), fields);
    if (errText != report)
        mismatch("standard error", errText, report);
    const long long offset = field(data + 8);
    const long long end = offset < static_cast<long long>(size) ? offset : static_cast<long long>(size);
    const std::string comment =
        end > 32 ? std::string(reinterpret_cast<const char*>(data) + 32, static_cast<std::size_t>(end - 32)) : "";
    if (outText != comment)
        mismatch("standard output", outText, "bytes 32 to min(vxOffByte, size)");
    return 0;
}
