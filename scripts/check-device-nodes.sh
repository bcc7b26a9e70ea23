#!/bin/sh
# Fails when a test has replaced one of the system's device nodes: null,
# zero and full under DIR (default /dev) must still be character devices.
# Usage: check-device-nodes.sh [DIR]
dir=${1:-/dev}
status=0
for node in null zero full; do
  if [ ! -c "$dir/$node" ]; then
    echo "device node $dir/$node is no longer a character device: $(ls -ld "$dir/$node" 2>&1)"
    status=1
  fi
done
exit $status
