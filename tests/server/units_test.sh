#!/bin/sh
# Checks the user units of the calculation server: the service limits the iterations of a
# request, and systemd-analyze verify, where it is installed (skipped otherwise), finds no
# error and no warning, for an instance of each template.
# $1: the folder of the build tree's units.
set -u
units=$1
# The service limits the iterations a request may ask for.
if ! grep -Eq '^ExecStart=.* --max-iterations [0-9]+ ' "$units/calcserver@.service"; then
  echo "calcserver@.service starts the server without --max-iterations"
  exit 1
fi
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
runtime=$(mktemp -d /tmp/tessra-units-test-XXXXXX) || exit 1
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
# Instances of the templates, as systemctl would make them.
for kind in socket service; do
  cp "$units/calcserver@.$kind" "$runtime/calcserver@.$kind"
done
out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify --man=no \
        "$runtime/calcserver@CALC.socket" "$runtime/calcserver@CALC.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify found problems (exit code $rc):"
  echo "$out"
  exit 1
fi
echo "units verified"
