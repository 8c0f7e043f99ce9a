#!/bin/bash
# Bursts through the sequencer backend on the real kernel: a sequencer client
# fires 1500 numbered events at once into a mirrored port and all of them
# leave its JACK port in order; a JACK client streams numbered events into
# the mirror of Midi Through and every one reaches Midi Through's subscriber
# in order; JACK buffers filled to the brim lose nothing out of order.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"
tool=$PF_BUILD_DIR/pf_seq_tool

# Checks the numbered events that pf_jack_probe printed in FILE: exactly
# COUNT, each once, in order (pf_seq_tool check).
check_numbered() { "$tool" check "$1" "$2"; }

# Lines on portferry's standard error other than its port messages, and
# other than those matching the patterns given (-e PATTERN...).
unexpected_messages() {
  grep -v -e '^port \(created\|deleted\): ' -e '^[0-9]* event(s) dropped, the sequencer was full: out-' "$@" "$work/pf.err" || true
}
lost_line="^[0-9]* event(s) lost, the sequencer's input queue overflowed: jack_midi\$"

# A sequencer client fires N numbered events in one write; all of them
# must leave its JACK port, each once, in order. With ARGS --at-cycle-start
# the write is made inside a JACK cycle, before portferry reads in it.
seq_burst() { # SERVER N ARGS...
  local srv=$1 n=$2 c t0; shift 2
  # A long period: the JACK receiver must take the whole burst in one or
  # two cycles, which an emulated guest may not manage within 21 ms.
  start_jackd "$srv" 4096
  start_portferry pf -j "$srv"
  start_bg snd "$tool" send --name pf_burst --go "$work/go" --count "$n" --stay --timeout 60 "$@"
  expect "the sender is ready" wait_for 10 grep -q '^ready ' "$work/snd.out"
  c=$(sed -n 's/^ready \([0-9]*\):.*/\1/p' "$work/snd.out")
  expect "tidegate:in-$c-0-burst appears" wait_for 20 jack_ready "$srv" "tidegate:in-$c-0-burst"
  start_bg rx "$probe" -j "$srv" -c rx --recv "tidegate:in-$c-0-burst" --expect "$n" --timeout 30
  expect "the JACK receiver is ready" wait_for 20 grep -q '^ready ' "$work/rx.out"
  t0=$SECONDS
  touch "$work/go"
  expect "the sender is done" wait_for 30 grep -q '^sent ' "$work/snd.out"
  wait_for 40 eval '! running rx' || true
  say "sender: $(grep '^sent ' "$work/snd.out")"
  say "JACK side: $(check_numbered "$work/rx.out" "$n" || true), $((SECONDS - t0)) s;" \
      "JACK reported $(grep -c XRun "$work/jackd-$srv.err" || true) XRun lines"
  expect "the sequencer took every event at once (refused 0)" grep -q "^sent $n refused 0$" "$work/snd.out"
  expect "all $n events left the JACK port, each once, in order" check_numbered "$work/rx.out" "$n" >/dev/null
  expect "no other message from portferry" test -z "$(unexpected_messages)"
}

# Judges the order of what the receiver got (RX: its "late N" and "again N"
# lines) over the events that the JACK sender (TX: its "xrun at N" lines and
# "max_per_cycle M") wrote away from every xrun. JACK reports an xrun after
# the cycle that missed its deadline, through the sender's notification
# thread, which an emulated guest may run a few cycles late: the events of
# the 4 cycles' worth before a report and of the one after it are left out.
# Fails when an event outside those stretches came late or again; returns
# not_judged_status when less than half of the COUNT events were judged.
order_outside_xruns() { # TX RX COUNT
  awk -v count="$3" -v nj="$not_judged_status" '
    FNR == NR && /^xrun at / { x[++nx] = $3; next }
    FNR == NR && /^sent / { per = $NF; next }
    FNR == NR { next }
    /^(late|again) / { dev[++nd] = $2; kind[nd] = $1 }
    function near(e,   i) { for (i = 1; i <= nx; i++) if (e >= x[i] - 4 * per && e < x[i] + per) return 1; return 0 }
    END {
      for (e = 0; e < count; e += 1) if (!near(e)) judged++
      for (i = 1; i <= nd; i++)
        if (near(dev[i])) excused++
        else { bad++; if (bad <= 10) printf "  event %d came %s, away from every xrun\n", dev[i], (kind[i] == "late" ? "late" : "again") }
      printf "  order judged over %d of %d events (%d xruns, %d events per cycle at most); %d deviations near an xrun, %d away from them\n",
        judged, count, nx, per, excused + 0, bad + 0
      if (bad) exit 1
      if (judged < count / 2) exit nj
    }' "$1" "$2"
}

seq_burst_of_1500_reaches_jack() {
  seq_burst sb 1500
}

# All 1500 arrive after the cycle began: portferry holds them for the next
# cycle (in each port's early_ring), more than that ring takes.
seq_burst_of_1500_early_in_a_cycle() {
  seq_burst sc 1500 --at-cycle-start tidegate:out-14-0-Midi-Through-Port-0 -j sc
}

# A burst larger than the kernel lets the bridge's sequencer client hold
# (its input pool: 2000 cells, one for each event of a burst): the kernel
# refuses the rest (its sender is not told, the events came through a
# subscription), and at the bridge's next read throws away everything that
# waited. The loss is reported with its count, for the sequencer client, at
# most once a second; what reaches JACK is whole and in order, and the
# events lost and those that arrived add up to those sent (up to a few, see
# below). 100 more follow half a second later, which must all arrive.
seq_burst_beyond_the_input_pool_is_reported() { # SERVER N
  local srv=$1 n=$2 tail=100 c lost lines got
  start_jackd "$srv" 4096
  start_portferry pf -j "$srv"
  start_bg snd "$tool" send --name pf_burst --go "$work/go" --count "$n" --tail $tail --stay --timeout 60
  expect "the sender is ready" wait_for 10 grep -q '^ready ' "$work/snd.out"
  c=$(sed -n 's/^ready \([0-9]*\):.*/\1/p' "$work/snd.out")
  expect "tidegate:in-$c-0-burst appears" wait_for 20 jack_ready "$srv" "tidegate:in-$c-0-burst"
  start_bg rx "$probe" -j "$srv" -c rx --recv "tidegate:in-$c-0-burst" --expect $((n + tail)) --timeout 60
  expect "the JACK receiver is ready" wait_for 20 grep -q '^ready ' "$work/rx.out"
  touch "$work/go"
  expect "the sender is done" wait_for 30 grep -q '^tail ' "$work/snd.out"
  # The kernel may hand some of the burst over while the sender's write is
  # still going on, when the bridge's reads make room in time. Only a burst
  # that overflowed the queue shows its report.
  if ! wait_for 10 grep -q "$lost_line" "$work/pf.err" &&
     wait_for 10 grep -q "^done sent=0 received=$((n + tail))\$" "$work/rx.out"; then
    not_judged "the whole burst of $n went into the queue"
  fi
  # The tail reaches JACK within a few cycles.
  sleep 2
  stop_bg rx || true
  grep "$lost_line" "$work/pf.err" >"$work/lost" || true
  lost=$(awk '{ n += $1 } END { print n + 0 }' "$work/lost")
  lines=$(wc -l <"$work/lost")
  "$tool" check "$work/rx.out" 0 >"$work/check" || true
  got=$(sed -n 's/^count \([0-9]*\) .*/\1/p' "$work/check")
  say "sender: $(grep '^sent ' "$work/snd.out"), then $tail; JACK side: $(cat "$work/check"); reported lost: $lost in $lines lines"
  expect "the loss is reported" test "$lines" -ge 1
  expect "what arrived is whole and in order" "$tool" check "$work/rx.out" 0
  expect "the $tail sent after the burst arrived" test "${got:-0}" -ge $tail
  # The count of those thrown away is the queue's fill just before the read
  # that empties it: events that the sender's write puts in between are
  # missed (3 of 5100 once, in 6 runs here; the other runs were exact).
  expect "the events lost are those reported, up to 1 % missed: $((n + tail)) sent" \
    eval "[ $((${got:-0} + lost)) -le $((n + tail)) ] && [ $((${got:-0} + lost)) -ge $(((n + tail) * 99 / 100)) ]"
  unexpected_messages -e "$lost_line" | sed 's/^/    /'
  expect "no other message from portferry" test -z "$(unexpected_messages -e "$lost_line")"
}

seq_burst_of_5000_beyond_the_input_pool_is_reported() {
  seq_burst_beyond_the_input_pool_is_reported so 5000
}

jack_stream_reaches_midi_through() {
  # 500 events per 4096-frame period for about 3.5 s: some 5900 events a
  # second, six times what a MIDI cable carries. Midi Through sends them
  # back into portferry's capture side as well, so the program handles
  # 1000 events a period; the long period keeps an emulated guest from
  # missing JACK's deadline with that (a missed cycle drops its events).
  local n=20000 per=500
  start_jackd js 4096
  start_portferry pf -j js
  start_bg rx "$tool" recv --from 14:0 --count $n --idle 10 --timeout 120
  expect "the receiver is ready" wait_for 10 grep -q '^ready ' "$work/rx.out"
  expect "tidegate:out-14-0-Midi-Through-Port-0 appears" \
    wait_for 20 jack_ready js tidegate:out-14-0-Midi-Through-Port-0
  local t0=$SECONDS status=0
  start_bg tx "$tool" jack-send -j js -c tx --to tidegate:out-14-0-Midi-Through-Port-0 --count $n --per-cycle $per --timeout 120
  expect "the sender ends" wait_for 130 eval '! running tx'
  expect "the receiver ends" wait_for 30 eval '! running rx'
  wait "${bg_pid[rx]}" || status=$?
  unset 'bg_pid[rx]'
  say "JACK side: $(grep '^sent ' "$work/tx.out"); Midi Through's subscriber: $(grep '^received' "$work/rx.out"); $((SECONDS - t0)) s"
  expect "all $n events reached Midi Through's subscriber, each once, in order" test $status = 0
  expect "portferry still runs" running pf
  expect "no other message from portferry" test -z "$(unexpected_messages)"
}

jack_full_buffers_keep_order() {
  # Every cycle's buffer filled until JACK takes no more (some 2700 events
  # of 3 bytes per period, whatever the period). That is more than the
  # kernel lets any client hold (2000 events per pool), so events can be
  # lost; those that arrive must still be in order, and the program must
  # carry on. The long period gives an emulated guest time to handle a full
  # buffer within the cycle.
  local n=30000
  start_jackd jf 4096
  start_portferry pf -j jf
  start_bg rx "$tool" recv --name pf_sink --count 0 --idle 5 --timeout 120
  expect "the receiver is ready" wait_for 10 grep -q '^ready ' "$work/rx.out"
  local c
  c=$(sed -n 's/^ready \([0-9]*\):.*/\1/p' "$work/rx.out")
  expect "tidegate:out-$c-0-sink appears" wait_for 20 jack_ready jf "tidegate:out-$c-0-sink"
  local t0=$SECONDS status=0
  start_bg tx "$tool" jack-send -j jf -c tx --to "tidegate:out-$c-0-sink" --count $n --timeout 120
  expect "the sender ends" wait_for 130 eval '! running tx'
  expect "the receiver ends" wait_for 30 eval '! running rx'
  local took=$((SECONDS - t0))
  say "JACK side: $(grep '^sent ' "$work/tx.out"); the receiver: $(grep '^received' "$work/rx.out"); $took s"
  # What the sequencer refused is counted and reported for the port, in a
  # line at most once a second.
  grep "event(s) dropped, the sequencer was full: out-$c-0-sink\$" "$work/pf.err" >"$work/refused" || true
  say "refused: $(awk '{ n += $1 } END { print n + 0 }' "$work/refused") events in $(wc -l <"$work/refused") lines"
  expect "the events the sequencer refused are reported" test -s "$work/refused"
  expect "at most one line a second" num_le "$(wc -l <"$work/refused")" $((took + 1))
  # The receiver's own pool may overflow too (it reports that as
  # overflows): that is the kernel's limit, not portferry's. A cycle that
  # misses JACK's deadline under emulation hands its stale buffer on again,
  # so events may come twice (repeats); none may come after a later one.
  say "portferry's output pool: $(seq_client jack_midi | awk '/Output pool/ { o = 1 } /Input pool/ { o = 0 }
        o && /Pool size|Peak cells|Alloc failures/ { sub(/^ */, ""); gsub(/  +/, " "); printf "%s; ", $0 }')"
  expect "the receiver got events" grep -q '^received [1-9]' "$work/rx.out"
  # A cycle in which portferry missed JACK's deadline may have read a
  # buffer that its writer was already filling again: there, order is
  # JACK's matter, not portferry's. Order is judged over the events that
  # the sender wrote away from every xrun that JACK reported to it.
  say "JACK reported $(grep -c 'XRun' "$work/jackd-jf.err" || true) XRun lines, the sender $(grep -c '^xrun at ' "$work/tx.out" || true) xruns"
  order_outside_xruns "$work/tx.out" "$work/rx.out" $n >"$work/order" || status=$?
  cat "$work/order"
  [ "$status" != "$not_judged_status" ] || not_judged "too few events away from the xruns"
  expect "what arrived away from the xruns came in order" test "$status" = 0
  expect "portferry still runs" running pf
  local end=0
  stop_bg pf TERM || end=$?
  expect "portferry ends with status 0" test $end = 0
  expect "no other message from portferry" test -z "$(unexpected_messages)"
}

scenario seq_burst_of_1500_reaches_jack seq_burst_of_1500_reaches_jack
scenario seq_burst_of_1500_early_in_a_cycle seq_burst_of_1500_early_in_a_cycle
scenario seq_burst_of_5000_beyond_the_input_pool_is_reported seq_burst_of_5000_beyond_the_input_pool_is_reported
scenario jack_stream_reaches_midi_through jack_stream_reaches_midi_through
scenario jack_full_buffers_keep_order jack_full_buffers_keep_order
finish
