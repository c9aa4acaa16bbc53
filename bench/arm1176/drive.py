#!/usr/bin/env python3
"""Instructions and system calls per frame, on an emulated ARM1176: each
relay runs under qemu-arm -cpu arm1176 with the counting plugin, once with no
frame and once with N, one frame at a time; (count with N - count with none)
/ N. Prints a Markdown table."""
import argparse
import os
import pty
import socket
import subprocess
import time
import tty

SIZES = (6, 400)
DIRECTIONS = (("datagram→line", "to"), ("line→datagram", "from"), ("round trip", "both"))


def read_exact(fd, count):
    got = b""
    while len(got) < count:
        got += os.read(fd, count - len(got))
    return got


def recv_exact(sock, count):
    got = b""
    while len(got) < count:
        got += sock.recv(65536)
    return got


def counts(program, args, direction, size, frames):
    """(instructions, system calls) of one run of `program`."""
    master, slave = pty.openpty()
    tty.setraw(master)
    if os.path.lexists(args.device):
        os.unlink(args.device)
    os.symlink(os.ttyname(slave), args.device)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    out = os.path.join(args.work, "counts.txt")
    if os.path.exists(out):
        os.unlink(out)
    relay = subprocess.Popen(["qemu-arm", "-cpu", "arm1176", "-plugin",
                              f"{args.plugin},outfile={out}", program, "-p", str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    frame = bytes([0x61, (size - 4) >> 8, (size - 4) & 0xFF, 0]) + bytes(
        i & 0xFF for i in range(size - 4))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind(("127.0.0.1", 0))
        client.settimeout(10)
        # The client becomes the peer, in every run alike; sent until the
        # relay has bound its port and passes it on.
        hello = bytes([0x61, 0, 0, 0])
        for _ in range(600):
            client.sendto(hello, ("127.0.0.1", port))
            if select_readable(master, 0.05):
                break
        else:
            raise SystemExit(f"{program} did not relay a datagram within 30 s")
        read_exact(master, 4)
        while select_readable(master, 0.2):  # any repeat of it
            os.read(master, 4096)
        for _ in range(frames):
            if direction in ("to", "both"):
                client.sendto(frame, ("127.0.0.1", port))
                read_exact(master, size)
            if direction in ("from", "both"):
                os.write(master, frame)
                recv_exact(client, size)
    os.close(master)  # a hang-up: the relay ends
    relay.wait(timeout=60)
    os.close(slave)  # held until now: without it the line reads as hung up
    with open(out) as f:
        values = dict(line.split() for line in f)
    return int(values["instructions"]), int(values["syscalls"])


def select_readable(fd, timeout):
    import select
    return bool(select.select([fd], [], [], timeout)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("corvexd")
    parser.add_argument("bare")
    args = parser.parse_args()
    n = args.frames
    print(f"instructions and system calls per frame on an emulated ARM1176, N = {n}\n")
    print("| direction | frame | corvexd instructions/frame | bare relay | ratio "
          "| system calls corvexd / bare |")
    print("|---|---|---|---|---|---|")
    for name, direction in DIRECTIONS:
        for size in SIZES:
            per = []
            for program in (args.corvexd, args.bare):
                i0, s0 = counts(program, args, direction, size, 0)
                i1, s1 = counts(program, args, direction, size, n)
                per.append(((i1 - i0) / n, (s1 - s0) / n))
            (ci, cs), (bi, bs) = per
            print(f"| {name} | {size} B | {ci:.0f} | {bi:.0f} | {ci / bi:.1f} "
                  f"| {cs:.1f} / {bs:.1f} |", flush=True)


if __name__ == "__main__":
    main()
