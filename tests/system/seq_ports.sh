#!/bin/bash
# The sequencer backend's JACK ports follow the sequencer's ports on the
# real kernel: existing ports at start, clients that come and go, a second
# instance, ports that appeared while JACK freewheeled, an exit with
# hundreds of ports, the user's patterns and -H, and -w through restarts of
# the server.
# vm-module: snd-seq-dummy ports=3
. "$(dirname "$0")/lib.sh"

jack_ports() { jack_lsp -s "$1" 2>/dev/null; }
has_jack_port() { jack_ports "$1" | grep -qx "$2"; }
lacks_jack_port() { ! has_jack_port "$@"; }

# The sequencer client $1 receives the system's port announcements.
connected_from_announce() { seq_client "$1" | grep -Eq '^    Connected From: (.*, )?0:1(,|$)'; }

existing_ports_get_jack_port_pairs() {
  start_jackd ex
  start_portferry pf -j ex
  local want n
  want=$(for n in 0 1 2; do
           echo "tidegate:in-14-$n-Midi-Through-Port-$n"
           echo "tidegate:out-14-$n-Midi-Through-Port-$n"
         done | sort)
  expect "the six Midi Through ports" wait_for 10 eval '[ "$(jack_ports ex | grep ^tidegate: | sort)" = "$want" ]'
  # jack_lsp keeps the ports that match all its filter words: one at a time.
  { jack_lsp -s ex -p -t tidegate:in-14-0-Midi-Through-Port-0
    jack_lsp -s ex -p -t tidegate:out-14-0-Midi-Through-Port-0; } >"$work/props"
  expect "in- is a physical terminal MIDI output, out- an input" \
    test "$(tr -d '\t' <"$work/props")" = "$(printf '%s\n' \
      tidegate:in-14-0-Midi-Through-Port-0 'properties: output,physical,terminal,' '8 bit raw midi' \
      tidegate:out-14-0-Midi-Through-Port-0 'properties: input,physical,terminal,' '8 bit raw midi')"
  local id
  id=$(seq_client_id jack_midi)
  expect "14:0 sends to the own port with real-time stamps" \
    eval "seq_client 'Midi Through' | grep -Eq '^    Connecting To: (.*, )?$id:0\\[r:[0-9]+\\]'"
  expect "the own port sends to 14:0" \
    eval "seq_client jack_midi | grep -Eq '^    Connecting To: (.*, )?14:0(,|$)'"
  expect "port created for each" test "$(grep -c '^port created: ' "$work/pf.err")" = 6
}

late_clients_get_ports_and_lose_them() {
  start_jackd lt
  start_portferry pf -j lt
  expect "Midi Through is mirrored" wait_for 10 has_jack_port lt tidegate:in-14-0-Midi-Through-Port-0
  # aseqdump's port can only be written to: one JACK input port.
  start_bg dump aseqdump
  expect "aseqdump's client appears" wait_for 10 seq_has_client aseqdump
  local id
  id=$(seq_client_id aseqdump)
  expect "out-$id-0-aseqdump appears" wait_for 10 has_jack_port lt "tidegate:out-$id-0-aseqdump"
  expect "no capture port for it" lacks_jack_port lt "tidegate:in-$id-0-aseqdump"
  stop_bg dump INT || true
  expect "out-$id-0-aseqdump goes with it" wait_for 10 lacks_jack_port lt "tidegate:out-$id-0-aseqdump"
  expect "its creation and deletion are reported" \
    test "$(grep -- "-$id-0-aseqdump$" "$work/pf.err")" = "$(printf 'port created: out-%s-0-aseqdump\nport deleted: out-%s-0-aseqdump' "$id" "$id")"
  # A card plugged in while running: its kernel client's port goes both ways.
  vm_modprobe snd-virmidi midi_devs=1 index=0
  expect "the card's sequencer client appears" wait_for 10 seq_has_client "Virtual Raw MIDI 0-0"
  id=$(seq_client_id "Virtual Raw MIDI 0-0")
  expect "in- and out-$id-0-VirMIDI-0-0 appear" wait_for 10 eval \
    "has_jack_port lt tidegate:in-$id-0-VirMIDI-0-0 && has_jack_port lt tidegate:out-$id-0-VirMIDI-0-0"
  local dev
  dev=$(basename "$(readlink /sys/class/sound/card0/device)")
  echo "$dev" >/sys/bus/platform/drivers/snd_virmidi/unbind
  expect "both go when the card is unplugged" wait_for 10 eval \
    "lacks_jack_port lt tidegate:in-$id-0-VirMIDI-0-0 && lacks_jack_port lt tidegate:out-$id-0-VirMIDI-0-0"
  expect "Midi Through stays" has_jack_port lt tidegate:out-14-0-Midi-Through-Port-0
}

second_instance_mirrors_nothing_of_the_first() {
  start_jackd two
  start_portferry first -j two
  expect "first client appears" wait_for 10 seq_has_client jack_midi
  start_portferry second -j two -n second -s jack_midi_2
  expect "second client appears" wait_for 10 seq_has_client jack_midi_2
  local a b d
  a=$(seq_client_id jack_midi)
  b=$(seq_client_id jack_midi_2)
  # A client started after both is mirrored by both; by then each has also
  # read the announcement of the other's port.
  start_bg dump aseqdump
  expect "aseqdump's client appears" wait_for 10 seq_has_client aseqdump
  d=$(seq_client_id aseqdump)
  expect "both mirror aseqdump" wait_for 10 eval \
    "has_jack_port two tidegate:out-$d-0-aseqdump && has_jack_port two second:out-$d-0-aseqdump"
  expect "no port of client $a or $b on either" eval \
    "! jack_ports two | grep -E -- '^(tidegate|second):(in|out)-($a|$b)-'"
  expect "second mirrors Midi Through" has_jack_port two second:in-14-0-Midi-Through-Port-0
}

ports_from_a_freewheel_get_jack_ports_after_it() {
  start_jackd fw
  start_portferry pf -j fw
  expect "Midi Through is mirrored" wait_for 10 has_jack_port fw tidegate:in-14-0-Midi-Through-Port-0
  expect "announcements subscribed" wait_for 10 connected_from_announce jack_midi
  JACK_DEFAULT_SERVER=fw jack_freewheel y
  # Stopping the backend ends its announcement subscription.
  expect "announcements unsubscribed while freewheeling" wait_for 10 eval '! connected_from_announce jack_midi'
  start_bg dump aseqdump
  expect "aseqdump's client appears" wait_for 10 seq_has_client aseqdump
  local id
  id=$(seq_client_id aseqdump)
  JACK_DEFAULT_SERVER=fw jack_freewheel n
  expect "out-$id-0-aseqdump appears after the freewheel" wait_for 10 has_jack_port fw "tidegate:out-$id-0-aseqdump"
  expect "announcements subscribed again" wait_for 10 connected_from_announce jack_midi
  expect "Midi Through keeps its one pair" test "$(grep -c -- '-14-0-Midi-Through-Port-0$' "$work/pf.err")" = 2
}

# 250 ports both ways beside Midi Through's three: 506 JACK ports, with
# traffic through Midi Through. After SIGTERM the program ends with status
# 0 and leaves no port and no metadata behind. The client's close removes
# the ports at once, where unregistering them one by one, which JACK
# completes at a cycle's start each, took 15 to 23 s. What is left is one
# request for each port's pretty name (512 properties with Midi Through's
# hardware ones), which the close cannot take with the port (the server
# blocks). The request has no reply and the library's own database work is
# small (0.35 ms of the thread's time each); the server writes each removal
# to every client, about eight writes a client, and every client's
# notification thread reads it piece by piece, so the traffic's two JACK
# clients make it three times the work of an idle exit. In an emulated
# guest on two host cores, an exit under traffic took 0.76 to 1.74 s:
# jack_deactivate 30 to 130 ms, the removals 0.45 to 1.45 s, the last
# unregistration (answered once the server is through them) 20 to 90 ms,
# jack_client_close 100 to 370 ms; idle 0.5 to 0.8 s, the removals 0.26 to
# 0.31 s of it. The bound is the README's second with that margin.
sigterm_with_250_ports_under_traffic_ends_soon_and_leaves_nothing_behind() {
  local srv=many names=() n status=0 metadata
  start_jackd $srv
  metadata=$(jack_metadata $srv | wc -l)
  for ((n = 0; n < 250; n++)); do names+=(--port "p$n"); done
  start_bg many "$PF_BUILD_DIR/pf_seq_tool" names --client pf_many --caps both "${names[@]}"
  expect "the client with 250 ports is ready" wait_for 10 grep -q '^ready ' "$work/many.out"
  start_portferry pf -j $srv
  expect "506 JACK ports" wait_for 90 eval '[ "$(jack_ports $srv | grep -c ^tidegate:)" = 506 ]'
  midi_through_traffic $srv 100000
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  expect "ended within 3 s" num_le "$exit_ms" 3000
  expect "no JACK port of portferry is left" eval '! jack_ports $srv | grep -q ^tidegate:'
  expect "no metadata of its ports is left" test "$(jack_metadata $srv | wc -l)" = "$metadata"
  # The traffic's sequencer receiver has a port of its own.
  expect "every port's deletion is reported" \
    test "$(grep -c '^port deleted: ' "$work/pf.err")" = "$(grep -c '^port created: ' "$work/pf.err")"
}

# The user's choice on the real sequencer, three instances on one server at
# once: -x leaves out Midi Through (no port, no subscription); -H mirrors
# the virtual MIDI card's client but neither Midi Through nor an
# application; -i with -x gives exactly the ports that both allow. An
# application that comes later and matches -x gets nothing.
patterns_and_hardware_only_choose_the_mirrored_ports() {
  # A fresh card: an earlier scenario unplugged the one it loaded.
  expect "no virmidi card is left" wait_for 10 eval '! grep -q "^snd_virmidi " /proc/modules || rmmod snd_virmidi 2>/dev/null'
  vm_modprobe snd-virmidi midi_devs=1 index=0
  expect "the card's client is there" wait_for 10 seq_has_client 'Virtual Raw MIDI 0-0'
  local v
  v=$(seq_client_id 'Virtual Raw MIDI 0-0')
  start_jackd fl
  start_bg app "$PF_BUILD_DIR/pf_seq_tool" names --client App --caps both --port Keys
  expect "the application is ready" wait_for 10 grep -q '^ready ' "$work/app.out"
  local a
  a=$(sed -n 's/^ready //p' "$work/app.out")
  start_portferry px -j fl -n px -s s_px -x 'Midi-Through' -x '^seq-in-App-'
  start_portferry ph -j fl -n ph -s s_ph --hardware-only
  start_portferry pi -j fl -n pi -s s_pi -i 'midi-through' --only "^seq-[a-z]+-App" --exclude '^out-14-'
  of() { jack_lsp -s fl 2>/dev/null | grep "^$1:" | sort | tr '\n' ' '; }
  expect "-x: the card and the application's out port, no Midi Through" wait_for 20 eval \
    "[ \"\$(of px)\" = 'px:in-$v-0-VirMIDI-0-0 px:out-$a-0-Keys px:out-$v-0-VirMIDI-0-0 ' ]"
  expect "-x: no subscription to or from Midi Through" \
    eval "! seq_client 'Midi Through' | grep -Eq '(Connecting To|Connected From): .*$(seq_client_id s_px):0'"
  expect "-H: the card alone" wait_for 20 eval \
    "[ \"\$(of ph)\" = 'ph:in-$v-0-VirMIDI-0-0 ph:out-$v-0-VirMIDI-0-0 ' ]"
  local through
  through=$(for n in 0 1 2; do echo "pi:in-14-$n-Midi-Through-Port-$n"; done
            printf '%s\n' "pi:in-$a-0-Keys" "pi:out-$a-0-Keys")
  through=$(sort <<<"$through" | tr '\n' ' ')
  expect "-i with -x: Midi Through's in ports and the application's" wait_for 20 eval \
    "[ \"\$(of pi)\" = '$through' ]"
  # A later application that -x leaves out, then one that it takes.
  start_bg late "$PF_BUILD_DIR/pf_seq_tool" names --client App --caps both --port Late
  expect "the later application is ready" wait_for 10 grep -q '^ready ' "$work/late.out"
  start_bg dump aseqdump
  expect "aseqdump's client appears" wait_for 10 seq_has_client aseqdump
  local l d
  l=$(sed -n 's/^ready //p' "$work/late.out") d=$(seq_client_id aseqdump)
  expect "-x mirrors aseqdump, which came after" wait_for 10 has_jack_port fl "px:out-$d-0-aseqdump"
  expect "and of the later App only its out port" eval \
    "has_jack_port fl px:out-$l-0-Late && lacks_jack_port fl px:in-$l-0-Late"
  expect "-H mirrors neither" eval "! jack_ports fl | grep -E '^ph:(in|out)-($l|$d)-'"
  expect "no Midi Through line from px" eval "! grep -q 'Midi-Through' '$work/px.err'"
}

# -w on the sequencer backend: the server stopped twice while MIDI flows
# through Midi Through and started again; after each start the same JACK
# names and aliases come back and MIDI passes both ways; SIGTERM while it
# waits ends it within a second, status 0.
wait_follows_the_server_through_two_restarts_under_traffic() {
  start_portferry_waiting() {
    # Midi Through alone: the scenario before left a card's client.
    start_bg pf "$portferry" -w -j wt -i 'Midi-Through'
    expect "it waits" wait_for 10 grep -q '^waiting for the JACK server$' "$work/pf.out"
  }
  start_portferry_waiting
  aliases() { jack_lsp -s wt -A 2>/dev/null | awk '/^[^ ]/ { n = $0 } /^   / && n ~ /^tidegate:/ { print n, $1 }' | sort; }
  # jackd's own status after SIGTERM varies (a notification it could not
  # write to a client that was going): only its end counts.
  server_ends() { local st=0; stop_bg jackd-wt || st=$?; [ $st != 124 ]; }
  local life first now status=0
  for life in 1 2 3; do
    start_jackd wt
    expect "life $life: Started." wait_for 20 eval '[ "$(grep -c "^Started.$" "$work/pf.out")" = '$life' ]'
    expect "life $life: Midi Through's ports" wait_for 20 \
      jack_ready wt tidegate:in-14-0-Midi-Through-Port-0 tidegate:out-14-0-Midi-Through-Port-0
    now=$(aliases)
    [ $life != 1 ] || first=$now
    expect "life $life: six ports with their aliases" test "$(wc -l <<<"$now")" = 6
    expect "life $life: the same names and aliases" test "$now" = "$first"
    # Round trip: JACK -> Midi Through -> JACK, then traffic that the
    # server's end interrupts.
    start_bg rt$life "$probe" -j wt -c rt$life --send tidegate:out-14-0-Midi-Through-Port-0 \
      --recv tidegate:in-14-0-Midi-Through-Port-0 --every 2:10:903c64 --timeout 120
    expect "life $life: MIDI passes both ways" wait_for 20 grep -q '^recv .*bytes=90 3c 64' "$work/rt$life.out"
    [ $life = 3 ] && break
    expect "life $life: the server ends" server_ends
    expect "life $life: waiting again after the server went" wait_for 10 eval \
      '[ "$(grep -c "^waiting for the JACK server$" "$work/pf.out")" = '$((life + 1))' ]'
    stop_bg rt$life || true
  done
  expect "the last server ends" server_ends
  expect "waiting at the end" wait_for 10 eval '[ "$(grep -c "^waiting for the JACK server$" "$work/pf.out")" = 4 ]'
  term_and_time pf || status=$?
  say "portferry -w ended $exit_ms ms after SIGTERM while waiting, status $status"
  expect "status 0" test $status = 0
  expect "within a second" num_le "$exit_ms" 1000
}

scenario existing_ports_get_jack_port_pairs
scenario late_clients_get_ports_and_lose_them
scenario second_instance_mirrors_nothing_of_the_first
scenario ports_from_a_freewheel_get_jack_ports_after_it
scenario sigterm_with_250_ports_under_traffic_ends_soon_and_leaves_nothing_behind
scenario patterns_and_hardware_only_choose_the_mirrored_ports
scenario wait_follows_the_server_through_two_restarts_under_traffic
finish
