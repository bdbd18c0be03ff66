// vxl: check, preview and describe voxel files. One binary; each command is a
// ...Main that only parses its arguments, over a ...Doit that does the work
// on the streams it is given. One table of commands drives both the usage
// text and the dispatch.
#ifndef VXL_VXL_VXL_H
#define VXL_VXL_VXL_H

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses.
constexpr int VXL_EXIT_OK = 0;        // done; for check: every file passed
constexpr int VXL_EXIT_FAILED = 1;    // a file failed the check, or was refused as unsound
constexpr int VXL_EXIT_TROUBLE = 2;   // wrong usage, or a file that cannot be read or written

// A command's arguments (after its name) and the streams it works on.
struct VxlContext {
    std::vector<std::string> args;
    std::FILE* out;
    std::FILE* err;
};

struct VxlCommand {
    const char* name;
    const char* info;      // one line, for the command list
    const char* synopsis;  // "FILE... [--json]"
    const char* help;      // the rest of `vxl help NAME`
    int (*main)(const VxlContext& context);
};

// The commands, in the order the usage text lists them.
const std::vector<VxlCommand>& vxlCommands();

// The program's entry: dispatches argv[1] to its command.
int vxlRun(int argc, char** argv, std::FILE* out, std::FILE* err);

// Error and warning lines. Every name and every piece of quoted input in
// them is escaped as vxlEscapeName does (a line break as \n, a terminal
// escape as \x1B, a backslash as \\), here and nowhere before, so that
// nothing a user or a file gives can split a line or reach the terminal as
// a control sequence. Callers pass the raw text.
//
// One error line: "vxl: 'PATH': REASON".
void vxlFileError(std::FILE* err, const std::string& path, const std::string& reason);
// One warning line: "vxl: 'PATH': warning: WHAT".
void vxlFileWarning(std::FILE* err, const std::string& path, const std::string& what);
// One line that names no one file first: "vxl: TEXT".
void vxlErrorLine(std::FILE* err, const std::string& text);
// Wrong usage of a command: "vxl NAME: WHAT" and a pointer to its help.
int vxlUsageError(std::FILE* err, const char* command, const std::string& what);

// Ends a command that made `outputs`, each written whole: prints `report`
// (their names, or a summary) on `out` first, then puts every output in
// place. A report that standard output does not take leaves every output
// as it was and returns VXL_EXIT_TROUBLE (the dispatcher then says
// "'stdout': cannot write"), so that status 2 never follows a written
// OUTPUT; an output that cannot be put in place is told in one line.
class VxlOutputFile;
int vxlCommitReported(const std::vector<VxlOutputFile*>& outputs, const std::string& report, std::FILE* out,
                      std::FILE* err);

// "-h" or "--help". Help stands alone (`vxl NAME --help`, handled before a
// command's ...Main runs); a ...Main that meets it where an option can stand,
// among other arguments, answers with vxlHelpNotAlone. After "--", and as an
// option's value, it is no option at all.
bool vxlIsHelpOption(const std::string& arg);
int vxlHelpNotAlone(std::FILE* err, const char* command, const std::string& arg);

int vxlCheckMain(const VxlContext& context);
int vxlPreviewMain(const VxlContext& context);
int vxlSidecarMain(const VxlContext& context);
int vxlImportMain(const VxlContext& context);
int vxlRenderMain(const VxlContext& context);
int vxlViewMain(const VxlContext& context);
int vxlHelpMain(const VxlContext& context);

// The work of each command, on given paths and streams.
int vxlCheckDoit(const std::vector<std::string>& paths, bool json, std::FILE* out, std::FILE* err);
int vxlPreviewDoit(const std::string& path, const std::string& prefix, std::FILE* out, std::FILE* err);
// `spacing`: X Y Z in mm, or nullptr for the geometry block's edge (1 without one).
int vxlSidecarDoit(const std::string& path, const double* spacing, std::FILE* out, std::FILE* err);

#endif
