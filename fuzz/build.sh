#!/usr/bin/env bash
# Builds the rewriting fuzzers with clang 16 (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer):
#   fuzz/build.sh [output-dir]      then e.g.  <output-dir>/html_rewrite_fuzzer -max_total_time=600 fuzz/seeds
# html_rewrite_fuzzer: any bytes give a rewritten page; plain_rewrite_fuzzer: the one-pass rewriting
# of plain pages agrees with the rewriting through the document tree.
# clang 16 compiles libstdc++'s <expected> but reports an older concepts feature level than the header
# checks for; the define below lets it through. (clang 14 cannot: it lacks conditionally trivial
# special members.)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
mkdir -p "$out"
sources=(
  embedded_proxy/url_reference.cpp embedded_proxy/html_document.cpp embedded_proxy/html_serializer.cpp
  embedded_proxy/html_rewrite.cpp embedded_proxy/plain_html_rewrite.cpp embedded_proxy/html_entities.cpp
  platform/text.cpp
)
for fuzzer in html_rewrite_fuzzer plain_rewrite_fuzzer; do
  clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -I. \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "fuzz/$fuzzer.cpp" "${sources[@]}" $(pkg-config --cflags --libs gumbo fmt) -lcrypto -o "$out/$fuzzer"
  echo "$out/$fuzzer"
done
