#!/bin/bash
# Faults while MIDI flows, on the real kernel: a virmidi card unplugged and
# bound again over and over under both backends, JACK freewheel switched on
# and off over and over, also while a card comes and goes under the raw
# backend, the JACK server killed, SIGTERM in the middle of traffic. The program survives where it should and exits 0 where it
# should; after each storm its threads, descriptors and memory are back
# where they were, and traffic on the ports the storm did not touch went on
# unharmed.
#
# Settings (from the caller's environment, through run-guest):
#   PF_STORM_COUNT      unplug/bind rounds per backend (default 4; 20 is
#                       the full storm)
#   PF_FREEWHEEL_COUNT  freewheel on/off rounds per backend (default 10; 50
#                       is the full storm)
# Card 0 (one virmidi device) is the one unplugged; card 1 (two devices,
# joined into a loop by a sequencer connection) carries the raw backend's
# undisturbed traffic, Midi Through the sequencer backend's.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi enable=1,1 midi_devs=1,2 index=0,1
# vm-module: snd-dummy index=2
. "$(dirname "$0")/lib.sh"
[ -r "$PF_RESULTS/settings.env" ] && . "$PF_RESULTS/settings.env"
storm_count=${PF_STORM_COUNT:-4}
freewheel_count=${PF_FREEWHEEL_COUNT:-10}
virmidi=/sys/bus/platform/drivers/snd_virmidi
# VmRSS may grow this much over a storm (measured here: 0 to 8 kB). JACK
# maps its port buffers from the server's shared memory, and pages of it
# that a re-registered port touches count as resident. Memory that the
# program leaks and has touched (a raw port's rings, some 128 kB each)
# grows past it within a storm; leaked handles show in the descriptors.
rss_tolerance_kb=512
# The raw backend frees and makes again 2 x 64 kB of rings for every port a
# round replugs; the C library keeps freed heap for later, so on a loaded
# machine its resident memory can settle a few rounds late, up to some
# 12.7 MB in all (seen: 1.9 MB after 2 warm-up rounds). Rings that are
# made and never written hardly count as resident, so this alone would let
# a leak of them pass (the data size below catches that). A freewheel storm
# also touches ring pages it had not touched before: what the devices
# received while stopped goes through the rings at each restart (seen: 6 MB
# on 2 processors, data size flat). Each playback port's list of due
# chunks (4096 runs of 8 bytes, 32 kB) is touched as far as a backlog
# reaches, up to 1.5 MB for the 48 playback ports here (seen: 14.2 MB in
# all in one storm of three, data size flat). So the bound is 12.7 MB and
# those 1.5 MB.
rss_tolerance_raw_kb=14592
# The program's data size (VmData: its private writable memory, resident or
# not) counts every byte allocated once the heap has had to grow for it.
# After the warm-up rounds a round frees what it made, so it stays flat
# (measured: 0 kB over 4 rounds under both backends); this much is allowed
# over a whole storm for the C library's bookkeeping. A leak of one raw
# round's rings is far more: 32 ports with 2 x 64 kB each, 4 MB (measured:
# 4.1 MB a round). The sequencer backend's 2 x 16 kB rings of a round show
# once the heap grows for them, within a few rounds.
data_tolerance_kb=24

ports_of() { jack_lsp -s "$1" 2>/dev/null | grep "^tidegate:" || true; }

# Ports in service by portferry's own account: opened (raw) or created
# (seq) and not deleted since. A raw port shows in JACK before its rings
# are made; it is complete when "scan: opened port" is printed.
live_ports() { # BACKEND
  if [ "$1" = raw ]; then
    echo $(($(grep -c '^scan: opened port ' "$work/pf.err") - $(grep -c '^scan: deleted port ' "$work/pf.err")))
  else
    echo $(($(grep -c '^port created: ' "$work/pf.err") - $(grep -c '^port deleted: ' "$work/pf.err")))
  fi
}
# Every port of the machine in service: Midi Through, card 0's one device
# and card 1's two (seq: 2 JACK ports each; raw: 32 per device).
all_ports() { if [ "$1" = raw ]; then echo 96; else echo 8; fi; }
settled() { # BACKEND
  expect "all $(all_ports "$1") ports in service" wait_for 60 eval "test \$(live_ports $1) = $(all_ports "$1")"
}
count_ports() { ports_of "$1" | grep -c -- "$2" || true; }

# Starts the traffic: probe loop on the loop ports (LOOP_OUT -> LOOP_IN),
# probe yank sending into the port of card 0 that the storm unplugs.
start_traffic() { # SERVER LOOP_OUT LOOP_IN YANK_OUT
  expect "$2 and $3 appear" wait_for 30 eval "ports_of $1 | grep -qx 'tidegate:$2' && ports_of $1 | grep -qx 'tidegate:$3'"
  start_bg loop "$probe" -j "$1" -c loop --send "tidegate:$2" --recv "tidegate:$3" --every 1:10:903c64 --timeout 900
  expect "the loop probe is ready" wait_for 20 grep -q '^ready ' "$work/loop.out"
  expect "traffic flows on the loop" wait_for 20 traffic_flows loop
  start_bg yank "$probe" -j "$1" -c yank --send "tidegate:$4" --every 1:20:903c64 --timeout 900
  expect "the yank probe is ready" wait_for 20 grep -q '^ready ' "$work/yank.out"
}

# One unplug and bind of card 0: waits until its N JACK ports (matching
# PATTERN) are gone and back, then connects the yank probe again.
unplug_round() { # SERVER PATTERN N YANK_OUT
  echo snd_virmidi.0 >"$virmidi/unbind"
  expect "card 0's ports go" wait_for 30 eval "test \$(count_ports $1 '$2') = 0"
  echo snd_virmidi.0 >"$virmidi/bind"
  expect "card 0's $3 ports come back" wait_for 30 eval "test \$(count_ports $1 '$2') = $3"
  jack_connect -s "$1" yank:out "tidegate:$4" >/dev/null 2>&1 || true
}

freewheel_round() { # SERVER
  JACK_DEFAULT_SERVER=$1 jack_freewheel y
  JACK_DEFAULT_SERVER=$1 jack_freewheel n
  expect "traffic flows after freewheel" wait_for 20 traffic_flows loop
}

unplug_storm() { # SERVER BACKEND PATTERN N YANK_OUT LOOP_OUT LOOP_IN
  local srv=$1 backend=$2 pattern=$3 n=$4 yank=$5 t0 before after i
  start_jackd "$srv"
  start_portferry pf -j "$srv" -b "$backend"
  start_traffic "$srv" "$6" "$7" "$yank"
  expect "card 0 has its $n ports" wait_for 30 eval "test \$(count_ports $srv '$pattern') = $n"
  # Rounds first, until a round leaves the program's private memory as it
  # was (see warm_up).
  settled "$backend"
  warm_up unplug_round "$srv" "$pattern" "$n" "$yank"
  settled "$backend"
  wait_for 10 traffic_flows loop
  before=$(resources "${bg_pid[pf]}")
  t0=$SECONDS
  for ((i = 0; i < storm_count; i++)); do
    unplug_round "$srv" "$pattern" "$n" "$yank"
    expect "portferry survives round $((i + 1))" running pf
  done
  say "$storm_count rounds of unplug and bind in $((SECONDS - t0)) s"
  settled "$backend"
  expect "traffic flows on the loop after the storm" wait_for 10 traffic_flows loop
  after=$(resources "${bg_pid[pf]}")
  resources_back "$before" "$after" "$backend"
  expect "the loop's traffic was unharmed" traffic_unharmed loop
  expect "portferry ends with status 0" stop_bg pf TERM
}

unplug_storm_seq() {
  # Card 0's one device is the sequencer client 16, "VirMIDI 0-0": two
  # JACK ports.
  unplug_storm us seq 'VirMIDI-0-0$' 2 out-16-0-VirMIDI-0-0 \
    out-14-0-Midi-Through-Port-0 in-14-0-Midi-Through-Port-0
  local created deleted
  created=$(grep -c '^port created: .*VirMIDI-0-0$' "$work/pf.err" || true)
  deleted=$(grep -c '^port deleted: .*VirMIDI-0-0$' "$work/pf.err" || true)
  say "card 0: $created ports created, $deleted deleted"
  expect "every port of card 0 created was deleted" test "$created" = "$deleted"
}

unplug_storm_raw() {
  # Card 0's one device has 16 substreams each way: 32 JACK ports.
  unplug_storm ur raw '-hw-0-0-' 32 out-hw-0-0-0-Virtual-Raw-MIDI \
    out-hw-1-0-0-Virtual-Raw-MIDI in-hw-1-1-0-Virtual-Raw-MIDI
  local opened deleted
  opened=$(grep -c '^scan: opened port hw:0,' "$work/pf.err" || true)
  deleted=$(grep -c '^scan: deleted port hw:0,' "$work/pf.err" || true)
  say "card 0: $opened ports opened, $deleted deleted"
  expect "every port of card 0 opened was deleted" test "$opened" = "$deleted"
}

freewheel_storm() { # SERVER BACKEND LOOP_OUT LOOP_IN
  local srv=$1 t0 before after i
  start_jackd "$srv"
  start_portferry pf -j "$srv" -b "$2"
  # Every client is active before the first freewheel.
  expect "$3 and $4 appear" wait_for 30 eval "ports_of $srv | grep -qx 'tidegate:$3' && ports_of $srv | grep -qx 'tidegate:$4'"
  start_bg loop "$probe" -j "$srv" -c loop --send "tidegate:$3" --recv "tidegate:$4" --every 1:10:903c64 --timeout 900
  expect "the loop probe is ready" wait_for 20 grep -q '^ready ' "$work/loop.out"
  expect "traffic flows on the loop" wait_for 20 traffic_flows loop
  settled "$2"
  warm_up freewheel_round "$srv"
  before=$(resources "${bg_pid[pf]}")
  t0=$SECONDS
  for ((i = 0; i < freewheel_count; i++)); do
    JACK_DEFAULT_SERVER=$srv jack_freewheel y
    JACK_DEFAULT_SERVER=$srv jack_freewheel n
  done
  expect "portferry survives" running pf
  say "$freewheel_count rounds of freewheel on and off in $((SECONDS - t0)) s"
  expect "traffic flows after the storm" wait_for 20 traffic_flows loop
  settled "$2"
  after=$(resources "${bg_pid[pf]}")
  resources_back "$before" "$after" "$2"
  expect "portferry ends with status 0" stop_bg pf TERM
}

freewheel_storm_seq() {
  freewheel_storm fs seq out-14-0-Midi-Through-Port-0 in-14-0-Midi-Through-Port-0
}

freewheel_storm_raw() {
  freewheel_storm fr raw out-hw-1-0-0-Virtual-Raw-MIDI in-hw-1-1-0-Virtual-Raw-MIDI
}

# Unbinds card 0 and binds it again every 0.5 s until the file
# binding.stop appears, for at most a minute. An unbind returns only once
# every handle on the card is closed: portferry closes its own when it
# finds the card gone.
unbind_and_bind_card_0() {
  local r
  for ((r = 0; r < 60; r++)); do
    [ ! -e "$work/binding.stop" ] || return 0
    echo snd_virmidi.0 >"$virmidi/unbind"
    sleep 0.5
    echo snd_virmidi.0 >"$virmidi/bind"
    sleep 0.5
  done
}

# Freewheel switched on and off 20 times, a switch every 0.25 s, while card
# 0 is unbound and bound again every 0.5 s, under the raw backend with JACK
# in real-time mode: the scan thread lets the card's 32 ports go and
# registers them again while the backend is stopped and started for the
# freewheel. The server tells every client of a switch and waits for it, so
# each jack_freewheel call returns within a second; once it is over, all
# ports come back, the threads and descriptors are as before, and portferry
# ends with status 0.
freewheel_while_a_card_comes_and_goes_raw() {
  local srv=fc jack_rt=1 before after i t0 ms slowest=0 slow=0 status=0
  start_jackd "$srv"
  start_portferry pf -j "$srv" -b raw
  settled raw
  before=$(resources "${bg_pid[pf]}")
  start_bg binder unbind_and_bind_card_0
  for ((i = 0; i < 20; i++)); do
    t0=${EPOCHREALTIME/./}
    # A call that has not returned after 20 s has hung the server: the
    # calls after it would hang too.
    JACK_DEFAULT_SERVER=$srv timeout -k 5 20 jack_freewheel "$( ((i % 2)) && echo n || echo y)" >/dev/null 2>&1 ||
      { slow=$((slow + 1)); say "jack_freewheel call $((i + 1)) did not return within 20 s"; break; }
    ms=$(((${EPOCHREALTIME/./} - t0) / 1000))
    [ "$ms" -le "$slowest" ] || slowest=$ms
    [ "$ms" -le 1000 ] || { slow=$((slow + 1)); say "jack_freewheel call $((i + 1)) took $ms ms"; }
    sleep 0.25
  done
  touch "$work/binding.stop"
  say "$i of 20 jack_freewheel calls returned, the slowest after $slowest ms; $slow over 1 s"
  expect "every jack_freewheel call returns within 1 s" test "$slow" = 0
  expect "card 0 is bound again" wait_for 10 eval '! running binder'
  unset 'bg_pid[binder]'
  expect "portferry survives" running pf
  settled raw
  after=$(resources "${bg_pid[pf]}")
  say "before: $before"
  say "after:  $after"
  expect "its threads are back" test "$(field threads "$after")" = "$(field threads "$before")"
  expect "its descriptors are back" test "$(field fds "$after")" = "$(field fds "$before")"
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "portferry ends with status 0" test $status = 0
}

# Kills the JACK server (SIGNAL) under traffic: portferry ends by itself,
# with status 0, within 10 s.
server_killed() { # SERVER BACKEND SIGNAL LOOP_OUT LOOP_IN
  local srv=$1 status=0 t0
  start_jackd "$srv"
  start_portferry pf -j "$srv" -b "$2"
  expect "$4 and $5 appear" wait_for 30 eval "ports_of $srv | grep -qx 'tidegate:$4' && ports_of $srv | grep -qx 'tidegate:$5'"
  start_bg loop "$probe" -j "$srv" -c loop --send "tidegate:$4" --recv "tidegate:$5" --every 1:10:903c64 --timeout 900
  expect "traffic flows on the loop" wait_for 20 traffic_flows loop
  t0=$SECONDS
  kill -"$3" "${bg_pid[jackd-$srv]}"
  expect "portferry ends by itself" wait_for 10 eval '! running pf'
  wait "${bg_pid[pf]}" || status=$?
  unset 'bg_pid[pf]'
  say "portferry ended $((SECONDS - t0)) s after SIG$3 to jackd, status $status"
  expect "exit status 0" test $status = 0
}

server_killed_seq() {
  server_killed ks seq KILL out-14-0-Midi-Through-Port-0 in-14-0-Midi-Through-Port-0
}

server_killed_raw() {
  server_killed kr raw KILL out-hw-1-0-0-Virtual-Raw-MIDI in-hw-1-1-0-Virtual-Raw-MIDI
}

# SIGTERM to portferry under traffic: status 0 within a second, its
# sequencer client and JACK ports gone. The raw backend lets its 96 ports
# go with the client's close and removes their 192 properties before it:
# 0.2 to 0.6 s in an emulated guest on a busy machine (the sequencer
# backend's 8 ports 0.15 to 0.3 s).
sigterm_under_traffic() { # SERVER BACKEND LOOP_OUT LOOP_IN
  local srv=$1 status=0
  start_jackd "$srv"
  start_portferry pf -j "$srv" -b "$2"
  expect "$3 and $4 appear" wait_for 30 eval "ports_of $srv | grep -qx 'tidegate:$3' && ports_of $srv | grep -qx 'tidegate:$4'"
  start_bg loop "$probe" -j "$srv" -c loop --send "tidegate:$3" --recv "tidegate:$4" --every 1:10:903c64 --timeout 900
  expect "traffic flows on the loop" wait_for 20 traffic_flows loop
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  expect "ended within 1 s" num_le "$exit_ms" 1000
  expect "no JACK port of portferry is left" test -z "$(ports_of "$srv")"
  expect "no sequencer client of portferry is left" eval '! seq_has_client jack_midi'
}

sigterm_under_traffic_seq() {
  sigterm_under_traffic ts seq out-14-0-Midi-Through-Port-0 in-14-0-Midi-Through-Port-0
}

sigterm_under_traffic_raw() {
  sigterm_under_traffic tr raw out-hw-1-0-0-Virtual-Raw-MIDI in-hw-1-1-0-Virtual-Raw-MIDI
}

# JACK on a sound card's ALSA driver (snd-dummy, card 2), and the card goes
# away under traffic, as a USB audio interface that is pulled out. JACK's
# ALSA driver (jackd 1.9.21) then stops its cycles ("playback device
# disconnected") but the server does not end: it answers no request and
# ignores SIGTERM, and the card's removal in the kernel waits until jackd
# lets the card go. SIGTERM to portferry still ends it at once, status 0,
# with the line that says the server did not answer; once jackd is killed
# the card's removal completes.
card_removed() { # SERVER BACKEND LOOP_OUT LOOP_IN
  local srv=$1 status=0 unbind
  # A run before that ended early left the card unbound.
  [ -e /proc/asound/Dummy ] || echo snd_dummy.0 >/sys/bus/platform/drivers/snd_dummy/bind
  expect "the sound card is there" wait_for 10 test -e /proc/asound/Dummy
  start_jackd "$srv" 1024 Dummy
  start_portferry pf -j "$srv" -b "$2"
  expect "$3 and $4 appear" wait_for 30 eval "ports_of $srv | grep -qx 'tidegate:$3' && ports_of $srv | grep -qx 'tidegate:$4'"
  start_bg loop "$probe" -j "$srv" -c loop --send "tidegate:$3" --recv "tidegate:$4" --every 1:10:903c64 --timeout 900
  expect "traffic flows on the loop" wait_for 20 traffic_flows loop
  echo snd_dummy.0 >/sys/bus/platform/drivers/snd_dummy/unbind &
  unbind=$!
  expect "JACK's ALSA driver stops" wait_for 20 grep -q "disconnected" "$work/jackd-$srv.err"
  term_and_time pf || status=$?
  say "portferry ended $exit_ms ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  expect "ended within 1.5 s" num_le "${exit_ms:-99999}" 1500
  expect "it says why" grep -q "^the JACK server does not answer" "$work/pf.err"
  kill -KILL "${bg_pid[jackd-$srv]}"
  expect "the card's removal completes once jackd is gone" wait_for 20 eval "! kill -0 $unbind 2>/dev/null"
  wait $unbind || true
  echo snd_dummy.0 >/sys/bus/platform/drivers/snd_dummy/bind
}

card_removed_seq() {
  card_removed cs seq out-14-0-Midi-Through-Port-0 in-14-0-Midi-Through-Port-0
}

card_removed_raw() {
  card_removed cr raw out-hw-1-0-0-Virtual-Raw-MIDI in-hw-1-1-0-Virtual-Raw-MIDI
}

# Card 1's loop, for the raw backend: bytes written to hw:1,0 leave its
# sequencer client 1-0, reach 1-1 and come in again at hw:1,1.
aconnect 'Virtual Raw MIDI 1-0:0' 'Virtual Raw MIDI 1-1:0' || echo "cannot join card 1's devices"

group_t0=$SECONDS
for s in unplug_storm_seq unplug_storm_raw freewheel_storm_seq freewheel_storm_raw \
         freewheel_while_a_card_comes_and_goes_raw server_killed_seq server_killed_raw sigterm_under_traffic_seq \
         sigterm_under_traffic_raw card_removed_seq card_removed_raw; do
  t=$SECONDS
  scenario "$s" "$s"
  echo "   ($s: $((SECONDS - t)) s)"
done
echo "storms: $((SECONDS - group_t0)) s with PF_STORM_COUNT=$storm_count PF_FREEWHEEL_COUNT=$freewheel_count"
finish
