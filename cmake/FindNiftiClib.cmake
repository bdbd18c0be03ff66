# nifticlib's NIfTI-2 library from Debian's libnifti2-dev, as the imported
# target NiftiClib::nifti2. Debian's own NIFTIConfig.cmake names its
# libraries under /usr/lib instead of the multiarch folder they are
# installed in, so it cannot be used; the headers and libraries are found
# directly instead.
find_path(NiftiClib_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti)
find_library(NiftiClib_nifti2_LIBRARY nifti2)
find_library(NiftiClib_znz_LIBRARY znz)
find_package(ZLIB QUIET)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NiftiClib
  REQUIRED_VARS NiftiClib_nifti2_LIBRARY NiftiClib_znz_LIBRARY NiftiClib_INCLUDE_DIR ZLIB_FOUND)
if(NiftiClib_FOUND AND NOT TARGET NiftiClib::nifti2)
  add_library(NiftiClib::nifti2 UNKNOWN IMPORTED)
  set_target_properties(NiftiClib::nifti2 PROPERTIES
    IMPORTED_LOCATION "${NiftiClib_nifti2_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NiftiClib_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${NiftiClib_znz_LIBRARY};ZLIB::ZLIB;m")
endif()
mark_as_advanced(NiftiClib_INCLUDE_DIR NiftiClib_nifti2_LIBRARY NiftiClib_znz_LIBRARY)
