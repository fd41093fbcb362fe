#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample need. Safe to run again. While
# another apt-get or dpkg holds the package lock it waits, as long as that takes, and says so.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  nlohmann-json3-dev libtinygltf-dev libstb-dev libdraco-dev
  libgflags-dev libgoogle-glog-dev libgdal-dev libzmq3-dev cppzmq-dev
  libfreeimage-dev libopenscenegraph-dev libgtest-dev
  proj-bin gdal-bin assimp-testmodels
  clang libclang-rt-14-dev
  glslang-tools
  chromium
)

# apt-get ARGS..., retried for as long as the package lock (dpkg's, or the package lists' during an
# update) is held by another process. Any other failure ends the script.
apt_get() {
  local errors status
  errors=$(mktemp)
  while true; do
    status=0
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$errors" || status=$?
    cat "$errors" >&2
    if [ "$status" = 0 ]; then
      rm -f "$errors"
      return 0
    fi
    if ! grep -q -e "Could not get lock" -e "Unable to acquire the dpkg frontend lock" -e "Unable to lock" "$errors"; then
      rm -f "$errors"
      return "$status"
    fi
    echo "install-deps: another apt-get or dpkg holds the package lock; waiting for it ($(date +%T))" >&2
    sleep 10
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi
# The tile checks run on Node; the machine image normally has it.
if ! command -v node >/dev/null 2>&1; then
  apt_get install -y --no-install-recommends nodejs npm
fi
