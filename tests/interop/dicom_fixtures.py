"""DICOM files written by pydicom for the import_dicom* tests: classic
single-frame slices, enhanced multi-frame images (functional groups), and
series laid out as a scanner or a CD lays them out, with a DICOMDIR. Also
running `vxl import` as those tests do."""
import os
import random
import re
import struct
import subprocess
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import CTImageStorage, DeflatedExplicitVRLittleEndian, ExplicitVRLittleEndian, generate_uid

import vxtest

AXIAL = (1, 0, 0, 0, 1, 0)
ENHANCED_CT = "1.2.840.10008.5.1.4.1.1.2.1"
ENHANCED_MR = "1.2.840.10008.5.1.4.1.1.4.1"
MR_IMAGE = "1.2.840.10008.5.1.4.1.1.4"
STUDY = "1.2.826.0.1.3680043.8.498.1"


def new_series(number, description):
    return {"uid": generate_uid(), "number": number, "description": description}


def _file(sop_class):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = sop_class, meta.MediaStorageSOPInstanceUID
    ds.PatientName, ds.PatientID = "Phantom^Test", "VXL0001"
    ds.StudyInstanceUID, ds.StudyID = STUDY, "1"
    ds.StudyDate, ds.StudyTime = "20240101", "120000"
    return ds


def _series(ds, series, modality):
    if series is not None:
        if series.get("uid") is not None:
            ds.SeriesInstanceUID = series["uid"]
        if series.get("number") is not None:
            ds.SeriesNumber = series["number"]
        ds.SeriesDescription = series["description"]
    ds.Modality = modality


def _pixels(ds, rows, columns, signed, bits_stored, high_bit=None, bits_allocated=16):
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored = bits_allocated, bits_stored
    ds.HighBit = bits_stored - 1 if high_bit is None else high_bit
    ds.PixelRepresentation = 1 if signed else 0


def slice_dataset(pixels, position, series, number=1, orientation=AXIAL, spacing=(1, 1), modality="CT",
                  intercept=-1024, slope=1, signed=False, bits_stored=16, high_bit=None, stored=None, **extra):
    """A classic CT (or other) image of `pixels` [row][column] at `position`.
    `stored`, when given, is the pixel data's words as written (for samples
    kept in other bits than the low ones)."""
    ds = _file(CTImageStorage if modality == "CT" else MR_IMAGE)
    _series(ds, series, modality)
    ds.InstanceNumber = number
    if position is not None:
        ds.ImagePositionPatient = [float(v) for v in position]
    if orientation is not None:
        ds.ImageOrientationPatient = [float(v) for v in orientation]
    ds.PixelSpacing = [float(spacing[0]), float(spacing[1])]  # between rows, between columns
    ds.RescaleIntercept, ds.RescaleSlope = intercept, slope
    _pixels(ds, pixels.shape[0], pixels.shape[1], signed, bits_stored, high_bit)
    for key, value in extra.items():
        setattr(ds, key, value)
    words = pixels if stored is None else stored
    ds.PixelData = np.asarray(words).astype("<i2" if signed else "<u2").tobytes()
    return ds


def write_slice(path, pixels, position, series, syntax=ExplicitVRLittleEndian, **kw):
    ds = slice_dataset(pixels, position, series, **kw)
    if syntax == DeflatedExplicitVRLittleEndian:
        ds.file_meta.TransferSyntaxUID = syntax  # pydicom deflates the data set as it writes it
    elif syntax != ExplicitVRLittleEndian:
        ds.compress(syntax)
    ds.save_as(path, write_like_original=False)
    return ds


def stack(folder, volume, positions, names=None, **kw):
    """Writes volume[k] at positions[k] (z along the normal of AXIAL unless
    it is a whole position), under shuffled names."""
    os.makedirs(folder, exist_ok=True)
    series = kw.pop("series", None) or new_series(1, "stack")
    order = list(range(len(volume)))
    random.Random(len(volume)).shuffle(order)
    for n, k in enumerate(order):
        name = names[k] if names else f"IM{n * 7919 % 1000:04d}"
        p = positions[k] if hasattr(positions[k], "__len__") else (0, 0, positions[k])
        write_slice(os.path.join(folder, name), volume[k], p, series, number=len(volume) - k, **kw)
    return series


def enhanced(path, frames, series, modality="CT", spacing=(1, 1), thickness=None, intercept=-1024, slope=1,
             signed=False, order=None, per_frame_rescale=None):
    """An enhanced multi-frame image. `frames` lists, for each frame, a dict:
    pixels, position, and optionally orientation (else AXIAL, shared), stack
    (Stack ID), in_stack (In-Stack Position Number), temporal (Temporal
    Position Index), echo_time (Effective Echo Time). The frames are stored
    in `order` (a permutation of their indices), default as given."""
    ds = _file(ENHANCED_CT if modality == "CT" else ENHANCED_MR)
    _series(ds, series, modality)
    ds.InstanceNumber = 1
    ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
    ds.ContentDate, ds.ContentTime, ds.AcquisitionDateTime = "20240101", "120000", "20240101120000"
    rows, columns = frames[0]["pixels"].shape
    _pixels(ds, rows, columns, signed, 16)
    order = list(range(len(frames))) if order is None else list(order)
    ds.NumberOfFrames = len(order)
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [float(spacing[0]), float(spacing[1])]
    measures.SliceThickness = float(thickness if thickness is not None else 1)
    shared.PixelMeasuresSequence = Sequence([measures])
    if all("orientation" not in f for f in frames):
        plane = Dataset()
        plane.ImageOrientationPatient = [float(v) for v in AXIAL]
        shared.PlaneOrientationSequence = Sequence([plane])
    if per_frame_rescale is None:
        transform = Dataset()
        transform.RescaleIntercept, transform.RescaleSlope, transform.RescaleType = intercept, slope, "HU"
        shared.PixelValueTransformationSequence = Sequence([transform])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    items = []
    for n in order:
        f = frames[n]
        item = Dataset()
        position = Dataset()
        position.ImagePositionPatient = [float(v) for v in f["position"]]
        item.PlanePositionSequence = Sequence([position])
        if "orientation" in f:
            plane = Dataset()
            plane.ImageOrientationPatient = [float(v) for v in f["orientation"]]
            item.PlaneOrientationSequence = Sequence([plane])
        content = Dataset()
        if "stack" in f:
            content.StackID = str(f["stack"])
            content.InStackPositionNumber = int(f.get("in_stack", 1))
        if "temporal" in f:
            content.TemporalPositionIndex = int(f["temporal"])
        content.DimensionIndexValues = [int(f.get("stack", 1)), int(f.get("in_stack", n + 1))]
        item.FrameContentSequence = Sequence([content])
        if "echo_time" in f:
            echo = Dataset()
            echo.EffectiveEchoTime = float(f["echo_time"])
            item.MREchoSequence = Sequence([echo])
        if per_frame_rescale is not None:
            transform = Dataset()
            transform.RescaleIntercept, transform.RescaleSlope = per_frame_rescale[n]
            transform.RescaleType = "US"
            item.PixelValueTransformationSequence = Sequence([transform])
        items.append(item)
    ds.PerFrameFunctionalGroupsSequence = Sequence(items)
    ds.PixelData = b"".join(np.asarray(frames[n]["pixels"]).astype("<i2" if signed else "<u2").tobytes()
                            for n in order)
    ds.save_as(path, write_like_original=False)
    return ds


def _csa_header(elements):
    """A Siemens CSA header of the second kind ("SV10"): for each (name, VR,
    values), its 84-byte tag, then an item of 16 bytes and the NUL-ended
    text, padded to 4 bytes, for each value."""
    out = b"SV10\x04\x03\x02\x01" + struct.pack("<II", len(elements), 77)
    for name, vr, values in elements:
        out += name.encode().ljust(64, b"\0") + struct.pack("<i", len(values)) + vr.encode().ljust(4, b"\0")
        out += struct.pack("<iii", 3, len(values), 77)
        for v in values:
            data = v.encode() + b"\0"
            out += struct.pack("<4i", len(data), len(data), 77, len(data)) + data.ljust((len(data) + 3) // 4 * 4, b"\0")
    return out


def mosaic(path, tiles, across, series, corner, count=None, normal=None, syntax=ExplicitVRLittleEndian, **kw):
    """A Siemens mosaic of `tiles` [t][row][column] in a grid `across` tiles
    wide and high, whose Image Position is the whole mosaic's corner. The
    CSA header holds NumberOfImagesInMosaic `count` (None: no CSA header,
    the Acquisition Matrix alone) and SliceNormalVector `normal`."""
    t, rows, columns = tiles.shape
    image = np.zeros((rows * across, columns * across), tiles.dtype)
    for n in range(t):
        image[(n // across) * rows:(n // across + 1) * rows, (n % across) * columns:(n % across + 1) * columns] = tiles[n]
    matrix = kw.pop("AcquisitionMatrix", [columns, 0, 0, rows])
    ds = slice_dataset(image, corner, series, modality="MR", intercept=0, Manufacturer="SIEMENS",
                       ImageType=["ORIGINAL", "PRIMARY", "M", "ND", "MOSAIC"], **kw)
    if matrix is not None:
        ds.AcquisitionMatrix = matrix
    if count is not None:
        elements = [("NumberOfImagesInMosaic", "US", [str(count)])]
        if normal is not None:
            elements.append(("SliceNormalVector", "FD", [repr(float(v)) for v in normal]))
        ds.add_new((0x0029, 0x0010), "LO", "SIEMENS CSA HEADER")
        ds.add_new((0x0029, 0x1010), "OB", _csa_header(elements))
    if syntax != ExplicitVRLittleEndian:
        ds.compress(syntax)
    ds.save_as(path, write_like_original=False)
    return ds


def axial_frames(volume, positions, **more):
    """Frames of `volume` [k][row][column] at z = positions[k]."""
    return [dict(pixels=volume[k], position=(0, 0, positions[k]), **more) for k in range(len(volume))]


def import_run(work, source, *args, output="out.vxl"):
    """`vxl import SOURCE OUTPUT --force --quiet ARGS...` in `work`: (status, standard output, standard error)."""
    r = subprocess.run(vxtest.tool("vxl") + ["import", source, output, "--force", "--quiet", *args], cwd=work,
                       capture_output=True, stdin=subprocess.DEVNULL)
    err = r.stderr.decode(errors="replace")
    if "valgrind" in os.environ.get("VXL_RUNNER", ""):
        # GDCM decodes in processes of their own, which a broken file may
        # stop on purpose; valgrind reports their end in lines of its own.
        # Its reports on vxl itself still set vxl's status.
        err = "".join(line for line in err.splitlines(True) if not re.match(r"==\d+== ", line))
    return r.returncode, r.stdout.decode(errors="replace"), err


def windows_reads_no_dicom(checks):
    """On a Windows build, which has no DICOM reader: checks that it says so
    in one line for a one-slice series, and ends the test there."""
    if os.environ.get("VXL_TARGET") != "windows":
        return
    import import_expect as ex
    with vxtest.workdir() as work:
        os.makedirs(os.path.join(work, "series"))
        write_slice(os.path.join(work, "series", "one"), np.zeros((2, 3), np.uint16), (0, 0, 0), new_series(1, "x"))
        status, _, err = import_run(work, "series")
        ex.check_no_library_reader(checks, status, err, "series")
    checks.done("the Windows build says in one line that it reads no DICOM")
    sys.exit(0)
