# shellcheck shell=bash
# Real input to one X window and what it shows: pointer clicks and typing through the X test
# extension (xdotool), pictures and pixel colours (ImageMagick). Coordinates are the window's own
# CSS pixels; the window is E2E_WINDOW.

E2E_WINDOW=
# Where the pointer waits between clicks: the title bar's empty middle, which reacts to nothing but a
# press, so no hover colour changes what the probes see.
E2E_REST=(500 32)

# import holds the X server while it reads; the time limit lets it go should the window vanish.
e2e_capture() { timeout 20 import -silent -window "$E2E_WINDOW" "$1"; }

# The colour of one pixel now, as RRGGBB.
e2e_pixel() {
  timeout 20 import -silent -window "$E2E_WINDOW" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-Fa-f]\{6\}' | head -n 1 | tr -d '#'
}

# Whether two RRGGBB colours differ by at most 8 in every channel.
e2e_color_near() {
  local a=$1 b=$2 i
  [[ ${#a} -eq 6 && ${#b} -eq 6 ]] || return 1
  for i in 0 2 4; do
    local d=$((16#${a:i:2} - 16#${b:i:2}))
    ((d >= -8 && d <= 8)) || return 1
  done
}

# e2e_wait_pixel X Y COLOUR TIMEOUT_SECONDS WHAT
# Waits until the pixel has that colour; otherwise says what was expected and returns 1.
e2e_wait_pixel() {
  local x=$1 y=$2 colour=$3 timeout=$4 what=$5 seen='' tries=0
  while ((tries++ < timeout * 4)); do
    seen=$(e2e_pixel "$x" "$y")
    if e2e_color_near "$seen" "$colour"; then return 0; fi
    sleep 0.25
  done
  echo "expected #$colour at $x,$y ($what) within ${timeout}s; the pixel is #${seen:-??????}" >&2
  return 1
}

# A primary-button click at X,Y: the pointer moves there, rests (the page sees it arrive), presses and
# releases, then goes back to its resting place.
e2e_click() {
  xdotool mousemove --window "$E2E_WINDOW" "$1" "$2"
  sleep 0.4
  xdotool mousedown 1
  sleep 0.05
  xdotool mouseup 1
  sleep 0.2
  xdotool mousemove --window "$E2E_WINDOW" "${E2E_REST[@]}"
}

# Types TEXT into whatever has the keyboard focus in the window under the pointer.
e2e_type() {
  xdotool mousemove --window "$E2E_WINDOW" "${E2E_REST[@]}"
  xdotool type --delay 40 -- "$1"
}

e2e_key() { xdotool key "$1"; }
