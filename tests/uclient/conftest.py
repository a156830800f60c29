import pytest

from uclient_driver import run_driver


@pytest.fixture
def driver():
    """driver(*args, timeout=60) -> Outcome of one uclient-driver run."""
    return run_driver
