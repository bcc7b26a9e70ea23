#!/bin/bash
# Runs every check, the fastest first so that a broken step fails early: the
# format and parameter-list checks; the README's first command on a fresh
# minimal Debian root; then every test of the plain build and of the build
# under AddressSanitizer and UndefinedBehaviorSanitizer. The Debian packages
# are built and checked from the plain build. The Windows build (mingw-w64)
# runs its tests under Wine, and its runs on the samples are compared with
# the plain build's; last, the fuzz harnesses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# Each stage's heading says how long the run has taken so far.
stage() { echo "== $1 (at ${SECONDS} s)"; }
stage "format and parameter lists"
bash "$root/scripts/lint.sh"
stage "the README's first command on a fresh root"
bash "$root/scripts/fresh-root-test.sh"
jobs=$(nproc)
for variant in plain asan; do
  dir="$root/build-ci-$variant"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_MAN_PAGES=ON)
  [ "$variant" = plain ] && flags+=(-DCORVEX_WERROR=ON)
  [ "$variant" = asan ] && flags+=(-DCORVEX_SANITIZE=ON -DCORVEX_BUILD_BENCH=OFF)
  stage "$variant build"
  cmake -S "$root" -B "$dir" "${flags[@]}" > /dev/null
  cmake --build "$dir" -j "$jobs"
  stage "$variant tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  bash "$root/scripts/check-device-nodes.sh"
  if [ "$variant" = plain ]; then
    stage "Debian packages"
    bash "$root/packaging/package_test.sh" "$dir"
  fi
done
stage "Windows build (mingw-w64) and its tests under Wine"
dir="$root/build-ci-windows"
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_BENCH=OFF > /dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ctest --output-on-failure -j "$jobs")
bash "$root/scripts/check-device-nodes.sh"
bash "$root/scripts/compare-windows-logs.sh" "$root/build-ci-plain" "$dir"
stage "fuzz harnesses (clang, ASan/UBSan), 30 s each over the corpus"
dir="$root/build-ci-fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCORVEX_FUZZ=ON -DCORVEX_BUILD_TESTS=OFF \
  -DCORVEX_BUILD_BENCH=OFF > /dev/null
cmake --build "$dir" -j "$jobs" --target corvex_check_fuzzer corvex_fix_fuzzer \
  corvex_repair_safety_fuzzer corvex_salvage_fuzzer corvex_options_fuzzer \
  corvex_password_file_fuzzer
rm -f "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-*
for harness in check fix repair_safety salvage options password_file; do
  corpus="$root/fuzz/corpus/$harness"
  dict=()
  case "$harness" in
    check | fix | repair_safety | salvage) corpus="$root/fuzz/corpus/check" dict=(-dict="$root/fuzz/check_fuzzer.dict") ;;
  esac
  found="$dir/found-$harness"  # new units go here, the kept corpus stays as it is
  rm -rf "$found" && mkdir -p "$found"
  (cd "$dir" && ASAN_OPTIONS=allocator_may_return_null=1 "$dir/corvex_${harness}_fuzzer" \
    "${dict[@]}" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=3072 \
    -max_len=16384 -max_total_time=30 -print_final_stats=1 "$found" "$corpus" 2>&1 |
    grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR)|Done" ||
    true)
  # A finding leaves its input and makes the harness exit non-zero.
  if ls "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* > /dev/null 2>&1; then
    echo "fuzz harness $harness: finding left in $dir"
    exit 1
  fi
done
bash "$root/scripts/check-device-nodes.sh"
stage "all tests passed"
