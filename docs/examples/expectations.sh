#!/usr/bin/env bash
# Known failures and flakes, as piglit-runner's and deqp-runner's baselines
# keep them, and a retry that tells a flake from a fault.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
fault=(--env LD_LIBRARY_PATH="$libs" --env LD_PRELOAD=libtri_fault.so --env TRI_FAULT=no-enable)

cat >fails.txt <<'LIST'
# fails.txt: known failures of this driver
softpipe 400x200,Fail
LIST
cat >flakes.txt <<'LIST'
# flakes.txt: flaky on busy machines
^zink 
LIST

# A listed failure that fails as listed: exit 0.
tri-param-check --name "softpipe 400x200" --expectations fails.txt "${fault[@]}" | tail -n 2
echo "exit status: ${PIPESTATUS[0]}"
# A listed failure that passes: exit 1, so that the list stays current.
tri-param-check --name "softpipe 400x200" --expectations fails.txt | tail -n 2
echo "exit status: ${PIPESTATUS[0]}"
# A known flake that does not pass: exit 0.
tri-param-check --name "zink 250x250" --flakes flakes.txt "${fault[@]}" | tail -n 1
echo "exit status: ${PIPESTATUS[0]}"

# A renderer that draws nothing on every other run (the first fails): a
# retry passes, so it is a flake. The alternating library counts program
# starts in a file; --accept-redraw keeps the judge from starting a run afresh
# when a first frame was drawn over before it could look, which would count.
rm -f runs.count
tri-param-check --retry 1 --accept-redraw \
  --env LD_LIBRARY_PATH="$libs" --env LD_PRELOAD=libtri_alternate.so:libtri_fault.so \
  --env TRI_ALTERNATE_FILE="$PWD/runs.count" --env TRI_ALTERNATE_FAULT=draw-nothing |
  grep -E '^(verdict|attempt|status)'
echo "exit status: ${PIPESTATUS[0]}"
