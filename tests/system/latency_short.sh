# System tests: the short form of the latency benchmark (tests/bench/latency/
# run), so that its measurements and its report keep working: one period
# (1024 frames) per backend, few messages, and the kernel-only probe with
# both timers. Every round trip must come back, and the report must give a
# row per backend whose median error stays within a quarter period of the
# ideal (the benchmark itself states the measured numbers).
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
  local backend median
  for backend in seq raw; do
    expect "jack_midi_latency_test row for $backend" grep -q "^| $backend | 1024 | 2048 | .* | 20 / 20 | .* | complete |$" "$work/report.md"
    median=$(awk -F' *[|] *' -v b="$backend" '$2 == b && $5 == "20 / 20" { print $9 }' "$work/report.md")
    expect "pf_jack_probe row for $backend" [ -n "$median" ]
    expect "$backend median within 256 frames of the ideal" [ "${median#[+-]}" -le 256 ]
  done
  [ -z "$png" ] || expect "the plot is drawn" [ -s "$png" ]
}

lat_measure_all
scenario report report_has_a_row_per_backend
finish
