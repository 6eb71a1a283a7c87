#!/usr/bin/env python3
"""Two drux nodes on the loopback interface (tests/dist/two_nodes.qasm),
connected by the connection module lib/dist_conn.qasm:

  b  a peer with the capabilities this runtime offers;
  c  a peer that does not offer a mandatory one (its connection is refused);
  s  a peer like b, which is stopped (SIGSTOP) without closing its socket;
  a  runs the checks against b and c and prints one line per check.

b and c print {ready, Port} once they listen; a is started with their
ports. When a prints {kill_b, now}, b is killed with SIGKILL and a must
see nodedown; when a prints {stop_s, now}, s is stopped with SIGSTOP
and a must see nodedown within the tick time (10 seconds). a's output is compared with EXPECTED; its standard error
holds the logger's one report of the refused connection to c.

    run_two_nodes.py --drux DRUX [--emulator RUNNER] --modules DIR
"""
import argparse
import os
import re
import signal
import subprocess
import sys

EXPECTED = [
    "{monitor_nodes,0}",
    "{nodes_before,[]}",
    "{registered_name_reply,hello}",
    "{nodes_after,['b@localhost']}",
    "{nodeup,#{node_type=>visible}}",
    "{nodes_connected_info,[{'b@localhost',#{node_type=>visible}}]}",
    "{nodes_this_info,[{'a@localhost',#{connection_id=>undefined,node_type=>this}}]}",
    "{echo_pid_node,'b@localhost'}",
    "{pid_reply,ping}",
    "{in_order,true}",
    "{big_size,10000000}",
    "{big_crc,916048135}",
    "{link_exit,{'EXIT','b@localhost',boom}}",
    "{monitor_down,{'DOWN',process,'b@localhost',bang}}",
    "{spawn_monitor,{ok,'b@localhost'}}",
    "{spawn_monitor_down,{'DOWN',process,'b@localhost',spawned}}",
    "{spawn_link_exit,{'EXIT','b@localhost',linked}}",
    "{spawn_requester_gone,{'DOWN',process,'b@localhost',survived}}",
    "{spawn_undef,ok}",
    "{spawn_undef_down,undef}",
    "{spawn_badopt_remote,{error,badopt}}",
    "{spawn_badopt_local,{error,badopt}}",
    "{spawn_noconnection,{error,noconnection}}",
    "{refused,'c@localhost'}",
    "{nodes_without_c,['b@localhost']}",
    "{kill_b,now}",
    "{nodedown,'b@localhost'}",
    "{nodes_nodedown,#{node_type=>visible,nodedown_reason=>{connection_closed,closed}}}",
    "{nodes_at_end,[]}",
    "{stop_s,now}",
    "{nodedown_s,'s@localhost'}",
    "{nodes_tick_timeout,#{node_type=>visible,nodedown_reason=>net_tick_timeout}}",
    "{monitor_nodes_off,1}",
]
REFUSAL = re.compile(r"^<\d+\.\d+\.\d+> attempted to enable connection to node 'c@localhost' "
                     r"which does not support all mandatory capabilities\.$")
COOKIE = "two-nodes-test-cookie"


def command(opts, *run):
    cmd = [opts.drux, "--", "-noshell", "-pa", opts.modules, "-run", "two_nodes"] + list(run)
    return (opts.emulator.split() if opts.emulator else []) + cmd


def start_peer(opts, name, remove):
    p = subprocess.Popen(command(opts, "peer", name, COOKIE, str(remove)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    m = re.fullmatch(r"\{ready,(\d+)\}", line)
    if not m:
        p.kill()
        sys.exit(f"{name} did not start: {line!r} {p.stderr.read()!r}")
    return p, m.group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drux", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--modules", required=True)
    opts = ap.parse_args()

    b, port_b = start_peer(opts, "b@localhost", 0)
    c, port_c = start_peer(opts, "c@localhost", 4)
    s, port_s = start_peer(opts, "s@localhost", 0)
    a = subprocess.Popen(command(opts, "main", COOKIE, port_b, port_c, port_s), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    lines = []
    for raw in a.stdout:
        line = raw.rstrip("\r\n").replace("\r", "")
        lines.append(line)
        if line == "{kill_b,now}":
            b.send_signal(signal.SIGKILL)
        if line == "{stop_s,now}":
            s.send_signal(signal.SIGSTOP)
    status = a.wait()
    # The logger reports the refused connection on standard error, and
    # nothing else may be there.
    err = [l for l in a.stderr.read().replace("\r", "").split("\n") if l]
    refusals = sum(1 for l in err if REFUSAL.match(l))
    for p in (b, c, s):
        if p.poll() is None:
            p.kill()
        p.wait()

    failures = []
    if lines != EXPECTED:
        failures.append("output:\n  " + "\n  ".join(lines) + "\nexpected:\n  " + "\n  ".join(EXPECTED))
    if refusals != 1:
        failures.append(f"{refusals} refusals of c logged, expected 1")
    if status != 0:
        failures.append(f"a exited with status {status}")
    if len(err) != refusals:
        failures.append(f"a wrote to standard error: {err!r}")
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
