#!/bin/sh
# Runs a Windows program under Wine: wine_run.sh LOADER PROGRAM [ARGUMENT...], with the
# environment (WINEPREFIX, WINEDEBUG) as the caller set it.
#
# Debian builds Wine without its preloader, so the loader maps the process's shared user data at
# its fixed address only after the dynamic linker has placed libraries at random. Now and then
# that address is taken and the program never starts: status 1, nothing on standard output, and
# "failed to map the shared user data: c0000018" on standard error, which WINEDEBUG=-all hides
# (measured here: 9 starts in 50,000 on a loaded machine; none in 30,000 without randomization).
# With address randomization off for the loader the layout is the same on every start.
loader=$1
shift
if command -v setarch >/dev/null 2>&1; then
  exec setarch -R "$loader" "$@"
fi
exec "$loader" "$@"
