#!/bin/bash
# Starts the window under Xvfb on a fresh copy of the samples, walks through
# its pages and saves PNGs of them and of its dialogs to out/screens/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${CORVEX_BUILD_DIR:-$root/build-screens}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j 2 --target corvex_gui_screens corvex_samples
out="$root/out/screens"
rm -rf "$out"
mkdir -p "$out/samples"
"$build/corvex_samples" "$out/samples" > /dev/null
# The run's log goes to the working directory, as it does for the window.
cd "$out"
xvfb-run -a -s "-screen 0 1280x1024x24" "$build/corvex_gui_screens" "$out/samples" "$out"
ls "$out"/*.png
