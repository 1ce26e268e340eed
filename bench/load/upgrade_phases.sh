#!/usr/bin/env bash
# Reads what `bench/load/run.sh --upgrades N --perf-trace FILE` recorded of
# the server (perf trace: only the system calls that mark an upgrade's
# steps) and prints, for each upgrade in place, how long each step took:
#
#   check     the new program run with --version, from its pipe to its exit
#             being collected (the old image's check that it takes over)
#   write     the state written into the sealed memfd, every descriptor made
#             inheritable, the STOP line: from that exit to the execve
#   exec      the execve and the new image's start, up to its search for the
#             handover (its opendir of /proc/self/fd)
#   find      that search: every descriptor below the memfd asked for seals
#   read      the handover read, its digest checked and every connection's
#             record rebuilt, up to the new epoll set
#   watch     every connection added to the epoll set, up to the count of
#             open descriptors (a second opendir of /proc/self/fd)
#   count     that count; the START line follows it
#   tick      the first tick of the new image, up to its sleep: it reads
#             every SUBMIT that came during the upgrade and answers them
#
# and "total", from the end of the old image's last sleep to the start of
# the new image's first one. The old image's last sleep, cut short by
# nothing (a signal only marks the upgrade due), comes before all of it.
#
#   bash bench/load/upgrade_phases.sh FILE
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bench/load/upgrade_phases.sh PERF_TRACE_FILE" >&2; exit 2; }

# perf trace lines: "TIME ( DURATION ms): name(arguments) = RESULT", TIME
# and DURATION in ms; a call still running when another line came is
# printed again as "... [continued]: name()" and is skipped.
awk '
  /\[continued\]/ { next }
  {
    t = $1 + 0
    d = $0; sub(/^[^(]*\( */, "", d); d = d + 0
    name = $0; sub(/^[^)]*\): /, "", name); sub(/\(.*/, "", name)
    result = $0; sub(/.*\) += /, "", result)
  }
  name == "clock_nanosleep" || name == "nanosleep" {
    if (state == "tick") { tick = t; report(); state = "" }
    last_sleep_end = t + d
    next
  }
  name == "pipe2" && state == "" { sleep_end = last_sleep_end; pipe = t; state = "check" ; next }
  name == "wait4" && state == "check" && result ~ /^[0-9]/ && result + 0 > 0 { reaped = t + d; state = "write"; next }
  name == "execve" && state == "write" { execve = t; state = "exec"; next }
  name == "openat" && /DIRECTORY/ && state == "exec" { find = t; state = "find"; next }
  name == "pread64" && state == "find" && /count: [0-9]*[0-9]/ {
    n = $0; sub(/.*count: /, "", n); n = n + 0
    if (n > 8) { read = t; state = "read" }
    next
  }
  name == "epoll_create1" && state == "read" { epoll = t; state = "watch"; next }
  name == "openat" && /DIRECTORY/ && state == "watch" { count = t; state = "count"; next }
  name == "getdents64" && state == "count" && result + 0 == 0 && result ~ /^0/ { counted = t + d; state = "tick"; next }
  function report() {
    upgrades++
    printf "upgrade %d: check %.1f write %.1f exec %.1f find %.1f read %.1f watch %.1f count %.1f tick %.1f total %.1f ms\n",
      upgrades, reaped - pipe, execve - reaped, find - execve, read - find, epoll - read,
      count - epoll, counted - count, tick - counted, tick - sleep_end
  }
  END { if (upgrades == 0) { print "no upgrade in the trace" > "/dev/stderr"; exit 1 } }
' "$1"
