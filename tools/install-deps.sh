#!/bin/sh
# Installs, from Debian's packages, what building the tools and running every
# test needs: the compiler and libraries, pytest for the Python module, the
# readers and writers the interoperability tests hold our files against (and
# the encoders that make their compressed DICOM frames: openjpeg's
# opj_compress, CharLS, libjpeg-turbo's cjpeg), and
# Chromium with Node.js for vxl view's page, and a locale with a decimal comma
# (locales-all), under which the library's numbers must not change. Run it as
# root (or with sudo);
# README's Quick start runs it, and so does CI.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake g++ make pkgconf libgtest-dev libstb-dev nlohmann-json3-dev zlib1g-dev libgdcm-dev libnifti2-dev \
  python3 python3-pytest python3-numpy python3-pil python3-vtk9 python3-pydicom python3-nibabel python3-scipy \
  teem-apps dcm2niix chromium-headless-shell nodejs locales-all \
  libopenjp2-tools libcharls2 libjpeg-turbo-progs
# Debian ships npm apart from Node.js; a Node.js that brings its own npm
# (NodeSource's) refuses Debian's, and needs none.
command -v npm > /dev/null || apt-get install -y -q --no-install-recommends npm
