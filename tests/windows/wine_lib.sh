# Sourced by the scripts that run the Windows .exe under Wine: the Wine
# environment (a prefix of our own, prepared once), the check counter and
# waiting for the relay's answers.
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$HOME/.wine-orvek}
wineboot -i >/dev/null 2>&1 || true

passed=0 failed=0
check() {  # name, condition result
  if [[ $2 == 0 ]]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}

# Prints the counts under `name`; fails when a check failed.
summary() {  # name
  echo "$1: $passed passed, $failed failed"
  [[ $failed == 0 ]]
}

# A port for the map, chosen at random above 20000.
randomPort() { echo $((20000 + RANDOM % 20000)); }

# Asks `url` every half second, at most `tries` times, until the answer
# matches the glob `pattern`; the last answer is left in $body. Fails when
# none matched.
waitBody() {  # url, pattern, tries
  body=""
  for _ in $(seq 1 "$3"); do
    body=$(curl -s --max-time 2 "$1" || true)
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $body == $2 ]] && return 0
    sleep 0.5
  done
  return 1
}

# Waits, at most `seconds`, until `file` is there and has kept its size for a
# second (the relay writes its rail file after it serves the data). Fails
# when it never settled.
waitSettled() {  # file, seconds
  local last=-1 size
  for _ in $(seq 1 "$2"); do
    size=$(stat -c %s "$1" 2>/dev/null || echo 0)
    ((size > 0 && size == last)) && return 0
    last=$size
    sleep 1
  done
  return 1
}
