#!/bin/bash
# MIDI through the raw-MIDI backend on the real kernel: a loop from a JACK
# client through one virmidi device, the sequencer and a second virmidi
# device back to JACK, with exact frames; a sequencer application's event
# into a device's input; a card unplugged and plugged back while open; and
# MIDI threads that sleep while nothing is due.
# vm-module: snd-virmidi midi_devs=2 index=0
. "$(dirname "$0")/lib.sh"

period=1024

out0=tidegate:out-hw-0-0-0-Virtual-Raw-MIDI
in0=tidegate:in-hw-0-0-0-Virtual-Raw-MIDI
in1=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI

# The ticks of portferry's threads (user + system) so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/${bg_pid[$1]}/stat"; }

# The frames of a round trip through the program and the devices. A JACK
# event at offset O of cycle C is due at the device at offset O of cycle C+1;
# the bytes come back through the kernel at once and are read by the capture
# thread a little later, d frames after they were due, and placed d frames
# after their offset one period later again. The probe and the program feed
# each other, and JACK runs the connection that closes such a loop as a
# feedback connection, whose reader runs before its writer in the cycle: so
# whichever of the two runs first, JACK adds exactly one period of its own
# in one direction, and every event comes back at three periods and d frames
# after it was sent (bytes that reach the device in the next period, when
# O + d passes the cycle's end, are placed in the cycle after, at the same
# frame, also when the capture thread reads them before that period's
# process cycle has run). d is the
# time that the playback thread needs to wake and write plus the time the
# capture thread needs to wake and read, under software emulation. It must
# never be negative, and is judged twice: its median over the run, which a
# fault that holds every message back moves and the emulation's odd late
# wake-up does not, may be at most $median_bound frames (3.3 ms at 48 kHz);
# each d at most $tolerance frames (9.4 ms). Measured with JACK in real-time
# mode and other guests on the machine, 8 runs on the stock kernel: medians
# of d 43 to 76 frames, the largest d of a run 117 to 311 (above 220 in 2
# runs); 3 runs on 6.12: medians 43 to 87, the largest d 152 to 181. The
# bounds are about twice the largest median and 1.45 times the largest d
# seen; bytes written 144 frames (3 ms) after their due frame kept every d
# of a run below 340 but moved its median to 232. The first message of
# the run (an active-sensing byte) pays for the first use of the whole path
# (measured up to 255 frames) and is exempt from both bounds, not from the
# rest.
#
# The offsets sent are spread over the whole period, most of them well
# before its end: a fault that placed bytes a period off shows as d off by
# a period, one that clamped them to the last frame of the cycle as d far
# beyond the bound for all but the last offsets, one that clamped them to
# the first frame as d < 0, and one that took bytes in the cycle during
# which they arrived (read before its process callback ran, which under
# load may run long after the cycle began) as d < 0 on the last frame. A
# cycle that JACK missed or ran late (the server's XRun lines: a client
# "was not finished", the driver woke late) holds the events in flight
# back past the bound on d, by up to a period more. With XRun lines during
# the run, events late by no more than a period beyond the bound, or a
# median beyond its bound, make the scenario not judged rather than failed,
# as long as at least half of the events land within the bound: a fault of
# placement moves nearly all of them. Without XRun lines, any late event
# fails.
tolerance=450
median_bound=160

mixed_stream_comes_back_three_periods_later_at_its_offset() {
  start_jackd loop $period
  start_portferry pf -b raw -j loop
  expect "the ports exist" wait_for 60 jack_ready loop $out0 $in1
  virmidi_loop
  # The probe takes at most 32 bytes per event; the 1024-byte system
  # exclusive message travels from the sequencer side (next scenario).
  local sysex=f07e7f0901 f i hex
  for ((i = 0; i < 26; i++)); do printf -v hex '%02x' $((i * 5 % 128)); sysex+=$hex; done
  sysex+=f7
  local -a at=(
    2:0:fe
    4:0:903c64 4:300:b00764 4:700:c005 6:1:f8 6:2:fe 6:950:803c40
    8:517:903e50 8:518:903f50 8:519:e00040 10:250:$sysex 12:1000:fa 12:1000:fc
    14:123:b07b00 14:124:d020 16:77:a03c10 16:860:f20102
  )
  local args=()
  for f in "${at[@]}"; do args+=(--at "$f"); done
  start_bg probe "$probe" -j loop --send $out0 --recv $in1 "${args[@]}" --expect ${#at[@]} --timeout 90
  expect "every message comes back" wait_for 90 eval '! running probe'
  local xruns
  xruns=$(grep -c XRun "$work/jackd-loop.err" || true)
  expect "the probe ends well" stop_bg probe
  grep '^sent ' "$work/probe.out" >"$work/sent"
  grep '^recv ' "$work/probe.out" >"$work/recv"
  expect "${#at[@]} sent" test "$(wc -l <"$work/sent")" = ${#at[@]}
  # In a cycle in which a client "was not finished" (JACK's XRun lines),
  # JACK gives that client's readers its buffer of the cycle before again,
  # so one event comes back twice in a row; the run cannot judge then.
  local sent_bytes recv_bytes
  sent_bytes=$(sed 's/.*bytes=//' "$work/sent")
  recv_bytes=$(sed 's/.*bytes=//' "$work/recv")
  if [ "$xruns" -gt 0 ] && [ "$sent_bytes" != "$recv_bytes" ] && [ "$sent_bytes" = "$(uniq <<<"$recv_bytes")" ]; then
    not_judged "JACK gave an event of the cycle before again after XRun lines"
  fi
  expect "the same bytes in the same order" \
    test "$(sed 's/.*bytes=//' "$work/sent")" = "$(sed 's/.*bytes=//' "$work/recv")"
  expect "the sysex is one event of 32 bytes" \
    test "$(awk '/^recv .*bytes=f0 / { print NF - 5 }' "$work/recv")" = 32
  local ok=0
  paste -d ' ' <(sed -E 's/.* frame=([0-9]+) cycle=[0-9]+ cycle_start=[0-9]+ offset=([0-9]+) .*/\1 \2/' "$work/sent") \
               <(sed -E 's/.* frame=([0-9]+) cycle=[0-9]+ cycle_start=[0-9]+ offset=([0-9]+) .*/\1 \2/' "$work/recv") |
    awk -v n=$period -v tol=$tolerance -v mb=$median_bound -v xruns="$xruns" -v nj="$not_judged_status" '
      { d = ($3 - $1 + 4294967296) % 4294967296 - 3 * n; note = ""
        if (NR > 1) ds[++k] = d
        if (d >= 0 && (d <= tol || NR == 1)) note = ""
        else if (d > tol && d <= n + tol) { late++; note = " (late)" }
        else { bad++; note = " (wrong)" }
        printf "  sent at offset %d: back at offset %d, d = %d%s\n", $2, $4, d, note }
      END { for (i = 2; i <= k; i++) for (j = i; j > 1 && ds[j] < ds[j - 1]; j--) { t = ds[j]; ds[j] = ds[j - 1]; ds[j - 1] = t }
            med = k ? ds[int((k + 1) / 2)] : 0
            printf "  median d = %d%s\n", med, (med > mb ? " (late)" : "")
            if (bad) exit 1
            if ((late || med > mb) && xruns > 0 && 2 * late <= NR) { printf "  %d late with %d XRun lines from JACK\n", late, xruns; exit nj }
            exit late > 0 || med > mb }' >"$work/frames" || ok=$?
  cat "$work/frames"
  [ $ok != "$not_judged_status" ] || not_judged "JACK missed cycles and held events back"
  expect "each lands three periods and at most $tolerance frames after it was sent, the median at most $median_bound" test $ok = 0
}

# One event per run of aplaymidi: of what aplaymidi schedules on its queue
# for a virmidi client, the kernel (6.1) hands only the first event of a
# run to the device's input substreams; amidi on the device sees the same.
send_into_device0() { # hex-event
  smf "$work/one.mid" "00$1"
  aplaymidi -p "$(seq_client_id 'Virtual Raw MIDI 0-0'):0" "$work/one.mid"
}

dump_listens() { jack_lsp -s seq -c sxdump:input | grep -q "^ *$in0\$"; }
connect_dump() { dump_listens || { jack_connect -s seq $in0 sxdump:input 2>/dev/null && dump_listens; }; }

event_into_a_devices_sequencer_side_arrives_on_its_jack_port() {
  start_jackd seq $period
  start_portferry pf -b raw -j seq
  expect "the capture port exists" wait_for 60 jack_ready seq $in0
  aconnect -x
  start_bg probe "$probe" -j seq --recv $in0 --expect 4 --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  # The probe keeps 32 bytes of an event; jack_midi_dump prints all of them.
  # Its port exists before the client is active, and only an active
  # client's ports can be connected.
  JACK_DEFAULT_SERVER=seq start_bg dump jack_midi_dump sxdump
  expect "jack_midi_dump listens to $in0" wait_for 20 connect_dump
  local data="" i hex
  for ((i = 0; i < 1022; i++)); do printf -v hex '%02x' $((i % 128)); data+=$hex; done
  local -a events=(903c64 b00a40 803c40 "f0877f${data}f7")
  local seen
  for i in "${events[@]}"; do
    seen=$(grep -c '^recv ' "$work/probe.out" || true)
    send_into_device0 "$i"
    expect "event ${i:0:8} arrives" wait_for 20 eval '[ "$(grep -c "^recv " "$work/probe.out")" -gt '"$seen"' ]'
  done
  expect "the probe ends" wait_for 20 eval '! running probe'
  sed -n 's/^recv .*bytes=//p' "$work/probe.out" >"$work/got"
  expect "bytes 90 3c 64, b0 0a 40, 80 3c 40" test "$(head -n 3 "$work/got")" = \
    "$(printf '90 3c 64\nb0 0a 40\n80 3c 40')"
  awk '$2 == "f0" { $1 = ""; print substr($0, 2) }' "$work/dump.out" >"$work/sysex"
  expect "the system exclusive message of 1024 bytes comes whole, as one event" \
    test "$(wc -l <"$work/sysex") $(tr -d ' ' <"$work/sysex")" = "1 f0${data}f7"
}

unplugged_card_gives_its_ports_up_and_comes_back_when_bound() {
  start_jackd plug $period
  start_portferry pf -b raw -j plug
  expect "the card's 64 ports are opened" \
    wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 64 ]'
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/unbind
  expect "every port is deleted" \
    wait_for 30 eval '[ "$(grep -c "^scan: deleted port " "$work/pf.err")" = 64 ]'
  expect "no JACK port is left" wait_for 10 eval '! jack_lsp -s plug | grep -q "^tidegate:"'
  expect "the program runs on" running pf
  echo snd_virmidi.0 >/sys/bus/platform/drivers/snd_virmidi/bind
  expect "the ports come back" \
    wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf.err")" = 128 ]'
  grep -v '^scan: \(added\|opened\|deleted\) port ' "$work/pf.err" >"$work/other" || true
  [ ! -s "$work/other" ] || { say "other lines:"; sed 's/^/    /' "$work/other"; }
  expect "only the scan's lines were printed" test ! -s "$work/other"
  # Data flows through the new ports.
  start_bg probe "$probe" -j plug --recv $in0 --expect 1 --timeout 60
  expect "the probe is connected" wait_for 20 grep -q '^ready ' "$work/probe.out"
  send_into_device0 903c64
  expect "a note arrives after the card came back" wait_for 30 eval '! running probe'
  expect "it is the note" grep -q '^recv .*bytes=90 3c 64$' "$work/probe.out"
}

# Each thread of portferry with its voluntary context switches so far: one
# line "TID COUNT" per thread, read by one process, so that the snapshot
# takes little time of its own in a busy guest.
thread_switches() { # TAG
  awk '/^Pid:/ { t = $2 } /^voluntary_ctxt_switches:/ { print t, $2 }' /proc/"${bg_pid[$1]}"/task/*/status
}

# One idle run at PERIOD frames: 5 seconds of JACK cycles with every port in
# service and no MIDI. Writes "cycles N", "jackd T" and "portferry T" (ticks
# of user and system time) into $work/idle-PERIOD and each thread's
# voluntary switches into $work/switches-PERIOD, one "TID COUNT" line per
# thread.
idle_run() { # PERIOD
  local period=$1 before after jbefore jafter t0 t1
  start_jackd "idle$period" "$period"
  start_portferry "pf$period" -b raw -j "idle$period"
  expect "the card's 64 ports are opened" \
    wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf$period.err")" = 64 ]'
  # The ports' first cycles and passes are over.
  sleep 2
  t0=$(date +%s%N)
  thread_switches "pf$period" >"$work/switches.before"
  before=$(cpu_ticks "pf$period")
  jbefore=$(cpu_ticks "jackd-idle$period")
  sleep 5
  after=$(cpu_ticks "pf$period")
  jafter=$(cpu_ticks "jackd-idle$period")
  thread_switches "pf$period" >"$work/switches.after"
  t1=$(date +%s%N)
  join <(sort "$work/switches.before") <(sort "$work/switches.after") |
    awk '{ print $1, $3 - $2 }' >"$work/switches-$period"
  printf 'cycles %d\njackd %d\nportferry %d\n' $(( (t1 - t0) * 48000 / period / 1000000000 )) \
    $((jafter - jbefore)) $((after - before)) >"$work/idle-$period"
  stop_bg "pf$period" || true
  stop_bg "jackd-idle$period" || true
}

# With nothing due and nothing arriving the MIDI threads sleep: JACK's cycles
# do not wake them, so only the process thread wakes once a cycle. A MIDI
# thread woken by every cycle, as by a wake byte written in every cycle,
# wakes about as often as the process thread; one that polled without
# waiting would use a whole processor. Every thread but the process thread
# may wake a tenth as often as JACK has cycles and 20 times more (the scan
# every 2 seconds, the run loop every second, a MIDI thread's one-second
# wait), and portferry may use no more processor time than jackd itself,
# with a tenth and 2 ticks for the rounding of both counts and the noise of
# the emulated machine (measured: 13 ticks to jackd's 14 at 1024 frames, 37
# to 37 at 256; with a wake byte in every cycle 2.8 to 3.4 times jackd's).
# At 1024 and 256 frames.
midi_threads_sleep_while_nothing_is_due() {
  local period cycles jackd pf bound
  for period in 1024 256; do
    idle_run "$period"
    cycles=$(awk '$1 == "cycles" { print $2 }' "$work/idle-$period")
    jackd=$(awk '$1 == "jackd" { print $2 }' "$work/idle-$period")
    pf=$(awk '$1 == "portferry" { print $2 }' "$work/idle-$period")
    bound=$((cycles / 10 + 20))
    say "$period frames: portferry used $pf ticks and jackd $jackd in 5 s ($cycles JACK cycles)"
    sort -k2,2nr "$work/switches-$period" |
      awk -v c="$cycles" '{ printf "  thread %s: %d voluntary switches in %d JACK cycles\n", $1, $2, c }'
    expect "every thread of portferry ($period frames)" test "$(wc -l <"$work/switches-$period")" -ge 4
    expect "no thread but the process thread woke more than $bound times ($period frames)" \
      test -z "$(sort -k2,2nr "$work/switches-$period" | awk -v b=$bound 'NR > 1 && $2 > b')"
    expect "portferry used no more processor time than jackd ($period frames)" \
      num_le "$pf" $((jackd + jackd / 10 + 2))
  done
}

# A dense controller stream round the loop: 15000 numbered 3-byte messages a
# second (1280 a 4096-frame period, five times what a MIDI cable carries, as
# an MPE controller or a fast sweep sends over USB) for 2 seconds, JACK ->
# hw:0,0 -> the sequencer -> hw:0,1 -> JACK. virmidi hands what reaches
# hw:0,1 to all 16 of its input substreams, so portferry reads 240000
# messages a second; the long period gives the emulated machine room for
# that. Every message comes back, once
# and in order, and portferry prints nothing but its port lines. Cycles
# that JACK missed (its XRun lines) hand a stale buffer on or drop one, a
# matter of the emulated machine, not of portferry: the run is not judged
# then.
dense_stream_comes_back_whole() {
  local n=30000 status=0
  start_jackd dense 4096
  start_portferry pf -b raw -j dense
  expect "the ports exist" wait_for 60 jack_ready dense $out0 $in1
  virmidi_loop
  start_bg rx "$probe" -j dense -c rx --recv $in1 --expect $n --timeout 60
  expect "the receiver is ready" wait_for 20 grep -q '^ready ' "$work/rx.out"
  start_bg tx "$PF_BUILD_DIR/pf_seq_tool" jack-send -j dense -c tx --to $out0 --count $n --per-cycle 1280 --timeout 60
  expect "the sender ends" wait_for 70 eval '! running tx'
  wait_for 20 eval '! running rx' || true
  # The receiver's own losses, which it reports, would be no fault of
  # portferry's.
  [ ! -s "$work/rx.err" ] || say "receiver: $(cat "$work/rx.err")"
  "$PF_BUILD_DIR/pf_seq_tool" check "$work/rx.out" $n >"$work/check" || status=$?
  local xruns
  xruns=$(grep -c XRun "$work/jackd-dense.err" || true)
  say "JACK side: $(grep '^sent ' "$work/tx.out"); back: $(cat "$work/check"); $xruns XRun lines"
  grep XRun "$work/jackd-dense.err" | head -n 5 | sed 's/^/    /' || true
  if [ "$status" != 0 ] && [ "$xruns" -gt 0 ]; then
    not_judged "JACK missed cycles ($xruns XRun lines)"
  fi
  # Input that the kernel dropped for want of room in a substream's buffer
  # is reported with its port, by the scan within 2 seconds.
  local lost="^midi_in: port ${in1#tidegate:}: [0-9]* byte(s) of input lost, the device's buffer was full\$"
  if [ "$status" != 0 ] && wait_for 3 grep -q "$lost" "$work/pf.err"; then
    grep "$lost" "$work/pf.err" | sed 's/^/    /'
    not_judged "the kernel dropped input, and portferry reported it"
  fi
  expect "all $n messages came back, each once, in order" test "$status" = 0
  grep -v '^scan: \(added\|opened\) port ' "$work/pf.err" >"$work/other" || true
  [ ! -s "$work/other" ] || { say "other lines:"; sed 's/^/    /' "$work/other"; }
  expect "only the scan's lines were printed" test ! -s "$work/other"
}

scenario mixed_stream_comes_back_three_periods_later_at_its_offset mixed_stream_comes_back_three_periods_later_at_its_offset
scenario event_into_a_devices_sequencer_side_arrives_on_its_jack_port event_into_a_devices_sequencer_side_arrives_on_its_jack_port
scenario dense_stream_comes_back_whole dense_stream_comes_back_whole
scenario midi_threads_sleep_while_nothing_is_due midi_threads_sleep_while_nothing_is_due
scenario unplugged_card_gives_its_ports_up_and_comes_back_when_bound unplugged_card_gives_its_ports_up_and_comes_back_when_bound
finish
