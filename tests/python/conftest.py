import pytest


@pytest.fixture
def db_path(tmp_path):
    """A path (str) inside a fresh temporary directory; nothing exists there yet."""
    return str(tmp_path / "db")
