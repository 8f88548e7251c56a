# Waiting in the test scripts, sourced by them: the shell's form of platform/testing/eventually.h.

# until_true LIMIT COMMAND [ARGS...]: runs COMMAND every 0.1 s until it succeeds; fails when
# LIMIT seconds have passed without.
until_true() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
