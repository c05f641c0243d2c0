#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one file per input.

The URL, URL-pattern and menu-path seeds are taken from the conformance data
in tests/data/wpt (see its SOURCES.md); the request seeds are the shapes the
page API writes, from portal, local and foreign pages.

usage: make_seeds.py <wpt dir> <out dir> <production origin> <staging origin>
"""
import base64
import hashlib
import json
import os
import re
import sys


def write(out_dir, name, items):
    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    seen = set()
    for item in items:
        data = item.encode("utf-8", "surrogatepass") if isinstance(item, str) else item
        digest = hashlib.sha1(data).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        with open(os.path.join(folder, digest), "wb") as f:
            f.write(data)


def main():
    wpt, out, production, staging = sys.argv[1:5]
    with open(os.path.join(wpt, "urltestdata.json"), encoding="utf-8") as f:
        urls = [c for c in json.load(f) if isinstance(c, dict)]
    with open(os.path.join(wpt, "toascii.json"), encoding="utf-8") as f:
        hosts = [c["input"] for c in json.load(f) if isinstance(c, dict)]
    with open(os.path.join(wpt, "urlpatterntestdata.json"), encoding="utf-8") as f:
        patterns = [c for c in json.load(f) if isinstance(c, dict)]

    # URL: "<input>\0<base>\0<setter><value>".
    url_seeds = []
    for c in urls:
        base = c.get("base")
        url_seeds.append(c["input"] + ("\0" + base if base else ""))
    url_seeds += ["https://" + h + "/" for h in hosts]
    setters = [("0", "https://example.com/"), ("1", "wss"), ("2", "us:er"), ("3", "p@ss"),
               ("4", "example.net:8080"), ("5", "[::1]"), ("6", "65535"), ("7", "/a/../b c"),
               ("8", "?q=1 2"), ("9", "#frag ment")]
    for c in urls[:200]:
        if c.get("failure") or c.get("base"):
            continue
        for code, value in setters:
            url_seeds.append(c["input"] + "\0\0" + code + value)
    write(out, "url", url_seeds)

    # URL pattern: "<pattern>\0<url>\0<base>", "~" first for ignoring case.
    pattern_seeds = []
    for c in patterns:
        args = c.get("pattern", [])
        if not args or not isinstance(args[0], str):
            continue
        base = args[1] if len(args) > 1 and isinstance(args[1], str) else ""
        options = [a for a in args[1:] if isinstance(a, dict)]
        prefix = "~" if options and options[0].get("ignoreCase") else ""
        inputs = [i for i in c.get("inputs", []) if isinstance(i, str)] or [""]
        pattern_seeds.append(prefix + args[0] + "\0" + inputs[0] + ("\0" + base if base else ""))
    write(out, "url_pattern", pattern_seeds)

    # Requests: "<request>\0<origin>\0<page url>\0<window label>".
    requests = [
        {"id": 1, "op": "app.version"},
        {"id": 2, "op": "event.emit", "args": {"event": "cart/updated", "payload": {"items": 3}}},
        {"id": 3, "op": "event.listen", "args": {"event": "apns-token"}},
        {"id": 4, "op": "event.emit_to", "args": {"target": "main", "event": "x", "payload": [1, "é", None, 2.5]}},
        {"id": 5, "op": "register_for_remote_notifications"},
        {"id": 6, "op": "path.join", "args": {"paths": ["a", "../b"]}},
        {"id": 7.5, "op": "window.title", "args": {"label": "main"}},
    ]
    pages = [
        (production, production + "/cards?x=1#top"),
        (staging, staging + "/settings/profile"),
        ("http://portal.quilby.app", "http://portal.quilby.app/"),
        ("null", "about:srcdoc"),
        ("quilby://localhost", "quilby://localhost/index.html"),
        ("https://evil.example", "https://evil.example/" + production),
    ]
    wire_seeds = []
    for r in requests:
        text = json.dumps(r, ensure_ascii=False, separators=(",", ":"))
        for origin, page in pages:
            wire_seeds.append(text + "\0" + origin + "\0" + page)
        wire_seeds.append(text + "\0" + staging + "\0" + staging + "/\0other")
    wire_seeds += ['{"id":1,"op":"x","args":[[[[[[[[[[[]]]]]]]]]]]}', '{"id":1e400,"op":"x"}',
                   '{"id":1,"op":"a\\u0000b"}', '{"id":-0,"op":"\\ud83d\\ude00"}', "[]", "{"]
    # Messages as the relay posts them.
    wire_seeds += ['request\nhttp://127.0.0.1:1420\nhttp://127.0.0.1:1420/a\n{"id":1,"op":"app.version","args":null}',
                   'probe\nnull\nabout:blank\n{"id":2,"op":"x","args":null}']
    write(out, "wire", wire_seeds)

    # Menu paths: the paths and the inputs of the URL data, and texts that
    # need escaping.
    path_seeds = [c["pathname"] for c in urls if "pathname" in c]
    path_seeds += [c["input"] for c in urls]
    path_seeds += [b"/a\x00" + b"1", b"\xff\xfe/\xed\xa0\x80", "/\u2028\u2029\u200b\u0301\"\\'",
                   "/caf\u00e9?q=\t\r\n", "\U0001F600/\ue000"]
    write(out, "menu_path", path_seeds)

    # Page objects: lines of "<op>\t<args JSON>", "commit", "*<n> " to repeat;
    # "@<k>" is the k-th handle of the input, "@-<k>" counted from the last, "@*"
    # the i-th in the i-th sending of a repeated line.
    def calls(*lines):
        text = "\n".join(op if args is None else op + "\t" + json.dumps(args, separators=(",", ":"))
                          for op, args in lines)
        return re.sub(r'"(@-?[0-9]+)"', r"\1", text)

    signatures = {"png": b"\x89PNG\r\n\x1a\n", "jpeg": b"\xff\xd8\xff", "gif": b"GIF89a",
                  "bmp": b"BM", "ico": b"\x00\x00\x01\x00"}
    objects_seeds = []
    for fmt, head in signatures.items():
        data = base64.b64encode(head + b"\x00" * 16).decode()
        objects_seeds.append(calls(("image.from_bytes", {"bytes": data}), ("image.size", {"rid": "@-0"}),
                                   ("tray.new", {"id": fmt, "title": "T", "tooltip": "tip", "icon": "@-0"}),
                                   ("tray.set_icon", {"rid": "@-0", "icon": "@0"}),
                                   ("resource.close", {"rid": "@0"})))
    objects_seeds.append(calls(
        ("menu.new", {"kind": "item", "id": "copy", "text": "Copy", "accelerator": "CmdOrCtrl+Shift+K"}),
        ("menu.new", {"kind": "check", "id": "flag", "text": "Flag", "checked": True}),
        ("menu.new", {"kind": "separator", "id": "sep"}),
        ("menu.new", {"kind": "submenu", "id": "sub", "text": "More", "items": ["@0", "@1"]}),
        ("menu.new", {"id": "menu", "items": ["@3", "@2"]}),
        ("menu.items", {"rid": "@4"}), ("menu.get", {"rid": "@4", "id": "flag"}),
        ("menu.insert", {"rid": "@4", "item": ["@0"], "position": 1}),
        ("menu.remove_at", {"rid": "@4", "position": 0}),
        ("menu.set_text", {"rid": "@0", "text": "Copy all"}),
        ("menu.set_enabled", {"rid": "@0", "enabled": False}),
        ("menu.set_checked", {"rid": "@1", "checked": False}),
        ("menu.popup", {"rid": "@4", "x": 10.5, "y": -3}),
        ("menu.set_as_window_menu", {"rid": "@4", "label": "main"}),
        ("commit", None), ("menu.items", {"rid": "@4"})))
    objects_seeds.append(calls(("menu.create_default", None), ("menu.items", {"rid": "@0"}),
                               ("tray.new", {"menu": "@0", "show_menu_on_left_click": False}),
                               ("tray.set_menu", {"rid": "@-0", "menu": "@0"}),
                               ("tray.set_title", {"rid": "@-0", "title": "x" * 10}),
                               ("tray.set_tooltip", {"rid": "@-0", "tooltip": "y"}),
                               ("tray.set_visible", {"rid": "@-0", "visible": False}),
                               ("tray.get_by_id", {"id": "tray-1"}), ("tray.remove_by_id", {"id": "tray-1"})))
    objects_seeds.append(calls(("image.new", {"width": 2, "height": 1, "rgba": "AQIDBAUGBwg="}),
                               ("image.rgba", {"rid": "@0"}),
                               ("image.new", {"width": 1e300, "height": -0.0, "rgba": [1, 2, 3, 4]}),
                               ("menu.new", {"kind": "item", "text": "i", "icon": "@0"}),
                               ("menu.set_icon", {"rid": "@-0", "icon": 1.5})))
    # Near the bounds: many entries in one menu, many handles, long texts.
    objects_seeds.append("*300 menu.new\t{\"kind\":\"item\",\"text\":\"a\"}\n"
                         "menu.new\t{\"id\":\"m\"}\n*300 menu.append\t{\"rid\":@-0,\"item\":@*}")
    objects_seeds.append("*2100 menu.new\t{\"kind\":\"separator\"}\n*300 image.new\t"
                         "{\"width\":1,\"height\":1,\"rgba\":\"AAAAAA==\"}")
    objects_seeds.append("*300 menu.new\t{\"kind\":\"item\",\"text\":\"" + "t" * 4000 + "\"}")
    objects_seeds.append(calls(("tray.new", {"id": "i" * 4097}), ("tray.new", {"title": "t" * 4096}),
                               ("tray.set_tooltip", {"rid": "@0", "tooltip": "x" * 4097}),
                               ("tray.set_temp_dir_path", {"rid": "@0", "path": "/tmp"})))
    write(out, "page_objects", objects_seeds)


if __name__ == "__main__":
    main()
