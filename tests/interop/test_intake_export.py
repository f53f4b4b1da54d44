"""The service's OpenLineage intake, posted to by the client's HTTP transport on loopback, and
`quorvane export` of a stored run and of one stored value."""

from __future__ import annotations

import json
import logging
import re
import urllib.error
import urllib.request

import pandas as pd
import pytest

pytest.importorskip("openlineage.client", reason="comes with the `interop` extra")
pytest.importorskip("fastapi", reason="comes with the `server` extra")

from click.testing import CliRunner
from prov.model import ProvDocument

from quorvane.cli import main
from quorvane.interop.openlineage import OpenLineageRun, http_transport
from quorvane.server import KeyRing, create_app, start_server
from quorvane.utilities.orrin32 import ProvenanceTracker, wrap_dataframe
from quorvane.utilities.orrin32_dag import DAGTracker, wrap_dataframe_dag
from quorvane.utilities.persistence import SQLiteStorage

KEYS = {"intake-key-acme-0001": "acme", "intake-key-beta-0002": "beta"}
APPLICANTS = pd.DataFrame({"income": [52.0, 80.0], "debt": [13.0, 40.0], "age": [34, 61]})


@pytest.fixture
def service(tmp_path):
    db = tmp_path / "lineage.db"
    store = SQLiteStorage(db)
    ring = KeyRing(store)
    for key, tenant in KEYS.items():
        ring.add(key, tenant)
    with start_server(create_app(store)) as server:
        yield server.url, db


def _scored_run(url: str, key: str) -> OpenLineageRun:
    tracker = ProvenanceTracker()
    with OpenLineageRun(tracker, http_transport(url, api_key=key), job_name="scoring") as run:
        frame = wrap_dataframe(APPLICANTS, tracker, "applicants", protected=["age"])
        frame["score"] = frame["debt"] / frame["income"] + frame["age"] * 0.01
        tracker.declare_output(frame, "scores")
    return run


def test_the_http_transport_posts_to_the_intake_which_keeps_events_per_tenant(service, caplog):
    url, db = service
    run = _scored_run(url, "intake-key-acme-0001")
    acme, beta = SQLiteStorage(db, "acme"), SQLiteStorage(db, "beta")
    events = acme.get_lineage_events(run.run_id)
    assert [e["eventType"] for e in events] == ["START", "COMPLETE"]
    fields = events[1]["outputs"][0]["facets"]["columnLineage"]["fields"]
    assert {f["field"] for f in fields["score"]["inputFields"]} == {"income", "debt", "age"}
    assert beta.get_lineage_events() == []

    with caplog.at_level(logging.WARNING, logger="quorvane.interop.openlineage"):
        refused = _scored_run(url, "not-a-key-at-all")
    assert acme.get_lineage_events(refused.run_id) == []
    assert "not sent" in caplog.text  # best effort: the pipeline went on

    bad = urllib.request.Request(
        url + "/api/v1/lineage",
        data=json.dumps({"eventTime": "2026-01-01T00:00:00Z", "job": {}}).encode(),
        headers={"Authorization": "Bearer intake-key-acme-0001"},
        method="POST",
    )
    with pytest.raises(urllib.error.HTTPError) as refused_event:
        urllib.request.urlopen(bad, timeout=10)
    refused_event.value.close()  # the refusal holds its connection until closed
    assert refused_event.value.code == 422
    acme.disconnect()
    beta.disconnect()


@pytest.fixture
def stored_run(tmp_path):
    db = tmp_path / "runs.db"
    tracker = DAGTracker(pipeline_name="scoring")
    applicants = APPLICANTS.set_axis(pd.Index(["A-1", "A-2"], name="id"))
    frame = wrap_dataframe_dag(applicants, tracker, "applicants", protected=["age"])
    score = frame["debt"] / frame["income"] + frame["age"] * 0.01
    storage = SQLiteStorage(db, "acme")
    pipeline_id = tracker.persist_to_storage(storage, results={"score": score})
    DAGTracker.persist_results(storage, pipeline_id, ["A-1", "A-2"], {"score": score})
    storage.disconnect()
    return str(db), pipeline_id, int(score._prov[1])


@pytest.mark.parametrize("fmt", ["openlineage", "prov-json", "prov-n"])
def test_export_writes_a_stored_run_or_one_stored_value(stored_run, fmt):
    db, pipeline_id, word = stored_run
    args = ["export", "--store", db, "--tenant", "acme", str(pipeline_id), "--format", fmt]
    if fmt != "openlineage":
        args += ["--value", f"0x{word:08X}"]
    done = CliRunner().invoke(main, args)
    assert done.exit_code == 0, done.output
    if fmt == "openlineage":
        start, end = (json.loads(line) for line in done.output.splitlines())
        assert (start["eventType"], end["eventType"]) == ("START", "COMPLETE")
        score = end["outputs"][0]["facets"]["columnLineage"]["fields"]["score"]
        assert {f["field"] for f in score["inputFields"]} == {"income", "debt", "age"}
    elif fmt == "prov-json":
        doc = ProvDocument.deserialize(content=done.output, format="json")
        ids = {str(r.identifier) for r in doc.get_records() if r.get_type().localpart == "Entity"}
        assert "qv:column/applicants/age" in ids
    else:
        assert done.output.startswith("document") and "wasDerivedFrom(" in done.output


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--value", "0x1"], "--value is for the PROV"),  # OpenLineage: the whole run
        (["--format", "prov-n"], "or a fingerprint with --value"),
        (["--format", "prov-n", "--value", "0x00000007"], "no stored value"),
        (["--format", "prov-n", "--value", "seven"], "must be a number"),
    ],
)
def test_export_refuses_what_it_cannot_write(stored_run, extra, message):
    db, pipeline_id, _ = stored_run
    args = ["export", "--store", db, "--tenant", "acme", str(pipeline_id), *extra]
    done = CliRunner().invoke(main, args)
    assert done.exit_code != 0
    assert message in done.output


def test_one_applicants_export_names_the_same_nodes_in_every_format(stored_run):
    db, pipeline_id, _ = stored_run
    storage = SQLiteStorage(db, "acme")
    lineage = storage.read_element_lineage(pipeline_id, "score", "A-2")
    storage.disconnect()
    texts = {}
    for fmt in ("prov-json", "prov-n", "openlineage"):
        args = ["export", "--store", db, "--tenant", "acme", str(pipeline_id), "--format", fmt]
        done = CliRunner().invoke(main, [*args, "--key", "A-2"])  # the run's only result
        assert done.exit_code == 0, done.output
        texts[fmt] = done.output
    document = json.loads(texts["prov-json"])
    expand = {**document["prefix"]}
    in_json = {expand[n.split(":")[0]] + n.split(":", 1)[1] for n in document["entity"]}
    named = dict(re.findall(r"prefix (\w+) <([^>]+)>", texts["prov-n"]))
    in_n = {
        named[n.split(":")[0]] + n.split(":", 1)[1]
        for n in re.findall(r"\bentity\(([^,)]+)", texts["prov-n"])
    }
    facet = json.loads(texts["openlineage"])["run"]["facets"]["quorvane_elementLineage"]
    in_event = {step["id"] for step in facet["steps"]}
    assert in_json == in_n == in_event
    assert {int(i.rsplit("/", 1)[1]) for i in in_event} == {s.node_id for s in lineage.steps}
    steps = facet["steps"]
    cells = {s["column"]: s["value"] for s in steps if s["nodeType"] == "SOURCE" and "value" in s}
    assert cells == {"debt": 40.0, "income": 80.0, "age": 61.0}  # A-2's own source cells
    assert facet["protectedReached"] is True and facet["key"] == "A-2"
