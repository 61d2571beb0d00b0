#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (also under ASan+UBSan), the page tests in
# Chromium, and the end-to-end tests of the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
echo "== tests =="
# -noreset: tests close windows and open new ones; a reset in between may leave a new one no display.
(cd build && xvfb-run -a -s "-screen 0 1280x800x24 -noreset" ctest --output-on-failure -j "$jobs")

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer =="
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON -DLAUNCHER_WITH_SHELL=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs" -LE no-sanitizer)

if [ -f tests/page/package.json ]; then
  echo "== page tests =="
  (cd tests/page && npm ci --no-audit --no-fund && npm test)
fi
echo "all tests passed"
