#!/usr/bin/env python3
"""The bundle's layout script and its checker, against each other:

  - a bundle laid out from config/app.json passes, and each fault a broken
    template, script or file would leave in it is reported (one copy of the
    bundle per fault);
  - a bundle laid out from another data file follows that file in every value
    (texts with XML's special characters included), and fails against the
    original one;
  - a given program and provisioning profile are put in their places, and
    laying out again after the executable is renamed leaves no stale file;
  - the CMake target copies its program in, and a build after the program or
    the data file changed brings the bundle up to date;
  - a data file the layout cannot honour stops it with a message.

usage: bundle_test.py --cmake <cmake> --c-compiler <cc> --script <write_bundle.cmake>
                      --config <app.json> --source-dir <repository>
                      --scratch <folder> [unittest arguments]
"""
import argparse
import copy
import json
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_bundle  # noqa: E402

ARGS = None


def load_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def lay_out(folder, config, program=None, profile=None, expect_failure=False):
    """Runs the layout script on `config` into `folder`; returns (app,
    entitlements), or the script's error text when it is expected to fail."""
    os.makedirs(folder, exist_ok=True)
    config_path = os.path.join(folder, "app.json")
    with open(config_path, "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    app = os.path.join(folder, "macos", config["shell"]["product_name"] + ".app")
    entitlements = os.path.join(folder, "macos", config["bundle"]["executable"] + ".entitlements")
    command = [ARGS.cmake, f"-DCONFIG={config_path}", f"-DSOURCE_DIR={ARGS.source_dir}",
               f"-DAPP={app}", f"-DENTITLEMENTS={entitlements}"]
    if program:
        command.append(f"-DPROGRAM={program}")
    if profile:
        command.append(f"-DPROFILE={profile}")
    run = subprocess.run(command + ["-P", ARGS.script], capture_output=True, text=True)
    if expect_failure:
        if run.returncode == 0:
            raise AssertionError("the layout succeeded")
        return " ".join(run.stderr.split())
    if run.returncode != 0:
        raise AssertionError(f"the layout failed: {run.stderr}")
    return app, entitlements


def edit(path, old, new):
    with open(path, "rb") as f:
        data = f.read()
    assert old in data, f"{old!r} not in {path}"
    with open(path, "wb") as f:
        f.write(data.replace(old, new, 1))


def icns_elements(path):
    with open(path, "rb") as f:
        data = f.read()
    elements, offset = [], 8
    while offset < len(data):
        kind, length = struct.unpack(">4sI", data[offset:offset + 8])
        elements.append([kind, data[offset + 8:offset + length]])
        offset += length
    return elements


def write_icns(path, elements):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in elements)
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)


def change_icns(path, change):
    elements = icns_elements(path)
    change(elements)
    write_icns(path, elements)


def element(elements, kind):
    return next(e for e in elements if e[0] == kind)


class Faults(unittest.TestCase):
    """Each fault, in a copy of a bundle laid out from config/app.json."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(ARGS.scratch, "faults")
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.config = load_config(ARGS.config)
        cls.app, cls.entitlements = lay_out(os.path.join(cls.folder, "good"), cls.config)

    def problems_after(self, name, fault):
        """Copies the good bundle, applies `fault(app, entitlements)` and
        returns what the checker says of the copy."""
        base = os.path.join(self.folder, name, "macos")
        app = os.path.join(base, os.path.basename(self.app))
        entitlements = os.path.join(base, os.path.basename(self.entitlements))
        shutil.copytree(self.app, app, symlinks=True)
        shutil.copy2(self.entitlements, entitlements)
        fault(app, entitlements)
        return check_bundle.check(app, entitlements, self.config, ARGS.source_dir)

    def test_the_good_bundle_passes(self):
        self.assertEqual(check_bundle.check(self.app, self.entitlements, self.config,
                                            ARGS.source_dir), [])

    def test_each_fault_is_reported(self):
        # The faults are made from the data file's own values, so the table
        # holds whatever the identity is.
        shell, bundle = self.config["shell"], self.config["bundle"]
        executable = bundle["executable"]
        icon_name = os.path.basename(bundle["icon_file"])
        info = lambda app: os.path.join(app, "Contents", "Info.plist")  # noqa: E731
        icon = lambda app: os.path.join(app, "Contents", "Resources", icon_name)  # noqa: E731
        exe = lambda app: os.path.join(app, "Contents", "MacOS", executable)  # noqa: E731
        first = lambda elements, encoding: next(  # noqa: E731
            e for e in elements if check_bundle.ICNS_ELEMENTS.get(e[0], (0, ""))[1] == encoding)
        entitlement = next(iter(bundle["entitlements"]))
        image_side = check_bundle.ICNS_ELEMENTS[first(icns_elements(icon(self.app)), "image")[0]][0]

        def cut_rle(elements):
            first(elements, "rle")[1] = first(elements, "rle")[1][:-1]

        def narrow_image(elements):
            # An image element claims one pixel less of width in its header.
            chosen = first(elements, "image")
            data = bytearray(chosen[1])
            if data.startswith(b"\x89PNG"):
                at = 16
            else:
                at = data.index(b"ihdr") + 8  # the width: after the box type and the height
            side = check_bundle.ICNS_ELEMENTS[chosen[0]][0]
            data[at:at + 4] = struct.pack(">I", side - 1)
            chosen[1] = bytes(data)

        def drop_size(side):
            def change(elements):
                elements[:] = [e for e in elements
                               if check_bundle.ICNS_ELEMENTS.get(e[0], (0, ""))[0] != side]
            return change

        def shorten_mask(elements):
            first(elements, "mask")[1] = first(elements, "mask")[1][:-1]

        def change_entitlement(path):
            with open(path, "rb") as f:
                granted = plistlib.load(f)
            granted[entitlement] = "changed"
            with open(path, "wb") as f:
                plistlib.dump(granted, f)

        version = f"<string>{shell['version']}</string>".encode()
        minimum = f"<string>{bundle['minimum_system_version']}</string>".encode()
        identifier = shell["identifier"].encode()
        faults = [
            ("identifier", lambda a, e: edit(info(a), identifier, identifier + b"x"),
             f"Info.plist: CFBundleIdentifier is '{shell['identifier']}x', expected"),
            ("version", lambda a, e: edit(info(a), version, b"<string>0.0.0</string>"),
             "Info.plist: CFBundleShortVersionString is '0.0.0'"),
            ("minimum system", lambda a, e: edit(info(a), minimum, b"<string>99.0</string>"),
             "Info.plist: LSMinimumSystemVersion is '99.0', expected"),
            ("flag as text", lambda a, e: edit(info(a), b"<true/>", b"<string>YES</string>"),
             "Info.plist: NSHighResolutionCapable is 'YES', expected True"),
            ("key left out", lambda a, e: edit(info(a), b"<key>NSPrincipalClass</key>",
                                               b"<key>NSPrincipalClas</key>"),
             "Info.plist: NSPrincipalClass is missing"),
            ("key added", lambda a, e: edit(info(a), b"</dict>",
                                            b"<key>NSCameraUsageDescription</key>"
                                            b"<string>x</string></dict>"),
             "Info.plist: unexpected key NSCameraUsageDescription"),
            ("architecture", lambda a, e: edit(info(a), b"<array>\n\t\t<string>",
                                               b"<array>\n\t\t<string>ppc</string><string>"),
             "Info.plist: LSArchitecturePriority is ['ppc'"),
            ("broken XML", lambda a, e: edit(info(a), b"</plist>", b""),
             "Info.plist: not an XML property list"),
            ("no DOCTYPE", lambda a, e: edit(info(a), b"<!DOCTYPE", b"<!-- -->\n<!DOCTYPX"),
             "Info.plist: no XML declaration or no plist DOCTYPE"),
            ("PkgInfo", lambda a, e: edit(os.path.join(a, "Contents", "PkgInfo"), b"????", b"QLBY"),
             "PkgInfo: b'APPLQLBY', expected b'APPL????'"),
            ("no PkgInfo", lambda a, e: os.remove(os.path.join(a, "Contents", "PkgInfo")),
             "Contents/PkgInfo: missing"),
            ("no executable", lambda a, e: os.remove(exe(a)),
             f"Contents/MacOS/{executable}: missing"),
            ("executable bit", lambda a, e: os.chmod(exe(a), stat.S_IRUSR | stat.S_IWUSR),
             f"Contents/MacOS/{executable}: not executable"),
            ("placeholder that succeeds", lambda a, e: edit(exe(a), b"exit 1", b"exit 0"),
             "the placeholder ran without failing"),
            ("stray program", lambda a, e: shutil.copy2(exe(a), exe(a) + "-old"),
             f"Contents/MacOS/{executable}-old: unexpected"),
            ("no icon", lambda a, e: os.remove(icon(a)),
             f"Contents/Resources/{icon_name}: missing"),
            ("icon length", lambda a, e: edit(icon(a), b"icns", b"icns\x00\x00\x00\x08"),
             f"{icon_name}: the header says"),
            ("not icns", lambda a, e: edit(icon(a), b"icns", b"ICNS"),
             f"{icon_name}: not an icns file"),
            ("cut element", lambda a, e: change_icns(icon(a), cut_rle),
             "does not unpack to"),
            ("wrong image size", lambda a, e: change_icns(icon(a), narrow_image),
             f"is {image_side - 1}x{image_side}, expected {image_side}x{image_side}"),
            ("size missing", lambda a, e: change_icns(icon(a), drop_size(512)),
             f"{icon_name}: no image of 512 pixels"),
            ("short mask", lambda a, e: change_icns(icon(a), shorten_mask),
             f"{icon_name}: mask '"),
            ("unknown element", lambda a, e: change_icns(
                icon(a), lambda el: el.append([b"zz99", b"x"])),
             f"{icon_name}: unknown element 'zz99'"),
            ("other icon", lambda a, e: change_icns(icon(a), lambda el: el.reverse()),
             f"Contents/Resources/{icon_name}: differs from {bundle['icon_file']}"),
            ("entitlement value", lambda a, e: change_entitlement(e),
             f"'{entitlement}': 'changed'"),
            ("entitlement added", lambda a, e: edit(
                e, b"</dict>", b"<key>com.apple.security.cs.allow-jit</key><true/></dict>"),
             "'com.apple.security.cs.allow-jit': True}, expected exactly"),
            ("entitlements inside", lambda a, e: shutil.move(e, os.path.join(a, "Contents")),
             f"Contents/{executable}.entitlements: unexpected"),
            ("no bundle", lambda a, e: shutil.rmtree(a), "no Contents folder"),
        ]
        for name, fault, expected in faults:
            with self.subTest(name):
                problems = self.problems_after(name.replace(" ", "-"), fault)
                self.assertTrue(any(expected in p for p in problems),
                                f"{expected!r} not among {problems}")

    def test_a_bundle_named_otherwise_is_reported(self):
        # The checker reads the folder it was given: a bundle named otherwise
        # than the product is reported even when its files are right.
        renamed = os.path.join(self.folder, "named", "macos", "Other.app")
        shutil.copytree(self.app, renamed)
        entitlements = os.path.join(os.path.dirname(renamed), "quilby-portal.entitlements")
        shutil.copy2(self.entitlements, entitlements)
        self.assertEqual(check_bundle.check(renamed, entitlements, self.config, ARGS.source_dir),
                         ["the bundle is 'Other.app', expected 'Quilby Portal.app'"])


class FollowsTheDataFile(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(ARGS.scratch, "follows", self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.folder, ignore_errors=True)
        self.config = load_config(ARGS.config)

    def test_every_value_comes_from_the_data_file(self):
        other = copy.deepcopy(self.config)
        other["shell"].update(product_name='Q & <"Co">', identifier="com.example.other-app",
                              version="2.3")
        other["bundle"].update(executable="other-app", minimum_system_version="11.0",
                               architectures=["arm64", "x86_64"],
                               entitlements={"com.apple.developer.aps-environment": "development",
                                             "com.apple.security.app-sandbox": True})
        del other["bundle"]["application_category"]
        app, entitlements = lay_out(self.folder, other)
        self.assertEqual(os.path.basename(app), 'Q & <"Co">.app')
        self.assertEqual(check_bundle.check(app, entitlements, other, ARGS.source_dir), [])
        with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["CFBundleName"], 'Q & <"Co">')
        self.assertNotIn("LSApplicationCategoryType", info)
        with open(entitlements, "rb") as f:
            self.assertIs(plistlib.load(f)["com.apple.security.app-sandbox"], True)

        # The same bundle, read against the original data file.
        problems = check_bundle.check(app, entitlements, self.config, ARGS.source_dir)
        for key in ["CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName",
                    "CFBundleExecutable", "CFBundleShortVersionString", "CFBundleVersion",
                    "LSMinimumSystemVersion", "LSArchitecturePriority"]:
            self.assertTrue(any(p.startswith(f"Info.plist: {key} is ") for p in problems),
                            f"{key} not among {problems}")
        self.assertIn("Info.plist: LSApplicationCategoryType is missing", problems)
        self.assertTrue(any(p.startswith("entitlements: ") for p in problems), problems)

    def test_a_given_program_is_the_executable(self):
        program = os.path.join(self.folder, "built-program")
        os.makedirs(self.folder)
        with open(program, "wb") as f:
            f.write(b"\xcf\xfa\xed\xfe not really a program")
        app, entitlements = lay_out(os.path.join(self.folder, "out"), self.config, program=program)
        self.assertEqual(check_bundle.check(app, entitlements, self.config, ARGS.source_dir,
                                            program=program), [])
        # Another file in its place is reported.
        other = program + "-other"
        with open(other, "wb") as f:
            f.write(b"\x7fELF")
        self.assertEqual(check_bundle.check(app, entitlements, self.config, ARGS.source_dir,
                                            program=other),
                         [f"Contents/MacOS/quilby-portal: is not the program {other}"])

    def test_a_given_profile_is_embedded(self):
        profile = os.path.join(self.folder, "team.provisionprofile")
        os.makedirs(self.folder)
        with open(profile, "wb") as f:
            f.write(b"0\x80\x06\x09 a signed profile")
        app, entitlements = lay_out(os.path.join(self.folder, "out"), self.config, profile=profile)
        with open(os.path.join(app, "Contents", "embedded.provisionprofile"), "rb") as f:
            self.assertEqual(f.read(), b"0\x80\x06\x09 a signed profile")
        self.assertEqual(check_bundle.check(app, entitlements, self.config, ARGS.source_dir), [])

    def test_renaming_the_executable_leaves_nothing_stale(self):
        app, _ = lay_out(self.folder, self.config)
        renamed = copy.deepcopy(self.config)
        renamed["bundle"]["executable"] = "quilby-portal-2"
        app_again, entitlements = lay_out(self.folder, renamed)
        self.assertEqual(app, app_again)
        self.assertEqual(os.listdir(os.path.join(app, "Contents", "MacOS")), ["quilby-portal-2"])
        self.assertEqual(check_bundle.check(app, entitlements, renamed, ARGS.source_dir), [])

    def test_a_data_file_the_layout_cannot_honour_stops_it(self):
        cases = [
            ("bundle", "executable", "bin/quilby-portal",
             "bundle.executable must be a plain file name"),
            ("bundle", "icon_file", "icons/missing.icns",
             "bundle.icon_file icons/missing.icns does not exist"),
            ("shell", "version", 1, "shell.version must be a text"),
            ("bundle", "application_category", ["finance"],
             "bundle.application_category must be a text"),
            ("bundle", "entitlements", {"com.apple.developer.aps-environment": 1},
             "entitlement com.apple.developer.aps-environment must be a text or a boolean"),
        ]
        for section, key, value, expected in cases:
            with self.subTest(f"{section}.{key}"):
                broken = copy.deepcopy(self.config)
                broken[section][key] = value
                error = lay_out(os.path.join(self.folder, key), broken, expect_failure=True)
                self.assertIn(expected, error)


class CMakeTarget(unittest.TestCase):
    """quilby_add_bundle in a project of its own, with a program: the build
    puts the program into the bundle, and building again after the program
    or the data file changed brings the bundle up to date."""

    def build(self):
        run = subprocess.run([ARGS.cmake, "--build", self.build_dir], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def write(self, name, text):
        with open(os.path.join(self.project, name), "w", encoding="utf-8") as f:
            f.write(text)

    def test_the_target_lays_out_the_program_and_follows_changes(self):
        folder = os.path.join(ARGS.scratch, "cmake-target")
        shutil.rmtree(folder, ignore_errors=True)
        self.project = os.path.join(folder, "project")
        self.build_dir = os.path.join(folder, "build")
        os.makedirs(self.project)
        config = load_config(ARGS.config)
        config_path = os.path.join(self.project, "app.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        module = os.path.join(ARGS.source_dir, "cmake", "QuilbyBundle.cmake")
        self.write("CMakeLists.txt", f"""cmake_minimum_required(VERSION 3.25)
project(BundleTarget C)
include("{module}")
add_executable(program main.c)
quilby_add_bundle(bundle CONFIG "${{CMAKE_SOURCE_DIR}}/app.json" PROGRAM program
                  SOURCE_DIR "{ARGS.source_dir}")
file(WRITE "${{CMAKE_BINARY_DIR}}/paths.txt" "${{QUILBY_BUNDLE_DIR}}\\n${{QUILBY_ENTITLEMENTS}}\\n")
""")
        self.write("main.c", "int main(void) { return 0; }\n")
        run = subprocess.run([ARGS.cmake, "-S", self.project, "-B", self.build_dir,
                              "-G", "Unix Makefiles", f"-DCMAKE_C_COMPILER={ARGS.c_compiler}"],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.build()
        with open(os.path.join(self.build_dir, "paths.txt"), encoding="utf-8") as f:
            app, entitlements = f.read().splitlines()
        program = os.path.join(self.build_dir, "program")

        def problems(config):
            return check_bundle.check(app, entitlements, config, ARGS.source_dir,
                                      program=program)

        self.assertEqual(os.path.basename(app), config["shell"]["product_name"] + ".app")
        self.assertEqual(problems(config), [])

        # A changed program is copied again.
        self.write("main.c", "int main(void) { return 3; }\n")
        self.build()
        self.assertEqual(problems(config), [])

        # So is a changed data file.
        config["shell"]["version"] = "7.8.9"
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        self.build()
        self.assertEqual(problems(config), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ["--cmake", "--c-compiler", "--script", "--config", "--source-dir", "--scratch"]:
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
