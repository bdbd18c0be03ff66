# Install rules and packages.
#
# Linux: the four tools in bin, a gzipped manual page for each in man1, and
# README (with its pictures in docs/), LICENSE, the Debian copyright and
# changelog in the doc folder; `cpack -G DEB` makes the .deb. Windows: the
# .exe files in bin and README (with its pictures), LICENSE and the manual
# pages as HTML in doc; `cpack -G ZIP` makes the zip.

set(VXL_TOOLS vxlconv vxldump vxl vxgenslices)
set(VXL_MAN_PAGES vxlconv vxldump vxl vxgenslices)
set(VXL_PACKAGE_MAINTAINER "vxlconv maintainers <vxlconv@packages.invalid>" CACHE STRING
    "Maintainer named in the Debian package and its changelog: set it to whoever ships the package")

install(TARGETS ${VXL_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The pictures the README shows, under docs/ beside it as in the source tree,
# so that its links hold where it is installed.
file(GLOB VXL_DOC_PICTURES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png)

if(WIN32)
  install(FILES README.md LICENSE DESTINATION doc)
  install(FILES ${VXL_DOC_PICTURES} DESTINATION doc/docs)
  foreach(page IN LISTS VXL_MAN_PAGES)
    install(FILES docs/man/${page}.1.html DESTINATION doc/man)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  # Debian wants manual pages and the changelog compressed, reproducibly.
  find_program(VXL_GZIP gzip REQUIRED)
  set(compressed)
  foreach(page IN LISTS VXL_MAN_PAGES)
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "${VXL_GZIP} -9nc \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1 ${gz}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1
      VERBATIM)
    list(APPEND compressed ${gz})
  endforeach()
  configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c "${VXL_GZIP} -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/packaging/changelog ${changelog}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(vxl_install_docs ALL DEPENDS ${compressed} ${changelog})

  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${VXL_DOC_PICTURES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME vxlconv)
set(CPACK_PACKAGE_VENDOR "the vxlconv authors")
set(CPACK_PACKAGE_CONTACT "${VXL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert the CThead CT data set into voxel files, and check and view them")
# Debian shows the summary, then this text, each line within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "vxlconv reads the 113 raw slices of the CThead CT data set, inserts an\n"
  "averaged slice between neighbours, reduces every sample to 32 levels and\n"
  "writes one voxel file behind a 32-byte header, with an optional comment.\n"
  "vxldump shows a voxel file's header and comment. vxl checks voxel files,\n"
  "draws PNG previews of them, and writes NRRD and MetaImage headers so that\n"
  "3D Slicer, ITK-SNAP, ParaView, Fiji and teem open them in place.\n"
  "vxgenslices writes a synthetic head phantom in the CThead slice format.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
