#!/usr/bin/env bash
# Replays the recorded install (fwupd/plugin/tests/uacflash-demo-emulation.zip)
# through fwupdtool, with the demo cabinet made afresh: every request and every
# byte the plugin writes must be the recording's. A cabinet with one byte of
# another image must fail the replay.
#
#   tests/fwupd/replay.sh FWUPD_PREFIX NATIVE_BUILD
#
# The recording comes from the VM scenario fwupd_daemon (tests/vm): its
# build/vm/fwupd_daemon/emulation.zip, made with fwupdmgr emulation-tag, a
# replug, install and emulation-save. Copy it over the committed one when the
# plugin's requests change on purpose.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$1
native=$2
emulation=$root/fwupd/plugin/tests/uacflash-demo-emulation.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cab() { # name, time stamp
  "$native/tools/mkimage" "$work/$1.img" --demo --time-stamp "$2"
  "$root/scripts/cabinet" "$work/$1.img" "$work/$1.cab" --device-id fffe:5a01 --product "USB Audio Demo" \
    --id org.uacflash.demo.firmware --name "USB Audio Demo" --developer "The uacflash developers" \
    --homepage https://example.org/uacflash --release-notes "The demo image $1." >/dev/null
}
cab demo "Dec 19 2026 09:30:00"
cab other "Dec 19 2026 09:30:01"

if ! "$prefix/bin/fwupdtool" emulation-load "$emulation" "$work/demo.cab" >"$work/replay.log" 2>&1; then
  tail -n 5 "$work/replay.log" >&2
  echo "replay: the recorded install did not replay" >&2
  exit 1
fi
if "$prefix/bin/fwupdtool" emulation-load "$emulation" "$work/other.cab" >"$work/other.log" 2>&1; then
  echo "replay: an image that differs in one byte replayed as the recording" >&2
  exit 1
fi
grep -q "no event with ID" "$work/other.log"
echo "replay: the recorded install replays; a changed image does not"
