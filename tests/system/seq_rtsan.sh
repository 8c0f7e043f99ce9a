#!/bin/bash
# The sequencer backend built with RealtimeSanitizer exchanges MIDI both
# ways on the real kernel without a report from the sanitizer: nothing on
# the JACK process thread allocates, locks, waits or makes an unmarked
# system call.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"

export JACK_DEFAULT_SERVER=rs

midi_both_ways_without_a_sanitizer_report() {
  expect "a RealtimeSanitizer build (PF_SANITIZE=realtime)" test "$sanitize" = realtime
  expect "portferry carries the sanitizer runtime" grep -q __rtsan_realtime_enter "$portferry"
  start_jackd rs 1024
  start_portferry pf -j rs
  expect "the ports exist" wait_for 10 \
    jack_ready rs tidegate:in-14-0-Midi-Through-Port-0 tidegate:out-14-0-Midi-Through-Port-0
  # JACK to the sequencer and back: Midi Through sends every event from
  # the playback port straight back to the capture port.
  jack_midi_latency_test -s 200 -t 20 tidegate:out-14-0-Midi-Through-Port-0 \
    tidegate:in-14-0-Midi-Through-Port-0 >"$work/latency.out" 2>&1
  sed -n '/Plot:/q; /[0-9]/s/^/  /p' "$work/latency.out"
  expect "all 200 messages came back" grep -Eq '^ *Messages received: *200$' "$work/latency.out"
  # A sequencer application to JACK: what aplaymidi sends to 14:0.
  start_bg dump jack_midi_dump dump
  expect "the capture port feeds jack_midi_dump" wait_for 20 \
    jack_connected rs tidegate:in-14-0-Midi-Through-Port-0 dump:input
  smf "$work/note.mid" 00903c64 10803c40
  aplaymidi -p 14:0 "$work/note.mid"
  expect "jack_midi_dump sees the note off" wait_for 20 grep -q '80 3c 40' "$work/dump.out"
  ends_cleanly pf
}

scenario midi_both_ways_without_a_sanitizer_report
finish
