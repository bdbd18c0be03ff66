"""libvxlfile through ctypes: finding the shared library, the functions'
prototypes, its structures, and its result codes turned into Python
exceptions.

The library is the one named by the environment variable VXLFILE_LIBRARY
(a path, or a name the system's loader searches for) when it is set, else
the installed libvxlfile.so.1 (vxlfile.dll on Windows, found on PATH).
"""
import ctypes
import ctypes.util
import errno
import os
import sys

from ._errors import FormatError, NotRegularFileError

MAJOR = 1  # the library's major version this module speaks to

# Result codes, as vxlfile.h defines them.
OK = 0
EIO = -1
ENOTREG = -2
ENOMEM = -3
EARG = -4
EEXIST = -5
ENOGEOMETRY = -6
EGEOMETRY = -7
ETRUNCATED = -11
EMAGIC = -12
ESIZE = -13
EOFFSET = -14
EFIELDS = -15
ELAYOUT = -16
ELEVELS = -17

OVERWRITE = 1
ANY_SAMPLES = 2

HEADER_FIELDS = ("vxType", "vxSize", "vxOffByte", "vxLatitude", "vxLongitude", "vxAltitude", "vxBitCount",
                 "vxSizeImage")
SENTENCE_MAX = 256
PROBLEMS_MAX = 12


class Header(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in HEADER_FIELDS]


class Levels(ctypes.Structure):
    _fields_ = [("min", ctypes.c_uint16), ("max", ctypes.c_uint16), ("present", ctypes.c_uint32),
                ("off_level", ctypes.c_int64), ("first_off_level", ctypes.c_int64)]


class Problem(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("sentence", ctypes.c_char * SENTENCE_MAX)]


class Geometry(ctypes.Structure):
    _fields_ = [("edge", ctypes.c_double), ("origin", ctypes.c_double * 3), ("window", ctypes.c_double * 2),
                ("has_origin", ctypes.c_int), ("has_window", ctypes.c_int), ("unit", ctypes.c_char * 16),
                ("modality", ctypes.c_char * 16), ("block_length", ctypes.c_size_t),
                ("problem", ctypes.c_char * SENTENCE_MAX)]


Handle = ctypes.c_void_p  # struct vxlfile *, opaque


def _candidates():
    named = os.environ.get("VXLFILE_LIBRARY")
    if named:
        return [named]
    if sys.platform == "win32":
        # Since Python 3.8 a bare DLL name is not looked for on PATH;
        # find_library looks there and gives the whole path.
        return [ctypes.util.find_library("vxlfile") or "vxlfile.dll"]
    if sys.platform == "darwin":
        return ["libvxlfile.1.dylib"]
    # The soname: the major version this module was written for, never the
    # development link (libvxlfile.so), which may name another.
    return ["libvxlfile.so.1"]


def _load():
    tried = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as e:
            tried.append(f"{name}: {e}")
    raise ImportError("vxlfile cannot load the C library libvxlfile (" + "; ".join(tried) + "); install it "
                      "(Debian: libvxlfile1) or set VXLFILE_LIBRARY to the library's path")


lib = _load()

_c_handle_p = ctypes.POINTER(Handle)
_PROTOTYPES = {
    "vxlfile_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "vxlfile_rule": (ctypes.c_int, [ctypes.c_int]),
    "vxlfile_version": (ctypes.c_char_p, []),
    "vxlfile_open": (ctypes.c_int, [ctypes.c_char_p, _c_handle_p]),
    "vxlfile_open_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, _c_handle_p]),
    "vxlfile_inspect": (ctypes.c_int, [ctypes.c_char_p, _c_handle_p]),
    "vxlfile_inspect_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, _c_handle_p]),
    "vxlfile_close": (None, [Handle]),
    "vxlfile_get_header": (ctypes.c_int, [Handle, ctypes.POINTER(Header)]),
    "vxlfile_file_size": (ctypes.c_int, [Handle, ctypes.POINTER(ctypes.c_int64)]),
    "vxlfile_comment": (ctypes.c_int, [Handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
    "vxlfile_read": (ctypes.c_int, [Handle, ctypes.c_int64, ctypes.c_int64, ctypes.POINTER(ctypes.c_uint16)]),
    "vxlfile_check_levels": (ctypes.c_int, [Handle, ctypes.POINTER(Levels)]),
    "vxlfile_problems": (ctypes.c_int, [Handle, ctypes.POINTER(Problem), ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_size_t)]),
    "vxlfile_write": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                     ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.c_uint]),
    "vxlfile_get_geometry": (ctypes.c_int, [Handle, ctypes.POINTER(Geometry)]),
    "vxlfile_format_geometry": (ctypes.c_int, [ctypes.POINTER(Geometry), ctypes.c_void_p, ctypes.c_size_t,
                                               ctypes.POINTER(ctypes.c_size_t)]),
}
for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    try:
        _function = getattr(lib, _name)
    except AttributeError:
        raise ImportError(f"vxlfile needs libvxlfile {MAJOR}.3 or later; the library loaded has no {_name} "
                          f"(version {lib.vxlfile_version().decode('ascii')})") from None
    _function.restype = _restype
    _function.argtypes = _argtypes


def version():
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return lib.vxlfile_version().decode("ascii")


if int(version().split(".")[0]) != MAJOR:
    raise ImportError(f"vxlfile needs libvxlfile {MAJOR}.x; the library loaded is {version()}")


def strerror(code):
    """The library's sentence for a result code."""
    return lib.vxlfile_strerror(code).decode("utf-8", "replace")


def problems(handle):
    """Every rule the file behind `handle` breaks: [(code, sentence)], in rule order."""
    found = (Problem * PROBLEMS_MAX)()
    count = ctypes.c_size_t()
    call(lib.vxlfile_problems(handle, found, PROBLEMS_MAX, ctypes.byref(count)))
    return [(p.code, p.sentence.decode("utf-8", "replace")) for p in found[:min(count.value, PROBLEMS_MAX)]]


def os_error(code, path):
    """The exception for a result code that is no broken rule, on `path`."""
    if code == EIO:
        number = ctypes.get_errno()
        if number == 0:
            # The file ended before the length it had when it was opened.
            return OSError(errno.EIO, "the file ended early: it changed while it was read", path)
        return OSError(number, os.strerror(number), path)
    if code == ENOTREG:
        if path is not None and os.path.isdir(path):
            return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return NotRegularFileError(path)
    if code == EEXIST:
        return FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    if code == ENOMEM:
        return MemoryError(strerror(code))
    if code == EARG:
        return ValueError(strerror(code))
    rule = lib.vxlfile_rule(code)
    if rule:
        return FormatError(strerror(code), code=code, rule=rule, path=path)
    return OSError(f"libvxlfile: {strerror(code)} (code {code})")


def c_path(path):
    """A path as the C library's fopen and open take it: the file system's
    bytes, or on Windows the ANSI code page's (a name it cannot spell raises
    UnicodeEncodeError rather than naming another file)."""
    path = os.fspath(path)
    if sys.platform == "win32" and isinstance(path, str):
        return path.encode("mbcs", "strict")
    return os.fsencode(path)


def call(code, path=None):
    """Raises the exception for a result code that is not OK."""
    if code != OK:
        raise os_error(code, path)
