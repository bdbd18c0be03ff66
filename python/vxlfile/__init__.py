"""Read and write voxel files: one volume of unsigned 16-bit samples behind
a 32-byte header and a comment, as vxlconv and `vxl import` write them.

The C library libvxlfile decides what a voxel file is, here as in every
tool of ours: this module calls it through ctypes and gives the samples as
a numpy array mapped from the file, nothing copied.

    import vxlfile

    with vxlfile.open("CThead.vxl") as f:
        print(f.shape, f.header.vxOffByte, len(f.comment))
        middle = f.samples[f.shape[0] // 2]     # read from the file when used
        print(f.levels().present)               # the levels that occur
        print(f.geometry)                       # edge, origin, window, unit, modality
        hu = f.values()                         # float32, in the window's unit

    volume = vxlfile.load("CThead.vxl")         # the samples alone
    vxlfile.save("half.vxl", volume[::2], comment=b"every other slice")
    vxlfile.save("ct.vxl", vxlfile.to_levels(hu, (-1024, 3072)),
                 geometry=vxlfile.Geometry(edge=0.5, window=(-1024, 3072), unit="HU"))
    for sentence in vxlfile.check("other.vxl"):
        print(sentence)                         # what `vxl check` says

    import nibabel                              # upright, where the scan lay
    nibabel.Nifti1Image(f.samples, f.affine()).to_filename("CThead.nii")

A comment may begin with a geometry block, the line `vxl import` writes
(<meta name="vxl-geometry" content="edge=0.5;origin=...;window=-1024,3072;
unit=HU;modality=CT">): the library reads and writes it, `geometry` gives
it, `note` the bytes after it, and affine() and values() use it.

A file that breaks one of the format's rules raises FormatError (a
ValueError) with the sentence `vxl check` gives for the first broken rule;
a missing file raises FileNotFoundError, and the other failures of the
system the usual OSError with its errno.

The C library is the one named by the environment variable
VXLFILE_LIBRARY when it is set, else the installed libvxlfile.so.1
(vxlfile.dll on Windows, found on PATH).

The rules, numbered as `vxl check` names them: 1 at least 32 bytes; 2
vxType is 0x004C5856 ("VXL\\0"); 3 vxSize is the file's length; 4 32 <=
vxOffByte <= vxSize; 5 vxBitCount is 16 and the three axes are positive; 6
vxSizeImage = vxLatitude x vxLongitude x vxAltitude x 2 and vxOffByte +
vxSizeImage = vxSize; 7 every sample is one of the 32 levels 0, 8, ...,
248. Rules 1 to 6 are judged when a file is opened; rule 7 needs every
sample and is judged by VoxelFile.levels() and check().
"""
import builtins as _builtins
import collections as _collections
import ctypes as _ctypes
import math as _math
import os as _os
import stat as _stat
import threading as _threading

import numpy as _numpy

from . import _library
from ._errors import FormatError, NotRegularFileError
from ._library import lib as _lib

__version__ = "1.3.0"
__all__ = ["open", "load", "save", "check", "to_levels", "VoxelFile", "Header", "Levels", "Geometry",
           "FormatError", "NotRegularFileError", "library_version"]

library_version = _library.version
_INT32_MAX = 2**31 - 1

Header = _collections.namedtuple("Header", _library.HEADER_FIELDS)
Header.__doc__ = """The eight fields of a voxel file's header, in file order, by their names:
vxType (0x004C5856), vxSize (the file's length), vxOffByte (where the
samples start: 32 + the comment's length), vxLatitude (columns: samples in
a row), vxLongitude (rows in a slice), vxAltitude (slices), vxBitCount
(16), vxSizeImage (the samples' length in bytes)."""

Levels = _collections.namedtuple("Levels", ("min", "max", "present", "off_level", "first_off_level"))
Levels.__doc__ = """What a file's samples hold, for rule 7 (every sample one of the 32
levels 0, 8, ..., 248): the smallest and largest sample; `present`, the
sorted tuple of the levels that occur (such as (0, 64, 200)); `off_level`,
how many samples are no level (0 when the file keeps rule 7); and
`first_off_level`, the index in file order (slice, row, column flattened)
of the first of those, -1 when there is none."""

Geometry = _collections.namedtuple("Geometry", ("edge", "origin", "window", "unit", "modality"),
                                   defaults=(None,) * 5)
Geometry.__doc__ = """What a voxel file's geometry block records, the line that begins its
comment: `edge`, the cube voxels' edge in mm; `origin`, (x, y, z), the
centre of sample (0, 0, 0) in the patient's LPS frame in mm; `window`,
(LO, HI), the source values the 32 levels cover, as `vxl import` maps them
(see to_levels); `unit` and `modality`, such as "HU" and "CT". Each is None
when the block does not give it."""


def _open_flags():
    flags = _os.O_RDONLY
    # A FIFO would otherwise block the open; what was opened is then judged
    # by its descriptor, so nothing can change in between.
    for name in ("O_NONBLOCK", "O_CLOEXEC", "O_BINARY"):
        flags |= getattr(_os, name, 0)
    return flags


class VoxelFile:
    """An open voxel file whose structure (rules 1 to 6) is sound.

    Made by vxlfile.open(path). The file is mapped into memory: its header
    and comment come from the mapping, and its samples are read from the
    file as they are used. Close it with close() or a `with` block; arrays
    taken from `samples` stay valid after that, each keeping the mapping
    while it lives.

    Attributes, also after close(): `path`, `header` (a Header), `shape`
    ((slices, rows, columns)), `size` (the file's length in bytes),
    `geometry` (a Geometry from the block at the start of the comment, None
    when the comment begins with none or with a malformed one) and
    `geometry_problem` (for a malformed block, the sentence that says what
    is wrong with it; else None).
    """

    def __init__(self, path):
        """Opens and judges the file at `path`; see vxlfile.open."""
        self._handle = None
        self._lock = _threading.Lock()
        self._bytes = None
        self._samples = None
        self._comment = None
        self.path = _os.fspath(path)
        with _builtins.open(self.path, "rb", buffering=0, opener=lambda p, _: _os.open(p, _open_flags())) as f:
            if not _stat.S_ISREG(_os.fstat(f.fileno()).st_mode):
                raise NotRegularFileError(self.path)
            size = _os.fstat(f.fileno()).st_size
            # The library judges the very bytes the samples are mapped from.
            if size > 0:
                self._bytes = _numpy.memmap(f, dtype=_numpy.uint8, mode="r", shape=(size,))
        self.size = size
        handle = _library.Handle()
        address = self._bytes.ctypes.data if self._bytes is not None else None
        _library.call(_lib.vxlfile_inspect_memory(address, size, _ctypes.byref(handle)), self.path)
        self._handle = handle
        for code, sentence in _library.problems(handle):
            if code != _library.ELEVELS:
                self.close()
                raise FormatError(sentence, code=code, rule=_lib.vxlfile_rule(code), path=self.path)
        fields = _library.Header()
        _library.call(_lib.vxlfile_get_header(handle, _ctypes.byref(fields)), self.path)
        self.header = Header(*(getattr(fields, name) for name in _library.HEADER_FIELDS))
        self.shape = (self.header.vxAltitude, self.header.vxLongitude, self.header.vxLatitude)
        start = self.header.vxOffByte
        samples = self._bytes[start:start + self.header.vxSizeImage].view("<u2").reshape(self.shape)
        samples.offset = start  # where the samples lie in the file, as numpy.memmap tells it
        self._samples = samples
        self.geometry, self.geometry_problem, self._block_length = _geometry_of(handle, self.path)

    # ---- the file's parts ----

    @property
    def samples(self):
        """The samples as a read-only numpy.memmap of dtype '<u2' and shape
        (slices, rows, columns), mapped from the file: nothing is copied or
        read until used. Index order is the file's: samples[s, r, c] is the
        sample at slice s, row r, column c. After a comment of odd length
        the array is not aligned, which numpy handles (a little slower)."""
        self._need_open()
        return self._samples

    @property
    def comment(self):
        """The comment, the bytes from 32 to vxOffByte (b"" when there is
        none), read once and kept."""
        with self._lock:
            self._need_open()
            if self._comment is None:
                length = _ctypes.c_size_t()
                _library.call(_lib.vxlfile_comment(self._handle, None, 0, _ctypes.byref(length)), self.path)
                buffer = bytearray(length.value)
                if buffer:
                    place = (_ctypes.c_char * len(buffer)).from_buffer(buffer)
                    _library.call(_lib.vxlfile_comment(self._handle, place, len(buffer), _ctypes.byref(length)),
                                  self.path)
                    del place  # the buffer may be resized only once nothing points into it
                self._comment = bytes(buffer)
            return self._comment

    @property
    def note(self):
        """The comment after its geometry block and the block's newline: the
        bytes a user gave (`vxl import --comment FILE`, save's `comment`).
        The whole comment when it begins with no block, or a malformed one."""
        return self.comment[self._block_length:]

    def levels(self):
        """Reads every sample and tells what they hold, for rule 7: a Levels
        (min, max, present, off_level, first_off_level). A file with samples
        that are no level is reported, not refused: off_level is then their
        number, and check() gives the sentence."""
        report = _library.Levels()
        with self._lock:
            self._need_open()
            code = _lib.vxlfile_check_levels(self._handle, _ctypes.byref(report))
        if code != _library.ELEVELS:
            _library.call(code, self.path)
        present = tuple(8 * k for k in range(32) if report.present & (1 << k))
        return Levels(report.min, report.max, present, report.off_level, report.first_off_level)

    def values(self):
        """The samples in the unit of the file's window: a float32 array of
        the shape of `samples`, each level L taken at the middle of the
        values it stands for, LO + (L / 8 + 1/2) x (HI - LO) / 32 (so with
        the window -1024:3072 of a CT import, level 0 is -960 HU). Raises
        ValueError when the geometry block gives no window."""
        if self.geometry is None or self.geometry.window is None:
            why = f" ({self.geometry_problem})" if self.geometry_problem else ""
            raise ValueError(f"{self.path!r} records no window, so its levels stand for no values{why}")
        low, high = self.geometry.window
        # One value per possible sample, looked up: no temporary the size
        # of the volume in double precision.
        table = (low + (_numpy.arange(65536) / 8 + 0.5) * ((high - low) / 32)).astype(_numpy.float32)
        return table[self.samples]

    def affine(self, edge=None):
        """The 4 x 4 affine from the index (slice, row, column) of `samples`
        to RAS coordinates in millimetres (x toward the patient's right, y
        toward the front, z toward the head).

        A voxel file's axes are anatomical: the column index runs toward the
        patient's left, the row index toward the back (row 0 the front),
        the slice index toward the feet (slice 0 the top of the head). So
        nibabel.Nifti1Image(f.samples, f.affine()) is upright in every
        viewer and lies where the scan it came from lies, and `vxl import`
        of that NIfTI file gives the samples back.

        The voxels' edge and the place of sample (0, 0, 0) are the geometry
        block's; without them the edge is 1 mm and sample (0, 0, 0) lies at
        the origin. `edge`, when given, overrides the edge."""
        geometry = self.geometry if self.geometry is not None else Geometry()
        if edge is None:
            edge = geometry.edge if geometry.edge is not None else 1.0
        edge = float(edge)
        if not (edge > 0 and _math.isfinite(edge)):
            raise ValueError(f"edge must be a positive number of millimetres, not {edge!r}")
        x, y, z = geometry.origin if geometry.origin is not None else (0.0, 0.0, 0.0)
        affine = _numpy.zeros((4, 4))
        affine[0, 2] = -edge  # column: toward the left, -x
        affine[1, 1] = -edge  # row: toward the back, -y
        affine[2, 0] = -edge  # slice: toward the feet, -z
        affine[:3, 3] = (-x, -y, z)  # LPS to RAS
        affine[3, 3] = 1.0
        return affine

    # ---- closing ----

    @property
    def closed(self):
        """True once close() has been called (or the file failed to open)."""
        return self._handle is None

    def close(self):
        """Releases the library's handle and this object's hold on the
        mapping. Arrays taken from `samples` keep theirs while they live.
        Closing twice is fine."""
        with self._lock:
            handle, self._handle = self._handle, None
            self._bytes = self._samples = None
        if handle is not None:
            _lib.vxlfile_close(handle)

    def _need_open(self):
        if self._handle is None:
            raise ValueError(f"I/O operation on a closed voxel file ({self.path!r})")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None:
            try:
                _lib.vxlfile_close(handle)
            except Exception:  # the interpreter is ending: nothing to tell
                pass

    def __repr__(self):
        shape = getattr(self, "shape", None)
        what = "closed" if self.closed else f"{shape[0]} slices x {shape[1]} rows x {shape[2]} columns"
        return f"<vxlfile.VoxelFile {self.path!r} {what}>"


def _geometry_of(handle, path):
    """(Geometry or None, the problem's sentence or None, the block's length) of an open file."""
    found = _library.Geometry()
    code = _lib.vxlfile_get_geometry(handle, _ctypes.byref(found))
    if code == _library.ENOGEOMETRY:
        return None, None, 0
    if code == _library.EGEOMETRY:
        return None, found.problem.decode("utf-8", "replace"), 0
    _library.call(code, path)
    geometry = Geometry(edge=found.edge if found.edge > 0 else None,
                        origin=tuple(found.origin) if found.has_origin else None,
                        window=tuple(found.window) if found.has_window else None,
                        unit=found.unit.decode("ascii") or None,
                        modality=found.modality.decode("ascii") or None)
    return geometry, None, found.block_length


def _format_geometry(geometry):
    """The block for `geometry` (a Geometry, or the five values in its order), as bytes."""
    edge, origin, window, unit, modality = geometry
    given = _library.Geometry()
    if edge is not None:
        given.edge = float(edge)
        if not given.edge > 0:  # the library takes 0 for no edge
            raise ValueError(f"a geometry's edge must be a positive number of millimetres, not {edge!r}")
    if origin is not None:
        given.origin[:] = [float(v) for v in origin]
        given.has_origin = 1
    if window is not None:
        given.window[:] = [float(v) for v in window]
        given.has_window = 1
    for name, token in (("unit", unit), ("modality", modality)):
        if token is not None:
            if not isinstance(token, str) or not token.isascii() or not 0 < len(token) < 16:
                raise ValueError(f"a geometry's {name} must be 1 to 15 letters, digits, '-' or '_', not {token!r}")
            setattr(given, name, token.encode("ascii"))
    length = _ctypes.c_size_t()
    code = _lib.vxlfile_format_geometry(_ctypes.byref(given), None, 0, _ctypes.byref(length))
    if code == _library.EARG:
        raise ValueError(f"the geometry block cannot carry {Geometry(*geometry)}")
    _library.call(code)
    block = _ctypes.create_string_buffer(length.value)
    _library.call(_lib.vxlfile_format_geometry(_ctypes.byref(given), block, length.value, _ctypes.byref(length)))
    return block.raw[:length.value]


def to_levels(array, window):
    """The levels `vxl import` maps values to, for the window (LO, HI): each
    value v becomes 8 x clamp(floor((v - LO) x 32 / (HI - LO)), 0, 31), +Inf
    the top level 248, -Inf and NaN level 0. Returns an array of unsigned
    16-bit levels of the shape of `array` (any real numbers), to save()
    with the geometry Geometry(window=window). LO < HI, both finite, else
    ValueError."""
    low, high = (float(v) for v in window)
    if not (_math.isfinite(low) and _math.isfinite(high) and low < high):
        raise ValueError(f"a window is two finite numbers LO < HI, not {tuple(window)!r}")
    values = _numpy.asarray(array, dtype=_numpy.float64)
    # In the import's order of operations, so that every level's edge falls
    # where it does there.
    with _numpy.errstate(invalid="ignore", over="ignore"):
        steps = _numpy.floor((values - low) * 32 / (high - low))
    levels = _numpy.where(steps >= 0, _numpy.minimum(steps, 31), 0)  # NaN is not >= 0
    return (levels * 8).astype(_numpy.uint16)


def open(path):  # noqa: A001 (the module's name for it, as io.open, gzip.open)
    """Opens the voxel file at `path` (a str, bytes or os.PathLike) and
    judges rules 1 to 6 through the C library. Returns a VoxelFile.

    Raises FormatError, with the sentence of the first broken rule, when
    the file breaks one; FileNotFoundError when there is none;
    IsADirectoryError for a folder and NotRegularFileError for a FIFO,
    device or socket (refused without blocking); OSError otherwise."""
    return VoxelFile(path)


def load(path):
    """The samples of the voxel file at `path`: a read-only numpy.memmap of
    dtype '<u2' and shape (slices, rows, columns), mapped from the file and
    read as used. The same errors as open()."""
    with open(path) as f:
        return f.samples


def _first_off_level(samples):
    # Only where the library has refused them: tells the user which one.
    where = _numpy.flatnonzero(samples.reshape(-1) & 0xFF07)
    if where.size == 0:
        return ""
    index = _numpy.unravel_index(where[0], samples.shape)
    return f": samples[{', '.join(str(int(i)) for i in index)}] is {int(samples[index])}"


def save(path, samples, comment=b"", overwrite=False, geometry=None):
    """Writes a voxel file at `path`: `samples`, a 3-D array of unsigned
    16-bit integers indexed (slice, row, column) in any byte order, behind
    the header and `comment` (bytes-like). With `geometry` (a Geometry) the
    comment begins with its block and `comment` follows it, byte for byte:
    open(path).geometry and .note give them back. A geometry the block
    cannot carry (an edge not above 0, a number not finite, LO not below
    HI, a unit or modality that is no token) raises ValueError.

    Through the C library: every sample must be one of the 32 levels 0, 8,
    ..., 248 (else FormatError, rule 7, naming the first that is not); the
    file is made beside `path` and given its name only when whole, so a
    failure leaves nothing behind and whatever was at `path` as it was; a
    symbolic link at `path` is replaced, never written through. An existing
    file raises FileExistsError unless `overwrite` is true. Axes must be
    positive and the whole file fit the header's 32-bit fields (2147483647
    bytes), else ValueError."""
    array = _numpy.asarray(samples)
    if array.dtype.kind != "u" or array.dtype.itemsize != 2:
        raise TypeError(f"samples must be unsigned 16-bit integers, not {array.dtype}")
    if array.ndim != 3:
        raise ValueError(f"samples must be 3-D (slices, rows, columns), not of shape {array.shape}")
    if not isinstance(comment, (bytes, bytearray, memoryview)):
        raise TypeError(f"comment must be bytes, not {type(comment).__name__}")
    comment = bytes(comment)
    if geometry is not None:
        comment = _format_geometry(geometry) + comment
    slices, rows, columns = array.shape
    if min(array.shape) <= 0:
        raise ValueError(f"a voxel file cannot hold samples of shape {array.shape}: every axis needs a sample")
    # Told before the samples are copied into the library's order, which
    # could be a large copy for nothing; the library judges it again.
    if 32 + len(comment) + 2 * slices * rows * columns > _INT32_MAX:
        raise ValueError(f"a voxel file cannot hold {slices} x {rows} x {columns} samples behind a comment of "
                         f"{len(comment)} bytes: it would hold more than the 2147483647 bytes its header "
                         "can count")
    # The library takes host-order samples, contiguous and aligned.
    array = _numpy.require(array, dtype=_numpy.dtype("=u2"), requirements=["C_CONTIGUOUS", "ALIGNED"])
    flags = _library.OVERWRITE if overwrite else 0
    target = _os.fspath(path)
    code = _lib.vxlfile_write(_library.c_path(target), columns, rows, slices,
                              array.ctypes.data_as(_ctypes.POINTER(_ctypes.c_uint16)), comment or None,
                              len(comment), flags)
    if code == _library.ELEVELS:
        raise FormatError(_library.strerror(code) + _first_off_level(array), code=code, rule=7, path=target)
    _library.call(code, target)


def check(path):
    """Judges the voxel file at `path` on every rule, as `vxl check` does:
    the list of sentences naming each broken rule with its numbers, in rule
    order ("rule 3: vxSize is 80 but the file holds 70 bytes"); empty when
    the file is sound. The samples are read (for rule 7) only when rules 1
    to 6 hold. A file that cannot be read raises as open() does."""
    target = _os.fspath(path)
    handle = _library.Handle()
    _library.call(_lib.vxlfile_inspect(_library.c_path(target), _ctypes.byref(handle)), target)
    try:
        found = _library.problems(handle)
        if not found:
            report = _library.Levels()
            code = _lib.vxlfile_check_levels(handle, _ctypes.byref(report))
            if code != _library.ELEVELS:
                _library.call(code, target)
            found = _library.problems(handle)
        return [sentence for _, sentence in found]
    finally:
        _lib.vxlfile_close(handle)
