// A compressed frame's own header held against its image before any
// decoder sees the frame: a JPEG 2000 codestream's SIZ and its tile-parts,
// a JPEG-LS or JPEG frame header (SOF55, SOFn), an RLE frame's segment
// table. A decoder handed a frame of other sizes, components or precision
// than the slice it fills writes past it or gives wrong samples, and one
// handed a JPEG 2000 codestream whose tiles are not all there gives a
// slice left mostly blank; such frames are refused here, in words about
// the file.
#ifndef VXL_VXL_IMPORT_DICOM_CODESTREAM_H
#define VXL_VXL_IMPORT_DICOM_CODESTREAM_H

#include <string>

#include "vxl/import/dicom/frames.h"
#include "vxl/import/dicom/pixels.h"

// Whether the frame made of `fragments` of the open image file `fd` is one
// of the image's frames as its header describes them; false with what is
// wrong (without the file's name). A transfer syntax whose frames are not
// read here passes.
bool vxlDicomCheckCodestream(int fd, const VxlDicomImage& image, const VxlDicomFragments& fragments,
                             std::string* why);

#endif
