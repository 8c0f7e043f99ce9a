#!/bin/bash
# The raw-MIDI backend's JACK ports follow the sound cards on the real
# kernel: nothing without a card, every substream of a card plugged in while
# running within about one scan, no messages from scans of an unchanged
# system, at most 63 ports of a direction in service, ports kept while
# JACK freewheels, and an exit with all of a big card's ports.
# No vm-module line: the group starts without any sound card.
. "$(dirname "$0")/lib.sh"

tidegate_ports() { jack_lsp -s "$1" 2>/dev/null | grep '^tidegate:' || true; }
port_count() { tidegate_ports "$1" | wc -l; }

# The ports that snd-virmidi midi_devs=$1 on card 0 gives: 16 substreams per
# device and direction, named after the device, as the subdevices have no
# names of their own.
virmidi_ports() {
  local d s dir
  for ((d = 0; d < $1; d++)); do
    for ((s = 0; s < 16; s++)); do
      for dir in in out; do
        echo "tidegate:$dir-hw-0-$d-$s-Virtual-Raw-MIDI"
      done
    done
  done | sort
}

# Standard error holds nothing but added and opened ports and the lines
# that match $1; prints the rest.
only_added_and_opened() {
  ! grep -v '^scan: \(added\|opened\) port ' "$work/pf.err" | grep -v -e "${1:-^$}"
}

no_card_gives_no_port_and_no_message() {
  expect "no sound card in the guest" grep -q 'no soundcards' /proc/asound/cards
  start_jackd none
  start_portferry pf -b raw -j none
  # Absence can only be watched for a while: the first scan runs at start,
  # the next ones 2 and 4 seconds later.
  sleep 5
  expect "still running" running pf
  expect "no JACK port" test "$(port_count none)" = 0
  expect "nothing on standard error" test ! -s "$work/pf.err"
}

card_plugged_in_gets_every_port_within_a_scan() {
  start_jackd plug
  start_portferry pf -b raw -j plug
  vm_modprobe snd-virmidi midi_devs=4 index=0
  local plugged=$SECONDS
  expect "card 0 is VirMIDI" grep -q '^ 0 \[VirMIDI' /proc/asound/cards
  # The next scan is at most 2 seconds away; under emulation the scan of
  # 128 substreams itself takes a few more.
  expect "the first port is added within about one scan" \
    wait_for 6 grep -q '^scan: added port hw:0,0,0 in-hw-0-0-0-Virtual-Raw-MIDI$' "$work/pf.err"
  say "first port added $((SECONDS - plugged)) s after the card"
  expect "all 128 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  expect "one JACK port per substream and direction" \
    test "$(tidegate_ports plug | sort)" = "$(virmidi_ports 4)"
  expect "each added once, nothing failed to open" test "$(grep -c '^scan: added port ' "$work/pf.err")" = 128
  # A scan that meets the card while the kernel is still registering its
  # devices may have a query fail; the next scan finds them.
  grep '() failed$' "$work/pf.err" | sed 's/^/  while plugging in: /' || true
  expect "no other message" only_added_and_opened '() failed$'
  { jack_lsp -s plug -p -t tidegate:in-hw-0-2-7-Virtual-Raw-MIDI
    jack_lsp -s plug -p -t tidegate:out-hw-0-2-7-Virtual-Raw-MIDI; } >"$work/props"
  expect "in- is a physical terminal MIDI output, out- an input" \
    test "$(tr -d '\t' <"$work/props")" = "$(printf '%s\n' \
      tidegate:in-hw-0-2-7-Virtual-Raw-MIDI 'properties: output,physical,terminal,' '8 bit raw midi' \
      tidegate:out-hw-0-2-7-Virtual-Raw-MIDI 'properties: input,physical,terminal,' '8 bit raw midi')"
  # Two more scans of the unchanged system add, open and print nothing.
  local lines
  lines=$(wc -l <"$work/pf.err")
  sleep 4.5
  expect "later scans print nothing" test "$(wc -l <"$work/pf.err")" = "$lines"
  expect "and change no port" test "$(tidegate_ports plug | sort)" = "$(virmidi_ports 4)"
}

# A note sent to JACK port $2 of server $1 by a probe named $3.
send_note() {
  "$probe" -j "$1" -c "$3" --send "$2" --at "2:0:$4" --cycles 12 --timeout 20 >"$work/$3.out" 2>&1
}

sixty_fourth_port_waits_for_a_place_in_service() {
  # The card of the last scenario is still there: 64 output substreams.
  expect "card 0 has hw:0,3" test -c /dev/snd/midiC0D3
  start_jackd cap
  start_portferry pf -b raw -j cap
  expect "all 128 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  # Ports go into service in the order they were opened, which is the
  # order of their ids: hw:0,3,15 is the 64th output and has no place.
  start_bg dump aseqdump -p "Virtual Raw MIDI 0-3"
  expect "aseqdump listens to device 3" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 0-3' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  send_note cap tidegate:out-hw-0-3-14-Virtual-Raw-MIDI p14 903e64
  expect "the 63rd output reaches the device" wait_for 10 grep -q 'Note on .* note 62, velocity 100' "$work/dump.out"
  send_note cap tidegate:out-hw-0-3-15-Virtual-Raw-MIDI p15 903f64
  # What the 64th port got would have come out as soon as the 63rd's did.
  sleep 2
  expect "the 64th output stays silent" eval "! grep -q 'note 63' '$work/dump.out'"
  # The first scan runs while portferry is still activating its JACK
  # client; when no cycle has taken the first 63 ports of a direction off
  # the hand-over ring yet, the 64th finds it full, fails before its device
  # is opened, and is opened at the next scan.
  grep "^scan: can't open port " "$work/pf.err" | sed 's/^/  at start: /' || true
  expect "no message but the 64th port's retry" \
    only_added_and_opened "^scan: can't open port hw:0,3,15 \(in\|out\)-hw-0-3-15-Virtual-Raw-MIDI$"
}

# The card of the scenarios before: 128 JACK ports, with traffic through a
# loop of two of its devices. After SIGTERM the program ends with status 0
# and leaves no port and no metadata behind. The client's close removes the
# ports at once: in an emulated guest that took about 1 s, where
# unregistering them one by one took some 3.4 s.
sigterm_with_128_ports_under_traffic_ends_soon_and_leaves_nothing_behind() {
  local status=0 metadata
  expect "card 0 has hw:0,3" test -c /dev/snd/midiC0D3
  start_jackd ex
  metadata=$(jack_metadata ex | wc -l)
  start_portferry pf -b raw -j ex
  expect "all 128 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  virmidi_loop
  start_bg loop "$probe" -j ex -c loop --send tidegate:out-hw-0-0-0-Virtual-Raw-MIDI \
    --recv tidegate:in-hw-0-1-0-Virtual-Raw-MIDI --every 1:10:903c64 --timeout 900
  expect "traffic flows through the loop" wait_for 20 grep -q '^recv ' "$work/loop.out"
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  expect "ended within 2 s" num_le "$exit_ms" 2000
  expect "no JACK port of portferry is left" test -z "$(tidegate_ports ex)"
  expect "no metadata of its ports is left" test "$(jack_metadata ex | wc -l)" = "$metadata"
  expect "every port's deletion is reported" test "$(grep -c '^scan: deleted port ' "$work/pf.err")" = 128
}

freewheel_stops_and_starts_the_backend_keeping_every_port() {
  start_jackd fw
  start_portferry pf -b raw -j fw
  expect "all 128 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  local pid=${bg_pid[pf]} running lines
  threads() { ls "/proc/$pid/task" | wc -l; }
  running=$(threads)
  lines=$(wc -l <"$work/pf.err")
  JACK_DEFAULT_SERVER=fw jack_freewheel y >/dev/null 2>&1
  expect "the scan thread and both MIDI threads end" wait_for 10 eval '[ "$(threads)" = $((running - 3)) ]'
  JACK_DEFAULT_SERVER=fw jack_freewheel n >/dev/null 2>&1
  expect "and run again afterwards" wait_for 10 eval '[ "$(threads)" = "$running" ]'
  # The new scan thread scans at once; give it that scan and the next.
  sleep 3
  expect "no port added, opened or deleted" test "$(wc -l <"$work/pf.err")" = "$lines"
  expect "the same JACK ports" test "$(tidegate_ports fw | sort)" = "$(virmidi_ports 4)"
  start_bg dump aseqdump -p "Virtual Raw MIDI 0-0"
  expect "aseqdump listens to device 0" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 0-0' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  send_note fw tidegate:out-hw-0-0-0-Virtual-Raw-MIDI p0 903c64
  expect "data flows again through the same port" wait_for 10 grep -q 'Note on .* note 60, velocity 100' "$work/dump.out"
}

scenario no_card_gives_no_port_and_no_message no_card_gives_no_port_and_no_message
scenario card_plugged_in_gets_every_port_within_a_scan card_plugged_in_gets_every_port_within_a_scan
scenario sixty_fourth_port_waits_for_a_place_in_service sixty_fourth_port_waits_for_a_place_in_service
scenario freewheel_stops_and_starts_the_backend_keeping_every_port freewheel_stops_and_starts_the_backend_keeping_every_port
scenario sigterm_with_128_ports_under_traffic_ends_soon_and_leaves_nothing_behind sigterm_with_128_ports_under_traffic_ends_soon_and_leaves_nothing_behind
finish
