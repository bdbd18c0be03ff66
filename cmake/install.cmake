# Install rules and packages.
#
# Linux: the four tools in bin, a gzipped manual page for each in man1, and
# README (with its pictures in docs/), LICENSE, the Debian copyright and
# changelog in the doc folder; libvxlfile as lib/install.cmake installs it,
# its manual page in man3; the Python module in the Python's dist-packages.
# `cpack -G DEB` makes one package of each component, as Debian splits a
# library's source: vxlconv (the tools), libvxlfile1 (the shared library),
# libvxlfile-dev (what a build against it needs) and python3-vxlfile (the
# module). Windows: the .exe files, vxlfile.dll, its import and static
# libraries and the header, README (with its pictures), LICENSE and the
# manual pages as HTML; `cpack -G ZIP` makes the zip.

# vxl as installed is a program of its own (see CMakeLists.txt): the build
# tree's vxl looks for its module in the build folder.
set(VXL_TOOLS vxlconv vxldump ${VXL_INSTALLED_VXL} vxgenslices)
set(VXL_MAN_PAGES vxlconv.1 vxldump.1 vxl.1 vxgenslices.1 vxlfile.3)
set(VXL_PACKAGE_MAINTAINER "vxlconv maintainers <vxlconv@packages.invalid>" CACHE STRING
    "Maintainer named in the Debian package and its changelog: set it to whoever ships the package")

install(TARGETS ${VXL_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vxlconv)

# The pictures the README shows, under docs/ beside it as in the source tree,
# so that its links hold where it is installed.
file(GLOB VXL_DOC_PICTURES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png)
# With them, the shipped transfer function files, and the guide and the
# benchmarks that the README links to.
list(APPEND VXL_DOC_PICTURES ${CMAKE_CURRENT_SOURCE_DIR}/docs/skin-bone.tf ${CMAKE_CURRENT_SOURCE_DIR}/docs/bone.tf
     ${CMAKE_CURRENT_SOURCE_DIR}/docs/guide.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/benchmarks.md)

# The Python module: whatever python/vxlfile holds. It loads libvxlfile.so.1
# through ctypes, so it is Linux's alone here.
file(GLOB VXL_PYTHON_MODULE CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/vxlfile/*.py)
if(WIN32)
  set(VXL_PYTHON_MODULE)
endif()

# The components, one a package; a manual page goes with its program's.
set(VXL_COMPONENTS vxlconv libvxlfile1 libvxlfile-dev)
if(VXL_PYTHON_MODULE)
  list(APPEND VXL_COMPONENTS python3-vxlfile)
endif()
function(vxl_page_component page out)
  if(page MATCHES "\\.3$")
    set(${out} libvxlfile-dev PARENT_SCOPE)
  else()
    set(${out} vxlconv PARENT_SCOPE)
  endif()
endfunction()

if(WIN32)
  install(FILES README.md LICENSE DESTINATION doc COMPONENT vxlconv)
  install(FILES ${VXL_DOC_PICTURES} DESTINATION doc/docs COMPONENT vxlconv)
  foreach(page IN LISTS VXL_MAN_PAGES)
    vxl_page_component(${page} component)
    install(FILES docs/man/${page}.html DESTINATION doc/man COMPONENT ${component})
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  # Debian wants manual pages and the changelog compressed, reproducibly.
  find_program(VXL_GZIP gzip REQUIRED)
  set(compressed)
  foreach(page IN LISTS VXL_MAN_PAGES)
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "${VXL_GZIP} -9nc \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page} ${gz}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}
      VERBATIM)
    list(APPEND compressed ${gz})
    string(REGEX REPLACE ".*\\." "" section ${page})
    vxl_page_component(${page} component)
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c "${VXL_GZIP} -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/packaging/changelog ${changelog}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(vxl_install_docs ALL DEPENDS ${compressed} ${changelog})

  install(FILES README.md LICENSE packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT vxlconv)
  install(FILES ${VXL_DOC_PICTURES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT vxlconv)
  # Each other package carries its own copyright and changelog, as Debian
  # asks of every package; a prefix install has them once, in vxlconv's.
  foreach(component IN LISTS VXL_COMPONENTS)
    if(NOT component STREQUAL vxlconv)
      install(FILES packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component}
              COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
  # The example program, where Debian's -dev packages keep theirs.
  install(FILES examples/vxlinfo.c examples/CMakeLists.txt DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvxlfile-dev/examples
          COMPONENT libvxlfile-dev EXCLUDE_FROM_ALL)
  # The module for vxl import is built with the hardening flags, but none of
  # its calls has a checked form to use: lintian says so, as an override.
  install(FILES packaging/vxlconv.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME vxlconv COMPONENT vxlconv EXCLUDE_FROM_ALL)

  if(VXL_PYTHON_MODULE)
    # Where Debian's python3 looks: /usr/lib/python3/dist-packages for the
    # system's packages, PREFIX/lib/python3.X/dist-packages under /usr/local
    # (and so under any other prefix, put on PYTHONPATH there). The prefix is
    # known only at install time (CPack installs under /usr); VXL_PYTHON_DIR,
    # when set, is the folder itself.
    find_program(VXL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    find_program(VXL_PYTHON python3)
    set(VXL_PYTHON_VERSION 3)
    if(VXL_PYTHON)
      execute_process(COMMAND ${VXL_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                      OUTPUT_VARIABLE VXL_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    set(VXL_PYTHON_MODULE_QUOTED)
    foreach(file IN LISTS VXL_PYTHON_MODULE)
      string(APPEND VXL_PYTHON_MODULE_QUOTED " \"${file}\"")
    endforeach()
    set(VXL_PYTHON_DIR "" CACHE PATH "Folder the Python module vxlfile is installed into (empty: as Debian's python3 looks)")
    string(CONFIGURE [==[
      set(dir "@VXL_PYTHON_DIR@")
      if(NOT dir)
        if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
          set(dir lib/python3/dist-packages)
        else()
          set(dir lib/python@VXL_PYTHON_VERSION@/dist-packages)
        endif()
      endif()
      if(NOT IS_ABSOLUTE "${dir}")
        set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
      endif()
      file(INSTALL DESTINATION "${dir}/vxlfile" TYPE FILE FILES @VXL_PYTHON_MODULE_QUOTED@)
    ]==] VXL_PYTHON_INSTALL @ONLY)
    install(CODE "${VXL_PYTHON_INSTALL}" COMPONENT python3-vxlfile)
  endif()
  set(CPACK_GENERATOR DEB)
endif()

# ---- the packages ----
set(CPACK_PACKAGE_NAME vxlconv)
set(CPACK_PACKAGE_VENDOR "the vxlconv authors")
set(CPACK_PACKAGE_CONTACT "${VXL_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VXL_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files are given as they are in Debian's own packages: 0644, scripts 0755.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian shows the summary, then the text, each line within 80 columns.
set(CPACK_DEBIAN_VXLCONV_PACKAGE_NAME vxlconv)
set(CPACK_DEBIAN_VXLCONV_PACKAGE_SECTION science)
set(CPACK_DEBIAN_VXLCONV_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VXLCONV_DESCRIPTION "convert CT data into voxel files; check, preview, render, view and import them
vxlconv reads the 113 raw slices of the CThead CT data set, inserts an
averaged slice between neighbours, reduces every sample to 32 levels and
writes one voxel file behind a 32-byte header, with an optional comment.
vxldump shows a voxel file's header and comment.
vxl checks voxel files against the format, draws PNG previews of their
slices, renders them in 3D as PNG pictures, writes one self-contained HTML
page that shows them in 3D and in slices in any browser, writes NRRD and
MetaImage headers so that 3D Slicer, ITK-SNAP, ParaView, Fiji and teem open
them in place, and imports DICOM series, NIfTI, NRRD, MetaImage files and
raw slices as voxel files.
vxgenslices writes a synthetic head phantom in the CThead slice format.
The tools hold the voxel file library (libvxlfile) inside them.")

set(CPACK_DEBIAN_LIBVXLFILE1_PACKAGE_NAME libvxlfile1)
set(CPACK_DEBIAN_LIBVXLFILE1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBVXLFILE1_DESCRIPTION "read and write voxel files (CT volumes) - shared library
libvxlfile reads and writes voxel files: one volume of unsigned 16-bit
samples behind a 32-byte header and a comment. It judges a file by the
format's seven rules, as vxl check does, reads whole slices straight into
the caller's memory, tallies the sample levels in bounded memory, and writes
a whole file through a temporary one.
This package holds the shared library for programs that use it.")
# The shlibs and symbols files tell dpkg-shlibdeps what a program linked
# against the library needs: any 1.x from the version that brought each
# function (packaging/libvxlfile1.symbols, one line a function). The
# ldconfig trigger brings the library into the loader's cache, as Debian's
# library packages do. CPack's own shlibs and dependency scan would also
# write postinst and postrm scripts calling ldconfig, so this package's
# dependencies are found by dpkg-shlibdeps as cpack starts (the script
# CPACK_PROJECT_CONFIG_FILE names).
set(VXL_DEB_CONTROL ${CMAKE_BINARY_DIR}/packaging/deb)
file(WRITE ${VXL_DEB_CONTROL}/libvxlfile1/shlibs
     "libvxlfile ${PROJECT_VERSION_MAJOR} libvxlfile1 (>= ${PROJECT_VERSION})\n")
configure_file(packaging/libvxlfile1.symbols ${VXL_DEB_CONTROL}/libvxlfile1/symbols COPYONLY)
configure_file(packaging/libvxlfile1.triggers ${VXL_DEB_CONTROL}/libvxlfile1/triggers COPYONLY)
set(CPACK_DEBIAN_LIBVXLFILE1_PACKAGE_CONTROL_EXTRA ${VXL_DEB_CONTROL}/libvxlfile1/shlibs
    ${VXL_DEB_CONTROL}/libvxlfile1/symbols ${VXL_DEB_CONTROL}/libvxlfile1/triggers)
if(NOT WIN32)
  string(CONFIGURE [==[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(work "@VXL_DEB_CONTROL@/shlibdeps")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O "$<TARGET_FILE:vxlfile>" WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE depends ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps cannot tell what libvxlfile1 depends on: ${warnings}")
  endif()
  set(CPACK_DEBIAN_LIBVXLFILE1_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  # Each package's description starts with a summary of its own, which
  # CPack would put the project's summary before.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
]==] VXL_CPACK_PROJECT @ONLY)
  file(GENERATE OUTPUT ${VXL_DEB_CONTROL}/cpack.cmake CONTENT "${VXL_CPACK_PROJECT}")
  set(CPACK_PROJECT_CONFIG_FILE ${VXL_DEB_CONTROL}/cpack.cmake)
endif()

set(CPACK_DEBIAN_LIBVXLFILE-DEV_PACKAGE_NAME libvxlfile-dev)
set(CPACK_DEBIAN_LIBVXLFILE-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBVXLFILE-DEV_PACKAGE_DEPENDS "libvxlfile1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBVXLFILE-DEV_DESCRIPTION "read and write voxel files (CT volumes) - development files
libvxlfile reads and writes voxel files: one volume of unsigned 16-bit
samples behind a 32-byte header and a comment. It judges a file by the
format's seven rules, as vxl check does, reads whole slices straight into
the caller's memory, tallies the sample levels in bounded memory, and writes
a whole file through a temporary one.
This package holds what a program needs to be built with the library: the
header vxlfile.h, the static library, the link to the shared one, vxlfile.pc
for pkg-config, the CMake package VxlFile and the manual page vxlfile(3).")

set(CPACK_DEBIAN_PYTHON3-VXLFILE_PACKAGE_NAME python3-vxlfile)
set(CPACK_DEBIAN_PYTHON3-VXLFILE_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-VXLFILE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3-VXLFILE_PACKAGE_DEPENDS "python3, python3-numpy, libvxlfile1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON3-VXLFILE_DESCRIPTION "read and write voxel files (CT volumes) - Python 3 module
The module vxlfile opens a voxel file as a read-only numpy memory map of its
samples, with its header, comment and sample levels, and writes numpy arrays
as voxel files. It calls the C library libvxlfile through ctypes, so that a
file is judged by the same code as in C and by vxl check.")
# Python's byte code is made when the package is configured and removed
# before it goes, as Debian's Python packages do.
configure_file(packaging/python3-vxlfile.postinst ${VXL_DEB_CONTROL}/python3-vxlfile/postinst COPYONLY)
configure_file(packaging/python3-vxlfile.prerm ${VXL_DEB_CONTROL}/python3-vxlfile/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON3-VXLFILE_PACKAGE_CONTROL_EXTRA
    ${VXL_DEB_CONTROL}/python3-vxlfile/postinst ${VXL_DEB_CONTROL}/python3-vxlfile/prerm)
include(CPack)
