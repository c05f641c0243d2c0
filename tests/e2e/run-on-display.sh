#!/bin/sh
# Runs a command on an X display of its own, with a window manager (which
# enforces size hints and answers window activation, as a desktop does) and a
# D-Bus session of its own. The server never resets: one that resets when its
# last client leaves hangs up on whoever connects meanwhile (the window
# manager as it starts, while the probes that wait for it come and go).
#
# The end-to-end programs are built with fixed loopback ports, so runs on one
# machine take turns (a lock file), whoever starts them.
if [ -z "$QUILBY_E2E_LOCKED" ]; then
  QUILBY_E2E_LOCKED=1 exec flock /tmp/quilby-e2e-ports.lock "$0" "$@"
fi
if [ -z "$QUILBY_ON_DISPLAY" ]; then
  QUILBY_ON_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    dbus-run-session -- "$0" "$@"
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
i=0
while [ $i -lt 100 ] && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  sleep 0.05
  i=$((i + 1))
done
"$@"
status=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $status
