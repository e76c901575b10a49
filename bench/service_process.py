"""Starting and stopping the service binary for the Python benchmarks that drive it over loopback."""

import signal
import subprocess
import time


def wait_until_serving(answers_info, attempts):
    """Polls answers_info() every 50 ms until it is true; RuntimeError after attempts tries."""
    for _ in range(attempts):
        if answers_info():
            return
        time.sleep(0.05)
    raise RuntimeError("the service did not start")


def stop(process, seconds):
    """SIGTERM, then SIGKILL if the process has not exited within seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
