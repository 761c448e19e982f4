#!/usr/bin/env bash
# Before and after a driver change: one case list judged on the installed
# driver, then on a driver build that misses the parameter change (the
# installed driver in a folder of its own, loaded through LIBGL_DRIVERS_PATH
# as a build of yours would be, with the test suite's fault library
# preloaded for the bug), compared both ways: a regression (exit status 1),
# then the reverse, a fix (exit status 0). Then two runs of the judge alone,
# compared the same way. Cases are matched by name; the comparison says how
# the two were made (judge, host, server, GL_RENDERER, the driver files
# loaded), so that another machine is not taken for another driver.
set -u
libs=${TRI_FAULT_LIBS:?the folder that holds libtri_fault.so, such as build/tests}
driver=$(ls /usr/lib/*/dri/swrast_dri.so /usr/lib*/dri/swrast_dri.so 2>/dev/null | head -n 1)
mkdir -p my-build/dri
ln -f "$driver" my-build/dri/ 2>/dev/null || cp "$driver" my-build/dri/
build="LIBGL_DRIVERS_PATH='$PWD/my-build/dri' LD_LIBRARY_PATH='$libs' LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param"
printf '%s\n' 'llvmpipe 250x250' 'softpipe 250x250' 'llvmpipe 400x200' >installed.txt
printf '%s\n' "llvmpipe 250x250 $build" 'softpipe 250x250' "llvmpipe 400x200 $build" >patched.txt
tri-param-matrix --cases installed.txt --out installed >/dev/null
tri-param-matrix --cases patched.txt --out patched >/dev/null
tri-param-matrix compare installed patched --out regression
echo "exit status: $?"   # 1: a case regressed
tri-param-matrix compare patched installed --out fix
echo "exit status: $?"   # 0: fixed, nothing regressed
tri-param-check --json --png right.png >right.json
tri-param-check --json --png missed.png --env LD_LIBRARY_PATH="$libs" \
  --env LD_PRELOAD=libtri_fault.so --env TRI_FAULT=ignore-second-param >missed.json
tri-param-matrix compare right.json missed.json
echo "exit status: $?"   # 1
