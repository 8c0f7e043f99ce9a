#!/bin/bash
# Hostile names under the sequencer backend on the real kernel: sequencer
# clients and ports whose names hold format specifiers, control characters,
# non-ASCII bytes, or 200 characters. JACK names stay within [A-Za-z0-9-]
# and 63 characters, every message prints the sanitised name, nothing
# crashes. (The raw backend's names come from the kernel driver and cannot
# be chosen, so only the sequencer backend is covered here.)
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"
tool=$PF_BUILD_DIR/pf_seq_tool

# The names as pf_seq_tool takes them (\xHH, \n, \t decoded there).
long=$(printf 'L%.0s' $(seq 1 200))
port_names=(
  '%n%s%x%p%n'
  'ctl\x01\x07\x08\ttab\nline\x1b[31m\x7f'
  'caf\xc3\xa9 \xe2\x99\xab \xff\xfe'
  "$long"
  '%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s'
)
client_name='%n%s%x\x1b]0;owned\x07\xc3\xa9'

# The JACK short name portferry must give a port: "DIR-CLIENT-PORT-NAME"
# with the name as the kernel keeps it (63 bytes at most), cut to 63
# characters, every byte that is not an ASCII letter or digit made "-".
expected_name() { # DIR CLIENT PORT ALSA-NAME
  printf '%s-%s-%s-%s' "$1" "$2" "$3" "$4" | head -c 63 | LC_ALL=C tr -c 'A-Za-z0-9' '-'
}

# The bytes that pf_seq_tool makes of an escaped name, cut as the kernel
# cuts a port name (64 bytes with the terminator).
decoded() { printf "%b" "$1" | head -c 63; }

sane_name() { LC_ALL=C grep -qE '^[A-Za-z0-9-]{1,63}$' <<<"$1"; }

hostile_port_and_client_names() {
  start_jackd hn
  start_portferry pf -j hn
  local args=() p
  for p in "${port_names[@]}"; do args+=(--port "$p"); done
  start_bg names "$tool" names --client "$client_name" "${args[@]}"
  expect "the hostile client is ready" wait_for 10 grep -q '^ready ' "$work/names.out"
  local c i want
  c=$(sed -n 's/^ready //p' "$work/names.out")
  for i in "${!port_names[@]}"; do
    for dir in in out; do
      want=$(expected_name $dir "$c" "$i" "$(decoded "${port_names[$i]}")")
      expect "tidegate:$want appears" wait_for 20 jack_ready hn "tidegate:$want"
      expect "\"port created: $want\" is printed" grep -qxF "port created: $want" "$work/pf.err"
    done
  done
  jack_lsp -s hn -A >"$work/lsp"
  say "JACK names of the hostile ports:"
  grep -a "^tidegate:.*-$c-" "$work/lsp" | sed 's/^/    /'
  local bad
  bad=$(grep -a '^tidegate:' "$work/lsp" | while read -r n; do sane_name "${n#tidegate:}" || echo "$n"; done)
  expect "every JACK port name is [A-Za-z0-9-]{1,63}: ${bad:-ok}" test -z "$bad"
  # Aliases of portferry's ports, where it sets them, follow the same rule.
  bad=$(awk '/^[^ ]/ { ours = /^tidegate:/ } /^   / && ours { sub(/^ */, ""); print }' "$work/lsp" |
        while read -r a; do sane_name "${a#*:}" || echo "$a"; done)
  expect "every alias of portferry's ports is [A-Za-z0-9-]{1,63}: ${bad:-ok}" test -z "$bad"

  expect "the hostile client ends" stop_bg names TERM
  expect "its JACK ports go" wait_for 20 eval "! jack_lsp -s hn | grep -q '^tidegate:.*-$c-'"
  expect "portferry survives" running pf
  bad=$(LC_ALL=C grep -vE '^port (created|deleted): [A-Za-z0-9-]{1,63}$' "$work/pf.err" || true)
  expect "every message names a sanitised port: ${bad:-ok}" test -z "$bad"
  expect "portferry ends with status 0" stop_bg pf TERM
}

# portferry's own sequencer client name taken from -s is a value, not a
# format: it appears literally (cut to 31 characters).
hostile_own_client_name() {
  start_jackd hs
  local name='%n%s%x%n%s%x%n%s%x%n%s%x%n%s%x%n%s'
  start_portferry pf -j hs -s "$name"
  expect "the client \"${name:0:31}\" appears" wait_for 10 seq_has_client "${name:0:31}"
  expect "portferry survives" running pf
  expect "portferry ends with status 0" stop_bg pf TERM
}

scenario hostile_port_and_client_names hostile_port_and_client_names
scenario hostile_own_client_name hostile_own_client_name
finish
