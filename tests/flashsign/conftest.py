"""Fixtures: the key pairs, the flashvet test builds with this suite's keys."""

from flashsign_support import device, key_dir, keys, pinned  # noqa: F401
