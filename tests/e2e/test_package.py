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


@pytest.fixture(scope="module")
def debug_package(package):
    deb, _ = package
    found = list(deb.parent.glob("tavik-dbgsym_*.ddeb"))
    assert len(found) == 1, sorted(p.name for p in deb.parent.iterdir())
    return found[0]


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


PROGRAMS = ["Tavik-Server", "Tavik-Log", "Tavik-Sim", "Tavik-Bridge"]


def build_id(path):
    r = run("readelf", "-n", str(path))
    assert r.returncode == 0, r.stderr
    return next(l.split()[-1] for l in r.stdout.splitlines() if "Build ID:" in l)


def sections(path):
    r = run("readelf", "-S", "-W", str(path))
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_programs_are_stripped_and_their_debug_info_is_in_the_dbgsym_package(package, debug_package, tmp_path):
    deb, root = package
    r = run("dpkg-deb", "-x", str(debug_package), str(tmp_path))
    assert r.returncode == 0, r.stderr
    for name in PROGRAMS:
        program = root / "usr/bin" / name
        assert ".debug_info" not in sections(program) and ".symtab" not in sections(program), name
        # gdb finds the symbols by the program's build ID.
        bid = build_id(program)
        debug = tmp_path / "usr/lib/debug/.build-id" / bid[:2] / (bid[2:] + ".debug")
        assert debug.is_file(), f"{name}: no {debug}"
        assert ".debug_info" in sections(debug)
        assert build_id(debug) == bid
    r = run("dpkg-deb", "-f", str(debug_package), "Package", "Depends")
    assert r.stdout.split("\n")[:2] == ["Package: tavik-dbgsym", "Depends: tavik (= 1.0)"], r.stdout


def security_scores(root):
    """systemd-analyze's exposure of each unit: 0 (locked down) to 10."""
    scores = {}
    for unit in UNITS:
        r = run("systemd-analyze", "security", "--offline=true", "--no-pager",
                str(root / "usr/lib/systemd/system" / unit), timeout=60)
        said = r.stdout + r.stderr
        line = [l for l in said.splitlines() if "Overall exposure level" in l]
        assert line, said
        scores[unit] = float(line[0].split(":")[-1].split()[0])
    return scores


def test_units_run_sandboxed_as_their_own_user(package, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    _, root = package
    for unit in UNITS:
        text = (root / "usr/lib/systemd/system" / unit).read_text()
        assert "User=tavik\n" in text and "Group=tavik\n" in text, unit
    scores = security_scores(root)
    assert all(s <= 3.0 for s in scores.values()), scores

    # The score reads the unit: with the sandbox taken out it is what it was.
    bare = tmp_path / "usr/lib/systemd/system"
    bare.mkdir(parents=True)
    keep = ("[", "Description", "After", "Wants", "Condition", "Type", "WorkingDirectory", "ExecStart",
            "StandardInput", "Restart", "WantedBy", "#", "StateDirectory=")
    for unit in UNITS:
        text = (root / "usr/lib/systemd/system" / unit).read_text()
        (bare / unit).write_text("".join(l for l in text.splitlines(keepends=True) if l.startswith(keep) or not l.strip()))
    assert all(s > 8.0 for s in security_scores(tmp_path).values())


def scratch_root(path):
    """An empty system for dpkg: its database and the account files the
    maintainer scripts change."""
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/systemd/system"):
        (path / d).mkdir(parents=True)
    (path / "var/lib/dpkg/status").write_text("")
    (path / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (path / "etc/group").write_text("root:x:0:\ndialout:x:20:\n")
    (path / "etc/shadow").write_text("root:*:19000:0:99999:7:::\n")
    (path / "etc/gshadow").write_text("root:*::\ndialout:*::\n")
    return path


def tree(root):
    """Every path below root but dpkg's own database and the account files'
    backups."""
    return {str(p.relative_to(root)) for p in root.rglob("*")
            if not str(p.relative_to(root)).startswith("var/lib/dpkg") and not p.name.endswith("-")}


def dpkg(root, *args):
    # Without changing root the scripts run here, with DPKG_ROOT naming the
    # scratch root; the libraries the package depends on are not there.
    r = run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--force-architecture",
            "--log=/dev/null", *args, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def test_install_remove_and_purge_in_a_scratch_root(package, tmp_path):
    for tool in ("dpkg", "useradd", "systemctl"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    if os.geteuid() != 0:
        pytest.skip("dpkg installs as root only")
    deb, _ = package
    root = scratch_root(tmp_path / "root")
    before = tree(root)
    group = lambda: [l for l in (root / "etc/group").read_text().splitlines() if l.startswith("tavik:")]
    user = lambda: [l for l in (root / "etc/passwd").read_text().splitlines() if l.startswith("tavik:")]

    dpkg(root, "-i", str(deb))
    # Installed again (an upgrade): the user is made once.
    dpkg(root, "-i", str(deb))
    assert len(group()) == 1, group()
    gid = int(group()[0].split(":")[2])
    assert len(user()) == 1 and user()[0].split(":")[3] == str(gid), user()
    assert user()[0].endswith(":/var/lib/tavik:/usr/sbin/nologin"), user()
    conf = root / "etc/tavik"
    assert (conf.stat().st_uid, conf.stat().st_gid, conf.stat().st_mode & 0o777) == (0, gid, 0o750)

    # The operator's doing: the services enabled, a key, a configuration,
    # scan files in the state directory.
    r = run("systemctl", f"--root={root}", "enable", *UNITS)
    assert r.returncode == 0, r.stderr
    wants = root / "etc/systemd/system/multi-user.target.wants"
    assert sorted(p.name for p in wants.iterdir()) == sorted(UNITS)
    (conf / "ecprivatekey.pem").write_text("key\n")
    (conf / "Tavik-Server.yaml").write_text("server:\n  jwt: true\n")
    (root / "var/lib/tavik/log/270102").mkdir(parents=True)
    (root / "var/lib/tavik/log/270102/line1-01.csv").write_text("x\n")

    dpkg(root, "--remove", "tavik")
    assert not wants.exists() or not list(wants.iterdir()), list(wants.iterdir())
    assert not (root / "usr/bin/Tavik-Server").exists()
    # Removal keeps what purge is for.
    assert (conf / "ecprivatekey.pem").exists() and (root / "var/lib/tavik/log/270102/line1-01.csv").exists()
    assert len(user()) == 1

    dpkg(root, "--purge", "tavik")
    # The operator's own configuration stays; nothing else does.
    assert tree(root) - before == {"etc/tavik", "etc/tavik/Tavik-Server.yaml"}, sorted(tree(root) - before)
    assert before <= tree(root)
    assert user() == [] and group() == []
