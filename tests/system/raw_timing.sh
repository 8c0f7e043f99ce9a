# System tests: the raw backend's round trip against the platform's own floor
# for the same loop, measured in the same boot. The loop is virmidi 0-0 ->
# aconnect -> virmidi 0-1. The floor is what pf_raw_loop_probe measures with
# the kernel alone (a writer thread scheduled to absolute times, a reader with
# kernel receive stamps): the writer's lateness plus the kernel path. The
# backend writes each output chunk at its due frame and places each input
# chunk at the frame the kernel stamped, so its round trip beyond the ideal
# two periods is that floor and little more.
#
# The round trip is measured by two pf_jack_probe clients, a sender into
# portferry and a receiver from it: with no loop in the graph JACK runs them
# and portferry in that order, so it adds no period of its own and a backend
# that is a period late or early shows as such.
#
# Bounds, with margin over the emulated guest (floor median about 25-45
# frames on a loaded machine, the backend's median error about floor - 10 to
# floor + 10):
#   median error >= -16 frames (not early) and <= floor + 40 frames
#   (0.83 ms). With no drain after each write (a device that stops taking
#   bytes must hold up no other port), the kernel's virmidi hands the bytes
#   on from its own work item once the writing thread sleeps, some 7 frames
#   later than while the writer waited in the drain; and in the runs of a
#   full ./check the median came 7 to 35 frames above the floor, with the
#   floor itself between 47 and 64 frames. The floor is measured before and
#   after the round trips, and the larger one counts, since the load on the
#   emulated machine drifts.
#
# A UART MIDI card (snd-serial-u16550, card 1) on the guest's second serial
# port, whose host end (pf_uart_peer, see tests/vm/run-guest) the stalled
# UART scenario stops reading.
# vm-uart: iobase=0x2f8,irq=3
# vm-module: snd-virmidi midi_devs=2
# vm-module: snd-serial-u16550 port=0x2f8 irq=3 index=1
. "$PF_SRC/tests/system/lib.sh"
. "$PF_SRC/tests/bench/latency/measure.sh"
. "$PF_SRC/tests/lib/stall_judge.sh"
# The runner's PF_* settings (PF_JACK_RT, PF_JACK_CARD) reach the group here.
if [ -r "$PF_RESULTS/settings.env" ]; then . "$PF_RESULTS/settings.env"; fi

floor_file=$PF_RESULTS/raw-floor-frames
period=1024
# PF_TIMING_PERIODS: the periods of the round trip and the stalls (default
# 1024); the scenarios of another period than 1024 carry it in their names.
timing_periods=${PF_TIMING_PERIODS:-1024}
messages=60

# The floor's median in frames, into FILE; fails unless every note came back.
measure_floor() { # FILE
  local rt=() floor
  [ "${PF_JACK_RT:-0}" = 1 ] && rt=(--rt 80)
  raw_loop_setup
  "$raw_loop_probe" --out hw:0,0,0 --in hw:0,1 --count 100 "${rt[@]}" >"$work/floor.out"
  cat "$work/floor.out"
  floor=$(grep '^floor ' "$work/floor.out")
  expect "every note came back" grep -q '^result sent=100 received=100$' "$work/floor.out"
  expect "a floor below 2 ms" num_le "$(field p50_us "$floor")" 2000
  field p50_us "$floor" | awk '{ printf "%.1f\n", $1 * 48000 / 1e6 }' >"$1"
}

kernel_floor_of_the_raw_loop() { measure_floor "$floor_file"; }

raw_round_trip_median_within_the_kernel_floor() {
  local floor bound=40 ports at=() i
  floor=$(cat "$floor_file" 2>/dev/null || true)
  expect "the kernel floor was measured" num_le 0 "$floor"
  start_jackd rt "$period"
  raw_loop_setup
  start_portferry pf -j rt -b raw
  expect "portferry has the loop's ports" wait_for 30 eval "raw_loop_ports rt >/dev/null"
  ports=$(raw_loop_ports rt)
  local hex
  for ((i = 0; i < messages; i++)); do
    printf -v hex '%02x' $((i + 1))
    at+=(--at "$((2 * i + 4)):$(( (i * 97) % period )):9028$hex")
  done
  # shellcheck disable=SC2086
  local chain_status=0 xruns
  probe_chain rt $ports "$messages" 60 "${at[@]}" >"$work/chain.out" || chain_status=$?
  probe_round_trips "$work/chain.out" >"$work/latencies"
  # In a cycle in which a client "was not finished" (JACK's XRun lines under
  # emulation on a loaded machine), what it wrote late is lost: a run with a
  # message missing and XRun lines cannot judge the round trip.
  xruns=$(grep -c XRun "$work/jackd-rt.err" || true)
  if [ "$(wc -l <"$work/latencies")" -lt "$messages" ] && [ "$xruns" -gt 0 ]; then
    not_judged "JACK missed cycles ($xruns XRun lines) and a message went missing"
  fi
  expect "the probes end well" test "$chain_status" = 0
  expect "all $messages round trips came back" [ "$(wc -l <"$work/latencies")" -eq "$messages" ]
  awk -v d=$((2 * period)) '{ print $1 - d }' "$work/latencies" | sort -g >"$work/errors"
  # The floor once more, after the round trips: the emulated machine's load
  # drifts, and the larger of the two floors is the one to compare with.
  stop_bg pf
  local after
  measure_floor "$work/floor-after"
  after=$(cat "$work/floor-after")
  floor=$(awk -v a="$floor" -v b="$after" 'BEGIN { print (a > b ? a : b) }')
  local median
  median=$(quantile 0.5 "$work/errors")
  say "round-trip error beyond two periods at $period frames: median $median, p99 $(quantile 0.99 "$work/errors"), min $(head -n1 "$work/errors"), max $(tail -n1 "$work/errors") frames; kernel floor $floor frames (the larger of two), bound floor + $bound"
  expect "the median error is not early (>= -16 frames)" num_le -16 "$median"
  expect "the median error is within the kernel floor + $bound frames" \
    num_le "$median" "$(awk -v f="$floor" -v b="$bound" 'BEGIN { print f + b }')"
}

# Through four stalls of 0.2 s (tests/lib/stall_judge.sh), two probes
# without a loop between them: the ideal is two periods and the kernel's
# floor of the same boot.
raw_round_trips_through_stalls() {
  local floor ports
  floor=$(cat "$floor_file" 2>/dev/null || true)
  expect "the kernel floor was measured" num_le 0 "$floor"
  start_jackd stalls "$period"
  raw_loop_setup
  start_portferry pf -j stalls -b raw
  expect "portferry has the loop's ports" wait_for 30 eval "raw_loop_ports stalls >/dev/null"
  ports=$(raw_loop_ports stalls)
  # shellcheck disable=SC2086
  stalled_round_trips stalls $ports "$period" $((2 * period)) "$floor" 1
}

# One device that stops taking bytes holds up no other. virmidi 0-1 sends
# what portferry writes to its outputs to its sequencer subscribers (the
# loop comes in on its inputs, through the other direction); with one that
# never reads (aseqdump, stopped) the reader's pool fills, the device's
# sending breaks off at the first event it cannot deliver, and what it holds
# then stays in its buffer: a drain on it waits the kernel's 10 s, and so
# does the close of its substream. A JACK client floods it meanwhile; the
# round trip through the healthy loop keeps its timing, and SIGTERM still
# ends portferry without waiting for the stuck device.
stuck_device_holds_up_no_other_port() {
  local floor stuck=out-hw-0-1-0-Virtual-Raw-MIDI c ports at=() i n=30 t0 t1 status=0
  floor=$(cat "$floor_file" 2>/dev/null || true)
  expect "the kernel floor was measured" num_le 0 "$floor"
  c=$(seq_client_of "Virtual Raw MIDI 0-1")
  start_bg sink aseqdump -p "$c:0"
  expect "the reader is subscribed to virmidi 0-1" wait_for 10 eval \
    "seq_client 'Virtual Raw MIDI 0-1' | grep -q 'Connecting To: .*$(seq_client_id aseqdump):0'"
  kill -STOP "${bg_pid[sink]}"
  start_jackd stall "$period"
  raw_loop_setup
  start_portferry pf -j stall -b raw
  expect "portferry has the loop's ports and the stuck one" wait_for 30 eval \
    "raw_loop_ports stall >/dev/null && jack_ready stall tidegate:$stuck"
  ports=$(raw_loop_ports stall)
  start_bg flood "$PF_BUILD_DIR/pf_seq_tool" jack-send -j stall -c flood --to "tidegate:$stuck" \
    --count 20000 --per-cycle 40 --timeout 120
  expect "the reader's pool is full: virmidi 0-1 breaks off its sending" wait_for 20 eval \
    "seq_client aseqdump | grep -q 'Alloc failures *: [1-9]'"
  local hex
  for ((i = 0; i < n; i++)); do
    printf -v hex '%02x' $((i + 1))
    at+=(--at "$((2 * i + 4)):$(( (i * 97) % period )):9028$hex")
  done
  # shellcheck disable=SC2086
  probe_chain stall $ports "$n" 60 "${at[@]}" >"$work/chain.out" || true
  probe_round_trips "$work/chain.out" >"$work/latencies"
  awk -v d=$((2 * period)) '{ print $1 - d }' "$work/latencies" | sort -g >"$work/errors"
  say "with a stuck device: $(wc -l <"$work/latencies") of $n round trips back; error beyond two periods: median $(quantile 0.5 "$work/errors"), max $(tail -n1 "$work/errors") frames; kernel floor $floor"
  expect "all $n round trips came back" [ "$(wc -l <"$work/latencies")" -eq "$n" ]
  # Held up behind the stuck device, they came back 17 to 18 s late; the
  # flood loads the guest, so the bound is wider than the plain loop's.
  expect "the median error is within the kernel floor + 48 frames" \
    num_le "$(quantile 0.5 "$work/errors")" "$(awk -v f="$floor" 'BEGIN { print f + 48 }')"
  expect "none is a period late" num_lt "$(tail -n1 "$work/errors")" "$period"
  grep "^midi_out: " "$work/pf.err" | sed 's/^/  /' || true
  expect "nothing on standard error but ports and the stuck port's own lines" eval \
    "! grep -v -e '^scan: \(added\|opened\) port ' -e '^midi_out: port $stuck: ' '$work/pf.err'"
  stop_bg flood || true
  t0=$(date +%s.%N)
  stop_bg pf || status=$?
  t1=$(date +%s.%N)
  say "exit after SIGTERM: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
  # The teardown of 64 ports takes its own second or two in the guest; a
  # close that waited for the stuck device would take the kernel's 10 s.
  expect "SIGTERM ends portferry with status 0 within 5 s" test "$status" = 0
  kill -CONT "${bg_pid[sink]}"
}

# The host end of the UART card: "stop" or "go", acknowledged in the state
# file; the bytes that came through so far.
uart_peer() { # stop|go
  local want=stopped
  [ "$1" = go ] && want=reading
  echo "$1" >"$PF_RESULTS/uart-control"
  wait_for 10 grep -qx "$want" "$PF_RESULTS/uart-control.state"
}
uart_bytes() { awk '{ n += NF - 1 } END { print n + 0 }' "$PF_RESULTS/uart.log"; }
uart_output() { awk '/^Output 0/ { on = 1 } on' /proc/asound/card1/midi0 | head -n 6; }

# A UART MIDI card whose cable stops taking bytes: the host end of the
# serial port stops reading, the emulated UART's transmitter stays full, and
# what the driver holds (some 32 KB under qemu) and then the kernel's raw
# MIDI buffer fill: the device has room for nothing. A JACK client floods
# its port while round trips go through the virmidi loop beside it: the
# loop keeps its time, the stalled port's drops are reported while the
# device is still stalled, and SIGTERM ends portferry without waiting for
# it. This driver takes bytes from the kernel's buffer only when a write
# triggers it, so once its own buffer was full it takes none again when the
# cable drains; what a device gets after a stall is left to the module tests.
stalled_uart_holds_up_no_other_port_and_its_drops_show_while_it_stalls() {
  local floor uart ports at=() i n=30 hex status=0 t0 t1
  floor=$(cat "$floor_file" 2>/dev/null || true)
  expect "the kernel floor was measured" num_le 0 "$floor"
  expect "the UART card is there" grep -q 'Serial MIDI' /proc/asound/card1/midi0
  start_jackd uart "$period"
  raw_loop_setup
  start_portferry pf -j uart -b raw
  expect "portferry has the loop's ports and the UART's" wait_for 30 eval \
    "raw_loop_ports uart >/dev/null && jack_lsp -s uart 2>/dev/null | grep -q '^tidegate:out-hw-1-0-0-'"
  ports=$(raw_loop_ports uart)
  uart=$(jack_lsp -s uart | grep -m1 '^tidegate:out-hw-1-0-0-' | sed 's/^tidegate://')
  expect "the UART's host end stops reading" uart_peer stop
  start_bg flood "$PF_BUILD_DIR/pf_seq_tool" jack-send -j uart -c flood --to "tidegate:$uart" \
    --count 100000 --per-cycle 1000 --timeout 60
  expect "the UART has room for nothing" wait_for 20 eval "uart_output | grep -q 'Avail *: 0$'"
  for ((i = 0; i < n; i++)); do
    printf -v hex '%02x' $((i + 1))
    at+=(--at "$((2 * i + 4)):$(( (i * 97) % period )):9028$hex")
  done
  # shellcheck disable=SC2086
  probe_chain uart $ports "$n" 60 "${at[@]}" >"$work/chain.out" || true
  probe_round_trips "$work/chain.out" >"$work/latencies"
  awk -v d=$((2 * period)) '{ print $1 - d }' "$work/latencies" | sort -g >"$work/errors"
  say "beside a stalled UART: $(wc -l <"$work/latencies") of $n round trips back; error beyond two periods: median $(quantile 0.5 "$work/errors"), max $(tail -n1 "$work/errors") frames; kernel floor $floor"
  local drop_line="^midi_out: port $uart: dropped [0-9]* event(s) that found its queue full"
  wait_for 10 grep -q "$drop_line" "$work/pf.err" || true
  say "the UART: $(uart_output | tr -s ' \n' ' '); its host end read $(uart_bytes) bytes"
  grep "^midi_out: " "$work/pf.err" | sed 's/^/  /' || true
  expect "the drops of $uart are reported while it stalls" grep -q "$drop_line" "$work/pf.err"
  expect "the host end has not read meanwhile" grep -qx stopped "$PF_RESULTS/uart-control.state"
  expect "all $n round trips came back" [ "$(wc -l <"$work/latencies")" -eq "$n" ]
  expect "the median error is within the kernel floor + 48 frames" \
    num_le "$(quantile 0.5 "$work/errors")" "$(awk -v f="$floor" 'BEGIN { print f + 48 }')"
  expect "none is a period late" num_lt "$(tail -n1 "$work/errors")" "$period"
  expect "the stall is reported once" [ "$(grep -c "^midi_out: port $uart: the device has taken no bytes for a second" "$work/pf.err")" -eq 1 ]
  stop_bg flood || true
  t0=$(date +%s.%N)
  stop_bg pf || status=$?
  t1=$(date +%s.%N)
  say "exit after SIGTERM: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
  expect "SIGTERM ends portferry with status 0" test "$status" = 0
  expect "within 5 s" num_le "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" 5
  uart_peer go || true
}

# The capture input in receive-stamp mode on the real kernel, right from its
# start. A raw input receives nothing until it is first read or polled
# (virmidi drops what arrives before), so portferry starts each input as it
# opens it rather than at its MIDI thread's first poll, a cycle or more
# later. A watcher sees the input of hw:0,1,0 go into receive-stamp mode,
# which portferry does just before it starts the input, and has a sequencer
# client send a note into the device at once: the note must come out of the
# JACK port. The kernel's listing shows the stamp mode, the monotonic clock
# and the larger buffer.
input0() { awk '/^Input 0/ { on = 1 } on' /proc/asound/card0/midi1 | head -n 8; }

first_note_right_after_the_input_opens_comes_out() {
  local b port=tidegate:in-hw-0-1-0-Virtual-Raw-MIDI i
  b=$(seq_client_of "Virtual Raw MIDI 0-1")
  start_jackd first 4096
  start_bg recv "$probe" -j first -c pf_recv --recv "$port" --expect 1 --timeout 30
  start_bg send "$PF_BUILD_DIR/pf_seq_tool" send --to "$b:0" --count 1 --go "$work/go"
  expect "the sender is ready" wait_for 10 grep -q '^ready ' "$work/send.out"
  start_bg pf "$portferry" -j first -b raw
  # Builtins only, so that the loop sees the change within a millisecond;
  # the first input of hw:0,1 that portferry opens is substream 0.
  local listing=""
  for ((i = 0; i < 200000; i++)); do
    read -r -d '' listing </proc/asound/card0/midi1 || true
    [[ $listing == *"Framing      : tstamp"* ]] && break
  done
  touch "$work/go"
  input0 | tee "$work/input0"
  expect "the input stamps on the monotonic clock" grep -q 'Clock type *: monotonic' "$work/input0"
  # Room for the longest message (32768 bytes), and 11 times that for the
  # stamp frames (32 bytes for every 3 of a USB device's bytes).
  expect "the input's buffer is 11 times that of the longest message" grep -q 'Buffer size *: 360448' "$work/input0"
  expect "the note came out of $port" wait_for 10 grep -q '^recv ' "$work/recv.out"
}

scenario kernel-floor kernel_floor_of_the_raw_loop
for p in $timing_periods; do
  suffix=""
  [ "$p" = 1024 ] || suffix=-$p
  period=$p scenario raw-round-trip-within-floor$suffix raw_round_trip_median_within_the_kernel_floor
  period=$p scenario raw-stalls$suffix raw_round_trips_through_stalls
done
scenario first-note-after-start first_note_right_after_the_input_opens_comes_out
scenario stuck-device-holds-up-no-other stuck_device_holds_up_no_other_port
scenario stalled-uart stalled_uart_holds_up_no_other_port_and_its_drops_show_while_it_stalls
finish
