#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample need. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
PACKAGES=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libtinygltf-dev libstb-dev libdraco-dev
  libgflags-dev libgoogle-glog-dev libgdal-dev libzmq3-dev cppzmq-dev
  libfreeimage-dev libopenscenegraph-dev libgtest-dev
  proj-bin gdal-bin assimp-testmodels
  clang libclang-rt-14-dev
  glslang-tools
  chromium
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "${missing[@]}"
fi
# The tile checks run on Node; the machine image normally has it.
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
