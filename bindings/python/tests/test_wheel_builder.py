"""The standard-library wheel builder (backend/scanlink_wheel.py): its
wheels' layout, tags and RECORD, and its refusal of libraries built for
another platform. (Installing the wheels: bindings/python/test-wheels.sh.)"""
import os
import sys
import tarfile
import zipfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "backend"))
import scanlink_wheel  # noqa: E402
import wheel_check  # noqa: E402


def elf(machine):
    head = bytearray(64)
    head[0:4], head[4], head[5] = b"\x7fELF", 2, 1
    head[18:20] = machine.to_bytes(2, "little")
    return bytes(head)


def pe(machine):
    image = bytearray(256)
    image[0:2] = b"MZ"
    image[60:64] = (128).to_bytes(4, "little")
    image[128:132] = b"PE\0\0"
    image[132:134] = machine.to_bytes(2, "little")
    return bytes(image)


LIBRARIES = {
    "linux_x86_64": ("libwirelane.so.1", "libferrix.so.1"),
    "win_amd64": ("Wirelane.dll", "Ferrix.dll"),
    "win32": ("Wirelane.dll", "Ferrix.dll"),
}


def folder_with(tmp_path, platform, data):
    folder = tmp_path / "libs"
    folder.mkdir()
    for name in LIBRARIES[platform]:
        (folder / name).write_bytes(data)
    return str(folder)


@pytest.mark.parametrize(
    "platform, data, refused",
    [
        ("linux_x86_64", elf(62), None),
        ("linux_x86_64", elf(3), "not built for linux_x86_64"),  # i386
        ("linux_x86_64", pe(0x8664), "not built for linux_x86_64"),
        ("win_amd64", pe(0x8664), None),
        ("win_amd64", pe(0x014C), "not built for win_amd64"),
        ("win32", pe(0x014C), None),
        ("win32", pe(0x8664), "not built for win32"),
        ("win32", b"MZ" + bytes(100), "not built for win32"),  # no PE header
    ],
)
def test_libraries_must_be_built_for_the_wheel_platform(tmp_path, platform, data, refused):
    libraries = folder_with(tmp_path, platform, data)
    if refused:
        with pytest.raises(scanlink_wheel.WheelError, match=refused):
            scanlink_wheel.build(str(tmp_path / "dist"), libraries, platform)
        assert not (tmp_path / "dist").exists() or not os.listdir(str(tmp_path / "dist"))
    else:
        name = scanlink_wheel.build(str(tmp_path / "dist"), libraries, platform)
        wheel_check.contents(str(tmp_path / "dist" / name), platform)


def test_a_missing_library_is_named(tmp_path):
    folder = tmp_path / "libs"
    folder.mkdir()
    (folder / "Wirelane.dll").write_bytes(pe(0x8664))
    with pytest.raises(scanlink_wheel.WheelError, match="Ferrix.dll is missing"):
        scanlink_wheel.build(str(tmp_path / "dist"), str(folder), "win_amd64")


def test_the_pure_wheel_and_the_source_archive(tmp_path):
    name = scanlink_wheel.build_wheel(str(tmp_path))
    assert name == "scanlink-1.0.0-py3-none-any.whl"
    wheel_check.contents(str(tmp_path / name), "any")
    with zipfile.ZipFile(str(tmp_path / name)) as wheel:
        package = wheel.read("scanlink/__init__.py")
        metadata = wheel.read("scanlink-1.0.0.dist-info/METADATA").decode()
    with open(os.path.join(scanlink_wheel.PROJECT, "scanlink", "__init__.py"), "rb") as f:
        assert package == f.read()
    assert "# scanlink for Python" in metadata  # the README as the description
    source = scanlink_wheel.build_sdist(str(tmp_path))
    with tarfile.open(str(tmp_path / source)) as archive:
        names = set(archive.getnames())
    assert {"scanlink-1.0.0/PKG-INFO", "scanlink-1.0.0/pyproject.toml", "scanlink-1.0.0/scanlink/__init__.py",
            "scanlink-1.0.0/backend/scanlink_wheel.py"} <= names
