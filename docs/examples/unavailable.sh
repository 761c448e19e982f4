#!/usr/bin/env bash
# A renderer the OpenGL implementation cannot load (not built here, or a
# typo) is a skip, in the implementation's own words: nothing to judge.
set -u
tri-param-check --env GALLIUM_DRIVER=nonexistent | tail -n 1
echo "exit status: ${PIPESTATUS[0]}"   # 77: skip
