#!/usr/bin/env bash
# Builds the archive a Windows player downloads,
#   dist/Orvek_TSC_Trassenblick-<version>-windows.zip
# from the windows preset, configured and built in BUILD_DIR (default
# build/release-win). The version is the project version in CMakeLists.txt as
# the build recorded it. The archive holds one folder with the .exe, the
# German LIESMICH.txt, a start file for the home network, the project's
# LICENSE and, in Lizenzen/, the licence texts of what the .exe embeds and the
# OpenStreetMap attribution. Prints the archive's path as its last line.
#
#   tools/release.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh release
build=${1:-build/release-win}

cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target Orvek_TSC_Trassenblick
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "keine Programmversion in $build/CMakeCache.txt (project VERSION in CMakeLists.txt)"
  exit 1
fi

name=Orvek_TSC_Trassenblick-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
mkdir -p "$top/Lizenzen"

# A text file for Windows: UTF-8 with CRLF line ends, the last line's too; a
# text with characters beyond ASCII starts with a byte order mark, so that
# every Notepad, the old ones too, reads its umlauts as UTF-8.
windowsText() {  # source, target
  if ! iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1; then
    echo "$1 ist kein UTF-8"
    return 1
  fi
  {
    if LC_ALL=C grep -qP '[^\x00-\x7F]' "$1"; then printf '\xEF\xBB\xBF'; fi
    sed -e 's/\r*$/\r/' -e '$a\' "$1"
  } >"$2"
}

cp "$build/Orvek_TSC_Trassenblick.exe" "$top/"
sed "s/@VERSION@/$version/g" tools/release/LIESMICH.txt >"$stage/LIESMICH.txt"
windowsText "$stage/LIESMICH.txt" "$top/LIESMICH.txt"
# (A name beginning with "Start" Wine's cmd takes for its start command.)
windowsText tools/release/Mit_Tablet_starten.cmd "$top/Mit_Tablet_starten.cmd"
windowsText LICENSE "$top/LICENSE.txt"
windowsText tools/release/OpenStreetMap.txt "$top/Lizenzen/OpenStreetMap.txt"

# The libraries of the page the relay serves, each with its LICENSE in its
# folder under web/.
pageLibs=0
for licence in web/*/LICENSE; do
  [[ -f $licence ]] || continue
  windowsText "$licence" "$top/Lizenzen/$(basename "$(dirname "$licence")").txt"
  pageLibs=$((pageLibs + 1))
done
if ((pageLibs == 0)); then
  echo "keine Lizenz unter web/*/LICENSE gefunden"
  exit 1
fi

# The C++ libraries linked into the .exe, each by a file of it the build
# uses, with the Debian copyright file of the package that holds that file
# (it carries their licence texts). Boost asks for its licence only with
# copies of its source; its text comes along all the same. GCC's runtime
# (libstdc++, libgcc) asks for none by its runtime library exception.
copyrightOf() { echo "/usr/share/doc/$(dpkg -S "$1" | cut -d: -f1)/copyright"; }  # a file of the package
for lib in nlohmann-json:/usr/include/nlohmann/json.hpp zlib:/usr/x86_64-w64-mingw32/lib/libz.a \
  mingw-w64:/usr/x86_64-w64-mingw32/lib/libwinpthread.a; do
  windowsText "$(copyrightOf "${lib#*:}")" "$top/Lizenzen/${lib%%:*}.txt"
done
# Boost's copyright file names thousands of files; the licence's own
# paragraph of it, its indent and the "." of empty lines taken off.
awk '/^License: BSL-1.0$/ { getline; if ($0 ~ /^ /) on = 1 }
     on && !/^ / { exit }
     on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' \
  "$(copyrightOf /usr/include/boost/version.hpp)" >"$stage/boost.txt"
if [[ ! -s $stage/boost.txt ]]; then
  echo "Boost-Lizenz nicht gefunden"
  exit 1
fi
windowsText "$stage/boost.txt" "$top/Lizenzen/boost.txt"

mkdir -p dist
archive=$PWD/dist/$name-windows.zip
rm -f "$archive"
(cd "$stage" && zip -q -X -r "$archive" "$name")
echo "$archive"
