"""Where the binding loads the libraries from: the copy inside the package
first (a wheel that carries them), else the system loader's name; on
Windows the package folder goes on the DLL search path (Python 3.8+ does
not search PATH), once."""
import os

import pytest

import scanlink


@pytest.fixture
def loader(monkeypatch, tmp_path):
    """load(windows, present...) -> (targets loaded, folders added)."""
    loaded, added = [], []

    def load(windows, *present):
        for name in present:
            (tmp_path / name).write_bytes(b"stand-in")
        monkeypatch.setattr(scanlink, "_WINDOWS", windows)
        monkeypatch.setattr(scanlink, "_HERE", str(tmp_path))
        monkeypatch.setattr(scanlink, "_Library", loaded.append)
        monkeypatch.setattr(scanlink, "_dll_directory", None)
        monkeypatch.setattr(os, "add_dll_directory", lambda d: added.append(d) or "cookie", raising=False)
        scanlink._load("wirelane")
        scanlink._load("ferrix")
        return loaded, added

    return load


@pytest.mark.parametrize(
    "windows, present, expected, dll_folder",
    [
        (False, (), ["libwirelane.so.1", "libferrix.so.1"], False),
        (False, ("libwirelane.so.1", "libferrix.so.1"), ["pkg:libwirelane.so.1", "pkg:libferrix.so.1"], False),
        (True, (), ["Wirelane.dll", "Ferrix.dll"], False),
        (True, ("Wirelane.dll", "Ferrix.dll"), ["pkg:Wirelane.dll", "pkg:Ferrix.dll"], True),
        (True, ("Ferrix.dll",), ["Wirelane.dll", "pkg:Ferrix.dll"], True),
    ],
)
def test_the_package_copy_comes_first(loader, tmp_path, windows, present, expected, dll_folder):
    loaded, added = loader(windows, *present)
    assert loaded == [os.path.join(str(tmp_path), e[4:]) if e.startswith("pkg:") else e for e in expected]
    assert added == ([str(tmp_path)] if dll_folder else [])


def test_a_library_that_cannot_load_is_named(monkeypatch, tmp_path):
    def refuse(target):
        raise OSError("wrong ELF class")

    monkeypatch.setattr(scanlink, "_WINDOWS", False)
    monkeypatch.setattr(scanlink, "_HERE", str(tmp_path))
    monkeypatch.setattr(scanlink, "_Library", refuse)
    with pytest.raises(ImportError, match="cannot load libferrix.so.1 .wrong ELF class"):
        scanlink._load("ferrix")
