// Files for the in-process tests: a fresh folder removed at the end of its
// scope, the names in a folder, and a file's bytes written and read back.
#ifndef VXL_TESTS_SCRATCH_H
#define VXL_TESTS_SCRATCH_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system's temporary one, removed with all in it.
struct VxScratchFolder {
    std::filesystem::path path;
    VxScratchFolder() {
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("vxl-unit-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~VxScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    VxScratchFolder(const VxScratchFolder&) = delete;
    VxScratchFolder& operator=(const VxScratchFolder&) = delete;
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// The names in a folder, sorted.
inline std::vector<std::string> vxNamesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline void vxWriteBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string vxReadBytes(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

#endif
