#!/usr/bin/env python3
"""Builds the Debian package with cpack, checks its control fields and file
list, unpacks it into a scratch root and starts the program from there.

usage: check_package.py --cpack <cpack> --build-dir <dir> --work-dir <dir>

The program from the package is the shipped one, whose page is the production
portal: it is started without a network (a network namespace of its own), so
that the test never reaches the internet, on a virtual display of its own,
and it must show its window.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

APP_ID = "app.quilby.portal"
DEB = "quilby-portal_1.0.1_amd64.deb"
FILES = {
    "./usr/bin/quilby-portal",
    f"./usr/share/applications/{APP_ID}.desktop",
    f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"./usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"./usr/share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"./usr/share/icons/hicolor/256x256/apps/{APP_ID}.png",
    f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
}
# Libraries the program needs; GNUstep Base is loaded by name, not linked.
DEPENDS = ["libgtk-4-1", "libwebkitgtk-6.0-4", "libgnustep-base1.28", "libicu72", "libc6"]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def wait_window(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                     "--name", "^Quilby Portal$"])
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.split()[0]
        time.sleep(0.1)
    return None


def processes_running(program, session):
    """Ids of the processes of this session that run the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == session and os.readlink(f"/proc/{entry}/exe") == os.path.realpath(program):
                found.append(entry)
        except OSError:
            continue
    return found


def start_offline(argv, home, stdout=subprocess.DEVNULL):
    """Starts a command (the program, or a probe in its place) in a network
    namespace of its own (only loopback), with private XDG folders and a
    D-Bus session of its own."""
    env = dict(os.environ)
    for name in ("runtime", "data", "cache", "config", "home"):
        os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
    env.update(XDG_RUNTIME_DIR=os.path.join(home, "runtime"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               HOME=os.path.join(home, "home"), NO_AT_BRIDGE="1", GTK_A11Y="none")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    script = 'ip link set lo up 2>/dev/null; exec dbus-run-session -- "$@"'
    return subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script, "sh"] + argv, env=env,
                            stdout=stdout, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    out = os.path.join(args.work_dir, "out")
    made = run([args.cpack, "-G", "DEB", "-B", out], cwd=args.build_dir)
    print(made.stdout)
    deb = os.path.join(out, DEB)
    if made.returncode != 0 or not os.path.isfile(deb):
        print(made.stderr, file=sys.stderr)
        print(f"{DEB} was not made; in {out}: {os.listdir(out) if os.path.isdir(out) else []}",
              file=sys.stderr)
        return 1

    failures = []
    expected_fields = {"Package": "quilby-portal", "Version": "1.0.1", "Architecture": "amd64"}
    for name, value in expected_fields.items():
        if field(deb, name) != value:
            failures.append(f"{name}: {field(deb, name)!r}, expected {value!r}")
    maintainer = field(deb, "Maintainer")
    if not maintainer.startswith("Quilby <") or not maintainer.endswith(">"):
        failures.append(f"Maintainer: {maintainer!r}, expected 'Quilby <address>'")
    description = field(deb, "Description")
    if not description.startswith("Your Quilby finance portal in a desktop window\n"):
        failures.append(f"Description: {description!r}")
    depends = [d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")]
    for package in DEPENDS:
        if package not in depends:
            failures.append(f"Depends: {package} missing from {depends}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {line.split()[-1] for line in listing if line.startswith("-")}
    if files != FILES:
        failures.append(f"files: extra {sorted(files - FILES)}, missing {sorted(FILES - files)}")

    root = os.path.join(args.work_dir, "root")
    unpacked = run(["dpkg", "-x", deb, root])
    if unpacked.returncode != 0:
        failures.append(f"dpkg -x: {unpacked.stderr}")
    share = os.path.join(root, "usr", "share")
    desktop = os.path.join(share, "applications", APP_ID + ".desktop")
    metainfo = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    for argv in (["desktop-file-validate", desktop],
                 ["appstreamcli", "validate", "--no-net", "--no-color", metainfo]):
        checked = run(argv)
        if checked.returncode != 0:
            failures.append(f"{' '.join(argv)}: {checked.stdout}{checked.stderr}")
    if os.path.isfile(metainfo):
        releases = [r.get("version") for r in ET.parse(metainfo).getroot().iter("release")]
        if "1.0.1" not in releases:
            failures.append(f"metainfo releases: {releases}, expected 1.0.1")

    program = os.path.join(root, "usr", "bin", "quilby-portal")
    missing = [line for line in run(["ldd", program]).stdout.splitlines() if "not found" in line]
    if missing:
        failures.append(f"libraries not found: {missing}")

    if not failures:
        failure = show_on_a_display_of_its_own(program)
        if failure:
            failures.append(f"the program from the package showed no window:\n{failure}")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{DEB}: fields, files and dependencies as expected; the unpacked program showed its window")
    return 0


class Display:
    """An Xvfb server on a display number it picks itself (-displayfd), so
    that servers started at the same moment by other tests never race for a
    number; only local connections, no access control. It never resets: an X
    server resets when its last client leaves, and hangs up on the clients
    that connect meanwhile, and the probes that look for the window (each a
    client) come and go while the program connects."""

    def __init__(self, work):
        self.log_path = os.path.join(work, "xvfb.log")
        read, write = os.pipe()
        with open(self.log_path, "w") as log:
            self.server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 "-noreset"],
                stdout=log, stderr=log, pass_fds=(write,), start_new_session=True)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        self.name = f":{number}" if number.isdigit() else None

    def answers(self):
        """Whether a client in a network namespace of its own (as the
        program is started) can open the display."""
        if not self.name:
            return False
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        return run(["unshare", "--net", "--", "xdpyinfo"], env=env).returncode == 0

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


def show_on_a_display_of_its_own(program):
    """Starts the program on a fresh display and waits for its window; None
    when it is shown, else what went wrong."""
    work = tempfile.mkdtemp(prefix="quilby-package-display-")
    display = Display(work)
    try:
        if not display.answers():
            return f"the test's X server did not answer:\n{display.log()}"
        env = dict(os.environ, DISPLAY=display.name)
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        shown = run([sys.executable, os.path.abspath(__file__), "--show", program], env=env)
        print(shown.stdout)
        return None if shown.returncode == 0 else shown.stderr
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


def kill_group(process, sig):
    """Signals the process group of a process started by start_offline(),
    which may have ended already."""
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


def collect(process, timeout):
    """The output of a process started by start_offline() once it has ended;
    its whole group is killed when it has not within `timeout` seconds."""
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(process, signal.SIGKILL)
        return process.communicate()


def probe_display():
    """What a plain X client sees of the display where the program runs."""
    home = tempfile.mkdtemp(prefix="quilby-package-probe-")
    probe = start_offline(["sh", "-c", 'env | grep -E "^(DISPLAY|XAUTHORITY|WAYLAND|GDK|GTK)" | sort; '
                           'ls -la /tmp/.X11-unix; xdpyinfo | head -5'], home, stdout=subprocess.PIPE)
    out, errors = collect(probe, 30)
    shutil.rmtree(home, ignore_errors=True)
    return f"a plain X client in the program's place (exit {probe.returncode}):\n{out}{errors}"


def show(program):
    """On the display: starts the program and waits for its window."""
    home = tempfile.mkdtemp(prefix="quilby-package-")
    app = start_offline([program], home)
    window = None
    try:
        # The process that shows the window is the program's, below the
        # session and the shell.
        deadline = time.monotonic() + 30
        while window is None and time.monotonic() < deadline and app.poll() is None:
            for pid in processes_running(program, app.pid):
                window = wait_window(pid, 1)
                if window:
                    break
    finally:
        kill_group(app, signal.SIGTERM)
        _, errors = collect(app, 15)
        shutil.rmtree(home, ignore_errors=True)
    if not window:
        print(errors, file=sys.stderr)
        print(probe_display(), file=sys.stderr)
        return 1
    print(f"window {window} shown")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--show":
        sys.exit(show(sys.argv[2]))
    sys.exit(main())
