#!/usr/bin/env bash
# The demo on one machine: installs what is needed and builds (scripts/setup.sh), starts the demo
# operator (mirrors, packages, a launcher release, website) on 127.0.0.1 and runs the demo launcher
# from demo-run/game/, the launcher's folder and so its game folder. With a display the window opens
# there and the demo ends when it is closed; without one the launcher runs under Xvfb, a screenshot
# of its settled window is written to demo-run/screenshot.png and everything stops.
#   scripts/run-demo.sh [--fresh]
#     --fresh   start again from an empty game folder and a new player profile
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."
# shellcheck source=scripts/demo_session.sh
source scripts/demo_session.sh

fresh=false
for argument in "$@"; do
  case $argument in
    --fresh) fresh=true ;;
    -h | --help)
      sed -n '2,9s/^# \{0,1\}//p' "$self"
      exit 0
      ;;
    *)
      echo "run-demo: unknown option $argument (see --help)" >&2
      exit 2
      ;;
  esac
done

demo=$PWD/demo-run
game=$demo/game
home=$demo/home
build=$PWD/build
release_version=1.0.0

# Without a display the rest runs again inside a virtual one, once everything is installed.
if [[ -z ${RUN_DEMO_ON_XVFB:-} ]]; then
  scripts/setup.sh build
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "run-demo: no display; running the launcher under Xvfb (1280x800)"
    # -noreset: the X server must not reset when the launcher quits to update itself.
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" env RUN_DEMO_ON_XVFB=1 "$self" "$@"
  fi
fi

if demo_launcher_active "$game"; then
  echo "run-demo: a demo launcher is already running from $game; close it first." >&2
  exit 1
fi
if port=$(demo_taken_port); then
  echo "run-demo: port $port on 127.0.0.1 is already in use (is another demo running?)." >&2
  echo "run-demo: the demo needs ports ${DEMO_PORTS[*]}; stop what holds $port and run again." >&2
  exit 1
fi

if $fresh; then rm -rf "$game" "$home"; fi
mkdir -p "$game" "$home" "$demo/release"
# The launcher lives in the game folder; the release the operator publishes is the same build under
# the same file name, so a self-update replaces the launcher with itself and starts it again.
install -m 0755 "$build/launcher-demo" "$game/launcher"
install -m 0755 "$build/launcher-demo" "$demo/release/launcher"

trap 'demo_stop "$game"' EXIT
trap 'exit 130' INT TERM

echo "run-demo: starting the demo operator (log: demo-run/operator.log)"
demo_start_operator "$build" "$demo/operator" "$demo/operator.log" --forge-mirror 1 \
  --launcher-version "$release_version" --launcher-binary "$demo/release/launcher" || exit 1
grep -v '^demo-operator ready$' "$demo/operator.log" | sed 's/^demo-operator: /  /'

cat <<EOF

The launcher window (苍翎云阙) opens; its game folder is demo-run/game/.
  - Mirror 1 plays an attacker: it answers first with a forged version file (launcher 6.6.6), which
    fails its signature check; the launcher takes the genuine file from the next fastest mirror.
  - Its first start installs the demo's launcher release $release_version and restarts it: the window
    closes and opens again.
  - An empty game folder shows 客户端文件不完整: click 立即下载 to download the full client.
  - Click 选择分区 (bottom right), pick a partition, click 确定.
  - Optionally click ⋮ (bottom right), then ＋ 添加账号: an account with a password logs in
    automatically (保存, then 完成).
  - Click 启动: the partition's packages install and a stand-in game starts (up to 5); it reports
    what the launcher handed it in demo-run/game/stand_in_game.log.
  - The web area shows the demo website through the launcher's proxy: 我的账号 signs in with any
    account and password; 立即签到 on its home page checks in.
EOF

echo "The launcher puts its desktop shortcut in demo-run/home/Desktop/, its page storage under demo-run/home/."
: >"$demo/launcher.log"
demo_start_launcher "$game" "$home" "$demo/launcher.log"

if [[ -z ${RUN_DEMO_ON_XVFB:-} ]]; then
  echo "Close the launcher window to end the demo (scripts/run-demo.sh --fresh starts over)."
  demo_wait_launchers_gone "$game"
  echo "run-demo: the launcher has closed; ending $(demo_game_count "$game") stand-in game(s) and the demo operator."
  exit 0
fi

# Under Xvfb: wait for the window of the launcher that stays (a self-update ends the first one),
# let its page settle, and take the picture.
settled=false
for _ in 1 2 3 4 5; do
  if ! found=$(demo_wait_window "$game" 120); then break; fi
  read -r pid _ <<<"$found"
  if demo_wait_settled 4 90 && kill -0 "$pid" 2>/dev/null && [[ -z $(demo_updater_pids "$game") ]]; then
    settled=true
    break
  fi
done
if ! $settled; then
  echo "run-demo: the launcher window did not settle (log: demo-run/launcher.log)" >&2
  exit 1
fi
demo_screenshot "$demo/screenshot.png"
echo
echo "run-demo: screenshot of the launcher written to demo-run/screenshot.png"
