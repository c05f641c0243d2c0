#!/usr/bin/env python3
"""Installs the build into a fresh prefix and checks what lands there.

usage: check_install.py --cmake <cmake> --build-dir <dir> --prefix <dir> --source-dir <dir>
"""
import argparse
import configparser
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

APP_ID = "app.quilby.portal"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.prefix, ignore_errors=True)
    result = subprocess.run([args.cmake, "--install", args.build_dir, "--prefix", args.prefix],
                            capture_output=True, text=True)
    print(result.stdout)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return 1

    failures = []
    share = os.path.join(args.prefix, "share")

    program = os.path.join(args.prefix, "bin", "quilby-portal")
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        failures.append(f"{program}: missing or not executable")

    desktop_path = os.path.join(share, "applications", APP_ID + ".desktop")
    if os.path.isfile(desktop_path):
        desktop = configparser.ConfigParser(interpolation=None)
        desktop.optionxform = str
        desktop.read(desktop_path, encoding="utf-8")
        entry = desktop["Desktop Entry"]
        for key, value in {"Type": "Application", "Name": "Quilby Portal",
                           "Icon": APP_ID, "Exec": "quilby-portal"}.items():
            if entry.get(key) != value:
                failures.append(f"{desktop_path}: {key}={entry.get(key)!r}, expected {value!r}")
    else:
        failures.append(f"{desktop_path}: missing")

    hicolor = os.path.join(share, "icons", "hicolor")
    for size, source in ((32, "32x32.png"), (128, "128x128.png"), (256, "128x128@2x.png")):
        icon = os.path.join(hicolor, f"{size}x{size}", "apps", APP_ID + ".png")
        if not os.path.isfile(icon):
            failures.append(f"{icon}: missing")
            continue
        if png_size(icon) != (size, size):
            failures.append(f"{icon}: a PNG of {png_size(icon)}, expected {size}x{size}")
        with open(icon, "rb") as a, open(os.path.join(args.source_dir, "icons", source), "rb") as b:
            if a.read() != b.read():
                failures.append(f"{icon}: not the same file as icons/{source}")
    scalable = os.path.join(hicolor, "scalable", "apps", APP_ID + ".svg")
    if not os.path.isfile(scalable):
        failures.append(f"{scalable}: missing")

    metainfo_path = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    if os.path.isfile(metainfo_path):
        component = ET.parse(metainfo_path).getroot()
        if component.get("type") != "desktop-application":
            failures.append(f"{metainfo_path}: component type {component.get('type')!r}")
        if component.findtext("id") != APP_ID:
            failures.append(f"{metainfo_path}: id {component.findtext('id')!r}")
        if component.findtext("name") != "Quilby Portal":
            failures.append(f"{metainfo_path}: name {component.findtext('name')!r}")
        if component.findtext("launchable") != APP_ID + ".desktop":
            failures.append(f"{metainfo_path}: launchable {component.findtext('launchable')!r}")
    else:
        failures.append(f"{metainfo_path}: missing")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"installed into {args.prefix}: program, desktop entry, icons and metainfo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
