#!/usr/bin/env bash
# One-stop set-up: system packages, the .venv, Python dependencies and an
# incremental build of _ondavex. Safe to rerun; does little when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."

have_libomp() {
    compgen -G "/usr/lib/*/libomp5.so" >/dev/null || compgen -G "/usr/lib/llvm-*/lib/libomp.so" >/dev/null
}
if ! [ -f /usr/include/hdf5/serial/H5Cpp.h ] || ! [ -f /usr/include/isa-l/igzip_lib.h ] ||
   ! command -v pkg-config >/dev/null || ! command -v g++ >/dev/null || ! have_libomp; then
    echo "setup: installing system packages" >&2
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq g++ pkg-config libhdf5-dev libisal-dev libomp-dev \
        python3-venv >/dev/null
fi

if ! [ -x .venv/bin/python ]; then
    echo "setup: creating .venv" >&2
    python3 -m venv .venv
fi

stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "setup: installing Python dependencies" >&2
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r requirements-dev.txt
    echo "$want" > "$stamp"
fi

echo "setup: building _ondavex" >&2
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
