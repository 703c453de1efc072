#!/usr/bin/env bash
# package-test.sh BUILD APP EXAMPLES WORK RUNNER: installs BUILD into WORK/prefix, builds the
# program in APP and the examples in EXAMPLES against the installed package (in WORK/app and
# WORK/examples), and runs each with RUNNER (exit code 0 expected).
set -euo pipefail
build=$1 app=$2 examples=$3 work=$4 runner=$5
rm -rf "$work/prefix" "$work/app" "$work/examples"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

configure_and_build() { # SOURCE BINARY
  cmake -S "$1" -B "$2" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$work/prefix/share/kelvra/toolchain-x86_64.cmake" \
    -DKelvra_DIR="$work/prefix/lib/cmake/Kelvra" >/dev/null
  cmake --build "$2" -j 2 >/dev/null
}
configure_and_build "$app" "$work/app"
configure_and_build "$examples" "$work/examples"

(cd "$work/app" && "$runner" ./PackageApp.exe)
# The example loads its picture and sound, draws and plays for a second, then ends by itself; a
# failed load or call ends it with another exit code.
(cd "$work/examples" && "$runner" ./Minimal.exe --seconds 1)
# Its handles are left to EndLibrary, which must release them all.
grep -q "Total size:0(0.000kb)  Alloc num:0" "$work/examples/Log.txt" ||
  { echo "package-test: the example's log lists tracked blocks left after EndLibrary" >&2; exit 1; }
