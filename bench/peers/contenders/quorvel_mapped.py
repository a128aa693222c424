"""quorvel through quorvel_engine with the vectors of its reopen mapped from
the companion file (Engine(path, map_vectors=True)) instead of copied: the
reopen and what a program does after it (exact search, fetch). The bulk load
is the contender "quorvel"'s; the durable inserts and the index, whose first
insert copies the vectors anyway, are measured there alone.
"""

from contenders import quorvel_db

ELSEWHERE = "measured as quorvel (the same engine; its first insert copies the vectors)"


class Peer(quorvel_db.Peer):
    MAP_VECTORS = True

    def info(self):
        info = super().info()
        info["version"] += ", map_vectors=True"
        info["stored"] += "; the reopen maps the companion's vectors instead of copying them"
        for key in ("durable", "ann"):
            info[key] = ELSEWHERE
        return info

    def create_empty(self, directory, d):
        raise NotImplementedError(ELSEWHERE)

    def ann_build(self, directory, rows, params):
        raise NotImplementedError(ELSEWHERE)
