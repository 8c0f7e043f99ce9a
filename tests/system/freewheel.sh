#!/bin/bash
# JACK freewheels (as it does to render an export) while MIDI flows into a
# mirrored port, with each backend: a JACK client connected to the capture
# port receives no event twice, and none of those that arrived while JACK
# freewheeled; what comes before and after arrives in order.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=1 index=0
. "$(dirname "$0")/lib.sh"

# Numbered events (pf_seq_tool's form: a control change whose controller
# and value count up), one every 4 ticks at 96 ticks per quarter note and
# 120 beats per minute: about 48 a second, 15 s of them. The player is
# stopped once events come again after the freewheel.
numbered_smf() { # file count
  local words=() i
  for ((i = 0; i < $2; i++)); do words+=("$(printf '04b0%02x%02x' $((i >> 7)) $((i & 127)))"); done
  smf "$1" "${words[@]}"
}

# The numbers that a probe received, one per line.
numbers_received() { # probe output
  awk 'function hex(h,  v, i) { v = 0; h = tolower(h)
                               for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
                               return v }
       $1 == "recv" { sub(/.*bytes=/, ""); k = split($0, b, " ")
                      if (k == 3 && substr(b[1], 1, 1) == "b") print hex(substr(b[1], 2)) * 16384 + hex(b[2]) * 128 + hex(b[3]) }' "$1"
}

freewheel_run() { # capture-port source-client-name portferry-args...
  local cap=$1 source=$2 n=720
  shift 2
  start_jackd fw 1024
  start_portferry pf -j fw "$@"
  expect "the capture port exists" wait_for 60 jack_ready fw "$cap"
  start_bg probe "$probe" -j fw --recv "$cap" --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  numbered_smf "$work/numbers.mid" $n
  start_bg play aplaymidi -p "$(seq_client_id "$source"):0" "$work/numbers.mid"
  expect "events flow" wait_for 20 eval '[ $(grep -c "^recv " "$work/probe.out") -ge 60 ]'
  JACK_DEFAULT_SERVER=fw jack_freewheel y
  expect "JACK freewheels" wait_for 20 grep -qx 'freewheel on' "$work/probe.out"
  local before=$(grep -c '^recv ' "$work/probe.out")
  sleep 2
  JACK_DEFAULT_SERVER=fw jack_freewheel n
  expect "JACK stops freewheeling" wait_for 20 grep -qx 'freewheel off' "$work/probe.out"
  # Under emulation the server takes a second or so to run cycles again.
  local after=$(grep -c '^recv ' "$work/probe.out")
  expect "events arrive after the freewheel" wait_for 30 eval \
    "[ \$(grep -c '^recv ' '$work/probe.out') -ge $((after + 20)) ]"
  stop_bg play || true
  sleep 1
  stop_bg probe || true
  numbers_received "$work/probe.out" >"$work/numbers"
  local got gaps
  got=$(wc -l <"$work/numbers")
  # Each number once and in order; the only numbers missing are one run,
  # those sent while JACK freewheeled (2 s and a little, some 100 events).
  gaps=$(awk 'NR > 1 && $1 != last + 1 { print last + 1 "-" $1 - 1 } { last = $1 }' "$work/numbers")
  say "received $got of $n events; $before before the freewheel; missing: ${gaps:-none}"
  expect "no event twice, none out of order" \
    awk 'NR > 1 && $1 <= last { exit 1 } { last = $1 }' "$work/numbers"
  expect "the first event arrives" test "$(head -n 1 "$work/numbers")" = 0
  expect "one run of events is missing: those that arrived while JACK freewheeled" \
    test "$(printf '%s\n' "$gaps" | grep -c .)" = 1
  expect "the run is at least a second of events long" \
    awk -v g="$gaps" 'BEGIN { split(g, r, "-"); exit !(r[2] - r[1] + 1 >= 48) }'
}

sequencer_backend_freewheel_repeats_nothing_and_drops_what_arrived() {
  freewheel_run tidegate:in-14-0-Midi-Through-Port-0 'Midi Through'
}

raw_backend_freewheel_repeats_nothing_and_drops_what_arrived() {
  freewheel_run tidegate:in-hw-0-0-0-Virtual-Raw-MIDI 'Virtual Raw MIDI 0-0' -b raw
}

scenario sequencer_backend_freewheel_repeats_nothing_and_drops_what_arrived
scenario raw_backend_freewheel_repeats_nothing_and_drops_what_arrived
finish
