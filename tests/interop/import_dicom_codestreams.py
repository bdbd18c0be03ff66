"""Compressed DICOM frames whose own header disagrees with their data set,
written by pydicom around codestreams made by openjpeg's opj_compress
(JPEG 2000), CharLS (JPEG-LS, through its C library) and libjpeg-turbo's
cjpeg (JPEG), or hand-made: larger, smaller, of fewer bits or reshaped
against the slice's Rows x Columns, JPEG 2000 tiles missing, an RLE segment
count of another sample width. Each is refused in one line naming the
file and saying what is wrong, before GDCM decodes it (the larger one wrote
past GDCM's buffer, the others gave wrong or blank samples, or GDCM's own
words); sound frames of each kind are read as they are."""
import ctypes
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
import dicom_fixtures as fx  # noqa: E402
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
fx.windows_reads_no_dicom(checks)
from pydicom.encaps import encapsulate  # noqa: E402

opj = vxtest.need("opj_compress (libopenjp2-tools)", lambda: shutil.which("opj_compress") or
                  (_ for _ in ()).throw(FileNotFoundError("opj_compress")))
cjpeg = vxtest.need("cjpeg (libjpeg-turbo-progs)", lambda: shutil.which("cjpeg") or
                    (_ for _ in ()).throw(FileNotFoundError("cjpeg")))
charls = vxtest.need("CharLS (libcharls2)", lambda: ctypes.CDLL("libcharls.so.2"))
charls.charls_jpegls_encoder_create.restype = ctypes.c_void_p

J2K, JLS, JPEG, RLE = "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.50", \
    "1.2.840.10008.1.2.5"
rng = np.random.default_rng(27)


def j2k(work, samples, bits, tiles=None):
    """A lossless JPEG 2000 codestream of `samples` [row][column], by opj_compress (with as many
    resolutions as two rows allow, for the reshaped one)."""
    raw, out = os.path.join(work, "in.rawl"), os.path.join(work, "out.j2k")
    rows, columns = samples.shape
    with open(raw, "wb") as f:
        f.write(samples.astype("<u2" if bits > 8 else "u1").tobytes())
    args = [opj, "-i", raw, "-o", out, "-F", f"{columns},{rows},1,{bits},u", "-n", "1" if rows < 4 else "3"]
    if tiles:
        args += ["-t", f"{tiles[0]},{tiles[1]}"]
    subprocess.run(args, check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


class FrameInfo(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("bits_per_sample", ctypes.c_int32),
                ("component_count", ctypes.c_int32)]


def jls(samples, bits):
    """A lossless JPEG-LS codestream of `samples`, by CharLS."""
    encoder = ctypes.c_void_p(charls.charls_jpegls_encoder_create())
    rows, columns = samples.shape
    info = FrameInfo(columns, rows, bits, 1)
    size = ctypes.c_size_t()
    assert charls.charls_jpegls_encoder_set_frame_info(encoder, ctypes.byref(info)) == 0
    assert charls.charls_jpegls_encoder_get_estimated_destination_size(encoder, ctypes.byref(size)) == 0
    out = ctypes.create_string_buffer(size.value)
    assert charls.charls_jpegls_encoder_set_destination_buffer(encoder, out, size) == 0
    source = samples.astype("<u2" if bits > 8 else "u1").tobytes()
    assert charls.charls_jpegls_encoder_encode_from_buffer(encoder, source, ctypes.c_size_t(len(source)),
                                                           ctypes.c_uint32(0)) == 0
    written = ctypes.c_size_t()
    charls.charls_jpegls_encoder_get_bytes_written(encoder, ctypes.byref(written))
    charls.charls_jpegls_encoder_destroy(encoder)
    return out.raw[:written.value]


def jpeg(work, samples):
    """An 8-bit baseline JPEG of `samples`, by cjpeg."""
    rows, columns = samples.shape
    pgm = os.path.join(work, "in.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (columns, rows) + samples.astype("u1").tobytes())
    return subprocess.run([cjpeg, "-grayscale", "-quality", "100", pgm], check=True, capture_output=True).stdout


def without_tile(codestream, tile):
    """The codestream less the tile-parts of `tile`."""
    at = codestream.index(b"\xff\x90")
    kept = [codestream[:at]]
    while codestream[at:at + 2] == b"\xff\x90":
        index = int.from_bytes(codestream[at + 4:at + 6], "big")
        length = int.from_bytes(codestream[at + 6:at + 10], "big")
        if index != tile:
            kept.append(codestream[at:at + length])
        at += length
    kept.append(codestream[at:])
    return b"".join(kept)


def rle_segments(work, samples, segments):
    """pydicom's RLE frame of `samples` with its segment count set to `segments`."""
    ds = fx.slice_dataset(samples, (0, 0, 0), fx.new_series(1, "rle"))
    ds.compress(pydicom.uid.RLELossless)
    frame = bytearray(next(pydicom.encaps.generate_pixel_data_frame(ds.PixelData)))
    frame[0:4] = segments.to_bytes(4, "little")
    return bytes(frame)


def write(path, syntax, frame, rows, columns, bits):
    """A one-slice series of a data set of `rows` x `columns` `bits`-bit samples around `frame`."""
    ds = fx.slice_dataset(np.zeros((rows, columns), np.uint16), (0, 0, 0), fx.new_series(1, "frame"), intercept=0)
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored, ds.HighBit = bits, bits - 1
    ds.file_meta.TransferSyntaxUID = syntax
    ds.PixelData = encapsulate([frame])
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(path, write_like_original=False)


with vxtest.workdir() as root:
    s16 = rng.integers(0, 4096, size=(64, 64)).astype(np.uint16)
    s8 = rng.integers(0, 256, size=(64, 64)).astype(np.uint8)
    big = rng.integers(0, 4096, size=(128, 128)).astype(np.uint16)
    small = s16[:32, :32]
    flat = s16.reshape(2, 2048)  # the slice's samples, as 2 rows
    ls_whole = jls(s16, 12)
    ls_huge = bytearray(ls_whole)
    sof = ls_huge.index(b"\xff\xf7")
    ls_huge[sof + 5:sof + 9] = b"\xff\xff\xff\xff"  # 65535 x 65535
    # (name, syntax, frame maker, the data set's rows, columns, bits; what is said after the name, None: read)
    cases = [
        ("j2k-sound", J2K, lambda w: j2k(w, s16, 12), 64, 64, 12, None),
        ("j2k-tiled", J2K, lambda w: j2k(w, s16, 12, (32, 32)), 64, 64, 12, None),
        ("j2k-larger", J2K, lambda w: j2k(w, big, 12), 64, 64, 12,
         "its JPEG 2000 frame is 128 x 128, where the image is 64 x 64"),
        ("j2k-smaller", J2K, lambda w: j2k(w, small, 12), 64, 64, 12,
         "its JPEG 2000 frame is 32 x 32, where the image is 64 x 64"),
        ("j2k-8-bit", J2K, lambda w: j2k(w, s8, 8), 64, 64, 12,
         "its JPEG 2000 frame holds 8-bit samples, where the image's are 12 bits in 16"),
        ("j2k-reshaped", J2K, lambda w: j2k(w, flat, 12), 64, 64, 12,
         "its JPEG 2000 frame is 2048 x 2, where the image is 64 x 64"),
        ("j2k-tile-missing", J2K, lambda w: without_tile(j2k(w, s16, 12, (32, 32)), 3), 64, 64, 12,
         "its JPEG 2000 frame lacks tile 3 of the 4 it declares"),
        ("jls-sound", JLS, lambda w: ls_whole, 64, 64, 12, None),
        ("jls-smaller", JLS, lambda w: jls(small, 12), 64, 64, 12,
         "its JPEG-LS frame is 32 x 32, where the image is 64 x 64"),
        ("jls-8-bit", JLS, lambda w: jls(s8, 8), 64, 64, 12,
         "its JPEG-LS frame holds 8-bit samples, where the image's are 12 bits in 16"),
        ("jls-reshaped", JLS, lambda w: jls(flat, 12), 64, 64, 12,
         "its JPEG-LS frame is 2048 x 2, where the image is 64 x 64"),
        ("jls-65535", JLS, lambda w: bytes(ls_huge), 64, 64, 12,
         "its JPEG-LS frame is 65535 x 65535, where the image is 64 x 64"),
        ("jpeg-sound", JPEG, lambda w: jpeg(w, s8), 64, 64, 8, None),
        ("jpeg-smaller", JPEG, lambda w: jpeg(w, s8[:32, :48]), 64, 64, 8,
         "its JPEG frame is 48 x 32, where the image is 64 x 64"),
        ("jpeg-in-16-bit", JPEG, lambda w: jpeg(w, s8), 64, 64, 12,
         "its JPEG frame holds 8-bit samples, where the image's are 12 bits in 16"),
        ("rle-sound", RLE, lambda w: rle_segments(w, s16, 2), 64, 64, 12, None),
        ("rle-one-segment", RLE, lambda w: rle_segments(w, s16, 1), 64, 64, 12,
         "its RLE frame has 1 segments, where 16-bit grey samples take 2"),
    ]
    for name, syntax, make, rows, columns, bits, said in cases:
        work = os.path.join(root, name)
        os.makedirs(os.path.join(work, "series"))
        write(os.path.join(work, "series", "f"), syntax, make(work), rows, columns, bits)
        status, _, err = fx.import_run(work, "series", "--window", "0:4096" if bits > 8 else "0:256")
        if said is None:
            checks.equal(f"{name}: status", (status, err), (0, ""))
            if status == 0 and syntax != JPEG:  # JPEG baseline is lossy
                ex.check_samples(checks, name, os.path.join(work, "out.vxl"),
                                 ex.expected(s16[np.newaxis].astype(np.int32), np.eye(3), (1, 1, 1), 0, 4096))
        else:
            checks.equal(f"{name}: refused in one line naming the file ({err!r})",
                         (status, err), (2, f"vxl: 'series/f': {said}\n"))
            checks.equal(f"{name}: nothing written", os.path.exists(os.path.join(work, "out.vxl")), False)

checks.done("every compressed frame whose own header disagrees with its data set refused in one line")
