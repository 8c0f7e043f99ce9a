#!/bin/bash
# The sequencer backend built with AddressSanitizer, LeakSanitizer and UBSan
# moves MIDI both ways on the real kernel and, stopped with SIGTERM, ends
# with status 0 and without a report: no bad memory access, no undefined
# behaviour, nothing left allocated at exit.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"

export JACK_DEFAULT_SERVER=as

midi_both_ways_and_a_clean_exit() {
  expect "an AddressSanitizer build (PF_SANITIZE=address)" test "$sanitize" = address
  expect "portferry carries the sanitizer runtime" grep -q __asan_init "$portferry"
  start_jackd as 1024
  start_portferry pf -j as
  expect "the ports exist" wait_for 20 \
    jack_ready as tidegate:in-14-0-Midi-Through-Port-0 tidegate:out-14-0-Midi-Through-Port-0
  # JACK to the sequencer and back through Midi Through.
  jack_midi_latency_test -s 100 -t 20 tidegate:out-14-0-Midi-Through-Port-0 \
    tidegate:in-14-0-Midi-Through-Port-0 >"$work/latency.out" 2>&1
  expect "all 100 messages came back" grep -Eq '^ *Messages received: *100$' "$work/latency.out"
  # A sequencer application to JACK, a SysEx among the notes.
  start_bg dump jack_midi_dump dump
  expect "the capture port feeds jack_midi_dump" wait_for 20 \
    jack_connected as tidegate:in-14-0-Midi-Through-Port-0 dump:input
  smf "$work/notes.mid" 00903c64 00f0057e7f0901f7 10803c40
  aplaymidi -p 14:0 "$work/notes.mid"
  expect "jack_midi_dump sees the note off" wait_for 20 grep -q '80 3c 40' "$work/dump.out"
  ends_cleanly pf
}

scenario midi_both_ways_and_a_clean_exit
finish
