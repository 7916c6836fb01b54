# Sourced by the agent benchmarks: an Xvfb screen of 1920x1080 showing a
# desktop-like picture (a gradient, windows with title bars and lines of
# text). Needs WORK (a scratch folder) and PIDS (processes to stop at exit);
# sets DISPLAY and XVFB_PID.

# A display number nobody uses.
for n in $(seq 140 199); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { DISPLAY_NUMBER=$n; break; }
done
Xvfb ":$DISPLAY_NUMBER" -screen 0 1920x1080x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
PIDS+=("$XVFB_PID")
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$DISPLAY_NUMBER ]] && break; sleep 0.05; done

draw=()
for w in "80,60,1100,760" "700,300,1800,1000" "1300,80,1880,500"; do
  IFS=, read -r x1 y1 x2 y2 <<<"$w"
  draw+=(-fill '#f4f4f4' -draw "rectangle $x1,$y1 $x2,$y2" -fill '#2f5fa8' -draw "rectangle $x1,$y1 $x2,$((y1 + 30))")
  for ((y = y1 + 55; y < y2 - 10; y += 18)); do
    draw+=(-fill '#202020' -draw "text $((x1 + 15)),$y 'Harborvale $y: the quick brown fox jumps over the lazy dog 0123456789'")
  done
done
convert -size 1920x1080 gradient:'#20466e-#6a3f7a' -font DejaVu-Sans -pointsize 13 "${draw[@]}" "$WORK/desktop.png"
# display sets the root background and then reports failure on Xvfb; the picture stays.
display -window root "$WORK/desktop.png" 2>/dev/null || true
