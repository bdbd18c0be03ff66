// GDCM's part of the DICOM reader: one compressed frame decoded, given its
// fragments and the form of its samples. Built into the module (see
// libraries.h) and called only in a decoding process (decoder.h), since GDCM
// as Debian builds it keeps its assertions, which a broken frame can set off.
#include <gdcmDataElement.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include "vxl/import/libraries.h"

namespace {

bool decode(const VxlCompressedFrame& f, std::string* reason) {
    const gdcm::TransferSyntax syntax = gdcm::TransferSyntax::GetTSType(f.transferSyntax);
    if (syntax == gdcm::TransferSyntax::TS_END || !syntax.IsEncapsulated()) {
        *reason = std::string("its transfer syntax ") + f.transferSyntax + " is no compression GDCM reads";
        return false;
    }
    gdcm::Image image;
    image.SetNumberOfDimensions(2);
    image.SetDimension(0, f.columns);
    image.SetDimension(1, f.rows);
    image.SetPixelFormat(gdcm::PixelFormat(1, f.bitsAllocated, f.bitsStored, f.highBit, f.pixelRepresentation));
    image.SetPhotometricInterpretation(gdcm::PhotometricInterpretation(
        gdcm::PhotometricInterpretation::GetPIType(f.photometric)));
    image.SetTransferSyntax(syntax);
    // A SmartPointer, as the data element keeps a reference to it.
    gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
    for (std::size_t n = 0; n < f.fragmentCount; ++n) {
        gdcm::Fragment fragment;
        fragment.SetByteValue(reinterpret_cast<const char*>(f.fragments[n]),
                              static_cast<std::uint32_t>(f.fragmentSizes[n]));
        fragments->AddFragment(fragment);
    }
    gdcm::DataElement pixels(gdcm::Tag(0x7fe0, 0x0010));
    pixels.SetVR(gdcm::VR::OB);
    pixels.SetValue(*fragments);
    image.SetDataElement(pixels);
    if (image.GetBufferLength() != f.intoSize) {
        *reason = "GDCM gives " + std::to_string(image.GetBufferLength()) + " bytes for a frame of " +
                  std::to_string(f.intoSize);
        return false;
    }
    if (!image.GetBuffer(static_cast<char*>(f.into))) {
        *reason = "GDCM cannot decode its compressed pixel data";
        return false;
    }
    return true;
}

}  // namespace

bool vxlModuleDecodeDicomFrame(const VxlCompressedFrame& frame, std::string* reason) {
    // GDCM's warnings would break the one-line rule; it also reports
    // through exceptions in a few corners.
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    gdcm::Trace::SetDebug(false);
    try {
        return decode(frame, reason);
    } catch (...) {
        // What an exception says is GDCM's or the C++ library's own words
        // ("vector::_M_default_append"), nothing a user can act on; the
        // frame's header was held against the image before.
        *reason = "GDCM cannot decode its compressed pixel data";
    }
    return false;
}
