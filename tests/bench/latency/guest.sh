# The latency benchmark's measurements, run in the test guest by bash:
# sourced by the group that tests/bench/latency/run writes and by the system
# test group latency_short.sh, after tests/system/lib.sh and measure.sh.
# The group loads snd-seq-dummy and snd-virmidi midi_devs=2 and sets
#   LAT_OUT          directory for the raw results
#   LAT_PERIODS      JACK periods to measure, at 48000 Hz
#   LAT_MESSAGES     messages per jack_midi_latency_test run
#   LAT_PROBE_COUNT  events per kernel-only queue probe
# For each backend and period it leaves in LAT_OUT: BACKEND-PERIOD.out
# (jack_midi_latency_test's report), .status (its exit status) and .seconds,
# BACKEND-PERIOD.probe (pf_jack_probe's output), .latencies (one round trip
# in frames per line) and BACKEND-PERIOD-probe.status, .seconds, .sent (the
# messages sent) and .xruns (the server's xruns meanwhile);
# for the kernel-only probe with the default and the raised timer:
# probe-default.out and probe-default.list (one delay in us per line), and
# the same for probe-raised; for the kernel-only raw loop (virmidi 0-0 ->
# aconnect -> virmidi 0-1, the loop of the raw backend's runs):
# raw-loop.out and raw-loop.list (writer lateness, kernel path and reader
# wake-up in us, one note per line), with raw-loop.status and .seconds.
# pf_jack_probe runs as two clients, a sender feeding portferry and a
# receiver fed by it: the chain has no loop, so JACK runs sender, portferry
# and receiver in that order in every cycle and adds no period of its own
# (BACKEND-PERIOD.order holds that 0).

# Runs "$@", keeping its status in LAT_OUT/TAG.status and its duration in
# LAT_OUT/TAG.seconds; fails when it fails.
lat_timed() { # TAG CMD...
  local tag=$1 t0=$SECONDS status=0; shift
  "$@" || status=$?
  echo "$status" >"$LAT_OUT/$tag.status"
  echo $((SECONDS - t0)) >"$LAT_OUT/$tag.seconds"
  return "$status"
}

lat_probe() { # TAG [PROBE OPTIONS]
  local tag=$1; shift
  lat_timed "$tag" "$timer_probe" --count "$LAT_PROBE_COUNT" --list "$LAT_OUT/$tag.list" "$@" \
    >"$LAT_OUT/$tag.out"
  cat "$LAT_OUT/$tag.out"
}

lat_kernel_default() { lat_probe probe-default; }
lat_kernel_raised() { lat_probe probe-raised --timer-hz 10000; }

# The raw loop with the kernel alone: a writer thread scheduled to absolute
# times on virmidi 0-0, a reader with kernel receive stamps on 0-1, whose
# other inputs are open as portferry has them. Its threads get the priority
# of portferry's MIDI threads when JACK runs in real-time mode.
lat_raw_loop() {
  local rt=()
  [ "${PF_JACK_RT:-0}" = 1 ] && rt=(--rt 80)
  raw_loop_setup
  lat_timed raw-loop "$raw_loop_probe" --out hw:0,0,0 --in hw:0,1 --count "$LAT_PROBE_COUNT" \
    "${rt[@]}" --list "$LAT_OUT/raw-loop.list" >"$LAT_OUT/raw-loop.out"
  cat "$LAT_OUT/raw-loop.out"
}

# One backend at one period: a JACK server of its own, portferry, the loop,
# jack_midi_latency_test through it, then pf_jack_probe for the exact frames
# of each round trip: LAT_MESSAGES note-ons, one every other cycle, at
# offsets spread over the period.
lat_backend() {
  local backend=$lat_backend n=$lat_period tag=$lat_backend-$lat_period ports status=0
  start_jackd lat "$n"
  [ "$backend" = raw ] && raw_loop_setup
  start_portferry pf -j lat -b "$backend"
  expect "portferry mirrors the loop's ports" wait_for 30 eval "${backend}_loop_ports lat >/dev/null"
  ports=$("${backend}_loop_ports" lat)
  # shellcheck disable=SC2086
  lat_timed "$tag" latency_run lat $ports "$LAT_MESSAGES" latency || status=1
  cp "$work/latency.out" "$LAT_OUT/$tag.out"
  latency_fields "$LAT_OUT/$tag.out"

  local at=() i
  for ((i = 0; i < LAT_MESSAGES; i++)); do
    at+=(--at "$((2 * i)):$(( (i * 37) % n )):90$(printf %02x%02x $((i % 128)) $((i / 128 % 127 + 1)))")
  done
  # shellcheck disable=SC2086
  set -- $ports
  # The server's xruns while the probe runs: a cycle that JACK skips can
  # take a message with it.
  local xruns_before
  xruns_before=$(grep -c XRun "$work/jackd-lat.err" || true)
  lat_timed "$tag-probe" probe_chain lat "$1" "$2" "$LAT_MESSAGES" \
    $((LAT_MESSAGES * n * 8 / 48000 + 30)) "${at[@]}" >"$LAT_OUT/$tag.probe" || status=1
  echo 0 >"$LAT_OUT/$tag.order"
  echo $(( $(grep -c XRun "$work/jackd-lat.err" || true) - xruns_before )) >"$LAT_OUT/$tag-probe.xruns"
  grep -c '^sent ' "$LAT_OUT/$tag.probe" >"$LAT_OUT/$tag-probe.sent" || true
  probe_round_trips "$LAT_OUT/$tag.probe" >"$LAT_OUT/$tag.latencies"
  say "pf_jack_probe: $(wc -l <"$LAT_OUT/$tag.latencies") of $LAT_MESSAGES round trips"
  return "$status"
}

lat_measure_all() {
  mkdir -p "$LAT_OUT"
  scenario kernel-default-timer lat_kernel_default
  scenario kernel-raised-timer lat_kernel_raised
  scenario kernel-raw-loop lat_raw_loop
  for lat_backend in seq raw; do
    for lat_period in $LAT_PERIODS; do
      scenario "$lat_backend-$lat_period" lat_backend
    done
  done
}
