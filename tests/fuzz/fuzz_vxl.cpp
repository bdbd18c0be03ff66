// Fuzz target for vxl: any bytes as a voxel file, through check (text and
// --json), preview and sidecar, each on the file in a temporary folder. What
// the target knows of the format it works out here on its own, from the raw
// bytes: whether rules 1 to 6 hold, the samples' range and whether every one
// is a level. Each command's status, report and files must agree with that:
//   check    status 0 exactly when every rule holds, else 1; the text line
//            and the JSON object say the same; a sound file's JSON gives
//            its comment length and sample range;
//   preview  an unsound file is refused with status 1 and no picture; a
//            sound one too large for a sheet with status 2; every other
//            gives five whole PNG files of the expected sizes, whose pixel
//            data inflates to exactly its rows;
//   sidecar  an unsound file is refused with status 1 and no header; a
//            sound one gets both headers, skipping its own header and comment.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "tests/fuzz/judge.h"
#include "vxl/vxl.h"

namespace {

namespace fs = std::filesystem;

// Inputs beyond this are not tried: the commands stream, so a larger file
// finds nothing a smaller one does not, only later.
constexpr std::size_t LARGEST_INPUT = std::size_t{1} << 20;

[[noreturn]] void mismatch(const char* command, const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "vx_fuzz_vxl: %s: %s\n%s\n", command, what.c_str(), detail.c_str());
    std::abort();
}

void expect(bool holds, const char* command, const std::string& what, const std::string& detail = "") {
    if (!holds)
        mismatch(command, what, detail);
}

struct MemoryStream {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);
    std::string close() {
        std::fclose(file);
        std::string s(data, size);
        std::free(data);
        return s;
    }
};

struct Run {
    int status;
    std::string out, err;
};

template <typename Command>
Run run(Command command) {
    MemoryStream out, err;
    const int status = command(out.file, err.file);
    Run r{status, out.close(), ""};
    r.err = err.close();
    return r;
}

// One error line, as every refusal is.
bool oneLine(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

std::string readFile(const fs::path& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

std::uint32_t big32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// A whole 8-bit greyscale PNG of width x height: signature, IHDR, IDAT
// chunks, IEND, every CRC right, and pixel data that inflates to exactly its
// rows, each behind a filter type PNG knows.
void checkPng(const fs::path& path, std::int64_t width, std::int64_t height) {
    const std::string png = readFile(path);
    const std::string name = path.filename().string();
    expect(png.compare(0, 8, "\x89PNG\r\n\x1A\n", 8) == 0, "preview", name + ": no PNG signature");
    std::string idat;
    bool ended = false;
    int chunks = 0;
    for (std::size_t at = 8; at < png.size() && !ended; ++chunks) {
        expect(png.size() - at >= 12, "preview", name + ": chunk cut short");
        const std::uint32_t length = big32(png, at);
        expect(length <= png.size() - at - 12, "preview", name + ": chunk longer than the file");
        const std::string type = png.substr(at + 4, 4);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
        expect(crc == big32(png, at + 8 + length), "preview", name + ": bad CRC in " + type);
        if (chunks == 0) {
            expect(type == "IHDR" && length == 13, "preview", name + ": IHDR is not first");
            expect(big32(png, at + 8) == width && big32(png, at + 12) == height, "preview",
                   name + ": size " + std::to_string(big32(png, at + 8)) + " x " + std::to_string(big32(png, at + 12)),
                   "want " + std::to_string(width) + " x " + std::to_string(height));
            expect(png.compare(at + 16, 5, std::string("\x08\x00\x00\x00\x00", 5)) == 0, "preview",
                   name + ": not 8-bit greyscale");
        } else if (type == "IDAT") {
            idat.append(png, at + 8, length);
        } else {
            expect(type == "IEND" && length == 0, "preview", name + ": unexpected chunk " + type);
            ended = true;
        }
        at += 12 + length;
    }
    expect(ended, "preview", name + ": no IEND");

    const std::size_t rowBytes = static_cast<std::size_t>(width) + 1;
    std::string raw(rowBytes * static_cast<std::size_t>(height) + 1, '\0');  // one byte more shows any excess
    z_stream z{};
    expect(inflateInit(&z) == Z_OK, "preview", "inflateInit");
    z.next_in = reinterpret_cast<Bytef*>(idat.data());
    z.avail_in = static_cast<uInt>(idat.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    const int status = inflate(&z, Z_FINISH);
    const std::size_t got = raw.size() - z.avail_out;
    inflateEnd(&z);
    expect(status == Z_STREAM_END && got == raw.size() - 1, "preview", name + ": pixel data does not inflate to its rows",
           "status " + std::to_string(status) + ", " + std::to_string(got) + " bytes");
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
        expect(static_cast<unsigned char>(raw[y * rowBytes]) <= 4, "preview", name + ": unknown filter type");
}

const fs::path& folder() {
    static const fs::path dir = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "vx-fuzz-vxl-XXXXXX").string();
        expect(mkdtemp(&pattern[0]) != nullptr, "setup", "no temporary folder");
        static const fs::path made = pattern;
        std::atexit([] { std::error_code ignored; fs::remove_all(made, ignored); });
        return made;
    }();
    return dir;
}

void checkCommands(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = folder();
    const std::string input = (dir / "f.vxl").string();
    {
        std::FILE* f = std::fopen(input.c_str(), "wb");
        const bool written = f != nullptr && (size == 0 || std::fwrite(data, 1, size, f) == size);  // data may be null when empty
        expect(written && std::fclose(f) == 0, "setup", "cannot write the input");
    }
    const Expected e = judge(data, size);
    const bool ok = e.sound && e.allLevels;

    // check, text and JSON.
    const Run text = run([&](std::FILE* o, std::FILE* r) { return vxlCheckDoit({input}, false, o, r); });
    const Run json = run([&](std::FILE* o, std::FILE* r) { return vxlCheckDoit({input}, true, o, r); });
    expect(text.status == (ok ? VXL_EXIT_OK : VXL_EXIT_FAILED), "check", "status " + std::to_string(text.status),
           text.out + text.err);
    expect(json.status == text.status, "check --json", "status differs from the text run");
    expect(text.err.empty() && json.err.empty(), "check", "wrote to standard error", text.err + json.err);
    const std::string lead = input + (ok ? ": ok: " : ": failed: ");
    expect(oneLine(text.out) && text.out.compare(0, lead.size(), lead) == 0, "check", "text line", text.out);
    expect(oneLine(json.out), "check --json", "not one line", json.out);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json.out);
    } catch (const nlohmann::json::exception& x) {
        mismatch("check --json", std::string("not JSON: ") + x.what(), json.out);
    }
    expect(j.at("path") == input && j.at("fileSize") == size && j.at("ok") == ok, "check --json", "path, size or ok",
           json.out);
    expect(j.at("problems").size() == (ok ? 0u : e.sound ? 1u : j.at("problems").size()) &&
               (ok || !j.at("problems").empty()),
           "check --json", "problems", json.out);
    if (e.sound) {
        expect(j.at("commentLength") == e.offset - 32 && j.at("sampleMin") == e.minSample &&
                   j.at("sampleMax") == e.maxSample,
               "check --json", "comment length or sample range", json.out);
    }

    // preview into the same folder.
    const std::string prefix = (dir / "p").string();
    const char* views[] = {"axial", "coronal", "sagittal", "mip", "sheet"};
    const Run preview = run([&](std::FILE* o, std::FILE* r) { return vxlPreviewDoit(input, prefix, o, r); });
    const std::int64_t sheetWidth = 3 * e.rowLength + e.rows;
    const std::int64_t sheetHeight = e.rows > e.slices ? e.rows : e.slices;
    const bool tooLarge = e.sound && sheetWidth * sheetHeight > (std::int64_t{1} << 26);
    if (!e.sound || tooLarge) {
        expect(preview.status == (e.sound ? VXL_EXIT_TROUBLE : VXL_EXIT_FAILED) && preview.out.empty() &&
                   oneLine(preview.err),
               "preview", "refusal of status " + std::to_string(preview.status), preview.err);
        for (const char* v : views)
            expect(!fs::exists(prefix + "-" + v + ".png"), "preview", std::string("refused, yet wrote ") + v);
    } else {
        std::string names;
        for (const char* v : views)
            names += prefix + "-" + v + ".png\n";
        expect(preview.status == VXL_EXIT_OK && preview.out == names && preview.err.empty(), "preview",
               "status " + std::to_string(preview.status), preview.out + preview.err);
        const std::int64_t sizes[][2] = {{e.rowLength, e.rows}, {e.rowLength, e.slices}, {e.rows, e.slices},
                                         {e.rowLength, e.rows}, {sheetWidth, sheetHeight}};
        for (int i = 0; i < 5; ++i) {
            const fs::path png = prefix + "-" + views[i] + ".png";
            checkPng(png, sizes[i][0], sizes[i][1]);
            fs::remove(png);
        }
    }

    // sidecar beside the input, placed by its geometry block if it has one.
    const Run sidecar = run([&](std::FILE* o, std::FILE* r) { return vxlSidecarDoit(input, nullptr, o, r); });
    const fs::path nhdr = dir / "f.nhdr", mhd = dir / "f.mhd";
    if (!e.sound) {
        expect(sidecar.status == VXL_EXIT_FAILED && sidecar.out.empty() && oneLine(sidecar.err), "sidecar",
               "refusal of status " + std::to_string(sidecar.status), sidecar.err);
        expect(!fs::exists(nhdr) && !fs::exists(mhd), "sidecar", "refused, yet wrote a header");
    } else {
        // A malformed block is told in one line, and changes nothing else.
        const bool told = sidecar.err.empty() ||
                          (oneLine(sidecar.err) && sidecar.err.find("': geometry: ") != std::string::npos);
        expect(sidecar.status == VXL_EXIT_OK && told, "sidecar", "status " + std::to_string(sidecar.status),
               sidecar.err);
        const std::string skip = "byte skip: " + std::to_string(e.offset) + "\n";
        expect(readFile(nhdr).find(skip) != std::string::npos, "sidecar", "the NRRD header skips no " + skip);
        expect(readFile(mhd).find("HeaderSize = " + std::to_string(e.offset) + "\n") != std::string::npos, "sidecar",
               "the MetaImage header skips the wrong bytes");
        fs::remove(nhdr);
        fs::remove(mhd);
    }
    fs::remove(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size <= LARGEST_INPUT)
        checkCommands(data, size);
    return 0;
}
