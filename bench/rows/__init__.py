"""One module a row of the table (a workload): `rows(args)` lists its lines
of the table, `run(bench)` measures it; `sections(report)`, where a row
has one, gives its own parts of the Markdown report."""
from rows import burst, cluster, fanout, idle, intake, replay, topics

# In the order they run and stand in the table.
ROWS = {"idle": idle, "fanout": fanout, "burst": burst, "intake": intake, "cluster": cluster, "replay": replay,
        "topics": topics}
# The rows' own parts of the report, after the checks on each run.
SECTIONS = [replay.sections, cluster.sections]


def table_rows(args):
    return [row for module in ROWS.values() for row in module.rows(args)]
