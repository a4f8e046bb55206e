#!/usr/bin/env python3
"""Writes the image seeds and the verdicts uactool gives them into a folder.

    seed_verdicts.py NATIVE_BUILD CORPUS OUT

Each fuzz_image seed is a key length byte, the device's product key, its
32-byte time stamp and the image. The simulated device is set up with that
key and time stamp, `uactool check` runs on the image, and its verdict is
written to OUT/verdicts beside the seed, for the plugin's self-test to compare
with its own. The demo image is added as a seed the device would take.
"""

import json
import os
import pathlib
import subprocess
import sys

DEMO_PRODUCT = b"USB Audio Demo"
DEMO_STAMP = b"Dec 18 2026 10:00:00".ljust(32, b"\0")


def verdict(native, out, name, key, stamp, image):
    img = out / f"{name}.img"
    img.write_bytes(image)
    cfg = out / f"{name}.cfg"
    cfg.write_text(f"product_hex={(key + bytes(1)).hex()}\ntime_stamp_hex={stamp.hex()}\n")
    env = dict(os.environ, LD_LIBRARY_PATH=str(native / "sim"), UACFLASH_SIM_CONFIG=str(cfg))
    run = subprocess.run([str(native / "uactool"), "check", str(img), "--device", "0", "--json"],
                         env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    device = json.loads(run.stdout)["devices"][0]
    result, error = device["result"], device.get("error", "")
    if result in ("ready", "current"):
        return result
    for text, name in (("fw didn't match product", "foreign"), ("find code end err", "no_code_end"),
                       ("find code err", "no_code"), ("inside its code region", "short")):
        if error.startswith(text) or text in error:
            return name
    sys.exit(f"{name}: no verdict for {device}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    native, corpus, out = (pathlib.Path(a) for a in sys.argv[1:])
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    seeds = {p.name: p.read_bytes() for p in sorted(corpus.iterdir())}
    demo = out / "demo-image"
    subprocess.run([str(native / "tools" / "mkimage"), str(demo), "--demo"], check=True)
    seeds["demo"] = bytes([len(DEMO_PRODUCT)]) + DEMO_PRODUCT + DEMO_STAMP + demo.read_bytes()
    for name, data in seeds.items():
        keylen = data[0] % 65
        key, stamp = data[1:1 + keylen], data[1 + keylen:1 + keylen + 32]
        (out / name).write_bytes(data)
        lines.append(f"{name} {verdict(native, out, name, key, stamp, data[1 + keylen + 32:])}")
    (out / "verdicts").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
