"""Anyone can rebuild the published bytes: the x64 bundle, its symbols and
the demo cabinet, made again from the same commit in another folder, at
another time, with another umask and time zone, are byte for byte the
release's ($UACFLASH_DIST). On a difference, diffoscope's report where it is
installed, else the first differing byte."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def dist():
    path = os.environ.get("UACFLASH_DIST")
    if not path or not Path(path).is_dir():
        pytest.skip("UACFLASH_DIST names no release folder")
    return Path(path)


def explain(ours, theirs):
    if shutil.which("diffoscope"):
        report = subprocess.run(["diffoscope", "--text", "-", str(ours), str(theirs)], capture_output=True,
                                text=True, check=False)
        return report.stdout[-6000:]
    return subprocess.run(["cmp", str(ours), str(theirs)], capture_output=True, text=True, check=False).stdout


def test_a_rebuild_elsewhere_gives_the_same_bytes(tmp_path):
    published = dist()
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True, check=False)
    if dirty.returncode != 0 or dirty.stdout.strip():
        pytest.skip("the release was built from a tree with changes no commit holds")
    source = tmp_path / "elsewhere" / "uacflash"
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(source)], check=True)
    again = tmp_path / "again"
    env = dict(os.environ, TZ="Asia/Shanghai", UACFLASH_BUILD_ROOT=str(tmp_path / "build"),
               UACFLASH_BUNDLES="x64")
    env.pop("SOURCE_DATE_EPOCH", None)
    subprocess.run(["bash", "-c", 'umask 077 && exec "$0" "$1"', str(source / "packaging" / "windows" / "make-bundles"),
                    str(again)], env=env, check=True, stdout=subprocess.DEVNULL)
    version = next(published.glob("uacflash-*-windows-x64.zip")).name.split("-")[1]
    demo = tmp_path / "uacflash-demo.img"
    subprocess.run([str(Path(os.environ["UACFLASH_BUILD_NATIVE"]) / "tools" / "mkimage"), str(demo), "--demo",
                    "--time-stamp", "Dec 19 2026 09:30:00"], check=True, stdout=subprocess.DEVNULL)
    cabinet = f"uacflash-{version}-demo-firmware.cab"
    # As scripts/release makes it.
    subprocess.run([str(source / "scripts" / "cabinet"), str(demo), str(again / cabinet), "--device-id", "fffe:5a01",
                    "--product", "USB Audio Demo", "--name", "USB Audio Demo", "--id", "org.uacflash.demo.firmware",
                    "--developer", "The uacflash developers", "--homepage", "https://example.org/uacflash",
                    "--summary", "Demo firmware for the simulated USB audio device", "--release-notes",
                    "The demo image of the uacflash project, for the simulated device fffe:5a01."],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    names = [f"uacflash-{version}-windows-x64.zip", f"uacflash-{version}-windows-x64-symbols.zip", cabinet]
    differ = [n for n in names if (published / n).read_bytes() != (again / n).read_bytes()]
    assert not differ, "\n".join(f"{n} differs:\n{explain(published / n, again / n)}" for n in differ)
