// The files a DICOM SOURCE holds: its folder searched, and the folders in
// it down to VXL_DICOM_DEEPEST levels, for regular files (and links to
// them). Links to folders are not followed, so that no folder is searched
// twice and no search leaves SOURCE; FIFOs, sockets and devices are never
// opened. What is passed over is kept, to be named, and so is a file
// reached a second time (a link beside its target, a hard link), which is
// counted once.
#ifndef VXL_VXL_IMPORT_DICOM_TREE_H
#define VXL_VXL_IMPORT_DICOM_TREE_H

#include <string>
#include <vector>

// How many levels of folders below SOURCE are searched (a scanner's or a
// CD's DICOM/PATIENT/STUDY/SERIES takes four).
constexpr int VXL_DICOM_DEEPEST = 16;

struct VxlDicomTree {
    std::vector<std::string> files;  // below SOURCE, in byte order of their names
    struct PassedOver {
        std::string relative, why;
    };
    std::vector<PassedOver> passedOver;
    // Files left out as the same as one kept: by the same file reached
    // twice, or (added by the scan) one SOP Instance UID.
    struct Twice {
        std::string relative, first, why;
    };
    std::vector<Twice> twice;
};

// SOURCE joined with a name below it.
std::string vxlDicomJoin(const std::string& source, const std::string& relative);

// False, with a reason naming SOURCE, when SOURCE is no folder or cannot
// be listed. SOURCE may be one regular file: the tree then holds it alone,
// under the name "".
bool vxlDicomFindFiles(const std::string& source, VxlDicomTree* tree, std::string* why);

#endif
