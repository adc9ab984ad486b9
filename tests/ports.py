"""Ports for the programs a test starts on 127.0.0.1."""
import random
import socket


def free_port():
    """A port free for TCP and UDP on 127.0.0.1 a moment ago, for a program that binds it
    itself. Drawn at random below the kernel's ephemeral range: a port the kernel hands out
    (bind to 0) goes to the next test that asks just as well, and any outgoing connection of
    another test may take it before the program binds it."""
    low, high = 20000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]) - 1)
    except OSError:
        pass
    for _ in range(200):
        port = random.randint(low, high)
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise AssertionError("no free port on 127.0.0.1")
