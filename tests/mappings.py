"""Mapping types the tests hand to the modules."""

from __future__ import annotations

import collections.abc


class FrozenMapping(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)
