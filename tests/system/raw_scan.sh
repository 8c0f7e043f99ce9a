#!/bin/bash
# The raw-MIDI backend's JACK ports follow the sound cards on the real
# kernel: nothing without a card, every substream of a card plugged in while
# running within about one scan, no messages from scans of an unchanged
# system, at most 63 ports of a direction in service (and no other listed),
# a busy substream reported once, ports kept while JACK freewheels, an
# exit with all of a big card's ports, and a card that -x leaves free for
# other applications.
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

# What JACK lists of four virmidi devices: every substream but the 64th of
# each direction, hw:0,3,15, which finds the 63 places in service taken.
listed_ports() { virmidi_ports 4 | grep -v -- '-hw-0-3-15-'; }
no_place="^scan: can't open port hw:0,3,15 \(in\|out\)-hw-0-3-15-Virtual-Raw-MIDI: 63 \(in\|out\) ports in service already$"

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

# Unloads snd-virmidi if it is loaded: its card goes once nothing holds it
# open (the scenario before may have just ended its processes).
no_virmidi() { ! grep -q '^snd_virmidi ' /proc/modules || rmmod snd_virmidi 2>/dev/null; }

card_plugged_in_gets_every_port_within_a_scan() {
  expect "no sound card is left" wait_for 10 no_virmidi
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
  expect "all 126 ports in service opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 126 ]'
  expect "one JACK port per substream and direction but the 64th" \
    test "$(tidegate_ports plug | sort)" = "$(listed_ports)"
  expect "each added once" test "$(grep -c '^scan: added port ' "$work/pf.err")" = 128
  # A scan that meets the card while the kernel is still registering its
  # devices may have a query fail; the next scan finds them.
  grep '() failed$' "$work/pf.err" | sed 's/^/  while plugging in: /' || true
  expect "no other message" only_added_and_opened "() failed$\|$no_place"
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
  expect "and change no port" test "$(tidegate_ports plug | sort)" = "$(listed_ports)"
}

# A note sent to JACK port $2 of server $1 by a probe named $3.
send_note() {
  "$probe" -j "$1" -c "$3" --send "$2" --at "2:0:$4" --cycles 12 --timeout 20 >"$work/$3.out" 2>&1
}

# Four virmidi devices have 64 substreams per direction, one more than the
# 63 that each direction serves. The 64th of each (hw:0,3,15: ports go into
# service in the order of their ids) is not opened nor listed, with one line
# each; every port that JACK lists carries MIDI, both ways.
sixty_fourth_port_is_not_listed_and_every_listed_port_carries_midi() {
  # The card of the last scenario is still there.
  expect "card 0 has hw:0,3" test -c /dev/snd/midiC0D3
  start_jackd cap
  start_portferry pf -b raw -j cap
  expect "126 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 126 ]'
  local d outs=() ins=() p clients=()
  expect "JACK lists every substream but the two 64th" test "$(tidegate_ports cap | sort)" = "$(listed_ports)"
  for p in $(tidegate_ports cap); do
    case $p in tidegate:out-*) outs+=(--send "$p") ;; *) ins+=(--recv "$p") ;; esac
  done
  # JACK to ALSA: one note into every listed out port; each device's
  # sequencer port passes on what each of its substreams got.
  for ((d = 0; d < 4; d++)); do clients+=("$(seq_client_id "Virtual Raw MIDI 0-$d"):0"); done
  start_bg dump aseqdump -p "$(IFS=,; echo "${clients[*]}")"
  expect "aseqdump listens to the four devices" wait_for 10 eval \
    "[ \"\$(grep -c 'Connecting To: .*$(seq_client_id aseqdump):0' /proc/asound/seq/clients)\" = 4 ]"
  "$probe" -j cap -c tx "${outs[@]}" --at 2:0:903c64 --cycles 30 --timeout 30 >"$work/tx.out"
  sleep 1
  local counts
  counts=$(for c in "${clients[@]}"; do grep -c "^ *$c .*Note on" "$work/dump.out" || true; done | tr '\n' ' ')
  say "note-ons per device: $counts"
  expect "16, 16, 16 and 15 notes: one from every listed out port" test "$counts" = "16 16 16 15 "
  # ALSA to JACK: one note into each device reaches all its inputs.
  start_bg rx "$probe" -j cap -c rx "${ins[@]}" --timeout 60
  expect "the receiver is connected" wait_for 30 grep -q '^ready ' "$work/rx.out"
  smf "$work/note.mid" 00903e64
  for c in "${clients[@]}"; do aplaymidi -p "$c" "$work/note.mid"; done
  expect "63 notes: one from every listed in port" wait_for 10 eval '[ "$(grep -c "^recv .*bytes=90 3e 64" "$work/rx.out")" = 63 ]'
  sleep 4.5
  expect "and no more" test "$(grep -c '^recv ' "$work/rx.out")" = 63
  expect "one line for each 64th port, none for its retries" test "$(grep -c "^scan: can't open port " "$work/pf.err")" = 2
  expect "no other message" only_added_and_opened "$no_place"
}

# The card of the scenarios before: 126 JACK ports (all its substreams but
# the two 64th), with traffic through a loop of two of its devices. After
# SIGTERM the program ends with status 0, within a second, and leaves no
# port and no metadata behind. The client's close removes the ports at
# once: in an emulated guest that took 0.2 to 0.3 s (most of it the
# removal of each port's two properties), where unregistering them one by
# one took some 3.4 s.
sigterm_with_126_ports_under_traffic_ends_soon_and_leaves_nothing_behind() {
  local status=0 metadata
  expect "card 0 has hw:0,3" test -c /dev/snd/midiC0D3
  start_jackd ex
  metadata=$(jack_metadata ex | wc -l)
  start_portferry pf -b raw -j ex
  expect "all 126 ports in service opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 126 ]'
  virmidi_loop
  start_bg loop "$probe" -j ex -c loop --send tidegate:out-hw-0-0-0-Virtual-Raw-MIDI \
    --recv tidegate:in-hw-0-1-0-Virtual-Raw-MIDI --every 1:10:903c64 --timeout 900
  expect "traffic flows through the loop" wait_for 20 grep -q '^recv ' "$work/loop.out"
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  expect "ended within 1 s" num_le "$exit_ms" 1000
  expect "no JACK port of portferry is left" test -z "$(tidegate_ports ex)"
  expect "no metadata of its ports is left" test "$(jack_metadata ex | wc -l)" = "$metadata"
  expect "every port's deletion is reported" test "$(grep -c '^scan: deleted port ' "$work/pf.err")" = 126
}

freewheel_stops_and_starts_the_backend_keeping_every_port() {
  start_jackd fw
  start_portferry pf -b raw -j fw
  expect "all 126 ports in service opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 126 ]'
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
  expect "the same JACK ports" test "$(tidegate_ports fw | sort)" = "$(listed_ports)"
  start_bg dump aseqdump -p "Virtual Raw MIDI 0-0"
  expect "aseqdump listens to device 0" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 0-0' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  send_note fw tidegate:out-hw-0-0-0-Virtual-Raw-MIDI p0 903c64
  expect "data flows again through the same port" wait_for 10 grep -q 'Note on .* note 60, velocity 100' "$work/dump.out"
}

# A substream that another application holds (amidi) is retried at every
# scan, and reported once with the reason, with no line of the ALSA library,
# and once more when it opens after the other application let it go. One
# virmidi device, so that no port waits for a place in service.
busy_substream_is_reported_once_and_again_when_it_opens() {
  local port=hw:0,0,0 name=in-hw-0-0-0-Virtual-Raw-MIDI
  expect "no sound card is left" wait_for 10 no_virmidi
  vm_modprobe snd-virmidi midi_devs=1 index=0
  expect "card 0 has hw:0,0 alone" eval 'test -c /dev/snd/midiC0D0 && test ! -e /dev/snd/midiC0D1'
  start_bg holder amidi -p "$port" -d -t 60
  expect "amidi holds the input substream" wait_for 10 eval "fuser /dev/snd/midiC0D0 >/dev/null 2>&1"
  start_jackd busy
  start_portferry pf -b raw -j busy
  expect "31 ports opened" wait_for 30 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 31 ]'
  # Four more scans while amidi holds it.
  sleep 8.5
  grep -v '^scan: \(added\|opened\) port ' "$work/pf.err" | sed 's/^/  /' || true
  expect "one line, with the reason" \
    test "$(grep -c "^scan: can't open port $port $name: Device or resource busy$" "$work/pf.err")" = 1
  expect "no line of the ALSA library" eval "! grep -q '^ALSA lib' '$work/pf.err'"
  stop_bg holder || true
  expect "opened once amidi let it go" wait_for 5 grep -q "^scan: opened port $port $name$" "$work/pf.err"
  expect "no other message" only_added_and_opened "^scan: can't open port $port $name: Device or resource busy$"
}

# Two virmidi cards and -x 'hw-1-': card 1 gets no JACK port and no line,
# also when it is plugged in again while portferry runs, and is never
# opened: amidi opens its substream and uses it meanwhile. Card 0 passes
# MIDI both ways.
excluded_card_stays_free_for_other_applications() {
  # The loop of an earlier scenario holds the card's module.
  aconnect -x
  expect "no sound card is left" wait_for 10 no_virmidi
  vm_modprobe snd-virmidi index=0,1 enable=1,1 midi_devs=1,1
  expect "cards 0 and 1 are there" eval 'test -c /dev/snd/midiC0D0 && test -c /dev/snd/midiC1D0'
  start_jackd ex1
  start_portferry pf -b raw -j ex1 -x 'hw-1-'
  expect "card 0's 32 ports opened" wait_for 30 eval '[ "$(grep -c "^scan: opened port hw:0," "$work/pf.err")" = 32 ]'
  local dev
  dev=$(basename "$(readlink /sys/class/sound/card1/device)")
  echo "$dev" >/sys/bus/platform/drivers/snd_virmidi/unbind
  echo "$dev" >/sys/bus/platform/drivers/snd_virmidi/bind
  expect "card 1 is plugged in again" wait_for 10 test -c /dev/snd/midiC1D0
  # Two scans after it came.
  sleep 4.5
  expect "no JACK port of card 1" eval '! tidegate_ports ex1 | grep -q -- "-hw-1-"'
  expect "no line about card 1" eval "! grep -q 'hw:1,' '$work/pf.err'"
  expect "portferry holds nothing of card 1" eval "! fuser /dev/snd/midiC1D0 >/dev/null 2>&1"
  # amidi uses card 1 while portferry runs: bytes written to hw:1,0,0 come
  # out of its sequencer client.
  start_bg dump1 aseqdump -p 'Virtual Raw MIDI 1-0'
  expect "aseqdump listens to card 1" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 1-0' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  expect "amidi opens card 1 and sends" amidi -p hw:1,0,0 -S '90 3d 64'
  expect "card 1 passes amidi's note" wait_for 10 grep -q 'Note on .* note 61, velocity 100' "$work/dump1.out"
  stop_bg dump1
  # Card 0 both ways through its JACK ports.
  start_bg dump0 aseqdump -p 'Virtual Raw MIDI 0-0'
  expect "aseqdump listens to card 0" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 0-0' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  send_note ex1 tidegate:out-hw-0-0-0-Virtual-Raw-MIDI p0 903c64
  expect "JACK to card 0" wait_for 10 grep -q 'Note on .* note 60, velocity 100' "$work/dump0.out"
  stop_bg dump0
  start_bg rx "$probe" -j ex1 -c rx --recv tidegate:in-hw-0-0-0-Virtual-Raw-MIDI --timeout 60
  expect "the receiver is connected" wait_for 30 grep -q '^ready ' "$work/rx.out"
  smf "$work/note.mid" 00903e64
  aplaymidi -p 'Virtual Raw MIDI 0-0' "$work/note.mid"
  expect "card 0 to JACK" wait_for 10 grep -q '^recv .*bytes=90 3e 64' "$work/rx.out"
}

scenario no_card_gives_no_port_and_no_message no_card_gives_no_port_and_no_message
scenario busy_substream_is_reported_once_and_again_when_it_opens busy_substream_is_reported_once_and_again_when_it_opens
scenario card_plugged_in_gets_every_port_within_a_scan card_plugged_in_gets_every_port_within_a_scan
scenario sixty_fourth_port_is_not_listed_and_every_listed_port_carries_midi sixty_fourth_port_is_not_listed_and_every_listed_port_carries_midi
scenario freewheel_stops_and_starts_the_backend_keeping_every_port freewheel_stops_and_starts_the_backend_keeping_every_port
scenario sigterm_with_126_ports_under_traffic_ends_soon_and_leaves_nothing_behind sigterm_with_126_ports_under_traffic_ends_soon_and_leaves_nothing_behind
scenario excluded_card_stays_free_for_other_applications excluded_card_stays_free_for_other_applications
finish
