#!/usr/bin/env bash
# Runs the shell examples of README.md ("Trying it", "Adding an action") and docs/api.md (upload
# and download) as an operator would paste them, against the built service with the demo's actions
# (the sample's for "Adding an action") on two free loopback ports, and checks what they print. Skipped (exit 77) without curl, jq or openssl.
# Arguments: the service binary, the source directory, the build's fixed-directory prefix.
set -euo pipefail
binary=$1
source=$2
fsroot=$3
for tool in curl jq openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not available"; exit 77; }
done

work=$(mktemp -d)
service=
cleanup() {
  if [ -n "$service" ]; then kill -TERM "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/service.log" ] && tail -20 "$work/service.log" >&2; exit 1; }

# The first ```sh block after the line that starts with $2, from file $1.
block() { awk -v heading="$2" 'index($0, heading) == 1 {f = 1} f && /^```sh/ {g = 1; next} g && /^```/ {exit} g' "$1"; }

# The same fixed directories as the end-to-end tests: start from empty ones.
rm -rf "$fsroot/etc/velk" "$fsroot/var/lib/velk/cache" "$fsroot/tmp/velk"
mkdir -p "$fsroot/etc/velk" "$fsroot/var/lib/velk/cache"
cp "$source/config/velk-controller.log.ini" "$source/config/demo/velk-controller-actions.json" "$fsroot/etc/velk/"

# Free ports: a port taken meanwhile makes the service exit 255, and another pair is tried.
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  main=$((20000 + RANDOM % 20000))
  break_=$((main + 1))
  printf '{ "host": "127.0.0.1", "main_port": %d, "break_port": %d }\n' "$main" "$break_" \
    >"$fsroot/etc/velk/velk-controller.json"
  "$binary" >"$work/service.log" 2>&1 &
  service=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$main/api/v1/info" && \
      curl -s -o /dev/null -X POST "http://127.0.0.1:$break_/api/v1/cancel_current_operation" && break 2
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  service=
done
[ -n "$service" ] || fail "the service did not start"
ports() { sed -e "s/127\.0\.0\.1:8080/127.0.0.1:$main/g" -e "s/127\.0\.0\.1:8081/127.0.0.1:$break_/g"; }

cd "$work"

# README: Trying it.
block "$source/README.md" "## Trying it" | ports >trying.sh
[ -s trying.sh ] || fail "no Trying it block"
bash trying.sh >trying.out 2>&1 || fail "Trying it failed: $(cat trying.out)"
grep -qx '{"revision":"[0-9a-f]*","version":"[0-9.]*"}' trying.out || fail "info: $(cat trying.out)"
grep -q '"process_output":"aGVsbG87IGlkCg=="' trying.out || fail "echo: $(cat trying.out)"
grep -qx '{}' trying.out || fail "cancel: $(cat trying.out)"
grep -q '"error_output":"UHJvY2VzcyB0ZXJtaW5hdGVkIGJ5IHVzZXI=","exit_status":"CrashExit"' trying.out \
  || fail "the sleep was not cancelled: $(cat trying.out)"

# docs/api.md: the shared variables, then the upload of a file of three parts and a bit.
{
  block "$source/docs/api.md" "The examples use" | ports
  block "$source/docs/api.md" "### Upload"
} >upload.sh
head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >image.bin
bash upload.sh >upload.out 2>&1 || fail "upload failed: $(cat upload.out)"
[ "$(grep -c '"bytes_written":1048576,"exit_status":"NormalExit"}' upload.out)" = 3 ] || fail "upload: $(cat upload.out)"
# The demo's load_image command prints the MD5 sum of the file it was given.
grep -q "^$(md5sum <image.bin | cut -d' ' -f1)  .*/tmp/velk/image.bin\$" upload.out || fail "upload: $(cat upload.out)"

# docs/api.md: the download of the service logs, whose file the cancel deletes.
{
  block "$source/docs/api.md" "The examples use" | ports
  block "$source/docs/api.md" "### Download"
} >download.sh
bash download.sh >download.out 2>&1 || fail "download failed: $(cat download.out)"
grep -qx 'checksum ok' download.out || fail "download: $(cat download.out)"
served=$(jq -r .filename < <(tail -1 download.out))
[ -n "$served" ] && [ ! -e "$served" ] || fail "the served file was not deleted: $(cat download.out)"
grep -q "$(uname -s)" logs.out || fail "unexpected logs: $(cat logs.out)"

# The stop of the sample unit: SIGTERM, exit 0, the preferences written back.
kill -TERM "$service"
status=0
wait "$service" || status=$?
service=
[ "$status" = 0 ] || fail "SIGTERM: exit $status"
jq -e ".host == \"127.0.0.1\" and .main_port == $main" "$fsroot/etc/velk/velk-controller.json" >/dev/null \
  || fail "preferences not written back"

# README: Adding an action, to the installed sample, then a restart on the same ports.
cp "$source/config/velk-controller-actions.json" "$fsroot/etc/velk/"
block "$source/README.md" "## Adding an action" >adding.sh
[ -s adding.sh ] || fail "no Adding an action block"
grep -v '^curl ' adding.sh | sed -e "s|/etc/velk/|$fsroot/etc/velk/|g" -e 's/ *&& systemctl restart velk-controller//' \
  >add.sh
bash add.sh >add.out 2>&1 || fail "adding the action failed: $(cat add.out)"
names=$(jq -r '[.actions[].name] | join(" ")' "$fsroot/etc/velk/velk-controller-actions.json")
[ "$names" = "uptime load_image get_service_logs get_device_info disk_usage" ] || fail "actions after adding: $names"
"$binary" >"$work/service.log" 2>&1 &
service=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST "http://127.0.0.1:$main/api/v1/info" && break
  sleep 0.1
done
grep '^curl ' adding.sh | sed -e "s|http://192\.0\.2\.10/|http://127.0.0.1:$main/|" -e "s|/var/lib/velk|$source/config|" \
  >usage.sh
bash usage.sh >usage.out 2>&1 || fail "disk_usage failed: $(cat usage.out)"
grep -q "	$source/config\$" usage.out || fail "disk_usage: $(cat usage.out)"
# Without a path the command refuses instead of measuring the working directory.
refused=$(curl -s -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$main/api/v1/disk_usage")
[ "$(jq -c '[.exit_code, (.error_output | @base64d)]' <<<"$refused")" = '[2,"path is required\n"]' ] \
  || fail "disk_usage without a path: $refused"
kill -TERM "$service"
wait "$service" || fail "SIGTERM after adding the action"
service=
echo "docs examples: ok"
