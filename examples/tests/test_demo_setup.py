"""scripts/demo and scripts/fit skip their set-up when nothing changed: the
package check while Debian's package list and install-deps are older than
the last run, the configure while the build files exist."""
import os
import subprocess

import pytest

from population_example import REPO


def _steps(tmp_path, call):
    """Runs `call` with the drivers' steps sourced in a copy of the scripts
    whose install-deps only counts its runs; returns that count."""
    (tmp_path / "scripts").mkdir(exist_ok=True)
    stub = tmp_path / "scripts" / "install-deps"
    if not stub.exists():
        stub.write_text("#!/bin/sh\necho run >> runs.txt\n")
        stub.chmod(0o755)
    subprocess.run(["/bin/bash", "-c", f"set -euo pipefail; source {REPO}/scripts/driver-steps.sh;"
                    f" build=build/here; deps_stamp=$build/.install-deps.done; {call}"],
                   cwd=tmp_path, check=True)
    runs = tmp_path / "runs.txt"
    return len(runs.read_text().splitlines()) if runs.exists() else 0


def test_install_deps_runs_again_only_when_something_changed(tmp_path):
    assert _steps(tmp_path, "install_deps_if_changed") == 1
    assert _steps(tmp_path, "install_deps_if_changed") == 1     # nothing changed
    stamp = tmp_path / "build" / "here" / ".install-deps.done"
    older = stamp.stat().st_mtime - 10
    os.utime(stamp, (older, older))                             # the script is newer
    assert _steps(tmp_path, "install_deps_if_changed") == 2
    assert _steps(tmp_path, "install_deps_if_changed") == 2


@pytest.mark.skipif(not os.path.exists("/var/lib/dpkg/status"), reason="not a Debian system")
def test_a_package_list_newer_than_the_stamp_reruns_install_deps(tmp_path):
    assert _steps(tmp_path, "install_deps_if_changed") == 1
    stamp = tmp_path / "build" / "here" / ".install-deps.done"
    before = os.stat("/var/lib/dpkg/status").st_mtime - 1
    os.utime(stamp, (before, before))
    os.utime(tmp_path / "scripts" / "install-deps", (before - 1, before - 1))
    assert _steps(tmp_path, "install_deps_if_changed") == 2


def test_a_current_build_is_seen_as_current_and_a_missing_one_is_not(tmp_path):
    # The release build of this checkout, when it is there and current.
    current = subprocess.run(["/bin/bash", "-c", f"source {REPO}/scripts/driver-steps.sh; "
                              "build_is_current"], cwd=REPO).returncode == 0
    if current:
        r = subprocess.run(["ninja", "-C", str(REPO / "build" / "release"), "-n",
                            "cost_terms", "lr91_population"], capture_output=True, text=True)
        assert "no work to do" in r.stdout
    missing = subprocess.run(["/bin/bash", "-c", f"source {REPO}/scripts/driver-steps.sh; "
                              "build=nowhere; build_is_current"], cwd=tmp_path)
    assert missing.returncode != 0
