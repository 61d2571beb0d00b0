#!/usr/bin/env bash
# End to end: the real demo launcher in its window, under an Xvfb of its own, against the demo
# operator, driven from outside with real pointer and keyboard input at the page's layout positions
# in the 1000x650 window. From an empty game folder: the launcher updates itself and comes back, the
# client-missing prompt downloads the client, the operator's website signs a visitor in inside the
# frame, a partition and an account are chosen, the launcher is closed and started again, the game
# starts with the login hand-over of the stored account, and launches go on until the window limit.
# All along the fastest mirror forges the version file; nothing it announces is installed or started.
# At the end the support log must tell that story in order.
#   tests/demo_e2e_test.sh BUILD_DIR
# Screenshots go to BUILD_DIR/demo-e2e/.
set -euo pipefail

if [[ -z ${DEMO_E2E_ON_XVFB:-} ]]; then
  # A display of its own: no other window, no window manager, a known screen. -noreset: the X
  # server must not reset when the launcher quits to restart, or the new one may find no display.
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" env DEMO_E2E_ON_XVFB=1 bash "$0" "$@"
fi

build=$(cd "${1:?usage: demo_e2e_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/demo_session.sh
source "$here/../scripts/demo_session.sh"
# shellcheck source=tests/e2e/window_input.sh
source "$here/e2e/window_input.sh"

shots=$build/demo-e2e
work=$(mktemp -d /tmp/demo-e2e.XXXXXX)
game=$work/game
home=$work/home
release_version=1.0.0
account=player01
password='s3cret|pw'
site_user=webuser01
site_password='site-pw'

# Positions in the window, from the page's layout at 1000x650 (status bar 68 high at the bottom,
# dialogs 460 wide in the middle), each with the colour that shows the element is there.
PROMPT_DOWNLOAD=(638 382) PROMPT_DOWNLOAD_PROBE=(590 382)          # 立即下载, primary button
PARTITION_BUTTON=(699 617)                                         # 选择分区 while no partition is chosen
FIRST_CARD=(356 278) FIRST_CARD_PROBE=(295 260)                    # 一区 新天地 in the partition grid
CONFIRM=(596 464) CONFIRM_PROBE=(568 464)                          # 确定
ACCOUNT_BUTTON=(959 617)                                           # ⋮
ADD_ACCOUNT=(573 396) ADD_ACCOUNT_PROBE=(522 396)                  # ＋ 添加账号 with no account and no form
SAVE=(581 455) SAVE_PROBE=(551 455)                                # 保存 in the form for the first account
ACCOUNT_CARD_PROBE=(295 320)                                       # the first account card once saved
DONE=(676 407) DONE_PROBE=(646 407)                                # 完成 with one account
LAUNCH=(900 617) LAUNCH_PROBE=(916 617)                            # the launch button's fixed right end
SITE_ACCOUNT_LINK=(318 96)                                         # 我的账号 in the website's header
SITE_HOME_LINK=(206 96)                                            # 首页 in the website's header
SITE_CHECK_IN=(83 520)                                             # 立即签到, the home page scrolled to its end
SITE_USER_FIELD=(157 287)                                          # 账号 on the website's login page
CLOSE=(977 32)                                                     # the window's close button
NO_OVERLAY_PROBE=(500 32)                                          # title bar, dimmed under any overlay
PRIMARY=F5A623 CARD=21262D SELECTED=FFFFFF GHOST=2D333B PAGE=161B22
LAUNCH_ENABLED=F8BC38 LAUNCH_DISABLED=4B5563

fail() {
  echo "demo e2e FAILED: $*" >&2
  if [[ -n $E2E_WINDOW ]]; then e2e_capture "$shots/failure.png" 2>/dev/null || true; fi
  for log in "$work/operator.log" "$work/launcher.log" "$game/stand_in_game.log" "$home/.local/state/cangling-launcher/launcher.log"; do
    if [[ -s $log ]]; then
      echo "--- $log" >&2
      tail -n 20 "$log" >&2
    fi
  done
  exit 1
}

finish() {
  demo_stop "$game"
  rm -rf "$work"
}
trap finish EXIT

step() { echo "== $*"; }

# Waits up to TIMEOUT seconds for a command to succeed.
wait_until() {
  local timeout=$1 tenths=0
  shift
  until "$@"; do
    ((tenths++ < timeout * 10)) || return 1
    sleep 0.1
  done
}

click_when() { # X Y PROBE_X PROBE_Y COLOUR WHAT
  e2e_wait_pixel "$3" "$4" "$5" 30 "$6" || fail "$6 is not shown"
  e2e_click "$1" "$2"
}

overlay_closed() { e2e_wait_pixel "${NO_OVERLAY_PROBE[@]}" "$PAGE" 15 "no overlay over the page" || fail "$1 did not close"; }

launch_enabled() { e2e_color_near "$(e2e_pixel "${LAUNCH_PROBE[@]}")" "$LAUNCH_ENABLED"; }

game_count_is() { (($(demo_game_count "$game") == $1)); }

mkdir -p "$shots" "$game" "$home" "$work/release"
rm -f "$shots"/*.png
if port=$(demo_taken_port); then fail "port $port on 127.0.0.1 is in use; the demo launcher needs ports ${DEMO_PORTS[*]}"; fi
install -m 0755 "$build/launcher-demo" "$game/launcher"
install -m 0755 "$build/launcher-demo" "$work/release/launcher"

step "demo operator with a launcher release $release_version, mirror 1 forging the version file"
demo_start_operator "$build" "$work/operator" "$work/operator.log" --forge-mirror 1 \
  --launcher-version "$release_version" --launcher-binary "$work/release/launcher" || fail "the demo operator did not start"

step "first start: the launcher updates itself and starts again"
demo_start_launcher "$game" "$home" "$work/launcher.log"
first_pid=$DEMO_LAUNCHER_PID
demo_wait_window "$game" 120 >/dev/null || fail "no launcher window within 120 s"
first_gone() { ! [[ /proc/$first_pid/exe -ef $game/launcher ]]; }
wait_until 120 first_gone || fail "the first launcher did not quit for its update"
release_md5=$(md5sum <"$work/operator/files/launcher_$release_version.zip" | cut -d' ' -f1)
[[ $(cat "$game/launcher_version.txt") == $'ver='"$release_version"$'\nmd5='"$release_md5" ]] ||
  fail "launcher_version.txt does not record the release: $(cat "$game/launcher_version.txt" 2>&1)"
found=$(demo_wait_window "$game" 120) || fail "the launcher did not come back after its update"
read -r pid E2E_WINDOW <<<"$found"
[[ $pid != "$first_pid" ]] || fail "the window belongs to the launcher that updated itself"
updater_done() { [[ ! -e $game/_launcher_update.sh ]]; }
wait_until 20 updater_done || fail "the updater script is still there"
for leftover in _launcher_update_staging "launcher_$release_version.zip" "launcher_$release_version.zip.downloading"; do
  [[ ! -e $game/$leftover ]] || fail "the update left $leftover behind"
done
cmp -s "$game/launcher" "$work/release/launcher" || fail "the game folder's launcher is not the release"
[[ $(xdotool getwindowgeometry "$E2E_WINDOW") == *"Geometry: 1000x650"* ]] || fail "the window is not 1000x650"

step "the client-missing prompt downloads the client"
demo_wait_settled 3 90 || fail "the page did not settle"
e2e_capture "$shots/first-start.png"
click_when "${PROMPT_DOWNLOAD[@]}" "${PROMPT_DOWNLOAD_PROBE[@]}" "$PRIMARY" "the prompt's 立即下载"
client_installed() {
  local i
  for i in 1 2 3 4 5; do [[ -s $game/package/objects$i.pkg ]] || return 1; done
  [[ -x $game/lztqol.exe ]]
}
wait_until 180 client_installed || fail "the client was not installed: $(ls -A "$game")"
e2e_wait_pixel "${LAUNCH_PROBE[@]}" "$LAUNCH_ENABLED" 60 "launch button enabled" || fail "launching is not enabled after the download"

step "the operator's website in the frame: sign in through the proxy"
operator_says() { grep -qF "demo-operator: website: $1" "$work/operator.log"; }
e2e_click "${SITE_ACCOUNT_LINK[@]}"
wait_until 30 operator_says "login page" || fail "我的账号 did not lead to the website's login page"
demo_wait_settled 2 30 || fail "the login page did not settle"
e2e_capture "$shots/website-login.png"
e2e_click "${SITE_USER_FIELD[@]}"
e2e_type "$site_user"
e2e_key Tab
e2e_type "$site_password"
e2e_key Return
wait_until 30 operator_says "$site_user signed in" || fail "the website's login form did not reach the website"
wait_until 30 operator_says "account page for $site_user" ||
  fail "the session cookie did not come back with the request after the login's redirect"
wait_until 30 operator_says "account data for $site_user" || fail "the website's script got no account data with the session"
demo_wait_settled 2 30 || fail "the account page did not settle"
e2e_capture "$shots/website-signed-in.png"
e2e_click "${SITE_HOME_LINK[@]}"
demo_wait_settled 2 30 || fail "the home page did not settle"
# To the bottom of the home page, where the check-in posts JSON: a pre-flight the proxy answers.
xdotool mousemove --window "$E2E_WINDOW" 450 400 click --repeat 10 5
demo_wait_settled 2 30 || fail "the home page did not settle after scrolling"
e2e_click "${SITE_CHECK_IN[@]}"
wait_until 30 operator_says "check-in by $site_user" || fail "the website's check-in from the frame did not arrive"
demo_wait_settled 2 30 || fail "the check-in did not settle"
e2e_capture "$shots/website-checked-in.png"
if grep -qF "$site_password" "$work/operator.log" "$work/launcher.log"; then fail "the website password shows in a log"; fi

step "a partition from the partition overlay"
e2e_click "${PARTITION_BUTTON[@]}"
click_when "${FIRST_CARD[@]}" "${FIRST_CARD_PROBE[@]}" "$CARD" "the first partition card"
e2e_wait_pixel "${FIRST_CARD_PROBE[@]}" "$SELECTED" 10 "the marked card" || fail "the card was not marked"
e2e_capture "$shots/partition-overlay.png"
click_when "${CONFIRM[@]}" "${CONFIRM_PROBE[@]}" "$PRIMARY" "确定 enabled"
overlay_closed "the partition overlay"

step "an account with a password from the account overlay"
e2e_click "${ACCOUNT_BUTTON[@]}"
click_when "${ADD_ACCOUNT[@]}" "${ADD_ACCOUNT_PROBE[@]}" "$PRIMARY" "＋ 添加账号"
e2e_wait_pixel "${SAVE_PROBE[@]}" "$PRIMARY" 10 "the account form's 保存" || fail "the account form did not open"
# The form puts the focus into the account field; the password field is the next one.
e2e_type "$account"
e2e_key Tab
e2e_type "$password"
e2e_click "${SAVE[@]}"
e2e_wait_pixel "${ACCOUNT_CARD_PROBE[@]}" "$SELECTED" 10 "the new account, chosen" || fail "the account was not saved and chosen"
e2e_capture "$shots/account-overlay.png"
click_when "${DONE[@]}" "${DONE_PROBE[@]}" "$GHOST" "完成"
overlay_closed "the account overlay"

step "the password is stored sealed and still opens after a restart (the page's origin changes)"
# Not e2e_click: the window is gone after the click, so the pointer cannot go back into it.
xdotool mousemove --window "$E2E_WINDOW" "${CLOSE[@]}" sleep 0.4 click 1
launcher_gone() { [[ ! -e /proc/$pid ]]; }
wait_until 30 launcher_gone || fail "the close button did not end the launcher"
storage=$home/.local/share/cangling-launcher/page_storage.json
grep -qF 'enc:v1:' "$storage" || fail "no sealed password in the page storage"
if grep -qF "$password" "$storage"; then fail "the password is stored in clear"; fi
demo_start_launcher "$game" "$home" "$work/launcher.log"
found=$(demo_wait_window "$game" 60) || fail "the launcher did not start again"
read -r pid E2E_WINDOW <<<"$found"
demo_wait_settled 3 60 || fail "the page did not settle after the restart"

step "launch with automatic login"
click_when "${LAUNCH[@]}" "${LAUNCH_PROBE[@]}" "$LAUNCH_ENABLED" "launch button enabled"
wait_until 180 game_count_is 1 || fail "no stand-in game started"
log=$game/stand_in_game.log
wait_until 10 grep -q 'login token:' "$log" || fail "the stand-in game reported nothing"
grep -qF "with arguments [-zone] [s1] [-autologin]" "$log" || fail "the game's command line is not the partition's with -autologin"
grep -qF "login token: account $account, password hidden" "$log" || fail "the game did not read the account from the hand-over file"
if grep -qF "$password" "$log"; then fail "the password shows in the game's log"; fi
[[ $(stat -c %a "$game/.login_token") == 600 ]] || fail ".login_token is not private: mode $(stat -c %a "$game/.login_token")"
[[ $(cat "$game/.login_token") == "$(printf '%s|:|%s' "$account" "$password" | base64 -w 0)" ]] ||
  fail ".login_token does not hold the Base64 of the account and password"
grep -qF 'worldname="龙腾"' <(iconv -f GBK -t UTF-8 "$game/svraddr.txt") || fail "svraddr.txt does not list the partition's servers in GBK"
[[ -s $game/data/s1/地图/新天地.map && -e $game/data/s1/补丁说明.txt ]] || fail "the partition's packages were not installed under their Chinese names"
e2e_wait_pixel "${LAUNCH_PROBE[@]}" "$LAUNCH_ENABLED" 30 "launch button enabled again" || fail "launching is not enabled after the first launch"
demo_wait_settled 2 30 || fail "the page did not settle after the launch"
e2e_capture "$shots/launched.png"

step "launches up to the window limit"
for n in 2 3 4 5; do
  click_when "${LAUNCH[@]}" "${LAUNCH_PROBE[@]}" "$LAUNCH_ENABLED" "launch button enabled before launch $n"
  wait_until 60 game_count_is "$n" || fail "launch $n did not start a game: $(demo_game_count "$game") running"
done
e2e_wait_pixel "${LAUNCH_PROBE[@]}" "$LAUNCH_DISABLED" 30 "launch button disabled at the limit" || fail "the launch button is not disabled with 5 games"
demo_wait_settled 2 30 || fail "the page did not settle at the limit"
e2e_capture "$shots/window-limit.png"
e2e_click "${LAUNCH[@]}"
sleep 3
game_count_is 5 || fail "a sixth game started: $(demo_game_count "$game") running"

step "the forged version file was offered and nothing of it was taken"
grep -qF "demo-operator: mirror1: served the forged vrmt.txt" "$work/operator.log" || fail "the forging mirror was never asked"
if grep -qF "forged_launcher.zip" "$work/operator.log"; then fail "the launcher fetched the forged launcher package"; fi
if grep -rqF "6.6.6" "$game/launcher_version.txt"; then fail "the forged launcher version was recorded"; fi
[[ ! -e $game/forged_launcher.zip && ! -e $game/forged_launcher.zip.downloading ]] || fail "the forged launcher package reached the game folder"

step "the support log tells the story of the run"
support_log=$home/.local/state/cangling-launcher/launcher.log
limit_logged() { grep -qF "launch: window limit reached: 5 game process(es) running" "$support_log"; }
wait_until 10 limit_logged || fail "the support log has no line for the window limit"
# Each event is looked for after the one before it.
line=0
for event in \
  'INFO start: launcher .* version file signing on' \
  'WARN mirror: http://127\.0\.0\.1:[0-9]+/files/vrmt\.txt: failed in [0-9]+ ms: 签名无效' \
  'INFO mirror: fastest mirror: ' \
  "INFO update: launcher $release_version announced, updating" \
  "INFO download: .*/launcher_$release_version\.zip: [0-9]+ bytes in " \
  'INFO update: starting the updater for ' \
  "INFO start: launcher $release_version starting" \
  'INFO download: .*/client_full\.zip: [0-9]+ bytes in ' \
  'INFO download: .*/client_full\.zip: checksums match' \
  'INFO extract: .*client_full\.zip\.downloading into .*: [0-9]+ entries' \
  'INFO record: partition s1: package s1_base\.zip recorded as installed' \
  'INFO record: partition s1: version [0-9]+ recorded' \
  'INFO launch: partition s1: started .* with automatic login' \
  'INFO launch: window limit reached: 5 game process'; do
  # Not a pipe: grep stops at its first match, and the writer it leaves behind would fail with SIGPIPE.
  found=$(grep -n -m1 -E "^[0-9-]{10} [0-9:.]{12} [+-][0-9]{4} $event" <(tail -n +$((line + 1)) "$support_log")) ||
    fail "the support log lacks, after line $line: $event"
  line=$((line + ${found%%:*}))
done
for secret in "$password" "$site_password" "$(printf %s "$password" | base64 -w 0)" "$(printf '%s|:|%s' "$account" "$password" | base64 -w 0)" 's3cret%7Cpw'; do
  if grep -qF "$secret" "$support_log"; then fail "the support log holds a password or the login token"; fi
done

echo "demo e2e passed; screenshots in $shots"
