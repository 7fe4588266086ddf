"""Fixtures of the QEMU system tests; the helpers live in kovra_qemu."""

import pytest

from kovra_qemu import ensure_built


@pytest.fixture(scope="session", autouse=True)
def built():
    ensure_built()
