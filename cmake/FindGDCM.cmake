# GDCM's image and directory libraries from Debian's libgdcm-dev, as the
# imported target GDCM::MSFF (with the GDCM libraries it stands on). Debian's
# own GDCMConfig.cmake loads targets for some twenty command-line tools that
# the package does not ship, and tells of each missing file in nine lines on
# every configure; the headers and libraries are found directly instead, so
# that a configure says nothing of them.
find_path(GDCM_INCLUDE_DIR gdcmImageReader.h PATH_SUFFIXES gdcm-3.2 gdcm-3.1 gdcm-3.0)
set(_gdcm_parts MSFF IOD DSED DICT Common)
set(_gdcm_required)
foreach(part IN LISTS _gdcm_parts)
  find_library(GDCM_${part}_LIBRARY gdcm${part})
  list(APPEND _gdcm_required GDCM_${part}_LIBRARY)
  mark_as_advanced(GDCM_${part}_LIBRARY)
endforeach()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GDCM REQUIRED_VARS ${_gdcm_required} GDCM_INCLUDE_DIR)
if(GDCM_FOUND AND NOT TARGET GDCM::MSFF)
  add_library(GDCM::MSFF UNKNOWN IMPORTED)
  set_target_properties(GDCM::MSFF PROPERTIES
    IMPORTED_LOCATION "${GDCM_MSFF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${GDCM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${GDCM_IOD_LIBRARY};${GDCM_DSED_LIBRARY};${GDCM_DICT_LIBRARY};${GDCM_Common_LIBRARY}")
endif()
mark_as_advanced(GDCM_INCLUDE_DIR)
unset(_gdcm_parts)
unset(_gdcm_required)
