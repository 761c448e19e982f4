#!/usr/bin/env bash
# The matrix's cases as a piglit test list: piglit run reads it gzipped,
# appends -auto and -fbo to each command, and names the tests
# tri-param/llvmpipe/250x250, their stages as subtests
# (tri-param/llvmpipe/400x200/resized to 400x200).
set -eu
tri-param-matrix --renderers llvmpipe,softpipe --sizes 250x250,400x200 --piglit-list tri-param.xml.gz
# What the list holds:
gzip -dc tri-param.xml.gz
# With piglit installed, give it the list by its absolute path: piglit takes
# a relative one for the name of a profile of its own ("Failed to import").
printf 'run it: piglit run %q results\n' "$PWD/tri-param.xml.gz"
