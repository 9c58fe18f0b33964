#!/usr/bin/env python3
# Drives the window benchmark inside a network namespace that has only loopback, under Xvfb and a
# private session bus: one download without a page and one through the real window, per speed.
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = os.environ["VM_PROGRAM"]
SERVICE = os.environ["VM_DEMO_SERVICE"]
MIB = int(os.environ.get("VM_BENCH_MIB", "1024"))
WORK = os.environ.get("VM_BENCH_WORK", tempfile.gettempdir())


def now_ms():
    return time.time() * 1000


def wait_for(condition, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def service_requests(root):
    with urllib.request.urlopen(root + "__control/requests") as r:
        return [entry["path"] for entry in json.load(r)]


def pss_kib(root_pid):
    """PSS of the process and all its descendants, by command name."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    totals, todo = {}, [root_pid]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss = int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            continue
        totals[name] = totals.get(name, 0) + pss
    return totals


def memory_text(totals):
    parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in sorted(totals.items()))
    return f"{sum(totals.values()) / 1024:.0f} MiB ({parts})"


def version_file_ms(home):
    for folder, _, files in os.walk(home):
        if "version.lib" in files:
            return os.stat(os.path.join(folder, "version.lib")).st_mtime_ns / 1e6
    raise RuntimeError("no version.lib was written")


def stop(process):
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def without_page(root, work):
    home = tempfile.mkdtemp(dir=work, prefix="home-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), HOME=home, VLDX_SITE_ROOT=root)
    program = subprocess.Popen([PROGRAM, "--browser", "--port", "0"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        address = None
        for line in program.stdout:
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)/#(\w+)$", line.strip())
            if m:
                address = m.groups()
                break
        origin, key = address

        def command(name, args):
            request = urllib.request.Request(f"{origin}/__bridge/invoke/{name}", json.dumps(args).encode(),
                                             {"X-Valdrin-Key": key, "Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=1800) as r:
                return json.load(r)

        info = command("api_login", {"username": "large@valdrin.test", "password": "large"})["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        command("db_upsert_libraries", {"userId": auth["userId"], "libs": command("api_get_libs", {"auth": auth})["libs"]})
        files = command("api_get_download_files", {"auth": auth, "downloadCode": "LL-901-DEMO", "preferredServer": None})
        command("db_upsert_files", {"userId": auth["userId"], "files": files["file_locations"], "libStatus": "DOWNLOADING"})
        started = now_ms()
        command("download_library", {"prodNum": 901})
        return (version_file_ms(home) - started) / 1000
    finally:
        stop(program)
        shutil.rmtree(home, ignore_errors=True)


def page_reports(log):
    reports = {}
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t", 3)
                if len(fields) == 4 and fields[2] == "WINDOW TEST":
                    report = json.loads(fields[3])
                    reports[report["kind"]] = report
    except FileNotFoundError:
        pass
    return reports


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def click(window, x, y):
    xdo("mousemove", "--window", window, str(x), str(y), "click", "1")


def with_page(root, work, page):
    home = tempfile.mkdtemp(dir=work, prefix="home-")
    stalls = os.path.join(home, "stalls.log")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), HOME=home, VLDX_SITE_ROOT=root,
               VLDX_TEST_PAGE_DIR=page, VLDX_BENCH_STALL_LOG=stalls)
    log = os.path.join(home, "data", "com.valdrinaudio.manager", "vm.log")
    program = subprocess.Popen([PROGRAM], env=env)
    try:
        wait_for(lambda: "/" in service_requests(root), 120, "the page's first request")
        window = wait_for(lambda: xdo("search", "--name", "^Valdrin Manager$").split("\n")[0], 60, "the window")
        xdo("windowfocus", "--sync", window)
        time.sleep(1)
        xdo("key", "Tab", "Tab", "Return")
        time.sleep(1)
        xdo("type", "--delay", "20", "large@valdrin.test")
        xdo("key", "Tab")
        xdo("type", "--delay", "20", "large")
        xdo("key", "Return")
        wait_for(lambda: "/fernhub/api/1.0/libs.php" in service_requests(root), 60, "the library list")
        time.sleep(5)  # idle at the collection
        idle = pss_kib(program.pid)
        click(window, 37, 213)
        wait_for(lambda: "/fernhub/api/1.0/service.php" in service_requests(root), 30, "the file list")
        time.sleep(1)
        click(window, 377, 300)
        time.sleep(0.5)
        click(window, 551, 578)
        downloading = wait_for(lambda: page_reports(log).get("downloading"), 120, "the download's start")
        click(window, *downloading["tab"])
        installed = wait_for(lambda: page_reports(log).get("installed"), 1800, "the install")
        core_installed = version_file_ms(home)
        time.sleep(2)
        end = pss_kib(program.pid)
        collection = page_reports(log).get("collection")
        queued_at = installed["times"][0]
        longest = 0
        with open(stalls) as f:
            for line in f:
                at, gap = (int(v) for v in line.split())
                if queued_at <= at <= installed["installedAt"] + gap:
                    longest = max(longest, gap)
        return {
            "seconds": (core_installed - queued_at) / 1000,
            "lag": installed["installedAt"] - core_installed,
            "stages": installed["stages"],
            "stall": longest,
            "click": (collection["collectionAt"] - collection["clickAt"]) if collection else None,
            "click_during": bool(collection) and collection["collectionAt"] < core_installed,
            "idle": idle,
            "end": end,
        }
    finally:
        stop(program)
        shutil.rmtree(home, ignore_errors=True)


def shape(rate):
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)
    if rate is None:
        return True
    done = subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "1mb",
                           "latency", "50ms"], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"window-events: cannot shape loopback to {rate} ({done.stderr.strip()}): the kernel may lack tbf")
    return done.returncode == 0


def main():
    work = tempfile.mkdtemp(dir=WORK, prefix="vm-bench-window-events-")
    try:
        demo = os.path.join(work, "demo")
        subprocess.run([os.path.join(SOURCE, "tools/demo-service/make-large-library"), demo, str(MIB)], check=True,
                       stdout=subprocess.DEVNULL)
        page = os.path.join(work, "page")
        shutil.copytree(os.path.join(SOURCE, "ui", "dist"), page)
        with open(os.path.join(page, "index.html")) as f:
            index = f.read()
        at = index.index("<script")
        with open(os.path.join(page, "index.html"), "w") as f:
            f.write(index[:at] + '<script src="/recorder.js"></script>\n    ' + index[at:])
        shutil.copy(os.path.join(SOURCE, "tests/integration/desktop/page_recorder.js"), os.path.join(page, "recorder.js"))

        service = subprocess.Popen([SERVICE, "--data", os.path.join(demo, "catalogue.json"), "--files",
                                    os.path.join(demo, "files"), "--port", "0"], stdout=subprocess.PIPE, text=True)
        root = re.search(r"(http://\S+/)", service.stdout.readline()).group(1)
        cpus = len(os.sched_getaffinity(0))
        try:
            for label, rate in (("full loopback speed", None), ("100 MB/s", "800mbit")):
                if not shape(rate):
                    continue
                without = without_page(root, work)
                run = with_page(root, work, page)
                print(f"window-events, {MIB} MiB at {label} on {cpus} processors:")
                print(f"  download without a page {without:.2f} s, through the window {run['seconds']:.2f} s, "
                      f"ratio {run['seconds'] / without:.3f} (goal at most 1.10)")
                print(f"  the page heard of INSTALLED {run['lag']:.0f} ms after the core (goal at most 250 ms); "
                      f"stages {run['stages']}")
                stall = f"{run['stall']} ms" if run["stall"] else "under 20 ms (no gap above the meter's threshold)"
                print(f"  longest main-loop stall during the run {stall} (goal at most 100 ms)")
                print(f"  a click on MY COLLECTION showed in {run['click']} ms, "
                      f"{'during' if run['click_during'] else 'NOT during'} the download")
                print(f"  memory (PSS): idle at the collection {memory_text(run['idle'])}; "
                      f"at the end {memory_text(run['end'])}")
                sys.stdout.flush()
        finally:
            shape(None)
            stop(service)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
