#!/usr/bin/env bash
# Runs every test: first whatever setup is still missing (the same idempotent
# steps as scripts/setup.sh: dependencies, configure, build), then CTest.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZR4_BUILD_DIR:-$REPO/build}"
bash "$REPO/scripts/setup.sh"
JOBS="$(nproc 2>/dev/null || echo 2)"
cd "$BUILD"
# The renderer tests run the Vulkan validation layer and fail on any message.
export ZR4_VK_VALIDATION=1
ctest --output-on-failure -j "$JOBS" --timeout 1200
