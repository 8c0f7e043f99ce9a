#!/bin/bash
# The test guest has what the system tests rely on: the sequencer with Midi
# Through, modules loaded with the group's parameters, a JACK server with
# the dummy driver, and a MIDI card plugged in and out while running.
# vm-module: snd-seq-dummy ports=2
# vm-module: snd-dummy index=0
. "$(dirname "$0")/lib.sh"

midi_through_with_the_requested_ports() {
  expect "client 14 is Midi Through" grep -q '^Client  14 : "Midi Through"' /proc/asound/seq/clients
  expect "ports=2 gives a second port" grep -q '"Midi Through Port-1"' /proc/asound/seq/clients
  expect "card 0 is the dummy card" grep -q '^ 0 \[Dummy' /proc/asound/cards
  expect "the queue timer is the high-resolution one" grep -q 'HR timer' /proc/asound/timers
}

jackd_lists_its_system_ports() {
  start_jackd smoke
  jack_lsp -s smoke >"$work/lsp"
  expect "jack_lsp shows system:capture_1" grep -q '^system:capture_1$' "$work/lsp"
  expect "jack_lsp shows system:playback_1" grep -q '^system:playback_1$' "$work/lsp"
}

midi_card_plugged_in_and_out() {
  vm_modprobe snd-virmidi midi_devs=2 index=1
  expect "card 1 is VirMIDI" grep -q '^ 1 \[VirMIDI' /proc/asound/cards
  expect "raw devices hw:1,0 and hw:1,1" test -c /dev/snd/midiC1D0 -a -c /dev/snd/midiC1D1
  expect "sequencer client of hw:1,1" grep -q '"Virtual Raw MIDI 1-1"' /proc/asound/seq/clients
  local dev
  dev=$(basename "$(readlink /sys/class/sound/card1/device)")
  echo "$dev" >/sys/bus/platform/drivers/snd_virmidi/unbind
  expect "unbind removes the card" wait_for 5 eval '! grep -q "Virtual Raw MIDI 1-0" /proc/asound/seq/clients'
  echo "$dev" >/sys/bus/platform/drivers/snd_virmidi/bind
  expect "bind brings it back" wait_for 5 grep -q '"Virtual Raw MIDI 1-0"' /proc/asound/seq/clients
}

scenario midi_through_with_the_requested_ports
scenario jackd_lists_its_system_ports
scenario midi_card_plugged_in_and_out
finish
