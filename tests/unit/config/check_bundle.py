#!/usr/bin/env python3
"""Checks the macOS bundle files that the build writes.

usage: check_bundle.py <Info.plist> <entitlements>
"""
import plistlib
import sys


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f, fmt=plistlib.FMT_XML)


def main():
    info_path, entitlements_path = sys.argv[1:3]
    info = load(info_path)
    expected = {
        "CFBundleIdentifier": "app.quilby.portal",
        "CFBundleName": "Quilby Portal",
        "CFBundleDisplayName": "Quilby Portal",
        "CFBundleExecutable": "quilby-portal",
        "CFBundleShortVersionString": "1.0.1",
        "CFBundleVersion": "1.0.1",
        "CFBundlePackageType": "APPL",
        "CFBundleIconFile": "icon.icns",
        "LSMinimumSystemVersion": "10.15",
        "LSArchitecturePriority": ["x86_64"],
    }
    failures = [
        f"{key}: {info.get(key)!r}, expected {value!r}"
        for key, value in expected.items()
        if info.get(key) != value
    ]

    entitlements = load(entitlements_path)
    wanted = {"com.apple.developer.aps-environment": "production"}
    if entitlements != wanted:
        failures.append(f"entitlements: {entitlements!r}, expected exactly {wanted!r}")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print("Info.plist and entitlements are as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
