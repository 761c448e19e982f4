#!/usr/bin/env bash
# The matrix (scripts/check in a checkout) over a cases file: renderer, size,
# the program's environment and arguments, a line each; results.json,
# junit.xml and the picture report index.html in the --out folder. A cases
# file's words are quoted as in a shell: the fault library's folder may hold
# a blank.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
cat >cases.txt <<CASES
# [NAME:] RENDERER WxH [VAR=VALUE...] [-- PROGRAM ARGUMENTS...]
llvmpipe 250x250
softpipe 250x250
llvmpipe 400x200
softpipe 400x200
missed-change: llvmpipe 300x300 LD_LIBRARY_PATH='$libs' LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param
CASES
tri-param-matrix --cases cases.txt --out matrix
echo "exit status: $?"   # 1: a case not as expected
