#!/bin/bash
# Bank dumps through the raw-MIDI backend on the real kernel: system
# exclusive messages of 1 KB to 30 KB go from a JACK client through one
# virmidi device, the sequencer and a second virmidi device back to JACK,
# each byte for byte as one event and followed by its note-on; one longer
# than a JACK event can hold is dropped whole, with one line, and the
# note-on after it still arrives.
# vm-module: snd-virmidi midi_devs=2 index=0
. "$(dirname "$0")/lib.sh"

period=1024
out0=tidegate:out-hw-0-0-0-Virtual-Raw-MIDI
in1=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI

# The kernel turns the bytes written to a virmidi device into sequencer
# events of at most 256 bytes each (seen with aseqdump on that side; a slow
# subscriber there holds the whole path back, so none listens here), and the
# virmidi device on the other side writes them to its input substreams as one
# byte stream again, as fast as they come: with the kernel's default input
# buffer of 4 KB, the 16 KB dump was lost here and the 30 KB one came out with
# a hole. The JACK events are far apart (30 cycles, about 640 ms), so the
# program's threads and the kernel have long finished one dump before the
# next begins. The 40000-byte message goes out as two JACK events, its head
# (0xF0 and 19999 data bytes) and its tail (19999 data bytes and 0xF7), so
# that it is one message on the wire that no JACK event could carry.
bulk_dumps_go_round_the_loop_whole_and_too_long_one_is_dropped() {
  start_jackd loop $period
  start_portferry pf -b raw -j loop
  expect "the ports exist" wait_for 60 jack_ready loop $out0 $in1
  virmidi_loop
  local -a sends=(
    --sysex 2:0:1024 --at 2:600:903c64
    --sysex 32:0:4104 --at 32:600:903d64
    --sysex 62:0:16384 --at 62:600:903e64
    --sysex 92:0:30720 --at 92:600:903f64
    --sysex 122:0:20001:head --sysex 123:0:20001:tail --at 124:0:904064
  )
  start_bg probe "$probe" -j loop --send $out0 --recv $in1 "${sends[@]}" --expect 9 --timeout 120
  expect "every message comes back" wait_for 120 eval '! running probe'
  expect "the probe ends well" stop_bg probe
  # Each event as "[size=N digest=D ]bytes=...", without its frames.
  grep "^sent " "$work/probe.out" | grep -v " size=20000 " \
    | sed 's/.* offset=[0-9]* //' >"$work/sent"
  sed -n 's/^recv .* offset=[0-9]* //p' "$work/probe.out" >"$work/recv"
  say "came back:"; cut -c1-60 "$work/recv" | sed 's/^/    /'
  expect "9 sent, the halves of the long one aside" test "$(wc -l <"$work/sent")" = 9
  expect "each dump byte for byte, then its note-on, in order; of the long one only its note-on" \
    test "$(cat "$work/sent")" = "$(cat "$work/recv")"
  expect "one line for the dropped message" wait_for 10 grep -qx \
    "midi_in: port ${in1#tidegate:}: dropped 1 system exclusive message(s) too large for one JACK event" "$work/pf.err"
}

scenario bulk_dumps_go_round_the_loop_whole_and_too_long_one_is_dropped
finish
