/*
 * Builds one shell command per tool run, executes it through std::system and reads the results
 * back from files, so tests can assert on exact bytes and on the exit status. The configuration is
 * read from the environment once, on first use, and then shared by the runner and the text
 * normaliser. The capture files are named after the working directory and sit next to it, so its
 * parent must be writable and two runs in one directory must not overlap. The temporary directory
 * and the byte-exact file helpers supply the fixtures.
 */
#include "tests/cli_harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Single quotes stop all shell expansion except at a quote itself, which closes the string, adds
// an escaped quote and reopens it.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

const VxCliConfig& vxCli() {
    static const VxCliConfig config = [] {
        VxCliConfig c;
        // Absolute, because the command changes into the work directory before it starts the
        // program.
        c.conv = fs::absolute(envOr("VXL_CONV", VXL_DEFAULT_CONV)).string();
        c.dump = fs::absolute(envOr("VXL_DUMP", VXL_DEFAULT_DUMP)).string();
        c.vxl = fs::absolute(envOr("VXL_VXL", VXL_DEFAULT_VXL)).string();
        c.gen = fs::absolute(envOr("VXL_GEN", VXL_DEFAULT_GEN)).string();
        c.runner = envOr("VXL_RUNNER", "");
        c.windows = envOr("VXL_TARGET", "") == "windows";
        c.separator = c.windows ? '\\' : '/';
        return c;
    }();
    return config;
}

VxRun vxRunTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& workDir, const std::string& prelude, bool oneStream,
                const VxStreams& streams, int timeoutSeconds) {
    // The captured streams live beside the working directory, not in it.
    const std::string outPath = workDir + ".stdout";
    const std::string errPath = workDir + ".stderr";
    const std::string statusPath = workDir + ".status";
    std::string command = "cd " + shellQuote(workDir) + " && ";
    if (!prelude.empty())
        command += prelude + " ; ";
    // The group keeps the status echo next to the tool: a pipe appended after the closing brace
    // takes the output, while $? is still the tool's and not that of the last pipeline member.
    command += "{ ";
    if (timeoutSeconds > 0)
        command += "timeout -k 2 " + std::to_string(timeoutSeconds) + " ";
    // Left unquoted so that a runner of several words splits into program and options.
    if (!vxCli().runner.empty())
        command += vxCli().runner + " ";
    command += shellQuote(program);
    for (const std::string& a : args)
        command += " " + shellQuote(a);
    command += " </dev/null";
    command += streams.out.empty() ? " >" + shellQuote(outPath) : " " + streams.out;
    if (oneStream)
        command += " 2>&1";
    else
        command += streams.err.empty() ? " 2>" + shellQuote(errPath) : " " + streams.err;
    command += "; echo $? >" + shellQuote(statusPath) + "; }";
    if (!streams.pipe.empty())
        command += " " + streams.pipe;

    const int raw = std::system(command.c_str());
    VxRun run;
    // A shell reports a death by signal N as 128 + N.
    const std::string status = vxReadFile(statusPath);
    // Without status text the result is -1; std::stoi would throw on an empty string.
    run.status = raw != -1 && WIFEXITED(raw) && !status.empty() ? std::stoi(status) : -1;
    if (run.status > 128)
        run.status = -1;
    run.out = vxReadFile(outPath);
    run.err = vxReadFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    std::remove(statusPath.c_str());
    return run;
}

std::string vxText(const std::string& stream) {
    if (!vxCli().windows)
        return stream;
    std::string s;
    s.reserve(stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // A CR goes only when an LF follows, so the bare CRs of progress lines stay.
        if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n')
            continue;
        s += stream[i];
    }
    return s;
}

VxTempDir::VxTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vxl-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer.
    if (mkdtemp(&tmpl[0]) == nullptr)
        throw std::runtime_error("cannot make a temporary directory");
    path_ = tmpl;
}

VxTempDir::~VxTempDir() {
    // The error_code overloads report failures here instead of throwing out of the destructor.
    std::error_code ec;
    // Restore write access first so that read-only fixtures can go too.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void vxWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, which is what a redirected stream's
// absent capture file gives.
std::string vxReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool vxExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

void vxExpectRun(const VxRun& run, int status, const std::string& out, const std::string& err,
                 const VxTempDir& work, const std::vector<std::string>& made,
                 const std::vector<std::string>& notMade) {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(vxText(run.out), out);
    EXPECT_EQ(vxText(run.err), err);
    for (const std::string& f : made)
        EXPECT_TRUE(vxExists(work / f)) << f;
    for (const std::string& f : notMade)
        EXPECT_FALSE(vxExists(work / f)) << f;
}
