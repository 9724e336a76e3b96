#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# (default 30) on a scratch copy of its seed corpus in fuzz/corpus/NAME.
# Fails when a target finds a crash, a leak, a broken property or a hang;
# the reproducer and the log are left in build-fuzz/findings/NAME.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DGLYPHD_FUZZ=ON -DGLYPHD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]}"

failed=()
for name in "${targets[@]}"; do
  work="$build/fuzz-run/$name"
  findings="$build/findings/$name"
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  # The seeds stay as they are in the repository: new inputs go to the copy.
  if [[ -d "$root/fuzz/corpus/$name" ]]; then cp -r "$root/fuzz/corpus/$name/." "$work/"; fi
  echo "== $name: ${seconds}s"
  if "$build/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$work" >"$findings/log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$findings/log" || true
  else
    echo "!! $name failed: see $findings/log"
    tail -n 40 "$findings/log"
    failed+=("$name")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
