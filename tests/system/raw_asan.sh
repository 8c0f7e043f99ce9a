#!/bin/bash
# The raw backend built with AddressSanitizer, LeakSanitizer and UBSan moves
# MIDI both ways through a loop of two virmidi devices and from a device's
# sequencer side, gives the card's ports up when it is unplugged and opens
# them again when it is bound and, stopped with SIGTERM, ends with status 0
# and without a report: no bad memory access, no undefined behaviour,
# nothing left allocated at exit (the ports that the unplug deleted
# included).
# vm-module: snd-virmidi midi_devs=2 index=0
. "$(dirname "$0")/lib.sh"

out0=tidegate:out-hw-0-0-0-Virtual-Raw-MIDI
in0=tidegate:in-hw-0-0-0-Virtual-Raw-MIDI
in1=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI

midi_both_ways_and_a_clean_exit() {
  expect "an AddressSanitizer build (PF_SANITIZE=address)" test "$sanitize" = address
  expect "portferry carries the sanitizer runtime" grep -q __asan_init "$portferry"
  start_jackd ar 1024
  start_portferry pf -b raw -j ar
  expect "the ports exist" wait_for 60 jack_ready ar $out0 $in0 $in1
  virmidi_loop
  # JACK to device 0, through the loop into device 1, back to JACK: notes
  # under running status, clocks, a SysEx, a program change.
  local args=() k
  for ((k = 4; k < 24; k += 2)); do
    args+=(--at "$k:$((k * 7)):903c64" --at "$k:$((k * 7 + 300)):803c40" --at "$((k + 1)):10:f8")
  done
  args+=(--at 25:5:f07e7f0901f7 --at 26:9:c005)
  start_bg probe "$probe" -j ar --send $out0 --recv $in1 "${args[@]}" --expect $((${#args[@]} / 2)) --timeout 120
  expect "every message comes back" wait_for 120 eval '! running probe'
  expect "the probe ends well" stop_bg probe
  # From the device's sequencer side into JACK.
  start_bg probe2 "$probe" -j ar -c p2 --recv $in0 --expect 1 --timeout 60
  expect "the second probe is connected" wait_for 20 grep -q '^ready ' "$work/probe2.out"
  smf "$work/note.mid" 00903c64
  aplaymidi -p "$(seq_client_id 'Virtual Raw MIDI 0-0'):0" "$work/note.mid"
  expect "the note arrives" wait_for 30 eval '! running probe2'
  # One unplug round: the scan deletes the card's 64 ports, with their
  # rings and handles, and opens them anew once the card is back.
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/unbind
  expect "every port is deleted" \
    wait_for 60 eval '[ "$(grep -c "^scan: deleted port " "$work/pf.err")" = 64 ]'
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/bind
  expect "the ports come back" \
    wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  ends_cleanly pf
}

scenario midi_both_ways_and_a_clean_exit
finish
