#!/bin/bash
# The RealtimeSanitizer build of portferry -b raw moves MIDI both ways on the
# real kernel, through a loop of two virmidi devices and from a device's
# sequencer side, without a report: nothing on the JACK process thread
# allocates, locks, waits or makes an unplanned system call.
# vm-module: snd-virmidi midi_devs=2 index=0
. "$(dirname "$0")/lib.sh"

period=1024
out0=tidegate:out-hw-0-0-0-Virtual-Raw-MIDI
in0=tidegate:in-hw-0-0-0-Virtual-Raw-MIDI
in1=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI

midi_both_ways_without_a_report() {
  expect "portferry is the RealtimeSanitizer build" test "$sanitize" = realtime
  start_jackd rt $period
  start_portferry pf -b raw -j rt
  expect "the ports exist" wait_for 60 jack_ready rt $out0 $in0 $in1
  virmidi_loop
  local args=() k
  for ((k = 4; k < 40; k += 2)); do
    args+=(--at "$k:$((k * 7)):903c64" --at "$k:$((k * 7 + 300)):803c40" --at "$((k + 1)):10:f8")
  done
  args+=(--at 41:5:f07e7f0901f7 --at 42:9:c005 --at 42:600:b00764)
  start_bg probe "$probe" -j rt --send $out0 --recv $in1 "${args[@]}" --expect $((${#args[@]} / 2)) --timeout 120
  expect "every message comes back" wait_for 120 eval '! running probe'
  expect "the probe ends well" stop_bg probe
  expect "as many received as sent" \
    test "$(grep -c '^recv ' "$work/probe.out")" = "$(grep -c '^sent ' "$work/probe.out")"
  # From the device's sequencer side into JACK (the capture direction alone).
  start_bg probe2 "$probe" -j rt -c p2 --recv $in0 --expect 1 --timeout 60
  expect "the second probe is connected" wait_for 20 grep -q '^ready ' "$work/probe2.out"
  smf "$work/note.mid" 00903c64
  aplaymidi -p "$(seq_client_id 'Virtual Raw MIDI 0-0'):0" "$work/note.mid"
  expect "the note arrives" wait_for 30 eval '! running probe2'
  expect "no RealtimeSanitizer report" no_report
  expect "still running" running pf
}

scenario midi_both_ways_without_a_report midi_both_ways_without_a_report
finish
