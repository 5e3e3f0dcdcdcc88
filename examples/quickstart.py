"""Quickstart: build a header and a label set, and look at what they hold."""

import _ondavex

print(_ondavex.__doc__)
