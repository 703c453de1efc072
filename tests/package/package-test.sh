#!/usr/bin/env bash
# package-test.sh BUILD APP WORK RUNNER: installs BUILD into WORK/prefix, builds the program in
# APP against the installed package in WORK/app, and runs it with RUNNER (exit code 0 expected).
set -euo pipefail
build=$1 app=$2 work=$3 runner=$4
rm -rf "$work/prefix" "$work/app"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$app" -B "$work/app" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$work/prefix/share/kelvra/toolchain-x86_64.cmake" \
  -DKelvra_DIR="$work/prefix/lib/cmake/Kelvra" >/dev/null
cmake --build "$work/app" -j 2 >/dev/null
cd "$work/app"
"$runner" ./PackageApp.exe
