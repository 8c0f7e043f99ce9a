# Helpers for the system test groups, sourced by tests/system/*.sh, which run
# inside the test guest (tests/vm/run-guest) as root on the real kernel ALSA.
#
#   scenario NAME [FUNCTION] runs FUNCTION (by default the one named NAME)
#                            in a subshell with errexit; every process it
#                            started with the helpers below is stopped
#                            afterwards; prints PASS or FAIL with what it saw
#   finish                   prints the totals; the group's exit status
#                            (a group whose scenarios all were skipped
#                            fails: it showed nothing)
#
# A scenario that could not judge its behaviour (the conditions it needs did
# not hold in this run) calls not_judged REASON: it ends at once and is
# reported as NOT JUDGED, neither passed nor failed. A group with a failure
# fails; one without, but with a scenario not judged, ends with a totals
# line that ctest marks as skipped (tests/CMakeLists.txt) and ./check lists.
#
# Inside a scenario, besides the helpers of tests/lib/core.sh (start_bg,
# stop_bg, wait_for, expect, jack_ready, no_report, smf, the figures, ...):
#   start_jackd NAME [PERIOD]      a JACK server with the dummy driver
#   start_portferry TAG ARGS...    portferry in the background
#   ends_cleanly TAG               a sanitizer build: no report, status 0
#   vm_modprobe MODULE [PARAMS]    loads a module from the guest's tree
#   virmidi_loop                   bytes written to hw:0,0 come out of hw:0,1
#   midi_through_traffic SERVER N  numbered traffic both ways through the
#                                  mirror of Midi Through
#   not_judged REASON              ends the scenario as not judged
# Output of TAG goes to $work/TAG.out and $work/TAG.err.
#
# Settings (from run-guest's settings.env):
#   PF_JACK_RT=1   JACK servers run in real-time mode (-R -P 70), so that
#                  JACK's process threads and the threads a client creates
#                  through JACK run SCHED_FIFO, as users run JACK; by
#                  default they run with --no-realtime
#   PF_SCENARIOS   runs only the scenarios named (see selected below)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../lib/core.sh"
# The caller's PF_* settings, which run-guest writes for the group.
[ -r "${PF_RESULTS:-}/settings.env" ] && . "$PF_RESULTS/settings.env"
jack_rt=${PF_JACK_RT:-0}
portferry=${PF_BUILD_DIR:?}/portferry
probe=$PF_BUILD_DIR/pf_jack_probe
sanitize=${PF_SANITIZE:-none}
# The exit status of a scenario that called not_judged.
not_judged_status=77
work=""
jack_servers=()

vm_modprobe() {
  modprobe -d "${PF_VM_MODULES:?}" -C "$PF_VM_MODULES/modprobe.d" "$@"
}

not_judged() { # REASON
  say "not judged: $*"
  exit $not_judged_status
}

start_portferry() { # TAG ARGS...
  local tag=$1; shift
  start_bg "$tag" "$portferry" "$@"
  expect "$tag prints Started." wait_for 20 grep -q "^Started.$" "$work/$tag.out"
  [ "$jack_rt" != 1 ] ||
    expect "$tag has a SCHED_FIFO thread (JACK in real-time mode)" wait_for 10 fifo_threads "${bg_pid[$tag]}" >/dev/null
}

# The end of a run of a sanitizer build: no report while TAG runs, status 0
# after SIGTERM, and no report at exit either, where LeakSanitizer speaks.
ends_cleanly() { # TAG
  expect "no sanitizer report while $1 runs" no_report "$work/$1.err"
  local status=0
  stop_bg "$1" TERM || status=$?
  expect "$1 ends with status 0" test $status = 0
  expect "no sanitizer report at exit" no_report "$work/$1.err"
}

# Numbered traffic both ways through the mirror of Midi Through on SERVER,
# 10 events a period from the JACK sender tx through the playback port to
# the sequencer receiver seqrx, and back from Midi Through to the JACK
# receiver jackrx, N events each; returns once the first came back.
midi_through_traffic() { # SERVER N
  local tool=$PF_BUILD_DIR/pf_seq_tool
  expect "Midi Through's JACK ports appear" wait_for 20 \
    jack_ready "$1" tidegate:in-14-0-Midi-Through-Port-0 tidegate:out-14-0-Midi-Through-Port-0
  start_bg seqrx "$tool" recv --from 14:0 --count "$2" --idle 10 --timeout 120
  expect "the sequencer receiver is ready" wait_for 10 grep -q '^ready ' "$work/seqrx.out"
  start_bg jackrx "$probe" -j "$1" -c jackrx --recv tidegate:in-14-0-Midi-Through-Port-0 --expect "$2" --timeout 120
  expect "the JACK receiver is ready" wait_for 20 grep -q '^ready ' "$work/jackrx.out"
  start_bg tx "$tool" jack-send -j "$1" -c tx --to tidegate:out-14-0-Midi-Through-Port-0 --count "$2" --per-cycle 10 --timeout 120
  expect "traffic starts" wait_for 20 grep -q '^recv ' "$work/jackrx.out"
}

# Sends SIGTERM to TAG and waits up to 30 s for it to end; sets exit_ms to
# the milliseconds that took and returns its exit status, 124 when it did
# not end.
term_and_time() { # TAG
  local pid=${bg_pid[$1]} t0 status=0
  t0=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null
  wait_for 30 eval "! kill -0 $pid" || { exit_ms=; say "$1 did not end within 30 s of SIGTERM"; return 124; }
  exit_ms=$((($(date +%s%N) - t0) / 1000000))
  wait "$pid" || status=$?
  unset "bg_pid[$1]"
  return $status
}

# Lines of the JACK server $1's metadata (all clients' properties).
jack_metadata() { JACK_DEFAULT_SERVER=$1 jack_property -l 2>/dev/null || true; }

# Succeeds when process $1 has a thread under SCHED_FIFO; prints their names
# and priorities. The policy is the 39th field after the name in stat.
fifo_threads() { # pid
  local t found=1 rest
  for t in /proc/"$1"/task/*; do
    rest=$(sed 's/.*) //' "$t/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- $rest
    [ "${39:-0}" = 1 ] || continue
    found=0
    echo "$(cat "$t/comm") SCHED_FIFO ${38}"
  done
  return $found
}

# The client timeout is raised well above JACK's default: under emulation,
# and more so with a sanitizer, a client can miss a cycle's deadline and be
# thrown out.
start_jackd() { # NAME [PERIOD]
  local name=$1 period=${2:-1024} timeout=5000 mode=(--no-realtime)
  [ "$sanitize" = none ] || timeout=20000
  [ "$jack_rt" != 1 ] || mode=(-R -P 70)
  start_bg "jackd-$name" jackd -n "$name" -t "$timeout" "${mode[@]}" -d dummy -r 48000 -p "$period"
  jack_servers+=("$name")
  expect "jackd $name comes up" jack_up "$name"
  [ "$jack_rt" != 1 ] ||
    expect "jackd $name runs a SCHED_FIFO thread" fifo_threads "${bg_pid[jackd-$name]}" >/dev/null
}

# The block of /proc/asound/seq/clients of the client named $1: its
# "Client" line, its ports with their connections, its pools.
seq_client() {
  awk -v n="$1" '/^Client /{ s = substr($0, index($0, "\"") + 1)
                             on = (substr(s, 1, index(s, "\"") - 1) == n) } on' /proc/asound/seq/clients
}
seq_client_id() { seq_client "$1" | awk 'NR == 1 { print $2 }'; }
seq_has_client() { [ -n "$(seq_client "$1")" ]; }

# Bytes written to hw:0,0 come out of its sequencer client; aconnect hands
# them to the client of hw:0,1, whose input substreams deliver them.
virmidi_loop() {
  aconnect -x
  aconnect "$(seq_client_id 'Virtual Raw MIDI 0-0'):0" "$(seq_client_id 'Virtual Raw MIDI 0-1'):0"
}

# The block of /proc/asound/seq/queues of the queue owned by client $1.
seq_queue_of() {
  awk -v c="$1" '/^queue /{ if (b != "" && o == c) printf "%s", b; b = ""; o = "" }
                 /^owned by client/{ o = $NF }
                 { b = b $0 "\n" }
                 END { if (o == c) printf "%s", b }' /proc/asound/seq/queues
}

diagnostics() {
  local f s
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] || continue
    echo "--- ${f##*/}"; tail -n 60 "$f"
  done
  for s in "${jack_servers[@]}"; do
    echo "--- jack_lsp -A -s $s"; jack_lsp -A -s "$s" 2>&1
  done
  echo "--- aconnect -l"; aconnect -l 2>&1
  echo "--- /proc/asound/seq/clients"; cat /proc/asound/seq/clients
  echo "--- /proc/asound/seq/queues"; cat /proc/asound/seq/queues
}

# Stops everything the scenario started, peers first and servers last.
stop_all() {
  local tag
  for tag in "${!bg_pid[@]}"; do
    case $tag in jackd-*) continue ;; esac
    kill -TERM "${bg_pid[$tag]}" 2>/dev/null
  done
  for tag in "${!bg_pid[@]}"; do
    case $tag in jackd-*) continue ;; esac
    wait_for 5 eval "! kill -0 ${bg_pid[$tag]}" ||
      { say "$tag did not end within 5 s of SIGTERM: killed"; kill -KILL "${bg_pid[$tag]}" 2>/dev/null; }
  done
  for tag in "${!bg_pid[@]}"; do
    case $tag in jackd-*) ;; *) continue ;; esac
    kill -TERM "${bg_pid[$tag]}" 2>/dev/null
    wait_for 10 eval "! kill -0 ${bg_pid[$tag]}" ||
      { say "$tag did not end within 10 s of SIGTERM: killed"; kill -KILL "${bg_pid[$tag]}" 2>/dev/null; }
  done
  wait 2>/dev/null
  # A server that had to be killed leaves its shared memory, semaphores and
  # sockets behind, and the next scenario's server and clients can hang on
  # them. Every server of this scenario has ended here.
  rm -rf /dev/shm/jack* /dev/shm/sem.jack* 2>/dev/null || true
}

scenario() { # NAME [FUNCTION]
  local name=$1 fn=${2:-$1} status t0=$SECONDS
  if ! selected "$name"; then
    echo "SKIP: $name (not in PF_SCENARIOS)"
    return 0
  fi
  echo "== $name"
  work=$(mktemp -d "/tmp/pf-$name.XXXXXX")
  (
    set -eE
    trap 'say "failed: $BASH_COMMAND (line $LINENO)"' ERR
    trap 'status=$?; set +eE; trap - ERR; [ $status -eq 0 ] || [ $status -eq $not_judged_status ] || diagnostics; stop_all; exit $status' EXIT
    "$fn"
  )
  status=$?
  rm -rf "$work"
  say "($((SECONDS - t0)) s)"
  if [ $status -eq 0 ]; then
    echo "PASS: $name"; passed=$((passed + 1))
  elif [ $status -eq $not_judged_status ]; then
    echo "NOT JUDGED: $name"; not_judged_count=$((not_judged_count + 1))
  else
    echo "FAIL: $name"; failed=$((failed + 1))
  fi
}

# With PF_SCENARIOS set (scenario names or shell patterns, separated by
# blanks), a group runs only the scenarios it names: the short form of a
# group, for the extra kernels.
selected() { # name
  local p pats
  [ -n "${PF_SCENARIOS:-}" ] || return 0
  read -ra pats <<<"$PF_SCENARIOS"
  for p in "${pats[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $p ]] && return 0
  done
  return 1
}

