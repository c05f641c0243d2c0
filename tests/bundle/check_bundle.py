#!/usr/bin/env python3
"""Reads a macOS application bundle back and checks it against the data file
it was made from (config/app.json), with nothing but Python's standard
library, so it runs on any host:

  - the folder is "<product name>.app" and holds exactly the files an app
    bundle of ours has;
  - Contents/Info.plist is an XML property list whose keys are exactly the
    expected ones, each with the data file's value and the right type, and
    whose values are ones macOS accepts;
  - Contents/PkgInfo is "APPL????";
  - Contents/MacOS/<CFBundleExecutable> is the given program, or the
    placeholder a build without one writes, and is executable;
  - Contents/Resources/<CFBundleIconFile> is the data file's icon, an icns
    container whose elements each hold an image of their nominal size, with
    the sizes Finder and the Dock draw;
  - the entitlements file beside the bundle holds exactly the data file's
    entitlements.

What only a Mac can check (signature, notarization, the provisioning
profile, the program's architectures, launching) is not looked at here.

usage: check_bundle.py --app <X.app> --entitlements <file> --config <app.json>
                       --source-dir <repository> [--program <file>]
Prints every problem and exits 1 when there is one.
"""
import argparse
import json
import os
import plistlib
import re
import stat
import struct
import subprocess
import sys

# icns element types: (pixels per side, encoding). "rle" is the 24-bit
# run-length form with a separate 8-bit mask; "image" is PNG or JPEG 2000.
ICNS_ELEMENTS = {
    b"is32": (16, "rle"), b"s8mk": (16, "mask"),
    b"il32": (32, "rle"), b"l8mk": (32, "mask"),
    b"ih32": (48, "rle"), b"h8mk": (48, "mask"),
    b"it32": (128, "rle"), b"t8mk": (128, "mask"),
    b"icp4": (16, "image"), b"icp5": (32, "image"), b"icp6": (64, "image"),
    b"ic07": (128, "image"), b"ic08": (256, "image"), b"ic09": (512, "image"),
    b"ic10": (1024, "image"), b"ic11": (32, "image"), b"ic12": (64, "image"),
    b"ic13": (256, "image"), b"ic14": (512, "image"),
}
# Elements that describe the others and hold no image.
ICNS_METADATA = {b"TOC ", b"icnV", b"name", b"info"}
# The sizes macOS draws an app icon at on a normal screen.
ICNS_REQUIRED_SIZES = {16, 32, 128, 256, 512}

CONTENTS_ENTRIES = {"Info.plist", "PkgInfo", "MacOS", "Resources"}
# Added on a Mac: the provisioning profile before signing, the signature by it.
CONTENTS_OPTIONAL = {"embedded.provisionprofile", "_CodeSignature"}
ARCHITECTURES = {"x86_64", "arm64"}
APS_ENVIRONMENTS = {"development", "production"}


def expected_info(config):
    """The Info.plist the data file calls for, key by key."""
    shell, bundle = config["shell"], config["bundle"]
    info = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": shell["product_name"],
        "CFBundleExecutable": bundle["executable"],
        "CFBundleIconFile": os.path.basename(bundle["icon_file"]),
        "CFBundleIdentifier": shell["identifier"],
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": shell["product_name"],
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": shell["version"],
        "CFBundleVersion": shell["version"],
        "LSArchitecturePriority": list(bundle["architectures"]),
        "LSMinimumSystemVersion": bundle["minimum_system_version"],
        "NSHighResolutionCapable": True,
        "NSPrincipalClass": "NSApplication",
    }
    if "application_category" in bundle:
        info["LSApplicationCategoryType"] = bundle["application_category"]
    return info


def same(a, b):
    """Equal in value and in type (plistlib gives True for <true/>, and
    True == 1 in Python)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def load_plist(path, what, problems):
    with open(path, "rb") as f:
        raw = f.read()
    if not (raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
            and b"<!DOCTYPE plist PUBLIC" in raw):
        problems.append(f"{what}: no XML declaration or no plist DOCTYPE")
    try:
        value = plistlib.loads(raw, fmt=plistlib.FMT_XML)
    except Exception as error:  # plistlib raises several kinds
        problems.append(f"{what}: not an XML property list: {error}")
        return None
    if not isinstance(value, dict):
        problems.append(f"{what}: the top level is not a dictionary")
        return None
    if not same(plistlib.loads(plistlib.dumps(value)), value):
        problems.append(f"{what}: does not survive writing and reading again")
    return value


def check_info(info, config, problems):
    expected = expected_info(config)
    for key, value in expected.items():
        if key not in info:
            problems.append(f"Info.plist: {key} is missing")
        elif not same(info[key], value):
            problems.append(f"Info.plist: {key} is {info[key]!r}, expected {value!r}")
    for key in sorted(info.keys() - expected.keys()):
        problems.append(f"Info.plist: unexpected key {key}")

    # What macOS itself asks of the values, whatever the data file says.
    def rule(key, ok, text):
        value = info.get(key)
        if value is not None and not ok(value):
            problems.append(f"Info.plist: {key} {value!r} {text}")

    rule("CFBundleIdentifier",
         lambda v: isinstance(v, str) and re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", v),
         "is not a reverse-DNS identifier (letters, digits, '-', '.')")
    rule("CFBundleShortVersionString",
         lambda v: isinstance(v, str) and re.fullmatch(r"\d+(\.\d+){0,2}", v),
         "is not one to three integers separated by '.'")
    rule("CFBundleVersion",
         lambda v: isinstance(v, str) and re.fullmatch(r"\d+(\.\d+){0,2}", v),
         "is not one to three integers separated by '.'")
    rule("CFBundleName", lambda v: isinstance(v, str) and 0 < len(v) < 16,
         "must be 1 to 15 characters")
    rule("LSMinimumSystemVersion",
         lambda v: isinstance(v, str) and re.fullmatch(r"\d+\.\d+(\.\d+)?", v),
         "is not a system version")
    rule("LSApplicationCategoryType",
         lambda v: isinstance(v, str) and re.fullmatch(r"public\.app-category\.[a-z-]+", v),
         "is not an app category (public.app-category.*)")
    rule("LSArchitecturePriority",
         lambda v: isinstance(v, list) and v and set(v) <= ARCHITECTURES,
         f"names an architecture outside {sorted(ARCHITECTURES)}")


def unpack_rle(data, pixels):
    """The 24-bit run-length form: three channels one after the other; a
    byte n < 128 is followed by n + 1 literal bytes, n >= 128 by one byte
    repeated n - 125 times. Returns the unpacked length, or None when the
    data ends inside a run or carries bytes after the last channel."""
    if len(data) == pixels * 3:  # stored without packing
        return len(data)
    out = 0
    i = 0
    while i < len(data) and out < pixels * 3:
        n = data[i]
        if n < 0x80:
            if i + 1 + n + 1 > len(data):
                return None
            out += n + 1
            i += n + 2
        else:
            if i + 1 >= len(data):
                return None
            out += n - 0x80 + 3
            i += 2
    return out if i == len(data) else None


def image_size(data):
    """(width, height) of a PNG, a JPEG 2000 file or a JPEG 2000 codestream,
    or None."""
    if data.startswith(b"\x89PNG\r\n\x1a\n") and data[12:16] == b"IHDR":
        return struct.unpack(">II", data[16:24])
    if data.startswith(b"\x00\x00\x00\x0cjP  \r\n\x87\n"):
        # Boxes: length, type; the image header sits in the jp2h box.
        def boxes(start, end):
            while start + 8 <= end:
                length, kind = struct.unpack(">I4s", data[start:start + 8])
                if length < 8 or start + length > end:
                    return
                yield kind, start + 8, start + length
                start += length
        for kind, body, end in boxes(0, len(data)):
            if kind == b"jp2h":
                for inner, ibody, _ in boxes(body, end):
                    if inner == b"ihdr":
                        height, width = struct.unpack(">II", data[ibody:ibody + 8])
                        return width, height
        return None
    if data.startswith(b"\xff\x4f\xff\x51"):
        xsiz, ysiz, xo, yo = struct.unpack(">IIII", data[8:24])
        return xsiz - xo, ysiz - yo
    return None


def check_icns(path, problems):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    if len(data) < 8 or data[:4] != b"icns":
        problems.append(f"{name}: not an icns file (no 'icns' header)")
        return
    declared = struct.unpack(">I", data[4:8])[0]
    if declared != len(data):
        problems.append(f"{name}: the header says {declared} bytes, the file has {len(data)}")
        return
    sizes = set()
    offset = 8
    while offset < len(data):
        if offset + 8 > len(data):
            problems.append(f"{name}: a cut element header at byte {offset}")
            return
        kind, length = struct.unpack(">4sI", data[offset:offset + 8])
        label = kind.decode("latin-1")
        if length < 8 or offset + length > len(data):
            problems.append(f"{name}: element '{label}' at byte {offset} runs past the file")
            return
        body = data[offset + 8:offset + length]
        offset += length
        if kind in ICNS_METADATA:
            continue
        if kind not in ICNS_ELEMENTS:
            problems.append(f"{name}: unknown element '{label}'")
            continue
        side, encoding = ICNS_ELEMENTS[kind]
        if encoding == "mask":
            if len(body) != side * side:
                problems.append(
                    f"{name}: mask '{label}' holds {len(body)} bytes, not {side * side}")
            continue
        if encoding == "rle":
            if kind == b"it32":  # four bytes of zero before the data
                body = body[4:]
            unpacked = unpack_rle(body, side * side)
            if unpacked != side * side * 3:
                problems.append(f"{name}: '{label}' does not unpack to {side}x{side} pixels")
                continue
        else:
            size = image_size(body)
            if size is None:
                problems.append(f"{name}: '{label}' is neither PNG nor JPEG 2000")
                continue
            if size != (side, side):
                problems.append(f"{name}: '{label}' is {size[0]}x{size[1]}, expected {side}x{side}")
                continue
        sizes.add(side)
    missing = ICNS_REQUIRED_SIZES - sizes
    if missing:
        problems.append(f"{name}: no image of {', '.join(str(s) for s in sorted(missing))} pixels")


def check_executable(path, program, problems):
    name = os.path.relpath(path, os.path.dirname(os.path.dirname(os.path.dirname(path))))
    if not os.path.isfile(path):
        problems.append(f"{name}: missing")
        return
    if not os.stat(path).st_mode & stat.S_IXUSR:
        problems.append(f"{name}: not executable")
        return
    with open(path, "rb") as f:
        content = f.read()
    if program:
        with open(program, "rb") as f:
            if f.read() != content:
                problems.append(f"{name}: is not the program {program}")
        return
    # A build without a program: the placeholder must say so and fail.
    if not content.startswith(b"#!/bin/sh\n") or b"placeholder" not in content:
        problems.append(f"{name}: is neither a given program nor the placeholder")
        return
    run = subprocess.run([path], capture_output=True, timeout=30)
    if run.returncode == 0 or b"placeholder" not in run.stderr:
        problems.append(f"{name}: the placeholder ran without failing and saying what it is")


def check(app, entitlements, config, source_dir, program=None):
    """Every problem found, as texts; none when the bundle is right."""
    problems = []
    shell, bundle = config["shell"], config["bundle"]
    if os.path.basename(os.path.normpath(app)) != shell["product_name"] + ".app":
        problems.append(f"the bundle is {os.path.basename(app)!r}, "
                        f"expected {shell['product_name'] + '.app'!r}")
    contents = os.path.join(app, "Contents")
    if not os.path.isdir(contents):
        return problems + [f"{app}: no Contents folder"]
    entries = set(os.listdir(contents))
    for entry in sorted(CONTENTS_ENTRIES - entries):
        problems.append(f"Contents/{entry}: missing")
    for entry in sorted(entries - CONTENTS_ENTRIES - CONTENTS_OPTIONAL):
        problems.append(f"Contents/{entry}: unexpected")

    info_path = os.path.join(contents, "Info.plist")
    if os.path.isfile(info_path):
        info = load_plist(info_path, "Info.plist", problems)
        if info is not None:
            check_info(info, config, problems)

    pkginfo = os.path.join(contents, "PkgInfo")
    if os.path.isfile(pkginfo):
        with open(pkginfo, "rb") as f:
            text = f.read()
        if text != b"APPL????":
            problems.append(f"PkgInfo: {text!r}, expected b'APPL????'")

    macos = os.path.join(contents, "MacOS")
    if os.path.isdir(macos):
        check_executable(os.path.join(macos, bundle["executable"]), program, problems)
        for entry in sorted(set(os.listdir(macos)) - {bundle["executable"]}):
            problems.append(f"Contents/MacOS/{entry}: unexpected")

    resources = os.path.join(contents, "Resources")
    icon_name = os.path.basename(bundle["icon_file"])
    icon = os.path.join(resources, icon_name)
    if not os.path.isfile(icon):
        problems.append(f"Contents/Resources/{icon_name}: missing")
    else:
        with open(icon, "rb") as f, open(os.path.join(source_dir, bundle["icon_file"]), "rb") as g:
            if f.read() != g.read():
                problems.append(
                    f"Contents/Resources/{icon_name}: differs from {bundle['icon_file']}")
        check_icns(icon, problems)

    # Beside the bundle, not in it: codesign embeds it in the signature.
    if os.path.dirname(os.path.abspath(entitlements)) != os.path.dirname(os.path.abspath(app)):
        problems.append(f"{entitlements}: not beside the bundle")
    if not os.path.isfile(entitlements):
        problems.append(f"{entitlements}: missing")
    else:
        granted = load_plist(entitlements, "entitlements", problems)
        if granted is not None:
            wanted = bundle["entitlements"]
            if not same(granted, wanted):
                problems.append(f"entitlements: {granted!r}, expected exactly {wanted!r}")
            aps = granted.get("com.apple.developer.aps-environment")
            if aps is not None and aps not in APS_ENVIRONMENTS:
                problems.append(f"entitlements: aps-environment {aps!r} is not one of "
                                f"{sorted(APS_ENVIRONMENTS)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--entitlements", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--program")
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    if not os.path.isdir(args.app):
        print(f"{args.app}: no bundle; it is made by the quilby_bundle target", file=sys.stderr)
        return 1
    problems = check(args.app, args.entitlements, config, args.source_dir, args.program)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{os.path.basename(args.app)}: every file as {args.config} says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
