# Shared by the stub programs of the tests; sourced, never run.
#
# STUB_CONTROL names the control folder of a stub. Unset, the stub records nothing and reads no
# control file. Every run gets the next free folder runs/1, runs/2, ... with
#   args      the arguments, each followed by a NUL
#   env       the environment, each NAME=VALUE followed by a NUL
#   dir       the working folder (links resolved)
#   stdin     what standard input is ("/dev/null", a terminal, "pipe:[...]")
#   ids       "pid group session"
#   complete  written last: the files above are whole
#   slept     written when a sleep the control files asked for has ended
#   background  the id of a background helper, when one was asked for
# What a run does is read from the control files KEY.out (printed on standard output), KEY.err
# (printed on standard error), KEY.background (seconds that a helper left behind sleeps; it holds
# none of the stub's streams), KEY.sleep (seconds to sleep), KEY.signal (a signal the stub sends
# itself) and KEY.exit (the exit code), in that order; the stub picks KEY from its arguments.
# Utilities are named by their full paths: the PATH a stub is given may hold anything.

stub_run=

stub_begin() {
  [ -n "${STUB_CONTROL:-}" ] || return 0
  /bin/mkdir -p "$STUB_CONTROL/runs" || return 0
  stub_n=1
  until /bin/mkdir "$STUB_CONTROL/runs/$stub_n" 2>/dev/null; do
    stub_n=$((stub_n + 1))
    [ "$stub_n" -lt 100000 ] || return 0
  done
  stub_run=$STUB_CONTROL/runs/$stub_n
  /usr/bin/env -0 > "$stub_run/env"
  for stub_arg in "$@"; do printf '%s\0' "$stub_arg"; done > "$stub_run/args"
  pwd -P > "$stub_run/dir"
  /usr/bin/readlink /proc/$$/fd/0 > "$stub_run/stdin"
  stub_stat=$(/bin/cat /proc/$$/stat)
  set -- ${stub_stat##*") "}
  echo "$$ $3 $4" > "$stub_run/ids"
  : > "$stub_run/complete"
}

# True when the control file exists; its path is then in $stub_file.
stub_has() {
  stub_file=${STUB_CONTROL:-/nonexistent}/$1
  [ -n "${STUB_CONTROL:-}" ] && [ -f "$stub_file" ]
}

# Prints, leaves a helper and sleeps as KEY's control files say. With a second argument, that
# text is printed when KEY.out is missing.
stub_act() {
  if stub_has "$1.err"; then /bin/cat "$stub_file" >&2; fi
  if stub_has "$1.out"; then
    /bin/cat "$stub_file"
  elif [ $# -gt 1 ]; then
    printf '%s\n' "$2"
  fi
  if stub_has "$1.background"; then
    /bin/sleep "$(/bin/cat "$stub_file")" </dev/null >/dev/null 2>&1 &
    [ -z "$stub_run" ] || echo $! > "$stub_run/background"
  fi
  if stub_has "$1.sleep"; then
    /bin/sleep "$(/bin/cat "$stub_file")"
    [ -z "$stub_run" ] || : > "$stub_run/slept"
  fi
}

# Ends as KEY's control files say: by a signal, with an exit code, or not at all.
stub_end() {
  if stub_has "$1.signal"; then
    kill -s "$(/bin/cat "$stub_file")" $$
    /bin/sleep 5
  fi
  if stub_has "$1.exit"; then exit "$(/bin/cat "$stub_file")"; fi
}
