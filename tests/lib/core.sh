# The shell helpers of the tests that need no test guest, each defined once:
# sourced by tests/system/lib.sh (the groups in the guest) and by the host
# tests (tests/host/*.sh, on this machine). It sets no shell option.
#
#   say TEXT...                    an indented line of what a test saw
#   wait_for SECONDS CMD...        polls CMD until it succeeds or time is up
#   expect TEXT CMD...             fails with TEXT unless CMD succeeds
#   result NAME STATUS [FILE...]   counts one test of a script that runs its
#                                  tests one after another: PASS, or FAIL
#                                  with the files that show what it saw
#   finish                         prints the totals; the script's exit
#                                  status (nothing passed or not judged:
#                                  it showed nothing, and fails)
#   start_bg TAG CMD...            CMD in the background, its output in
#                                  $work/TAG.out and $work/TAG.err
#   running TAG                    TAG has not ended
#   stop_bg TAG [SIGNAL]           signals TAG, waits for it, its exit status
#   jack_up SERVER                 waits for a JACK server to come up
#   jack_ready SERVER PORT...      every PORT exists on SERVER
#   jack_connected SERVER SRC DST  connects two JACK ports (for wait_for)
#   no_report [FILE]               FILE ($work/pf.err by default) holds no
#                                  report of the sanitizer of this build
#                                  ($sanitize); prints one if it does
#   smf FILE EVENT-HEX...          writes a MIDI file for aplaymidi
#   field NAME LINE                the value of NAME=value in LINE
#
# Figures (for expect): each is false, and says why, when a figure is
# missing or not a decimal number, so a probe that printed nothing or a
# /proc line that is not there never passes a bound:
#   is_number X                    X is a decimal number (sign, fraction)
#   num_le A B, num_lt, num_ge, num_gt
#                                  A <= B, A < B, A >= B, A > B
#   num_between LO X HI            LO <= X <= HI
#
# The caller sets work (a directory of its own) before start_bg, and
# sanitize (none, realtime or address) before no_report.
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
passed=0
failed=0
not_judged_count=0
declare -A bg_pid=()

say() { echo "  $*"; }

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

result() { # NAME STATUS [FILE...]
  if [ "$2" = 0 ]; then
    echo "PASS: $1"; passed=$((passed + 1))
  else
    echo "FAIL: $1"; failed=$((failed + 1))
    for f in "${@:3}"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  fi
}

finish() {
  echo "$passed passed, $failed failed, $not_judged_count not judged"
  [ $failed -eq 0 ] && [ $((passed + not_judged_count)) -gt 0 ]
}

is_number() { [[ $1 =~ ^[-+]?([0-9]+([.][0-9]*)?|[.][0-9]+)$ ]]; }

# Compares two figures with awk's numeric comparison OP, after checking that
# both are numbers (awk would compare anything else as strings).
num_cmp() { # A OP B
  local x
  for x in "$1" "$3"; do
    is_number "$x" || { say "not a number: '$x'"; return 1; }
  done
  awk -v a="$1" -v b="$3" "BEGIN { exit !(a + 0 $2 b + 0) }"
}
num_le() { num_cmp "$1" '<=' "$2"; }
num_lt() { num_cmp "$1" '<' "$2"; }
num_ge() { num_cmp "$1" '>=' "$2"; }
num_gt() { num_cmp "$1" '>' "$2"; }
num_between() { num_cmp "$2" '>=' "$1" && num_cmp "$2" '<=' "$3"; }

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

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

# jack_wait complains on stderr on every try before the server is there.
jack_up() { jack_wait -s "$1" -w -t 20 >/dev/null 2>&1; }

jack_ready() { # server port...
  local s=$1 p; shift
  for p in "$@"; do jack_lsp -s "$s" 2>/dev/null | grep -qxF "$p" || return 1; done
}

# Connects JACK port $2 to $3 on server $1 and succeeds once they are
# connected; a client's ports exist before it is active, when JACK refuses
# the connection, so this is for wait_for. Some tools connect themselves.
jack_connected() { # server source destination
  jack_connect -s "$1" "$2" "$3" >/dev/null 2>&1
  jack_lsp -s "$1" -c "$2" 2>/dev/null | grep -qxF "   $3"
}

# What each sanitizer prints when it reports, and how much of the report
# to show.
no_report() { # [file]
  local file=${1:-$work/pf.err} pattern lines
  case $sanitize in
    realtime) pattern='RealtimeSanitizer' lines=30 ;;
    address) pattern='ERROR: AddressSanitizer|LeakSanitizer|runtime error:' lines=40 ;;
    *) say "no sanitizer in this build ($sanitize)"; return 1 ;;
  esac
  grep -qE "$pattern" "$file" || return 0
  grep -A"$lines" -E "$pattern" "$file" | sed 's/^/    /'
  return 1
}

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
