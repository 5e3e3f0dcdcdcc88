"""Scans in the browser: the ``ondavex view`` app, the HTML report and the
notebook view (needs Bokeh: ``pip install 'ondavex[view]'``).

- :func:`show` puts the interactive viewer of a scan in a notebook cell;
- :func:`write_report` writes one self-contained HTML page about a scan;
- :mod:`ondavex.viewer.prepare` computes what each view shows (C-scans,
  A-scans with envelope and spectrum, B-scans, region statistics);
- :class:`ScanSource` is the one road from the views to the signals.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from ._source import ScanSource, cscan_modes

if TYPE_CHECKING:
    from ..scan import Scan

__all__ = ["ScanSource", "cscan_modes", "show", "write_report"]


def require_bokeh() -> None:
    """ImportError with the install hint when Bokeh is missing."""
    try:
        import bokeh  # noqa: F401
    except ImportError as err:
        raise ImportError("the viewer needs bokeh: pip install 'ondavex[view]'") from err


def show(scan: Scan, notebook_url: str = "localhost:8888") -> None:
    """Show the interactive viewer of ``scan`` (in memory or lazy) in the
    output of the current notebook cell.

    Parameters
    ----------
    scan : Scan
    notebook_url : str, default "localhost:8888"
        Address of the notebook server, which Bokeh needs to reach the kernel.
    """
    require_bokeh()
    from bokeh.io import output_notebook
    from bokeh.io import show as bokeh_show

    from .app import build_document

    sources = [ScanSource(scan)]

    def document(doc: Any) -> None:
        build_document(doc, sources)

    output_notebook(hide_banner=True)
    bokeh_show(document, notebook_url=notebook_url)


def write_report(scan: Scan, path: str | os.PathLike[str], **options: Any) -> None:
    """Write one self-contained HTML report of ``scan``; see
    :func:`ondavex.viewer.report.write_report`."""
    require_bokeh()
    from . import report

    report.write_report(scan, path, **options)
