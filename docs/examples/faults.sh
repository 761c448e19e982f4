#!/usr/bin/env bash
# Faults of the fault library (TRI_FAULT=NAME; tests/fixtures/fault.c lists
# them all), judged: the verdict and cause each gives.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
for fault in ignore-second-param no-enable draw-nothing crack broken-load frozen-viewport \
  first-frame-wrong resize-frame-wrong stray-pixel null-strings hide-extension crash hang \
  exit-early chatty no-present; do
  printf '%-20s ' "$fault"
  tri-param-check --size 300x300 --timeout 3 \
    --env LD_LIBRARY_PATH="$libs" --env LD_PRELOAD=libtri_fault.so \
    --env TRI_FAULT="$fault" | tail -n 1
done
