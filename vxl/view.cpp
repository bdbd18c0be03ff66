// vxl view FILE [OUTPUT.html] [options]: one self-contained HTML page that
// shows the volume in 3D and in slices in any browser. The page's own files
// (vxl/view/) are embedded at build time by cmake/embed.cmake; this fills in
// the template's marked places, streaming the volume through deflate and
// base64 into the page, so that memory stays small whatever the file's size.
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform.h"
#include "lib/vxlfile.h"
#include "vxl/names.h"
#include "vxl/output.h"
#include "vxl/render/levels.h"
#include "vxl/render/transfer.h"
#include "vxl/view.h"
#include "vxl/vxl.h"

// The page's files, from cmake/embed.cmake.
extern const unsigned char vxlView_page_html[], vxlView_style_css[], vxlView_view_js[], vxlView_screen_vert[],
    vxlView_raycast_frag[];
// The arrays are declared without bounds, so sizeof cannot give their lengths and each needs its
// size beside it. The two hashes carry no size: pagePolicy() appends them as C strings, so they
// must end in a zero byte.
extern const std::size_t vxlView_page_html_size, vxlView_style_css_size, vxlView_view_js_size,
    vxlView_screen_vert_size, vxlView_raycast_frag_size;
extern const char vxlView_style_css_sha256[], vxlView_view_js_sha256[];

namespace {

namespace fs = std::filesystem;

// Level 5 makes CThead's page 2.1 MB in about the time `gzip -1` takes
// over the file; 6 saves 2 % more and takes half as long again (see the
// README's benchmarks).
constexpr int DEFLATE_LEVEL = 5;
// Base64 in lines of this many characters, so that an editor can open the page.
constexpr std::size_t BASE64_LINE = 1024;

// The length comes from the caller, so the bytes need no terminator and a zero byte among them
// would be kept.
std::string embedded(const unsigned char* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Everything the page may do: its own script and style, by hash, and nothing
// else, no request to anywhere. A srcdoc frame inherits this, so the
// comment is held to it too.
std::string pagePolicy() {
    // A hash matches only the exact text of its element, so the STYLE and SCRIPT places must be
    // filled with the embedded bytes unchanged. base-uri and form-action are listed because they
    // do not fall back to default-src.
    return std::string("default-src 'none'; script-src 'sha256-") + vxlView_view_js_sha256 +
           "'; style-src 'sha256-" + vxlView_style_css_sha256 + "'; base-uri 'none'; form-action 'none'";
}

// Both kinds of quote are replaced, so the result can stand in an attribute as well as in text.
// Going byte by byte leaves UTF-8 intact, since the bytes of its longer sequences are never ASCII.
std::string htmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// JSON that cannot end the element it stands in.
std::string scriptJson(const nlohmann::json& value) {
    std::string out;
    for (char c : value.dump()) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

nlohmann::json pointsJson(const std::vector<VxlTransferPoint>& points) {
    // Starting from array() makes an empty list of points come out as [] and not as null. Each
    // point is an array of five numbers, told apart by position only.
    nlohmann::json list = nlohmann::json::array();
    for (const VxlTransferPoint& p : points)
        list.push_back({p.level, p.opacity, p.red, p.green, p.blue});
    return list;
}

// The page's stream, which keeps the reason of its first failed write (a
// later call may have changed errno by the time the page is done).
class Sink {
public:
    // The stream is borrowed: it must stay open as long as the sink is used, and closing it is
    // left to its owner.
    explicit Sink(std::FILE* out) : out_(out) {}

    // The first failure sticks: later writes are dropped without a word, so callers need not check
    // each one, but must ask failed() at the end.
    void write(const void* bytes, std::size_t n) {
        if (failed_ || n == 0)
            return;
        // Cleared first, so that a short write that sets no errno is not blamed on some earlier
        // call's error.
        errno = 0;
        if (std::fwrite(bytes, 1, n, out_) != n) {
            failed_ = true;
            error_ = errno;
        }
    }
    bool failed() const { return failed_; }
    // Means something only once failed() is true.
    std::string reason() const { return "cannot write: " + vxlReason(error_); }

private:
    std::FILE* out_;
    bool failed_ = false;
    int error_ = 0;
};

// Bytes into base64 text on the page, in lines.
class Base64Writer {
public:
    explicit Base64Writer(Sink* out) : out_(out) {}

    // Input may be cut anywhere: one or two bytes short of a group of three wait in held_ for the
    // next call, so the text does not depend on how the bytes were divided among calls.
    void add(const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            held_[heldCount_++] = bytes[i];
            if (heldCount_ == 3) {
                put(3);
                heldCount_ = 0;
            }
        }
        // Checked once per call, so text_ can grow past 64 KiB by the text of one call's bytes.
        if (text_.size() >= 1 << 16)
            flush();
    }

    // The last bytes, padded.
    void finish() {
        // One byte left over gives two characters and "==", two give three characters and "=".
        // Padding ends the text, so nothing may be added after this.
        if (heldCount_ > 0)
            put(heldCount_);
        heldCount_ = 0;
        flush();
    }

    // Counts the characters handed to the sink, line breaks included. Text still buffered is not
    // in it, so read it after finish().
    std::int64_t written() const { return written_; }

private:
    void put(int count) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The bytes form one 24-bit number, the first on top. Missing ones are taken as 0 by
        // count, because held_ may still hold bytes of the group before. The single byte 77 gives
        // 77 << 16, whose top two sixes of bits are 19 and 16: "TQ==".
        const std::uint32_t bits = std::uint32_t{held_[0]} << 16 | std::uint32_t{count > 1 ? held_[1] : 0u} << 8 |
                                   std::uint32_t{count > 2 ? held_[2] : 0u};
        for (int k = 0; k < 4; ++k) {
            // The break is written before the character that would overflow the line, so a full
            // last line gets no empty line after it. As 1024 is a multiple of 4, breaks fall
            // between groups.
            if (column_ == BASE64_LINE) {
                text_ += '\n';
                column_ = 0;
            }
            // A group of count bytes fills count + 1 characters; the rest of the four are padding.
            text_ += k <= count ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
            ++column_;
        }
    }

    // column_ is left alone here, so a line goes on across flushes.
    void flush() {
        out_->write(text_.data(), text_.size());
        written_ += static_cast<std::int64_t>(text_.size());
        text_.clear();
    }

    Sink* out_;
    unsigned char held_[3] = {0, 0, 0};
    int heldCount_ = 0;
    std::size_t column_ = 0;
    std::string text_;
    std::int64_t written_ = 0;
};

// Bytes through zlib's deflate into base64.
class DeflateWriter {
public:
    explicit DeflateWriter(Base64Writer* to) : to_(to) {
        // If this fails, ok_ stays false and each later add() or finish() returns false, which is
        // how the caller learns of it.
        ok_ = deflateInit(&z_, DEFLATE_LEVEL) == Z_OK;
    }
    // After a failed deflateInit the stream has no state, and deflateEnd then only returns an
    // error code.
    ~DeflateWriter() { deflateEnd(&z_); }
    // zlib's state points back at its z_stream, and a copy would end the same state twice, so
    // copying is ruled out.
    DeflateWriter(const DeflateWriter&) = delete;
    DeflateWriter& operator=(const DeflateWriter&) = delete;

    // True does not mean the bytes have reached the base64 writer: zlib may hold them back until
    // finish(), which must therefore follow the last add().
    bool add(const unsigned char* bytes, std::size_t n) { return run(bytes, n, Z_NO_FLUSH); }
    bool finish() { return run(nullptr, 0, Z_FINISH); }

private:
    bool run(const unsigned char* bytes, std::size_t n, int flush) {
        if (!ok_)
            return false;
        // A run never holds more than an unsigned count.
        z_.next_in = const_cast<unsigned char*>(bytes);
        z_.avail_in = static_cast<uInt>(n);
        int status;
        // A full output buffer means zlib may have more to give, so the loop goes round again.
        // Z_FINISH also has to be repeated until Z_STREAM_END, or the end of the stream would be
        // missing.
        do {
            z_.next_out = buffer_;
            z_.avail_out = sizeof buffer_;
            status = deflate(&z_, flush);
            // Only this status is a failure. Z_BUF_ERROR can come when the last round filled the
            // buffer exactly and nothing was left; that round adds 0 bytes and the loop ends.
            if (status == Z_STREAM_ERROR) {
                ok_ = false;
                return false;
            }
            to_->add(buffer_, sizeof buffer_ - z_.avail_out);
        } while (z_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        return true;
    }

    Base64Writer* to_;
    // Value-initialised, so the allocator fields are null, which makes deflateInit use zlib's own
    // allocation.
    z_stream z_{};
    bool ok_ = false;
    unsigned char buffer_[1 << 16];
};

const char* modeName(VxlRenderMode m) {
    return m == VxlRenderMode::Surface ? "surface" : (m == VxlRenderMode::Volume ? "volume" : "mip");
}

// The work of one page, on an open, sound file.
class Page {
public:
    // The file and the options are kept by reference and must outlive the page. survey() has to
    // succeed before write(), which relies on the largest sample and the geometry it finds.
    Page(VxlVoxelFile& file, const VxlViewOptions& o, std::FILE* err) : file_(file), o_(o), err_(err) {}

    // The largest sample: whether the samples are levels, or are scaled;
    // and the geometry block, as the library reads it.
    bool survey(std::string* reason) {
        vxlfile* f = nullptr;
        errno = 0;
        // The library gets the path and a handle of its own, apart from file_'s stream; the handle
        // is closed here whatever the geometry call returns.
        int code = vxlfile_inspect(file_.path().c_str(), &f);
        if (code == VXLFILE_OK) {
            errno = 0;
            code = vxlfile_get_geometry(f, &geometry_);
            vxlfile_close(f);
        }
        // A file with no geometry block, or with a faulty one, still gets its page: the code is
        // kept and FACTS tells the page which it was. Other codes stop the work.
        if (code != VXLFILE_OK && code != VXLFILE_ENOGEOMETRY && code != VXLFILE_EGEOMETRY) {
            *reason = code == VXLFILE_ENOMEM ? "not enough memory" : errno != 0 ? vxlReason(errno) : "the file ended early";
            return false;
        }
        geometryCode_ = code;
        // A pass of its own over the samples, because the largest one decides how all of them are
        // turned into bytes, and that must be known before the first is written.
        return file_.forEachBlock(1, [&](const std::uint16_t* s, std::size_t n, std::int64_t) {
            for (std::size_t i = 0; i < n; ++i)
                largest_ = s[i] > largest_ ? s[i] : largest_;
        }, reason);
    }

    // The whole page onto `out`. False, with a reason, when the file does not
    // give its bytes or the page cannot be written; `badFile` then says which.
    bool write(std::FILE* out, const std::vector<VxlTransferPoint>* transfer, std::string* reason,
               bool* badFile) {
        Sink sink(out);
        // The template is copied up to each pair of "@@", and the name between them is replaced.
        // For "a@@TITLE@@b" that writes "a", the title, then "b".
        const std::string page = embedded(vxlView_page_html, vxlView_page_html_size);
        std::size_t at = 0;
        *badFile = false;
        while (at < page.size() && !sink.failed()) {
            const std::size_t open = page.find("@@", at);
            // Without an opening mark the closing one counts as not found too, so one test covers
            // both no mark and a mark without its partner; the rest of the template is then copied
            // as it is.
            const std::size_t close = open == std::string::npos ? open : page.find("@@", open + 2);
            if (close == std::string::npos) {
                put(&sink, page.data() + at, page.size() - at);
                break;
            }
            put(&sink, page.data() + at, open - at);
            const std::string name = page.substr(open + 2, close - open - 2);
            at = close + 2;
            // These two can be large, so they stream straight to the sink and keep their own byte
            // counts; other places are built as a string and counted in pageBytes_.
            if (name == "VOLUME" || name == "COMMENT") {
                if (!(name == "VOLUME" ? writeVolume(&sink, reason) : writeComment(&sink, reason))) {
                    *badFile = true;
                    return false;
                }
            } else {
                // The search goes on in the template, not in the text put in, so "@@" inside a
                // script or a file name is never taken for a place.
                const std::string text = fill(name, transfer);
                put(&sink, text.data(), text.size());
            }
        }
        // A failed write shows only here: writeVolume() and writeComment() return true in spite of
        // it, and badFile stays false so that the output is named.
        if (sink.failed()) {
            *reason = sink.reason();
            return false;
        }
        return true;
    }

    // The page's bytes without the volume and the comment, and theirs.
    std::int64_t pageBytes() const { return pageBytes_; }
    std::int64_t volumeBytes() const { return volumeBytes_; }
    std::int64_t commentBytes() const { return commentBytes_; }

private:
    // Counts bytes as asked for, written or not; the sum is reported only when the sink never
    // failed.
    void put(Sink* out, const char* bytes, std::size_t n) {
        out->write(bytes, n);
        pageBytes_ += static_cast<std::int64_t>(n);
    }

    std::string fill(const std::string& name, const std::vector<VxlTransferPoint>* transfer) const {
        const std::string shown = vxlEscapeName(vxlBaseName(file_.path()));
        if (name == "POLICY")
            return pagePolicy();
        // Escaped for markup, since this stands in HTML; the names in FACTS go through
        // scriptJson() instead.
        if (name == "TITLE")
            return htmlText(shown);
        if (name == "STYLE")
            return embedded(vxlView_style_css, vxlView_style_css_size);
        if (name == "SCRIPT")
            return embedded(vxlView_view_js, vxlView_view_js_size);
        if (name == "SCREEN_VERT")
            return embedded(vxlView_screen_vert, vxlView_screen_vert_size);
        if (name == "RAYCAST_FRAG")
            return embedded(vxlView_raycast_frag, vxlView_raycast_frag_size);
        if (name == "FACTS") {
            const VOXELHEADER& h = file_.header();
            // A braced list whose items are all pairs led by a string becomes a JSON object, and
            // other lists become arrays, so "header" and "shape" are arrays read by position.
            // "levels" must use the same test as writeVolume(), or the page would misread its
            // bytes.
            nlohmann::json facts = {
                {"stem", vxlEscapeName(vxlStem(vxlBaseName(file_.path())))},
                {"header", {h.vxType, h.vxSize, h.vxOffByte, h.vxLatitude, h.vxLongitude, h.vxAltitude,
                            h.vxBitCount, h.vxSizeImage}},
                {"shape", {h.vxLatitude, h.vxLongitude, h.vxAltitude}},
                {"levels", largest_ <= VXL_LEVEL_TOP},
                {"largest", largest_},
                {"view",
                 {{"mode", modeName(o_.mode)},
                  {"level", o_.level},
                  {"tf", transfer != nullptr ? "file" : "default"},
                  {"azimuth", o_.azimuth},
                  {"elevation", o_.elevation}}},
            };
            // Together the two keys tell three cases apart: a sound block gives an object and a
            // null problem, no block gives two nulls, and a faulty block gives null and the
            // problem's text.
            facts["geometry"] = geometryJson();
            facts["geometryProblem"] =
                geometryCode_ == VXLFILE_EGEOMETRY ? nlohmann::json(geometry_.problem) : nlohmann::json(nullptr);
            facts["transfer"] = {{"default", pointsJson(vxlDefaultTransfer())}};
            // The "file" entry exists only when a transfer function was given, in step with "tf"
            // above.
            if (transfer != nullptr) {
                facts["transfer"]["file"] = pointsJson(*transfer);
                facts["transfer"]["fileName"] = vxlEscapeName(vxlBaseName(o_.transferPath));
            }
            return scriptJson(facts);
        }
        return "@@" + name + "@@";  // no place of ours
    }

    // What the block gives, null for what it does not; null without a sound block.
    nlohmann::json geometryJson() const {
        if (geometryCode_ != VXLFILE_OK)
            return nullptr;
        // Each key is present even when its value is null. An edge of 0 counts as not given, as it
        // does in vxlSidecarDoit().
        const vxlfile_geometry& g = geometry_;
        const auto token = [](const char* t) { return t[0] != '\0' ? nlohmann::json(t) : nlohmann::json(nullptr); };
        return {
            {"edge", g.edge != 0 ? nlohmann::json(g.edge) : nlohmann::json(nullptr)},
            {"origin", g.has_origin ? nlohmann::json({g.origin[0], g.origin[1], g.origin[2]}) : nlohmann::json(nullptr)},
            {"window", g.has_window ? nlohmann::json({g.window[0], g.window[1]}) : nlohmann::json(nullptr)},
            {"unit", token(g.unit)},
            {"modality", token(g.modality)},
        };
    }

    // The samples as render holds them, one byte each, deflated, in base64.
    // False, with a reason, when the file does not give its bytes; a failed
    // write is the sink's to tell.
    bool writeVolume(Sink* out, std::string* reason) {
        // Bytes pass from deflater to base64 to the sink, so the two must be finished in that
        // order.
        Base64Writer base64(out);
        DeflateWriter deflater(&base64);
        const VxlShape shape = vxlShape(file_.header());
        const std::int64_t perSlice = shape.rowLength * shape.rows;
        const bool progress = !o_.quiet && vxIsTerminal(err_);
        std::vector<std::uint8_t> bytes;
        // No slice count is -1, so the first block shows a line even if it completes no slice.
        std::int64_t shownSlice = -1;
        int shownWidth = 0;
        bool deflated = true;
        const bool read = file_.forEachBlock(1, [&](const std::uint16_t* s, std::size_t n, std::int64_t first) {
            bytes.resize(n);
            // The choice is the same for each block, since largest_ belongs to the whole volume;
            // mixing the two would give one byte value two meanings.
            if (largest_ <= VXL_LEVEL_TOP)
                vxlLevelBytes(s, n, bytes.data());
            else
                vxlScaledBytes(s, n, largest_, bytes.data());
            // After a failure the deflater is not called again, though the file is still read to
            // its end before the failure is reported.
            deflated = deflated && deflater.add(bytes.data(), n);
            // The number of whole slices done once this block is in. With 65536 samples a slice, a
            // block of 65536 starting at sample 131072 gives 196608 / 65536 = 3.
            const std::int64_t slice = (first + static_cast<std::int64_t>(n)) / perSlice;
            if (progress && slice != shownSlice) {
                // fprintf counts the leading return, which takes no column, hence the 1 taken off:
                // "vxl view: slice 5 of 113" returns 25 and is 24 wide. The slice number only
                // grows, so the last width covers the earlier lines.
                shownWidth = std::fprintf(err_, "\rvxl view: slice %lld of %lld", static_cast<long long>(slice),
                                          static_cast<long long>(shape.slices)) - 1;
                // The line has no line break, so it could otherwise sit in the buffer unseen.
                std::fflush(err_);
                shownSlice = slice;
            }
        }, reason);
        // The progress line is blanked out, so that the terminal is left as it was.
        if (shownWidth > 0)
            std::fprintf(err_, "\r%*s\r", shownWidth, "");
        // Tested only after the progress line is blanked, so that an error message starts on an
        // empty line.
        if (!read)
            return false;
        // Finishing the deflater sends its last bytes into base64, so it has to come before
        // base64.finish() pads the text.
        if (!deflated || !deflater.finish()) {
            *reason = "deflate failed";
            return false;
        }
        base64.finish();
        volumeBytes_ = base64.written();
        return true;
    }

    bool writeComment(Sink* out, std::string* reason) {
        Base64Writer base64(out);
        // The comment is what lies between the fixed header and the first sample. With none, left
        // is 0, the loop is skipped and the place is filled with nothing.
        std::int64_t left = file_.header().vxOffByte - static_cast<std::int64_t>(VOXELHEADER_SIZE);
        errno = 0;
        // Other reads move the same stream, so the position is set here and does not depend on the
        // order of places in the template.
        if (!vxSeek(file_.stream(), static_cast<std::int64_t>(VOXELHEADER_SIZE))) {
            *reason = vxlReason(errno);
            return false;
        }
        unsigned char buffer[1 << 16];
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(left < static_cast<std::int64_t>(sizeof buffer) ? left : sizeof buffer);
            errno = 0;
            const std::size_t got = std::fread(buffer, 1, want, file_.stream());
            // A short read is either an error or the end of the file; ferror tells which, as errno
            // says nothing useful about the end.
            if (got != want) {
                *reason = std::ferror(file_.stream()) ? vxlReason(errno) : "the file ended early";
                return false;
            }
            base64.add(buffer, got);
            left -= static_cast<std::int64_t>(got);
        }
        base64.finish();
        commentBytes_ = base64.written();
        return true;
    }

    VxlVoxelFile& file_;
    const VxlViewOptions& o_;
    std::FILE* err_;
    std::uint16_t largest_ = 0;
    vxlfile_geometry geometry_{};
    int geometryCode_ = VXLFILE_ENOGEOMETRY;
    std::int64_t pageBytes_ = 0, volumeBytes_ = 0, commentBytes_ = 0;
};

}  // namespace

int vxlViewDoit(const std::string& path, const std::string& output, const VxlViewOptions& o, std::FILE* out,
                std::FILE* err) {
    VxlVoxelFile file;
    const int opened = vxlOpenSound(path, &file, err);
    if (opened != VXL_EXIT_OK)
        return opened;
    // This check does not look at --force: even then the output may not be the input. It gets err
    // to report on, so no message is added here.
    if (!vxlOutputsSpareInput({output}, file, err))
        return VXL_EXIT_TROUBLE;
    std::error_code ec;
    // symlink_status does not follow links, so a link that leads nowhere still counts as existing.
    // If the status cannot be had, exists() is false and opening the output has to report the
    // trouble.
    if (!o.force && fs::exists(fs::symlink_status(output, ec))) {
        vxlFileError(err, output, "exists; not replaced (--force replaces it)");
        return VXL_EXIT_TROUBLE;
    }
    std::string reason;
    std::vector<VxlTransferPoint> points;
    // Read before the output is opened, so a bad transfer function is reported without starting a
    // page.
    if (!o.transferPath.empty() && !vxlReadTransfer(o.transferPath, &points, &reason)) {
        vxlFileError(err, o.transferPath, reason);
        return VXL_EXIT_TROUBLE;
    }

    VxlOutputFile page;
    if (!page.open(output, &reason)) {
        vxlFileError(err, output, reason);
        return VXL_EXIT_TROUBLE;
    }
    Page work(file, o, err);
    if (!work.survey(&reason)) {
        vxlFileError(err, path, reason);
        return VXL_EXIT_TROUBLE;
    }
    bool badFile = false;
    // A null transfer makes the page use its default only. badFile picks the name in the message:
    // the input when its bytes could not be had, otherwise the output.
    if (!work.write(page.stream(), o.transferPath.empty() ? nullptr : &points, &reason, &badFile)) {
        vxlFileError(err, badFile ? path : output, reason);
        return VXL_EXIT_TROUBLE;
    }
    const std::int64_t volume = work.volumeBytes(), comment = work.commentBytes();
    // The total is the sum of the three counts, which between them cover each byte sent to the
    // page. Committing comes last, so no earlier failure can reach it.
    return vxlCommitReported({&page},
                             vxlReportName(output) + ": " + std::to_string(work.pageBytes() + volume + comment) +
                                 " bytes: the page " + std::to_string(work.pageBytes()) + ", the volume " +
                                 std::to_string(volume) + ", the comment " + std::to_string(comment) + "\n",
                             out, err);
}

int vxlViewMain(const VxlContext& c) {
    VxlViewOptions o;
    std::vector<std::string> operands;
    bool options = true;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (options && vxlIsHelpOption(a)) {
            return vxlHelpNotAlone(c.err, "view", a);
        } else if (options && vxlIsSceneOption(a)) {
            // The next argument is taken as the value whatever it looks like, so one that starts
            // with '-', such as a negative number, is not mistaken for an option.
            if (i + 1 == c.args.size())
                return vxlUsageError(c.err, "view", a + " needs a value");
            std::string what;
            if (!vxlSetSceneOption(a, c.args[++i], &o, &what))
                return vxlUsageError(c.err, "view", what);
        } else if (options && a == "--force") {
            o.force = true;
        } else if (options && a == "--quiet") {
            o.quiet = true;
        } else if (options && a == "--") {
            // From here on each argument is an operand, which lets a file name begin with '-'.
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // A lone "-" is one character long, so it passes this test and becomes an operand.
            return vxlUsageError(c.err, "view", "unknown option '" + a + "'");
        } else {
            operands.push_back(a);
        }
    }
    if (operands.empty() || operands.size() > 2)
        return vxlUsageError(c.err, "view", operands.empty() ? "no FILE given" : "too many arguments");
    // Without a second operand the name is built from the input's path as given, not from its base
    // name as the title is.
    const std::string output = operands.size() == 2 ? operands[1] : vxlStem(operands[0]) + "-view.html";
    return vxlViewDoit(operands[0], output, o, c.out, c.err);
}
