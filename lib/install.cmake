# libvxlfile's install rules, as users of a C library expect them: the
# header under include/, both libraries under LIBDIR (the DLL under bin/ on
# Windows), vxlfile.pc for pkg-config and a CMake package for
# find_package(VxlFile 1). The components are the Debian packages they go
# into (cmake/install.cmake): the run-time library alone in libvxlfile1,
# everything a build needs in libvxlfile-dev.
set(VXLFILE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VxlFile)

install(TARGETS vxlfile vxlfile_static EXPORT VxlFileTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libvxlfile1
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libvxlfile1 NAMELINK_COMPONENT libvxlfile-dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libvxlfile-dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libvxlfile-dev)

install(EXPORT VxlFileTargets NAMESPACE VxlFile:: DESTINATION ${VXLFILE_CMAKE_DIR} COMPONENT libvxlfile-dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/VxlFileConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VxlFileConfig.cmake
  INSTALL_DESTINATION ${VXLFILE_CMAKE_DIR})
# Any 1.x serves a program written for 1.0: the major version is the ABI's.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VxlFileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VxlFileConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VxlFileConfigVersion.cmake
  DESTINATION ${VXLFILE_CMAKE_DIR} COMPONENT libvxlfile-dev)

# vxlfile.pc names the prefix it is installed under. That prefix is known
# only at install time (cmake --install --prefix, or /usr when CPack makes
# the .deb from a tree configured for /usr/local), so the file is written
# then. The zip for Windows is unpacked anywhere: there the prefix is found
# from the .pc file's own place.
if(WIN32)
  file(RELATIVE_PATH VXLFILE_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VXLFILE_PC_UP "${VXLFILE_PC_UP}")
  set(VXLFILE_PC_PREFIX "\\\${pcfiledir}/${VXLFILE_PC_UP}")
else()
  set(VXLFILE_PC_PREFIX "\${CMAKE_INSTALL_PREFIX}")
endif()
# A program linking libvxlfile.a needs nothing besides the C library, which
# every C program links: the .pc file names no Libs.private.
string(CONFIGURE [==[
  set(prefix "@VXLFILE_PC_PREFIX@")
  set(VXLFILE_VERSION "@PROJECT_VERSION@")
  set(VXLFILE_PC_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
  set(VXLFILE_PC_INCLUDEDIR "@CMAKE_INSTALL_INCLUDEDIR@")
  set(destination "@CMAKE_INSTALL_LIBDIR@/pkgconfig")
  foreach(dir VXLFILE_PC_LIBDIR VXLFILE_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  configure_file("@CMAKE_CURRENT_SOURCE_DIR@/vxlfile.pc.in" "@CMAKE_CURRENT_BINARY_DIR@/pkgconfig/vxlfile.pc" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "@CMAKE_CURRENT_BINARY_DIR@/pkgconfig/vxlfile.pc")
]==] VXLFILE_PC_INSTALL @ONLY)
install(CODE "${VXLFILE_PC_INSTALL}" COMPONENT libvxlfile-dev)
