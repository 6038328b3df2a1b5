#!/usr/bin/env bash
# The Wine prefixes of one test run.
#   prefix.sh setup TEMPLATE [FAKE_COMMANDS]   boots the template prefix once
#   prefix.sh run NAME COMMAND...              runs COMMAND in a prefix of its own
#   prefix.sh serve PREFIX COMMAND...          runs COMMAND in PREFIX itself (kept)
#   prefix.sh stop|cleanup TEMPLATE [ARTIFACTS] ends (and removes) the run's prefixes;
#                                               cleanup keeps a killed test's evidence
#
# setup boots one template prefix and leaves it at rest: its wineserver has
# ended and saved the registry, so the template is never written again.
# FAKE_COMMANDS: a folder of console programs (systeminfo.exe, schtasks.exe)
# that replace Wine's own in the prefix's system folders.
#
# run gives one test a prefix of its own, copied from the template
# ($PELMO_WINEPREFIX) into TEMPLATE.tests/NAME: an overlay mount where the
# kernel allows it (nothing is copied until a test writes), else a full copy.
# The copy gets its own Xvfb display and its own persistent wineserver, which
# holds the prefix before any Wine program starts and lives until COMMAND
# ends. A wineserver that ends while a tool starts, or that is started again
# between two tools, is what made Wine's tools fail without a word when every
# test shared one prefix (see README, "How the tests run").
set -euo pipefail
action=$1
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
tool() { python3 "$here/winetool.py" "$@"; }

# Starts Xvfb on a display number it chooses itself (no two tests can pick
# the same one) and records it in the prefix.
start_display() {
  local prefix=$1 numfile
  numfile=$(mktemp)
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 </dev/null &
  echo $! > "$prefix/.xvfb.pid"
  for _ in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
  if [ ! -s "$numfile" ]; then echo "prefix.sh: Xvfb did not start" >&2; rm -f "$numfile"; return 1; fi
  echo ":$(head -n1 "$numfile")" > "$prefix/.display"
  rm -f "$numfile"
  DISPLAY=$(cat "$prefix/.display")
  export DISPLAY
}

# Starts the prefix's persistent wineserver and waits until it holds the
# prefix (it has its master socket once it holds the lock). A wineserver that
# finds the prefix held by another exits with status 2: that is an error
# here, since the prefix would then run on a server that ends 3 s after its
# last program.
start_server() {
  local prefix=$1 pid
  WINEPREFIX=$prefix setsid "$wineserver" -f -p >>"$prefix/.wine.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" > "$prefix/.wineserver.pid"
  for _ in $(seq 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      if [ "$status" = 2 ]; then
        echo "prefix.sh: another wineserver holds $prefix" >&2
      else
        echo "prefix.sh: the wineserver of $prefix ended at once (status $status); its output:" >&2
        tail -n 20 "$prefix/.wine.log" >&2
      fi
      return 1
    fi
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q 'socket:'; then return 0; fi
    sleep 0.05
  done
  echo "prefix.sh: the wineserver of $prefix did not start" >&2
  return 1
}

# Ends the wineserver (and with it every Wine program) and the display of
# one prefix.
stop_prefix() {
  local prefix=$1 pid
  [ -d "$prefix" ] || return 0
  if [ -f "$prefix/.wineserver.pid" ]; then
    pid=$(cat "$prefix/.wineserver.pid")
    WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" >/dev/null 2>&1 || true
  else
    WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
  fi
  if [ -f "$prefix/.xvfb.pid" ]; then
    kill "$(cat "$prefix/.xvfb.pid")" >/dev/null 2>&1 || true
  fi
}

# Ends and removes one test's prefix (and its overlay layers).
remove_copy() {
  local copy=$1
  stop_prefix "$copy"
  if mountpoint -q "$copy"; then
    umount "$copy" 2>/dev/null || umount -l "$copy"
  fi
  rm -rf "$copy" "$copy.layer"
}

# Keeps what a test killed by its timeout left (its run ends through
# remove_copy, so a copy still here at clean-up is one): the prefix's
# processes, their threads' stacks and the tail of its Wine log, in
# ARTIFACTS/killed-NAME.txt, through the harness's own keep_evidence.
keep_killed() {
  local copy=$1 artifacts=$2
  [ -n "$artifacts" ] || return 0
  PELMO_WINEPREFIX=$copy python3 "$here/pelmo.py" keep-evidence "$artifacts" "killed-$(basename "$copy")" \
    "a test's prefix was still there at clean-up: $copy" || true
}

# Wine takes only an absolute prefix path.
case "$action" in
setup|serve|stop|cleanup) set -- "$1" "$(realpath -m "$2")" "${@:3}" ;;
esac

case "$action" in
setup)
  prefix=$2
  fakes=${3:-}
  for copy in "$prefix".tests/*; do [ -e "$copy" ] && [ "${copy%.layer}" = "$copy" ] && remove_copy "$copy"; done
  rm -rf "$prefix".tests
  stop_prefix "$prefix"
  rm -rf "$prefix"
  mkdir -p "$prefix"
  export WINEPREFIX=$prefix
  start_display "$prefix"
  # The template's boot and settings run under one persistent server, so no
  # tool of this list starts while a server ends.
  start_server "$prefix"
  tool wineboot -i
  # Shell folders of a new prefix link to $HOME: make them real folders.
  for user_dir in "$prefix"/drive_c/users/*; do
    for f in Desktop Documents Downloads Music Pictures Videos; do
      if [ -L "$user_dir/$f" ]; then rm -f "$user_dir/$f"; mkdir -p "$user_dir/$f"; fi
    done
  done
  # The prefix's user, recorded once: tests make other user folders.
  for user_dir in "$prefix"/drive_c/users/*; do
    name=$(basename "$user_dir")
    if [ "$name" != Public ]; then echo "$name" > "$prefix/.user"; break; fi
  done
  # Wine draws frames itself without a window manager; Tahoma comes from Wine's fonts.
  tool reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
  if compgen -G "/usr/share/wine/fonts/*.ttf" >/dev/null; then
    mkdir -p "$prefix/drive_c/windows/Fonts"
    for f in /usr/share/wine/fonts/*; do ln -sf "$f" "$prefix/drive_c/windows/Fonts/" ; done
  fi
  # A crash must end its process, not start winedbg: a debugger left waiting
  # would hold the test's output open.
  tool --may-fail reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f
  tool reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f
  tool --may-fail reg delete 'HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f
  # Wine's systeminfo and schtasks print nothing: tests bring their own.
  if [ -n "$fakes" ]; then
    for exe in "$fakes"/*.exe; do
      name=$(basename "$exe")
      for sys in system32 syswow64; do
        if [ -d "$prefix/drive_c/windows/$sys" ]; then cp -f "$exe" "$prefix/drive_c/windows/$sys/$name"; fi
      done
      tool reg add 'HKCU\Software\Wine\DllOverrides' /v "$name" /t REG_SZ /d native /f
    done
  fi
  # At rest: the server saves the registry as it ends; tests only copy it.
  stop_prefix "$prefix"
  rm -f "$prefix/.display" "$prefix/.xvfb.pid" "$prefix/.wineserver.pid"
  : > "$prefix/.wine.log"
  # Overlay copies where the kernel allows them, else full copies.
  probe=$(mktemp -d)
  mkdir -p "$probe/lower" "$probe/upper" "$probe/work" "$probe/merged"
  if mount -t overlay overlay -o "lowerdir=$probe/lower,upperdir=$probe/upper,workdir=$probe/work" \
       "$probe/merged" >/dev/null 2>&1; then
    umount "$probe/merged"
    echo overlay > "$prefix/.copy"
  else
    echo copy > "$prefix/.copy"
  fi
  rm -rf "$probe"
  echo "template prefix ready: $prefix (user $(cat "$prefix/.user"), copies by $(cat "$prefix/.copy"))"
  ;;
run)
  name=$2
  shift 2
  template=${PELMO_WINEPREFIX:?}
  [ -f "$template/.copy" ] || { echo "prefix.sh: no template prefix in $template (prefix.setup)" >&2; exit 1; }
  copy=$template.tests/$name
  mkdir -p "$template.tests"
  remove_copy "$copy"
  mkdir -p "$copy"
  if [ "$(cat "$template/.copy")" = overlay ]; then
    mkdir -p "$copy.layer/upper" "$copy.layer/work"
    mount -t overlay overlay -o "lowerdir=$template,upperdir=$copy.layer/upper,workdir=$copy.layer/work" "$copy"
  else
    cp -a --reflink=auto "$template/." "$copy/"
  fi
  trap 'remove_copy "$copy"' EXIT
  # Ended from outside (a timeout): what the prefix was doing is kept first.
  trap 'keep_killed "$copy" "${PELMO_BUILD:+$PELMO_BUILD/tests/artifacts}"; exit 143' TERM INT
  export WINEPREFIX=$copy PELMO_WINEPREFIX=$copy PELMO_TEST_NAME=$name
  start_display "$copy"
  start_server "$copy"
  set +e
  "$@"
  rc=$?
  set -e
  exit $rc
  ;;
serve)
  prefix=$2
  shift 2
  trap 'stop_prefix "$prefix"; rm -f "$prefix/.display" "$prefix/.xvfb.pid" "$prefix/.wineserver.pid"' EXIT
  trap 'exit 143' TERM INT
  export WINEPREFIX=$prefix PELMO_WINEPREFIX=$prefix
  start_display "$prefix"
  start_server "$prefix"
  set +e
  "$@"
  rc=$?
  set -e
  exit $rc
  ;;
stop)
  prefix=$2
  for copy in "$prefix".tests/*; do [ -e "$copy" ] && [ "${copy%.layer}" = "$copy" ] && stop_prefix "$copy"; done
  stop_prefix "$prefix"
  ;;
cleanup)
  prefix=$2
  artifacts=${3:-}
  for copy in "$prefix".tests/*; do
    if [ -e "$copy" ] && [ "${copy%.layer}" = "$copy" ]; then
      keep_killed "$copy" "$artifacts"
      remove_copy "$copy"
    fi
  done
  rm -rf "$prefix".tests
  stop_prefix "$prefix"
  rm -rf "$prefix"
  echo "prefixes removed: $prefix"
  ;;
*)
  echo "usage: prefix.sh setup|stop|cleanup PREFIX | run NAME COMMAND... | serve PREFIX COMMAND..." >&2
  exit 2
  ;;
esac
