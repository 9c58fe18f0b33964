# Serves each reply from the stand-in service's libs.php and calls api_get_libs on the real
# program in browser mode: once, then eight times at once, each time on a freshly started program,
# whose VmHWM is read from /proc. Prints the peaks and their ratios to the goals.

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
VALUE_BOUND = 500_000  # json_value_limit in src/json/outside_json.hpp
BYTE_BOUND = 16 * MiB  # api_reply_limit in src/api/api_request.hpp
GOAL_ONE, GOAL_EIGHT = 256, 1024  # MiB of the process's peak


def joined(item, count, open_="[", close="]"):
    return open_ + ",".join([item] * count) + close


# The replies: each as costly as the bounds allow in its own way, then two past them.
REPLIES = {
    "empty objects": lambda: joined("{}", VALUE_BOUND - 1),
    "keys of objects": lambda: "{" + ",".join(f'"{i:06}":{{}}' for i in range((VALUE_BOUND - 1) // 2)) + "}",
    "empty arrays": lambda: joined("[]", VALUE_BOUND - 1),
    "numbers": lambda: joined("1E9", VALUE_BOUND - 1),
    "16-byte strings": lambda: joined('"' + "x" * 16 + '"', VALUE_BOUND - 1),
    "strings filling": lambda: joined('"' + "x" * (BYTE_BOUND // (VALUE_BOUND - 1) - 3) + '"', VALUE_BOUND - 1),
    "one long string": lambda: '{"libs":"' + "x" * (BYTE_BOUND - 12) + '"}',
    "past the values": lambda: joined("{}", (BYTE_BOUND - 2) // 3),
    "past the bytes": lambda: joined("0", BYTE_BOUND // 2),
}


def post(port, path, body, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request("POST", path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def status_mib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    raise RuntimeError(f"no {field} for {pid}")


class Program:
    def __init__(self, build, work, site_root):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), HOME=work, VLDX_SITE_ROOT=site_root)
        self.process = subprocess.Popen([os.path.join(build, "src/valdrin-manager"), "--browser", "--port", "0"],
                                        stdout=subprocess.PIPE, text=True, env=env)
        found = re.search(r"127\.0\.0\.1:(\d+)/#([0-9a-f]{64})", self.process.stdout.readline())
        if not found:
            raise RuntimeError("the program did not start")
        self.port, self.key = int(found.group(1)), found.group(2)
        time.sleep(0.5)  # let start-up settle before the idle reading

    def peak_of(self, calls):
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from the present size
        idle = status_mib(self.process.pid, "VmRSS")
        answers = [None] * calls

        def call(i):
            answers[i] = post(self.port, "/__bridge/invoke/api_get_libs",
                              json.dumps({"auth": {"secret": "demo-secret-1001", "userId": 1001}}),
                              {"X-Valdrin-Key": self.key})

        threads = [threading.Thread(target=call, args=(i,)) for i in range(calls)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return idle, status_mib(self.process.pid, "VmHWM"), answers

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main():
    build, parent = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vm-bench-reply-memory-", dir=parent)
    service = None
    try:
        subprocess.run(["tools/demo-service/make-demo-data", os.path.join(work, "demo")], check=True,
                       stdout=subprocess.DEVNULL)
        service = subprocess.Popen([os.path.join(build, "tools/demo-service/valdrin-demo-service"), "--data",
                                    os.path.join(work, "demo/catalogue.json"), "--files",
                                    os.path.join(work, "demo/files"), "--port", "0"],
                                   stdout=subprocess.PIPE, text=True)
        site_port = int(re.search(r"127\.0\.0\.1:(\d+)/", service.stdout.readline()).group(1))
        site_root = f"http://127.0.0.1:{site_port}/"
        print(f"{'reply':18} {'MiB':>5} {'answer':>6}  {'one call: peak (rise)':>22} {'ratio':>6}"
              f"  {'eight at once: peak (rise)':>27} {'ratio':>6}")
        over = False
        for name, write in REPLIES.items():
            body = write()
            status, _ = post(site_port, "/__control/endpoint", json.dumps({"path": "libs.php", "body": body}))
            assert status == 200, f"the stand-in refused the reply {name}"
            peaks = []
            for calls in (1, 8):
                program = Program(build, work, site_root)
                try:
                    peaks.append(program.peak_of(calls))
                finally:
                    program.stop()
            (idle1, peak1, answers1), (idle8, peak8, _) = peaks
            over |= peak1 > GOAL_ONE or peak8 > GOAL_EIGHT
            print(f"{name:18} {len(body) / MiB:5.1f} {answers1[0][0]:>6}  {peak1:>12} ({peak1 - idle1:>4}) MiB"
                  f" {peak1 / GOAL_ONE:6.2f}  {peak8:>17} ({peak8 - idle8:>4}) MiB {peak8 / GOAL_EIGHT:6.2f}",
                  flush=True)
        print(f"ratios are to the goals: {GOAL_ONE} MiB for one call, {GOAL_EIGHT} MiB for eight at once")
        return 1 if over else 0
    finally:
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
