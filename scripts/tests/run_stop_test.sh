#!/usr/bin/env bash
# The run (scripts/run.sh) ends everything it started: stopped with Ctrl+C (SIGINT to its
# foreground process group, as a terminal sends it) and, separately, with `kill` (SIGTERM to the
# script), while connected. Each run has a session of its own, so whatever it leaves behind is
# found there; the cores' fixed ports must be free afterwards. The whole test runs in a network
# namespace of its own, so its ports and requests never meet another run's.
#   run_stop_test.sh BIN_DIR     BIN_DIR holds the built programs (its parent the CMake cache)
set -euo pipefail
bin=$1
if [ -z "${MIRVEL_RUN_STOP_NET:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: a network namespace of its own needs root"
    exit 77
  fi
  exec unshare -n env MIRVEL_RUN_STOP_NET=1 bash "$0" "$@"
fi
ip link set lo up
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*"
  for f in "$root"/run.out "$root"/service.log "$root"/desktop.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  # Whatever the run left, in every process group of its session.
  [ -n "${leader:-}" ] && pkill -KILL -s "$leader" 2>/dev/null
  exit 1
}

# shellcheck source=scripts/tests/waits.sh
. "$repo/scripts/tests/waits.sh"

connected() { MIRVEL_ROOT=$root "$bin/pipe-call" '{"cmd":"status"}' 2>/dev/null | grep -q '"connected"'; }
ended() { ! kill -0 "$leader" 2>/dev/null; }
listening() { ss -Hltn | grep -Eq ':(10808|10809|10820)\b'; }

connect='{"cmd":"connect","proxy_only":false,"country":"Тест","nodes":[{"id":"1","address":"127.0.0.1","port":443,"remark":"Тест 1","raw":"trojan://x","protocol":{"Trojan":{"password":"pw","sni":"s"}}}]}'

for how in ctrl-c term; do
  root=$scratch/$how
  mkdir -p "$root"
  # No display and no session bus: the run makes its own X server and bus, as on a bare machine.
  setsid env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS MIRVEL_ROOT="$root" \
    MIRVEL_RUN_PROGRAMS="$bin" MIRVEL_CORES="$scratch/no-cores" bash "$repo/scripts/run.sh" \
    >"$root/run.out" 2>&1 </dev/null &
  leader=$!  # the session's id and its foreground process group's
  until_true 150 grep -q "Ctrl+C ends everything" "$root/run.out" || fail "$how: the run did not come up"
  pgrep -s "$leader" -x mirvel-desktop >/dev/null || fail "$how: no desktop program in the run's session"
  MIRVEL_ROOT=$root "$bin/pipe-call" "$connect" >/dev/null || fail "$how: the connect found no service"
  until_true 30 connected || fail "$how: the service did not connect"
  listening || fail "$how: the cores do not listen on their ports"

  if [ "$how" = ctrl-c ]; then kill -INT -- "-$leader"; else kill -TERM "$leader"; fi
  until_true 90 ended || fail "$how: the run did not end"
  until_true 10 bash -c "[ -z \"\$(ps -o pid= -s $leader)\" ]" ||
    fail "$how: left running in its session: $(ps -o pid=,comm= -s "$leader" | tr '\n' ' ')"
  ! listening || fail "$how: the cores' ports are still taken"
  grep -q "mirvel: stopped" "$root/run.out" || fail "$how: the run's cleanup did not finish"
  grep -q "служба остановлена$" "$root/service.log" || fail "$how: the service did not take its stop road"
  leader=""
  echo "ok: $how leaves nothing running"
done
