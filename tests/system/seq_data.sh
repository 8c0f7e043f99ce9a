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

jack_event_reaches_a_sequencer_application() {
  start_jackd out $period
  start_portferry pf -j out
  expect "the playback port exists" wait_for 10 jack_ready out tidegate:out-14-0-Midi-Through-Port-0
  start_bg dump aseqdump -p 14:0
  expect "aseqdump listens" wait_for 10 grep -q 'Waiting for data' "$work/dump.out"
  start_bg probe "$probe" -j out --send tidegate:out-14-0-Midi-Through-Port-0 \
    --at 2:100:903c64 --at 3:200:803c40 --timeout 30
  expect "aseqdump sees the note on" wait_for 20 grep -Eq '^ *14:0 +Note on +0, note 60, velocity 100$' "$work/dump.out"
  expect "then the note off" wait_for 20 grep -Eq '^ *14:0 +Note off +0, note 60, velocity 64$' "$work/dump.out"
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
