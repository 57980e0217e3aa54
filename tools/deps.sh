#!/usr/bin/env bash
# Installs the Debian packages the relay needs to build, test and run.
#   tools/deps.sh build   compilers and libraries for the Linux build
#   tools/deps.sh release the build's packages, the Windows cross build and zip
#                         (tools/release.sh)
#   tools/deps.sh test    all of the above, plus Wine, unzip, pgrep, osmium-tool,
#                         clang's fuzzer runtime, network tools, and chromium
#                         with fonts for the page's browser tests and GDAL
#                         (ogrinfo reads the exported KML)
set -euo pipefail
want=(cmake ninja-build g++ libboost-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev libgtest-dev)
release=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev zip)
case ${1:-build} in
  release) want+=("${release[@]}") ;;
  test)
    want+=("${release[@]}" wine wine64 unzip procps osmium-tool iproute2 curl
           clang clang-format libclang-rt-14-dev wrk nodejs chromium fonts-dejavu-core fonts-symbola gdal-bin)
    ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  echo "Installiere: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
