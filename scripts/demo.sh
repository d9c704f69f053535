#!/usr/bin/env bash
# Demo: a guest program we wrote, on a disc we made, recompiled into C, built
# into a game module by the game preparation with the Zig toolchain, and run
# headless by the host.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZR4_BUILD_DIR:-$REPO/build}"
cmake --build "$BUILD" --target guest_all zr4-disclist mipsloom zr4-prepare zr4-hostrun toolchain >/dev/null
PROGRAM="${1:-hello}"
GUEST="$BUILD/guest/$PROGRAM"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

echo "== the $PROGRAM test disc"
"$BUILD/tests/support/zr4-disclist" "$GUEST/$PROGRAM.cue"
echo
echo "== recompiling its executable into C"
"$BUILD/recompiler/mipsloom" --disc "$GUEST/$PROGRAM.cue" --config "$GUEST/$PROGRAM.toml" --out "$WORK/src" \
  2>/dev/null | sed -n '/^functions:/,/^files:/p'
echo
echo "== preparing the game module (recompile, compile with Zig, link)"
MODULE="$("$BUILD/tests/support/zr4-prepare" "$GUEST/$PROGRAM.cue" "$GUEST/$PROGRAM.toml" "$WORK/userdata" "$BUILD/toolchain")"
echo "${MODULE#$WORK/userdata/}"
echo
echo "== running it"
# The run's status: 2 when the program's entry returned, 0 when stopped
# after the frame limit, 1 after a fatal guest error.
status=0
"$BUILD/tests/support/zr4-hostrun" "$GUEST/$PROGRAM.cue" "$MODULE" --frames 600 || status=$?
[ "$status" = 0 ] || [ "$status" = 2 ]
