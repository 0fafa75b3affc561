#!/usr/bin/python3
"""The client side of bench/fault_matrix.sh, run in the lab's gateway
namespace (where an operator's clients would stand) with Debian's python3
and python3-pymysql.

  fault_matrix.py watch DIR    probes and writes through the VIP until DIR/stop appears
  fault_matrix.py recovery DIR FAULT_AT END_AT
                               seconds from FAULT_AT until the pair served again for good
  fault_matrix.py check DIR    acknowledged writes lost and rows that differ

DIR/client.cnf is a 0600 option file ([client] user, password, host,
database) read by the driver; the password is never on a command line.

watch runs two things side by side:
- the prober: every 100 ms a new probe starts, asking three things at once,
  each bounded by PROBE_TIMEOUT: the VIP answers ping, the management node's
  API (POST /nimvex/api on 8080) answers 200, and a write through the VIP
  commits. One line per probe in DIR/probes: start time and 1/0 for each.
- the writer: one transaction after another through the VIP, each inserting
  row SEQ into NvxFaultRowsVO and setting row SEQ % COUNTERS of
  NvxFaultCounterVO to SEQ, so that writes taken by both nodes show as rows
  whose values differ, not only as extra rows. SEQ grows by one for every
  attempt; an attempt whose COMMIT returned OK is appended to DIR/acks (SEQ,
  the time, and the node that took it). A failed or unanswered attempt is
  not acknowledged, whatever the database did with it.

check reads DIR/rows-A, rows-B (the two databases' tables, "R id val" and
"C id val" lines, written by the driver) and DIR/holder, and prints
"LOST DIFFER": acknowledged inserts missing from the holder's table plus
counters whose value there is older than their last acknowledged update,
and rows present on one node only or with other values on the other.
"""

import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.request

import pymysql

VIP = "198.51.100.100"
API = "http://%s:8080/nimvex/api" % VIP
COUNTERS = 16
TICK = 0.1
PROBE_TIMEOUT = 1.0
WRITE_PAUSE = 0.05
BREAK = 3


def connect(cnf, timeout):
    return pymysql.connect(read_default_file=cnf, connect_timeout=timeout,
                           read_timeout=timeout * 2, write_timeout=timeout * 2,
                           autocommit=False)


# ---------------------------------------------------------------- prober

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ping(ident):
    """One ICMP echo to the VIP, answered within PROBE_TIMEOUT."""
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    except OSError:
        return False
    try:
        header = struct.pack("!BBHHH", 8, 0, 0, ident, 1)
        payload = b"nvx-fault-matrix"
        packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, 1) + payload
        deadline = time.time() + PROBE_TIMEOUT
        sock.sendto(packet, (VIP, 0))
        while True:
            left = deadline - time.time()
            if left <= 0:
                return False
            sock.settimeout(left)
            data, addr = sock.recvfrom(1024)
            ihl = (data[0] & 0x0F) * 4
            kind, _, _, rid, _ = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if addr[0] == VIP and kind == 0 and rid == ident:
                return True
    except OSError:
        return False
    finally:
        sock.close()


def api():
    req = urllib.request.Request(API, data=b'{"faultMatrixProbe": {}}', method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=PROBE_TIMEOUT) as r:
            return r.status == 200
    except Exception:
        return False


def db_write(cnf):
    try:
        c = connect(cnf, PROBE_TIMEOUT)
    except Exception:
        return False
    try:
        with c.cursor() as cur:
            cur.execute("INSERT INTO NvxFaultProbeVO (id, at) VALUES (%s, NOW(6))",
                        (random.getrandbits(62),))
        c.commit()
        return True
    except Exception:
        return False
    finally:
        try:
            c.close()
        except Exception:
            pass


class Prober:
    def __init__(self, cnf, out):
        self.cnf = cnf
        self.out = out
        self.lock = threading.Lock()

    def probe(self, n, start):
        results = {}

        def run(name, fn, *args):
            results[name] = fn(*args)

        threads = [threading.Thread(target=run, args=("ping", ping, n & 0xFFFF)),
                   threading.Thread(target=run, args=("api", api)),
                   threading.Thread(target=run, args=("db", db_write, self.cnf))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        line = "%.3f %d %d %d\n" % (start, results["ping"], results["api"], results["db"])
        with self.lock:
            self.out.write(line)
            self.out.flush()

    def run(self, stop):
        n = 0
        next_at = time.time()
        while not stop():
            n += 1
            threading.Thread(target=self.probe, args=(n, next_at), daemon=True).start()
            next_at += TICK
            pause = next_at - time.time()
            if pause > 0:
                time.sleep(pause)
            else:
                next_at = time.time()


# ---------------------------------------------------------------- writer

def writer(cnf, acks, stop, first_seq):
    seq = first_seq
    conn = None
    node = ""
    while not stop():
        seq += 1
        try:
            if conn is None:
                conn = connect(cnf, 2.0)
                with conn.cursor() as cur:
                    cur.execute("SELECT @@hostname")
                    node = cur.fetchone()[0]
            with conn.cursor() as cur:
                cur.execute("INSERT INTO NvxFaultRowsVO (id, val) VALUES (%s, %s)", (seq, seq))
                cur.execute("UPDATE NvxFaultCounterVO SET val = %s WHERE id = %s", (seq, seq % COUNTERS))
            conn.commit()
        except Exception:
            if conn is not None:
                try:
                    conn.close()
                except Exception:
                    pass
            conn = None
            time.sleep(0.2)
            continue
        acks.write("%d %.3f %s\n" % (seq, time.time(), node))
        acks.flush()
        time.sleep(WRITE_PAUSE)
    if conn is not None:
        conn.close()


def watch(d):
    cnf = os.path.join(d, "client.cnf")
    stop_file = os.path.join(d, "stop")

    def stop():
        return os.path.exists(stop_file)

    with open(os.path.join(d, "probes"), "a") as probes, open(os.path.join(d, "acks"), "a") as acks:
        w = threading.Thread(target=writer, args=(cnf, acks, stop, 0))
        w.start()
        Prober(cnf, probes).run(stop)
        w.join()
        # Probes still in flight end within their time-out.
        time.sleep(PROBE_TIMEOUT * 3)


# ---------------------------------------------------------------- results

def recovery(d, fault_at, end_at):
    """Seconds from fault_at to the first probe of the last unbroken stretch
    of all-three successes before end_at ("serves again for good"), and the
    seconds of probes that failed in between; "-" when the stretch never
    came. BREAK failed probes in a row break a stretch: one or two alone
    are a loaded machine's noise as much as an outage."""
    ticks = []
    with open(os.path.join(d, "probes")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            t = float(parts[0])
            if fault_at <= t <= end_at:
                ticks.append((t, parts[1:] == ["1", "1", "1"]))
    ticks.sort()
    back = None
    failed = 0
    in_a_row = 0
    for t, ok in ticks:
        if ok:
            in_a_row = 0
            if back is None:
                back = t
        else:
            failed += 1
            in_a_row += 1
            if in_a_row >= BREAK:
                back = None
    if back is None:
        print("- %.1f" % (failed * TICK))
    else:
        print("%.1f %.1f" % (back - fault_at, failed * TICK))


def read_rows(path):
    rows, counters = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3:
                continue
            (rows if parts[0] == "R" else counters)[int(parts[1])] = int(parts[2])
    return rows, counters


def check(d):
    acked = []
    with open(os.path.join(d, "acks")) as f:
        for line in f:
            if line.strip():
                acked.append(int(line.split()[0]))
    with open(os.path.join(d, "holder")) as f:
        holder = f.read().strip()
    tables = {n: read_rows(os.path.join(d, "rows-" + n)) for n in ("A", "B")}
    rows, counters = tables[holder]
    lost = sum(1 for s in acked if rows.get(s) != s)
    last = {}
    for s in acked:
        last[s % COUNTERS] = max(last.get(s % COUNTERS, 0), s)
    lost += sum(1 for c, s in last.items() if counters.get(c, -1) < s)
    differ = 0
    for i in (0, 1):
        a, b = tables["A"][i], tables["B"][i]
        differ += sum(1 for k in set(a) | set(b) if a.get(k) != b.get(k))
    print(lost, differ)


def main(argv):
    if len(argv) == 2 and argv[0] == "watch":
        watch(argv[1])
    elif len(argv) == 4 and argv[0] == "recovery":
        recovery(argv[1], float(argv[2]), float(argv[3]))
    elif len(argv) == 2 and argv[0] == "check":
        check(argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
