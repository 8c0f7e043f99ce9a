#!/bin/bash
# The demo's guest side, run by tests/demo/run through tests/vm/run-guest in
# the test guest (real kernel ALSA, a JACK server with the dummy driver): a
# short phrase goes from an ALSA sequencer peer through portferry into a
# JACK client, and another from a JACK client through portferry out to the
# ALSA side, and each side prints what it saw, JACK events with their frames.
# vm-module: snd-seq-dummy
. "$PF_SRC/tests/system/lib.sh"
work=$(mktemp -d /tmp/pf-demo.XXXXXX)
trap 'stop_all; rm -rf "$work"' EXIT
period=1024
rate=48000

step() { echo; echo "== $*"; }
die() { echo "demo: $*"; diagnostics; exit 1; }

# pf_jack_probe's "sent/recv frame=F cycle=K cycle_start=S offset=O bytes=.."
# lines of kind $2 from $1 (from its line $3 on), readable: the message and
# where on JACK's frame clock it was.
jack_lines() { # file sent|recv [first]
  awk -v kind="$2" -v first="${3:-1}" '$1 == kind && ++n >= first' "$1"
}
show_jack() { # file sent|recv [first]
  jack_lines "$@" | awk '
    function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    BEGIN { split("C C# D D# E F F# G G# A A# B", pitch, " ") }
    { for (i = 2; i <= 5; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      sub(/^bytes=/, "", $6); status = hex($6); note = hex($7); vel = hex($8)
      on = status >= 144 && status < 160 && vel > 0
      printf "    %s %-3s velocity %3d   frame %10u   (cycle %2d, offset %4d)\n",
             on ? "note on " : "note off", pitch[note % 12 + 1] int(note / 12 - 1), vel,
             f["frame"], f["cycle"], f["offset"]
      if (on) { if (ons++) gaps = gaps (ons > 2 ? ", " : "") (f["frame"] - last); last = f["frame"] } }
    END { if (gaps != "") print "    frames from each note-on to the next: " gaps }'
}

# aseqdump's lines about Midi Through's events, without its header.
show_alsa() { grep -E '^ *14:0 ' "$1" | sed 's/^ */    /'; }

recv_count() { grep -c '^recv ' "$work/listener.out" 2>/dev/null || true; }

step "1. A JACK server (dummy driver, $rate Hz, $period frames per period) and portferry with its default backend, the ALSA sequencer"
start_jackd demo "$period" || die "jackd did not start"
start_portferry pf -j demo || die "portferry did not start"
sed 's/^/    /' "$work/pf.out"
echo "  portferry made a JACK port for each direction of every sequencer port it found:"
sed 's/^/    /' "$work/pf.err"

# The ALSA peer that watches the sequencer's "Midi Through" port (client 14),
# and the JACK client that listens to portferry's port for it. The listener
# names the port by its alias, which does not depend on client numbers.
start_bg dump aseqdump -p 14:0
wait_for 10 grep -q 'Waiting for data' "$work/dump.out" || die "aseqdump did not start"
start_bg listener "$probe" -j demo -c listener --recv tidegate:seq-in-Midi-Through-Port-0 \
  --expect 16 --timeout 120
wait_for 30 grep -q '^ready ' "$work/listener.out" || die "the listener did not connect"

step "2. ALSA -> JACK: aplaymidi plays four notes into Midi Through, a quarter of a second apart"
# 96 ticks per quarter note at 120 beats per minute: 48 ticks are 250 ms,
# 12000 frames at $rate Hz.
smf "$work/phrase.mid" 00903c64 30803c40 00904064 30804040 00904364 30804340 00904864 60804840
aplaymidi -p 14:0 "$work/phrase.mid"
wait_for 30 eval '[ "$(recv_count)" -ge 8 ]' || die "the listener did not get the phrase"
echo "  The ALSA side (aseqdump on Midi Through) saw:"
show_alsa "$work/dump.out"
echo "  The JACK client 'listener' received on tidegate:seq-in-Midi-Through-Port-0, one period after ALSA delivered each note:"
show_jack "$work/listener.out" recv
echo "  (250 ms are 12000 frames; the phrase was timed by the sequencer's queue, so it may drift by a few hundred frames under emulation)"
dumped=$(show_alsa "$work/dump.out" | wc -l)

step "3. JACK -> ALSA: the JACK client 'player' plays four notes at chosen frames into tidegate:seq-out-Midi-Through-Port-0"
start_bg player "$probe" -j demo -c player --send tidegate:seq-out-Midi-Through-Port-0 \
  --at 2:0:903c64 --at 3:0:803c40 --at 4:256:904064 --at 5:256:804040 \
  --at 6:512:904364 --at 7:512:804340 --at 8:768:904864 --at 10:768:804840 --timeout 120
wait_for 60 eval '! running player' || die "the player did not finish"
wait_for 30 eval '[ "$(recv_count)" -ge 16 ]' || die "the listener did not get the player's notes back"
wait_for 10 eval '[ "$(show_alsa "$work/dump.out" | wc -l)" -ge $((dumped + 8)) ]' || true
echo "  The player sent:"
show_jack "$work/player.out" sent
echo "  The ALSA side (aseqdump on Midi Through) saw, one period after each frame:"
show_alsa "$work/dump.out" | tail -n +$((dumped + 1))
echo "  Midi Through sent them back, and the listener received them, again one period later:"
show_jack "$work/listener.out" recv 9
# The n-th note sent and the n-th note received back, side by side: frame
# and offset of each are fields 2 and 5 of its half of the line.
paste -d' ' <(jack_lines "$work/player.out" sent) <(jack_lines "$work/listener.out" recv 9) |
  awk -v p="$period" '{ split($2, s, "="); split($10, r, "=")
                        d = r[2] - s[2]; trips = trips (NR > 1 ? ", " : "") d
                        late = d - 2 * p; if (late >= p) late -= p; if (late > most) most = late }
                      END { print "  Frames from each send to its return: " trips
                            print "  That is two periods (" 2 * p " frames), one each way through portferry, and at most " most " frames"
                            print "  more: the sequencer queue releases events on its timer ticks. (Where JACK runs portferry"
                            print "  before the listener in a cycle, JACK itself adds one more period.)" }'

step "4. jack_lsp -A: every JACK port with its alias; portferry's aliases are made of ALSA names only"
jack_lsp -s demo -A

step "5. jack_property: the metadata of one port"
JACK_DEFAULT_SERVER=demo jack_property --port -l tidegate:seq-in-Midi-Through-Port-0 | sed 's/^/    /'

step "6. portferry stops on SIGTERM and deletes its ports"
stop_bg pf TERM || die "portferry did not stop cleanly"
sed 's/^/    /' "$work/pf.err" | grep 'deleted' || true
echo
echo "demo finished"
