#!/usr/bin/env bash
# Builds the release archive (tools/release.sh) and tries it as a player
# would, under Wine: unpacked into a new folder whose path has a blank, the
# demo extract put beside the .exe, the .exe started from another folder; the
# page, "/state" and "/rail/info" answer, the extract is found and its rail
# file written beside it. Then the start file for the home network, which
# loads that rail file. Also the archive's texts: Windows line ends, the
# version, every licence the page files bring along; and the version in the
# .exe's resource.
#
#   tests/windows/release_test.sh [BUILD_DIR]   (default build/release-win)
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/windows/wine_lib.sh
build=${1:-build/release-win}
started=$SECONDS

tmp=$(mktemp -d)
pids=()
cleanup() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null && wait "${pids[@]}" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! bash tools/release.sh "$build" >"$tmp/release.log" 2>&1; then
  cat "$tmp/release.log"
  echo "FAIL tools/release.sh"
  exit 1
fi
archive=$(tail -n 1 "$tmp/release.log")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version && $archive == "$PWD/dist/Orvek_TSC_Trassenblick-$version-windows.zip" && -f $archive ]]
check "the archive is named with the build's version ($version)" $?

mkdir -p "$tmp/Spiele Ordner" "$tmp/anderswo"
unzip -q "$archive" -d "$tmp/Spiele Ordner"
dir="$tmp/Spiele Ordner/Orvek_TSC_Trassenblick-$version"
[[ $(ls "$tmp/Spiele Ordner") == "Orvek_TSC_Trassenblick-$version" && -f $dir/Orvek_TSC_Trassenblick.exe ]]
check "one folder with the .exe" $?
resource() { strings -el "$dir/Orvek_TSC_Trassenblick.exe" | grep -A1 -x "$1" | tail -n 1; }  # a text of the version resource
[[ $(resource ProductVersion) == "$version" && $(resource FileVersion) == "$version" ]]
check "the .exe's version resource names the version" $?

# Texts: CRLF on every line; LIESMICH.txt with a byte order mark and the
# version in its first line.
crlf=0
while IFS= read -r -d '' f; do
  if [[ $(tr -cd '\n' <"$f" | wc -c) != $(grep -c $'\r$' "$f") ]]; then
    echo "  not CRLF throughout: ${f#"$dir/"}"
    crlf=1
  fi
done < <(find "$dir" -name '*.txt' -print0 -o -name '*.cmd' -print0)
check "every text has Windows line ends" $crlf
first=$(head -n 1 "$dir/LIESMICH.txt")
[[ $first == $'\xEF\xBB\xBF'"Orvek TSC Trassenblick $version"$'\r' ]] && iconv -f UTF-8 -t UTF-8 "$dir/LIESMICH.txt" >/dev/null
check "LIESMICH.txt: UTF-8 with byte order mark, the version in its first line" $?

# The licences: the project's, the page libraries' (each web/*/LICENSE) as
# they stand, and the OpenStreetMap attribution.
# Texts alike but for the byte order mark and the line ends.
plain() { sed -e $'1s/^\xEF\xBB\xBF//' -e 's/\r$//' -e '$a\' "$1"; }
same() { cmp -s <(plain "$1") <(plain "$2"); }
licences=0
same "$dir/LICENSE.txt" LICENSE || licences=1
for licence in web/*/LICENSE; do
  lib=$(basename "$(dirname "$licence")")
  if ! same "$dir/Lizenzen/$lib.txt" "$licence"; then
    echo "  missing or changed: Lizenzen/$lib.txt"
    licences=1
  fi
done
grep -q "© OpenStreetMap-Mitwirkende" "$dir/Lizenzen/OpenStreetMap.txt" && grep -q "ODbL" "$dir/Lizenzen/OpenStreetMap.txt" ||
  licences=1
check "LICENSE.txt, the page libraries' licences and the OSM attribution" $licences

# First start: the .exe started from another folder finds the extract beside
# it, extracts it and writes the rail file there.
cp demo/baltimore.osm.pbf "$dir/"
port=$(randomPort)
(cd "$tmp/anderswo" && exec timeout 120 wine "$dir/Orvek_TSC_Trassenblick.exe" -no-open -http-port=$port -port=1 \
  </dev/null >"$tmp/first.log" 2>/dev/null) &
pids+=($!)
waitBody "http://127.0.0.1:$port/state" '{"relay":"ok",*' 120
check "the .exe serves /state" $?
page=$(curl -s --max-time 5 "http://127.0.0.1:$port/")
[[ $page == *"<title>Orvek TSC Trassenblick</title>"* ]]
check "the .exe serves the page" $?
waitBody "http://127.0.0.1:$port/rail/info" '*"available":true*' 120
[[ $body == *'"source":"baltimore.osm.pbf"'* && $body == *"\"version\":\"$version\""* ]]
check "/rail/info: the extract beside the .exe is loaded, the version named" $?
waitSettled "$dir/baltimore.orvekrail" 60
check "the rail file is written beside the extract" $?
kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
pids=()

# The start file for the home network, as a double click runs it (in its own
# folder): the map is opened for the home network, and the rail file of the
# first start is loaded. The .exe it starts is found by its unique port.
port=$(randomPort)
(cd "$dir" && exec timeout 120 wine cmd /c Mit_Tablet_starten.cmd -no-open -http-port=$port -port=1 \
  </dev/null >"$tmp/lan.log" 2>/dev/null) &
pids+=($!)
waitBody "http://127.0.0.1:$port/rail/info" '*"available":true*' 120
pids+=($(pgrep -f -- "-http-port=$port -port=1" | grep -vx "${pids[0]}"))
grep -q "Karte zusätzlich freigegeben für" "$tmp/lan.log"
check "Mit_Tablet_starten.cmd starts the .exe with -lan" $?
grep -q "OSM-Daten: Cache baltimore.orvekrail geladen" "$tmp/lan.log"
check "the second start loads the rail file" $?

if ((failed)); then
  for log in first lan; do
    echo "--- $log start:"
    cat "$tmp/$log.log"
  done
fi
echo "release check: $((SECONDS - started)) s"
summary release
