# Helpers for the system test groups, sourced by tests/system/*.sh, which run
# inside the test guest (tests/vm/run-guest) as root on the real kernel ALSA.
#
#   scenario NAME [FUNCTION] runs FUNCTION (by default the one named NAME)
#                            in a subshell with errexit; every process it
#                            started with the helpers below is stopped
#                            afterwards; prints PASS or FAIL with what it saw
#   finish                   prints the totals; the group's exit status
#
# Inside a scenario:
#   start_jackd NAME [PERIOD]      a JACK server with the dummy driver
#   start_portferry TAG ARGS...    portferry in the background
#   start_bg TAG CMD...            any other peer (aseqdump, pf_jack_probe)
#   stop_bg TAG [SIGNAL]           signals TAG, waits for it, its exit status
#   wait_for SECONDS CMD...        polls CMD until it succeeds or time is up
#   expect TEXT CMD...             fails the scenario with TEXT unless CMD
#   vm_modprobe MODULE [PARAMS]    loads a module from the guest's tree
#   smf FILE EVENT-HEX...          writes a MIDI file for aplaymidi
#   jack_connected SERVER SRC DST  connects two JACK ports (for wait_for)
# Output of TAG goes to $work/TAG.out and $work/TAG.err.
set -u
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
portferry=${PF_BUILD_DIR:?}/portferry
probe=$PF_BUILD_DIR/pf_jack_probe
sanitize=${PF_SANITIZE:-none}
passed=0
failed=0
work=""
declare -A bg_pid=()
jack_servers=()

say() { echo "  $*"; }

vm_modprobe() {
  modprobe -d "${PF_VM_MODULES:?}" -C "$PF_VM_MODULES/modprobe.d" "$@"
}

wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" 2>/dev/null; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

expect() {
  local text=$1; shift
  "$@" && return 0
  say "expected: $text"
  return 1
}

start_bg() { # TAG CMD...
  local tag=$1; shift
  "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
  bg_pid[$tag]=$!
}

running() { kill -0 "${bg_pid[$1]}" 2>/dev/null; }

# Signals TAG (SIGTERM unless given), waits up to 5 s for it to end and
# returns its exit status; 124 when it did not end.
stop_bg() {
  local tag=$1 sig=${2:-TERM} pid=${bg_pid[$1]}
  kill -"$sig" "$pid" 2>/dev/null
  if ! wait_for 5 eval "! kill -0 $pid"; then
    say "$tag did not end after SIG$sig"
    return 124
  fi
  local status=0
  wait "$pid" || status=$?
  unset "bg_pid[$tag]"
  return $status
}

start_portferry() { # TAG ARGS...
  local tag=$1; shift
  start_bg "$tag" "$portferry" "$@"
  expect "$tag prints Started." wait_for 20 grep -q "^Started.$" "$work/$tag.out"
}

# The client timeout is raised well above JACK's default: under emulation,
# and more so with a sanitizer, a client can miss a cycle's deadline and be
# thrown out.
start_jackd() { # NAME [PERIOD]
  local name=$1 period=${2:-1024} timeout=5000 mode=(--no-realtime)
  [ "$sanitize" = none ] || timeout=20000
  # PF_JACK_RT=1: real-time mode, as users run JACK.
  [ "${PF_JACK_RT:-0}" = 1 ] && mode=(-R -P 70)
  start_bg "jackd-$name" jackd -n "$name" -t "$timeout" "${mode[@]}" -d dummy -r 48000 -p "$period"
  jack_servers+=("$name")
  expect "jackd $name comes up" jack_up "$name"
}

# jack_wait complains on stderr on every try before the server is there.
jack_up() { jack_wait -s "$1" -w -t 20 >/dev/null 2>&1; }

# A standard MIDI file of one track, 96 ticks per quarter note, whose
# track events are the hex words after the file name (delta time, then the
# message), for aplaymidi to send to a port.
smf() { # file event-hex...
  local file=$1 track len
  shift
  track=$(printf '%s' "$@")
  len=$(printf '%08x' $(( ${#track} / 2 + 4 )))
  # shellcheck disable=SC2059
  printf "$(printf '%s' "4d546864000000060000000100604d54726b$len${track}00ff2f00" | sed 's/../\\x&/g')" >"$file"
}

# Connects JACK port $2 to $3 on server $1 and succeeds once they are
# connected; a client's ports exist before it is active, when JACK refuses
# the connection, so this is for wait_for. Some tools connect themselves.
jack_connected() { # server source destination
  jack_connect -s "$1" "$2" "$3" >/dev/null 2>&1
  jack_lsp -s "$1" -c "$2" 2>/dev/null | grep -qxF "   $3"
}

# The block of /proc/asound/seq/clients of the client named $1: its
# "Client" line, its ports with their connections, its pools.
seq_client() {
  awk -v n="$1" '/^Client /{ s = substr($0, index($0, "\"") + 1)
                             on = (substr(s, 1, index(s, "\"") - 1) == n) } on' /proc/asound/seq/clients
}
seq_client_id() { seq_client "$1" | awk 'NR == 1 { print $2 }'; }
seq_has_client() { [ -n "$(seq_client "$1")" ]; }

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
  local name=$1 fn=${2:-$1} status
  echo "== $name"
  work=$(mktemp -d "/tmp/pf-$name.XXXXXX")
  (
    set -eE
    trap 'say "failed: $BASH_COMMAND (line $LINENO)"' ERR
    trap 'status=$?; set +eE; trap - ERR; [ $status -eq 0 ] || diagnostics; stop_all; exit $status' EXIT
    "$fn"
  )
  status=$?
  rm -rf "$work"
  if [ $status -eq 0 ]; then
    echo "PASS: $name"; passed=$((passed + 1))
  else
    echo "FAIL: $name"; failed=$((failed + 1))
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ] && [ $passed -gt 0 ]
}
