// Runs the built tools as a user would: in a working directory of their own,
// with both streams and the exit status captured. Which binaries run, and
// through which runner (say "wine" for a Windows build), comes from the
// environment:
//   VXL_CONV, VXL_DUMP, VXL_VXL  paths of vxlconv, vxldump and vxl (default: this build's)
//   VXL_GEN             path of vxgenslices (default: this build's)
//   VXL_RUNNER          words put before the program (default: none)
//   VXL_TARGET          "windows" when the binaries are Windows programs
#ifndef VXL_TESTS_CLI_HARNESS_H
#define VXL_TESTS_CLI_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

struct VxCliConfig {
    std::string conv;
    std::string dump;
    std::string vxl;
    std::string gen;
    std::string runner;
    bool windows;
    char separator;  // the target's directory separator
};

const VxCliConfig& vxCli();

struct VxRun {
    int status;       // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output, bytes as written
    std::string err;  // standard error, bytes as written
};

// Where a run's output streams go instead of being captured: shell
// redirections such as ">/dev/full" or ">&-" (closed), and a pipe such as
// "| head -c 1 >/dev/null" that standard output is fed into.
struct VxStreams {
    std::string out;   // replaces the capture of standard output
    std::string err;   // replaces the capture of standard error
    std::string pipe;  // standard output runs into this pipeline
};

// Runs `program args...` in `workDir`. `prelude` is shell text run first in the
// same shell (a limit, a trap). Standard input is empty. With `oneStream`,
// standard error goes where standard output goes (as on a console) and `out`
// holds both, in the order written. The status is the program's own, also
// when its output runs into a pipe. With `timeoutSeconds`, a run that hangs
// is killed by then (coreutils' timeout) and ends with status 124.
VxRun vxRunTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& workDir, const std::string& prelude = "", bool oneStream = false,
                const VxStreams& streams = {}, int timeoutSeconds = 0);

// A message stream as the test expects it: on Windows the C runtime writes
// CRLF for every LF of a text stream.
std::string vxText(const std::string& stream);

// A fresh empty directory, removed with everything in it at the end of scope.
class VxTempDir {
public:
    VxTempDir();
    ~VxTempDir();
    VxTempDir(const VxTempDir&) = delete;
    VxTempDir& operator=(const VxTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void vxWriteFile(const std::string& path, const std::string& bytes);
std::string vxReadFile(const std::string& path);
bool vxExists(const std::string& path);

// Expects of `run` exactly the status and streams given, and in `work` each
// file of `made` and none of `notMade`.
void vxExpectRun(const VxRun& run, int status, const std::string& out, const std::string& err,
                 const VxTempDir& work, const std::vector<std::string>& made,
                 const std::vector<std::string>& notMade);

#endif
