# Latency measurements in the test guest, shared by the latency benchmark
# (tests/bench/latency/run) and the system test groups seq_timing.sh and
# latency_short.sh. Sourced after tests/system/lib.sh, inside a scenario.
#
#   seq_loop_ports               prints "OUT IN": portferry's JACK ports of
#                                Midi Through (sequencer backend)
#   raw_loop_setup               connects the sequencer sides of virmidi
#                                devices 0 and 1, so that what is written to
#                                hw:0,0 comes back on hw:0,1
#   raw_loop_ports               prints "OUT IN": portferry's JACK ports of
#                                hw:0,0,0 (output) and hw:0,1,0 (input)
#   latency_run SERVER OUT IN COUNT TAG
#                                jack_midi_latency_test through OUT and IN;
#                                its output in $work/TAG.out
#   latency_fields FILE          one line of name=value from that output
#   probe_chain SERVER OUT IN COUNT TIMEOUT --at ...
#                                pf_jack_probe as a sender into OUT and a
#                                receiver from IN, two clients without a
#                                loop between them; prints both outputs
#   probe_round_trips FILE       from pf_jack_probe's output, the round
#                                trip in frames of each event that came back
#   jack_order_periods PERIOD FILE
#   round_trip_errors PERIOD FILE
#                                JACK's own extra period (0 or 1) and the
#                                round trips minus the ideal, in frames
#   quantile Q FILE              the Q-quantile (0..1) of a list of numbers
set -u

timer_probe=${PF_BUILD_DIR:-.}/pf_seq_timer_probe
raw_loop_probe=${PF_BUILD_DIR:-.}/pf_raw_loop_probe

seq_loop_ports() {
  local ports out in
  ports=$(jack_lsp -s "$1" 2>/dev/null)
  out=$(grep -m1 '^tidegate:out-14-0-' <<<"$ports") || return 1
  in=$(grep -m1 '^tidegate:in-14-0-' <<<"$ports") || return 1
  echo "$out $in"
}

seq_client_of() { # NAME: the sequencer client number of the client NAME
  sed -n "s/^Client *\([0-9]*\) : \"$1\".*/\1/p" /proc/asound/seq/clients
}

raw_loop_setup() {
  local a b
  a=$(seq_client_of "Virtual Raw MIDI 0-0")
  b=$(seq_client_of "Virtual Raw MIDI 0-1")
  [ -n "$a" ] && [ -n "$b" ] || { say "no virmidi devices 0-0 and 0-1"; return 1; }
  # A connection left by an earlier scenario in the same guest is made anew.
  aconnect -d "$a:0" "$b:0" 2>/dev/null || true
  aconnect "$a:0" "$b:0"
}

raw_loop_ports() {
  local ports out in
  ports=$(jack_lsp -s "$1" 2>/dev/null)
  out=$(grep -m1 '^tidegate:out-hw-0-0-0-' <<<"$ports") || return 1
  in=$(grep -m1 '^tidegate:in-hw-0-1-0-' <<<"$ports") || return 1
  echo "$out $in"
}

# jack_midi_latency_test keeps one message in flight and gives up on a
# message that is not back within its timeout; the outer timeout only
# guards against a wedged server.
latency_run() { # SERVER OUT IN COUNT TAG
  local server=$1 out=$2 in=$3 count=$4 tag=$5
  JACK_DEFAULT_SERVER=$server timeout -k 5 $((count + 120)) \
    jack_midi_latency_test -s "$count" -t 5 "$out" "$in" >"$work/$tag.out" 2>"$work/$tag.err"
}

# A round trip through portferry that JACK runs in one order: the sender's
# output feeds portferry's input, portferry's output feeds the receiver, and
# nothing feeds back, so in every cycle the sender runs before portferry and
# portferry before the receiver; JACK adds no period. The receiver is ready
# before the sender starts. Both clients print absolute frames, so their
# outputs together give the round trips (probe_round_trips).
probe_chain() { # SERVER OUT IN COUNT TIMEOUT --at ...
  local server=$1 out=$2 in=$3 count=$4 limit=$5 status=0
  shift 5
  "$probe" -j "$server" -c pf_recv --recv "$in" --expect "$count" --timeout "$limit" \
    >"$work/chain-recv.out" 2>"$work/chain-recv.err" &
  local recv=$!
  wait_for 30 grep -q '^ready ' "$work/chain-recv.out" || status=1
  "$probe" -j "$server" -c pf_send --send "$out" "$@" --timeout "$limit" >"$work/chain-send.out" \
    2>"$work/chain-send.err" || status=1
  wait "$recv" || status=1
  cat "$work/chain-send.out" "$work/chain-recv.out"
  return "$status"
}

latency_fields() { # FILE
  awk '
    /^Average latency:/     { mean = $5; sub(/\(/, "", mean) }
    /^Lowest latency:/      { lo = $5; sub(/\(/, "", lo) }
    /^Highest latency:/     { hi = $5; sub(/\(/, "", hi) }
    /^Peak MIDI jitter:/    { jpeak = $6; sub(/\(/, "", jpeak) }
    /^Average MIDI jitter:/ { javg = $6; sub(/\(/, "", javg) }
    /^Messages sent:/       { sent = $3 }
    /^Messages received:/   { recv = $3 }
    /^Xruns:/               { xruns = $2 }
    /^Unexpected messages received:/ { unexpected = $4 }
    END {
      printf "lat_min=%s lat_mean=%s lat_max=%s jitter_peak=%s jitter_mean=%s sent=%s received=%s xruns=%s unexpected=%s\n",
        lo, mean, hi, jpeak, javg, sent, recv, (xruns == "" ? 0 : xruns), (unexpected == "" ? 0 : unexpected)
    }' "$1"
}

probe_round_trips() { # FILE
  awk '
    $1 == "sent" || $1 == "recv" {
      frame = substr($2, 7); key = ""
      for (i = 6; i <= NF; i++) key = key $i
      if ($1 == "sent") sent[key] = frame
      else if (key in sent) {
        print (frame - sent[key] + 4294967296) % 4294967296
        delete sent[key]
      }
    }' "$1"
}

# Whole periods that JACK itself adds to a round trip: one when it runs
# portferry before the client that sends and receives, none otherwise. Taken
# from the median, so that a few late or early messages do not change it.
jack_order_periods() { # PERIOD FILE-OF-LATENCIES
  local median
  median=$(quantile 0.5 "$2")
  awk -v n="$1" -v m="$median" 'BEGIN { k = int((m - 2 * n + n / 2) / n); print (k < 0 ? 0 : k) }'
}

# The round trips of FILE minus the ideal two periods and JACK's own period
# (when it adds one), in frames, one per line.
round_trip_errors() { # PERIOD FILE-OF-LATENCIES
  local k
  k=$(jack_order_periods "$1" "$2")
  awk -v d=$(( (2 + k) * $1 )) '{ print $1 - d }' "$2"
}

quantile() { # Q FILE
  sort -g "$2" | awk -v q="$1" '{ v[NR] = $1 } END { if (NR) { i = int(q * (NR - 1) + 0.5) + 1; print v[i] } }'
}
