import random

import pytest
from hypothesis import settings

settings.register_profile("default", deadline=None)
settings.load_profile("default")


def make_text(size: int, seed: int = 1) -> bytes:
    """Source-like text: identifiers that recur, punctuation, a few 0xFF bytes."""
    rng = random.Random(seed)
    names = [f"{rng.choice(['list', 'node', 'value', 'buffer'])}_{i}".encode() for i in range(300)]
    parts = []
    total = 0
    while total < size:
        line = b"struct %s *%s(const %s *self, int \xff);\n" % tuple(rng.choices(names, k=3))
        parts.append(line)
        total += len(line)
    return b"".join(parts)[:size]


@pytest.fixture(scope="session")
def text() -> bytes:
    return make_text(200_000)
