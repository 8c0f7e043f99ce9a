#!/bin/bash
# The sequencer backend's own client on the real kernel: its name, its one
# port and its announcement subscription, its running queue, and its end
# when the program is stopped.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"

client_port_queue_and_announcements() {
  start_jackd lc
  start_portferry pf -j lc
  expect "client jack_midi appears" wait_for 10 seq_has_client jack_midi
  seq_client jack_midi >"$work/client"
  # Capabilities read and write without subscription and not exported
  # (SND_SEQ_PORT_CAP_NO_EXPORT): /proc shows them as "rw--".
  expect "one port 0 \"port\" (rw--)" test "$(grep -c '^  Port ' "$work/client")" = 1
  expect "port 0 is \"port\" (rw--)" grep -q '^  Port   0 : "port" (rw--)$' "$work/client"
  expect "connected from the announcement port 0:1" grep -Eq '^    Connected From: (.*, )?0:1(,|$)' "$work/client"
  local id
  id=$(seq_client_id jack_midi)
  expect "a queue owned by client $id" wait_for 10 eval 'seq_queue_of $id | grep -q .'
  # The start request goes out with the first drain, in the first cycle.
  expect "the queue runs" wait_for 10 eval 'seq_queue_of $id | grep -q "^timer state *: Running$"'
}

long_seq_name_is_cut_to_31_characters() {
  start_jackd ln
  local name=abcdefghijklmnopqrstuvwxyz0123456789ABCD
  start_portferry pf -j ln -s "$name"
  expect "client ${name:0:31} appears" wait_for 10 seq_has_client "${name:0:31}"
}

sigterm_ends_with_status_0_and_removes_the_client() {
  start_jackd st
  start_portferry pf -j st
  expect "client jack_midi appears" wait_for 10 seq_has_client jack_midi
  local id t0 t1 status=0
  id=$(seq_client_id jack_midi)
  t0=$(date +%s%N)
  stop_bg pf TERM || status=$?
  t1=$(date +%s%N)
  say "portferry ended $(( (t1 - t0) / 1000000 )) ms after SIGTERM, status $status"
  expect "exit status 0" test $status = 0
  # The run loop notices the flag within its one-second sleep; teardown
  # under emulation takes a few hundred milliseconds more.
  expect "ended within 2 s" test $((t1 - t0)) -le 2000000000
  expect "client jack_midi is gone" eval '! seq_has_client jack_midi'
  expect "its queue is gone" test -z "$(seq_queue_of "$id")"
}

scenario client_port_queue_and_announcements
scenario long_seq_name_is_cut_to_31_characters
scenario sigterm_ends_with_status_0_and_removes_the_client
finish
