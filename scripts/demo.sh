#!/usr/bin/env bash
# Demo: builds the "hello" guest program's disc and shows its file listing as
# the disc code reads it.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZR4_BUILD_DIR:-$REPO/build}"
cmake --build "$BUILD" --target guest_hello zr4-disclist >/dev/null
echo "== the hello test disc"
"$BUILD/tests/support/zr4-disclist" "$BUILD/guest/hello/hello.cue"
