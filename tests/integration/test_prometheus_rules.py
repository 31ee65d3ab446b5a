"""dist/prometheus: the fleet's scrape configuration, the alerting rules and
Alertmanager's routes, checked and unit-tested by Debian's promtool and amtool."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KORVO_SOURCE", Path(__file__).resolve().parents[2]))
DIST = SOURCE / "dist" / "prometheus"


@pytest.mark.parametrize("args", [
    ["check", "config", "prometheus.yml"],
    ["check", "rules", "korvo-rules.yml"],
    ["test", "rules", "korvo-rules.test.yml"],
], ids=["config", "rules", "rule-tests"])
def test_promtool_passes_on_the_example(args):
    run = subprocess.run([shutil.which("promtool"), *args], cwd=DIST, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SUCCESS" in run.stdout


def test_the_targets_file_is_what_file_sd_reads(tmp_path):
    """The example targets, read by Prometheus's file discovery through a config of its own."""
    folder = tmp_path / "targets"
    folder.mkdir()
    shutil.copy(DIST / "korvo-targets.yml", folder / "fleet.yml")
    config = (DIST / "prometheus.yml").read_text().replace("/etc/prometheus/korvo-targets", str(folder))
    (tmp_path / "prometheus.yml").write_text(config)
    shutil.copy(DIST / "korvo-rules.yml", tmp_path)
    run = subprocess.run([shutil.which("promtool"), "check", "config", "prometheus.yml"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0 and "WARNING" not in run.stdout, run.stdout + run.stderr


def test_amtool_passes_on_the_alertmanager_example():
    run = subprocess.run([shutil.which("amtool"), "check-config", "alertmanager.yml"], cwd=DIST,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SUCCESS" in run.stdout


@pytest.mark.parametrize("labels,receiver", [
    # A check's own severity, and the rules' severities.
    (["severity=page"], "pager"),
    (["severity=page", "team=ops", "alertname=KorvoCheckNotOK"], "pager"),
    (["severity=critical", "alertname=KorvoDown"], "pager"),
    (["severity=warning", "alertname=KorvoCheckNotOK"], "team"),
    (["severity=unknown"], "team"),
    # Not a severity the routes name, or none at all.
    (["severity=pager"], "team"),
    (["alertname=KorvoStateWritesFailing"], "team"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_alerts_are_routed_on_their_severity(labels, receiver):
    run = subprocess.run([shutil.which("amtool"), "config", "routes", "test",
                          "--config.file=alertmanager.yml", *labels],
                         cwd=DIST, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.split() == [receiver]
