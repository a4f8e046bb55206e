"""The driver library is never taken from the current folder: that is where a
downloaded image lies, and a library planted beside it must not run."""

import shutil

from harness import EXIT_FAIL, assert_stdout, encode


def test_library_in_current_folder_is_not_loaded(updater, workdir, target):
    shutil.copy2(target.library, workdir / target.library.name)
    r = updater(library="none")
    assert_stdout(r, "load lib err", "init err→_→")
    assert r.status == EXIT_FAIL
    assert r.log == [], "the planted library ran"
    assert encode("api version") not in r.stdout
