#!/usr/bin/env bash
# A renderer the OpenGL implementation has but cannot load here (d3d12 runs
# on Windows only) is a skip, in the implementation's own words: nothing to
# judge. A name none of its drivers has (a typo) is an error naming those
# it has.
set -u
tri-param-check --env GALLIUM_DRIVER=d3d12 | tail -n 1
echo "exit status: ${PIPESTATUS[0]}"   # 77: skip
tri-param-check --env GALLIUM_DRIVER=llvmpip 2>/dev/null | tail -n 1
echo "exit status: ${PIPESTATUS[0]}"   # 2: error
