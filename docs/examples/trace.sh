#!/usr/bin/env bash
# A failing run recorded with apitrace (--trace): the trace kept, the calls of
# the frame judged, its replay on softpipe and what that says, the two
# pictures last. A parameter change dropped by the renderer follows the
# driver; a stray pixel drawn through OpenGL is in the calls. A passing run
# leaves nothing.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
for fault in ignore-second-param stray-pixel; do
  tri-param-check --trace traces/$fault \
    --env LD_LIBRARY_PATH="$libs" --env LD_PRELOAD=libtri_fault.so --env TRI_FAULT=$fault
  echo "exit status: $?"   # 1: the renderer is wrong
done
tri-param-check --trace traces/right | tail -2
ls traces/right | wc -l   # 0: nothing kept
