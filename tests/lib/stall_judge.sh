# System tests, shared by the timing groups: round trips through portferry
# across stalls of the guest and of the JACK server, and their judge.
# Sourced after lib.sh and tests/bench/latency/measure.sh.
#
#   stall_guest_cpus              takes both vCPUs for 0.2 s with a
#                                 SCHED_FIFO 95 busy loop on each (above
#                                 jackd's 70 and the MIDI threads' 80)
#   stall_jackd SERVER            stops jackd for 0.2 s (SIGSTOP, SIGCONT)
#   stalled_round_trips SERVER OUT IN PERIOD IDEAL FLOOR CHAIN
#                                 numbered pitch bends into OUT, back from
#                                 IN, through four stalls (jackd, the
#                                 CPUs, jackd, the CPUs); IDEAL is the
#                                 round trip in frames that the design
#                                 gives, FLOOR the kernel path's median in
#                                 frames; CHAIN 1 sends and receives with
#                                 two probes (probe_chain), 0 with one
#
# After a stall JACK's cycles resume at once, while its estimate of the
# frame clock may still extend the line of the cycles before the stall
# (the ALSA driver restarts its device at an xrun and its estimate follows
# from the next cycle; the dummy driver, and the ALSA driver where the
# stall made no xrun, keep an estimate that runs up to the stall ahead for
# a second or so). Judged: every message that arrives at portferry from
# 100 ms after a stall's end on lies within 2 ms (96 frames) of its ideal
# frame, the round trip of the design plus the kernel's own path; nothing
# is reordered, and none of those messages is repeated or lost (around a
# stall only what JACK itself loses or repeats in the cycles in which it
# reports a client "not finished"). Under emulation on a crowded machine
# single messages come a few milliseconds late also far from any stall
# (the guest's own hiccups; snd-aloop's cycles step by jiffies): at most
# one in twenty of those messages may lie further off, and none more than
# 8 ms (seen: 0 of some 220 per run with few other guests, 2 to 8 with
# four more guests beside, 101 to 332 frames; the faults this catches put
# 47 to 85 per run off, by up to 170 ms, for 0.6 to 2.3 s after a stall). The messages in flight around a stall
# (sent in the 100 ms before it or the 100 ms after it) are not timed, nor
# those of a cycle that JACK itself began more than 2 ms late (its own
# xruns under emulation, counted as late_cycles). The
# probe's cycle_usecs (when its callback ran) shows the stalls: two
# messages sent 40 ms apart in JACK's cycles come more than 100 ms apart.

# A busy loop at SCHED_FIFO 95 on CPU for LENGTH_US from FROM_US (the clock
# of $EPOCHREALTIME, microseconds). Both loops are started well before FROM_US
# at normal priority and wait for it blocked in a read of a FIFO that no one
# writes, and only then raise themselves to 95, so that both CPUs are taken
# at once: under emulation a shell's start takes a good part of the stall,
# and a CPU taken early delays the kernel's own MIDI work on it. Builtins
# only inside the loop, which ends itself, since nothing below its priority
# runs to end it.
stall_busy_loop() { # CPU FROM_US LENGTH_US FIFO
  # shellcheck disable=SC2016
  taskset -c "$1" bash -c '
    w=$(( $2 - ${EPOCHREALTIME/./} ))
    if (( w > 0 )); then
      printf -v t "%d.%06d" $((w / 1000000)) $((w % 1000000))
      read -r -t "$t" _ <>"$4" || true
    fi
    chrt -f -p 95 $$ >/dev/null
    e=$(( ${EPOCHREALTIME/./} + $3 ))
    while (( ${EPOCHREALTIME/./} < e )); do :; done' busy "$1" "$2" "$3" "$4"
}

stall_guest_cpus() {
  local fifo=$work/stall.fifo from a b
  [ -p "$fifo" ] || mkfifo "$fifo"
  from=$(( ${EPOCHREALTIME/./} + 500000 ))
  stall_busy_loop 0 "$from" 200000 "$fifo" &
  a=$!
  stall_busy_loop 1 "$from" 200000 "$fifo" &
  b=$!
  wait "$a" "$b"
}

stall_jackd() { # SERVER
  kill -STOP "${bg_pid[jackd-$1]}"
  sleep 0.2
  kill -CONT "${bg_pid[jackd-$1]}"
}

# Four stalls, some 2 s apart, the first 1 s after the sender is ready.
stall_schedule() { # SERVER READY-FILE
  local i
  wait_for 30 grep -q '^ready ' "$2" || return 1
  sleep 1
  for i in 1 2 3 4; do
    if [ $((i % 2)) = 1 ]; then stall_jackd "$1"; else stall_guest_cpus; fi
    [ "$i" = 4 ] || sleep 1.8
  done
}

# The judge's figures from the probes' lines in FILE: one line of
# name=value, then one line per stall.
stall_figures() { # FILE IDEAL FLOOR SPACING_US
  awk -v ideal="$2" -v floor="$3" -v spacing="$4" -v tol=96 '
    function kv(line, name,   i, n, parts, p) {
      n = split(line, parts, " ")
      for (i = 1; i <= n; i++) if (index(parts[i], name "=") == 1) return substr(parts[i], length(name) + 2)
      return ""
    }
    $1 == "sent" || $1 == "recv" {
      key = substr($0, index($0, "bytes="))
      if ($1 == "sent") { ++ns; skey[ns] = key; sframe[key] = kv($0, "frame") + 0; sus[ns] = kv($0, "cycle_usecs") + 0; order[key] = ns }
      else { if (++seen[key] == 1) { ++nr; rkey[nr] = key; rframe[key] = kv($0, "frame") + 0 } }
    }
    END {
      nst = 0
      for (i = 2; i <= ns; i++)
        if (sus[i] - sus[i - 1] > 100000) { ++nst; st_from[nst] = sus[i - 1]; st_to[nst] = sus[i] }
      lost = 0; repeated = 0; reordered = 0; judged = 0; beyond = 0; worst = 0
      for (i = 1; i <= ns; i++) {
        key = skey[i]
        timed = 1; after = 0; before = 0
        if (i > 1 && sus[i] - sus[i - 1] > spacing + 2000 && sus[i] - sus[i - 1] <= 100000) { timed = 0; ++late_cycles }
        for (s = 1; s <= nst; s++) {
          if (sus[i] > st_from[s] - 100000 && sus[i] <= st_from[s]) { timed = 0; before = 1 }
          if (sus[i] >= st_to[s] && sus[i] < st_to[s] + 100000) timed = 0
          if (sus[i] >= st_to[s]) after = s
        }
        if (!(key in seen)) { ++lost; if (timed) ++lost_timed; continue }
        if (seen[key] > 1) { ++repeated; if (timed) ++repeated_timed }
        err = (rframe[key] - sframe[key] + 4294967296) % 4294967296 - ideal - floor
        if (after > 0 && !before && (err > tol || err < -tol)) {
          if (++shown <= 12) off_lines = off_lines sprintf("  off: stall %d, %.0f ms after its end: %+d frames\n", after, (sus[i] - st_to[after]) / 1000, err)
          last_off[after] = sus[i] - st_to[after]
          if (err > worst_after[after] || -err > worst_after[after]) worst_after[after] = err < 0 ? -err : err
        }
        if (!timed) continue
        ++judged
        a = err < 0 ? -err : err
        if (a > tol) ++beyond
        if (a > 4 * tol) ++far
        if (a > worst) worst = a
      }
      for (i = 2; i <= nr; i++) if (order[rkey[i]] < order[rkey[i - 1]]) ++reordered
      printf "sent=%d received=%d stalls=%d judged=%d late_cycles=%d beyond=%d far=%d worst=%d lost=%d repeated=%d lost_timed=%d repeated_timed=%d reordered=%d\n",
             ns, nr, nst, judged, late_cycles, beyond, far + 0, worst, lost, repeated, lost_timed + 0, repeated_timed + 0, reordered
      for (s = 1; s <= nst; s++)
        printf "stall %d: %.0f ms; last message more than 2 ms off %s; worst %d frames\n", s,
               (st_to[s] - st_from[s]) / 1000,
               (s in last_off) ? sprintf("%.0f ms after its end", last_off[s] / 1000) : "none",
               worst_after[s] + 0
      printf "%s", off_lines
    }' "$1"
}

stalled_round_trips() { # SERVER OUT IN PERIOD IDEAL FLOOR CHAIN
  local server=$1 out=$2 in=$3 period=$4 ideal=$5 floor=$6 chain=$7
  local n=250 step=$((2048 / period)) at=() k hex status=0 ready figures
  [ "$step" -ge 2 ] || step=2
  # A pitch bend numbered k (14 bits) every 40 ms or so, at offsets spread
  # over the period: about 10.7 s.
  for ((k = 0; k < n; k++)); do
    printf -v hex 'e0%02x%02x' $((k & 127)) $((k >> 7))
    at+=(--at "$((step * k + 4)):$(( (k * 97) % period )):$hex")
  done
  if [ "$chain" = 1 ]; then
    ready=$work/chain-send.out
    rm -f "$ready"
    stall_schedule "$server" "$ready" &
    local stalls=$!
    probe_chain "$server" "$out" "$in" "$n" 30 "${at[@]}" --cycle-usecs >"$work/stalls.out" || status=$?
  else
    ready=$work/stalls.out
    rm -f "$ready"
    stall_schedule "$server" "$ready" &
    local stalls=$!
    "$probe" -j "$server" -c stalls --send "$out" --recv "$in" "${at[@]}" --cycle-usecs --expect "$n" \
      --timeout 30 >"$work/stalls.out" 2>"$work/stalls.err" || status=$?
  fi
  wait "$stalls" || say "the stalls did not all run"
  # Kept with the run's results, for a closer look at a run that failed.
  cp "$work/stalls.out" "$PF_RESULTS/stalls-$server-$period.out" 2>/dev/null || true
  figures=$(stall_figures "$work/stalls.out" "$ideal" "$floor" $((step * period * 1000000 / 48000)))
  say "through stalls (ideal $ideal + floor $floor frames): $figures"
  local summary
  summary=$(head -n1 <<<"$figures")
  expect "four stalls or more seen in the cycles" [ "$(field stalls "$summary")" -ge 4 ]
  expect "every message from 100 ms after a stall's end within 2 ms of its ideal frame, but one in twenty" \
    [ "$(field beyond "$summary")" -le $(( $(field judged "$summary") / 20 )) ]
  expect "none of them more than 8 ms off" [ "$(field far "$summary")" = 0 ]
  expect "the messages came back in order" [ "$(field reordered "$summary")" = 0 ]
  # A stall makes JACK report clients "not finished", and in those cycles
  # JACK itself loses or repeats what a client wrote: around the stalls that
  # is the server's doing (said, not judged); among the timed messages it
  # leaves a run that cannot judge the bridge.
  local jack_xruns
  jack_xruns=$(grep -c 'not finished' "$work/jackd-$server.err" || true)
  if [ "$(field lost_timed "$summary")$(field repeated_timed "$summary")" != 00 ] && [ "$jack_xruns" -gt 0 ]; then
    say "$jack_xruns cycles in which JACK reported a client not finished"
    not_judged "JACK lost or repeated a client's buffer in cycles it reported not finished"
  fi
  if [ "$(field lost "$summary")$(field repeated "$summary")" != 00 ]; then
    expect "what was lost or repeated lay around a stall, where JACK reported clients not finished" \
      [ "$jack_xruns" -gt 0 ]
  fi
  expect "none of the timed messages lost" [ "$(field lost_timed "$summary")" = 0 ]
  expect "none of them repeated" [ "$(field repeated_timed "$summary")" = 0 ]
  # A receiver that misses a message waits for it until its timeout.
  [ "$(field lost "$summary")" != 0 ] || expect "the probes end well" test "$status" = 0
}
