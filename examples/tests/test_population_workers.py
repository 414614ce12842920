"""Workers started by hand that cannot run the driver's tasks: one line, before any work."""
import json
import os
import subprocess
import sys
import time

from population_example import REPO, driver_command, simulator  # noqa: F401 (fixture)


def test_workers_without_the_driver_modules_are_named_before_simulating(simulator, tmp_path):
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
                                 **quiet)
    worker = None
    try:
        deadline = time.monotonic() + 30
        while not scheduler_file.exists():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.2)  # written whole
        address = json.loads(scheduler_file.read_text())["address"]
        # The package is importable there, the driver's modules are not.
        env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   address, "--nthreads", "1", "--no-dashboard"],
                                  env=env, cwd=tmp_path, **quiet)
        out = tmp_path / "out"
        started = time.monotonic()
        r = subprocess.run(driver_command("--sets", "20", "--scheduler", address,
                                          "--out", str(out)),
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 1, r.stderr
        last = r.stderr.strip().splitlines()[-1]
        assert "a worker cannot import the driver" in last and "PYTHONPATH=" in last, r.stderr
        assert time.monotonic() - started < 60
        assert not out.exists()
    finally:
        for proc in (worker, scheduler):
            if proc is not None:
                proc.kill()
                proc.wait()
