#!/bin/bash
# Runs every command of the man page's EXAMPLES on a copy of the samples, its
# directories replaced by temporary ones, and fails when one is a usage error
# (exit bit 16): the page shows nothing that does not run.
# Usage: man_examples_test.sh CORVEX CORVEX_SAMPLES SAMPLE_PASSWORDS PAGE.scd
set -uo pipefail
corvex=$1
samples=$2
passwords=$3
page=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/examples" "$work/srv" "$work/log" "$work/tmp" "$work/bin"
"$samples" "$work/examples/samples" > /dev/null || exit 1
"$samples" "$work/srv/data" > /dev/null || exit 1
cp "$passwords" "$work/examples/passwords.txt"
# `corvex` on the examples' PATH records each exit status.
cat > "$work/bin/corvex" <<EOT
#!/bin/sh
"$corvex" "\$@" < /dev/null > /dev/null 2> "$work/last-err"
status=\$?
echo "\$status \$*" >> "$work/statuses"
exit \$status
EOT
chmod +x "$work/bin/corvex"

# The code blocks of the EXAMPLES section, continuation lines joined.
script=$(awk '/^# / { section = substr($0, 3); next }
              section == "EXAMPLES" && /^```/ { block = !block; next }
              section == "EXAMPLES" && block { print }' "$page" | sed 's/\\\\$/\\/')
[ -n "$script" ] || { echo "FAIL: no examples in $page"; exit 1; }
# /tmp first: the temporary directory may itself lie under /tmp.
script=${script//\/tmp\//$work/tmp/}
script=${script//\/usr\/share\/doc\/corvex\/examples/$work/examples}
script=${script//\/srv\//$work/srv/}
script=${script//\/var\/log\//$work/log/}
(cd "$work" && PATH="$work/bin:$PATH" bash -c "$script") > /dev/null 2>&1

failed=0
[ -s "$work/statuses" ] || { echo "FAIL: the examples ran no corvex command"; exit 1; }
while read -r status args; do
  if [ $((status & 16)) -ne 0 ]; then
    echo "FAIL: example 'corvex $args' is a usage error ($status)"
    failed=1
  fi
done < "$work/statuses"
[ "$failed" -eq 0 ] && echo "man page examples: $(wc -l < "$work/statuses") commands ran"
exit "$failed"
