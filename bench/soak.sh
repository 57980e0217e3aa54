#!/usr/bin/env bash
# A soak of the relay with faults (bench/soak.js tells the load and the
# figures): tsc-sim misbehaving in turn, event streams coming and going,
# "/rail" at 500 requests a second, the connection cap filled with idle and
# byte-by-byte connections, refused clients from a network namespace of its
# own, and a headless page with matching on.
#   bench/soak.sh [SECONDS]    default 600 (at most 600); exits 1 when a figure misses its target
# Environment: ORVEK_BUILD (default build/release, built beforehand),
# SOAK_RELAY=path/to/Orvek_TSC_Trassenblick.exe to soak the Windows program
# under Wine. Loopback and the namespace only; the namespace needs root and
# iproute2 (without them the refused clients are left out).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
build=${ORVEK_BUILD:-build/release}
for f in "$build/Orvek_TSC_Trassenblick" "$build/tools/tsc-sim/tsc-sim"; do
  [[ -x $f ]] || { echo "$f fehlt – erst bauen (cmake --preset release && cmake --build build/release)"; exit 2; }
done

# Three addresses outside every home network, in a namespace joined to this
# host by a veth pair.
ns=""
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && command -v curl >/dev/null; then
  ns=orvek-soak-$$
  host=sk$$h
  peer=sk$$n
  cleanup() {
    ip netns del "$ns" 2>/dev/null || true
    ip link del "$host" 2>/dev/null || true
  }
  trap cleanup EXIT
  ip netns add "$ns"
  ip link add "$host" type veth peer name "$peer"
  ip link set "$peer" netns "$ns"
  ip addr add 198.51.100.1/24 dev "$host"
  ip link set "$host" up
  for a in 2 3 4; do ip netns exec "$ns" ip addr add "198.51.100.$a/24" dev "$peer"; done
  ip netns exec "$ns" ip link set "$peer" up
  ip netns exec "$ns" ip link set lo up
  export SOAK_NETNS=$ns SOAK_NETNS_HOST=198.51.100.1 SOAK_NETNS_ADDRS="198.51.100.2 198.51.100.3 198.51.100.4"
fi
# As root the whole soak (relay, load, page) runs with priority over other
# work on the machine (nice -10; its measuring processes, nice -10 again,
# above that): it measures the relay under its own load, not the time a busy
# shared machine kept the relay waiting. Within the soak the relay still
# competes with the load as it would on its own.
if [[ $(id -u) -eq 0 ]]; then
  ORVEK_BUILD=$build nice -n -10 node bench/soak.js "$secs"
else
  ORVEK_BUILD=$build node bench/soak.js "$secs"
fi
