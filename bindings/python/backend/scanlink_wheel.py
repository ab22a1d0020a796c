"""Builds scanlink's wheels with the standard library alone (zipfile,
hashlib): no setuptools and no `wheel` package, so it works offline in any
Python 3.8+.

As the project's build backend (pyproject.toml), `pip install
bindings/python` makes a pure wheel (py3-none-any) that loads the
libraries the system has. From the command line, or with pip's
`--config-settings libraries=DIR platform=TAG`, it makes a wheel that
carries Wirelane and Ferrix inside the package:

    python3 scanlink_wheel.py --libraries build/release/bin --platform linux_x86_64 -o dist
    python3 scanlink_wheel.py --libraries build/windows-x64/bin --platform win_amd64 -o dist
    python3 scanlink_wheel.py --libraries build/windows-x86/bin --platform win32 -o dist

linux_x86_64 takes libwirelane.so.1 and libferrix.so.1, win32 and win_amd64
Wirelane.dll and Ferrix.dll; each file must be built for the platform.
"""
import argparse
import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "scanlink"

# platform tag: (library files, machine check)
PLATFORMS = {
    "linux_x86_64": (("libwirelane.so.1", "libferrix.so.1"), ("elf", 62)),  # EM_X86_64
    "win_amd64": (("Wirelane.dll", "Ferrix.dll"), ("pe", 0x8664)),
    "win32": (("Wirelane.dll", "Ferrix.dll"), ("pe", 0x014C)),
}


class WheelError(Exception):
    pass


# ---- Metadata ---------------------------------------------------------------


def project_metadata(root=PROJECT):
    """The [project] table's plain strings of pyproject.toml (name, version,
    description, requires-python, readme) and its license text."""
    with open(os.path.join(root, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if not section:
        raise WheelError("pyproject.toml has no [project] table")
    fields = dict(re.findall(r'^([A-Za-z-]+)\s*=\s*"([^"]*)"\s*$', section.group(1), re.M))
    license_text = re.search(r'^license\s*=\s*\{\s*text\s*=\s*"([^"]*)"\s*\}', section.group(1), re.M)
    for key in ("name", "version", "description", "requires-python", "readme"):
        if key not in fields:
            raise WheelError("pyproject.toml: [project] lacks %s" % key)
    fields["license"] = license_text.group(1) if license_text else ""
    return fields


def metadata_text(meta, root=PROJECT):
    with open(os.path.join(root, meta["readme"]), encoding="utf-8") as f:
        readme = f.read()
    lines = [
        "Metadata-Version: 2.1",
        "Name: %s" % meta["name"],
        "Version: %s" % meta["version"],
        "Summary: %s" % meta["description"],
        "Requires-Python: %s" % meta["requires-python"],
    ]
    if meta["license"]:
        lines.append("License: %s" % meta["license"])
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


# ---- Libraries --------------------------------------------------------------


def machine_of(data):
    """("elf", e_machine) or ("pe", Machine) of a library's bytes, or None."""
    if data[:4] == b"\x7fELF" and len(data) >= 20:
        order = "little" if data[5] == 1 else "big"
        return ("elf", int.from_bytes(data[18:20], order))
    if data[:2] == b"MZ" and len(data) >= 64:
        pe = int.from_bytes(data[60:64], "little")
        if data[pe:pe + 4] == b"PE\0\0":
            return ("pe", int.from_bytes(data[pe + 4:pe + 6], "little"))
    return None


def library_files(directory, platform):
    """[(name in the package, bytes)] of the platform's libraries in
    directory, each checked to be built for that platform."""
    if platform not in PLATFORMS:
        raise WheelError("unknown platform %r (one of %s)" % (platform, ", ".join(sorted(PLATFORMS))))
    names, machine = PLATFORMS[platform]
    found = []
    for name in names:
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            raise WheelError("%s is missing in %s" % (name, directory))
        with open(path, "rb") as f:
            data = f.read()  # a soname link gives its target's bytes
        if machine_of(data) != machine:
            raise WheelError("%s is not built for %s (%s)" % (path, platform, machine_of(data)))
        found.append((name, data))
    return found


# ---- The wheel --------------------------------------------------------------


def _record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _epoch():
    # Reproducible: SOURCE_DATE_EPOCH when set (zip cannot hold dates before 1980).
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)


def _date():
    return time.gmtime(_epoch())[:6]


def package_sources(root=PROJECT):
    """[(path in the wheel, bytes)] of the package's Python files."""
    folder = os.path.join(root, PACKAGE)
    files = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            with open(os.path.join(folder, name), "rb") as f:
                files.append(("%s/%s" % (PACKAGE, name), f.read()))
    if not files:
        raise WheelError("no Python files in %s" % folder)
    return files


def build(out_dir, libraries=None, platform=None, root=PROJECT):
    """Writes the wheel into out_dir and returns its file name: pure
    (py3-none-any) without libraries, else py3-none-<platform> with the
    libraries of that directory inside the package."""
    meta = project_metadata(root)
    files = package_sources(root)
    if libraries is not None or platform is not None:
        if libraries is None or platform is None:
            raise WheelError("a wheel with libraries needs both the libraries' folder and the platform")
        files += [("%s/%s" % (PACKAGE, name), data) for name, data in library_files(libraries, platform)]
        tag = "py3-none-" + platform
    else:
        tag = "py3-none-any"
    name, version = meta["name"], meta["version"]
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel_text = "Wheel-Version: 1.0\nGenerator: scanlink_wheel\nRoot-Is-Purelib: %s\nTag: %s\n" % (
        "true" if tag.endswith("-any") else "false", tag)
    files += [
        ("%s/METADATA" % dist_info, metadata_text(meta, root).encode("utf-8")),
        ("%s/WHEEL" % dist_info, wheel_text.encode("utf-8")),
    ]
    record = "".join("%s,%s,%d\n" % (path, _record_hash(data), len(data)) for path, data in files)
    record += "%s/RECORD,,\n" % dist_info
    files.append(("%s/RECORD" % dist_info, record.encode("utf-8")))

    file_name = "%s-%s-%s.whl" % (name, version, tag)
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, file_name)
    partial = target + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, _date())
            executable = path.endswith((".so.1", ".dll"))
            info.external_attr = ((0o755 if executable else 0o644) | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    os.replace(partial, target)
    return file_name


def build_source(out_dir, root=PROJECT):
    """Writes the source archive (name-version.tar.gz) and returns its name."""
    meta = project_metadata(root)
    base = "%s-%s" % (meta["name"], meta["version"])
    members = [("pyproject.toml", None), (meta["readme"], None)]
    members += [(path, data) for path, data in package_sources(root)]
    members += [("backend/scanlink_wheel.py", None)]
    pkg_info = metadata_text(meta, root).encode("utf-8")
    os.makedirs(out_dir, exist_ok=True)
    file_name = base + ".tar.gz"
    target = os.path.join(out_dir, file_name)
    with tarfile.open(target + ".part", "w:gz", format=tarfile.PAX_FORMAT) as archive:
        def add(path, data):
            info = tarfile.TarInfo("%s/%s" % (base, path))
            info.size, info.mode, info.mtime = len(data), 0o644, _epoch()
            archive.addfile(info, io.BytesIO(data))
        add("PKG-INFO", pkg_info)
        for path, data in members:
            if data is None:
                with open(os.path.join(root, path), "rb") as f:
                    data = f.read()
            add(path, data)
    os.replace(target + ".part", target)
    return file_name


# ---- PEP 517 hooks ------------------------------------------------------------


def _settings(config_settings):
    settings = config_settings or {}
    return settings.get("libraries"), settings.get("platform")


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    libraries, platform = _settings(config_settings)
    return build(wheel_directory, libraries, platform)


def build_sdist(sdist_directory, config_settings=None):
    return build_source(sdist_directory)


# ---- Command line -------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description="Builds a scanlink wheel (standard library only).")
    parser.add_argument("--libraries", help="folder holding the built libraries to carry")
    parser.add_argument("--platform", choices=sorted(PLATFORMS), help="the libraries' platform tag")
    parser.add_argument("-o", "--out", default="dist", help="output folder (default: dist)")
    args = parser.parse_args(argv)
    try:
        name = build(args.out, args.libraries, args.platform)
    except (WheelError, OSError) as e:
        print("scanlink_wheel: %s" % e, file=sys.stderr)
        return 1
    print(os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
