// The DICOM attributes the import reads, by their tags.
#ifndef VXL_VXL_IMPORT_DICOM_TAGS_H
#define VXL_VXL_IMPORT_DICOM_TAGS_H

#include "vxl/import/dicom/dataset.h"

// The image and its series.
constexpr std::uint32_t kImageType = vxlDicomTag(0x0008, 0x0008), kModality = vxlDicomTag(0x0008, 0x0060),
                        kDescription = vxlDicomTag(0x0008, 0x103e), kSeriesUid = vxlDicomTag(0x0020, 0x000e),
                        kSeriesNumber = vxlDicomTag(0x0020, 0x0011), kAcquisitionNumber = vxlDicomTag(0x0020, 0x0012);
// Where a slice lies.
constexpr std::uint32_t kPosition = vxlDicomTag(0x0020, 0x0032), kOrientation = vxlDicomTag(0x0020, 0x0037),
                        kPixelSpacing = vxlDicomTag(0x0028, 0x0030), kThickness = vxlDicomTag(0x0018, 0x0050),
                        kTilt = vxlDicomTag(0x0018, 0x1120), kFrameOffsets = vxlDicomTag(0x3004, 0x000c);
// Its samples.
constexpr std::uint32_t kSamplesPerPixel = vxlDicomTag(0x0028, 0x0002), kPhotometric = vxlDicomTag(0x0028, 0x0004),
                        kFrames = vxlDicomTag(0x0028, 0x0008), kRows = vxlDicomTag(0x0028, 0x0010),
                        kColumns = vxlDicomTag(0x0028, 0x0011), kBitsAllocated = vxlDicomTag(0x0028, 0x0100),
                        kBitsStored = vxlDicomTag(0x0028, 0x0101), kHighBit = vxlDicomTag(0x0028, 0x0102),
                        kPixelRepresentation = vxlDicomTag(0x0028, 0x0103),
                        kIntercept = vxlDicomTag(0x0028, 0x1052), kSlope = vxlDicomTag(0x0028, 0x1053),
                        kRescaleType = vxlDicomTag(0x0028, 0x1054);
// What tells apart volumes at the same places.
constexpr std::uint32_t kEchoNumbers = vxlDicomTag(0x0018, 0x0086), kEchoTime = vxlDicomTag(0x0018, 0x0081),
                        kTemporalPosition = vxlDicomTag(0x0020, 0x0100), kTriggerTime = vxlDicomTag(0x0018, 0x1060),
                        kBValue = vxlDicomTag(0x0018, 0x9087), kGradient = vxlDicomTag(0x0018, 0x9089);
// Functional groups.
constexpr std::uint32_t kSharedGroups = vxlDicomTag(0x5200, 0x9229), kPerFrameGroups = vxlDicomTag(0x5200, 0x9230),
                        kPlanePosition = vxlDicomTag(0x0020, 0x9113), kPlaneOrientation = vxlDicomTag(0x0020, 0x9116),
                        kPixelMeasures = vxlDicomTag(0x0028, 0x9110), kValueTransformation = vxlDicomTag(0x0028, 0x9145),
                        kFrameContent = vxlDicomTag(0x0020, 0x9111), kStackId = vxlDicomTag(0x0020, 0x9056),
                        kTemporalIndex = vxlDicomTag(0x0020, 0x9128), kFrameAcquisition = vxlDicomTag(0x0020, 0x9156),
                        kMrEcho = vxlDicomTag(0x0018, 0x9114), kEffectiveEchoTime = vxlDicomTag(0x0018, 0x9082),
                        kMrDiffusion = vxlDicomTag(0x0018, 0x9117), kGradientDirection = vxlDicomTag(0x0018, 0x9076),
                        kCardiac = vxlDicomTag(0x0018, 0x9118), kTriggerDelay = vxlDicomTag(0x0020, 0x9153),
                        kMrFrameType = vxlDicomTag(0x0018, 0x9226), kCtFrameType = vxlDicomTag(0x0018, 0x9329),
                        kFrameType = vxlDicomTag(0x0008, 0x9007);

#endif
