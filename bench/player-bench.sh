#!/usr/bin/env bash
# Whole-program figures of the player, as a person runs it: the real program under Xvfb with
# openbox, playing into a PulseAudio null sink of its own (recorded by parec, as a listener
# keeps the sink in real time), driven with xdotool. Prints the median of several runs for:
#   start-up      process start to the main window's first paint, sixteen 5-minute MP3 slots
#   fire latency  Play handler to the first buffer written to the device, and to the device
#                 running, for a 16-bit WAV, a 5-minute MP3 and MP2; also a second Play of the
#                 slot while it sounds
#   CPU           process CPU time / wall time while one MP3 slot plays (meters and lights on),
#                 with nothing playing, and mpg123 playing the same file to the same sink
#   memory        peak resident size after loading sixteen slots and playing each once
# Needs Xvfb, openbox, xdotool, wmctrl, pulseaudio, parec, sox, lame, twolame and mpg123.
#   bench/player-bench.sh [BUILD_DIR]      RUNS (default 5) and CPU_SECONDS (default 30);
#   KEEP_LOGS=FILE appends the program's output and time stamps of every run to FILE
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runs=${RUNS:-5}
cpu_seconds=${CPU_SECONDS:-30}
player="$build/app/tessaro"
seed="$build/bench/tessaro_bench_seed"
for tool in Xvfb openbox xdotool wmctrl pulseaudio parec pactl sox lame twolame mpg123; do
    command -v "$tool" >/dev/null || { echo "player-bench: skipped, it needs $tool"; exit 0; }
done
[[ -x "$player" && -x "$seed" ]] || { echo "player-bench: build $player and $seed first"; exit 1; }

folder=$(mktemp -d /tmp/tessaro-player-bench-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT

# ---- the desktop and the sound server of this run
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s "$folder/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$folder/display")"
openbox >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$folder/pulse/runtime"
PULSE_RUNTIME_PATH="$folder/pulse/runtime" pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load="module-null-sink sink_name=bench" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$folder/pulse/native" \
    $([[ $(id -u) == 0 ]] && echo --system=false) >"$folder/pulse/log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$folder/pulse/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
parec --latency-msec=20 -d bench.monitor --raw >/dev/null 2>&1 &
pids+=($!)
export XDG_CONFIG_HOME="$folder/config"

# ---- the files
sox -n -r 44100 -c 2 -b 16 "$folder/five.wav" \
    synth 300 pinknoise sine 1000 remix 1,2v0.5 2,1v0.5 vol 0.4
lame --quiet -b 192 "$folder/five.wav" "$folder/five.mp3"
twolame --quiet -b 192 "$folder/five.wav" "$folder/five.mp2"
sox "$folder/five.wav" "$folder/short.wav" trim 0 10
mp3s=()
for slot in $(seq 16); do
    cp "$folder/five.mp3" "$folder/slot$slot.mp3" # sixteen files, each read on its own
    mp3s+=("$folder/slot$slot.mp3")
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ns() { date +%s%N; }

# Starts the player with a fresh settings store holding FILES in bank A; sets player_pid.
start_player() {
    rm -rf "$XDG_CONFIG_HOME" "$folder/timing.jsonl"
    mkdir -p "$XDG_CONFIG_HOME"
    "$seed" 0 "$@"
    started_ns=$(now_ns)
    TESSARO_TIMING_LOG="$folder/timing.jsonl" "$player" >"$folder/player.log" 2>&1 &
    player_pid=$!
    for _ in $(seq 300); do
        grep -q '"painted"' "$folder/timing.jsonl" 2>/dev/null && break
        sleep 0.05
    done
    # The info window stays on top until closed; the key preview takes keys in any window of
    # the program, so the main window is only made active.
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --name '^Tessaro$' 2>/dev/null | head -n1 || true)
        [[ -n "$window" ]] && break
        sleep 0.1
    done
    xdotool windowactivate --sync "$window" 2>/dev/null || true
    sleep 1
}
stop_player() {
    wmctrl -F -c Tessaro || true
    for _ in $(seq 100); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$player_pid" 2>/dev/null || true
    wait "$player_pid" 2>/dev/null || true
    [[ -z "${KEEP_LOGS:-}" ]] || cat "$folder/player.log" "$folder/timing.jsonl" >>"$KEEP_LOGS"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# CPU of process PID over SECONDS, in per cent of one core.
cpu_percent() {
    local pid=$1 seconds=$2 before after t0 t1
    before=$(cpu_ticks "$pid")
    t0=$(now_ns)
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    t1=$(now_ns)
    awk -v c=$((after - before)) -v hz="$(getconf CLK_TCK)" -v ns=$((t1 - t0)) \
        'BEGIN { printf "%.3f\n", 100 * c / hz / (ns / 1e9) }'
}

echo "player-bench: $runs runs, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- start-up with sixteen MP3 slots
startup=()
for run in $(seq "$runs"); do
    start_player "${mp3s[@]}"
    painted=$(sed -nE 's/.*"painted","realtime_ns":([0-9]+).*/\1/p' "$folder/timing.jsonl")
    startup+=("$(awk -v a="$painted" -v b="$started_ns" 'BEGIN { printf "%.1f\n", (a - b) / 1e6 }')")
    stop_player
done
echo "start-up, 16 MP3 slots: median $(printf '%s\n' "${startup[@]}" | median) ms (runs: ${startup[*]}; target 400)"

# ---- fire latency: F1 the WAV, F2 the MP3, F3 the MP2; each slot fired, then fired again
# while it sounds
start_player "$folder/short.wav" "$folder/five.mp3" "$folder/five.mp2"
for run in $(seq "$runs"); do
    for key in F1 F2 F3; do
        xdotool key "$key"
        sleep 0.7
        xdotool key "$key"
        sleep 0.7
    done
done
xdotool key Escape
sleep 0.3
stop_player
fires=$(grep '"fire"' "$folder/timing.jsonl")
for slot in 1 2 3; do
    name=$(case $slot in 1) echo WAV ;; 2) echo MP3 ;; 3) echo MP2 ;; esac)
    target=$([[ $slot == 1 ]] && echo 5 || echo 10)
    lines=$(grep "\"slot\":$slot," <<<"$fires")
    first=$(awk 'NR % 2 == 1' <<<"$lines")
    again=$(awk 'NR % 2 == 0' <<<"$lines")
    field() { sed -nE "s/.*\"$1\":([0-9.-]+).*/\1/p"; }
    echo "fire latency $name: first write $(field first_write_ms <<<"$first" | median) ms," \
        "running $(field running_ms <<<"$first" | median) ms;" \
        "fired again while sounding: $(field first_write_ms <<<"$again" | median) /" \
        "$(field running_ms <<<"$again" | median) ms (target $target, $(wc -l <<<"$first") fires)"
done

# ---- the same through the render tool: a process of its own for every file, so the device is
# opened cold and the file read for the first time
render="$build/tools/tessaro-render"
if [[ -x "$render" ]]; then
    for name in wav mp3 mp2; do
        file="$folder/five.$name"
        [[ $name == wav ]] && file="$folder/short.wav"
        cold=()
        for run in $(seq "$runs"); do
            line=$("$render" --stage chain --realtime --device -1 --seconds 0.3 "$file" "$folder/render.wav")
            cold+=("$(sed -E 's/.*"first_buffer_ms":([0-9.]+).*/\1/' <<<"$line")")
        done
        echo "render tool, cold start to the first buffer, ${name^^}: median $(printf '%s\n' "${cold[@]}" | median) ms (runs: ${cold[*]})"
    done
fi

# ---- CPU: one MP3 slot playing, nothing playing, and mpg123 playing the same file
playing=() idle=() peer=()
for run in $(seq "$runs"); do
    start_player "$folder/five.mp3"
    idle+=("$(cpu_percent "$player_pid" "$cpu_seconds")")
    xdotool key F1
    sleep 1
    playing+=("$(cpu_percent "$player_pid" "$cpu_seconds")")
    stop_player
    mpg123 -q -o pulse "$folder/five.mp3" &
    mpg123_pid=$!
    sleep 1
    peer+=("$(cpu_percent "$mpg123_pid" "$cpu_seconds")")
    kill "$mpg123_pid"
    wait "$mpg123_pid" 2>/dev/null || true
done
play_median=$(printf '%s\n' "${playing[@]}" | median)
peer_median=$(printf '%s\n' "${peer[@]}" | median)
echo "CPU, one MP3 slot playing, meters and lights on: median $play_median % (runs: ${playing[*]}; target 3)"
echo "CPU, mpg123 playing the same file to the same sink: median $peer_median % (runs: ${peer[*]})"
awk -v a="$play_median" -v b="$peer_median" \
    'BEGIN { if (b > 0) printf "CPU ratio player / mpg123: %.2f (target at most 3)\n", a / b }'
echo "CPU, nothing playing: median $(printf '%s\n' "${idle[@]}" | median) % (runs: ${idle[*]}; target 0.3)"

# ---- peak resident memory: sixteen slots loaded, each played once (F1 … F12, Ctrl+A … Ctrl+D)
memory=()
for run in $(seq "$runs"); do
    start_player "${mp3s[@]}"
    for key in F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 ctrl+a ctrl+b ctrl+c ctrl+d; do
        xdotool key "$key"
        sleep 0.5
    done
    memory+=("$(awk '/^VmHWM/ { printf "%.1f\n", $2 / 1024 }' "/proc/$player_pid/status")")
    stop_player
done
echo "peak resident memory, 16 slots each played once: median $(printf '%s\n' "${memory[@]}" | median) MB (runs: ${memory[*]}; target 120)"
