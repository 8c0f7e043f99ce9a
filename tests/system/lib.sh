# Helpers for the system test groups, sourced by tests/system/*.sh, which run
# inside the test guest (tests/vm/run-guest) as root on the real kernel ALSA.
#
#   scenario NAME [FUNCTION] runs FUNCTION (by default the one named NAME)
#                            in a subshell with errexit; every process it
#                            started with the helpers below is stopped
#                            afterwards; prints PASS or FAIL with what it saw;
#                            one that runs out of time (scenario_limit)
#                            leaves the threads and stacks of its processes,
#                            portferry and jackd in the log, and fails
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
#   start_jackd NAME [PERIOD] [CARD]  a JACK server with the dummy driver,
#                                  or JACK's ALSA driver on sound card
#                                  CARD (hw:CARD, two periods, capture and
#                                  playback), as users run it
#   start_portferry TAG ARGS...    portferry in the background
#   ends_cleanly TAG               a sanitizer build: no report, status 0
#   vm_modprobe MODULE [PARAMS]    loads a module from the guest's tree
#   virmidi_loop                   bytes written to hw:0,0 come out of hw:0,1
#   midi_through_traffic SERVER N  numbered traffic both ways through the
#                                  mirror of Midi Through
#   not_judged REASON              ends the scenario as not judged
#   resources PID, resources_back BEFORE AFTER [BACKEND]
#                                  threads, descriptors and memory, and the
#                                  check that they are back after a storm
#   warm_up ROUND ARGS...          rounds until memory settles
#   probe_counts, traffic_flows, traffic_unharmed TAG
#                                  a pf_jack_probe loop's events so far, that
#                                  they flow, that none went missing
#   usb_midi_device [PORTS]        a USB MIDI device on the guest's virtual
#                                  USB bus, plugged in (see below)
#   usb_midi_unplug, usb_midi_plug pulls it out, puts it back
# Output of TAG goes to $work/TAG.out and $work/TAG.err.
#
# Settings (from run-guest's settings.env):
#   PF_JACK_RT=1   JACK servers run in real-time mode (-R -P 70), so that
#                  JACK's process threads and the threads a client creates
#                  through JACK run SCHED_FIFO, as users run JACK; by
#                  default they run with --no-realtime
#   PF_JACK_CARD=CARD  start_jackd runs JACK's ALSA driver on hw:CARD
#                  (two periods, -r 48000) where its caller names no card,
#                  as users run JACK on a sound card; the guest loads the
#                  card's module from PF_GUEST_MODULES (tests/vm/guest-run)
#   PF_SCENARIOS   runs only the scenarios named (see selected below)
#   PF_SCENARIOS_SKIP  leaves out the scenarios named
#   PF_SCENARIO_TIMEOUT  seconds a scenario may run (default 300)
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

# The two data bytes of numbered event N (N >> 7, N & 127), in hex, into
# the variable named VAR: the numbering that the streams' checks read back.
number_bytes() { printf -v "$1" '%02x%02x' $(($2 >> 7)) $(($2 & 127)); }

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
# not end. The shell's wait returns the moment TAG ends, and the clock is
# bash's own, so no fork and no polling interval (a fork costs tens of ms
# in an emulated guest on a busy machine) lands in the figure.
term_and_time() { # TAG
  local pid=${bg_pid[$1]} t0 dog ended= status=0
  sleep 30 &
  dog=$!
  t0=${EPOCHREALTIME/./}
  # A TAG that had ended before (and been reaped) is no job of wait -n.
  if kill -TERM "$pid" 2>/dev/null; then
    wait -n -p ended "$pid" "$dog" || status=$?
  else
    wait "$pid" || status=$?
    ended=$pid
  fi
  if [ "$ended" != "$pid" ]; then
    exit_ms=
    say "$1 did not end within 30 s of SIGTERM"
    return 124
  fi
  exit_ms=$(((${EPOCHREALTIME/./} - t0) / 1000))
  kill "$dog" 2>/dev/null
  wait "$dog" 2>/dev/null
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
start_jackd() { # NAME [PERIOD] [CARD]
  local name=$1 period=${2:-1024} timeout=5000 mode=(--no-realtime) driver=(-d dummy)
  [ "$sanitize" = none ] || timeout=20000
  [ "$jack_rt" != 1 ] || mode=(-R -P 70)
  local card=${3:-${PF_JACK_CARD:-}}
  [ -z "$card" ] || driver=(-d alsa -d "hw:$card" -n 2)
  start_bg "jackd-$name" jackd -n "$name" -t "$timeout" "${mode[@]}" "${driver[@]}" -r 48000 -p "$period"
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
# The bridge's sequencer client takes the system's announcements: it runs
# (it stops taking them as it stops, and starts again after it threw away
# what waited meanwhile).
takes_announcements() { seq_client jack_midi | grep -q 'Connected From: \(.*, \)\?0:1\($\|,\)'; }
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
    # The scenario has judged what it needed by now; a jackd that lingers in
    # its own exit (1.9.21 did so for more than 10 s after many port
    # registrations) is killed after 3 s.
    kill -TERM "${bg_pid[$tag]}" 2>/dev/null
    wait_for 3 eval "! kill -0 ${bg_pid[$tag]}" ||
      { say "$tag did not end within 3 s of SIGTERM: killed"; kill -KILL "${bg_pid[$tag]}" 2>/dev/null; }
  done
  wait 2>/dev/null
  # A server that had to be killed leaves its shared memory, semaphores and
  # sockets behind, and the next scenario's server and clients can hang on
  # them. Every server of this scenario has ended here.
  rm -rf /dev/shm/jack* /dev/shm/sem.jack* 2>/dev/null || true
}

# Seconds a scenario may run: PF_SCENARIO_TIMEOUT (300 by default), and
# never past 45 s before run-guest kills the guest, so that a hung step
# still leaves its report in the log.
scenario_limit() {
  local limit=${PF_SCENARIO_TIMEOUT:-300} up left
  up=$(cut -d. -f1 /proc/uptime)
  left=$(( ${PF_GUEST_TIMEOUT:-600} - up - 45 ))
  [ "$left" -ge "$limit" ] || limit=$left
  [ "$limit" -ge 30 ] || limit=30
  echo "$limit"
}

# The processes below $1, children before their own children.
descendants() { # pid
  local c
  for c in $(pgrep -P "$1"); do
    echo "$c"
    descendants "$c"
  done
}

# What every process of the scenario and every portferry and jackd is
# doing: its threads' states, kernel wait channels and kernel stacks, and
# the user-space stacks of portferry and jackd (gdb).
hang_report() { # scenario-pid
  local p t
  echo "--- ps"
  ps --ppid 2 -p 2 --deselect -o pid,ppid,stat,wchan:28,etimes,args 2>&1
  for p in $( { descendants "$1"; pgrep -x portferry; pgrep -x jackd; } | sort -un); do
    [ -d "/proc/$p" ] || continue
    echo "--- threads of $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    for t in /proc/"$p"/task/*; do
      echo "  ${t##*/} $(cat "$t/comm" 2>/dev/null) state=$(awk '{print $3}' "$t/stat" 2>/dev/null) wchan=$(cat "$t/wchan" 2>/dev/null)"
      sed 's/^/      /' "$t/stack" 2>/dev/null
    done
    case $(cat "/proc/$p/comm" 2>/dev/null) in
      portferry|jackd|lt-portferry)
        command -v gdb >/dev/null &&
          timeout 60 gdb -q -batch -nx -p "$p" -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' ;;
    esac
  done
}

# Ends a scenario that runs out of time: reports what hangs, then stops
# every process of the scenario (a wedged JACK server too, so that the
# scenario's own diagnostics, which ask the server, cannot hang as well).
watchdog() { # name scenario-pid seconds
  local deadline=$((SECONDS + $3)) p
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$2" 2>/dev/null || return 0
    sleep 1
  done
  echo "  $1 ran out of time after $3 s: what its processes were doing"
  hang_report "$2" | sed 's/^/  /'
  for p in $(descendants "$2"); do kill -TERM "$p" 2>/dev/null; done
  sleep 5
  for p in $(descendants "$2"); do kill -KILL "$p" 2>/dev/null; done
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
  ) &
  local spid=$!
  watchdog "$name" "$spid" "$(scenario_limit)" &
  local wpid=$!
  status=0
  wait "$spid" || status=$?
  kill "$wpid" 2>/dev/null
  wait "$wpid" 2>/dev/null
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
# group, for the extra kernels. PF_SCENARIOS_SKIP, in the same form, leaves
# scenarios out: those a part of the group runs in its own guest.
matches_any() { # NAME PATTERNS
  local p pats
  read -ra pats <<<"$2"
  for p in "${pats[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $p ]] && return 0
  done
  return 1
}
selected() { # name
  [ -z "${PF_SCENARIOS_SKIP:-}" ] || ! matches_any "$1" "$PF_SCENARIOS_SKIP" || return 1
  [ -n "${PF_SCENARIOS:-}" ] || return 0
  matches_any "$1" "$PF_SCENARIOS"
}


# Threads, descriptors and memory of a process, and the check that a storm
# of faults left them where they were: the group sets rss_tolerance_kb,
# rss_tolerance_raw_kb (for the raw backend) and data_tolerance_kb, what
# resident memory and data size may grow by, with its reasons.
resources() { # PID
  local p=$1
  printf 'threads=%s fds=%s rss_kb=%s anon_kb=%s data_kb=%s\n' "$(ls "/proc/$p/task" | wc -l)" \
    "$(ls "/proc/$p/fd" | wc -l)" "$(awk '/^VmRSS/ { print $2 }' "/proc/$p/status")" \
    "$(awk '/^RssAnon/ { print $2 }' "/proc/$p/status")" "$(awk '/^VmData/ { print $2 }' "/proc/$p/status")"
}

# Fails unless AFTER has BEFORE's threads and descriptors, at most
# rss_tolerance_kb more resident memory and at most data_tolerance_kb more
# data.
resources_back() { # BEFORE AFTER [BACKEND]
  local tolerance=$rss_tolerance_kb f
  [ "${3:-}" != raw ] || tolerance=$rss_tolerance_raw_kb
  say "before: $1"
  say "after:  $2"
  for f in threads fds rss_kb data_kb; do
    expect "$f measured" is_number "$(field $f "$1")"
    expect "$f measured" is_number "$(field $f "$2")"
  done
  expect "threads back" test "$(field threads "$1")" = "$(field threads "$2")"
  expect "descriptors back" test "$(field fds "$1")" = "$(field fds "$2")"
  expect "VmRSS within ${tolerance} kB" \
    num_le $(($(field rss_kb "$2") - $(field rss_kb "$1"))) $tolerance
  expect "VmData within ${data_tolerance_kb} kB" \
    num_le $(($(field data_kb "$2") - $(field data_kb "$1"))) $data_tolerance_kb
}

# Sent and received event counts of a pf_jack_probe so far.
probe_counts() { # TAG
  echo "$(grep -c '^sent ' "$work/$1.out") $(grep -c '^recv ' "$work/$1.out")"
}

# Succeeds when the loop probe TAG brought back, within a second, all but
# the few events still on their way of those it sent in that second.
traffic_flows() { # TAG
  local a b
  read -r -a a <<<"$(probe_counts "$1")"
  sleep 1
  read -r -a b <<<"$(probe_counts "$1")"
  local sent=$((b[0] - a[0])) got=$((b[1] - a[1]))
  [ $sent -gt 0 ] && [ $got -ge $((sent - 4)) ]
}

# The whole run's traffic of loop probe TAG: events in flight at the end
# aside, everything sent came back.
traffic_unharmed() { # TAG
  local c
  read -r -a c <<<"$(probe_counts "$1")"
  # A cycle that misses JACK's deadline under emulation (the server's
  # XRun lines) hands its stale buffer on again, so a few events may be
  # received twice; none may be lost.
  say "$1: sent ${c[0]}, received ${c[1]}; JACK reported $(cat "$work"/jackd-*.err | grep -c 'XRun' || true) XRun lines"
  [ "${c[0]}" -gt 0 ] && [ "${c[1]}" -ge $((c[0] - 4)) ]
}

# Runs ROUND ARGS... until a round leaves portferry's (TAG pf) private
# memory (RssAnon) and its data size (VmData) as they were, at most
# $warm_up_rounds times (default 8), saying what each round left. Under the raw backend the first rounds make more resident, up to a
# ceiling that no later round passes (2 x 64 kB of rings for each port;
# some 12.7 MB for 96 ports): that is not a leak.
warm_up() { # ROUND ARGS...
  local prev=-1 cur r i=0
  while [ $i -lt "${warm_up_rounds:-8}" ]; do
    "$@"
    i=$((i + 1))
    r=$(resources "${bg_pid[pf]}")
    say "warm-up round $i: $r"
    cur="$(field anon_kb "$r") $(field data_kb "$r")"
    [ "$cur" != "$prev" ] || break
    prev=$cur
  done
  say "warm-up: $i rounds"
}

# A USB MIDI class device with no hardware: a MIDI gadget (usb_f_midi) on
# dummy_hcd, the virtual USB host and device controller, bound by the
# kernel's USB audio driver as it binds a keyboard. Two cards come of it,
# each with its raw MIDI device and its sequencer client (snd-seq-midi):
#   the device card $usb_device_card ("PF USB Keys", sequencer client
#     $usb_device_client), what a user plugs in: write to it and the bytes
#     reach the instrument, read from it what the instrument plays;
#   the gadget card $usb_gadget_card ("MIDI Gadget", client
#     $usb_gadget_client), the instrument's end: what is written to it
#     arrives on the device card's input, and the other way round.
# Both card numbers are fixed (so the bridge's port names do not depend on
# the order of binding), the ones after a virmidi or dummy card at index 0.
# The modules and the gadget stay from one scenario to the next; each call
# makes what is missing and plugs the device in if it is out, with PORTS
# (default 1) MIDI ports each way. Plugged in means both cards and both
# sequencer clients exist.
usb_product="PF USB Keys"
usb_gadget_card=1
usb_device_card=2
usb_device_client=$((16 + 4 * usb_device_card))
usb_gadget_client=$((16 + 4 * usb_gadget_card))
usb_gadget=/sys/kernel/config/usb_gadget/pf
usb_udc=""

usb_midi_device() { # [PORTS]
  local ports=${1:-1} m
  for m in dummy_hcd libcomposite usb_f_midi; do vm_modprobe "$m"; done
  vm_modprobe snd-usb-audio index="$usb_device_card"
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
  if [ ! -d "$usb_gadget" ]; then
    mkdir -p "$usb_gadget/strings/0x409" "$usb_gadget/configs/c.1/strings/0x409" \
      "$usb_gadget/functions/midi.usb0"
    echo 0x1d6b >"$usb_gadget/idVendor"   # Linux Foundation
    echo 0x0104 >"$usb_gadget/idProduct"  # multifunction composite gadget
    echo "$usb_product" >"$usb_gadget/strings/0x409/product"
    echo portferry >"$usb_gadget/strings/0x409/manufacturer"
    echo MIDI >"$usb_gadget/configs/c.1/strings/0x409/configuration"
    echo "$usb_gadget_card" >"$usb_gadget/functions/midi.usb0/index"
    echo "$ports" >"$usb_gadget/functions/midi.usb0/in_ports"
    echo "$ports" >"$usb_gadget/functions/midi.usb0/out_ports"
    ln -s "$usb_gadget/functions/midi.usb0" "$usb_gadget/configs/c.1/"
  fi
  usb_midi_plug
}

usb_cards_present() {
  [ -e "/proc/asound/card$usb_gadget_card" ] && [ -e "/proc/asound/card$usb_device_card" ] &&
    [ -n "$(usb_client_name "$usb_gadget_client")" ] && [ -n "$(usb_client_name "$usb_device_client")" ]
}
usb_cards_absent() {
  [ ! -e "/proc/asound/card$usb_gadget_card" ] && [ ! -e "/proc/asound/card$usb_device_card" ]
}
# The name of sequencer client $1, empty while it does not exist.
usb_client_name() {
  sed -n "s/^Client  *$1 : \"\(.*\)\" \[.*/\1/p" /proc/asound/seq/clients
}

# Puts the device back in (does nothing when it is in) and waits until the
# driver has made both cards and their sequencer clients.
usb_midi_plug() {
  [ -n "$(cat "$usb_gadget/UDC")" ] || {
    [ -n "$usb_udc" ] || usb_udc=$(ls /sys/class/udc | head -n1)
    [ -n "$usb_udc" ] || { say "no USB device controller in /sys/class/udc"; return 1; }
    echo "$usb_udc" >"$usb_gadget/UDC"
  }
  expect "the USB MIDI device's two cards and sequencer clients appear" wait_for 20 usb_cards_present
}

# Pulls the device out through the driver's disconnect path, also with
# handles open, and waits until both cards are gone. The card numbers are
# free again at once: the device can come back under them while a program
# still holds a handle to the cards that went.
usb_midi_unplug() {
  echo "" >"$usb_gadget/UDC"
  expect "the USB MIDI device's cards go away" wait_for 20 usb_cards_absent
}
