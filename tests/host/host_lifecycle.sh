#!/usr/bin/env bash
# The program's life on this machine against a real JACK server (dummy
# driver): options and usage, an absent server, the client name, signals,
# server shutdown and freewheel. This machine has no ALSA, so the sequencer
# backend runs idle and the raw backend finds no card.
set -u
. "$(dirname "$0")/../lib/core.sh"
bin="${PF_BUILD_DIR:?}/portferry"
work=$(mktemp -d)
server="pf-host-$$-$RANDOM"

cleanup() {
  [ -z "${bg_pid[jackd]:-}" ] || stop_bg jackd
  rm -rf "$work"
}
trap cleanup EXIT

# The server's verbose log (its standard output) shows when a client named
# $1 has been activated.
activated() { grep -q "ClientActivate ref = [0-9]* name = $1$" "$work/jackd.out"; }

start_jackd() {
  start_bg jackd jackd -v -n "$server" -t 5000 --no-realtime -d dummy -r 48000 -p 1024
  jack_up "$server"
}

stop_jackd() { stop_bg jackd; }

# Starts the program in the background with ARGS, its output in $work/out
# and $work/err, and sets pid. The old files go first: the shell opens the
# new ones in the child, after the fork, so a wait for "Started." could
# otherwise read the run before.
start_program() {
  rm -f "$work/out" "$work/err"
  "$bin" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
}

usage_of() {
  printf 'Usage: %s [-n jack-name] [-b seq|raw] [-s seq-name] [-j jack-server] [-x regex]... [-i regex]... [-H] [-w]\nDefaults:\n-n tidegate\n-b seq\n-s jack_midi\n-j default\n' "$1"
  cat <<'USAGE'
Ports (a regex is POSIX extended, any case, matched against the JACK port name
after the colon and against its alias):
-x, --exclude regex  leave out the ports it matches, e.g. -x '^seq-out-'
-i, --only regex     bridge only the ports that one -i matches, e.g. -i 'VirMIDI'
-H, --hardware-only  seq: mirror only the ports of sound cards, e.g. -H
-w, --wait           wait for the JACK server, and for the next one when it goes, e.g. -w

USAGE
}
title=$'JACK MIDI <-> ALSA MIDI bridge\nportferry mirrors every ALSA MIDI port as a JACK MIDI port, both ways, one period late.\n'

# Bad options and backends: the usage on standard output and status 1, with
# no attempt to reach a server (the JACK library would complain on stderr).
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086
  "$bin" $args >"$work/out" 2>"$work/err"; status=$?
  { printf '%s\n' "$title"; usage_of "$bin"; } >"$work/want"
  ok=1
  [ $status -eq 1 ] || ok=0
  # getopt's own diagnostic goes to stderr for unknown letters and missing
  # arguments; nothing else may appear there.
  # (The program's own path, in getopt's diagnostic, may contain "jack".)
  sed "s|$bin||g" "$work/err" | grep -qi "jack\|server" && ok=0
  cmp -s "$work/out" "$work/want" || ok=0
  result "usage_and_status_1_for $name" $((1 - ok)) "$work/out" "$work/err"
done <<'CASES'
unknown option|-q
unknown long option|--waiting
missing argument|-n
missing pattern|-x
missing long pattern|--only
backend in capitals|-b RAW
unknown backend|-b sequencer
empty backend|-b
CASES

# A pattern that regcomp refuses: its reason on standard error, the usage,
# status 1, before any server is tried.
"$bin" -w -i ok --exclude 'hw-(1' >"$work/out" 2>"$work/err"; status=$?
{ printf '%s\n' "$title"; usage_of "$bin"; } >"$work/want"
[ $status -eq 1 ] && cmp -s "$work/out" "$work/want" &&
  [ "$(cat "$work/err")" = "$bin: bad pattern 'hw-(1': Unmatched ( or \\(" ]
result "bad_pattern_prints_its_reason_and_the_usage_and_exits_1" $? "$work/out" "$work/err"

# No server reachable: the title lines and status 0.
"$bin" -j "no-such-server-$$" >"$work/out" 2>"$work/err"; status=$?
printf '%s\n' "$title" >"$work/want"
cmp -s "$work/out" "$work/want" && [ $status -eq 0 ]
result "absent_server_prints_title_and_exits_0" $? "$work/out" "$work/err"

# -s is accepted with the raw backend.
start_jackd
start_program -j "$server" -b raw -s whatever -n first -n second
wait_for 20 grep -q "^Started.$" "$work/out"
started=$?
result "raw_backend_starts_with_s_option" $started "$work/out" "$work/err"
wait_for 20 grep -q "ClientExternalOpen: .*name = second$" "$work/jackd.out"
result "client_is_named_after_the_last_n" $? "$work/jackd.out"
kill -INT $pid
start=$SECONDS
wait $pid; status=$?
[ $started -eq 0 ] && [ $status -eq 0 ] && [ $((SECONDS - start)) -le 2 ]
result "sigint_ends_with_status_0_within_a_second" $? "$work/out" "$work/err"
stop_jackd

# The sequencer backend without ALSA, on the default server (no -j): its
# message, then an idle run that SIGTERM ends normally.
start_jackd
JACK_DEFAULT_SERVER="$server" start_program
wait_for 20 grep -q "^Started.$" "$work/out"
started=$?
result "seq_backend_starts_idle_without_alsa" $started "$work/out" "$work/err"
# The ALSA library reports the missing device on its own ("ALSA lib ...");
# the program's own message is exactly this line, and the JACK library
# prints nothing (no deprecation warning for the default connection).
[ "$(grep -v '^ALSA lib ' "$work/err")" = "failed to open alsa seq" ] && [ -z "$(tail -c 1 "$work/err")" ]
result "seq_backend_reports_missing_sequencer_in_one_line" $? "$work/err"
# The default connection keeps the exact name: a second program of the same
# name is refused instead of renamed, and ends with status 0.
JACK_DEFAULT_SERVER="$server" "$bin" >"$work/out2" 2>"$work/err2"; status=$?
[ $status -eq 0 ] && ! grep -q "^Started.$" "$work/out2" && ! grep -q "name = tidegate-" "$work/jackd.out"
result "default_server_keeps_the_exact_client_name" $? "$work/out2" "$work/err2"
kill -TERM $pid
start=$SECONDS
wait $pid; status=$?
[ $started -eq 0 ] && [ $status -eq 0 ] && [ $((SECONDS - start)) -le 2 ]
result "sigterm_ends_with_status_0_within_a_second" $? "$work/out" "$work/err"

# The server goes away while the program runs: status 0 within about a
# second of the shutdown.
start_program -j "$server" -b raw
wait_for 20 grep -q "^Started.$" "$work/out"
started=$?
wait_for 20 activated tidegate
stop_jackd
wait_for 5 sh -c "! kill -0 $pid 2>/dev/null"
gone=$?
wait $pid; status=$?
[ $started -eq 0 ] && [ $gone -eq 0 ] && [ $status -eq 0 ]
result "server_shutdown_ends_with_status_0" $? "$work/out" "$work/err"

# -w without a server: one line, however long it waits, nothing from the
# JACK library's tries, and SIGTERM ends it within a second with status 0.
start_program -w -j "$server" -b raw
wait_for 10 grep -q "^waiting for the JACK server$" "$work/out"
waiting=$?
sleep 2.5
kill -TERM $pid
start=$(date +%s%N)
wait $pid; status=$?
ms=$((($(date +%s%N) - start) / 1000000))
{ printf '%s\n' "$title"; echo "waiting for the JACK server"; } >"$work/want"
[ $waiting -eq 0 ] && [ $status -eq 0 ] && [ $ms -le 1000 ] && cmp -s "$work/out" "$work/want" && [ ! -s "$work/err" ]
result "wait_says_so_once_and_ends_within_a_second_on_sigterm (${ms} ms)" $? "$work/out" "$work/err"

# -w follows the server: started once it comes, waiting again when it goes,
# started again on the next one, twice; then SIGINT ends it within a second.
start_program -w -j "$server" -b raw
wait_for 10 grep -q "^waiting for the JACK server$" "$work/out"
lives=0
for round in 1 2 3; do
  start_jackd
  wait_for 20 eval '[ "$(grep -c "^Started.$" "$work/out")" = '$round' ]' &&
    wait_for 20 activated tidegate && lives=$((lives + 1))
  [ $round = 3 ] || { stop_jackd; wait_for 10 eval '[ "$(grep -c "^waiting for the JACK server$" "$work/out")" = '$((round + 1))' ]'; }
done
kill -INT $pid
start=$(date +%s%N)
wait $pid; status=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ $lives = 3 ] && [ $status -eq 0 ] && [ $ms -le 1000 ] && kill -0 "${bg_pid[jackd]}"
result "wait_follows_the_server_through_two_restarts (${ms} ms to end)" $? "$work/out" "$work/err"
stop_jackd

# Freewheel stops the raw backend (its scan thread and two I/O threads end)
# and starts it again when freewheeling ends.
start_jackd
start_program -j "$server" -b raw
wait_for 20 grep -q "^Started.$" "$work/out"
threads() { ls "/proc/$pid/task" 2>/dev/null | wc -l; }
wait_for 20 activated tidegate
running=$(threads)
JACK_DEFAULT_SERVER="$server" jack_freewheel y >/dev/null 2>&1
wait_for 10 test "$(threads)" -eq $((running - 3))
fw_on=$?
JACK_DEFAULT_SERVER="$server" jack_freewheel n >/dev/null 2>&1
wait_for 10 test "$(threads)" -eq "$running"
fw_off=$?
[ "$running" -gt 3 ] && [ $fw_on -eq 0 ] && [ $fw_off -eq 0 ]
result "freewheel_stops_and_restarts_the_raw_backend_threads" $? "$work/out" "$work/err"
kill -TERM $pid 2>/dev/null; wait $pid; status=$?
[ "$running" -gt 3 ] && [ $status -eq 0 ]
result "status_0_after_freewheel" $? "$work/out" "$work/err"
stop_jackd

finish
