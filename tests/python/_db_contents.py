"""What a database answers, keyed by names: every stored distribution of
every variable over every (region, channel) slice, and the mutual
information of every declared joint there. Versions are left out, so two
databases that counted the same rows in different pieces compare equal."""

from murv_engine import MurvError


def contents(db, regions, channels):
    schema = db.schema()
    out = {"schema": schema, "samples": db.stats().total_samples}
    for variable in [v["name"] for v in schema["variables"]]:
        for r in regions:
            for c in channels:
                try:
                    rows = db.query(f"SHOW {variable} AT region:{r} WHERE channel:{c}").rows
                except MurvError:
                    continue
                out[(variable, r, c)] = [row for row in rows if row[0] != "Version"]
    for a, b in schema["joints"]:
        for r in regions:
            for c in channels:
                try:
                    out[(a, b, r, c)] = db.query(f"MI {a}, {b} AT region:{r}/channel:{c}").rows
                except MurvError:
                    continue
    return out
