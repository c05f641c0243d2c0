#!/bin/sh
# Runs a command on a Wayland display of its own: weston's headless backend
# (a 1920 x 1080 output, the desktop shell), with a private runtime folder and
# a D-Bus session of its own. The compositor is stopped afterwards.
#
# The display's socket is given by its full path, so that programs that get a
# runtime folder of their own (each end-to-end test's app does) still find it.
# The end-to-end programs are built with fixed loopback ports, so runs on one
# machine take turns (a lock file), whoever starts them.
#
# Listing a test program's tests (--gtest_list_tests, as ctest's test
# discovery does) needs no display: the command runs as it is.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    exec "$@"
  fi
done
if [ -z "$QUILBY_E2E_LOCKED" ]; then
  QUILBY_E2E_LOCKED=1 exec flock /tmp/quilby-e2e-ports.lock "$0" "$@"
fi
if [ -z "$QUILBY_ON_DISPLAY" ]; then
  QUILBY_ON_DISPLAY=1 exec dbus-run-session -- "$0" "$@"
fi
runtime=$(mktemp -d /tmp/quilby-wayland-XXXXXX) || exit 1
chmod 0700 "$runtime"
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=wayland-0 \
  --width=1920 --height=1080 --idle-time=0 --no-config >"$runtime/weston.log" 2>&1 &
compositor=$!
i=0
while [ $i -lt 200 ] && [ ! -S "$runtime/wayland-0" ]; do
  sleep 0.05
  i=$((i + 1))
done
if [ ! -S "$runtime/wayland-0" ]; then
  echo "weston did not start:" >&2
  cat "$runtime/weston.log" >&2
  kill $compositor 2>/dev/null
  rm -rf "$runtime"
  exit 1
fi
unset DISPLAY
WAYLAND_DISPLAY=$runtime/wayland-0 GDK_BACKEND=wayland "$@"
status=$?
kill $compositor 2>/dev/null
wait $compositor 2>/dev/null
rm -rf "$runtime"
exit $status
