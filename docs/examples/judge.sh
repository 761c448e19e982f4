#!/usr/bin/env bash
# The judge on a private Xvfb: the first frame, then a resize; the capture,
# the expected image (and on a failure the wrong pixels) as PNGs.
set -u
tri-param-check --size 400x200 --png first-tri.png
echo "exit status: $?"   # 0: right
ls first-tri*.png
