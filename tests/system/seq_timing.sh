# System tests: the sequencer queue's timer is raised, and what that buys.
# Scheduled events leave a queue on its timer's ticks; on the kernel's
# default timer (1000 ticks a second) they come out up to a millisecond
# late, on the high-resolution timer at its finest rate (the kernel caps a
# queue's timer at 6250 ticks a second, 160 us) within a fifth of one.
#
# Bounds, stated once, with margin over what the emulated guest measures
# (raised timer: median about 0.09 ms, 95th percentile about 0.16 ms; the
# backend's round trip at 1024 frames: median about 4 frames beyond the
# ideal; default timer: median about 0.5 ms), on percentiles rather than
# the mean, which a single event held up by the emulation can move:
#   kernel-only, raised timer:   median <= 150 us, 95th percentile <= 300 us
#   kernel-only, default timer:  median > 300 us (the contrast)
#   backend round trip:          median within 12 frames (0.25 ms at
#                                48 kHz) of the ideal, 25th and 75th
#                                percentiles within 19 frames (0.4 ms)
# The default timer would put the backend's median near 24 frames and its
# 75th percentile near 36, beyond both bounds.
# vm-module: snd-seq-dummy
. "$PF_SRC/tests/system/lib.sh"
. "$PF_SRC/tests/bench/latency/measure.sh"
. "$PF_SRC/tests/lib/stall_judge.sh"
# PF_TIMING_PERIODS: the periods of the round trip and the stalls (default
# 1024); the scenarios of another period than 1024 carry it in their names.
timing_periods=${PF_TIMING_PERIODS:-1024}
period=1024

probe_raised_timer_delivers_within_a_fifth_of_a_millisecond() {
  "$timer_probe" --count 200 --timer-hz 10000 >"$work/probe.out"
  cat "$work/probe.out"
  local timer result
  timer=$(grep '^timer ' "$work/probe.out")
  result=$(grep '^result ' "$work/probe.out")
  expect "the queue runs on the high-resolution timer" [ "$(field device "$timer")" = 3 ]
  expect "median <= 150 us" num_le "$(field p50_us "$result")" 150
  expect "95th percentile <= 300 us" num_le "$(field p95_us "$result")" 300
}

probe_default_timer_is_coarser() {
  "$timer_probe" --count 200 >"$work/probe.out"
  cat "$work/probe.out"
  local result
  result=$(grep '^result ' "$work/probe.out")
  expect "median > 300 us on the default timer" num_gt "$(field p50_us "$result")" 300
}

# The queue of the backend's client "jack_midi", as /proc/asound/seq/queues
# lists it, and its timer in /proc/asound/seq/timer.
backend_queue() {
  local client
  client=$(seq_client_of jack_midi)
  [ -n "$client" ] || return 1
  awk -v c="$client" '/^queue / { q = $2; sub(/:/, "", q) } /^owned by client/ && $NF == c { print q; exit }' \
    /proc/asound/seq/queues | grep .
}

backend_queue_runs_on_the_fine_timer() {
  start_jackd timing 1024
  start_portferry pf -j timing
  local queue timer period
  expect "the backend owns a queue" wait_for 10 eval "backend_queue >/dev/null"
  queue=$(backend_queue)
  timer=$(sed -n "/^Timer for queue $queue :/,/^Timer for queue/p" /proc/asound/seq/timer)
  echo "$timer"
  period=$(sed -n 's/^ *Period time : //p' <<<"$timer" | head -n1)
  expect "queue $queue on the HR timer" grep -q "^Timer for queue $queue : HR timer" <<<"$timer"
  expect "a tick period of at most 0.2 ms" num_le "$period" 0.0002
}

backend_round_trip_stays_within_the_bound() {
  local n=$period
  start_jackd timing $n
  start_portferry pf -j timing
  expect "portferry mirrors Midi Through" wait_for 20 eval "seq_loop_ports timing >/dev/null"
  set -- $(seq_loop_ports timing)
  # 200 note-ons, one every other cycle, at offsets spread over the period.
  local at=() c hex
  for c in $(seq 0 2 398); do
    printf -v hex '%02x%02x' $((c / 2 % 128)) $((c / 256 + 1))
    at+=(--at "$c:$(( (c * 37) % n )):90$hex")
  done
  local probe_status=0 xruns
  "$probe" -j timing --send "$1" --recv "$2" "${at[@]}" --expect 200 --timeout 60 >"$work/rt.out" || probe_status=$?
  probe_round_trips "$work/rt.out" >"$work/lat.txt"
  # In a cycle in which a client "was not finished" (JACK's XRun lines under
  # emulation on a loaded machine), JACK hands on that client's buffer of
  # the cycle before, and what the client wrote late is lost: a run with a
  # note-on missing and XRun lines cannot judge the bridge.
  xruns=$(grep -c XRun "$work/jackd-timing.err" || true)
  if [ "$(wc -l <"$work/lat.txt")" != 200 ] && [ "$xruns" -gt 0 ]; then
    say "$(wc -l <"$work/lat.txt") of 200 round trips, $xruns XRun lines from JACK"
    not_judged "JACK missed cycles ($xruns XRun lines) and a note-on went missing"
  fi
  expect "the probe ends well" test "$probe_status" = 0
  # The probe and portferry feed each other. JACK runs the connection that
  # closes such a loop as a feedback connection, whose reader runs before
  # its writer in the cycle, so whichever of the two runs first, every
  # round trip holds exactly one period of JACK's own: the ideal is the
  # program's two periods plus that one, whatever the measured latency
  # says. A backend a period early or late is off by a whole period.
  local k=1 p25 p50 p75
  awk -v d=$(( (2 + k) * n )) '{ print $1 - d }' "$work/lat.txt" >"$work/err.txt"
  p25=$(quantile 0.25 "$work/err.txt")
  p50=$(quantile 0.5 "$work/err.txt")
  p75=$(quantile 0.75 "$work/err.txt")
  say "$(wc -l <"$work/err.txt") round trips; ideal $(( (2 + k) * n )) frames (JACK adds $k period); from the ideal: min $(quantile 0 "$work/err.txt"), 25th percentile $p25, median $p50, 75th percentile $p75, p99 $(quantile 0.99 "$work/err.txt"), max $(quantile 1 "$work/err.txt") frames; $(awk -v n=$n '$1 >= n / 2' "$work/err.txt" | wc -l) a period late, $(awk -v n=$n '$1 <= -n / 2' "$work/err.txt" | wc -l) a period early"
  expect "all 200 note-ons came back" [ "$(wc -l <"$work/err.txt")" = 200 ]
  expect "median within 12 frames of the ideal" num_between -12 "$p50" 12
  expect "25th percentile at most 19 frames before the ideal" num_ge "$p25" -19
  expect "75th percentile at most 19 frames beyond the ideal" num_le "$p75" 19
}

# Through four stalls of 0.2 s (tests/lib/stall_judge.sh) on the loop
# through Midi Through, one probe that sends and receives: the ideal is
# three periods (the program's two and JACK's one of the feedback
# connection, as above), and the sequencer's own path is taken as no floor
# (its median is some 4 frames).
backend_round_trips_through_stalls() {
  start_jackd stalls "$period"
  start_portferry pf -j stalls
  expect "portferry mirrors Midi Through" wait_for 20 eval "seq_loop_ports stalls >/dev/null"
  # shellcheck disable=SC2046
  stalled_round_trips stalls $(seq_loop_ports stalls) "$period" $((3 * period)) 0 0
}

scenario probe_raised_timer probe_raised_timer_delivers_within_a_fifth_of_a_millisecond
scenario probe_default_timer probe_default_timer_is_coarser
scenario backend_queue_timer backend_queue_runs_on_the_fine_timer
for p in $timing_periods; do
  suffix=""
  [ "$p" = 1024 ] || suffix=_$p
  period=$p scenario backend_round_trip$suffix backend_round_trip_stays_within_the_bound
  period=$p scenario backend_stalls$suffix backend_round_trips_through_stalls
done
finish
