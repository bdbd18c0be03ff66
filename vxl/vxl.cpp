/*
 * Turns a command line into one command's run and a process exit status. vxlRun looks the first
 * argument up in the table built by vxlCommands, hands the remaining arguments and the two streams
 * to the entry's function, and passes the status through finish, which can still change it if a
 * stream lost output. The same table feeds the usage text and each command's help, so an entry
 * there is both listed and runnable. The remaining functions are shared by the commands: they
 * print error lines with quoted text escaped, and vxlCommitReported fixes the order of flush,
 * report and commit for commands that write files.
 */
#include "vxl/vxl.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "vxl/names.h"
#include "vxl/output.h"

#ifndef VXL_VERSION
// Must be a string literal, since vxlRun joins it to its neighbours at compile time. A build that
// defines nothing prints "vxl unknown" for --version.
#define VXL_VERSION "unknown"
#endif

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was empty. Nothing is flushed or checked here, as finish does both at the end of
// the run.
void printUsage(std::FILE* stream) {
    std::fputs("usage: vxl COMMAND [ARGUMENTS]\n"
               "       vxl help COMMAND | --help | --version\n"
               "\n"
               "Checks, previews, renders, views and describes voxel files, and makes them of\n"
               "DICOM series, NIfTI, NRRD, MetaImage files and raw slices.\n"
               "\n"
               "commands:\n",
               stream);
    // Names are padded to 8 columns, so every description starts after 2 + 8 + 1 = 11 characters.
    // The longest names now, "preview" and "sidecar", have 7 letters; one of more than 8 would
    // push its own description out of line.
    for (const VxlCommand& c : vxlCommands())
        std::fprintf(stream, "  %-8s %s\n", c.name, c.info);
    std::fputs("\n"
               "exit status: 0 done (check: every file passed), 1 a file failed the check (for\n"
               "preview, sidecar, render and view: was refused as unsound), 2 wrong usage or a\n"
               "file that cannot be read or written, outputs then left as they were.\n",
               stream);
}

// Serves both `vxl help NAME` and `vxl NAME --help`, which is why the two print the same text.
void printCommandHelp(const VxlCommand& c, std::FILE* stream) {
    // The format adds no line break after the help text, so each table entry has to end with its
    // own. The texts are passed as arguments and not as the format, so a percent sign in them, as
    // in import's %n_%d, is printed as it stands.
    std::fprintf(stream, "usage: vxl %s %s\n\n%s\n\n%s", c.name, c.synopsis, c.info, c.help);
}

// Matches the whole name, case included: "prev" or "Preview" finds nothing. The pointer returned
// leads into the static table, so it stays valid for the rest of the run and the caller must not
// free it.
const VxlCommand* find(const char* name) {
    for (const VxlCommand& c : vxlCommands())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    // Both callers test for this null and answer with a "no such command" line and status 2.
    return nullptr;
}

// The one argument is "-h" or "--help".
bool asksHelpAlone(const std::vector<std::string>& args) { return args.size() == 1 && vxlIsHelpOption(args[0]); }

// The streams are this tool's whole output: one that did not take it all is
// a failure, even where there is nowhere left to say so.
int finish(int status, std::FILE* out, std::FILE* err) {
    // The flush pushes out what is still buffered, and ferror catches a write that failed earlier,
    // which a later successful flush would not show. Without both, a report cut short could still
    // end with status 0.
    const bool outLost = std::fflush(out) != 0 || std::ferror(out);
    // Tested before anything is said about standard output, because the message about it needs a
    // working error stream.
    const bool errLost = std::fflush(err) != 0 || std::ferror(err);
    // With the error stream gone too there is nowhere to write the message, so the exit status
    // alone carries the failure.
    if (outLost && !errLost) {
        vxlFileError(err, "stdout", "cannot write");
        // The error stream was already flushed above, so this new line needs a flush of its own if
        // the stream is buffered.
        std::fflush(err);
    }
    // A lost stream overrides whatever the command returned: a check that found a bad file and
    // returned 1 ends as 2 if its report could not be written in full.
    return outLost || errLost ? VXL_EXIT_TROUBLE : status;
}

}  // namespace

// The table is built at the first call and lives until the program ends, so references and
// pointers into it can be kept. Its order is the order of the usage list; lookup compares names
// only and does not depend on it.
const std::vector<VxlCommand>& vxlCommands() {
    // Each entry is filled by position: name, one-line info, synopsis, help, function. The help is
    // fixed text, not derived from the commands' code, so an option or default changed there must
    // be changed here as well. Backslashes meant for the reader are doubled: a single one in
    // "VXL\\0" would put a zero byte in the string, and %s would stop printing there.
    static const std::vector<VxlCommand> commands = {
        {"check", "check voxel files against the format, one line per file", "FILE... [--json]",
         "Reads each FILE whole, the samples as a stream, and tells what it holds or every\n"
         "rule it breaks, with the numbers involved:\n"
         "  1 the file holds at least the 32 header bytes\n"
         "  2 vxType is 0x004C5856 (\"VXL\\0\")\n"
         "  3 vxSize equals the file's length\n"
         "  4 vxOffByte is at least 32 and at most vxSize\n"
         "  5 vxBitCount is 16; vxLatitude, vxLongitude and vxAltitude are positive\n"
         "  6 vxSizeImage = vxLatitude x vxLongitude x vxAltitude x 2, and\n"
         "    vxOffByte + vxSizeImage = vxSize\n"
         "  7 every sample is a multiple of 8 from 0 to 248 (checked when 1 to 6 hold)\n"
         "A geometry block at the head of the comment adds its edge, origin and window to\n"
         "a sound file's line, or why it is malformed; it never changes the status.\n"
         "\n"
         "In the text line a name's backslashes, control characters and bytes that are not\n"
         "UTF-8 are escaped (\\\\, \\n, \\t, \\r, \\xHH), so a name cannot forge a line.\n"
         "\n"
         "  --json  one JSON object per line and file instead of the text line; a byte of\n"
         "          the path that is not UTF-8 is written \\udcHH (Python's surrogateescape)\n",
         vxlCheckMain},
        {"preview", "write PNG pictures of a volume", "FILE [PREFIX]",
         "Writes 8-bit greyscale PNG pictures, one pixel per sample, named PREFIX plus\n"
         "-axial.png (the middle slice), -coronal.png (the middle row of every slice),\n"
         "-sagittal.png (the middle column of every slice), -mip.png (the maximum over\n"
         "all slices) and -sheet.png (the four side by side). PREFIX defaults to FILE\n"
         "without its .vxl. Grey levels are the samples themselves when none is above\n"
         "255, else sample x 255 / largest sample. Refuses a file that fails rules 1 to 6\n"
         "(status 1).\n"
         "\n"
         "Each picture replaces what was at its name once it is written whole: a symbolic\n"
         "link there is replaced itself, never what it points to, and a failed write leaves\n"
         "the old picture as it was. FILE itself is never written over.\n",
         vxlPreviewMain},
        {"sidecar", "write NRRD and MetaImage headers that open FILE in place", "FILE [--spacing X Y Z]",
         "Writes STEM.nhdr (NRRD, for 3D Slicer, ITK-SNAP, Fiji and teem) and STEM.mhd\n"
         "(MetaImage, for ParaView, ITK-SNAP and 3D Slicer) beside FILE, STEM being FILE\n"
         "without its .vxl. Both point at FILE's own bytes: nothing is copied. Refuses a\n"
         "file that fails rules 1 to 6 (status 1).\n"
         "\n"
         "Both give the orientation: columns run toward the patient's left, rows toward\n"
         "the back (row 0 the front), slices toward the feet (slice 0 the top of the\n"
         "head); in LPS the axes are +x, +y and -z, so viewers show the head upright.\n"
         "A geometry block at the head of FILE's comment gives the spacing (its edge)\n"
         "and the first sample's place (its origin), so that a viewer lays the volume\n"
         "over the scan it was imported from.\n"
         "\n"
         "Each header replaces what was at its name once it is written whole: a symbolic\n"
         "link there is replaced itself, never what it points to, and a failed write\n"
         "leaves the old header as it was. A data file named LIST or LOCAL, or starting\n"
         "with a blank, is named ./NAME so that readers take it as a file; a name ending\n"
         "in a blank or holding '%' is refused.\n"
         "\n"
         "  --spacing X Y Z  voxel spacing along a row, down the rows and across the\n"
         "                   slices (default: the geometry block's edge, else 1 1 1,\n"
         "                   right for vxlconv output)\n",
         vxlSidecarMain},
        {"import", "make a voxel file of a DICOM series, NIfTI, NRRD, MetaImage or raw slices",
         "SOURCE [OUTPUT] [options]",
         "SOURCE is a folder of DICOM files (or one DICOM file of many frames, or a\n"
         "Siemens mosaic, unpacked into its tiles; gzipped ones too), a .nrrd or .nhdr,\n"
         "a .mha or .mhd, a .nii or .nii.gz file, or with --raw a pattern with one %d\n"
         "naming raw slice files\n"
         "(CThead/CThead.%d). OUTPUT defaults to SOURCE's last name without its extension,\n"
         "plus .vxl, in the current folder (for --raw, the name of the slices' folder).\n"
         "A file reached twice in a DICOM tree (a link, a hard link, one SOP Instance\n"
         "UID) counts once, with a note.\n"
         "\n"
         "The volume is turned onto the voxel file's axes (columns toward the patient's\n"
         "left, rows toward the back, slices toward the feet) by permuting and flipping\n"
         "axes, resampled to cube voxels of the finest spacing, and each value v becomes\n"
         "8 x clamp(floor((v - LO) x 32 / (HI - LO)), 0, 31). A source whose axes lie\n"
         "more than 3 degrees off the patient's, or whose slices are stacked off their\n"
         "normal (gantry tilt), is resliced onto them by trilinear interpolation. The\n"
         "comment begins with the geometry block: the edge, the origin, the window, the\n"
         "unit and modality.\n"
         "\n"
         "  --window LO:HI    the values mapped onto the 32 levels (default: -1024:3072 for\n"
         "                    a DICOM CT series, else the source's least and largest value)\n"
         "  --spacing X Y Z   distance between samples in a row, between rows and between\n"
         "                    slices, instead of what the source says (raw default: 1 1 1)\n"
         "  --edge E          the cube voxels' edge (default: the finest spacing)\n"
         "  --raw             SOURCE is a pattern of raw slice files; then:\n"
         "    --size W H        samples per row and rows per slice (required)\n"
         "    --slices F:L      the slice numbers (default: from 1 while files exist)\n"
         "    --type T          u16be (default), s16be, u16le, s16le or u8\n"
         "    --skip BYTES      header bytes at the start of each slice file (default 0)\n"
         "    --origin X Y Z    where the first slice's first sample lies, LPS mm\n"
         "                      (default: no origin recorded)\n"
         "  --series N        the series to take from a DICOM folder that holds several:\n"
         "                    its place N in the list --list prints (each entry shows\n"
         "                    its Series Number too)\n"
         "  --list            print SOURCE's entries, one a line (place, Series Number,\n"
         "                    slices, size, modality, description, folder; those never\n"
         "                    read without a place, with why); writes nothing\n"
         "  --all             OUTPUT is a folder OUTDIR (made when missing): write every\n"
         "                    entry with a place, each of a 4-D NIfTI or NRRD file too,\n"
         "                    side by side on the threads, to OUTDIR/NAME.vxl\n"
         "  --name PATTERN    NAME for --all (default %n_%d): %n Series Number, %d\n"
         "                    Series Description, %p place, %v what tells volumes apart\n"
         "                    (Echo Number 2), %i Patient ID, %t Study Date, %% a %;\n"
         "                    made one safe file name, -2, -3, ... added where two agree\n"
         "  --threads N       threads decoding DICOM slices, 1 to 1024 (default: every\n"
         "                    core); the output is the same for every N\n"
         "  --volume N        the volume (from 0) to take from a 4-D NIfTI or NRRD file\n"
         "  --no-reslice      refuse an oblique or tilted source instead of reslicing it\n"
         "  --comment FILE    embed FILE as the voxel file's comment, after the block\n"
         "  --force           replace an existing OUTPUT\n"
         "  --quiet           no progress line (shown only on a terminal)\n"
         "\n"
         "Exit status: 0 written, 2 wrong usage or a source or output that cannot be\n"
         "read or written (one line naming the file), OUTPUT then left as it was: it is\n"
         "put in place only once the report on standard output has gone out. With\n"
         "--all: a report line for each file written, an error line for each entry\n"
         "refused; 0 all written, 1 some, 2 none.\n",
         vxlImportMain},
        {"render", "ray-cast a voxel file into a PNG picture", "FILE [OUTPUT.png] [options]",
         "Draws the volume in 3D into OUTPUT.png (default: FILE without its .vxl, plus\n"
         "-render.png), casting one ray a pixel, one sample a voxel edge along it, the\n"
         "values interpolated trilinearly. Axes: the column index runs toward the\n"
         "patient's left, the row index toward the back (row 0 the front), the slice\n"
         "index toward the feet (slice 0 the top of the head); voxels are cubes.\n"
         "Samples are held as one byte each: themselves in a file of levels (0 to 248),\n"
         "else sample x 248 / largest sample, which --level and --tf then refer to.\n"
         "Memory is those bytes and a band of the picture's rows, never the whole\n"
         "picture: it is cast and written a band at a time.\n"
         "\n"
         "  --mode surface   (default) the first point where the value reaches the\n"
         "                   level, lit from the eye, grey on black\n"
         "  --mode volume    translucent: opacity and colour by a transfer function, RGB\n"
         "  --mode mip       the largest value along each ray, grey\n"
         "  --level L        the surface's value, 0 to 248 (default 100: bone on CThead)\n"
         "  --tf NAME|FILE   volume mode's transfer function: skin-bone (the default:\n"
         "                   translucent skin near 64 over bone from 100 up), bone\n"
         "                   (bone alone), or a file of lines\n"
         "                   `level opacity red green blue` (level 0 to 248, the rest\n"
         "                   0 to 1; # starts a comment), joined by straight lines;\n"
         "                   opacity is per voxel edge of ray (./NAME for a file named\n"
         "                   like a shipped one)\n"
         "  --azimuth DEG    turn the camera about the head's vertical axis toward the\n"
         "                   patient's left (default 30; 0 looks at the face, the\n"
         "                   patient's left on the picture's right; 90 at the left side)\n"
         "  --elevation DEG  tilt the camera toward the top of the head (default 20;\n"
         "                   90 looks down on it, the face at the bottom)\n"
         "  --size W|WxH     picture size in pixels, each side 1 to 16384 (default 512);\n"
         "                   the whole volume is framed at any angle\n"
         "  --threads N      threads, 1 to 1024 (default: every core); the picture is\n"
         "                   the same, byte for byte, for every N\n"
         "\n"
         "Refuses a file that fails rules 1 to 6 (status 1), and an OUTPUT that is FILE\n"
         "(status 2).\n",
         vxlRenderMain},
        {"view", "write one HTML page that shows the volume in any browser",
         "FILE [OUTPUT.html] [options]",
         "Writes OUTPUT.html (default: FILE without its .vxl, plus -view.html), one\n"
         "self-contained page: its script, style and the volume inlined (the samples as\n"
         "one byte each, as vxl render holds them, deflated and in base64), no request\n"
         "to the network or any other file, so it opens from any folder, a mail or a web\n"
         "server. In a browser with WebGL2 it ray-casts the volume on the GPU as vxl\n"
         "render does (the same modes, level, transfer functions, camera and shading;\n"
         "at the same view and size the same picture, up to the GPU's filtering), beside\n"
         "axial, coronal and sagittal slices as vxl preview draws them, with the file's\n"
         "header, its geometry block and its comment (shown in a frame that may run and\n"
         "load nothing). It reads the value, its interval in the unit and the LPS\n"
         "position in mm under the pointer, measures distances, sets the slices' window\n"
         "in HU with CT presets, and reads another .vxl dropped onto it, in the browser.\n"
         "Drag turns, the wheel zooms, R resets, a double-click shows a pane alone;\n"
         "? lists the keys.\n"
         "\n"
         "The options set the page's first view; the page can change every one of them:\n"
         "  --mode surface|volume|mip  as vxl render's (default surface)\n"
         "  --level L        the surface's value, 0 to 248 (default 100)\n"
         "  --tf NAME|FILE   a transfer function as vxl render reads it, its points\n"
         "                   inlined into the page beside the default and bone-only ones\n"
         "  --azimuth DEG, --elevation DEG  as vxl render's (default 30 and 20)\n"
         "  --force          replace an existing OUTPUT\n"
         "  --quiet          no progress line (shown only on a terminal)\n"
         "\n"
         "Prints OUTPUT and the page's size. Refuses a file that fails rules 1 to 6, an\n"
         "OUTPUT that is FILE, and an existing OUTPUT without --force.\n",
         vxlViewMain},
        {"help", "show this usage, or a command's help", "[COMMAND]",
         "With no COMMAND, the usage of vxl and its list of commands; with one, that\n"
         "command's usage, options and exit status. `vxl --help` and `vxl COMMAND --help`\n"
         "(or -h) say the same.\n",
         vxlHelpMain},
    };
    return commands;
}

// The reason is escaped as well as the path, since it may quote text taken from a file. The
// escaped copies are temporaries that last until the fprintf call is over, so their c_str pointers
// hold for as long as they are used. It returns nothing; the caller chooses the status.
void vxlFileError(std::FILE* err, const std::string& path, const std::string& reason) {
    std::fprintf(err, "vxl: '%s': %s\n", vxlEscapeName(path).c_str(), vxlEscapeName(reason).c_str());
}

// Goes through vxlFileError with the raw text, so that it is escaped once; escaping it here too
// would double the backslashes. A warning by itself does not alter the exit status.
void vxlFileWarning(std::FILE* err, const std::string& path, const std::string& what) {
    vxlFileError(err, path, "warning: " + what);
}

void vxlErrorLine(std::FILE* err, const std::string& text) {
    std::fprintf(err, "vxl: %s\n", vxlEscapeName(text).c_str());
}

// The command's name is printed unescaped, so it must be a fixed name and not user input. For
// example, "help" with "takes one COMMAND" gives "vxl help: takes one COMMAND" and then "Try 'vxl
// help help'."
int vxlUsageError(std::FILE* err, const char* command, const std::string& what) {
    std::fprintf(err, "vxl %s: %s\nTry 'vxl help %s'.\n", command, vxlEscapeName(what).c_str(), command);
    // Returned so that a caller can print the message and end with status 2 in one statement.
    return VXL_EXIT_TROUBLE;
}

// Works in three steps whose order matters: flush every output, print the report, commit every
// output. Up to the end of the second step a failure discards all outputs, so none has yet been
// put in place. With no outputs at all it just prints the report and returns VXL_EXIT_OK.
int vxlCommitReported(const std::vector<VxlOutputFile*>& outputs, const std::string& report, std::FILE* out,
                      std::FILE* err) {
    // Drops all the outputs, not just the one that failed, and yields the status, so each early
    // exit below is a single return.
    const auto discardAll = [&]() {
        for (VxlOutputFile* output : outputs)
            output->discard();
        return VXL_EXIT_TROUBLE;
    };
    // Every output's bytes go to the system first, so that a full disk is
    // told before the report names what it could not hold.
    for (VxlOutputFile* output : outputs) {
        // The condition below can also be true through ferror alone, for a write that failed
        // earlier, while the flush itself succeeds and sets nothing. Clearing errno first keeps a
        // stale value from some unrelated call out of the reason.
        errno = 0;
        if (std::fflush(output->stream()) != 0 || std::ferror(output->stream())) {
            vxlFileError(err, output->target(), "cannot write: " + vxlReason(errno));
            // Outputs already flushed in earlier turns of the loop are dropped too, and nothing
            // has been printed on `out` yet, so the report never names a file from a set that
            // failed here.
            return discardAll();
        }
    }
    // A short count, a failed flush or an error left from earlier output each count as a lost
    // report. An empty report passes the first test, as 0 bytes written equals its size of 0, and
    // the stream is still checked. No message is printed here: the stream's error indicator stays
    // set, so finish finds it through ferror even if its own flush has nothing left to write.
    if (std::fwrite(report.data(), 1, report.size(), out) != report.size() || std::fflush(out) != 0 ||
        std::ferror(out))
        return discardAll();
    // Filled by commit when it fails, and printed only in that case.
    std::string reason;
    for (VxlOutputFile* output : outputs) {
        // Reached only after the report has gone out. Outputs are put in place one at a time in
        // the order given, and the first that fails ends the loop.
        if (!output->commit(&reason)) {
            vxlFileError(err, output->target(), reason);
            return VXL_EXIT_TROUBLE;
        }
    }
    return VXL_EXIT_OK;
}

// Compares the whole argument, so "--help=x" or "-help" is not a help option.
bool vxlIsHelpOption(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Gives the same wording that vxlRun uses for --help before any command, but points to the
// command's own help instead of the general usage.
int vxlHelpNotAlone(std::FILE* err, const char* command, const std::string& arg) {
    return vxlUsageError(err, command, arg + " takes no other arguments");
}

// Gets here through vxlRun like any other command. A lone "--help" or "-h" after `help` is
// answered there first, so the single argument seen here is looked up as a command name.
int vxlHelpMain(const VxlContext& c) {
    // Asking for help with no name is correct usage, hence standard output and status 0, whereas
    // `vxl` with no arguments at all prints the same text to standard error with status 2.
    if (c.args.empty()) {
        printUsage(c.out);
        return VXL_EXIT_OK;
    }
    if (c.args.size() > 1)
        return vxlUsageError(c.err, "help", "takes one COMMAND");
    const VxlCommand* command = find(c.args[0].c_str());
    if (command == nullptr) {
        // The name comes straight from the user and is escaped before printing. The hint leads to
        // the full usage, because an unknown command has no help of its own.
        std::fprintf(c.err, "vxl: no such command '%s'\nTry 'vxl --help'.\n", vxlEscapeName(c.args[0]).c_str());
        return VXL_EXIT_TROUBLE;
    }
    printCommandHelp(*command, c.out);
    return VXL_EXIT_OK;
}

// Every return goes through finish, so each path has its streams flushed and checked. A new early
// exit must do the same, or lost output would go unnoticed.
int vxlRun(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // Also covers an argc of 0, and guarantees that argv[1] exists and that the range starting at
    // argv + 2 below is valid.
    if (argc < 2) {
        printUsage(err);
        return finish(VXL_EXIT_TROUBLE, out, err);
    }
    const std::string first = argv[1];
    // With argc equal to 2 both ends of the range coincide and the list is empty.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    // These options are tested before the table lookup because they are not commands; "--version"
    // would otherwise be reported as an unknown one.
    if (vxlIsHelpOption(first) || first == "--version") {
        if (!rest.empty()) {
            // Printed without escaping, since at this point `first` can only be "--help", "-h" or
            // "--version".
            std::fprintf(err, "vxl: %s takes no other arguments\nTry 'vxl --help'.\n", first.c_str());
            return finish(VXL_EXIT_TROUBLE, out, err);
        }
        if (first == "--version")
            std::fputs("vxl " VXL_VERSION "\n", out);
        else
            printUsage(out);
        return finish(VXL_EXIT_OK, out, err);
    }
    const VxlCommand* c = find(first.c_str());
    if (c == nullptr) {
        std::fprintf(err, "vxl: no such command '%s'\nTry 'vxl --help'.\n", vxlEscapeName(first).c_str());
        return finish(VXL_EXIT_TROUBLE, out, err);
    }
    // The context keeps its own copy of the arguments, without the command's name: `vxl check
    // a.vxl --json` gives it "a.vxl" and "--json".
    const VxlContext context{rest, out, err};
    // `vxl help --help` is the help of help, as `vxl help help` is.
    if (asksHelpAlone(rest)) {
        // The command's function is not called, so help works without naming a file, even for
        // commands that require one.
        printCommandHelp(*c, out);
        return finish(VXL_EXIT_OK, out, err);
    }
    // A sound file can still be too large for this process's memory (a
    // 32-bit build previewing a huge volume): one line, never an abort.
    try {
        // The command runs to its end before finish looks at the streams, so what it left in the
        // buffers is included in the check.
        return finish(c->main(context), out, err);
    } catch (const std::bad_alloc&) {
        // Written directly from fixed text and the table's name; vxlErrorLine would have to build
        // strings, and so ask for memory again just after it ran out.
        std::fprintf(err, "vxl %s: out of memory\n", c->name);
        // Text the command had already printed is still flushed here, and the status is 2 however
        // far the command had got.
        return finish(VXL_EXIT_TROUBLE, out, err);
    }
}
