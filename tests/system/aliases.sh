#!/bin/bash
# Stable port aliases on the real JACK server and kernel: after a restart in
# another plug order (sequencer clients created the other way round, sound
# cards under other numbers) every port's JACK name changes and its alias
# stays; JACK connects through an alias; jack_lsp -A lists the aliases;
# jack_property shows the pretty name and the hardware property; identical
# devices get distinct aliases.
# vm-module: snd-seq-dummy
. "$(dirname "$0")/lib.sh"
tool=$PF_BUILD_DIR/pf_seq_tool

# "NAME ALIAS" for every alias of portferry's ports that matches $2, from
# jack_lsp -A, sorted by alias.
alias_pairs() { # server [pattern]
  jack_lsp -s "$1" -A 2>/dev/null |
    awk -v pat="${2:-.}" '/^[^ ]/ { name = $0 } /^   / { a = $0; sub(/^ +/, "", a)
                          if (name ~ /^tidegate:/ && a ~ pat) print name, a }' | sort -k2
}
aliases_of() { alias_pairs "$@" | awk '{ print $2 }'; }
has_alias() { alias_pairs "$1" | grep -q " $2\$"; }

# Starts pf_seq_tool names as TAG with client CLIENT and the given ports
# and waits until it is ready; client_of TAG then prints its number.
seq_client_up() { # tag client port...
  local tag=$1 client=$2 args=() p
  shift 2
  for p in "$@"; do args+=(--port "$p"); done
  start_bg "$tag" "$tool" names --client "$client" "${args[@]}"
  expect "$client ($tag) is ready" wait_for 10 grep -q '^ready ' "$work/$tag.out"
}
client_of() { sed -n 's/^ready //p' "$work/$1.out"; }

# The value of metadata KEY (pretty-name, hardware) of JACK port PORT (its
# name or an alias), from jack_property's "key: URL value: VALUE" lines.
property_of() { # server port key
  JACK_DEFAULT_SERVER=$1 jack_property --port -l "$2" 2>/dev/null |
    awk -v key="http://jackaudio.org/metadata/$3" '$1 == "key:" && $2 == key && $3 == "value:" {
                sub(/^key: [^ ]* value: /, ""); print; exit }'
}

seq_aliases_survive_a_restart_in_the_other_plug_order() {
  start_jackd sq
  local alpha beta
  seq_client_up alpha Alpha Keys Pads
  seq_client_up beta Beta Keys
  alpha=$(client_of alpha) beta=$(client_of beta)
  say "first run: Alpha is client $alpha, Beta client $beta"
  start_portferry pf1 -j sq
  local want
  want=$(printf 'tidegate:seq-%s\n' in-Alpha-Keys out-Alpha-Keys in-Alpha-Pads out-Alpha-Pads \
                                    in-Beta-Keys out-Beta-Keys | sort)
  expect "the six aliases of Alpha and Beta appear" \
    wait_for 20 eval 'test "$(aliases_of sq "-(Alpha|Beta)-")" = "$want"'
  local first
  first=$(alias_pairs sq "-(Alpha|Beta)-")
  say "first run, jack_lsp -A:"; sed 's/^/    /' <<<"$first"
  expect "a name carries the client number" grep -qxF "tidegate:in-$alpha-0-Keys tidegate:seq-in-Alpha-Keys" <<<"$first"
  expect "Midi Through's port name is not repeated after its client name" \
    has_alias sq tidegate:seq-in-Midi-Through-Port-0
  expect "portferry ends with status 0" stop_bg pf1 TERM
  stop_bg alpha TERM
  stop_bg beta TERM

  # The other order: the kernel gives Beta the number Alpha had.
  seq_client_up beta Beta Keys
  seq_client_up alpha Alpha Keys Pads
  alpha=$(client_of alpha) beta=$(client_of beta)
  say "second run: Alpha is client $alpha, Beta client $beta"
  start_portferry pf2 -j sq
  expect "the same six aliases appear" \
    wait_for 20 eval 'test "$(aliases_of sq "-(Alpha|Beta)-")" = "$want"'
  local second
  second=$(alias_pairs sq "-(Alpha|Beta)-")
  say "second run, jack_lsp -A:"; sed 's/^/    /' <<<"$second"
  expect "every JACK name changed" test -z "$(comm -12 <(sort <<<"$first") <(sort <<<"$second"))"
  expect "the alias names the port of the same ALSA port" \
    grep -qxF "tidegate:in-$alpha-0-Keys tidegate:seq-in-Alpha-Keys" <<<"$second"
  expect "and so for Beta" grep -qxF "tidegate:out-$beta-0-Keys tidegate:seq-out-Beta-Keys" <<<"$second"

  # jack_connect through aliases on both ends.
  jack_connect -s sq tidegate:seq-in-Alpha-Keys tidegate:seq-out-Beta-Keys
  expect "jack_connect through the aliases connects the two ports" \
    eval "jack_lsp -s sq -c tidegate:in-$alpha-0-Keys | grep -qxF '   tidegate:out-$beta-0-Keys'"
  jack_disconnect -s sq tidegate:seq-in-Alpha-Keys tidegate:seq-out-Beta-Keys
  expect "and jack_disconnect through them disconnects" \
    eval "! jack_lsp -s sq -c tidegate:in-$alpha-0-Keys | grep -qF 'tidegate:out-'"

  local pretty
  pretty=$(property_of sq "tidegate:in-$alpha-1-Pads" pretty-name)
  expect "jack_property shows the ALSA port's name as pretty name (got '$pretty')" test "$pretty" = Pads
  pretty=$(property_of sq "tidegate:in-14-0-Midi-Through-Port-0" pretty-name)
  expect "and for Midi Through (got '$pretty')" test "$pretty" = "Midi Through Port-0"
  expect "a port of an application client has no hardware property" \
    test -z "$(property_of sq "tidegate:in-$alpha-1-Pads" hardware)"
  expect "portferry ends with status 0" stop_bg pf2 TERM
  expect "nothing on standard error but created and deleted ports" \
    eval "! grep -hvE '^port (created|deleted): ' '$work/pf1.err' '$work/pf2.err'"
}

identical_seq_clients_get_distinct_aliases() {
  start_jackd tw
  start_portferry pf -j tw
  local two three
  seq_client_up one Twin Keys
  expect "the first Twin gets the plain alias" wait_for 20 has_alias tw tidegate:seq-in-Twin-Keys
  seq_client_up two Twin Keys
  two=$(client_of two)
  expect "the second Twin gets -2" wait_for 20 has_alias tw tidegate:seq-in-Twin-Keys-2
  alias_pairs tw Twin | sed 's/^/    /'
  expect "on the port of client $two" \
    eval "alias_pairs tw Twin | grep -qxF 'tidegate:in-$two-0-Keys tidegate:seq-in-Twin-Keys-2'"
  stop_bg one TERM
  expect "the first Twin's ports go" wait_for 20 eval "! has_alias tw tidegate:seq-in-Twin-Keys"
  expect "the second keeps -2" has_alias tw tidegate:seq-in-Twin-Keys-2
  seq_client_up three Twin Keys
  three=$(client_of three)
  expect "a third Twin takes the free plain alias" \
    wait_for 20 eval "alias_pairs tw Twin | grep -qxF 'tidegate:in-$three-0-Keys tidegate:seq-in-Twin-Keys'"
  expect "portferry ends with status 0" stop_bg pf TERM
}

# Two identical virmidi cards (one device of 16 substreams each way):
# distinct aliases; loaded again under other card numbers, the same aliases
# on the renamed ports.
raw_aliases_survive_renumbered_cards() {
  start_jackd rw
  vm_modprobe snd-virmidi enable=1,1 midi_devs=1,1 index=0,1
  start_portferry pf1 -j rw -b raw
  expect "all 64 ports opened" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf1.err")" = 64 ]'
  local first
  first=$(alias_pairs rw raw-)
  expect "one alias per port" test "$(wc -l <<<"$first")" = 64
  expect "64 distinct aliases" test "$(awk '{ print $2 }' <<<"$first" | sort -u | wc -l)" = 64
  say "aliases of the first substreams:"
  grep -E -- '-0-(0|1)-Virtual' <<<"$first" | grep -- '-in-' | sed 's/^/    /'
  expect "card 0's first input is raw-in-VirMIDI-Virtual-Raw-MIDI" \
    grep -qxF "tidegate:in-hw-0-0-0-Virtual-Raw-MIDI tidegate:raw-in-VirMIDI-Virtual-Raw-MIDI" <<<"$first"
  expect "the identical card 1 gets -2" \
    grep -qxF "tidegate:in-hw-1-0-0-Virtual-Raw-MIDI tidegate:raw-in-VirMIDI-Virtual-Raw-MIDI-2" <<<"$first"
  local value
  value=$(property_of rw tidegate:in-hw-1-0-0-Virtual-Raw-MIDI pretty-name)
  expect "pretty name is the substream's name (got '$value')" test "$value" = "Virtual Raw MIDI"
  value=$(property_of rw tidegate:raw-in-VirMIDI-Virtual-Raw-MIDI-2 hardware)
  expect "hardware property names the ALSA device, also read through the alias (got '$value')" test "$value" = "hw:1,0,0"
  expect "portferry ends with status 0" stop_bg pf1 TERM

  rmmod snd_virmidi
  vm_modprobe snd-virmidi enable=1,1 midi_devs=1,1 index=3,5
  start_portferry pf2 -j rw -b raw
  expect "all 64 ports opened again" wait_for 60 eval '[ "$(grep -c "^scan: opened port " "$work/pf2.err")" = 64 ]'
  local second renamed
  second=$(alias_pairs rw raw-)
  expect "the same 64 aliases" test "$(awk '{ print $2 }' <<<"$second")" = "$(awk '{ print $2 }' <<<"$first")"
  # Each alias on the port of the same substream of the card in the same place.
  renamed=$(sed -e 's/:\(in\|out\)-hw-0-/:\1-hw-3-/' -e 's/:\(in\|out\)-hw-1-/:\1-hw-5-/' <<<"$first")
  expect "on the ports of cards 3 and 5 that took the places of 0 and 1" test "$second" = "$renamed"
  jack_connect -s rw tidegate:raw-in-VirMIDI-Virtual-Raw-MIDI-2 tidegate:raw-out-VirMIDI-Virtual-Raw-MIDI
  expect "jack_connect through the raw aliases connects" \
    eval "jack_lsp -s rw -c tidegate:in-hw-5-0-0-Virtual-Raw-MIDI | grep -qxF '   tidegate:out-hw-3-0-0-Virtual-Raw-MIDI'"
  expect "portferry ends with status 0" stop_bg pf2 TERM
  rmmod snd_virmidi
}

scenario seq_aliases_survive_a_restart_in_the_other_plug_order
scenario identical_seq_clients_get_distinct_aliases
scenario raw_aliases_survive_renumbered_cards
finish
