#!/bin/bash
# The JACK period changing under a running portferry. Both backends side by
# side on one server, the sequencer backend ("tidegate", looped through Midi
# Through) and the raw backend ("rawgate", looped through virmidi devices 0
# and 1): every port reports one period of latency before and after a
# change and on ports registered later. Then each backend alone: a stream of
# numbered events crosses four changes whole and in order, two periods
# later at every size. Periods of 1024 and 2048 frames: at 256 the emulated
# guest on a loaded machine misses cycles.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=2
. "$(dirname "$0")/lib.sh"
. "$PF_SRC/tests/bench/latency/measure.sh"

# The latency ranges that jack_lsp -l shows for every port of client $2:
# one line "PORT playback MIN MAX" and one "PORT capture MIN MAX" each.
latency_ranges() { # server client
  jack_lsp -s "$1" -l 2>/dev/null | awk -v c="$2:" '
    /^[^\t]/ { port = (index($0, c) == 1) ? $0 : "" }
    port != "" && /port (playback|capture) latency/ { print port, $2, $6, $7 }'
}

# Every port of client $2 reports one period $3: capture latency on the ports
# that bring ALSA's input into JACK ("in-..."), playback latency on those
# that take JACK's output to ALSA ("out-..."), 0 the other way.
one_period_everywhere() { # server client period
  local ranges
  ranges=$(latency_ranges "$1" "$2")
  [ -n "$ranges" ] || { say "$2 has no ports"; return 1; }
  awk -v c="$2:" -v p="$3" '
    { dir = substr($1, length(c) + 1, 3) == "in-" ? "capture" : "playback"
      want = ($2 == dir) ? p : 0
      if ($3 != want || $4 != want) { print "  " $0 " (want " want ")"; bad = 1 }
      n++ }
    END { exit bad || n < 2 }' <<<"$ranges"
}

both_backends() { # server
  start_portferry seq -j "$1"
  raw_loop_setup
  start_portferry raw -j "$1" -b raw -n rawgate
  expect "the sequencer backend mirrors Midi Through" wait_for 30 eval "seq_loop_ports $1 >/dev/null"
  expect "the raw backend has both loop devices" wait_for 30 eval "rawgate_loop_ports $1 >/dev/null"
}

rawgate_loop_ports() {
  local ports out in
  ports=$(jack_lsp -s "$1" 2>/dev/null)
  out=$(grep -m1 '^rawgate:out-hw-0-0-0-' <<<"$ports") || return 1
  in=$(grep -m1 '^rawgate:in-hw-0-1-0-' <<<"$ports") || return 1
  echo "$out $in"
}

reported_latency() { # server client period tag
  local ports
  ports=$("${2}_loop_ports" "$1")
  # shellcheck disable=SC2086
  latency_run "$1" $ports 4 "$4"
  grep '^Reported' "$work/$4.out" | sed 's/^/  /'
  expect "$2: jack_midi_latency_test reports $3 frames out and in" \
    test "$(grep -c "^Reported \(out\|in\)-port latency: .* ($3-$3 frames)$" "$work/$4.out")" = 2
}

ports_report_one_period_before_and_after_a_change() {
  start_jackd lat 1024
  both_backends lat
  local n
  for n in 1024 2048; do
    [ $n = 1024 ] || JACK_DEFAULT_SERVER=lat jack_bufsize $n >/dev/null
    expect "tidegate's ports report $n frames" wait_for 10 one_period_everywhere lat tidegate $n
    expect "rawgate's ports report $n frames" wait_for 10 one_period_everywhere lat rawgate $n
    reported_latency lat seq $n seq-$n
    reported_latency lat rawgate $n raw-$n
  done
  # Ports registered later report the current period too: the card goes
  # away and comes back, and both programs register its ports anew.
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/unbind
  expect "the card's ports go" wait_for 20 eval "! jack_lsp -s lat | grep -q '^rawgate:out-hw-0-0-0-\|^tidegate:in-16-'"
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/bind
  expect "and come back" wait_for 20 eval "jack_lsp -s lat | grep -q '^rawgate:out-hw-0-0-0-' && jack_lsp -s lat | grep -q '^tidegate:in-.*-VirMIDI-0-0'"
  # The server calls the latency callback again soon after each new port.
  expect "the new ports report 2048 frames" wait_for 10 one_period_everywhere lat rawgate 2048
  expect "also tidegate's" wait_for 10 one_period_everywhere lat tidegate 2048
}

# From the output of a sending and a receiving probe: the numbered events
# (a0 HH LL, number HH*128+LL) that came back, in the order they came, must
# be exactly the ones sent; and each event whose round trip lies within
# cycles of one period must come back exactly two periods later at the
# offset it left with, within the window (early, late) in frames. Prints,
# per period, the first round trips, and the events in flight at a change
# with where they landed.
# Round trips of events in flight are differences of JACK's frame counter,
# which is no measure of time across a change: jackd (the dummy driver)
# starts the first cycle at the new size the NEW period after the start of
# the last old cycle, and the restart takes a gap (100 to 1250 frames in
# the guest) that the counter does not count either. An event that leaves
# in the last cycle before a shrink from 2048 to 1024 takes 2048 + 1024
# frames of real time (one period of each size, as it should), and the
# counter shows 2048 minus the gap: 1661 to 1923 frames in the guest, which
# looks early but is not. After a growth the same shows 4096 minus the gap.
# With XRun lines from JACK (xruns > 0), events back outside the window make
# the stream not judged (exit not_judged_status) rather than failed, when
# everything else holds and they are at most half: a cycle that JACK missed
# or ran late holds events back, and after a stall of the emulated guest
# (a 2-core run: 15 events in a row from a period early to 3806 frames
# late, then back within the window) the server's cycles and its frame
# estimate catch up with the time lost over several cycles.
check_stream() { # sender-output receiver-output count early late xruns
  cat "$1" "$2" | awk -v want="$3" -v early="$4" -v late="$5" -v xruns="$6" -v nj="$not_judged_status" '
    function hex(s) { return (index("0123456789abcdef", substr(s, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(s, 2, 1)) - 1 }
    function num() { return hex($7) * 128 + hex($8) }
    { for (i = 2; i <= 5; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    $1 == "sent" || $1 == "recv" { if (!(f["cycle_start"] in known)) { known[f["cycle_start"]] = 1; starts[++ns] = f["cycle_start"] + 0 } }
    $1 == "sent" { k = num(); sframe[k] = f["frame"]; sstart[k] = f["cycle_start"] + 0 }
    $1 == "recv" { k = num(); got[++n] = k; rframe[k] = f["frame"]; rstart[k] = f["cycle_start"] + 0 }
    END {
      # The cycles in time order (no wrap of the frame counter in a test
      # this short); the period of each is the distance to the next.
      for (i = 2; i <= ns; i++) { v = starts[i]; for (j = i - 1; j > 0 && starts[j] > v; j--) starts[j + 1] = starts[j]; starts[j + 1] = v }
      for (i = 1; i < ns; i++) period[starts[i]] = starts[i + 1] - starts[i]
      bad = 0
      if (n != want) { print "  received " n " of " want; bad = 1 }
      for (i = 1; i <= n; i++)
        if (got[i] != i - 1) { print "  event " i - 1 " of the stream is number " got[i]; bad = 1; break }
      for (k = 0; k < want; k++) {
        if (!(k in rframe)) continue
        # In flight: a change in the two cycles before the send or from
        # there to the receipt (held output after a shorter period waits for
        # the last output of the old period).
        p = -1; mixed = 0
        for (i = 1; i < ns; i++) {
          if (starts[i] > rstart[k] || i + 2 < ns && starts[i + 2] < sstart[k]) continue
          if (p < 0) p = period[starts[i]]; else if (period[starts[i]] != p) mixed = 1
        }
        if (starts[1] >= sstart[k]) mixed = 1
        d = rframe[k] - sframe[k]
        if (mixed || p <= 0) { printf "  in flight at a change: event %d at offset %d, back after %d frames\n", k, sframe[k] - sstart[k], d; continue }
        lat = d - 2 * p
        if ((lat < -early || lat > late) && xruns > 0) { printf "  event %d at period %d: back after 2 periods %+d frames, with XRun lines\n", k, p, lat; held++ }
        else if (lat < -early || lat > late) { printf "  event %d at period %d: back after 2 periods %+d frames\n", k, p, lat; bad = 1 }
        if (count[p]++ < 12) seen[p] = seen[p] " " (lat >= 0 ? "+" : "") lat
      }
      for (p in seen) printf "  period %d: %d round trips, 2 periods and:%s ...\n", p, count[p], seen[p]
      # A fault of placement moves nearly every event; missed cycles, some.
      if (bad || 2 * held > n) exit 1
      if (held) { printf "  %d outside the window with %d XRun lines from JACK\n", held, xruns; exit nj }
    }'
}

# One backend ($1: seq or raw) and its loop, fed by a sending probe and read
# by a receiving one: a numbered event in every cycle, while the period
# changes four times. Two probes, so that the graph has no feedback loop
# and JACK runs sender, portferry and receiver in that order in every cycle.
# Window of the arrival after two periods: for seq the sequencer queue's
# tick, the link between JACK's frame clock and the queue's clock (JACK's
# frame estimate wanders from cycle to cycle, so one event's two links can
# differ by some 50 frames either way), and two delays of the emulated
# guest. The queue's timer delivers an event some milliseconds late now
# and then (9 ms seen). And in some boots JACK's frame estimate runs behind
# the cycles' wake-ups for a while, so that the read that begins a cycle
# takes place, by that estimate, before the cycle's start (by 160 frames
# for hundreds of cycles in one boot, by up to 370 in others): an event
# due in the frames between is not yet delivered when the cycle reads, and
# lands at the first frame of the cycle after, late by at most as much.
# For raw the I/O threads' wake-ups and, under emulation on a loaded
# machine, a late cycle now and then: a quarter period early to three
# quarters late, which an event placed at the other period's size still
# leaves.
stream_across_changes() {
  local backend=$1 client=tidegate total=220 at=() k ports early=128 late=480
  start_jackd bs 1024
  if [ "$backend" = seq ]; then
    start_portferry pf -j bs
  else
    raw_loop_setup
    start_portferry pf -j bs -b raw -n rawgate
    client=rawgate early=256 late=768
  fi
  expect "portferry mirrors the loop" wait_for 30 eval "${client}_loop_ports bs >/dev/null"
  local hex
  for ((k = 0; k < total; k++)); do
    number_bytes hex $k
    at+=(--at "$((16 + k)):$(( (k * 37) % 1024 )):a0$hex")
  done
  ports=$("${client}_loop_ports" bs)
  # shellcheck disable=SC2086
  set -- $ports
  start_bg receiver "$probe" -j bs -c receiver --recv "$2" --expect $total --timeout 60
  expect "the receiver is connected" wait_for 20 grep -q '^ready ' "$work/receiver.out"
  start_bg sender "$probe" -j bs -c sender --send "$1" "${at[@]}" --timeout 60
  expect "the sender is connected" wait_for 20 grep -q '^ready ' "$work/sender.out"
  # Each change comes while the stream flows, after a number of events.
  local sent n
  for sent_n in 40:2048 80:1024 130:2048 170:1024; do
    sent=${sent_n%%:*} n=${sent_n#*:}
    expect "$sent events sent" wait_for 30 eval "[ \$(grep -c '^sent ' $work/sender.out) -ge $sent ]"
    JACK_DEFAULT_SERVER=bs jack_bufsize $n >/dev/null
  done
  wait_for 30 eval '! running receiver' || true
  cat "$work/sender.out" "$work/receiver.out" >"$PF_RESULTS/stream-$backend.out"
  local xruns ok=0
  xruns=$(grep -c XRun "$work/jackd-bs.err" || true)
  check_stream "$work/sender.out" "$work/receiver.out" $total $early $late "$xruns" >"$work/stream" || ok=$?
  cat "$work/stream"
  expect "the ports report the final period" one_period_everywhere bs $client 1024
  [ $ok != "$not_judged_status" ] || not_judged "JACK missed cycles (XRun lines) and events came back outside the window"
  expect "every event once, in order, one period late each way" test $ok = 0
}
tidegate_loop_ports() { seq_loop_ports "$1"; }
seq_stream_crosses_buffer_size_changes_in_order() { stream_across_changes seq; }
raw_stream_crosses_buffer_size_changes_in_order() { stream_across_changes raw; }

scenario ports_report_one_period_before_and_after_a_change
scenario seq_stream_crosses_buffer_size_changes_in_order
scenario raw_stream_crosses_buffer_size_changes_in_order
finish
