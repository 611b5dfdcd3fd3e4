"""The Debian package built by cpack from the configured build dir: its files,
its control data, and systemd's own check of the units it installs."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD, EMULATOR, SOURCE, binary, scaled

UNITS = ["tavik-server.service", "tavik-log.service", "tavik-bridge.service"]


def run(*args, timeout=300, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    for tool in ("cpack", "dpkg-deb"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    config = BUILD / "CPackConfig.cmake"
    if not config.exists():
        pytest.fail(f"{config} missing: the build dir is not configured")
    for name in ("Tavik-Server", "Tavik-Log", "Tavik-Sim", "Tavik-Bridge"):
        binary(name)  # packaged as built, never rebuilt here
    out = tmp_path_factory.mktemp("package")
    r = run("cpack", "--config", str(config), "-G", "DEB", "-B", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, r.stdout
    root = out / "root"
    r = run("dpkg-deb", "-x", str(debs[0]), str(root))
    assert r.returncode == 0, r.stderr
    return debs[0], root


def test_contents(package):
    deb, _ = package
    r = run("dpkg-deb", "-c", str(deb))
    assert r.returncode == 0, r.stderr
    files = {line.split()[-1] for line in r.stdout.splitlines() if not line.endswith("/")}
    want = {"./usr/bin/Tavik-Server", "./usr/bin/Tavik-Log", "./usr/bin/Tavik-Sim", "./usr/bin/Tavik-Bridge",
            "./usr/lib/systemd/system/tavik-server.service", "./usr/lib/systemd/system/tavik-log.service",
            "./usr/lib/systemd/system/tavik-bridge.service", "./usr/share/doc/tavik/line-protocol.md",
            "./etc/tavik/Tavik-Server.yaml.example", "./etc/tavik/Tavik-Log.yaml.example",
            "./etc/tavik/Tavik-Bridge.yaml.example"}
    assert want <= files, sorted(files)
    # Nothing that would replace an operator's own configuration.
    assert not {"./etc/tavik/Tavik-Server.yaml", "./etc/tavik/Tavik-Log.yaml", "./etc/tavik/Tavik-Bridge.yaml"} & files


def test_control(package):
    deb, _ = package
    fields = {}
    for f in ("Package", "Maintainer", "Depends", "Architecture"):
        r = run("dpkg-deb", "-f", str(deb), f)
        assert r.returncode == 0, r.stderr
        fields[f] = r.stdout.strip()
    assert fields["Package"] == "tavik"
    assert fields["Maintainer"]
    assert "libc6" in fields["Depends"] and "libyaml-cpp" in fields["Depends"], fields["Depends"]
    # A cross build is packaged for its target; its Depends name the target's libraries too.
    arch = os.environ.get("TAVIK_TARGET_ARCH") or run("dpkg", "--print-architecture").stdout.strip()
    assert fields["Architecture"] == arch
    r = run("dpkg-deb", "-I", str(deb), "conffiles")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["/etc/tavik/Tavik-Server.yaml.example", "/etc/tavik/Tavik-Log.yaml.example",
                                "/etc/tavik/Tavik-Bridge.yaml.example"]


def test_installed_files(package):
    _, root = package
    for name in ("Tavik-Server", "Tavik-Log", "Tavik-Bridge"):
        shipped = (SOURCE / "config" / f"{name}.example.yaml").read_bytes()
        assert (root / "etc/tavik" / f"{name}.yaml.example").read_bytes() == shipped
    server = (root / "usr/lib/systemd/system/tavik-server.service").read_text()
    for line in ("ExecStart=/usr/bin/Tavik-Server --cfgpath=/etc/tavik", "WorkingDirectory=/etc/tavik",
                 "Restart=on-failure", "WantedBy=multi-user.target"):
        assert line + "\n" in server
    log = (root / "usr/lib/systemd/system/tavik-log.service").read_text()
    for line in ("ExecStart=/usr/bin/Tavik-Log --cfgpath=/etc/tavik --datapath=/var/lib/tavik",
                 "WorkingDirectory=/etc/tavik", "StateDirectory=tavik", "Restart=always"):
        assert line + "\n" in log
    bridge = (root / "usr/lib/systemd/system/tavik-bridge.service").read_text()
    for line in ("ExecStart=/usr/bin/Tavik-Bridge --cfgpath=/etc/tavik", "WorkingDirectory=/etc/tavik",
                 "ConditionPathExists=/etc/tavik/Tavik-Bridge.yaml", "SupplementaryGroups=dialout"):
        assert line + "\n" in bridge
    # The packaged program is the real one: it answers with its usage text.
    r = run(*EMULATOR, str(root / "usr/bin/Tavik-Server"), "--help", timeout=scaled(20))
    assert r.returncode == 2 and "Usage: Tavik-Server" in r.stderr


def test_units_pass_systemd_verify(package, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    _, root = package
    # verify wants the programs and the working directory to exist: point a
    # copy of each unit at the unpacked package.
    copies = []
    for unit in UNITS:
        text = (root / "usr/lib/systemd/system" / unit).read_text()
        text = text.replace("/usr/bin/", f"{root}/usr/bin/").replace("/etc/tavik", f"{root}/etc/tavik")
        copy = tmp_path / unit
        copy.write_text(text)
        copies.append(str(copy))
    assert verify(copies) == []

    # A fault in a unit is caught by the same check, so the pass above means something.
    bad = tmp_path / "broken.service"
    bad.write_text((tmp_path / UNITS[0]).read_text().replace("Restart=on-failure", "Restart=sometimes"))
    found = verify([str(bad)])
    assert len(found) == 1 and "restart" in found[0].lower(), found


def verify(units):
    """systemd-analyze verify's complaints about these unit files. A setting
    it cannot parse is only warned about, so the text counts, not the status."""
    r = run("systemd-analyze", "verify", "--man=no", *units, timeout=60)
    said = (r.stdout + r.stderr).splitlines()
    found = [l for l in said if any(pathlib.Path(u).name in l for u in units)]
    assert r.returncode == 0 or found, "\n".join(said)
    return found
