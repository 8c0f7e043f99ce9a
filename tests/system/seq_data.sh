#!/bin/bash
# MIDI through the sequencer backend on the real kernel: from a sequencer
# application to a JACK client, from a JACK client to a sequencer
# application, and a round trip through Midi Through with exact frames;
# SysEx bulk dumps of up to 30 KB both ways, one too large for JACK, one
# that a device's sequencer client delivers in pieces, and the 14-bit
# controller and parameter events that the coder makes several messages of.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=1 index=0
. "$(dirname "$0")/lib.sh"

period=1024
# The bounds of jack_event_reaches_a_sequencer_application, in frames.
seq_out_median_early=48
seq_out_median_late=240
seq_out_early=96
seq_out_late=384
tool=$PF_BUILD_DIR/pf_seq_tool

note_from_a_sequencer_port_reaches_jack() {
  start_jackd in $period
  start_portferry pf -j in
  expect "the capture port exists" wait_for 10 jack_ready in tidegate:in-14-0-Midi-Through-Port-0
  start_bg probe "$probe" -j in --recv tidegate:in-14-0-Midi-Through-Port-0 --expect 3 --timeout 30
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  # A note on, then note on with velocity 0 on channel 1, which goes to JACK
  # as a note off with velocity 64, and the same on channel 2, which stays.
  smf "$work/notes.mid" 00903c64 10903c00 10913c00
  aplaymidi -p 14:0 "$work/notes.mid"
  expect "the probe receives three events" wait_for 20 eval '! running probe'
  grep '^recv ' "$work/probe.out" | sed 's/.*bytes=//' >"$work/got"
  expect "bytes 90 3c 64, 80 3c 40, 91 3c 00" test "$(cat "$work/got")" = "$(printf '90 3c 64\n80 3c 40\n91 3c 00')"
}

# A note on and its note off, then 12 numbered controller events at offsets
# over the whole period, from a JACK client to Midi Through: aseqdump shows
# each once and in order, and each leaves the program's queue one period
# after its frame. The receiver has the kernel stamp each controller event
# as it is delivered, and the probe gives the time of each frame, both on
# the monotonic clock; d is the stamp less the frame's time less one period,
# in frames (the receiver's own wake-up is not in it). Measured on the
# stock kernel, 12 events a run: with JACK in real-time mode (3 runs) d
# from -23 to +72, without (2 runs) from -3 to +45; the first event or two
# of a run pay for the first use of the path, the others stayed within
# -23..+56. The early side is the JACK frame
# clock, which the program ties to the queue's clock in each cycle and which
# wanders under emulation (the round trip below has seen 40 frames); the
# late side the queue's timer and the wake-up of its tick. The median of d
# over the run is what a fault of timing moves: it may lie from
# -$seq_out_median_early to +$seq_out_median_late frames (1 and 5 ms); each
# d, which a loaded machine moves one event at a time, from -$seq_out_early
# to +$seq_out_late (2 and 8 ms). The median moves from boot to boot: in 18
# runs, each guest on 2 host cores, it lay from +8 to +168 frames (5 of them
# above 96), the events of a run within some 40 frames of it. In the two
# boots of one check where it lay at +100 and +127, the round trip below
# (which reads the same link of the two clocks back through the capture)
# stayed within 11 frames. What moves it under emulation is not known yet.
# A fault that puts an event a period off shows as d near +-1024, one that
# takes the cycle's start or end for the event's frame as d up to +-1023 on
# the offsets far from it. A
# cycle that JACK missed (its XRun lines) holds the events in flight back:
# with XRun lines, late events make the run not judged rather than failed,
# as long as at least half of them are within the bounds (a fault of timing
# moves nearly all).
jack_event_reaches_a_sequencer_application() {
  start_jackd out $period
  start_portferry pf -j out
  local play=tidegate:out-14-0-Midi-Through-Port-0 c
  expect "the playback port exists" wait_for 10 jack_ready out $play
  start_bg dump aseqdump -p 14:0
  expect "aseqdump listens" wait_for 10 grep -q 'Waiting for data' "$work/dump.out"
  local offsets=(0 1023 1 512 100 900 250 750 37 987 400 600) n=12
  start_bg rx "$tool" recv --from 14:0 --count $n --idle 10 --timeout 30 --stamps
  expect "the stamping receiver is ready" wait_for 10 grep -q '^ready ' "$work/rx.out"
  local at=(--at 2:100:903c64 --at 3:200:803c40) want=("Note on 0, note 60, velocity 100" "Note off 0, note 60, velocity 64") hex
  for ((c = 0; c < n; c++)); do
    printf -v hex '%02x' $c
    at+=(--at "$((4 + 2 * c)):${offsets[c]}:b000$hex")
    want+=("Control change 0, controller 0, value $c")
  done
  start_bg probe "$probe" -j out --send $play --usecs "${at[@]}" --timeout 30
  # The receiver ends once it has the events, or after its timeout.
  wait_for 40 eval '! running rx' || true
  wait_for 5 eval '[ "$(grep -c "^ *14:0 " "$work/dump.out")" -ge $((n + 2)) ]' || true
  local xruns
  xruns=$(grep -c XRun "$work/jackd-out.err" || true)
  awk '$1 == "14:0" { $1 = ""; print substr($0, 2) }' "$work/dump.out" >"$work/got"
  printf '%s\n' "${want[@]}" >"$work/want"
  local in_order="received $n in_order $n overflows 0 first_bad -1 backwards 0 repeats 0"
  # In a cycle in which a client "was not finished" (JACK's XRun lines),
  # JACK hands its readers that client's buffer of the cycle before again,
  # or none: an event twice or missing is then no fault of the program's.
  if [ "$xruns" -gt 0 ] && ! { diff -q "$work/want" "$work/got" && grep -qx "$in_order" "$work/rx.out"; } >/dev/null; then
    not_judged "JACK missed cycles ($xruns XRun lines) and events came twice or not at all"
  fi
  expect "aseqdump shows each event once, in order, as sent" diff "$work/want" "$work/got"
  expect "the receiver read each controller event once, in order" grep -qx "$in_order" "$work/rx.out"
  local status=0
  awk -v P=$period -v early=$seq_out_early -v late=$seq_out_late -v mlo=$seq_out_median_early -v mhi=$seq_out_median_late \
      -v nj=$not_judged_status -v xruns="$xruns" '
    $1 == "sent" && / bytes=b0 00 / { split($0, b, "bytes=b0 00 "); v = b[2]
      for (i = 2; i < NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      due[v] = f["usecs"]; off[v] = f["offset"] }
    $1 == "at" { got[sprintf("%02x", $2)] = $3 }
    END {
      for (v in due) {
        if (!(v in got)) { print "  event " v ": no stamp"; bad++; continue }
        d = (got[v] - due[v]) * 48000 / 1e6 - P
        ds[++k] = d
        note = ""
        if (d < -early) { note = " (early)"; bad++ }
        else if (d > late) { note = " (late)"; slow++ }
        printf "  offset %4d: d = %+.0f frames%s\n", off[v], d, note
      }
      for (i = 2; i <= k; i++) for (j = i; j > 1 && ds[j] < ds[j - 1]; j--) { t = ds[j]; ds[j] = ds[j - 1]; ds[j - 1] = t }
      med = k ? ds[int((k + 1) / 2)] : 0
      if (med < -mlo) bad++
      if (med > mhi) slow = k
      printf "  median d = %+.0f frames%s\n", med, (med < -mlo || med > mhi ? " (off)" : "")
      if (bad) exit 1
      if (slow && xruns > 0 && 2 * slow <= k) { printf "  %d late with %d XRun lines from JACK\n", slow, xruns; exit nj }
      exit slow > 0
    }' "$work/probe.out" "$work/rx.out" >"$work/delays" || status=$?
  grep -v median "$work/delays" | sort -n -k2
  grep median "$work/delays"
  [ $status != "$not_judged_status" ] || not_judged "JACK missed cycles and held events back"
  expect "each leaves the queue one period after its frame: the median of d from -$seq_out_median_early to +$seq_out_median_late frames, each d from -$seq_out_early to +$seq_out_late" \
    test $status = 0
}

round_trip_lands_two_periods_later_at_the_same_offset() {
  start_jackd rt $period
  start_portferry pf -j rt
  expect "the ports exist" wait_for 10 eval \
    'jack_ready rt tidegate:in-14-0-Midi-Through-Port-0 && jack_ready rt tidegate:out-14-0-Midi-Through-Port-0'
  start_bg probe "$probe" -j rt --send tidegate:out-14-0-Midi-Through-Port-0 --recv tidegate:in-14-0-Midi-Through-Port-0 \
    --at 4:0:903c64 --at 8:1:903d64 --at 12:517:903e64 --at 16:1000:903f64 --at 20:1023:904064 \
    --expect 5 --timeout 60
  expect "all five come back" wait_for 60 eval '! running probe'
  # Each event should come back two periods of the program's after it left
  # (one period out, one period in), at the offset it left with. JACK runs
  # the probe and the program in either order in this feedback loop, which
  # adds a period of its own when the program runs first: 2 or 3 periods.
  # The offset may come back late by the sequencer queue's timer tick (up to
  # 1 ms, 48 frames), and the JACK frame clock, which the program ties to
  # the queue's clock in each cycle, wanders under emulation (seen up to 40
  # frames before the cycle's own start): a frame or two is lost or gained
  # against the offset, so the window is 48 frames early to 144 late.
  local status=0
  awk -v P=$period -v early=48 -v late=144 '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      key = $(NF - 1) }
    $1 == "sent" { sent[key] = f["frame"]; off[key] = f["offset"] }
    $1 == "recv" { recv[key] = f["frame"] }
    END {
      bad = 0
      for (k in sent) {
        if (!(k in recv)) { print "  note " k ": not received"; bad = 1; continue }
        d = (recv[k] - sent[k] + 4294967296) % 4294967296
        lat = (d + early) % P - early
        n = (d - lat) / P
        printf "  note %s at offset %d: back after %d periods %+d frames\n", k, off[k], n, lat
        if (n < 2 || n > 3 || lat < -early || lat > late) bad = 1
      }
      exit bad
    }' "$work/probe.out" >"$work/latency" || status=$?
  cat "$work/latency"
  expect "2 or 3 periods, the offset kept within -48..+144 frames" test $status = 0
}

# What a receiver printed, one line per event: "size=N digest=D" for a
# SysEx, "note K" for a note-on (K in hex) and the bytes of any other
# message. pf_jack_probe prints a SysEx's size and digest before its first
# bytes, pf_seq_tool in its own words.
received_from_jack() { # probe output
  awk '$1 == "recv" { if ($0 ~ / size=/) { sub(/.* size=/, "size="); sub(/ bytes=.*/, ""); print }
                      else { sub(/.*bytes=/, ""); split($0, b, " "); if (b[1] == "90") print "note " b[2]; else print } }' "$1"
}
received_from_seq() { # pf_seq_tool sysex-recv output
  awk '$1 == "recv" && $2 == "sysex" { print $3 " " $4 } $1 == "recv" && $2 == "note" { printf "note %02x\n", $3 }' "$1"
}

sysex_and_parameter_events_from_a_sequencer_application_reach_jack_whole() {
  start_jackd sx $period
  start_portferry pf -j sx
  local cap=tidegate:in-14-0-Midi-Through-Port-0
  expect "the capture port exists" wait_for 10 jack_ready sx $cap
  # Six SysEx messages, each followed by a note-on; the 40000-byte one is
  # larger than a JACK MIDI buffer: 11 events come. Then the events that
  # the coder makes several messages of, an empty SysEx and a note-on: 11
  # more, each one whole message.
  start_bg probe "$probe" -j sx --recv $cap --expect 22 --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  "$tool" sysex-send --to 14:0 --sizes 1024,4104,16384,20000,30720,40000 >"$work/send.out"
  "$tool" params-send --to 14:0
  expect "the probe receives 22 events" wait_for 30 eval '! running probe'
  { awk '$2 == "sysex" && $3 != "size=40000" { print $3 " " $4 } $2 == "note" { printf "note %02x\n", $3 }' \
      "$work/send.out"
    printf '%s\n' "b0 07 24" "b0 27 34" "b1 63 02" "b1 62 23" "b1 06 08" "b1 26 56" \
      "b2 65 00" "b2 64 00" "b2 06 02" "b2 26 00" "note 3c"; } >"$work/want"
  received_from_jack "$work/probe.out" >"$work/got"
  say "sent: $(grep -c sysex "$work/send.out") SysEx of 1024 to 40000 bytes, each with a note-on after it," \
      "then a 14-bit controller, an NRPN, an RPN, an empty SysEx and a note-on"
  expect "every SysEx but the 40000-byte one byte for byte, in order, each with its note; one message per JACK event" \
    diff "$work/want" "$work/got"
  expect "one line for the SysEx too large for JACK" \
    grep -qx 'message of 40000 bytes dropped: in-14-0-Midi-Through-Port-0' "$work/pf.err"
  # The 16384- to 30720-byte messages were larger than the sequencer
  # library's default read buffer: reading and announcements go on.
  start_bg late "$tool" names --client pf_late --port late --caps in
  expect "a port made afterwards reaches JACK" wait_for 20 eval \
    'jack_lsp -s sx | grep -q "^tidegate:in-[0-9]*-0-late$"'
}

sysex_from_a_device_in_pieces_reaches_jack_as_one_event() {
  # Bytes written to the virmidi device come out of its sequencer client as
  # events, a SysEx in pieces of 256 bytes.
  start_jackd dv $period
  start_portferry pf -j dv
  local id cap
  id=$(seq_client_id 'Virtual Raw MIDI 0-0')
  cap=tidegate:in-$id-0-VirMIDI-0-0
  expect "the device's capture port exists" wait_for 10 jack_ready dv $cap
  start_bg probe "$probe" -j dv --recv $cap --expect 2 --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  "$tool" sysex-file --sizes 4104 --go "$work/dump.syx" >"$work/want"
  amidi -p hw:0,0 -s "$work/dump.syx"
  amidi -p hw:0,0 -S 903c64
  expect "the probe receives 2 events" wait_for 30 eval '! running probe'
  echo "note 3c" >>"$work/want"
  received_from_jack "$work/probe.out" >"$work/got"
  expect "a 4104-byte bank dump in one JACK event, then the note" diff "$work/want" "$work/got"
}

sysex_from_jack_reaches_a_sequencer_application_whole() {
  start_jackd sy $period
  start_portferry pf -j sy
  local play=tidegate:out-14-0-Midi-Through-Port-0
  expect "the playback port exists" wait_for 10 jack_ready sy $play
  start_bg rx "$tool" sysex-recv --from 14:0 --count 8 --idle 10 --timeout 60
  expect "the sequencer receiver is ready" wait_for 10 grep -q '^ready ' "$work/rx.out"
  start_bg probe "$probe" -j sy --send $play \
    --at 4:0:sysex:1024 --at 4:10:900064 --at 8:0:sysex:4104 --at 8:10:900164 \
    --at 12:0:sysex:16384 --at 12:10:900264 --at 16:0:sysex:30720 --at 16:10:900364 --timeout 30
  expect "the receiver gets 8 events" wait_for 30 eval '! running rx'
  awk '$1 == "sent" { if ($0 ~ / size=/) { sub(/.* size=/, "size="); sub(/ bytes=.*/, ""); print }
                      else { sub(/.*bytes=/, ""); split($0, b, " "); print "note " b[2] } }' "$work/probe.out" >"$work/want"
  received_from_seq "$work/rx.out" >"$work/got"
  say "largest event a JACK MIDI buffer takes: $(sed -n 's/^ready .*max_event=\([0-9]*\).*/\1/p' "$work/probe.out") bytes"
  expect "SysEx of 1024, 4104, 16384 and 30720 bytes byte for byte, in order, each with its note" \
    diff "$work/want" "$work/got"
}

scenario note_from_a_sequencer_port_reaches_jack
scenario jack_event_reaches_a_sequencer_application
scenario round_trip_lands_two_periods_later_at_the_same_offset
scenario sysex_and_parameter_events_from_a_sequencer_application_reach_jack_whole
scenario sysex_from_a_device_in_pieces_reaches_jack_as_one_event
scenario sysex_from_jack_reaches_a_sequencer_application_whole
finish
