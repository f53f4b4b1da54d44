"""What is particular to the PostgreSQL store: a database shared by several processes."""

from __future__ import annotations

import threading

import pytest

from quorvane.utilities.persistence import PostgresStorage


def test_stores_starting_at_once_migrate_once_and_share_the_database(pg_url):
    # each store has its own pool, as each service process has
    stores = [PostgresStorage(pg_url, "acme") for _ in range(4)]
    pids: list[int] = []
    errors: list[BaseException] = []

    def open_run(store):
        try:
            pids.append(store.create_pipeline("p"))
        except BaseException as exc:  # noqa: BLE001 - reported by the assert below
            errors.append(exc)

    threads = [threading.Thread(target=open_run, args=(s,)) for s in stores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == [] and len(set(pids)) == 4
    assert {p["pipeline_id"] for p in stores[0].list_pipelines()} == set(pids)
    for store in stores:
        store.disconnect()


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"url": "lineage.db"}, ValueError),
        ({"min_connections": 0}, ValueError),
        ({"min_connections": 5, "max_connections": 2}, ValueError),
        ({"tenant_id": ""}, ValueError),
    ],
)
def test_bad_arguments_are_refused(kwargs, error):
    with pytest.raises(error):
        PostgresStorage(**{"url": "postgresql://u@h/db", **kwargs})


def test_the_password_stays_out_of_the_repr():
    assert "s3cret" not in repr(PostgresStorage("postgresql://user:s3cret@db.internal/lineage"))
