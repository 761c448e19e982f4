#!/usr/bin/env bash
# One matrix as three shards, as three machines would run it, then merged.
# Shard K of 3 runs every third case from the Kth, chosen by --fraction and
# --fraction-start or, as GitLab's parallel: sets them, by CI_NODE_TOTAL and
# CI_NODE_INDEX (from 1). The merge writes the whole matrix's results.json,
# junit.xml and report from the shards' folders, with the exit status one
# machine running the whole would have; a shard missing is exit status 2.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
cat >cases.txt <<CASES
llvmpipe 250x250
softpipe 250x250
llvmpipe 400x200
softpipe 400x200
missed-change: llvmpipe 300x300 LD_LIBRARY_PATH='$libs' LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param
CASES
tri-param-matrix --cases cases.txt --fraction 3 --fraction-start 1 --out shard-1 >/dev/null
CI_NODE_TOTAL=3 CI_NODE_INDEX=2 tri-param-matrix --cases cases.txt --out shard-2
CI_NODE_TOTAL=3 CI_NODE_INDEX=3 tri-param-matrix --cases cases.txt --out shard-3 >/dev/null
tri-param-matrix merge --out report shard-1 shard-2 shard-3
echo "exit status: $?"   # 1: a case not as expected, as on one machine
tri-param-matrix merge --out partial shard-1 shard-3
echo "exit status: $?"   # 2: a shard is missing
