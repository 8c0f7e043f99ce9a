#!/bin/bash
# MIDI through a USB MIDI device on the real kernel, bound by the kernel's
# USB audio driver as a keyboard is (usb_midi_device in lib.sh: a MIDI
# gadget on the guest's virtual USB bus), under both backends. Each route
# goes through the bridge twice and through USB once:
#   toward the device: JACK -> the device card's out-port -> USB -> the
#     gadget card's in-port -> JACK (what a JACK application sends a synth);
#   from the device: JACK -> the gadget card's out-port -> USB -> the device
#     card's in-port -> JACK (what the keyboard plays into the computer).
# Notes and bank dumps of 4104 and 30720 bytes go both ways, byte for byte
# and in order; the round trip is measured against the kernel's own floor
# for the same USB loop; the device is pulled out and put back while MIDI
# flows, and in the middle of dumps both ways; SIGTERM ends the program with
# status 0. Under the sequencer backend, dumps to the device delay no note
# to another port, a stream denser than a MIDI cable carries keeps its
# times, and SIGTERM in the middle of a dump ends it with its 0xF7; under
# the raw backend a burst from the device larger than one cycle's JACK
# buffer reaches JACK whole. The figures are printed together at the end.
# A JACK server and bridge take some 20 s to come up under emulation, so
# each backend's scenarios share them two by two: the round trip and the
# data paths, then the pull in the middle of dumps and the replug storm.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=2 index=0
. "$(dirname "$0")/lib.sh"

period=1024
loop_probe=$PF_BUILD_DIR/pf_raw_loop_probe
# Two parts share a scenario: some 170 s under the raw backend here.
PF_SCENARIO_TIMEOUT=${PF_SCENARIO_TIMEOUT:-420}
# What the scenarios measured, one line each, for the end of the group; the
# kernel's floor (floor_p50_ms=...) is read back by the round trips.
figures=/tmp/pf-usb-figures
: >"$figures"
# The storm replugs one device: the raw backend makes 2 x 64 kB of rings
# for each of its 4 ports again, which the C library may keep resident
# beside the old ones for a while after the warm-up. The raw backend's
# resident memory settles near 130.3 MB; pinned to 2 cores the warm-up's two
# rounds left it at 129.0 MB, 1.3 MB below, with the data size flat (2 of 2
# runs; on 13 cores it stood at 130.6 MB and fell by 0.3 MB). 2 MB holds
# that; a leak of a round's rings (512 kB a round) shows in the data size,
# which with the descriptors is the check for a leak (see storms.sh).
rss_tolerance_kb=512
rss_tolerance_raw_kb=2048
data_tolerance_kb=24
# A replug round takes 6 to 9 s here; the warm-up stops after 2 (measured:
# the data size is flat from the first round on, and the raw backend's
# resident memory moves by some 300 kB from round to round).
warm_up_rounds=2

# The JACK port names under BACKEND: to_out -> to_in is the route toward the
# device, from_out -> from_in the route from it, other_out -> other_in a
# loop that does not touch USB (Midi Through's mirror, or the virmidi
# loop). usb_ports lists the four, usb_names their short names.
route_ports() { # BACKEND
  local g k sub=${usb_product// /-}-MIDI-1
  if [ "$1" = raw ]; then
    g=hw-$usb_gadget_card-0-0-f-midi k=hw-$usb_device_card-0-0-$sub
    other_out=tidegate:out-hw-0-0-0-Virtual-Raw-MIDI other_in=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI
  else
    g=$usb_gadget_client-0-f-midi k=$usb_device_client-0-$sub
    other_out=tidegate:out-14-0-Midi-Through-Port-0 other_in=tidegate:in-14-0-Midi-Through-Port-0
  fi
  to_out=tidegate:out-$k to_in=tidegate:in-$g from_out=tidegate:out-$g from_in=tidegate:in-$k
  usb_ports=("$to_out" "$to_in" "$from_out" "$from_in")
  usb_names=("${usb_ports[@]#tidegate:}")
}

# Every port NAME is in service by portferry's own account: its last line
# is "scan: opened port" (raw; the JACK port exists before its rings) or
# "port created" (seq), not a deletion.
in_service() { # BACKEND NAME...
  local n last on=created off=deleted
  [ "$1" != raw ] || on=opened
  for n in "${@:2}"; do
    if [ "$1" = raw ]; then
      last=$(grep -E "^scan: ($on|$off) port [^ ]+ $n\$" "$work/pf.err" | tail -n1)
    else
      last=$(grep -E "^port ($on|$off): $n\$" "$work/pf.err" | tail -n1)
    fi
    [[ $last == *" $on"* ]] || return 1
  done
}
usb_ports_gone() { # SERVER
  local p ports
  ports=$(jack_lsp -s "$1" 2>/dev/null) || return 1
  for p in "${usb_ports[@]}"; do ! grep -qxF "$p" <<<"$ports" || return 1; done
}

# jackd SERVER and portferry -b BACKEND beside the plugged-in device, with
# every port of both routes and of the other loop in service.
start_bridge() { # SERVER BACKEND
  local t0=$SECONDS t1
  usb_midi_device
  route_ports "$2"
  [ "$2" != raw ] || virmidi_loop
  start_jackd "$1" $period
  t1=$SECONDS
  start_portferry pf -b "$2" -j "$1"
  expect "the USB ports and the other loop's are in service" wait_for 60 \
    in_service "$2" "${usb_names[@]}" "${other_out#tidegate:}" "${other_in#tidegate:}"
  expect "they are in JACK" wait_for 10 jack_ready "$1" "${usb_ports[@]}" "$other_out" "$other_in"
  say "jackd up after $((t1 - t0)) s, portferry's ports in service $((SECONDS - t1)) s later"
}

# The USB ports' names, each followed by its aliases, from jack_lsp -A.
usb_aliases() { # SERVER
  jack_lsp -s "$1" -A 2>/dev/null |
    awk -v want="$(printf '%s\n' "${usb_ports[@]}")" '
      BEGIN { n = split(want, w, "\n"); for (i = 1; i <= n; i++) mine[w[i]] = 1 }
      /^[^ ]/ { on = ($0 in mine) } on'
}

# The events of probe TAG without their frames, "[size=N digest=D ]bytes=..."
# per line: what it sent (SENT) and received (RECV).
probe_events() { # TAG SENT RECV
  sed -n 's/^sent .* offset=[0-9]* //p' "$work/$1.out" >"$2"
  sed -n 's/^recv .* offset=[0-9]* //p' "$work/$1.out" >"$3"
}

# Notes at offsets over several cycles, then a dump of 4104 bytes (more than
# a hardware card's 4096-byte output buffer) and one of 30720, each with a
# note right after it: 9 events. The second dump is sent while the first
# may still be on its way at the speed of a MIDI cable (1.3 s), so a port
# that paces dumps keeps them and the notes in order.
dump_sends=(
  --at 2:0:903c64 --at 2:511:903d64 --at 3:1023:803c40 --at 4:7:b00740 --at 5:300:803d40
  --sysex 8:0:4104 --at 8:600:903e64
  --sysex 40:0:30720 --at 40:600:903f64
)

# The milliseconds from each dump's sending to its arrival whole, the loop's
# periods included: "4104 bytes in N ms" per dump sent, or "not back".
dump_times() { # TAG
  awk '$1 == "sent" || $1 == "recv" {
         split("", f)
         for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) f[kv[1]] = kv[2]
         if (!("size" in f)) next
         if ($1 == "sent") { n++; size[n] = f["size"]; digest[n] = f["digest"]; at[n] = f["frame"] }
         else for (k = 1; k <= n; k++) if (size[k] == f["size"] && digest[k] == f["digest"] && !(k in back))
                back[k] = ((f["frame"] - at[k] + 4294967296) % 4294967296) / 48 }
       END { for (k = 1; k <= n; k++) {
               if (k in back) printf "%s%d bytes in %.0f ms", sep, size[k], back[k]
               else printf "%s%d bytes not back", sep, size[k]
               sep = ", " }
             print "" }' "$work/$1.out"
}

# The bytes that card $1's input substreams have taken from the kernel's
# USB driver so far (its "Rx bytes").
card_rx_bytes() { # CARD
  awk '/^Input/ { on = 1 } /^Output/ { on = 0 } on && /Rx bytes/ { n += $NF } END { print n + 0 }' /proc/asound/card$1/midi0
}

# A part of a scenario that cannot judge its behaviour in this run says so
# here and returns 0: the scenario goes on with its next part and ends as
# not judged, unless a part failed.
unjudged=""
cannot_judge() { # REASON
  say "cannot judge: $*"
  unjudged="${unjudged:+$unjudged; }$*"
}
judged_or_not() { [ -z "$unjudged" ] || not_judged "$unjudged"; }

# What probe TAG received is what it sent (EXPECTATION says so in words),
# unless JACK only gave a buffer of the cycle before again after XRun lines:
# then the caller's stale is set and the run cannot judge.
came_back_as_sent() { # TAG EXPECTATION
  if only_stale_repeats "$work/$1.sent" "$work/$1.recv"; then
    stale=1
    return 0
  fi
  expect "$2" test "$(cat "$work/$1.sent")" = "$(cat "$work/$1.recv")"
}

# Succeeds when JACK reported XRun lines and the events RECV (a file, one per
# line) differ from SENT only by lines given again right after themselves:
# in a cycle in which a client "was not finished" JACK hands that client's
# buffer of the cycle before to its readers again.
only_stale_repeats() { # SENT RECV
  local xruns
  xruns=$(cat "$work"/jackd-*.err 2>/dev/null | grep -c XRun || true)
  [ "$xruns" -gt 0 ] && ! cmp -s "$1" "$2" && [ "$(cat "$1")" = "$(uniq "$2")" ]
}

notes_and_dumps_go_both_ways_whole_and_in_order() { # SERVER BACKEND
  # What the nine events come to on the wire, each message with its status
  # byte (USB MIDI carries every message whole): 5 notes, the two dumps and
  # a note after each.
  local wire=$((5 * 3 + 4104 + 3 + 30720 + 3)) rx_to rx_from overruns
  overruns=$(seq_midi_overruns)
  rx_to=$(card_rx_bytes "$usb_gadget_card")
  rx_from=$(card_rx_bytes "$usb_device_card")
  start_bg to "$probe" -j "$1" -c to --send "$to_out" --recv "$to_in" "${dump_sends[@]}" --expect 9 --timeout 45
  start_bg from "$probe" -j "$1" -c from --send "$from_out" --recv "$from_in" "${dump_sends[@]}" --expect 9 --timeout 45
  expect "both probes end" wait_for 55 eval '! running to && ! running from'
  local tag ok=0 way card before got lost=0 stale=0
  for tag in to from; do
    way="toward the device" card=$usb_gadget_card before=$rx_to
    [ $tag = to ] || way="from the device" card=$usb_device_card before=$rx_from
    stop_bg $tag || say "$tag: the probe did not receive everything"
    probe_events $tag "$work/$tag.sent" "$work/$tag.recv"
    say "$way, came back:"; cut -c1-60 "$work/$tag.recv" | sed 's/^/    /'
    echo "$2 $way: $(dump_times $tag)" >>"$figures"
    say "$(tail -n1 "$figures")"
    expect "9 sent $way" test "$(wc -l <"$work/$tag.sent")" = 9 || ok=1
    got=$(( $(card_rx_bytes "$card") - before ))
    say "$way: the receiving card took $got of the $wire bytes from USB"
    # The emulated USB link itself now and then loses a few messages (seen
    # with both backends, notes that the receiving card never took): such a
    # run cannot judge the bridge. What the card took must reach JACK whole.
    # (The count moves only where the card's sequencer client reads the
    # substream; where portferry reads it, it stays, and nothing is excused.)
    if [ "$(cat "$work/$tag.sent")" != "$(cat "$work/$tag.recv")" ] && [ "$got" -gt 0 ] && [ "$got" -lt "$wire" ]; then
      lost=1
      continue
    fi
    came_back_as_sent $tag "$way: every note and both dumps byte for byte, each as one event, in order" || ok=1
  done
  # A sending card that cut an event is no loss of the link's.
  expect "no card cut an event" test "$(seq_midi_overruns)" = "$overruns" || ok=1
  [ $ok != 0 ] || [ "$lost" = 0 ] || cannot_judge "the emulated USB link lost bytes before the receiving card"
  [ $ok != 0 ] || [ "$stale" = 0 ] || cannot_judge "JACK gave a buffer of the cycle before again after XRun lines"
  return $ok
}

# The kernel's own floor for the loop the round trips take (the gadget's
# raw output, USB, the device's raw input; no JACK, no bridge): writer,
# kernel path and receive stamp at SCHED_FIFO 80, as portferry's MIDI
# threads run. The gadget's driver answers a drain only some 60 ms after
# its bytes left (measured here: p50 59.8 ms with a kernel path of 0.4 ms),
# so the floor is taken without draining, and the drain is measured apart.
usb_loop_floor_of_the_kernel() {
  usb_midi_device
  local out=hw:$usb_gadget_card,0,0 in=hw:$usb_device_card,0 p50
  "$loop_probe" --out "$out" --in "$in" --count 200 --rt 80 --drain none >"$work/floor.out" 2>&1 ||
    { cat "$work/floor.out"; return 1; }
  "$loop_probe" --out "$out" --in "$in" --count 30 --interval-us 100000 --rt 80 --drain each >"$work/drain.out" 2>&1 ||
    { cat "$work/drain.out"; return 1; }
  sed 's/^/  /' "$work/floor.out"
  p50=$(awk '$1 == "floor" { sub("p50_us=", "", $2); printf "%.2f", $2 / 1000 }' "$work/floor.out")
  expect "a floor measured" is_number "$p50"
  echo "floor_p50_ms=$p50" >>"$figures"
  echo "kernel floor, gadget out -> USB -> device in: $(grep '^floor ' "$work/floor.out");" \
    "drain of the gadget's output: $(grep '^drain ' "$work/drain.out")" >>"$figures"
}

# jack_midi_latency_test through the route from the device (the gadget's
# out-port, USB, the device's in-port), 100 messages. The loop is three
# periods long (one out, one in, one that JACK adds to the feedback loop),
# and the error is what the average and the worst take beyond them. The
# bound is generous: the average error within 10 ms of the kernel's floor
# of the same boot (measured here: seq +1.0 to +1.8 ms, raw +2.2 to +6.1 ms,
# against a floor of 0.8 to 0.9 ms). The worst is reported, not judged: one cycle that JACK
# misses under emulation holds a message back by a period or more.
round_trip_against_the_kernel_floor() { # SERVER BACKEND
  JACK_DEFAULT_SERVER=$1 start_bg lat jack_midi_latency_test -s 100 -t 10 "$from_out" "$from_in"
  expect "the latency test ends" wait_for 120 eval '! running lat'
  local lat_status=0
  stop_bg lat || lat_status=$?
  grep -E '^(Average|Highest|Lowest|Peak|Messages|Xruns)' "$work/lat.out" | sed 's/^/  /'
  # A cycle that JACK missed under emulation (its own count, or the
  # server's XRun lines) can lose the test a message, and the test then
  # gives up: that run cannot judge the round trip.
  if [ "$lat_status" != 0 ] && { grep -q '^Xruns: [1-9]' "$work/lat.out" || grep -q XRun "$work"/jackd-*.err; }; then
    cannot_judge "JACK reported xruns during the round trips"
    return 0
  fi
  expect "it ends well" test "$lat_status" = 0
  local three avg high jitter floor
  three=$(awk -v p=$period 'BEGIN { printf "%.3f", 3 * p / 48 }')
  avg=$(awk '/^Average latency:/ { printf "%.2f", $3 - '"$three"' }' "$work/lat.out")
  high=$(awk '/^Highest latency:/ { printf "%.2f", $3 - '"$three"' }' "$work/lat.out")
  jitter=$(awk '/^Average MIDI jitter:/ { print $4 }' "$work/lat.out")
  floor=$(sed -n 's/^floor_p50_ms=//p' "$figures" | tail -n1)
  echo "$2 round trip from the device: average error +$avg ms, worst +$high ms, average jitter $jitter ms" \
    "(kernel floor p50 ${floor:-not measured} ms)" >>"$figures"
  say "$(tail -n1 "$figures")"
  expect "100 messages back" grep -q '^Messages received: 100$' "$work/lat.out"
  expect "the average error within 10 ms of the floor" num_le "$avg" "$(awk -v f="${floor:-0}" 'BEGIN { print f + 10 }')"
}

# The same route message by message, with exact frames, through a stall of
# the server: pf_jack_probe sends 110 notes, one every third cycle at
# offsets spread over the period, and receives them back (the loop is three
# periods here too: the probe both sends and receives). Once 20 have come
# back, jackd is stopped for 0.2 s. Its dummy driver then starts its
# schedule afresh, and JACK's estimate of the frame clock lies behind the
# cycles for seconds while its filter follows: a bridge that times its
# writes by that estimate sends late, and its answers land at the first
# frame of a cycle after. Judged: the median error of the notes sent from
# 25 to 90 notes after the stall (1.6 to 5.8 s), within 4 ms of the kernel's
# floor. Measured (stock kernel and 6.12, against a floor of 27 to 42
# frames): before the backends bounded JACK's estimate by the cycles that
# have begun, raw 1074 to 2012 frames in 5 boots, sequencer 1568 to 2888 in
# 12; after, raw 31 to 67 in 11, sequencer 60 to 115 in 4. The notes right
# after the stall come back up to 12000 frames late under both backends,
# before and after, while JACK catches up.
stalled_round_trip() { # SERVER BACKEND
  local k sends=() at=0 median floor
  for k in $(seq 0 109); do
    sends+=(--at "$((3 * k + 2)):$(((k * 37) % period)):903c$(printf %02x $((k + 1)))")
  done
  start_bg rt "$probe" -j "$1" -c rt --send "$from_out" --recv "$from_in" "${sends[@]}" --expect 110 --timeout 45
  expect "20 notes back" wait_for 30 eval '[ "$(received rt)" -ge 20 ]'
  at=$(grep -c '^sent ' "$work/rt.out")
  kill -STOP "${bg_pid[jackd-$1]}"
  sleep 0.2
  kill -CONT "${bg_pid[jackd-$1]}"
  expect "the probe's round trip ends" wait_for 50 eval '! running rt'
  stop_bg rt || say "the probe did not receive every note"
  median=$(awk -v p=$period -v from=$((at + 25)) -v to=$((at + 90)) '
      $1 == "sent" || $1 == "recv" {
        for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) f[kv[1]] = kv[2]
        key = $NF
        if ($1 == "sent") { sent[key] = f["frame"]; n[key] = ++count }
        else if ((key in sent) && n[key] >= from && n[key] <= to)
          print ((f["frame"] - sent[key] + 4294967296) % 4294967296) - 3 * p
      }' "$work/rt.out" | sort -n | awk '{ d[NR] = $1 } END { if (NR >= 50) printf "%.0f", d[int((NR + 1) / 2)] }')
  expect "50 or more of those notes back" is_number "$median"
  floor=$(sed -n 's/^floor_p50_ms=//p' "$figures" | tail -n1)
  awk -v b="$2" -v m="$median" -v f="${floor:-0}" 'BEGIN {
      printf "%s round trip from the device after jackd stood still 0.2 s: median error %+d frames (%+.2f ms, kernel floor p50 %.2f ms)\n",
             b, m, m / 48, f }' >>"$figures"
  say "$(tail -n1 "$figures")"
  expect "the median within 4 ms of the floor" \
    num_le "$median" "$(awk -v f="${floor:-0}" 'BEGIN { printf "%.0f", f * 48 + 192 }')"
}

# A burst from the device, as a controller sends one over USB: 5000 numbered
# controller messages in one JACK event, JACK -> the gadget's out-port ->
# USB -> the device's in-port -> JACK, on a server of 4096 frames (85 ms).
# The device hands them over in some 50 ms, so more reach portferry within
# one cycle than that cycle's JACK buffer takes (2727 three-byte events, 12
# bytes each of its 32 KB): the rest waits for the next cycle. Every message
# reaches JACK once and in order, or the kernel's loss is reported; the JACK
# library refuses no event, so none of its lines reaches standard error.
# Measured before what the buffer could not take waited: 3629 of 5000 back
# (the first 2727 in order), with 316 lines of the JACK library; after, 5000
# of 5000 and none.
burst_from_the_device_reaches_jack_whole() {
  local n=5000 status=0 i hex="" b period=4096
  start_bridge raw-burst raw
  for ((i = 0; i < n; i++)); do
    printf -v b '%02x%02x%02x' $((0xB0 | ((i >> 14) & 15))) $(((i >> 7) & 127)) $((i & 127))
    hex+=$b
  done
  start_bg burst "$probe" -j raw-burst -c burst --send "$from_out" --recv "$from_in" --at "2:0:$hex" \
    --expect $n --timeout 30
  expect "the probe ends" wait_for 40 eval '! running burst'
  stop_bg burst || true
  grep -v '^sent ' "$work/burst.out" >"$work/burst.rx"
  "$PF_BUILD_DIR/pf_seq_tool" check "$work/burst.rx" $n >"$work/burst.check" || status=$?
  awk '$1 == "recv" { c[$3]++ } END { for (k in c) if (c[k] > m) m = c[k]; print "most in one cycle: " m + 0 }' \
    "$work/burst.rx" >"$work/burst.most"
  grep -v -e '^scan: \(added\|opened\) port ' "$work/pf.err" >"$work/burst.other" || true
  echo "raw burst of $n from the device: back: $(cat "$work/burst.check"), $(cat "$work/burst.most");" \
    "$(wc -l <"$work/burst.other") other line(s) on standard error" >>"$figures"
  say "$(tail -n1 "$figures")"
  sed 's/^/    /' "$work/burst.other" | head -n 5
  printf '%s\n' "^midi_in: port ${from_in#tidegate:}: [0-9]* byte(s) of input lost, the device's buffer was full\$" \
    >"$work/burst.lost"
  if [ "$status" != 0 ] && grep -q -f "$work/burst.lost" "$work/pf.err"; then
    say "the kernel dropped input, and portferry reported it"
  else
    expect "all $n messages reached JACK, each once, in order" test "$status" = 0
  fi
  expect "nothing on standard error but the ports and the kernel's reported losses" \
    eval "! grep -v -f '$work/burst.lost' '$work/burst.other'"
}

received() { grep -c '^recv ' "$work/$1.out"; }
received_more() { # TAG COUNT
  [ "$(received "$1")" -gt "$2" ]
}

# Connects probe TAG to OUT and from IN, which came back, and succeeds once
# it has received more than SEEN events; a connection that JACK refused is
# tried again at the next call. (The long-lived probe itself cannot follow
# its ports: after a port came back under its name, that client's lookups
# of the name missed the new port for many seconds, seen with jackd 1.9.21,
# while a new client such as jack_connect finds it.)
flows_again() { # SERVER TAG OUT IN SEEN
  jack_connect -s "$1" "$2:out" "$3" >/dev/null 2>&1 || true
  jack_connect -s "$1" "$4" "$2:in" >/dev/null 2>&1 || true
  wait_for 3 received_more "$2" "$5"
}

# Pulls the device out and puts it back: its ports go and come back, in
# service, and the probes to and from, connected to them again, receive
# again.
replug_round() { # SERVER BACKEND
  local to_seen from_seen
  usb_midi_unplug
  expect "the USB ports go" wait_for 30 usb_ports_gone "$1"
  expect "portferry lives" running pf
  to_seen=$(received to) from_seen=$(received from)
  usb_midi_plug
  expect "the USB ports are back in service" wait_for 60 in_service "$2" "${usb_names[@]}"
  expect "MIDI flows toward the device again" wait_for 20 flows_again "$1" to "$to_out" "$to_in" "$to_seen" ||
    { usb_byte_counts; return 1; }
  expect "MIDI flows from the device again" wait_for 20 flows_again "$1" from "$from_out" "$from_in" "$from_seen" ||
    { usb_byte_counts; return 1; }
}

# The kernel's byte counts of both cards' raw MIDI substreams (Tx: written
# toward USB, Rx: received from it), twice a second apart: which leg of a
# route carries bytes.
usb_byte_counts() {
  local i c
  for i in 1 2; do
    for c in $usb_gadget_card $usb_device_card; do
      say "card $c: $(awk '/^(Output|Input)/ { d = $1 } /bytes/ { printf "%s %s ", d, $NF }' /proc/asound/card$c/midi0)"
    done
    sleep 0.5
  done
}

# Five times out and in while a note goes each way every cycle; the ports
# come back under the same names and aliases, MIDI flows again both ways,
# and threads, descriptors and memory are as before (after warm-up rounds,
# see warm_up). Then SIGTERM: status 0.
replugged_five_times_while_midi_flows() { # SERVER BACKEND
  local before after i
  start_bg to "$probe" -j "$1" -c to --send "$to_out" --recv "$to_in" --every 1:10:903c64 --timeout 900
  start_bg from "$probe" -j "$1" -c from --send "$from_out" --recv "$from_in" --every 1:20:903d64 --timeout 900
  expect "MIDI flows toward the device" wait_for 20 traffic_flows to
  expect "MIDI flows from the device" wait_for 20 traffic_flows from
  usb_aliases "$1" >"$work/aliases.before"
  sed 's/^/  /' "$work/aliases.before"
  warm_up replug_round "$1" "$2"
  before=$(resources "${bg_pid[pf]}")
  local t0=$SECONDS
  for ((i = 1; i <= 5; i++)); do
    replug_round "$1" "$2"
  done
  echo "$2 replug: 5 rounds in $((SECONDS - t0)) s" >>"$figures"
  say "$(tail -n1 "$figures")"
  usb_aliases "$1" >"$work/aliases.after"
  expect "the same names and aliases" diff "$work/aliases.before" "$work/aliases.after"
  expect "MIDI flows toward the device again" wait_for 20 traffic_flows to
  expect "MIDI flows from the device again" wait_for 20 traffic_flows from
  after=$(resources "${bg_pid[pf]}")
  resources_back "$before" "$after" "$2"
  expect "portferry ends with status 0 on SIGTERM" stop_bg pf TERM
}

# How often the kernel's MIDI driver of a card cut an event short: what did
# not fit into the card's output buffer (it says so only in the kernel log).
seq_midi_overruns() { dmesg | grep -c 'seq_midi: MIDI output buffer overrun' || true; }

# The device pulled out while a dump goes each way: a JACK event of 30719
# bytes, a SysEx's head without its 0xF7, so that at the pull the dump is
# unfinished on the receiving side in every case, and still on its way
# toward the device where the output is paced to a cable's speed (about
# 10 s). Nothing after it is disturbed: portferry lives, the other loop's
# notes all come back, and once the device is back a note, a dump of 1024
# bytes (which the card's output buffer takes whole) and a note go each way
# whole and alone (nothing of the old dump among them), and no card cut an
# event short on the way.
pulled_out_in_the_middle_of_dumps() { # SERVER BACKEND
  local overruns
  overruns=$(seq_midi_overruns)
  start_bg other "$probe" -j "$1" -c other --send "$other_out" --recv "$other_in" --every 1:10:903c64 --timeout 900
  expect "the other loop flows" wait_for 20 traffic_flows other
  # The sequencer backend sends no SysEx without its end: there two whole
  # dumps go each way. Toward the card it holds what the device has not yet
  # taken and forgets it when the device goes, so that no tail reaches the
  # device once it is back under the same address (where its bare data
  # bytes would be read as notes); the USB device takes the two in about
  # 0.4 s, so the pull may also come after their end.
  local -a dump=(--sysex 2:0:30720:head)
  [ "$2" = raw ] || dump=(--sysex 2:0:30720 --sysex 3:0:30720)
  start_bg dumpto "$probe" -j "$1" -c dumpto --send "$to_out" "${dump[@]}" --cycles 2000 --timeout 900
  start_bg dumpfrom "$probe" -j "$1" -c dumpfrom --send "$from_out" "${dump[@]}" --cycles 2000 --timeout 900
  expect "both dumps sent" wait_for 20 eval 'grep -q "^sent " "$work/dumpto.out" && grep -q "^sent " "$work/dumpfrom.out"'
  sleep 0.5
  usb_midi_unplug
  expect "the USB ports go" wait_for 30 usb_ports_gone "$1"
  expect "portferry lives" running pf
  expect "the other loop flows while the device is out" wait_for 10 traffic_flows other
  usb_midi_plug
  expect "the USB ports are back in service" wait_for 60 in_service "$2" "${usb_names[@]}"
  local -a after_sends=(--at 2:0:903c64 --sysex 4:0:1024 --at 4:600:903d64)
  start_bg to "$probe" -j "$1" -c to --send "$to_out" --recv "$to_in" "${after_sends[@]}" --cycles 300 --timeout 60
  start_bg from "$probe" -j "$1" -c from --send "$from_out" --recv "$from_in" "${after_sends[@]}" --cycles 300 --timeout 60
  expect "both probes end" wait_for 70 eval '! running to && ! running from'
  local tag ok=0 stale=0
  for tag in to from; do
    stop_bg $tag || true
    probe_events $tag "$work/$tag.sent" "$work/$tag.recv"
    say "$tag, came back:"; cut -c1-60 "$work/$tag.recv" | sed 's/^/    /'
    expect "$tag: 3 sent" test "$(wc -l <"$work/$tag.sent")" = 3 || ok=1
    came_back_as_sent $tag "$tag: the note, the dump and the note after the replug, and nothing else" || ok=1
  done
  expect "the other loop's notes all came back" traffic_unharmed other || ok=1
  expect "no card cut an event, of the old dump's tail either" test "$(seq_midi_overruns)" = "$overruns" || ok=1
  [ $ok != 0 ] || [ "$stale" = 0 ] || cannot_judge "JACK gave a buffer of the cycle before again after XRun lines"
  local t
  for t in other dumpto dumpfrom; do stop_bg $t >/dev/null || true; done
  return $ok
}

# The error of each message that probe TAG received, matched to what it sent
# by its bytes, in order: its frames from the nearest whole number of
# periods after its sending, as "n=N periods=MIN-MAX late=L p50=E p99=E
# max=E" (frames, absolute values; L: more than three periods after).
loop_errors() { # TAG
  awk -v p=$period '
    $1 == "sent" || $1 == "recv" {
      fr = ""
      for (i = 2; i <= NF; i++) if ($i ~ /^frame=/) fr = substr($i, 7)
      b = substr($0, index($0, "bytes="))
      if ($1 == "sent") { s[b, ns[b]++] = fr; next }
      if (nr[b] >= ns[b]) next
      d = (fr - s[b, nr[b]++] + 4294967296) % 4294967296
      k = int((d + p / 2) / p); e = d - k * p
      print k, (e < 0 ? -e : e)
    }' "$work/$1.out" | sort -n -k2 |
    awk '{ k[NR] = $1; e[NR] = $2; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1; late += ($1 > 3) }
         END { if (NR == 0) print "n=0"
               else printf "n=%d periods=%d-%d late=%d p50=%d p99=%d max=%d\n", NR, lo, hi, late, e[int((NR + 1) / 2)], e[int(NR * 0.99 + 0.5)], e[NR] }'
}
# One field of loop_errors' line.
loop_field() { sed -n "s/.*\\b$2=\\([0-9-]*\\).*/\\1/p" <<<"$1"; }

# Toward a hardware port the sequencer backend hands the kernel only the
# pieces of a dump that are due within two cycles, so three bank dumps to
# the USB device delay no note to another port: 120 notes through Midi
# Through's loop, one every other cycle while the dumps go, 99 in 100 within
# 2 ms (96 frames) of a whole number of periods and none beyond 4 ms
# (measured before the backend held dumps back per port: the notes up to
# 12.3 s late behind the dumps in the client's output pool; with it, on a
# machine running two more guests, the worst note of a run was now and then
# 100 frames off, the sender's offset: placed at its cycle's first frame
# while the bound of JACK's estimate after a late callback held it). The device takes the dumps as fast as it drains
# them (the kernel shows its buffer in /proc/asound): the time in which the
# device's card handed them to USB goes to the figures, and is judged
# within 2 s (before: 30.0 s, at a cable's rate).
# The device card's "Tx bytes" (what its output substream handed to USB)
# every 20 ms, "MS BYTES" a line, until killed; with the shell's builtins
# only, so that the watch itself loads the emulated machine little.
tx_bytes_watch() {
  local t0=${EPOCHREALTIME/./} line on tick
  mkfifo "$work/tick"
  exec {tick}<>"$work/tick"
  while :; do
    on=0
    while read -r line; do
      [[ $line != Output* ]] || on=1
      if [ $on = 1 ] && [[ $line == *"Tx bytes"* ]]; then
        echo "$(((${EPOCHREALTIME/./} - t0) / 1000)) ${line##* }"
        break
      fi
    done </proc/asound/card$usb_device_card/midi0
    read -r -t 0.02 -u "$tick" line || true
  done
}
# The milliseconds from the first byte of tx_bytes_watch's FILE to N bytes.
tx_span_ms() { # FILE N
  awk -v n="$2" 'NR == 1 { b0 = $2 } $2 > b0 && !s { s = $1 } $2 - b0 >= n { print $1 - s; exit }' "$1"
}

# The XRun lines that the JACK servers printed so far.
jack_xruns() { cat "$work"/jackd-*.err 2>/dev/null | grep -c XRun || true; }

# Judges loop_errors' STATS: its FIELD (max, p50) within BOUND frames of a
# whole number of periods, and no message more than PERIODS periods after
# its sending. A cycle that JACK missed under emulation (XRun lines since
# XRUNS) holds a message back by a period or more: such a run cannot judge
# the bounds, but no message may then be more than ten periods late.
judge_loop_errors() { # STATS FIELD BOUND PERIODS XRUNS WHAT
  if num_le "$(loop_field "$1" "$2")" "$3" && num_le "$(loop_field "$1" periods | cut -d- -f2)" "$4"; then
    return 0
  fi
  if [ "$(jack_xruns)" -gt "$5" ]; then
    expect "$6: none more than ten periods late though JACK missed cycles" \
      num_le "$(loop_field "$1" periods | cut -d- -f2)" 10
    cannot_judge "JACK reported xruns while $6 went"
    return 0
  fi
  expect "$6: $2 within $3 frames of a whole number of periods, none more than $4 periods late" false
}

dumps_hold_back_no_other_port() { # SERVER BACKEND
  local stats watch span xruns
  xruns=$(jack_xruns)
  tx_bytes_watch >"$work/tx.out" &
  watch=$!
  start_bg other "$probe" -j "$1" -c other --send "$other_out" --recv "$other_in" --every 2:100:903c64 --expect 120 --timeout 60
  start_bg dumps "$probe" -j "$1" -c dumps --send "$to_out" --recv "$to_in" \
    --sysex 20:0:30720 --sysex 21:0:30720 --sysex 22:0:30720 --expect 3 --timeout 60
  expect "both probes end" wait_for 70 eval '! running other && ! running dumps'
  stop_bg other || say "the notes' probe did not receive everything"
  stop_bg dumps || say "the dumps' probe did not receive everything"
  kill "$watch"
  wait "$watch" 2>/dev/null || true
  span=$(tx_span_ms "$work/tx.out" $((3 * 30720)))
  stats=$(loop_errors other)
  echo "$2 notes through Midi Through during three 30 KB dumps to the USB device: $stats (frames)" >>"$figures"
  say "$(tail -n1 "$figures")"
  echo "$2 three 30 KB dumps to the USB device: its card handed them to USB in ${span:-(not all)} ms" >>"$figures"
  say "$(tail -n1 "$figures")"
  expect "120 notes back" test "$(loop_field "$stats" n)" = 120
  judge_loop_errors "$stats" p99 96 3 "$xruns" "the notes through Midi Through"
  judge_loop_errors "$stats" max 192 3 "$xruns" "the notes through Midi Through"
  expect "the three dumps came back" test "$(grep -c '^recv .*size=30720 ' "$work/dumps.out")" = 3
  expect "the device took them within 2 s" num_le "${span:-99999}" 2000
}

# A dense stream to the USB device keeps its times: 40 controllers a cycle
# (1875 a second, 5.6 kB/s, more than a MIDI cable carries) for 150 cycles,
# their median back within 2 ms of a whole number of periods beyond the
# kernel's floor of the same USB loop, and none a period later than the
# loop's three: the emulated USB link stalls for up to 10 ms now and then
# (a few messages in a hundred 2 to 10 ms late, arriving together), as it
# did before the sequencer backend paced anything (max 15 ms). Measured
# before the backend saw the device drain: p50 1.7 s late and growing,
# paced at a cable's rate.
dense_stream_keeps_its_times() { # SERVER BACKEND
  local sends=() i stats floor xruns
  xruns=$(jack_xruns)
  for i in $(seq 0 39); do sends+=(--every "1:$((i * 25)):b007$(printf %02x "$i")"); done
  start_bg dense "$probe" -j "$1" -c dense --send "$to_out" --recv "$to_in" "${sends[@]}" --cycles 150 --timeout 60
  expect "the probe ends" wait_for 70 eval '! running dense'
  stop_bg dense || say "the probe did not end well"
  stats=$(loop_errors dense)
  floor=$(sed -n 's/^floor_p50_ms=//p' "$figures" | tail -n1)
  echo "$2 5.6 kB/s of controllers to the USB device: $stats (frames; kernel floor p50 ${floor:-not measured} ms)" >>"$figures"
  say "$(tail -n1 "$figures")"
  expect "all but the last cycles' back" num_le $((145 * 40)) "$(loop_field "$stats" n)"
  judge_loop_errors "$stats" p50 "$(awk -v f="${floor:-0}" 'BEGIN { printf "%.0f", f * 48 + 96 }')" 4 "$xruns" \
    "the controllers"
}

# SIGTERM while a dump is on its way to the device: the dump is ended with
# its end byte (0xF7) after the bytes it had sent, so that the device is not
# left inside a SysEx, and one line says so. A dump every 8 cycles keeps
# one on its way at any time: the device takes at most some 3.5 KB a cycle. What the device took is read on the gadget's
# side with aseqdump. (Measured before the end byte: 8064 of 30720 bytes,
# no end byte, nothing said.)
sigterm_in_the_middle_of_a_dump() { # SERVER BACKEND
  local sends=() k line sent_bytes tail_len last from
  # Only what portferry says from here on counts.
  from=$(($(wc -l <"$work/pf.err") + 1))
  for k in $(seq 0 11); do sends+=(--sysex "$((2 + 8 * k)):0:30720"); done
  start_bg gadget aseqdump -p "$usb_gadget_client:0"
  expect "aseqdump listens" wait_for 10 grep -q 'Waiting for data' "$work/gadget.out"
  start_bg cut "$probe" -j "$1" -c cut --send "$to_out" "${sends[@]}" --cycles 200 --timeout 60
  expect "two dumps sent" wait_for 20 eval '[ "$(grep -c "^sent " "$work/cut.out")" -ge 2 ]'
  sleep 0.3
  local status=0
  term_and_time pf || status=$?
  expect "portferry ends with status 0 on SIGTERM" test "$status" = 0
  sleep 1
  stop_bg gadget >/dev/null 2>&1 || true
  stop_bg cut >/dev/null 2>&1 || true
  tail -n +"$from" "$work/pf.err" >"$work/pf.cut"
  line=$(grep '^dump of ' "$work/pf.cut" || true)
  say "portferry said: ${line:-nothing about a dump}"
  expect "one line says the dump was cut" \
    eval '[ "$(grep -c "^dump of 30720 bytes cut at stop after [0-9]* bytes: ${to_out#tidegate:}\$" "$work/pf.cut")" = 1 ]'
  sent_bytes=$(sed -n 's/^dump of 30720 bytes cut at stop after \([0-9]*\) bytes: .*/\1/p' "$work/pf.cut")
  # The bytes of the SysEx pieces after the last 0xF0, as the gadget's
  # sequencer client delivered them.
  read -r tail_len last < <(awk '/System exclusive/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9A-F][0-9A-F]$/) { if ($i == "F0") n = 0; n++; l = $i } }
                               END { print n + 0, l }' "$work/gadget.out")
  echo "$2 SIGTERM in the middle of a dump: ${line:-no line}; the device took $tail_len bytes of it, the last $last" >>"$figures"
  say "$(tail -n1 "$figures")"
  expect "the device took the bytes sent and the end byte" test "$tail_len" = "$((sent_bytes + 1))"
  expect "the last byte it took is 0xF7" test "$last" = F7
}

# The JACK period changes (1024 to 2048 frames and back) while three dumps
# of 30720 bytes go to the device, paced in pieces due within two cycles of
# the period at hand: all three come back whole and in order, and no card
# cut an event. A cycle that JACK missed meanwhile (XRun lines) can lose a
# buffer's event in JACK itself: such a run that misses a dump cannot judge.
dumps_across_a_period_change() { # SERVER BACKEND
  local overruns ok=0 stale=0 xruns
  overruns=$(seq_midi_overruns)
  xruns=$(jack_xruns)
  start_bg bsdumps "$probe" -j "$1" -c bsdumps --send "$to_out" --recv "$to_in" \
    --sysex 2:0:30720 --sysex 3:0:30720 --sysex 4:0:30720 --expect 3 --timeout 60
  expect "the dumps are sent" wait_for 20 eval '[ "$(grep -c "^sent " "$work/bsdumps.out")" = 3 ]'
  JACK_DEFAULT_SERVER=$1 jack_bufsize 2048 >/dev/null
  expect "the probe ends" wait_for 70 eval '! running bsdumps'
  JACK_DEFAULT_SERVER=$1 jack_bufsize $period >/dev/null
  stop_bg bsdumps || say "the probe did not receive everything"
  probe_events bsdumps "$work/bsdumps.sent" "$work/bsdumps.recv"
  echo "$2 three 30 KB dumps to the USB device across a period change: $(dump_times bsdumps)" >>"$figures"
  say "$(tail -n1 "$figures")"
  if [ "$(jack_xruns)" -gt "$xruns" ] && [ "$(cat "$work/bsdumps.sent")" != "$(cat "$work/bsdumps.recv")" ]; then
    cannot_judge "JACK reported xruns while the dumps crossed the period change"
  else
    came_back_as_sent bsdumps "the three dumps whole and in order across the period change" || ok=1
  fi
  expect "no card cut an event" test "$(seq_midi_overruns)" = "$overruns" || ok=1
  [ $ok != 0 ] || [ "$stale" = 0 ] || cannot_judge "JACK gave a buffer of the cycle before again after XRun lines"
  return $ok
}

# What portferry TAG said of four 30 KB dumps to the device that a stop cut,
# and what the gadget's aseqdump GADGET saw: sets line (the cut line),
# sent_bytes (its count of bytes sent), dropped (the held dumps dropped with
# their line), begun (the dumps the device began, by their 0xF0), tail_len
# and last (the bytes of the last one, and its last byte).
cut_dumps() { # TAG GADGET
  line=$(grep '^dump of ' "$work/$1.err" || true)
  sent_bytes=$(sed -n 's/^dump of 30720 bytes cut at stop after \([0-9]*\) bytes: .*/\1/p' "$work/$1.err")
  dropped=$(grep -c "^message of 30720 bytes dropped: ${to_out#tidegate:}\$" "$work/$1.err" || true)
  read -r begun tail_len last < <(awk '/System exclusive/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9A-F][0-9A-F]$/) { if ($i == "F0") { b++; n = 0 } n++; l = $i } }
                                       END { print b + 0, n + 0, l }' "$work/$2.out")
}

# JACK freewheels (an export) while dumps to the device are on their way:
# four of 30720 bytes, one a cycle, so that the freewheel finds one being
# paced and others held behind it. The dump on its way is ended with its
# 0xF7 after the bytes sent, with its line; each dump that waited is dropped
# with its own line, so that every dump either reached the device (its 0xF0
# there) or is named. After the freewheel a note, a dump of 1024 bytes and a
# note go to the device whole and alone, nothing of the old dumps among
# them. (Measured before the held dumps were named: the cut line only, the
# dumps behind it gone without a word.)
freewheel_in_the_middle_of_dumps() { # SERVER BACKEND
  local sends=() k line sent_bytes begun tail_len last dropped
  for k in 0 1 2 3; do sends+=(--sysex "$((2 + k)):0:30720"); done
  start_bg fwgadget aseqdump -p "$usb_gadget_client:0"
  expect "aseqdump listens" wait_for 10 grep -q 'Waiting for data' "$work/fwgadget.out"
  # The probe stays until the freewheel has ended: a client that leaves
  # while JACK freewheels in real-time mode wedged the server here (its
  # cycles then only "Process error", jackd deaf to SIGTERM).
  start_bg fwdumps "$probe" -j "$1" -c fwdumps --send "$to_out" "${sends[@]}" --cycles 100000000 --timeout 60
  expect "the dumps are sent" wait_for 20 eval '[ "$(grep -c "^sent " "$work/fwdumps.out")" = 4 ]'
  JACK_DEFAULT_SERVER=$1 jack_freewheel y
  wait_for 10 grep -q '^dump of ' "$work/pf.err" || say "no dump was cut"
  sleep 1
  JACK_DEFAULT_SERVER=$1 jack_freewheel n
  expect "the bridge runs again" wait_for 20 takes_announcements
  stop_bg fwgadget >/dev/null 2>&1 || true
  stop_bg fwdumps >/dev/null 2>&1 || true
  cut_dumps pf fwgadget
  echo "$2 freewheel in the middle of 4 dumps to the USB device: ${line:-no line}; $dropped dropped with a line;" \
    "the device began $begun, took $tail_len bytes of the last, the last $last" >>"$figures"
  say "$(tail -n1 "$figures")"
  local ok=0
  if [ -z "$line" ] && [ "$begun" = 4 ] && [ "$dropped" = 0 ]; then
    cannot_judge "the freewheel came after the four dumps had gone"
    return 0
  fi
  expect "one line says the dump was cut" \
    eval '[ "$(grep -c "^dump of 30720 bytes cut at stop after [0-9]* bytes: ${to_out#tidegate:}\$" "$work/pf.err")" = 1 ]' || ok=1
  expect "the device took the bytes sent and the end byte" test "$tail_len" = "$((sent_bytes + 1))" || ok=1
  expect "the last byte it took is 0xF7" test "$last" = F7 || ok=1
  expect "every dump reached the device or is named as dropped" test "$((begun + dropped))" = 4 || ok=1
  local -a after_sends=(--at 2:0:903c64 --sysex 4:0:1024 --at 4:600:903d64)
  start_bg fwafter "$probe" -j "$1" -c fwafter --send "$to_out" --recv "$to_in" "${after_sends[@]}" --cycles 300 --timeout 60
  expect "the probe ends" wait_for 70 eval '! running fwafter'
  stop_bg fwafter || true
  probe_events fwafter "$work/fwafter.sent" "$work/fwafter.recv"
  say "after the freewheel, came back:"; cut -c1-60 "$work/fwafter.recv" | sed 's/^/    /'
  local stale=0
  came_back_as_sent fwafter "the note, the dump and the note after the freewheel, and nothing else" || ok=1
  [ $ok != 0 ] || [ "$stale" = 0 ] || cannot_judge "JACK gave a buffer of the cycle before again after XRun lines"
  return $ok
}

# portferry -w, and the JACK server ends while dumps to the device are on
# their way (four of 30720 bytes, one a cycle, as in the freewheel): the
# dump on its way is ended with its 0xF7 and its line, each one held behind
# it is named as dropped, and on the next server the same ports come back
# and a note, a dump of 1024 bytes and a note reach the device whole and
# alone, nothing of the old dumps among them.
server_ends_in_the_middle_of_dumps_under_w() { # SERVER BACKEND
  local sends=() k line sent_bytes begun tail_len last dropped st=0 ok=0 t0=$SECONDS t1 t2 t3
  start_portferry pfw -w -j "$1"
  expect "its USB ports are in JACK" wait_for 60 jack_ready "$1" "${usb_ports[@]}"
  for k in 0 1 2 3; do sends+=(--sysex "$((2 + k)):0:30720"); done
  start_bg wgadget aseqdump -p "$usb_gadget_client:0"
  expect "aseqdump listens" wait_for 10 grep -q 'Waiting for data' "$work/wgadget.out"
  start_bg wdumps "$probe" -j "$1" -c wdumps --send "$to_out" "${sends[@]}" --cycles 100000000 --timeout 60
  expect "the dumps are sent" wait_for 20 eval '[ "$(grep -c "^sent " "$work/wdumps.out")" = 4 ]'
  t1=$SECONDS
  stop_bg "jackd-$1" || st=$?
  expect "the server ends" test "$st" != 124
  expect "portferry waits for the next server" wait_for 10 grep -q '^waiting for the JACK server$' "$work/pfw.out"
  stop_bg wdumps >/dev/null 2>&1 || true
  sleep 1
  stop_bg wgadget >/dev/null 2>&1 || true
  cut_dumps pfw wgadget
  echo "$2 -w, the server ends in the middle of 4 dumps to the USB device: ${line:-no line}; $dropped dropped with a line;" \
    "the device began $begun, took $tail_len bytes of the last, the last $last" >>"$figures"
  say "$(tail -n1 "$figures")"
  if [ -z "$line" ] && [ "$begun" = 4 ] && [ "$dropped" = 0 ]; then
    cannot_judge "the server ended after the four dumps had gone"
  else
    expect "one line says the dump was cut" \
      eval '[ "$(grep -c "^dump of 30720 bytes cut at stop after [0-9]* bytes: ${to_out#tidegate:}\$" "$work/pfw.err")" = 1 ]' || ok=1
    expect "the device took the bytes sent and the end byte" test "$tail_len" = "$((sent_bytes + 1))" || ok=1
    expect "the last byte it took is 0xF7" test "$last" = F7 || ok=1
    expect "every dump reached the device or is named as dropped" test "$((begun + dropped))" = 4 || ok=1
  fi
  t2=$SECONDS
  start_jackd "$1" $period
  expect "a second life: Started." wait_for 30 eval '[ "$(grep -c "^Started.$" "$work/pfw.out")" = 2 ]'
  expect "the same USB ports in JACK" wait_for 60 jack_ready "$1" "${usb_ports[@]}"
  t3=$SECONDS
  local -a after_sends=(--at 2:0:903c64 --sysex 4:0:1024 --at 4:600:903d64)
  start_bg wafter "$probe" -j "$1" -c wafter --send "$to_out" --recv "$to_in" "${after_sends[@]}" --cycles 300 --timeout 60
  expect "the probe ends" wait_for 70 eval '! running wafter'
  stop_bg wafter || true
  probe_events wafter "$work/wafter.sent" "$work/wafter.recv"
  say "on the next server, came back:"; cut -c1-60 "$work/wafter.recv" | sed 's/^/    /'
  local stale=0
  came_back_as_sent wafter "the note, the dump and the note on the next server, and nothing else" || ok=1
  [ $ok != 0 ] || [ "$stale" = 0 ] || cannot_judge "JACK gave a buffer of the cycle before again after XRun lines"
  say "portferry -w up and dumps sent in $((t1 - t0)) s, the server's end judged in $((t2 - t1)) s," \
    "the next server and its ports up in $((t3 - t2)) s, the probe after $((SECONDS - t3)) s"
  st=0
  stop_bg pfw || st=$?
  expect "portferry -w ends with status 0 on SIGTERM" test "$st" = 0 || ok=1
  return $ok
}

# The scenarios: each backend's two pairs of parts, each pair on one JACK
# server and bridge.
notes_dumps_and_round_trip() { # SERVER BACKEND
  start_bridge "$1" "$2"
  round_trip_against_the_kernel_floor "$1" "$2"
  stalled_round_trip "$1" "$2"
  notes_and_dumps_go_both_ways_whole_and_in_order "$1" "$2"
  if [ "$2" = seq ]; then
    dumps_hold_back_no_other_port "$1" "$2"
    dense_stream_keeps_its_times "$1" "$2"
    # The mode changes in the middle of dumps judge the program's own
    # handling of them, the same on every kernel: an extra kernel's run
    # leaves them to the stock kernel's (PF_USB_MODE_CHANGES=0).
    if [ "${PF_USB_MODE_CHANGES:-1}" = 1 ]; then
      dumps_across_a_period_change "$1" "$2"
      freewheel_in_the_middle_of_dumps "$1" "$2"
      sigterm_in_the_middle_of_a_dump "$1" "$2"
      server_ends_in_the_middle_of_dumps_under_w "$1" "$2"
    fi
  fi
  judged_or_not
}
pulled_out_then_replugged_five_times() { # SERVER BACKEND
  start_bridge "$1" "$2"
  pulled_out_in_the_middle_of_dumps "$1" "$2"
  replugged_five_times_while_midi_flows "$1" "$2"
  judged_or_not
}

scenario usb_loop_floor_of_the_kernel
for backend in seq raw; do
  for s in notes_dumps_and_round_trip pulled_out_then_replugged_five_times; do
    eval "${s}_$backend() { $s $backend-${s:0:4} $backend; }"
    scenario "${s}_$backend"
  done
done
scenario burst_from_the_device_reaches_jack_whole
echo "== figures ($(uname -r), JACK period $period)"
grep -v '^floor_p50_ms=' "$figures" | sed 's/^/  /'
finish
