#!/bin/bash
# The JACK period changing under a running portferry, both backends side by
# side on one server: the sequencer backend ("tidegate", looped through Midi
# Through) and the raw backend ("rawgate", looped through virmidi devices 0
# and 1). Every port reports one period of latency before and after a
# change, and a stream of numbered events crosses several changes whole and
# in order, one period late each way at every size.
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
  for n in 1024 256; do
    [ $n = 1024 ] || JACK_DEFAULT_SERVER=lat jack_bufsize $n >/dev/null
    expect "tidegate's ports report $n frames" wait_for 10 one_period_everywhere lat tidegate $n
    expect "rawgate's ports report $n frames" wait_for 10 one_period_everywhere lat rawgate $n
    reported_latency lat seq $n seq-$n
    reported_latency lat rawgate $n raw-$n
  done
  # A port that appears later reports the current period too.
  vm_modprobe snd-virmidi midi_devs=1 index=1
  expect "rawgate opens the new card" wait_for 20 eval "jack_lsp -s lat | grep -q '^rawgate:out-hw-1-0-0-'"
  expect "tidegate mirrors the new card" wait_for 20 eval "jack_lsp -s lat | grep -q '^tidegate:in-'\$(seq_client_of 'Virtual Raw MIDI 1-0')'-'"
  expect "the new ports report 256 frames" one_period_everywhere lat rawgate 256
  expect "also tidegate's" one_period_everywhere lat tidegate 256
}

# For each probe output: the numbered events (a0 HH LL, number HH*128+LL)
# that came back, in the order they came, must be exactly the ones sent;
# and each event whose round trip lies within one period size must come back
# two periods later (three when JACK runs portferry before the probe) at the
# offset it left with, within the given window. Prints, per size, the round
# trips seen, and the events in flight at a change with where they landed.
check_stream() { # probe-output sent-count early late
  awk -v want="$2" -v early="$3" -v late="$4" '
    function hex(s) { return (index("0123456789abcdef", substr(s, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(s, 2, 1)) - 1 }
    function num() { return hex($7) * 128 + hex($8) }
    { for (i = 2; i <= 5; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    $1 == "sent" || $1 == "recv" { start[f["cycle"]] = f["cycle_start"] }
    $1 == "sent" { k = num(); sframe[k] = f["frame"]; scycle[k] = f["cycle"] }
    $1 == "recv" { k = num(); got[++n] = k; rframe[k] = f["frame"]; rcycle[k] = f["cycle"] }
    END {
      bad = 0
      if (n != want) { print "  received " n " of " want; bad = 1 }
      for (i = 1; i <= n; i++)
        if (got[i] != i - 1) { print "  event " i - 1 " of the stream is number " got[i]; bad = 1; break }
      for (k = 0; k < want; k++) {
        if (!(k in rframe)) continue
        # The period of each cycle from the send to the receipt (of the
        # last one when it is known).
        p = -1; mixed = 0
        for (c = scycle[k] + 0; c <= rcycle[k]; c++) {
          if (!((c + 1) in start)) { if (c < rcycle[k]) mixed = 1; break }
          q = (start[c + 1] - start[c] + 4294967296) % 4294967296
          if (p < 0) p = q; else if (q != p) mixed = 1
        }
        d = (rframe[k] - sframe[k] + 4294967296) % 4294967296
        if (mixed || p < 0) { printf "  in flight at a change: event %d at offset %d, back after %d frames\n", k, sframe[k] - start[scycle[k]], d; continue }
        lat = (d + early) % p - early; periods = (d - lat) / p
        if (periods < 2 || periods > 3 || lat < -early || lat > late) {
          printf "  event %d at period %d: back after %d periods %+d frames\n", k, p, periods, lat; bad = 1 }
        if (count[p]++ < 12) seen[p] = seen[p] " " periods "p" (lat >= 0 ? "+" : "") lat
      }
      for (p in seen) printf "  period %d: %d round trips:%s ...\n", p, count[p], seen[p]
      exit bad
    }' "$1"
}

stream_crosses_buffer_size_changes_in_order() {
  start_jackd bs 1024
  both_backends bs
  local total=320 at=() k seq_ports raw_ports
  for ((k = 0; k < total; k++)); do
    at+=(--at "$k:$(( (k * 37) % 256 )):a0$(printf %02x%02x $((k / 128)) $((k % 128)))")
  done
  seq_ports=$(seq_loop_ports bs); raw_ports=$(rawgate_loop_ports bs)
  # shellcheck disable=SC2086
  set -- $seq_ports $raw_ports
  start_bg seqprobe "$probe" -j bs -c seqprobe --send "$1" --recv "$2" "${at[@]}" --expect $total --timeout 120
  start_bg rawprobe "$probe" -j bs -c rawprobe --send "$3" --recv "$4" "${at[@]}" --expect $total --timeout 120
  expect "both probes are connected" wait_for 20 eval "grep -q '^ready ' $work/seqprobe.out && grep -q '^ready ' $work/rawprobe.out"
  # Each change comes while the stream flows, after a number of events.
  local sent n
  for sent_n in 50:256 120:2048 170:512 240:1024; do
    sent=${sent_n%%:*} n=${sent_n#*:}
    wait_for 60 eval "[ \$(grep -c '^sent ' $work/seqprobe.out) -ge $sent ]"
    JACK_DEFAULT_SERVER=bs jack_bufsize $n >/dev/null
  done
  expect "the sequencer loop's probe receives all $total" wait_for 90 eval '! running seqprobe'
  expect "the raw loop's probe receives all $total" wait_for 30 eval '! running rawprobe'
  say "sequencer backend:"
  expect "seq: every event once, in order, one period late each way" check_stream "$work/seqprobe.out" $total 48 144
  say "raw backend:"
  expect "raw: every event once, in order, one period late each way" check_stream "$work/rawprobe.out" $total 48 144
  expect "the ports report the final period" one_period_everywhere bs tidegate 1024
  expect "also the raw backend's" one_period_everywhere bs rawgate 1024
}

scenario ports_report_one_period_before_and_after_a_change
scenario stream_crosses_buffer_size_changes_in_order
finish
