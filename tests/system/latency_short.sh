# System tests: the short form of the latency benchmark (tests/bench/latency/
# run), so that its measurements and its report keep working: one period
# (1024 frames) per backend, few messages, and the kernel-only probe with
# both timers. Every round trip must come back, and the report must give a
# row per backend whose median error stays within a quarter period of the
# ideal (the benchmark itself states the measured numbers).
#
# The ideal is fixed by the set-up, not taken from the measurement.
# jack_midi_latency_test feeds portferry and is fed by it, and JACK runs the
# connection that closes such a loop as a feedback connection, whose reader
# runs before its writer in the cycle: its round trip holds the program's two
# periods and exactly one of JACK's own. pf_jack_probe sends from one client
# and receives in another, with no loop in the graph: JACK runs sender,
# portferry and receiver in that order, and the round trip is the program's
# two periods alone. Either way a backend a whole period early or late is off
# by a whole period.
# vm-module: snd-seq-dummy
# vm-module: snd-virmidi midi_devs=2
. "$PF_SRC/tests/system/lib.sh"
. "$PF_SRC/tests/bench/latency/measure.sh"
. "$PF_SRC/tests/bench/latency/guest.sh"
LAT_OUT=$PF_RESULTS/lat
LAT_PERIODS=1024
LAT_MESSAGES=20
LAT_PROBE_COUNT=50

report_has_a_row_per_backend() {
  local png=$work/latency.png
  command -v gnuplot >/dev/null || png=""
  "$PF_SRC/tests/bench/latency/report" "$LAT_OUT" $png >"$work/report.md"
  cat "$work/report.md"
  local backend median mean ideal=$((3 * 1024)) probe_ideal=$((2 * 1024))
  for backend in seq raw; do
    expect "jack_midi_latency_test row for $backend, JACK adding its one period" \
      grep -q "^| $backend | 1024 | 2048 | +1024 | .* | 20 / 20 | .* | complete |$" "$work/report.md"
    median=$(awk -F' *[|] *' -v b="$backend" '$2 == b && $5 == "20 / 20" && $4 == "0" { print $9 }' "$work/report.md")
    expect "pf_jack_probe row for $backend, JACK adding no period" [ -n "$median" ]
    expect "$backend median within 256 frames of the ideal" num_between -256 "$median" 256
    # The same from the raw results, whatever the report makes of them.
    mean=$(field lat_mean "$(latency_fields "$LAT_OUT/$backend-1024.out")")
    median=$(quantile 0.5 "$LAT_OUT/$backend-1024.latencies")
    say "$backend: jack_midi_latency_test mean $mean (ideal $ideal), pf_jack_probe median $median frames (ideal $probe_ideal)"
    expect "$backend: jack_midi_latency_test's mean within 256 frames of $ideal" num_between $((ideal - 256)) "$mean" $((ideal + 256))
    expect "$backend: pf_jack_probe's median within 256 frames of $probe_ideal" num_between $((probe_ideal - 256)) "$median" $((probe_ideal + 256))
  done
  [ -z "$png" ] || expect "the plot is drawn" [ -s "$png" ]
}

lat_measure_all
scenario report report_has_a_row_per_backend
finish
