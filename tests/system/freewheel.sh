#!/bin/bash
# JACK freewheels (as it does to render an export) while MIDI flows into a
# mirrored port, with each backend: a JACK client connected to the capture
# port receives no event twice, and none of those that arrived while JACK
# freewheeled; what comes before and after arrives in order, each message
# whole and one of those sent, and what comes after is placed in time as
# what came before. A SysEx dump from a device that the freewheel cuts is
# dropped with a line, not joined to what comes after.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=1 index=0
. "$(dirname "$0")/lib.sh"

# Numbered events (pf_seq_tool's form: a control change whose controller
# and value count up), one every 4 ticks at 96 ticks per quarter note and
# 120 beats per minute: about 48 a second, 15 s of them. The player is
# stopped once events come again after the freewheel.
numbered_smf() { # file count
  local words=() i hex
  for ((i = 0; i < $2; i++)); do number_bytes hex $i; words+=("04b0$hex"); done
  smf "$1" "${words[@]}"
}

# The numbers that a probe received, one per line, with the time of the
# frame each was placed at (the probe's usecs=); a line "garbled BYTES" for
# any other message.
numbers_received() { # probe output
  awk 'function hex(h,  v, i) { v = 0; h = tolower(h)
                               for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
                               return v }
       $1 == "recv" { u = $0; sub(/.*usecs=/, "", u); sub(/ .*/, "", u)
                      sub(/.*bytes=/, ""); k = split($0, b, " ")
                      if (k == 3 && b[1] == "b0" && b[2] ~ /^[0-7][0-9a-f]$/ && b[3] ~ /^[0-7][0-9a-f]$/)
                        print hex(b[2]) * 128 + hex(b[3]), u
                      else print "garbled", $0 }' "$1"
}

# Event i leaves aplaymidi's queue 1000 frames (20833 us) after event i-1,
# so the time of the frame each is placed at (the probe's usecs=) less i
# times that is the same for all of them, up to the jitter of the clocks and
# of the threads' wake-ups in between: d, in frames. Reads "NUMBER USECS"
# lines; the events before the missing run (GAP, "first-last") give the
# median of d. The events after it must have their median within SHIFT
# frames of that, and none may come more than EARLY frames before it; an
# event outside is listed and marked " (off)". No event is held to a bound
# on the late side: aplaymidi's queue runs at normal priority, and a loaded
# machine holds a single event of it back by more than a period (measured
# once: +1154 frames, the next event +154), while a fault that makes the
# events after the freewheel late moves their median. Measured, stock
# kernel, JACK not in real-time mode, 4 runs of the sequencer backend and 3
# of the raw one: the median after the freewheel -2 to +1 frames off the
# median before it (sequencer), 0 to +19 (raw); no event more than 26
# frames early, single events up to 863 late. The bounds: the median within
# 96 frames (2 ms), no event more than 192 early (4 ms); a fault that placed
# what comes after the freewheel 300 frames late showed a median of +281.
# The freewheel's own cycles place what was in flight as it began at frames
# that are no time, so the range before it is given of those within a
# period of the median.
fw_delays() { # GAP SHIFT EARLY
  awk -v g="$1" -v shift="$2" -v early="$3" '
    function sort(a, n,  i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j] < a[j - 1]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    BEGIN { split(g, r, "-") }
    { d = ($2 - $1 * 1e6 / 48) * 48000 / 1e6
      if ($1 < r[1]) pre[++npre] = d; else { post[++npost] = d; num[npost] = $1; sorted[npost] = d } }
    END {
      if (!npre || !npost) { print "  no events before or after the missing run (off)"; exit }
      sort(pre, npre); sort(sorted, npost)
      m = pre[int((npre + 1) / 2)]
      lo = 1e9; hi = -1e9
      for (i = 1; i <= npre; i++) if (pre[i] - m > -1024 && pre[i] - m < 1024) { if (pre[i] - m < lo) lo = pre[i] - m; if (pre[i] - m > hi) hi = pre[i] - m }
      printf "  before the freewheel: %d events, d from %+.0f to %+.0f frames around their median\n", npre, lo, hi
      for (i = 1; i <= npost; i++) { d = post[i] - m
                                      if (d < -early && ++off <= 10) printf "  event %d (%d after the freewheel): %+.0f frames (off)\n", num[i], i, d }
      if (off > 10) printf "  and %d more events (off)\n", off - 10
      pm = sorted[int((npost + 1) / 2)] - m
      printf "  after it: %d events, median %+.0f frames from the median before, d from %+.0f to %+.0f%s\n", npost, pm,
             sorted[1] - m, sorted[npost] - m, (pm < -shift || pm > shift ? " (off)" : "")
    }'
}

freewheel_run() { # capture-port source-client-name portferry-args...
  local cap=$1 source=$2 n=720
  shift 2
  local fw_shift=96 fw_early=192 xruns_before xruns_resumed xruns_end
  start_jackd fw 1024
  start_portferry pf -j fw "$@"
  expect "the capture port exists" wait_for 60 jack_ready fw "$cap"
  start_bg probe "$probe" -j fw --recv "$cap" --usecs --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  numbered_smf "$work/numbers.mid" $n
  start_bg play aplaymidi -p "$(seq_client_id "$source"):0" "$work/numbers.mid"
  expect "events flow" wait_for 20 eval '[ $(grep -c "^recv " "$work/probe.out") -ge 60 ]'
  xruns_before=$(grep -c XRun "$work/jackd-fw.err" || true)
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
  xruns_resumed=$(grep -c XRun "$work/jackd-fw.err" || true)
  stop_bg play || true
  sleep 1
  # (A client stopped in the middle of a cycle has an XRun line of its own.)
  xruns_end=$(grep -c XRun "$work/jackd-fw.err" || true)
  stop_bg probe || true
  say "XRun lines: $xruns_before before the freewheel, $((xruns_resumed - xruns_before)) as it ended, $((xruns_end - xruns_resumed)) after"
  numbers_received "$work/probe.out" >"$work/received"
  local got gaps
  grep '^garbled' "$work/received" >"$work/garbled" || true
  grep -v '^garbled' "$work/received" >"$work/numbers" || true
  got=$(wc -l <"$work/numbers")
  gaps=$(awk 'NR > 1 && $1 != last + 1 { print last + 1 "-" $1 - 1 } { last = $1 }' "$work/numbers")
  say "received $got of $n events; $before before the freewheel; missing: ${gaps:-none}"
  head -n 5 "$work/garbled" | sed 's/^/    /'
  fw_delays "$gaps" $fw_shift $fw_early <"$work/numbers" >"$work/delays"
  cat "$work/delays"
  # Each number once, in order, each message whole; the only numbers
  # missing are one run, those sent while JACK freewheeled (2 s and a
  # little, some 100 events); and the events after the freewheel are placed
  # as those before it were.
  local texts=(
    "every message received is one of those sent, whole"
    "no event twice, none out of order"
    "none that was not sent"
    "the first event arrives"
    "one run of events is missing: those that arrived while JACK freewheeled"
    "the run is at least a second of events long"
    "the events after the freewheel placed as those before it: their median within $fw_shift frames, none more than $fw_early early"
  )
  local checks=(
    "test ! -s '$work/garbled'"
    "awk 'NR > 1 && \$1 <= last { exit 1 } { last = \$1 }' '$work/numbers'"
    "awk -v n=$n '\$1 >= n { exit 1 }' '$work/numbers'"
    "test \"\$(head -n 1 '$work/numbers' | cut -d' ' -f1)\" = 0"
    "test \"\$(printf '%s\\n' '$gaps' | grep -c .)\" = 1"
    "awk -v g='$gaps' 'BEGIN { split(g, r, \"-\"); exit !(r[2] - r[1] + 1 >= 48) }'"
    "! grep -q ' (off)\$' '$work/delays'"
  )
  # JACK prints an XRun line or two as it leaves the freewheel, before its
  # cycles run again. Others, before the freewheel or once cycles ran again,
  # are cycles that JACK missed: it hands a client's buffer of the cycle
  # before on again or drops one (once, an event before the freewheel was
  # lost so), so a run with such lines whose checks fail is not judged.
  local missed=$((xruns_before + xruns_end - xruns_resumed)) i failing=0
  for i in "${!checks[@]}"; do eval "${checks[i]}" || failing=$((failing + 1)); done
  [ $failing = 0 ] || [ $missed = 0 ] ||
    not_judged "$missed XRun lines from JACK outside its leaving the freewheel, and $failing checks failed"
  for i in "${!checks[@]}"; do expect "${texts[i]}" eval "${checks[i]}"; done
}

sequencer_backend_freewheel_repeats_nothing_and_drops_what_arrived() {
  freewheel_run tidegate:in-14-0-Midi-Through-Port-0 'Midi Through'
}

raw_backend_freewheel_repeats_nothing_and_drops_what_arrived() {
  freewheel_run tidegate:in-hw-0-0-0-Virtual-Raw-MIDI 'Virtual Raw MIDI 0-0' -b raw
}

# A dump of 30720 bytes from a MIDI device's sequencer client while JACK
# freewheels: the virmidi card's client, which delivers SysEx in pieces of
# 256 bytes as the client of every hardware card does. A third of it comes
# before the freewheel, a third during it (thrown away when the bridge
# starts again), the rest after it, then a whole SysEx of 300 bytes and a
# note. The dump is dropped with its line, and nothing is joined to the
# pieces that came before the freewheel: JACK receives the SysEx of 300
# bytes whole and the note, and nothing else.
# The bridge's sequencer client has read all that waited for it.
input_queue_read() {
  seq_client jack_midi | awk '/Input pool/ { on = 1 } on && /Cells in use/ { exit !($NF == 0) }'
}

sequencer_backend_freewheel_in_the_middle_of_a_dump_from_a_device() {
  local cap=tidegate:in-16-0-VirMIDI-0-0 tool=$PF_BUILD_DIR/pf_seq_tool fd small
  start_jackd fw 1024
  start_portferry pf -j fw
  expect "the capture port exists" wait_for 60 jack_ready fw "$cap"
  start_bg probe "$probe" -j fw --recv "$cap" --timeout 90
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  "$tool" sysex-file --sizes 30720 --go "$work/dump.syx" >/dev/null
  small=$("$tool" sysex-file --sizes 300 --go "$work/small.syx")
  exec {fd}>/dev/snd/midiC0D0
  expect "the bridge runs" wait_for 10 takes_announcements
  head -c 10240 "$work/dump.syx" >&$fd
  expect "the bridge read the first third" wait_for 10 input_queue_read
  JACK_DEFAULT_SERVER=fw jack_freewheel y
  expect "JACK freewheels" wait_for 20 grep -qx 'freewheel on' "$work/probe.out"
  expect "the bridge stopped" wait_for 10 eval '! takes_announcements'
  tail -c +10241 "$work/dump.syx" | head -c 10240 >&$fd
  JACK_DEFAULT_SERVER=fw jack_freewheel n
  expect "JACK stops freewheeling" wait_for 20 grep -qx 'freewheel off' "$work/probe.out"
  # Nothing may be sent through the port to tell that the bridge reads
  # again, since any message but a real-time one would end the dump.
  expect "the bridge runs again" wait_for 20 takes_announcements
  tail -c +20481 "$work/dump.syx" >&$fd
  cat "$work/small.syx" >&$fd
  printf '\x90\x3c\x64' >&$fd
  exec {fd}>&-
  expect "the note after the dump arrives" wait_for 20 grep -q '^recv .*bytes=90 3c 64$' "$work/probe.out"
  stop_bg probe || true
  sed -n 's/^recv .* offset=[0-9]* //p' "$work/probe.out" >"$work/received"
  say "JACK received:"; cut -c1-60 "$work/received" | sed 's/^/    /'
  say "portferry: $(grep -v '^port created: ' "$work/pf.err" | tr '\n' ';')"
  expect "JACK received the SysEx of 300 bytes whole and the note, nothing else" \
    test "$(sed 's/ bytes=.*//' "$work/received")" = "$(printf '%s\n' "$small" 'bytes=90 3c 64')"
  # What was put together before the bridge stopped: the first third.
  expect "the dump is dropped with its line" \
    grep -qx 'message of 10240 bytes dropped: in-16-0-VirMIDI-0-0' "$work/pf.err"
}

scenario sequencer_backend_freewheel_repeats_nothing_and_drops_what_arrived
scenario raw_backend_freewheel_repeats_nothing_and_drops_what_arrived
scenario sequencer_backend_freewheel_in_the_middle_of_a_dump_from_a_device
finish
