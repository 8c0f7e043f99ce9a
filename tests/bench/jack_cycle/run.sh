#!/usr/bin/env bash
# The sequencer backend's process callback on the real JACK library, beside
# a trivial client with as many ports (pf_jack_cycle_bench), against a
# private JACK server with the dummy driver, started and stopped here:
#   tests/bench/jack_cycle/run.sh BUILD_DIR [--cycles C] [--period P] [PORTS...]
# PORTS defaults to 2 128 1000, C to 2000 cycles, P to 1024 frames. One line
# of figures per port count (see jack_cycle_bench.cpp); exits 0 when every
# run gave its line.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [--cycles C] [--period P] [PORTS...]}
shift
cycles=2000 period=1024 counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --period) period=$2; shift 2 ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(2 128 1000)

export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
server=pf-cycle-bench-$$
log=$(mktemp)
jackd -n "$server" --no-realtime -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
jackd_pid=$!
stop() {
  kill -TERM "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  rm -f "$log"
}
trap stop EXIT
if ! jack_wait -s "$server" -w -t 20 >/dev/null 2>&1; then
  echo "run.sh: the JACK server did not come up" >&2
  cat "$log" >&2
  exit 1
fi
status=0
for n in "${counts[@]}"; do
  "$build/tests/pf_jack_cycle_bench" -j "$server" --ports "$n" --cycles "$cycles" 2>/dev/null || status=1
done
exit $status
