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
# The viewer's tests drive Debian's headless Chromium; only the tests need it.
if [ ! -x /usr/bin/chromedriver ]; then
    echo "test: installing chromium and chromium-driver" >&2
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq chromium chromium-driver >/dev/null
fi
native=$(ls -d build/*/ondavex_native_tests 2>/dev/null | head -n 1 || true)
if [ -n "$native" ]; then
    "$native"
fi
exec .venv/bin/python -m pytest -q "$@"
