#!/usr/bin/env python3
"""Drives the git server's flood figures for flood.sh: honest clones, a churn of silent
connections from many loopback addresses, and the daemon's threads and RSS meanwhile.

  flood.py parallel <pid> <port> <url> <work> <clones> <address>
      that many clones of url at once from one address
  flood.py churn <pid> <port> <url> <work> <clones> <address> <addresses> <rate> <hold>
      silent connections from <addresses> loopback addresses (127.0.1.1 on), <rate> new ones a
      second, each held <hold> seconds; once the first ones are let go, <clones> clones one
      after another from <address>

GIT_SSH_COMMAND is the ssh that logs in; the clones add their source address to it. Prints
one line of figures.
"""
import collections
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import threading
import time

IP_BIND_ADDRESS_NO_PORT = 24  # linux/in.h: the port is chosen at connect, per destination


def status(pid):
    """Threads and VmRSS (KiB) of the process."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Threads", "VmRSS"):
                values[key] = int(rest.split()[0])
    return values.get("Threads", 0), values.get("VmRSS", 0)


class Sampler(threading.Thread):
    """The most threads and RSS of the daemon, looked at every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.rss = pid, 0, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            threads, rss = status(self.pid)
            self.threads, self.rss = max(self.threads, threads), max(self.rss, rss)
            time.sleep(0.05)


def clone(url, work, n, address):
    """One clone from the address: whether it worked and how long it took."""
    env = dict(os.environ)
    env["GIT_SSH_COMMAND"] = env["GIT_SSH_COMMAND"] + f" -o BindAddress={address}"
    target = os.path.join(work, f"clone-{address}-{n}")
    started = time.monotonic()
    r = subprocess.run(["git", "clone", "-q", url, target], env=env, capture_output=True,
                       text=True, timeout=300)
    took = time.monotonic() - started
    subprocess.run(["rm", "-rf", target])
    return r.returncode == 0, took, r.stderr.strip().splitlines()[:1] if r.returncode else []


def report(name, results, sampler, at_rest, extra=""):
    times = [t for ok, t, _ in results if ok]
    slowest = f"{max(times):.2f} s" if times else "-"
    errors = collections.Counter(e[0] for ok, _, e in results if not ok and e)
    print(f"{name}: {len(times)} of {len(results)} clones served, the slowest in {slowest}; "
          f"daemon: threads {at_rest[0]} at rest, at most {sampler.threads}; "
          f"RSS {at_rest[1] // 1024} MiB at rest, at most {sampler.rss // 1024} MiB{extra}")
    for e, n in errors.most_common(3):
        print(f"  {n} failed: {e}")


def parallel(pid, url, work, clones, address):
    at_rest = status(pid)
    sampler = Sampler(pid)
    sampler.start()
    results = [None] * clones
    def one(i):
        results[i] = clone(url, work, i, address)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(clones)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sampler.stop.set()
    report(f"{clones} parallel clones from {address}", results, sampler, at_rest)


def flood(port, sources, rate, hold, done, opened, failed):
    """Opens rate connections a second from the sources in turn, each closed hold seconds
    later, until done is set. Runs in a process of its own, to have descriptors of its own."""
    held = collections.deque()
    started = time.monotonic()
    n = 0
    while not done.is_set():
        now = time.monotonic()
        due = int((now - started) * rate)
        while n < due:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((sources[n % len(sources)], 0))
                s.connect_ex(("127.0.0.1", port))
                held.append((now + hold, s))
                with opened.get_lock():
                    opened.value += 1
            except OSError:
                s.close()
                with failed.get_lock():
                    failed.value += 1
            n += 1
        while held and held[0][0] <= now:
            held.popleft()[1].close()
        time.sleep(0.002)
    for _, s in held:
        s.close()


def churn(pid, port, url, work, clones, address, addresses, rate, hold):
    if not 1 <= addresses <= 250:
        sys.exit("flood: 1 to 250 addresses")
    # Each flooding process holds what its descriptor limit lets it.
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    procs = max(1, -(-(rate * hold) // max(soft - 1000, 1000)))
    procs = min(procs, addresses)
    at_rest = status(pid)
    before = [clone(url, work, i, address) for i in range(3)]
    sampler = Sampler(pid)
    sampler.start()
    done = multiprocessing.Event()
    opened, failed = multiprocessing.Value("l", 0), multiprocessing.Value("l", 0)
    sources = [f"127.0.1.{i + 1}" for i in range(addresses)]
    flooders = [multiprocessing.Process(
        target=flood, args=(port, sources[k::procs], rate / procs, hold, done, opened, failed),
        daemon=True) for k in range(procs)]
    flood_started = time.monotonic()
    for f in flooders:
        f.start()
    time.sleep(hold)  # until as many are held as the churn ever holds
    results = [clone(url, work, i, address) for i in range(clones)]
    done.set()
    for f in flooders:
        f.join()
    took = time.monotonic() - flood_started
    sampler.stop.set()
    slowest_before = max(t for _, t, _ in before)  # all served: nothing floods yet
    report(f"churn of {opened.value} connections from {addresses} addresses in {took:.0f} s "
           f"({rate}/s, each held {hold} s) beside {clones} clones from {address}",
           results, sampler, at_rest,
           f"; slowest clone before the churn {slowest_before:.2f} s"
           + (f"; {failed.value} connections could not be opened" if failed.value else ""))


def main():
    if len(sys.argv) < 8:
        sys.exit(__doc__)
    mode, pid, port, url, work, clones, address = sys.argv[1:8]
    if mode == "parallel":
        parallel(int(pid), url, work, int(clones), address)
    elif mode == "churn" and len(sys.argv) == 11:
        addresses, rate, hold = (int(v) for v in sys.argv[8:11])
        churn(int(pid), int(port), url, work, int(clones), address, addresses, rate, hold)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
