#!/usr/bin/env bash
# How soon a whole-file digest in progress gives way, on the running service over loopback: the
# time from a cancel, a replacing request or SIGTERM to the cancel's reply, the interrupted
# request's reply and the process's exit. Also the speed of a download's opening digest over a
# sparse file against md5sum of the same file, in the same run (the digest must stay as fast).
#   bench/digest_interrupt.sh [upload GiB = 20] [download GiB = 50] [speed GiB = 4] [rounds = 3]
# VELK_BINARY: another binary built with the same VELK_FS_ROOT (for "before" figures).
# DIGEST_BENCH_MODES: some of "upload-cancel upload-replace download-cancel download-replace
# download-stop speed" (all by default).
# The sparse files take no disk space, but the upload's declared size must fit the free space.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller -j"$(nproc)" >/dev/null

# shellcheck source=bench/running_service.sh
source "$here/bench/running_service.sh"
work=$(mktemp -d) # a temporary directory: the service deletes what it served from there
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
configure_service "[{\"name\": \"load_image\", \"command\": \"true\"},
  {\"name\": \"get_device_info\", \"command\": \"echo \$\$path >&2\"}]"
binary=${VELK_BINARY:-$binary}

upload_gib=${1:-20}
download_gib=${2:-50}
speed_gib=${3:-4}
rounds=${4:-3}

run_python() {
  python3 - "$main_port" "$service_pid" "$work" "$@" <<'EOF'
import base64, hashlib, http.client, json, os, socket, subprocess, sys, threading, time

port, pid, work, mode, gib = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])

def post(route, body=None, timeout=3600):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.connect()
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = json.dumps(body or {}).encode()
    connection.request("POST", "/api/v1/" + route, data, {"Content-Type": "application/json"})
    reply = connection.getresponse()
    text = reply.read()
    connection.close()
    return json.loads(text) if reply.status == 200 else {"status": reply.status}

def read_bytes():
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0

def wait_reading():
    start = read_bytes()
    deadline = time.monotonic() + 60
    while read_bytes() - start < (256 << 20):
        if time.monotonic() > deadline:
            sys.exit("no digest in progress")
        time.sleep(0.01)

def in_background(route, body):
    result = {}
    def run():
        result["reply"] = post(route, body)
        result["at"] = time.monotonic()
    thread = threading.Thread(target=run)
    thread.start()
    return thread, result

def error_of(reply):
    return base64.b64decode(reply.get("error_output", "")).decode(errors="replace")

def sparse(name, size):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path

size = gib << 30
def upload_request(name, size):
    return {"filename": name, "file_parts_count": "1", "file_size": str(size), "file_part": "0",
            "offset": "0", "file_content": base64.b64encode(b"a" * 1024).decode(),
            "checksum": base64.b64encode(hashlib.md5(b"a" * 1024).digest()).decode()}

if mode in ("upload-cancel", "upload-replace"):
    thread, result = in_background("load_image", upload_request("huge.bin", size))
    wait_reading()
    start = time.monotonic()
    if mode == "upload-cancel":
        post("cancel_image_loading")
        what = "cancel answered in %.3f s" % (time.monotonic() - start)
    else:
        reply = post("load_image", upload_request("small.bin", 1024))
        what = "another upload answered in %.3f s (%s)" % (time.monotonic() - start, reply.get("exit_status"))
    thread.join()
    print("upload %d GiB, %s: %s, upload answered %.3f s after it: %s"
          % (gib, mode.split("-")[1], what, result["at"] - start, error_of(result["reply"]) or result["reply"]))
elif mode in ("download-cancel", "download-replace", "download-stop"):
    path = sparse("huge.bin", size)
    thread, result = in_background("get_device_info", {"path": path})
    wait_reading()
    start = time.monotonic()
    if mode == "download-cancel":
        post("cancel_device_info_loading")
        what = "cancel answered in %.3f s" % (time.monotonic() - start)
    elif mode == "download-replace":
        small = os.path.join(work, "small.bin")
        with open(small, "wb") as f:
            f.write(b"small")
        reply = post("get_device_info", {"path": small})
        what = "replacing request answered in %.3f s (file_size %s)" % (time.monotonic() - start,
                                                                       reply.get("file_size"))
    else:
        os.kill(pid, 15)
        while os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z":
            time.sleep(0.005)
        what = "SIGTERM to exit (zombie) in %.3f s" % (time.monotonic() - start)
    thread.join()
    print("download %d GiB, %s: %s, download answered %.3f s after it: %s"
          % (gib, mode.split("-")[1], what, result["at"] - start,
             error_of(result["reply"]) or result["reply"]))
elif mode == "speed":
    path = sparse("speed.bin", size)
    start = time.monotonic()
    md5sum = subprocess.run(["md5sum", path], capture_output=True, check=True).stdout.split()[0].decode()
    md5sum_seconds = time.monotonic() - start
    # The command's own time (echo) is small beside gigabytes of digest.
    start = time.monotonic()
    reply = post("get_device_info", {"path": path})
    service_seconds = time.monotonic() - start
    part = post("get_device_info_part", {"offset": "0", "length": "1"})
    same = base64.b64decode(part.get("checksum", "")).hex() == md5sum
    post("cancel_device_info_loading")
    print("digest of %d GiB sparse: service %.2f s (%.0f MiB/s), md5sum %.2f s (%.0f MiB/s), ratio %.2f, same digest: %s"
          % (gib, service_seconds, (size >> 20) / service_seconds, md5sum_seconds, (size >> 20) / md5sum_seconds,
             service_seconds / md5sum_seconds, same))
EOF
}

echo "binary: $binary"
for mode in ${DIGEST_BENCH_MODES:-upload-cancel upload-replace download-cancel download-replace download-stop speed}; do
  [ "$mode" = speed ] && continue
  gib=$download_gib
  case $mode in upload-*) gib=$upload_gib ;; esac
  start_service
  run_python "$mode" "$gib"
  stop_service
done
case " ${DIGEST_BENCH_MODES:-speed} " in
  *" speed "*)
    start_service
    for _ in $(seq "$rounds"); do
      run_python speed "$speed_gib"
    done
    ;;
esac
