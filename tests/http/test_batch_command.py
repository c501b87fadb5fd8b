"""norvex-batch, the program: one run against shards and their merge, every
result file compared (the package and the workbook member by member, the
PDF summary by its text), and a shard run again after it died."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT, SERVER

BATCH = pathlib.Path(SERVER).parent / "norvex-batch"
SLURM = ROOT / "deploy" / "slurm"

pytestmark = pytest.mark.skipif(not BATCH.exists(), reason=f"{BATCH} is not built")


def batch(*args, cwd, check=True):
    done = subprocess.run([str(BATCH), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    if check:
        assert done.returncode == 0, done.stderr
    return done


@pytest.fixture(scope="module")
def invoices(tmp_path_factory):
    folder = tmp_path_factory.mktemp("invoices")
    subprocess.run([sys.executable, SLURM / "make_documents.py", "--count", "90", "--out", folder],
                   check=True)
    return folder


def compare(a, b):
    done = subprocess.run([sys.executable, SLURM / "compare_results.py", a, b],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_shards_and_merge_give_the_files_of_one_run(invoices, tmp_path):
    batch("run", "--rules", "rules.json", "--out", tmp_path / "whole", "--workers", "2", "inputs",
          cwd=invoices)
    parts = []
    for k in range(1, 5):
        part = tmp_path / "parts" / str(k)
        out = batch("run", "--rules", "rules.json", "--out", part, "--shard", f"{k}/4",
                    "--run-id", "nightly", "--workers", "2", "inputs", cwd=invoices)
        assert f"norvex-batch: shard {k}/4 " in out.stdout
        parts.append(part)
    merged = batch("merge", "--out", tmp_path / "merged", *reversed(parts), cwd=invoices)
    assert merged.stdout.startswith("norvex-batch: merged 4 parts: 91 documents, 90 with a report")
    assert "6 files agree" in compare(tmp_path / "whole", tmp_path / "merged")


def test_a_shard_killed_while_working_leaves_nothing_and_is_run_again(invoices, tmp_path):
    batch("run", "--rules", "rules.json", "--out", tmp_path / "whole", "inputs", cwd=invoices)
    batch("run", "--rules", "rules.json", "--out", tmp_path / "parts/1", "--shard", "1/2",
          "inputs", cwd=invoices)
    # Shard 2 is stopped as a cluster stops a job at its time limit.
    proc = subprocess.Popen([str(BATCH), "run", "--rules", "rules.json", "--out",
                             str(tmp_path / "parts/2"), "--shard", "2/2", "--workers", "1",
                             "inputs"], cwd=invoices, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    while time.time() < deadline and not any(p.name.startswith(".2.writing")
                                             for p in (tmp_path / "parts").iterdir()):
        time.sleep(0.01)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=30)
    if proc.returncode == 0:
        pytest.skip("the shard finished before it could be stopped")
    assert proc.returncode == 128 + signal.SIGTERM, err
    assert "stopped by signal 15" in err
    assert sorted(p.name for p in (tmp_path / "parts").iterdir()) == ["1"]

    refused = batch("merge", "--out", tmp_path / "merged", tmp_path / "parts/1", cwd=invoices,
                    check=False)
    assert refused.returncode == 5
    assert "shard 2 of 2 is missing" in refused.stderr
    assert not (tmp_path / "merged").exists()

    batch("run", "--rules", "rules.json", "--out", tmp_path / "parts/2", "--shard", "2/2",
          "inputs", cwd=invoices)
    batch("merge", "--out", tmp_path / "merged", tmp_path / "parts/1", tmp_path / "parts/2",
          cwd=invoices)
    compare(tmp_path / "whole", tmp_path / "merged")
