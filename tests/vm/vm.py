"""A virtual machine with a stock Debian kernel, for the Linux path on the
real USB stack: the kernel, a tiny initramfs, and one VM per scenario.

The guest mounts this machine's root read-only over virtio-9p under a tmpfs
overlay, switches into it and runs guest.py with the scenario's name; the
scenario writes what it found into a folder shared read-write, then powers
the guest off. Nothing is installed on this machine but the packages; the
kernel package is unpacked into the cache folder, never into /boot.
"""

import gzip
import io
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

# Modules the guest loads, with what they need, in this order.
WANTED_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay", "vhci_hcd", "snd_usb_audio"]
BOOT_TIMEOUT = 300


class VmError(Exception):
    """The VM cannot be made or run: a reason, never a skip."""


def run(*argv, **kwargs):
    kwargs.setdefault("check", True)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    return subprocess.run(argv, **kwargs)


# ---- the kernel ----------------------------------------------------------------

def kernel_package():
    """The image package that linux-image-amd64 depends on now."""
    r = run("apt-cache", "depends", "linux-image-amd64", text=True)
    for line in r.stdout.splitlines():
        m = re.match(r"\s*Depends:\s*(linux-image-\S+)", line)
        if m:
            return m.group(1)
    raise VmError(f"apt-cache names no kernel image for linux-image-amd64: {r.stdout!r}")


def unpack_kernel(cache):
    """(bzImage, modules folder), from the package unpacked into cache."""
    root = cache / "kernel"
    done = root / ".unpacked"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        package = kernel_package()
        debs = cache / "debs"
        debs.mkdir(exist_ok=True)
        try:
            run("apt-get", "download", package, cwd=debs)
        except subprocess.CalledProcessError as e:
            raise VmError(f"cannot download {package}: {e.stderr.decode(errors='replace')[-400:]}")
        deb = sorted(debs.glob(f"{package}_*.deb"))[-1]
        run("dpkg-deb", "-x", str(deb), str(root))
        done.write_text(package + "\n")
    images = sorted((root / "boot").glob("vmlinuz-*"))
    modules = sorted((root / "lib" / "modules").iterdir())
    if not images or not modules:
        raise VmError(f"the kernel package in {root} has no vmlinuz or no modules")
    return images[-1], modules[-1]


def module_files(modules):
    """Every module file by its name (dashes as underscores)."""
    found = {}
    for path in modules.rglob("*.ko*"):
        found[path.name.split(".ko")[0].replace("-", "_")] = path
    return found


def module_order(modules, wanted):
    """The wanted modules and what they depend on (from each module's own
    modinfo), each after its dependencies."""
    files = module_files(modules)
    order = []

    def depends(name):
        data = files[name].read_bytes()
        m = re.search(rb"\0depends=([^\0]*)\0", data)
        return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []

    def visit(name):
        if name in order:
            return
        if name not in files:
            raise VmError(f"the kernel has no module {name}")
        for d in depends(name):
            visit(d)
        order.append(name)

    for name in wanted:
        visit(name)
    return [(name, files[name]) for name in order]


# ---- the initramfs -------------------------------------------------------------

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /ro /rw /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod /modules/$m.ko || echo "init: cannot load $m"; done
arg() { sed -n "s/.*uacflash\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /ro || poweroff -f
mount -t tmpfs -o size=64m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/ro,upperdir=/rw/upper,workdir=/rw/work /newroot || poweroff -f
out=$(arg out)
guest=$(arg guest)
scenario=$(arg scenario)
mkdir -p /newroot$out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /newroot$out || poweroff -f
for d in proc sys dev; do mkdir -p /newroot/$d; mount --move /$d /newroot/$d; done
exec switch_root /newroot /usr/bin/python3 $guest $scenario $out
"""


def cpio_newc(entries):
    """A newc cpio archive of (name, mode, data) entries."""
    out = io.BytesIO()

    def add(name, mode, data, ino):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08X}" for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        out.write(header.encode() + name_bytes)
        out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        out.write(data)
        out.write(b"\0" * (-len(data) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        add(name, mode, data, ino)
    add("TRAILER!!!", 0, b"", 0)
    return out.getvalue()


def make_initramfs(cache, modules):
    busybox = Path("/bin/busybox")
    if not busybox.exists():
        raise VmError("busybox-static is not installed (/bin/busybox)")
    order = module_order(modules, WANTED_MODULES)
    entries = [("bin", 0o40755, b""), ("modules", 0o40755, b""),
               ("bin/busybox", 0o100755, busybox.read_bytes()),
               ("init", 0o100755, INIT.encode()),
               ("modules/order", 0o100644, "\n".join(name for name, _ in order).encode() + b"\n")]
    for name, path in order:
        data = path.read_bytes()
        if path.name.endswith(".xz") or path.name.endswith(".zst"):
            raise VmError(f"compressed module {path.name}: busybox insmod takes only plain ones")
        entries.append((f"modules/{name}.ko", 0o100644, data))
    image = cache / "initrd.cpio.gz"
    image.write_bytes(gzip.compress(cpio_newc(entries), compresslevel=1))
    return image


def prepare(cache):
    """Kernel and initramfs, made once per cache folder."""
    cache.mkdir(parents=True, exist_ok=True)
    if shutil.which("qemu-system-x86_64") is None:
        raise VmError("qemu-system-x86_64 is not installed (Debian: qemu-system-x86)")
    kernel, modules = unpack_kernel(cache)
    initrd = cache / "initrd.cpio.gz"
    if not initrd.exists() or initrd.stat().st_mtime < Path(__file__).stat().st_mtime:
        initrd = make_initramfs(cache, modules)
    return kernel, initrd


# ---- one VM ----------------------------------------------------------------------

def boot(kernel, initrd, guest, scenario, out, timeout=BOOT_TIMEOUT):
    """Runs scenario in a VM of its own; its console transcript. out is the
    folder the scenario writes into."""
    out.mkdir(parents=True, exist_ok=True)
    accel = "kvm" if os.environ.get("UACFLASH_VM_KVM") == "1" else "tcg,thread=multi"
    console = out / "console.txt"
    argv = ["qemu-system-x86_64", "-accel", accel, "-m", "256", "-smp", "2", "-nographic", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", f"console=ttyS0 panic=-1 quiet loglevel=4 uacflash.scenario={scenario} "
                       f"uacflash.out={out} uacflash.guest={guest}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={out},mount_tag=out,security_model=none",
            "-serial", f"file:{console}", "-monitor", "none", "-display", "none", "-nodefaults"]
    started = time.monotonic()
    try:
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise VmError(f"{scenario}: the VM did not power off within {timeout} s; console: "
                      f"{console.read_text(errors='replace')[-1500:] if console.exists() else ''}")
    return time.monotonic() - started
