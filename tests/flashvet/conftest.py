"""Fixtures: the device's keys and model file, reset before every test, and
images made in each test's own folder."""

import pytest

from support import imagetool
from support.flashvet import Device, fixture_paths, pinned_device


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    return imagetool.make_device_keys(tmp_path_factory.mktemp("keys"))


@pytest.fixture(autouse=True)
def device(keys):
    d = Device(fixture_paths("flashvet"), keys)
    d.install()
    return d


@pytest.fixture
def pinned(device):
    """The test build that accepts only header files of the build's
    FLASHVET_HEADER_FILE_LENGTH bytes, beside `device`, which takes any."""
    return pinned_device(fixture_paths("flashvet"), device)


@pytest.fixture
def make_image(tmp_path, keys):
    """make_image(**write_image options): pieces in a fresh folder, signed with
    the key the image type selects unless `key` is given."""
    count = 0

    def make(key=None, **options):
        nonlocal count
        count += 1
        if key is None:
            key = keys[1] if options.get("image_type") == 12 else keys[0]
        return imagetool.write_image(tmp_path / f"image{count}", key, **options)

    return make
