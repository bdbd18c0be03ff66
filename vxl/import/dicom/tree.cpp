/*
 * Collects the regular files below a source in two passes. A recursive search first gathers each
 * candidate with its device and inode, and records what it skips in the tree. The candidates are
 * then sorted by path and reduced to one name per inode, so which name is kept does not depend on
 * the order of discovery. Trouble below the source is noted rather than fatal.
 */
#include "vxl/import/dicom/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "vxl/import/stream.h"

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// Lists the folder open as `fd` (`relative` below SOURCE, "" for SOURCE
// itself), `depth` levels down; takes ownership of `fd`.
// A file found, with what tells whether it was reached before.
struct Found {
    // Path below SOURCE. The device and inode beside it are those of the file itself, or of the
    // target when the name is a link.
    std::string relative;
    dev_t device;
    ino_t inode;
};

// On success fdopendir takes over `fd`, and closedir releases it at the end; on failure it is
// closed here. The folder stays open while its subfolders are searched, because names are resolved
// against its descriptor, so one descriptor is held per level.
void search(int fd, const std::string& relative, int depth, VxlDicomTree* tree, std::vector<Found>* found) {
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        tree->passedOver.push_back({relative, std::string("cannot be listed: ") + std::strerror(errno)});
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work in between may set it.
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0)
        tree->passedOver.push_back({relative, std::string("cannot be listed whole: ") + std::strerror(errno)});
    // This fixes the order of the skipped entries. Files need the later sort by whole path: folder
    // "a" comes before "a.dcm" here, yet "a.dcm" comes before "a/x".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string below = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            tree->passedOver.push_back({below, std::strerror(errno)});
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            if (fstatat(dirfd(folder), name.c_str(), &target, 0) != 0) {
                tree->passedOver.push_back({below, "a link to nothing"});
            } else if (S_ISREG(target.st_mode)) {
                found->push_back({below, target.st_dev, target.st_ino});
            } else if (S_ISDIR(target.st_mode)) {
                tree->passedOver.push_back({below, "a link to a folder, not followed"});
            } else {
                tree->passedOver.push_back({below, std::string("a link to ") + kindOf(target.st_mode)});
            }
        } else if (S_ISREG(st.st_mode)) {
            found->push_back({below, st.st_dev, st.st_ino});
        } else if (S_ISDIR(st.st_mode)) {
            // SOURCE is depth 0, so a folder 16 levels down is still listed, but folders inside it
            // are not.
            if (depth >= VXL_DICOM_DEEPEST) {
                tree->passedOver.push_back({below, "a folder deeper than " + std::to_string(VXL_DICOM_DEEPEST) +
                                                       " levels, not searched"});
                continue;
            }
            // O_NOFOLLOW makes the open fail if the name has become a link since it was examined.
            const int inner = openat(dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
                tree->passedOver.push_back({below, std::string("cannot be listed: ") + std::strerror(errno)});
            else
                search(inner, below, depth + 1, tree, found);
        } else {
            tree->passedOver.push_back({below, kindOf(st.st_mode)});
        }
    }
    closedir(folder);
}

}  // namespace

std::string vxlDicomJoin(const std::string& source, const std::string& relative) {
    // The empty name stands for SOURCE itself, as when SOURCE is a single file.
    if (relative.empty())
        return source;
    return !source.empty() && source.back() == '/' ? source + relative : source + "/" + relative;
}

bool vxlDicomFindFiles(const std::string& source, VxlDicomTree* tree, std::string* why) {
    *tree = VxlDicomTree();
    struct stat st;
    // A failed stat is not reported here; the open below fails in turn and supplies the reason.
    if (stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        tree->files.push_back(std::string());  // SOURCE is the one file
        return true;
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = vxlReason(source, errno == ENOTDIR ? "not a folder" : std::string("cannot be listed: ") + std::strerror(errno));
        return false;
    }
    std::vector<Found> found;
    search(fd, std::string(), 0, tree, &found);
    // One order for every run, whatever the folders' own: by name below
    // SOURCE; of the names of one file, the first is kept.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.relative < b.relative; });
    std::map<std::pair<dev_t, ino_t>, std::size_t> seen;
    for (const Found& f : found) {
        // The stored number is the index this file gets if it is new. If "a" and "b" share an
        // inode, "a" is stored at 0, and "b" finds that 0 and is recorded as a repeat of "a".
        const auto first = seen.emplace(std::make_pair(f.device, f.inode), tree->files.size());
        if (first.second)
            tree->files.push_back(f.relative);
        else
            tree->twice.push_back({f.relative, tree->files[first.first->second], "the same file as"});
    }
    // True even when no file was found, so callers must check for an empty list.
    return true;
}
