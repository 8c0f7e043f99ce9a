#!/bin/bash
# portferry on PipeWire's JACK layer (pipewire-jack, run through pw-jack),
# with WirePlumber, and with PipeWire's own ALSA MIDI support switched off
# so that only portferry bridges. Both backends: ports and their metadata,
# MIDI both ways at PipeWire's quantum and after a quantum change, reported
# latency, SIGTERM and PipeWire going away. It also pins what PipeWire's
# layer does differently from jackd today (aliases that other clients
# cannot see, a jack_freewheel that freewheels only itself), so that a
# change there shows.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=2
. "$(dirname "$0")/lib.sh"
. "$PF_SRC/tests/bench/latency/measure.sh"

pw() { pw-jack "$@"; }

# A session bus, PipeWire and WirePlumber, the latter with its ALSA MIDI
# support and its Bluetooth monitor off (without systemd the monitor makes
# it exit at once). Ends when a JACK client can connect.
pipewire_up() {
  export HOME=/root XDG_RUNTIME_DIR=/run/user/0
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.config/wireplumber/main.lua.d" "$HOME/.config/wireplumber/bluetooth.lua.d"
  echo 'alsa_monitor.properties["alsa.midi"] = false' >"$HOME/.config/wireplumber/main.lua.d/60-pf-no-alsa-midi.lua"
  echo 'bluez_monitor.enabled = false' >"$HOME/.config/wireplumber/bluetooth.lua.d/60-pf-no-bluez.lua"
  start_bg dbus dbus-daemon --session --nofork --print-address
  expect "the session bus is up" wait_for 10 test -s "$work/dbus.out"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/dbus.out")
  export DBUS_SESSION_BUS_ADDRESS
  start_bg pipewire pipewire
  expect "PipeWire is up" wait_for 20 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  start_bg wireplumber wireplumber
  expect "WirePlumber runs" wait_for 20 eval 'pw-dump 2>/dev/null | grep -q "\"application.name\": \"WirePlumber\""'
  pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null
  expect "a JACK client connects" wait_for 20 eval 'pw jack_lsp >/dev/null 2>&1'
  expect "the quantum is 1024" wait_for 20 eval 'pw jack_bufsize 2>/dev/null | grep -qx 1024'
}

# "OUT IN": portferry's JACK ports of the loop, Midi Through (seq) or
# virmidi 0 into virmidi 1 (raw).
pw_loop_ports() { # backend
  local ports out in
  ports=$(pw jack_lsp 2>/dev/null)
  if [ "$1" = seq ]; then
    out=$(grep -m1 '^tidegate:out-14-0-' <<<"$ports") && in=$(grep -m1 '^tidegate:in-14-0-' <<<"$ports")
  else
    out=$(grep -m1 '^tidegate:out-hw-0-0-0-' <<<"$ports") && in=$(grep -m1 '^tidegate:in-hw-0-1-0-' <<<"$ports")
  fi || return 1
  echo "$out $in"
}

# No MIDI node of PipeWire's own and no sequencer client of its own: the
# sequencer has only the kernel's clients, and ours.
no_midi_of_pipewire() { # own client name or ""
  local nodes users
  nodes=$(pw-dump 2>/dev/null | grep -c '"media.class": "[^"]*Midi' || true)
  users=$(aconnect -l | grep "^client " | grep -v "type=kernel" | grep -v "'${1:-none}'" || true)
  [ "$nodes" = 0 ] && [ -z "$users" ] || { say "MIDI nodes: $nodes, sequencer clients: $users"; return 1; }
}

# jack_lsp -l's latency ranges of portferry's port $1: "PLAYBACK-MIN
# PLAYBACK-MAX CAPTURE-MIN CAPTURE-MAX".
ranges_of() {
  pw jack_lsp -l "$1" 2>/dev/null | awk '/playback latency/ { p = $6 " " $7 } /capture latency/ { c = $6 " " $7 } END { print p, c }'
}

# COUNT numbered events, one every other cycle, from a sending probe
# through portferry's ports OUT and IN to a receiving probe (two clients, so
# that the graph has no feedback loop, where a change of JACK's order can
# skip a cycle): all come back, each two periods of PERIOD frames later, up
# to a quarter period late for the sequencer backend and up to 768 frames
# for the raw one, whose I/O threads wake up late under emulation.
# PipeWire makes a link a little after jack_connect returns, so the first
# event waits 16 cycles.
round_trip() { # tag period out in count
  local tag=$1 n=$2 out=$3 in=$4 count=$5 at=() i late=$(($2 / 4))
  [ "$backend" = raw ] && late=768
  local hex
  for ((i = 0; i < count; i++)); do
    number_bytes hex $i
    at+=(--at "$((16 + 2 * i)):$(( (i * 37) % n )):a0$hex")
  done
  start_bg "$tag-recv" pw-jack "$probe" -c "$tag-recv" --recv "$in" --expect "$count" --timeout 60
  expect "the receiver is connected" wait_for 20 grep -q '^ready ' "$work/$tag-recv.out"
  pw "$probe" -c "$tag-send" --send "$out" "${at[@]}" --timeout 60 >"$work/$tag-send.out" 2>&1
  wait_for 20 eval "! running $tag-recv" || { say "$tag: $(tail -n 1 "$work/$tag-recv.out")"; return 1; }
  cat "$work/$tag-send.out" "$work/$tag-recv.out" | probe_round_trips /dev/stdin >"$work/$tag.rt"
  say "$tag at $n frames, periods:$(awk -v n="$n" '{ printf " %.2f", $1 / n }' "$work/$tag.rt")"
  [ "$(wc -l <"$work/$tag.rt")" = "$count" ] &&
    awk -v n="$n" -v late="$late" '
      { if ($1 < 2 * n - n / 8 || $1 > 2 * n + late) bad = 1 } END { exit bad }' "$work/$tag.rt"
}

# Ports, metadata, MIDI both ways, a quantum change and the end, for one
# backend: $1 is seq or raw, $2 how portferry is to end (TERM or pipewire).
on_pipewire() {
  local backend=$1 ending=$2 ports out in own=""
  [ "$backend" = seq ] && own=jack_midi
  [ "$backend" = raw ] && raw_loop_setup
  pipewire_up
  expect "no MIDI of PipeWire's own before portferry" no_midi_of_pipewire ""
  # The default server, opened as the deprecated call would open it.
  # pw-jack execs the program, so that signals reach it directly.
  start_bg pf pw-jack "$portferry" -b "$backend"
  expect "portferry prints Started." wait_for 20 grep -q "^Started.$" "$work/pf.out"
  expect "portferry mirrors the loop" wait_for 30 eval "pw_loop_ports $backend >/dev/null"
  ports=$(pw_loop_ports "$backend")
  out=${ports% *} in=${ports#* }
  expect "no MIDI of PipeWire's own beside portferry" no_midi_of_pipewire "$own"

  expect "the capture port is a physical terminal MIDI output" \
    eval "pw jack_lsp -t -p '$in' | grep -qx '	8 bit raw midi' && pw jack_lsp -p '$in' | grep -q 'properties: output,physical,terminal,'"
  expect "the playback port a physical terminal MIDI input" \
    eval "pw jack_lsp -p '$out' | grep -q 'properties: input,physical,terminal,'"
  local pretty
  pretty=$(pw jack_property --port -l "$in" 2>/dev/null | sed -n 's|^key: http://jackaudio.org/metadata/pretty-name value: \(.*\) type: .*$|\1|p')
  say "pretty name of $in: '$pretty'"
  if [ "$backend" = seq ]; then
    expect "the pretty name is the ALSA port's" test "$pretty" = "Midi Through Port-0"
  else
    expect "the pretty name is the substream's" test -n "$pretty"
  fi
  # Today's pipewire-jack: portferry's alias is not shown to other clients
  # (an empty line), and connecting through it fails.
  local alias_line
  alias_line=$(pw jack_lsp -A "$in" | sed -n 2p)
  say "jack_lsp -A, line under $in: '$alias_line'"
  expect "pinned: the alias line under the port is empty" test -z "${alias_line// /}"
  local alias=tidegate:seq-in-Midi-Through-Port-0
  [ "$backend" = raw ] && alias=tidegate:raw-in-VirMIDI-Virtual-Raw-MIDI
  expect "pinned: jack_connect through an alias is refused" eval "! pw jack_connect '$alias' '$out' >'$work/alias-connect' 2>&1"
  say "jack_connect through $alias: $(head -n 1 "$work/alias-connect")"

  expect "the ports report 1024 frames" test "$(ranges_of "$in") $(ranges_of "$out")" = "0 0 1024 1024 1024 1024 0 0"
  expect "MIDI both ways at 1024 frames" round_trip probe1024 1024 "$out" "$in" 8
  # A longer quantum, not a shorter one: at 256 frames the emulated guest on
  # a loaded machine now and then skips a cycle, and an event with it.
  pw-metadata -n settings 0 clock.force-quantum 2048 >/dev/null
  expect "the quantum becomes 2048" wait_for 20 eval 'pw jack_bufsize 2>/dev/null | grep -qx 2048'
  expect "the ports report 2048 frames" wait_for 10 eval \
    'test "$(ranges_of "$in") $(ranges_of "$out")" = "0 0 2048 2048 2048 2048 0 0"'
  expect "MIDI both ways at 2048 frames" round_trip probe2048 2048 "$out" "$in" 8

  if [ "$backend" = raw ]; then
    # Today's pipewire-jack: jack_freewheel freewheels only its own client;
    # portferry's raw backend keeps its scan and I/O threads.
    local task=/proc/${bg_pid[pf]}/task threads
    threads=$(ls "$task" | wc -l)
    expect "portferry runs its own threads and PipeWire's" [ "$threads" -gt 4 ]
    pw jack_freewheel y >/dev/null 2>&1 || true
    # Where it works (jackd) the three threads end within a second.
    sleep 2
    expect "pinned: jack_freewheel does not stop the raw backend" test "$(ls "$task" | wc -l)" = "$threads"
    pw jack_freewheel n >/dev/null 2>&1 || true
  fi

  if [ "$ending" = TERM ]; then
    local status=0
    stop_bg pf TERM || status=$?
    expect "SIGTERM ends portferry with status 0 (got $status)" test $status = 0
  else
    kill -KILL "${bg_pid[pipewire]}"
    expect "portferry ends within 5 s when PipeWire is killed" wait_for 5 eval '! running pf'
    local status=0
    stop_bg pf TERM || status=$?
    expect "with status 0 (got $status)" test $status = 0
  fi
  expect "nothing unexpected on standard error" \
    eval "! grep -vE '^(port (created|deleted): |scan: )' '$work/pf.err'"
}

seq_backend_on_pipewire() { on_pipewire seq TERM; }
raw_backend_on_pipewire() { on_pipewire raw pipewire; }

scenario seq_backend_on_pipewire
scenario raw_backend_on_pipewire
finish
