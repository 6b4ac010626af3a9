#!/usr/bin/env bash
# 16 stream slots listening to 128 kbit/s MP3 mounts (48000 Hz, so the slots
# resample to 44100 Hz) of a private Icecast server for 60 s: the logger's CPU
# for download, decoding, resampling and the slot pipeline (slots stopped, so no
# encoders run), against 16 ffmpeg processes decoding the same mounts to
# 44100 Hz PCM, in the same run.
set -euo pipefail
source "$(dirname "$0")/build.sh"
bench_build rudazodudad
bin="$PWD/$build/app/rudazodudad"
work=$(mktemp -d)
chmod 755 "$work"
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
seconds=${BENCH_SECONDS:-60}
slots=16
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"

# Icecast will not run as root: it changes to its own user, which writes the log.
mkdir "$work/log"
chown icecast2 "$work/log"
cat > "$work/icecast.xml" <<XML
<icecast><limits><clients>100</clients><sources>$((slots + 4))</sources><burst-size>65536</burst-size></limits>
<authentication><source-password>bench</source-password><admin-user>admin</admin-user><admin-password>bench</admin-password></authentication>
<hostname>127.0.0.1</hostname><location>bench</location><admin>bench@localhost</admin>
<listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><basedir>/usr/share/icecast2</basedir><logdir>$work/log</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>1</loglevel></logging>
<security><chroot>0</chroot><changeowner><user>icecast2</user><group>$(id -gn icecast2)</group></changeowner></security></icecast>
XML
icecast2 -c "$work/icecast.xml" > /dev/null 2>&1 &
until curl -sf -o /dev/null "$url/status-json.xsl"; do sleep 0.1; done

# Encoded once; the feeders only copy it in real time, so they cost next to nothing.
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=30" -ac 2 \
    -c:a libmp3lame -b:a 128k "$work/sine.mp3"
for ((i = 0; i < slots; i++)); do
    ffmpeg -nostdin -v error -re -stream_loop -1 -i "$work/sine.mp3" -c copy -content_type audio/mpeg -f mp3 \
        "icecast://source:bench@127.0.0.1:$port/m$i.mp3" &
done
for ((i = 0; i < slots; i++)); do
    until [ "$(curl -s -o /dev/null -m 1 -w '%{http_code}' "$url/m$i.mp3" || true)" = 200 ]; do sleep 0.1; done
done

listeners() { curl -s "$url/status-json.xsl" | grep -o '"listeners":[0-9]*' | awk -F: '{n += $2} END {print n + 0}'; }

mkdir "$work/data"
{
    printf '[General]\nSlots=%d\n' "$slots"
    for ((i = 0; i < slots; i++)); do
        printf '[Slot%d]\nEnabled=off\nFolder=%s/rec%d\nSource=Stream\nStreamURL=%s/m%d.mp3\nSamplerate=44100\n' \
            "$i" "$work" "$i" "$url" "$i"
    done
} > "$work/data/RudazOdudad.ini"
RUDAZODUDAD_DATA_DIR="$work/data" "$bin" 2> "$work/log.txt" &
pid=$!
for _ in $(seq 300); do [ "$(listeners)" -ge "$slots" ] && break; sleep 0.1; done
[ "$(listeners)" -ge "$slots" ] || { echo "only $(listeners) slots connected" >&2; cat "$work/log.txt" >&2; exit 1; }
sleep 5 # past the connection bursts
ours=$(cpu_over_period "$pid")
connected=$(listeners)
kill -TERM "$pid"; wait "$pid" || true
[ "$connected" -ge "$slots" ] || { echo "only $connected slots stayed connected" >&2; exit 1; }

pids=()
for ((i = 0; i < slots; i++)); do
    ffmpeg -nostdin -v error -i "$url/m$i.mp3" -f s16le -ar 44100 - > /dev/null &
    pids+=($!)
done
for _ in $(seq 300); do [ "$(listeners)" -ge "$slots" ] && break; sleep 0.1; done
sleep 5
peers=$(cpu_over_period "${pids[@]}")
kill "${pids[@]}"; wait "${pids[@]}" 2>/dev/null || true

report_cpu logger_streams_cpu "$ours" ffmpeg_x16_cpu "$peers" logger_to_ffmpeg_ratio
