"""``python -m ondavex`` runs the ``ondavex`` command."""

import sys

from .cli import main

sys.exit(main())
