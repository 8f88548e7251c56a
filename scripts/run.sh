#!/usr/bin/env bash
# Runs the whole system on this machine: a stand-in of the makers' API (HTTPS on loopback, with a
# throw-away CA that only this development build of the desktop program trusts), the service in
# the console and the desktop program showing the page. Every machine-wide path, and the desktop's
# per-user folders, live under MIRVEL_ROOT (default ./run-root). Ctrl+C ends everything it started.
#
# The proxy cores: put the real `xray` and `sing-box` executables into MIRVEL_CORES (default
# ./cores) to use them; only with both there, otherwise the run uses the test doubles, which
# accept a connect and carry no traffic.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
root=${MIRVEL_ROOT:-$repo/run-root}
cores=${MIRVEL_CORES:-$repo/cores}

if [ -x "$cores/xray" ] && [ -x "$cores/sing-box" ]; then
  echo "mirvel: the real proxy cores from $cores"
  real_cores=1
else
  echo "mirvel: no real xray and sing-box in $cores: the test-double cores stand in (connect and disconnect work, no traffic flows)"
  real_cores=0
fi

if [ -n "${MIRVEL_RUN_PROGRAMS:-}" ]; then
  build=$MIRVEL_RUN_PROGRAMS  # programs built already (the tests use their own build's)
else
  bash scripts/setup.sh
  build=$repo/build/dev/bin
  # A start with nothing changed since the last one skips the page's packages and the build check:
  # the packages follow the lock file, the build the newest of its sources.
  lock_sum=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
  built_stamp=$repo/build/dev/.run-built
  if [ "$(cat ui/node_modules/.run-lock-sum 2>/dev/null)" != "$lock_sum" ]; then
    npm ci --prefix ui --no-audit --no-fund --loglevel=error
    echo "$lock_sum" >ui/node_modules/.run-lock-sum
    rm -f "$built_stamp"
  fi
  programs=(mirvel-service mirvel-desktop-hooked fake-xray fake-sing-box pipe-call)
  up_to_date=0
  if [ -f "$built_stamp" ] && [ -z "$(bash scripts/sources-newer.sh "$built_stamp")" ]; then
    up_to_date=1
    for p in "${programs[@]}"; do [ -x "$build/$p" ] || up_to_date=0; done
  fi
  if [ "$up_to_date" = 0 ]; then
    mkdir -p build/dev
    touch "$built_stamp.next"  # before the build: a source changed meanwhile is seen next time
    cmake --preset dev >/dev/null
    cmake --build --preset dev -j "$(nproc)" --target "${programs[@]}"
    mv "$built_stamp.next" "$built_stamp"
  fi
fi

export MIRVEL_ROOT=$root
app=$root/opt/mirvel            # the install folder: service, desktop program and cores together
home=$root/home                 # the desktop's home: its data folder and the proxy settings' stand-in
mkdir -p "$app" "$home" "$root/api"
install -m 0755 "$build/mirvel-service" "$app/mirvel-service"
install -m 0755 "$build/mirvel-desktop-hooked" "$app/mirvel-desktop"
if [ "$real_cores" = 1 ]; then
  install -m 0755 "$cores/xray" "$app/xray"
  install -m 0755 "$cores/sing-box" "$app/sing-box"
else
  install -m 0755 "$build/fake-xray" "$app/xray"
  install -m 0755 "$build/fake-sing-box" "$app/sing-box"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  # The desktop leads a process group of its own: its session bus, which does not pass a signal
  # on, and the web engine's helpers end with it.
  if [ -n "${desktop:-}" ]; then kill -TERM -- "-$desktop" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The desktop's start-up repairs put back the person's proxy settings it may have left in
  # proxy-only mode; without a display it ends right after them.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    "$app/mirvel-desktop" >/dev/null 2>&1 || true
  echo "mirvel: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The API stand-in: one account, whose e-mail code is made here and printed below.
code=$(printf '%06d' $(($(od -An -N4 -tu4 /dev/urandom) % 1000000)))
api_host=$(sed -n 's/^MIRVEL_API_HOST:STRING=//p' "$build/../CMakeCache.txt")
email=demo@mirvel.test
coproc API { exec node ui/tests/api-stand-in/cli.mjs --https --host-name "$api_host" --dir "$root/api" \
  --account "$email" --code "$code"; }
pids+=("$API_PID")
read -r -u "${API[0]}" api_line
api_port=$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$api_line")
echo "mirvel: the API stand-in is at https://127.0.0.1:$api_port (CA $root/api/ca.pem; its control road /__stand-in/ is in the README)"

"$app/mirvel-service" run >"$root/service.log" 2>&1 &
pids+=("$!")

# The person's display, or a private X server with a screenshot when there is none.
shot=""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  rm -f "$root/display"
  mkfifo "$root/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$root/display" >/dev/null 2>&1 &
  pids+=("$!")
  read -r display_number <"$root/display"
  export DISPLAY=:$display_number
  shot=$root/screenshot.png
fi

desktop_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_CACHE_HOME="$home/.cache" MIRVEL_TEST_API_CA="$root/api/ca.pem"
  MIRVEL_TEST_API_CONNECT_TO="$api_host:443:127.0.0.1:$api_port")
set -m  # the desktop's own process group, which the cleanup ends whole
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  env "${desktop_env[@]}" dbus-run-session -- "$app/mirvel-desktop" >"$root/desktop.log" 2>&1 &
else
  env "${desktop_env[@]}" "$app/mirvel-desktop" >"$root/desktop.log" 2>&1 &
fi
desktop=$!
set +m
pids+=("$desktop")

echo "mirvel: the service runs in $root (log: $root/service.log), the desktop program on $DISPLAY"
echo "mirvel: sign in with $email and the code $code"
if [ -n "$shot" ]; then
  sleep 8
  import -display "$DISPLAY" -window root "$shot" 2>/dev/null && echo "mirvel: no display here; a screenshot of the window is in $shot"
fi
echo "mirvel: Ctrl+C ends everything"
wait "$desktop" || true
