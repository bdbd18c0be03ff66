"""The DICOM inputs of bench/run.sh, written by pydicom once, outside the
timing, as a scanner would store them: uncompressed, explicit VR little
endian, stored value = CT sample with rescale intercept -1024.

  dicom_series.py cthead CTHEAD_DIR OUT   the 113 raw CThead slices as a CT
      series, one file a slice (pixel spacing 1 x 1, slices 2 apart, slice 1
      at the top)
  dicom_series.py large OUT               a 512 x 512 x 400 CT series at 0.5 mm
  dicom_series.py enhanced OUT            the same volume as one Enhanced CT file
  dicom_series.py tree OUT                20 CT series of mixed sizes (128 to 512
      square, 16 to 95 slices), each in a folder of its own, for import --all
  dicom_series.py tilted OUT [DEGREES]    the same volume acquired with the gantry
      tilted (22 degrees unless given): each slice's rows tilted toward the
      head, the slices 0.5 apart along the table, signed samples
"""
import os
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import CTImageStorage, ExplicitVRLittleEndian, generate_uid

ENHANCED_CT = "1.2.840.10008.5.1.4.1.1.2.1"
STUDY = generate_uid()


def dataset(sop_class, series, rows, columns):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = sop_class, generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta, ds.is_little_endian, ds.is_implicit_VR = meta, True, False
    ds.SOPClassUID, ds.SOPInstanceUID = sop_class, meta.MediaStorageSOPInstanceUID
    ds.PatientName, ds.PatientID = "Bench^Volume", "BENCH"
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SeriesNumber, ds.Modality = STUDY, series, 1, "CT"
    ds.StudyDate, ds.StudyTime, ds.Manufacturer = "20240101", "120000", "vxl bench"
    ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.PhotometricInterpretation = rows, columns, 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    return ds


def classic(path, pixels, position, spacing, thickness, series, number, series_number=1, description=None,
            orientation=(1, 0, 0, 0, 1, 0), signed=False):
    ds = dataset(CTImageStorage, series, *pixels.shape)
    ds.PixelRepresentation = 1 if signed else 0
    ds.SeriesNumber = series_number
    if description is not None:
        ds.SeriesDescription = description
    ds.InstanceNumber, ds.ImagePositionPatient = number, [float(v) for v in position]
    ds.ImageOrientationPatient, ds.PixelSpacing = [float(v) for v in orientation], [spacing, spacing]
    ds.SliceThickness = thickness
    ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
    ds.PixelData = pixels.astype("<i2" if signed else "<u2").tobytes()
    ds.save_as(path, write_like_original=False)


def large_slice(k):
    """Slice k of a 512 x 512 x 400 head-sized phantom: a skull ring, brain, noise."""
    y, x = np.mgrid[0:512, 0:512]
    r = np.hypot(x - 256, (y - 256) * 1.15)
    edge = 200 - 0.004 * (k - 200) ** 2
    pixels = np.where(r < edge, 1064, 24) + np.where(abs(r - edge + 8) < 8, 1200, 0)
    noise = np.random.default_rng(k).integers(0, 40, (512, 512))
    return (pixels + noise).astype(np.uint16)


def main():
    what, args = sys.argv[1], sys.argv[2:]
    series = generate_uid()
    if what == "cthead":
        source, out = args
        os.makedirs(out, exist_ok=True)
        count = 0
        while os.path.exists(os.path.join(source, f"CThead.{count + 1}")):
            count += 1
        for n in range(1, count + 1):
            pixels = np.fromfile(os.path.join(source, f"CThead.{n}"), dtype=">u2").reshape(256, 256)
            classic(os.path.join(out, f"IM{n:04d}.dcm"), pixels, (-127.5, -127.5, 2.0 * (count - n)), 1, 2, series, n)
    elif what == "large":
        (out,) = args
        os.makedirs(out, exist_ok=True)
        for k in range(400):
            classic(os.path.join(out, f"IM{k + 1:04d}.dcm"), large_slice(k), (-128, -128, 0.5 * (400 - k)), 0.5, 0.5,
                    series, k + 1)
    elif what == "tilted":
        out = args[0]
        t = np.radians(float(args[1]) if len(args) > 1 else 22.0)
        os.makedirs(out, exist_ok=True)
        orientation = (1, 0, 0, 0, np.cos(t), np.sin(t))
        for k in range(400):
            # Signed samples, as tilted CT commonly stores them (and as
            # dcm2niix needs them to correct the tilt).
            classic(os.path.join(out, f"IM{k + 1:04d}.dcm"), large_slice(k), (-128, -128, 0.5 * (400 - k)), 0.5, 0.5,
                    series, k + 1, orientation=orientation, signed=True)
    elif what == "enhanced":
        (out,) = args
        os.makedirs(out, exist_ok=True)
        ds = dataset(ENHANCED_CT, series, 512, 512)
        ds.InstanceNumber, ds.NumberOfFrames = 1, 400
        ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
        ds.ContentDate, ds.ContentTime, ds.AcquisitionDateTime = "20240101", "120000", "20240101120000"
        shared = Dataset()
        measures, plane, transform = Dataset(), Dataset(), Dataset()
        measures.PixelSpacing, measures.SliceThickness = [0.5, 0.5], 0.5
        plane.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        transform.RescaleIntercept, transform.RescaleSlope, transform.RescaleType = -1024, 1, "HU"
        shared.PixelMeasuresSequence = Sequence([measures])
        shared.PlaneOrientationSequence = Sequence([plane])
        shared.PixelValueTransformationSequence = Sequence([transform])
        ds.SharedFunctionalGroupsSequence = Sequence([shared])
        frames = []
        for k in range(400):
            item, position, content = Dataset(), Dataset(), Dataset()
            position.ImagePositionPatient = [-128.0, -128.0, 0.5 * (400 - k)]
            content.StackID, content.InStackPositionNumber = "1", k + 1
            content.DimensionIndexValues = [1, k + 1]
            item.PlanePositionSequence = Sequence([position])
            item.FrameContentSequence = Sequence([content])
            frames.append(item)
        ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
        ds.PixelData = b"".join(large_slice(k).astype("<u2").tobytes() for k in range(400))
        ds.save_as(os.path.join(out, "volume.dcm"), write_like_original=False)
    elif what == "tree":
        (out,) = args
        for s in range(20):
            size, count = (256, 128, 256, 512, 192)[s % 5], 16 + s * 29 % 80
            folder = os.path.join(out, f"S{s + 1:02d}")
            os.makedirs(folder, exist_ok=True)
            uid = generate_uid()
            for k in range(count):
                # The large phantom's slice, cut down to size.
                pixels = large_slice(200 + k - count // 2)[::512 // size, ::512 // size][:size, :size]
                spacing = 256.0 / size
                classic(os.path.join(folder, f"IM{k + 1:04d}.dcm"), np.ascontiguousarray(pixels),
                        (-128, -128, 2.0 * (count - k)), spacing, 2, uid, k + 1, s + 1, f"series {size}")
    else:
        sys.exit(f"dicom_series.py: unknown input '{what}'")


main()
