#!/usr/bin/env bash
# The PC/SC test fixture: pcscd with the virtual reader (vpcd: "Virtual PCD 00 00" on
# port 35963, "Virtual PCD 00 01" on port 35964) and a virtual card (vicc) in slot 0.
#
#   pcsc-fixture.sh start            start what is missing, wait until reader and card show
#   pcsc-fixture.sh stop             stop only what this script started
#   pcsc-fixture.sh status           print what runs and who started it
#   pcsc-fixture.sh card SLOT on|off plug / unplug a vicc card in slot 0 or 1 and wait
#                                    until pcscd reports it present / absent
#   pcsc-fixture.sh restart-pcscd    restart the pcscd this script started (exit 3 when
#                                    the running pcscd is not ours), then bring the card back
#   pcsc-fixture.sh restore          bring back what start gives after a test that stopped
#                                    or restarted pcscd or left a card behind: pcscd, the
#                                    card in slot 0, slot 1 empty
#
# Idempotent: calling start twice starts nothing the second time. State (process ids, logs)
# lives in $VARNO_PCSC_FIXTURE_DIR (default: build/pcsc-fixture of this checkout).
#
# The fixture's own processes are known by their pid files, which hold each one's process id
# and start time (a process id alone may name another process once it was used again, e.g. in
# a new PID namespace), and its pcscd by the socket it listens on besides: a pcscd that merely
# runs (another test's, or one in a container, which a PID namespace above it sees) is never
# taken for the fixture's. A pcscd that is not the fixture's but answers on the fixture's
# socket (the system's) is used and never stopped.
usage="Usage: scripts/pcsc-fixture.sh start|stop|status|card SLOT on|off|restart-pcscd|restore

The PC/SC test fixture: pcscd with the virtual reader (vpcd: \"Virtual PCD 00 00\" on port
35963, \"Virtual PCD 00 01\" on port 35964) and a virtual card (vicc) in slot 0.

  start             start what is missing, wait until reader and card show
  stop              stop only what this script started
  status            print what runs and who started it
  card SLOT on|off  plug / unplug a vicc card in slot 0 or 1 and wait until pcscd
                    reports it present / absent
  restart-pcscd     restart the pcscd this script started (exit 3 when the running
                    pcscd is not ours), then bring the card back
  restore           bring back what start gives (pcscd, the card in slot 0, slot 1
                    empty) after a test that stopped or restarted pcscd or left a card
  -h, --help        this text

State (process ids, logs) lives in \$VARNO_PCSC_FIXTURE_DIR (default: build/pcsc-fixture).
"
# every argument is checked before anything is made or locked
case "${1:-}" in
  -h | --help | start | stop | status | restart-pcscd | restore)
    [ "$#" -eq 1 ] || { printf 'pcsc-fixture.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; } ;;
  card)
    if [ "$#" -gt 3 ]; then
      printf 'pcsc-fixture.sh: unexpected argument "%s" after card %s %s\n\n%s' "$4" "$2" "$3" "$usage" >&2; exit 2
    fi
    case "${2:-}:${3:-}" in
      0:on | 0:off | 1:on | 1:off) ;;
      *) printf 'pcsc-fixture.sh: card takes a slot, 0 or 1, then on or off (card 1 on)\n\n%s' "$usage" >&2; exit 2 ;;
    esac ;;
  *)
    if [ "$#" -gt 0 ]; then printf 'pcsc-fixture.sh: unknown command "%s"\n\n' "$1" >&2; fi
    printf '%s' "$usage" >&2; exit 2 ;;
esac
case "$1" in
  -h | --help) printf '%s' "$usage"; exit 0 ;;
esac
set -euo pipefail

state=${VARNO_PCSC_FIXTURE_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/pcsc-fixture}
python=/usr/bin/python3
vicc_bin=/usr/bin/vicc
pcscd_bin=/usr/sbin/pcscd
vicc_pkg=/usr/lib/python3/site-packages/virtualsmartcard
cryptodome=/usr/lib/python3/dist-packages/Cryptodome
wait_seconds=${VARNO_PCSC_FIXTURE_WAIT:-60}
# where pcsc-lite's clients (and so the probes below) reach pcscd
socket=${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}

mkdir -p "$state"
exec 9>"$state/lock"
flock 9

log() { echo "pcsc-fixture: $*" >&2; }

# The start time of process $1 (clock ticks after boot; field 22 of /proc/PID/stat).
start_time() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  set -- $st
  [ -n "${20:-}" ] && echo "${20}"
}

# Records process $2 in pid file $1: its id and its start time.
record() {
  local t
  t=$(start_time "$2") || t=gone
  echo "$2 $t" >"$1"
}

# The process id of pid file $1.
pid_of() { local pid rest; read -r pid rest <"$1" 2>/dev/null && echo "$pid"; }

# Is the process recorded in pid file $1 still that very process (same id and start time),
# not finished exiting, and running a command line holding $2?
alive() {
  local f=$1 what=$2 pid started now
  [ -f "$f" ] || return 1
  read -r pid started <"$f" 2>/dev/null || return 1
  [ -n "$pid" ] && [ -n "${started:-}" ] || return 1
  now=$(start_time "$pid") || return 1
  [ "$now" = "$started" ] && running "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$what"
}

# The inodes of the sockets that listen on the fixture's socket path (in this network
# namespace). /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; flag 00010000:
# listening.
listening_inodes() {
  awk -v p="$socket" '$8 == p && $4 == "00010000" {print $7}' /proc/net/unix 2>/dev/null
}

# Does process $1 listen on the fixture's socket?
holds_socket() {
  local pid=$1 inode fd
  for inode in $(listening_inodes); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

port_of() { echo $((35963 + $1)); }

listening() { ss -ltnH "sport = :$1" 2>/dev/null | grep -q .; }

# Asks pcscd through pcsc-lite itself (ctypes, native x86-64 types).
#   probe service            pcscd answers
#   probe slot N present     the reader of slot N shows a card
#   probe slot N absent      the reader of slot N shows no card
#   probe slot N reader      the reader of slot N shows
probe() {
  "$python" - "$@" <<'EOF'
import ctypes, sys
lib = ctypes.CDLL("libpcsclite.so.1")
class RS(ctypes.Structure):
    _fields_ = [("szReader", ctypes.c_char_p), ("pvUserData", ctypes.c_void_p),
                ("dwCurrentState", ctypes.c_ulong), ("dwEventState", ctypes.c_ulong),
                ("cbAtr", ctypes.c_ulong), ("rgbAtr", ctypes.c_ubyte * 33)]
ctx = ctypes.c_long(0)
if lib.SCardEstablishContext(ctypes.c_ulong(2), None, None, ctypes.byref(ctx)) != 0:
    sys.exit(2)
try:
    if sys.argv[1] == "service":
        sys.exit(0)
    slot, want = int(sys.argv[2]), sys.argv[3]
    buf = ctypes.create_string_buffer(8192)
    n = ctypes.c_ulong(len(buf))
    if lib.SCardListReaders(ctx, None, buf, ctypes.byref(n)) != 0:
        sys.exit(1)
    names = [x for x in buf.raw[:n.value].split(b"\0") if x]
    name = b"Virtual PCD 00 %02d" % slot
    if name not in names:
        sys.exit(1)
    if want == "reader":
        sys.exit(0)
    rs = RS()
    rs.szReader = name
    rs.dwCurrentState = 0
    lib.SCardGetStatusChange.argtypes = [ctypes.c_long, ctypes.c_ulong,
                                         ctypes.POINTER(RS), ctypes.c_ulong]
    if lib.SCardGetStatusChange(ctx, 0, ctypes.byref(rs), 1) != 0:
        sys.exit(1)
    present = (rs.dwEventState & 0x20) != 0
    sys.exit(0 if present == (want == "present") else 1)
finally:
    lib.SCardReleaseContext(ctx)
EOF
}

wait_for() {
  local i
  for ((i = 0; i < wait_seconds * 10; i++)); do
    if probe "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# wait_for, while process $1 runs: 1 at once when it has ended.
wait_while_running() {
  local pid=$1 i
  shift
  for ((i = 0; i < wait_seconds * 10; i++)); do
    if probe "$@" >/dev/null 2>&1; then return 0; fi
    running "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# pcscd refuses to start while its pid file names a process that exists, also one that has
# ended but was not reaped yet, and while its socket file is there without a pid file. With
# nothing listening on the socket and no such process running, both files are those of a
# pcscd that has gone. (A socket that systemd or a pcscd listens on is left alone.)
clear_stale_pcscd_files() {
  local pidfile=/run/pcscd/pcscd.pid pid=""
  [ -e "$socket" ] || [ -e "$pidfile" ] || return 0
  [ -z "$(listening_inodes)" ] || return 0
  [ -f "$pidfile" ] && read -r pid <"$pidfile" 2>/dev/null
  if [ -n "$pid" ] && running "$pid"; then return 0; fi
  rm -f "$pidfile" "$socket"
}

# The lines of pcscd's log that say why it failed, for the messages below.
pcscd_cause() {
  local lines
  lines=$(grep -E -i 'error|critical|in use|could not|cannot|failed|another pcscd' "$state/pcscd.log" 2>/dev/null | tail -n 3)
  if [ -n "$lines" ]; then
    printf 'pcscd said:\n%s\n' "$lines" | sed 's/^/pcsc-fixture:   /' >&2
  else
    log "pcscd's log ($state/pcscd.log) names no cause"
  fi
}

# Wait until nothing listens on vpcd's ports any more (a pcscd that is still exiting holds
# them, and a new one started then cannot open its readers).
wait_ports_free() {
  local i
  for ((i = 0; i < wait_seconds * 10; i++)); do
    if ! listening "$(port_of 0)" && ! listening "$(port_of 1)"; then return 0; fi
    sleep 0.1
  done
  log "vpcd's ports $(port_of 0) and $(port_of 1) are still taken after ${wait_seconds}s:"
  ss -ltnpH "( sport = :$(port_of 0) or sport = :$(port_of 1) )" 2>/dev/null | sed 's/^/pcsc-fixture:   /' >&2
  return 1
}

start_pcscd() {
  local pid
  if alive "$state/pcscd.pid" pcscd; then
    # the fixture's own (it may still be starting): it must answer on the fixture's socket
    pid=$(pid_of "$state/pcscd.pid")
    if wait_for service && holds_socket "$pid"; then return 0; fi
    log "the fixture's pcscd (pid $pid) does not answer on $socket: it is started again"
    stop_pid "$state/pcscd.pid" pcscd
  fi
  rm -f "$state/pcscd.pid"
  # someone else's pcscd that answers on the fixture's socket: use it, never stop it
  if probe service >/dev/null 2>&1; then return 0; fi
  [ -x "$pcscd_bin" ] || { log "$pcscd_bin is missing (package pcscd)"; return 1; }
  wait_ports_free || return 1
  clear_stale_pcscd_files
  # Sized for the whole test suite at once: the tests run -j$(nproc), those that use the card
  # one at a time and the others beside them, and a test may hold a few hundred clients
  # (pcscd's defaults are 200 clients and 200 card handles per reader, which two such tests
  # side by side would pass). Each client is a descriptor of pcscd's.
  # VARNO_PCSCD_ARGS: further options for pcscd, given after these (a benchmark's own
  # --max-thread).
  local clients
  clients=$((300 * ($(nproc) + 1)))
  # shellcheck disable=SC2086
  (ulimit -n $((clients + 256)) 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    exec setsid "$pcscd_bin" --foreground --max-thread="$clients" --max-card-handle-per-reader="$clients" \
      ${VARNO_PCSCD_ARGS:-} >>"$state/pcscd.log" 2>&1 </dev/null 9>&-) &
  pid=$!
  record "$state/pcscd.pid" "$pid"
  if ! wait_while_running "$pid" service; then
    if running "$pid"; then log "pcscd did not answer within ${wait_seconds}s (log: $state/pcscd.log)"
    else log "pcscd (pid $pid) ended at its start (log: $state/pcscd.log)"; fi
    pcscd_cause
    return 1
  fi
  if ! holds_socket "$pid"; then
    log "the pcscd started (pid $pid) does not listen on $socket; another process answers there"
    return 1
  fi
}

vicc_pythonpath() {
  mkdir -p "$state/py"
  ln -sfn "$cryptodome" "$state/py/Crypto"
  echo "$vicc_pkg:$state/py"
}

card_on() {
  local slot=$1 port
  port=$(port_of "$slot")
  if alive "$state/vicc$slot.pid" vicc; then
    wait_for slot "$slot" present && return 0
    # e.g. still attached to a pcscd that has gone: plugged in again below
    log "vicc in slot $slot runs but no card shows: it is plugged in again"
    stop_pid "$state/vicc$slot.pid" vicc
  fi
  rm -f "$state/vicc$slot.pid"
  # a card of someone else (another vicc, an emulator) already sits in the slot
  if probe slot "$slot" present >/dev/null 2>&1; then return 0; fi
  # vpcd listens once pcscd has loaded it; vicc exits at once when it cannot connect
  local i
  for ((i = 0; i < wait_seconds * 10; i++)); do
    listening "$port" && break
    sleep 0.1
  done
  listening "$port" || { log "nothing listens on port $port (vpcd not loaded?)"; return 1; }
  [ -x "$vicc_bin" ] || { log "$vicc_bin is missing (package vsmartcard-vpicc)"; return 1; }
  PYTHONPATH=$(vicc_pythonpath) setsid "$python" "$vicc_bin" -t iso7816 -H 127.0.0.1 -P "$port" \
    >>"$state/vicc$slot.log" 2>&1 </dev/null 9>&- &
  record "$state/vicc$slot.pid" $!
  if ! wait_for slot "$slot" present; then
    log "the card in slot $slot did not show within ${wait_seconds}s (log: $state/vicc$slot.log)"
    tail -n 3 "$state/vicc$slot.log" 2>/dev/null | sed 's/^/pcsc-fixture:   /' >&2
    return 1
  fi
}

stop_pid() {
  local f=$1 what=$2 pid i
  if alive "$f" "$what"; then
    pid=$(pid_of "$f")
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      kill -9 "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do running "$pid" || break; sleep 0.1; done
    fi
  fi
  rm -f "$f"
}

# Has process $1 not finished exiting yet (a zombie counts as gone)?
running() {
  local st
  st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

card_off() {
  local slot=$1
  if [ -f "$state/vicc$slot.pid" ]; then
    stop_pid "$state/vicc$slot.pid" vicc
    wait_for slot "$slot" absent || { log "slot $slot still shows a card"; return 1; }
  fi
}

do_start() {
  start_pcscd || return 1
  if ! wait_for slot 0 reader; then
    if [ -f /etc/reader.conf.d/vpcd ]; then
      log "the reader \"Virtual PCD 00 00\" does not show within ${wait_seconds}s"
      pcscd_cause
    else
      log "the reader \"Virtual PCD 00 00\" does not show: /etc/reader.conf.d/vpcd is missing (package vsmartcard-vpcd)"
    fi
    return 1
  fi
  card_on 0 || return 1
  log "ready (pcscd, \"Virtual PCD 00 00\" with a card)"
}

do_stop() {
  stop_pid "$state/vicc1.pid" vicc
  stop_pid "$state/vicc0.pid" vicc
  stop_pid "$state/pcscd.pid" pcscd
}

do_status() {
  local f
  for f in pcscd vicc0 vicc1; do
    if alive "$state/$f.pid" "${f%[01]}"; then echo "$f: started by the fixture (pid $(pid_of "$state/$f.pid"))"
    else echo "$f: not started by the fixture"; fi
  done
  if probe service >/dev/null 2>&1; then echo "pcscd: answers"; else echo "pcscd: no answer"; fi
  for f in 0 1; do
    if probe slot $f present >/dev/null 2>&1; then echo "slot $f: card present"; else echo "slot $f: no card"; fi
  done
}

do_restart_pcscd() {
  alive "$state/pcscd.pid" pcscd || { log "the running pcscd was not started by this fixture"; exit 3; }
  stop_pid "$state/pcscd.pid" pcscd
  # vicc exits when vpcd goes away; forget the cards with it
  stop_pid "$state/vicc0.pid" vicc
  stop_pid "$state/vicc1.pid" vicc
  do_start
}

# What start gives, whatever a test left: pcscd answering, the card in slot 0, and slot 1
# empty (a card the fixture put there is taken out; one of someone else must leave by itself).
do_restore() {
  do_start || return 1
  card_off 1 || return 1
  if ! wait_for slot 1 absent; then
    log "slot 1 still shows a card the fixture did not put there after ${wait_seconds}s"
    return 1
  fi
}

case "${1:-}" in
  start)
    # a start that fails leaves nothing of its own running
    if ! do_start; then do_stop; exit 1; fi ;;
  stop) do_stop ;;
  status) do_status ;;
  card)
    slot=${2:-}; what=${3:-}
    [[ "$slot" == 0 || "$slot" == 1 ]] || { log "slot must be 0 or 1"; exit 2; }
    case "$what" in
      on) card_on "$slot" ;;
      off) card_off "$slot" ;;
      *) log "card SLOT on|off"; exit 2 ;;
    esac ;;
  restart-pcscd)
    if ! do_restart_pcscd; then do_stop; exit 1; fi ;;
  restore)
    if ! do_restore; then do_stop; exit 1; fi ;;
  *) printf '%s' "$usage" >&2; exit 2 ;;
esac
