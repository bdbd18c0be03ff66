#include "lib/file_error.h"
#include "lib/platform.h"
#include "converter.h"
#include "messages.h"

std::FILE* vxCommentFile = nullptr;
std::int32_t vxCommentLength = 0;

namespace {

// Largest comment whose length still lets vxSize = 29491232 + length fit a
// signed 32-bit field.
constexpr std::int64_t VX_MAX_COMMENT = INT32_MAX - static_cast<std::int64_t>(VX_SIZE_NO_COMMENT);

}  // namespace

void vxProbeComment() {
    vxCommentLength = 0;
    vxCommentFile = nullptr;

    // A FIFO would hold the run forever and a device would give endless
    // bytes: only a regular file is a comment.
    bool notRegular = false;
    std::FILE* in = vxOpenRegularForReading(VX_COMMENT_FILE, &notRegular);
    if (in == nullptr && !notRegular && vxOpenFailedAsMissing()) {
        std::fprintf(stdout, VX_TEXT_NO_COMMENT, VX_COMMENT_FILE);
        std::fflush(stdout);
        return;
    }

    // A comment that is there but cannot be read (no permission, locked by
    // another program) is reported, not passed off as missing; the run goes
    // on without it.
    std::int64_t size = 0;
    if (in == nullptr) {
        // A folder opens where the system allows it, and then has no size.
        const bool folder = notRegular && vxFolderOpensForReading(VX_COMMENT_FILE);
        vxPrintFileError(stderr, VX_COMMENT_FILE, folder ? VX_STAT_ERROR : VX_OPEN_ERROR);
    } else if (!vxFileSize(in, &size)) {
        vxPrintFileError(stderr, VX_COMMENT_FILE, VX_STAT_ERROR);
        std::fclose(in);
    } else if (size == 0) {
        std::fclose(in);
    } else if (size > VX_MAX_COMMENT) {
        vxFail(VX_COMMENT_FILE, VX_TOO_LARGE);
    } else {
        vxCommentLength = static_cast<std::int32_t>(size);
        vxCommentFile = in;
    }

    std::fprintf(stdout, VX_TEXT_COMMENT, VX_COMMENT_FILE, static_cast<int>(vxCommentLength));
    std::fflush(stdout);

    vxHeader.vxSize += vxCommentLength;
    vxHeader.vxOffByte += vxCommentLength;
}

void vxCopyComment(std::FILE* out, const char* outPath) {
    // The output is unbuffered and nothing was read from the comment yet, so
    // the system may copy it file to file; whatever it leaves is copied in
    // blocks: the same bytes in the same order as one at a time.
    std::int64_t left = vxCommentLength - vxCopyFileBytes(vxCommentFile, out, vxCommentLength);
    static unsigned char block[1 << 16];
    while (left > 0) {
        const std::size_t want =
            left < static_cast<std::int64_t>(sizeof block) ? static_cast<std::size_t>(left) : sizeof block;
        const std::size_t got = std::fread(block, 1, want, vxCommentFile);
        if (std::fwrite(block, 1, got, out) != got)
            vxFail(outPath, VX_WRITE_ERROR);
        // A comment that came up short cannot be made whole: padding would be
        // stored as if it were the user's bytes. The output is dropped.
        if (got != want)
            vxFail(VX_COMMENT_FILE, VX_READ_ERROR);
        left -= static_cast<std::int64_t>(got);
    }
    std::fclose(vxCommentFile);
    vxCommentFile = nullptr;
}
