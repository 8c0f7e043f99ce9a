#!/bin/bash
# Port churn under the sequencer backend on the real kernel: a sequencer
# client creates and deletes 200 ports as fast as it can, then 200 more in
# batches that live long enough to get their JACK ports, then 100 at once,
# while numbered traffic flows both ways through Midi Through. Nothing
# crashes, every JACK port created is deleted again and none is left, and
# the traffic is unharmed: every event, each once, in order.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"
tool=$PF_BUILD_DIR/pf_seq_tool

churn_ports() { jack_lsp -s ch 2>/dev/null | grep -c '^tidegate:.*-churn-' || true; }

churn_while_traffic_flows() {
  # 10 numbered events per 1024-frame period for about 17 s, through the
  # mirror of Midi Through and back from it.
  local n=8000 t0 status=0 unjudged=""
  start_jackd ch
  start_portferry pf -j ch
  midi_through_traffic ch $n

  t0=$SECONDS
  "$tool" churn --name pf_churn --count 200 >"$work/churn1.out"
  say "200 ports created and deleted one by one in $((SECONDS - t0)) s"
  t0=$SECONDS
  "$tool" churn --name pf_churn --count 200 --batch 20 --hold-ms 500 >"$work/churn2.out"
  say "200 ports in batches of 20, each kept 0.5 s, in $((SECONDS - t0)) s"
  # More new ports at once than the hand-over rings hold (63 pending ports
  # per direction).
  t0=$SECONDS
  "$tool" churn --name pf_churn --count 100 --batch 100 --hold-ms 3000 >"$work/churn3.out"
  say "100 ports at once, kept 3 s, in $((SECONDS - t0)) s"
  expect "portferry survives the churn" running pf
  expect "no churn port is left in JACK" wait_for 20 eval 'test $(churn_ports) = 0'

  # A port that vanished between its announcement and its subscription is
  # released with "port deleted" but was never "created" (capture adds
  # "can't subscribe to ..."), so deletions may outnumber creations; every
  # name created must be deleted as often as it was created.
  local created deleted undeleted
  created=$(grep -c '^port created: .*-churn-' "$work/pf.err" || true)
  deleted=$(grep -c '^port deleted: .*-churn-' "$work/pf.err" || true)
  undeleted=$(awk '/^port created: .*-churn-/ { c[$3]++ } /^port deleted: .*-churn-/ { d[$3]++ }
                   END { for (n in c) if (c[n] > d[n]) print n }' "$work/pf.err")
  say "churn ports: $created JACK ports created, $deleted released," \
      "$(grep -c "^can't subscribe to" "$work/pf.err" || true) subscriptions refused (port already gone)"
  expect "some churn ports got JACK ports" test "$created" -gt 0
  expect "every churn port created was deleted: ${undeleted:-ok}" test -z "$undeleted"

  expect "the sender ends" wait_for 120 eval '! running tx'
  expect "the sequencer receiver ends" wait_for 30 eval '! running seqrx'
  wait "${bg_pid[seqrx]}" || status=$?
  unset 'bg_pid[seqrx]'
  # The JACK receiver ends once it has all $n events. In a cycle that JACK
  # missed (below) it can lose some, and then waits on for its timeout: once
  # the stream is over, it is stopped with what it has.
  local xruns
  xruns=$(grep -c 'XRun\|was not finished' "$work/jackd-ch.err" || true)
  if [ "$xruns" = 0 ]; then
    expect "the JACK receiver ends" wait_for 30 eval '! running jackrx'
  elif ! wait_for 5 eval '! running jackrx'; then
    stop_bg jackrx || true
  fi
  say "JACK sender: $(grep '^sent ' "$work/tx.out")"
  say "Midi Through's subscriber: $(grep '^received' "$work/seqrx.out")"
  say "JACK receiver: $("$tool" check "$work/jackrx.out" $n || true)"
  # When JACK itself misses a cycle (an XRun under emulation on a loaded
  # machine), the sender's buffer of the cycle before is read again, so its
  # events repeat on both sides, and a cycle's events can be skipped. Those
  # repeats and gaps are JACK's, not portferry's; nothing may come out of
  # order, and the kernel may not have thrown events away.
  if [ "$xruns" = 0 ]; then
    expect "all $n events reached Midi Through's subscriber, each once, in order" test $status = 0
    expect "all $n events came back to JACK, each once, in order" "$tool" check "$work/jackrx.out" $n >/dev/null
  else
    say "JACK missed cycles ($xruns XRun lines): order judged, not count"
    expect "the events reached Midi Through's subscriber in order" \
      no_reordering "$(grep '^received' "$work/seqrx.out")"
    # A JACK receiver that was itself not finished when the next cycle began
    # may read its input buffer while JACK's next cycle fills it again: what
    # it read cannot show portferry's order then (seen once: 3 events behind
    # later ones and 7 twice, while Midi Through's subscriber had all 8000 in
    # order).
    if grep -q 'client = jackrx was not finished' "$work/jackd-ch.err"; then
      unjudged="the JACK receiver was not finished in a cycle (JACK's XRun lines), so the order it read is JACK's"
    else
      expect "the events came back to JACK in order" \
        no_reordering "$("$tool" check "$work/jackrx.out" $n || true)"
    fi
  fi
  expect "no message from portferry but its port messages" \
    test -z "$(grep -v "^port \(created\|deleted\): \|^can't subscribe to [0-9]*:[0-9]* - " "$work/pf.err" || true)"
  expect "portferry ends with status 0" stop_bg pf TERM
  [ -z "$unjudged" ] || not_judged "$unjudged"
}

# A summary line of pf_seq_tool ("received N ..." or "count N ...") shows
# no event behind a later one and no events thrown away by the kernel.
no_reordering() {
  local line=$1
  [[ $line =~ backwards\ 0( |$) ]] || return 1
  [[ $line =~ overflows\ ([0-9]+) ]] && [ "${BASH_REMATCH[1]}" != 0 ] && return 1
  return 0
}

scenario churn_while_traffic_flows churn_while_traffic_flows
finish
