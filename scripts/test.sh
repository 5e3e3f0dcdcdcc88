#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the native and Python test suites.
# With --sanitize first: the same suites under the sanitizers (sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
    shift
    exec bash scripts/sanitize.sh "$@"
fi
bash scripts/setup.sh
native=$(ls -d build/*/ondavex_native_tests 2>/dev/null | head -n 1 || true)
if [ -n "$native" ]; then
    "$native"
fi
exec .venv/bin/python -m pytest -q "$@"
