"""The Windows release bundles as a user gets them.

Reads the zips that packaging/windows/make-bundles wrote into $UACFLASH_DIST.
The Wine runs take the simulated driver from the test builds
($UACFLASH_BUILD_WIN64, $UACFLASH_BUILD_WIN32) and the image maker from
$UACFLASH_BUILD_NATIVE.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile
import zlib
from pathlib import Path

import pefile
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402  (the Wine prefix and server of the e2e tests)

RUN_TIMEOUT = 120

ARCHES = {
    # arch: (test build variable, PE machine)
    "x64": ("UACFLASH_BUILD_WIN64", 0x8664),
    "x86": ("UACFLASH_BUILD_WIN32", 0x014C),
}
EXES = ("uacflash.exe", "uactool.exe")
DESCRIPTIONS = {
    "uacflash.exe": "USB audio device firmware updater",
    "uactool.exe": "USB audio device firmware tool",
}
COPYRIGHT = "Copyright (c) 2026 the uacflash developers"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}
RT_MANIFEST = 24


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"^project\(uacflash VERSION ([0-9.]+)", text, re.M).group(1)


VERSION = project_version()


def bundle_name(arch):
    return f"uacflash-{VERSION}-windows-{arch}"


@pytest.fixture(scope="session")
def dist():
    given = os.environ.get("UACFLASH_DIST")
    if not given:
        pytest.skip("UACFLASH_DIST is not set (the folder make-bundles wrote)")
    return Path(given).resolve()


@pytest.fixture(scope="session", params=sorted(ARCHES))
def arch(request):
    return request.param


@pytest.fixture(scope="session")
def unpacked(dist, arch, tmp_path_factory):
    """The bundle and its symbols unpacked into one folder, as the README
    says; returns the bundle's folder."""
    base = tmp_path_factory.mktemp(f"unpacked-{arch}")
    for suffix in ("", "-symbols"):
        with zipfile.ZipFile(dist / f"{bundle_name(arch)}{suffix}.zip") as z:
            z.extractall(base)
    return base / bundle_name(arch)


@pytest.fixture(scope="session")
def wine():
    env, prefix, made = harness.start_wine()
    yield dict(env, WINEDEBUG="-all")
    harness.stop_wine(env, prefix, made)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def build_folder(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set")
    return Path(value).resolve()


def run_wine(wine, exe, cwd, args=(), extra_env=None):
    env = dict(os.environ, **wine, **(extra_env or {}))
    env.pop("DISPLAY", None)
    proc = subprocess.Popen(["wine", str(exe), *args], cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"{exe.name}: no end within {RUN_TIMEOUT} s: {out[-400:]!r}")
    return proc.returncode, out, err


# ---- contents ---------------------------------------------------------------

def test_zips_hold_one_folder_with_the_files(dist, arch):
    folder = bundle_name(arch)
    cases = {"": ["LICENSE.txt", "README.txt", *EXES],
             "-symbols": [exe + ".debug" for exe in EXES]}
    for suffix, files in cases.items():
        with zipfile.ZipFile(dist / f"{folder}{suffix}.zip") as z:
            assert z.namelist() == sorted(f"{folder}/{name}" for name in files)


@pytest.mark.parametrize("name", ["README.txt", "LICENSE.txt"])
def test_text_files_have_crlf_line_ends(unpacked, name):
    data = (unpacked / name).read_bytes()
    assert data.endswith(b"\r\n")
    assert b"\n" not in data.replace(b"\r\n", b""), "a bare LF"
    assert b"\r" not in data.replace(b"\r\n", b""), "a bare CR"
    text = data.decode("utf-8-sig")
    if name == "LICENSE.txt":
        assert text.startswith("MIT License") and COPYRIGHT in text
    else:
        assert "@" not in text, "a placeholder was left"
        assert f"uacflash {VERSION}" in text
        for message in ("fw file not exist→_→", "program verify ok ^_^", "-2 (254)"):
            assert message in text


# ---- a whole update under Wine ----------------------------------------------

def test_bundle_updates_the_simulated_device(unpacked, arch, tmp_path, request):
    win_build = build_folder(ARCHES[arch][0])
    native = build_folder("UACFLASH_BUILD_NATIVE")
    wine = request.getfixturevalue("wine")
    run = tmp_path / "run"
    shutil.copytree(unpacked, run)
    for debug in run.glob("*.debug"):
        debug.unlink()
    shutil.copy2(win_build / "sim" / "tusbaudioapi.dll", run)
    subprocess.run([str(native / "tools" / "mkimage"), str(run / "firmware.img"), "--demo"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
    config = tmp_path / "device.conf"
    flash = tmp_path / "flash.bin"
    config.write_text(f"log={windows_path(tmp_path / 'requests.log')}\n"
                      f"flash_out={windows_path(flash)}\n", encoding="utf-8")

    status, out, err = run_wine(wine, run / "uacflash.exe", run,
                                extra_env={"UACFLASH_SIM_CONFIG": windows_path(config)})
    assert status == 0, (out[-600:], err[-600:])
    stdout = out.replace(b"\r\n", b"\n")
    assert b"\nprogram verify ok ^_^\n" in stdout
    assert stdout.endswith(harness.WINE_PROMPT)
    assert flash.exists()

    status, out, err = run_wine(wine, run / "uactool.exe", run, args=["--version"])
    assert status == 0, (out, err)
    assert VERSION.encode() in out


# ---- resources ----------------------------------------------------------------

@pytest.fixture(params=EXES)
def exe(request, unpacked):
    return unpacked / request.param


def string_table(pe):
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            return {k.decode(): v.decode() for k, v in info.StringTable[0].entries.items()}
    raise AssertionError("no StringFileInfo")


def test_version_resource(exe):
    pe = pefile.PE(data=exe.read_bytes())
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in VERSION.split(".")] + [0] * (4 - len(VERSION.split(".")))
    want = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == want
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == want
    strings = string_table(pe)
    assert {key: strings.get(key) for key in
            ("FileVersion", "ProductVersion", "ProductName", "OriginalFilename",
             "LegalCopyright", "FileDescription")} == {
        "FileVersion": VERSION, "ProductVersion": VERSION, "ProductName": "uacflash",
        "OriginalFilename": exe.name, "LegalCopyright": COPYRIGHT,
        "FileDescription": DESCRIPTIONS[exe.name]}


def manifest(pe):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_MANIFEST:
            found = [(entry.id, lang.data.struct) for entry in kind.directory.entries
                     for lang in entry.directory.entries]
            assert [ident for ident, _ in found] == [1], "one manifest, the process one"
            data = found[0][1]
            return pe.get_data(data.OffsetToData, data.Size)
    raise AssertionError("no manifest")


def test_manifest_asks_for_no_elevation_and_names_windows_7_to_11(exe):
    root = ElementTree.fromstring(manifest(pefile.PE(data=exe.read_bytes())))
    local = {element.tag.rpartition("}")[2]: element for element in root.iter()}
    level = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    assert level == [{"level": "asInvoker", "uiAccess": "false"}]
    ids = {e.attrib["Id"] for e in root.iter() if e.tag.endswith("}supportedOS")}
    assert ids == SUPPORTED_OS
    # Nothing that changes what the console shows.
    assert not {"activeCodePage", "windowsSettings", "dpiAware"} & set(local)


# ---- stripped, symbols beside them -----------------------------------------------

def section_names(pe):
    """Section names, long ones read from the COFF string table."""
    data = pe.__data__
    header = pe.FILE_HEADER
    strings = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    names = {}
    for section in pe.sections:
        name = section.Name.rstrip(b"\0")
        if name.startswith(b"/"):
            start = strings + int(name[1:])
            name = data[start:data.find(b"\0", start)]
        names[name.decode()] = section
    return names


def test_exe_is_stripped_and_links_its_symbol_file(exe, arch):
    pe = pefile.PE(data=exe.read_bytes())
    assert pe.FILE_HEADER.Machine == ARCHES[arch][1]
    assert pe.FILE_HEADER.NumberOfSymbols == 0
    names = section_names(pe)
    assert not [n for n in names if n.startswith(".debug")]

    link = names[".gnu_debuglink"].get_data()
    file_name = link[:link.index(b"\0")].decode()
    crc_at = (len(file_name) + 1 + 3) // 4 * 4
    crc = int.from_bytes(link[crc_at:crc_at + 4], "little")
    assert file_name == exe.name + ".debug"
    debug = exe.parent / file_name
    assert crc == zlib.crc32(debug.read_bytes())
    debug_pe = pefile.PE(data=debug.read_bytes())
    assert debug_pe.FILE_HEADER.NumberOfSymbols > 0
    assert ".debug_info" in section_names(debug_pe)


# ---- signing --------------------------------------------------------------------

def make_certificate(folder, password):
    """A throw-away self-signed code-signing certificate as PKCS#12."""
    key, cert, p12 = folder / "key.pem", folder / "cert.pem", folder / "cert.p12"
    password_file = folder / "password"
    password_file.touch(mode=0o600)
    password_file.write_text(password + "\n", encoding="ascii")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=uacflash test signer", "-keyout", str(key), "-out", str(cert),
                    "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cert),
                    "-out", str(p12), "-passout", f"file:{password_file}"],
                   check=True, capture_output=True, timeout=60)
    key.unlink()
    return cert, p12, password_file


@pytest.mark.parametrize("case", ["right password", "wrong password"])
def test_signing_verifies_and_never_shows_the_password(unpacked, tmp_path, case):
    for tool in ("openssl", "osslsigncode"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    password = "pw-" + os.urandom(9).hex()
    cert, p12, password_file = make_certificate(tmp_path, password)
    if case == "wrong password":
        password = "pw-" + os.urandom(9).hex()
        password_file.write_text(password + "\n", encoding="ascii")
    exe = tmp_path / "uacflash.exe"
    shutil.copy2(unpacked / "uacflash.exe", exe)
    unsigned = exe.read_bytes()

    env = dict(os.environ, UACFLASH_SIGN_PKCS12=str(p12),
               UACFLASH_SIGN_PASSWORD_FILE=str(password_file))
    env.pop("UACFLASH_SIGN_TIMESTAMP_URL", None)
    signed = subprocess.run([str(ROOT / "packaging" / "windows" / "sign-exe"), str(exe)],
                            env=env, capture_output=True, timeout=120)
    output = signed.stdout + signed.stderr
    assert password.encode() not in output

    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(exe)],
                            capture_output=True, timeout=120)
    if case == "right password":
        assert signed.returncode == 0, output
        assert verify.returncode == 0, verify.stdout + verify.stderr
        # The resources survive the signature.
        assert string_table(pefile.PE(data=exe.read_bytes()))["ProductName"] == "uacflash"
    else:
        assert signed.returncode != 0
        assert verify.returncode != 0
        assert exe.read_bytes() == unsigned
