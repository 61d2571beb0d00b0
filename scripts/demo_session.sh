# shellcheck shell=bash
# Starting, watching and stopping the demo: the demo operator, the launcher in a game folder, and
# what the launcher starts by itself (stand-in games, its updater, a new copy of itself). Sourced by
# scripts/run-demo.sh and the end-to-end test. Processes are found by the executable they run from
# the session's own game folder, so stopping never touches anything else on the machine.

# The ports that the demo launcher's configuration names: three mirrors and the website.
DEMO_PORTS=(47801 47802 47803 47810)
DEMO_WINDOW_TITLE='苍翎云阙'
DEMO_OPERATOR_PID=
DEMO_LAUNCHER_PID=

# Prints the first demo port on which something already accepts connections.
demo_taken_port() {
  local port
  for port in "${DEMO_PORTS[@]}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# demo_start_operator BIN_DIR ROOT LOG [OPTION VALUE]...
# Starts BIN_DIR/demo-operator with ROOT as its folder and waits for its ready line; sets
# DEMO_OPERATOR_PID. When it does not come up, prints its own words and returns 1.
demo_start_operator() {
  local log=$3 attempt
  for attempt in 1 2 3 4 5; do
    demo_try_operator "$@" && return 0
    # The demo's ports lie in the range the system hands out to the client end of connections, so
    # another program's connection can hold one for a moment; only a listener there holds it for good.
    if ! grep -qF 'the port is taken' "$log" || demo_taken_port >/dev/null; then break; fi
    echo "a demo port was held by a connection; starting the demo operator again" >&2
    sleep 1
  done
  echo "the demo operator did not start:" >&2
  sed 's/^/  /' "$log" >&2
  return 1
}

# One start of the demo operator, as demo_start_operator describes it, without a word when it fails.
demo_try_operator() {
  local bin_dir=$1 root=$2 log=$3
  shift 3
  "$bin_dir/demo-operator" --root "$root" "$@" >"$log" 2>&1 &
  DEMO_OPERATOR_PID=$!
  local tenths=0
  until grep -qx 'demo-operator ready' "$log"; do
    if ! kill -0 "$DEMO_OPERATOR_PID" 2>/dev/null; then
      wait "$DEMO_OPERATOR_PID" || true
      DEMO_OPERATOR_PID=
      return 1
    fi
    if ((++tenths > 1800)); then
      echo "the demo operator was not ready after 180 s (log: $log)" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Ids of the processes that run the executable file at PATH (the same file, by device and inode).
demo_pids_running() {
  local exe=$1 proc
  for proc in /proc/[0-9]*; do
    if [[ $proc/exe -ef $exe ]]; then echo "${proc#/proc/}"; fi
  done
}

# Ids of the launcher's updater scripts for GAME (a shell running GAME/_launcher_update.sh).
demo_updater_pids() {
  local script=$1/_launcher_update.sh proc arg
  local -a args
  for proc in /proc/[0-9]*; do
    mapfile -d '' args 2>/dev/null <"$proc/cmdline" || continue
    for arg in "${args[@]:1}"; do
      if [[ $arg == "$script" ]]; then
        echo "${proc#/proc/}"
        break
      fi
    done
  done
}

demo_game_count() { demo_pids_running "$1/lztqol.exe" | wc -l; }

# True while a launcher runs from GAME, or its updater is about to start one.
demo_launcher_active() {
  [[ -n $(demo_pids_running "$1/launcher") || -n $(demo_updater_pids "$1") ]]
}

# demo_start_launcher GAME HOME LOG
# Starts GAME/launcher in GAME with HOME as the user's home, so its page storage, caches, support log
# and desktop shortcut stay inside the session. Sets DEMO_LAUNCHER_PID.
demo_start_launcher() {
  local game=$1 home=$2 log=$3
  mkdir -p "$home/Desktop"
  local -a environment=(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state")
  # The X server's cookie is found through the real home unless the session names it.
  if [[ -z ${XAUTHORITY:-} && -f $HOME/.Xauthority ]]; then environment+=(XAUTHORITY="$HOME/.Xauthority"); fi
  (cd "$game" && exec env "${environment[@]}" ./launcher) >>"$log" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  DEMO_LAUNCHER_PID=$!
}

# Waits until no launcher has run from GAME for two seconds: a self-update or a repair ends the
# launcher and starts a new one, with a short gap in between.
demo_wait_launchers_gone() {
  local game=$1 idle=0
  while ((idle < 4)); do
    if demo_launcher_active "$game"; then idle=0; else idle=$((idle + 1)); fi
    sleep 0.5
  done
}

# The visible launcher window of process PID, if it has one.
demo_window_of() {
  xdotool search --onlyvisible --pid "$1" --name "^${DEMO_WINDOW_TITLE}\$" 2>/dev/null | head -n 1
}

# demo_wait_window GAME TIMEOUT_SECONDS
# Prints "PID WINDOW" of a launcher from GAME once its window shows.
demo_wait_window() {
  local game=$1 timeout=$2 pid window tenths=0
  while ((tenths++ < timeout * 10)); do
    for pid in $(demo_pids_running "$game/launcher"); do
      window=$(demo_window_of "$pid")
      if [[ -n $window ]]; then
        echo "$pid $window"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# A picture of the whole screen. ImageMagick's import holds the X server while it reads, and can
# wait for ever if a window goes away meanwhile; the time limit lets the server go again.
demo_screenshot() { timeout 20 import -silent -window root "$1"; }

# demo_wait_settled QUIET_SECONDS TIMEOUT_SECONDS
# Waits until the screen shows a drawn page (more than a few colours: an empty web view is one)
# that has stayed the same for QUIET_SECONDS. The whole screen rather than one window, because a
# launcher that updates itself takes its window away.
demo_wait_settled() {
  local quiet=$1 timeout=$2 picture last='' now same=0 checks=0 status=1
  picture=$(mktemp --suffix=.ppm)
  while ((checks++ < timeout * 2)); do
    if demo_screenshot "$picture" 2>/dev/null; then
      now=$(md5sum <"$picture")
      if [[ $now != "$last" ]]; then
        same=0
        last=$now
      elif ((++same >= quiet * 2)) && (($(convert "$picture" -format %k info:) > 16)); then
        status=0
        break
      fi
    fi
    sleep 0.5
  done
  rm -f "$picture"
  return $status
}

# demo_stop GAME: ends the updater, the launchers and the stand-in games that run from GAME, then
# the operator. Asks first, then forces what is left after five seconds.
demo_stop() {
  local game=$1 signal=TERM tries=0 pids
  while :; do
    # The updater first, so that it starts no launcher after the old one has gone.
    pids=$(demo_updater_pids "$game"; demo_pids_running "$game/launcher"; demo_pids_running "$game/lztqol.exe")
    [[ -z $pids ]] && break
    # shellcheck disable=SC2086
    kill -s "$signal" $pids 2>/dev/null || true
    if ((++tries == 50)); then signal=KILL; fi
    if ((tries > 60)); then
      echo "could not end processes: $pids" >&2
      break
    fi
    sleep 0.1
  done
  if [[ -n $DEMO_OPERATOR_PID ]]; then
    kill "$DEMO_OPERATOR_PID" 2>/dev/null || true
    wait "$DEMO_OPERATOR_PID" 2>/dev/null || true
    DEMO_OPERATOR_PID=
  fi
}
