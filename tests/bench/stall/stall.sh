#!/bin/bash
# The stall measurement: the longest sequencer read and write of portferry's
# JACK process thread while numbered traffic flows both ways through Midi
# Through, first alone and then while a sequencer client creates and
# deletes 500 ports (as tests/system/seq_churn.sh does). Run by hand in the test
# guest:
#   PF_BUILD_DIR=$PWD/build tests/vm/run-guest tests/bench/stall/stall.sh
# Prints one line of figures per run (seq_call_timer.cpp names them).
# vm-module: snd-seq-dummy
. "$(dirname "$0")/../../system/lib.sh"
tool=$PF_BUILD_DIR/pf_seq_tool
timer=$PF_BUILD_DIR/libpf_seq_call_timer.so

measure() { # churn: 0 or 1
  local n=4000
  start_jackd st
  start_bg pf env LD_PRELOAD="$timer" PF_CALL_TIMES="$work/times" "$portferry" -j st
  expect "portferry starts" wait_for 20 grep -q "^Started.$" "$work/pf.out"
  midi_through_traffic st $n
  if [ "$1" = 1 ]; then
    "$tool" churn --name pf_churn --count 200 >/dev/null
    "$tool" churn --name pf_churn --count 200 --batch 20 --hold-ms 500 >/dev/null
    "$tool" churn --name pf_churn --count 100 --batch 100 --hold-ms 3000 >/dev/null
  fi
  expect "the sender ends" wait_for 120 eval '! running tx'
  # The receivers' counts do not matter here (a missed cycle loses events).
  sleep 2
  stop_bg pf TERM
  say "churn=$1 $(cat "$work/times") xruns=$(grep -c 'XRun' "$work/jackd-st.err" || true)"
}

without_churn() { measure 0; }
with_churn() { measure 1; }

scenario without_churn
scenario with_churn
finish
