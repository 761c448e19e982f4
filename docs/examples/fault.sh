#!/usr/bin/env bash
# A faulty renderer, made by the test suite's fault library (preloaded into
# the program): it ignores the second parameter change. The library's folder
# is quoted: it may hold a space.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
tri-param-check --png faulty.png \
  --env LD_LIBRARY_PATH="$libs" --env LD_PRELOAD=libtri_fault.so \
  --env TRI_FAULT=ignore-second-param
echo "exit status: $?"   # 1: the renderer is wrong
