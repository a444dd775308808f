"""The test bed's delay line: bridges two interfaces of its namespace in
user space, holding every frame for the given one-way delay. PACKET_VNET_HDR
carries the checksum and segmentation offload state of each frame across
unchanged.

usage: delay_line.py IFACE_A IFACE_B ONE_WAY_MS"""

import heapq
import select
import socket
import sys
import time

SOL_PACKET, PACKET_VNET_HDR, PACKET_IGNORE_OUTGOING, PACKET_OUTGOING = 263, 15, 23, 4


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    delay = float(sys.argv[3]) / 1000.0
    socks = []
    for name in sys.argv[1:3]:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
        try:
            s.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        except OSError:
            pass
        s.bind((name, 0))
        s.setblocking(False)
        socks.append(s)
    other = {socks[0]: socks[1], socks[1]: socks[0]}
    queue, seq = [], 0
    print("ready", flush=True)
    while True:
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else None
        readable, _, _ = select.select(socks, [], [], timeout)
        now = time.monotonic()
        for s in readable:
            while True:
                try:
                    frame, addr = s.recvfrom(262144)
                except BlockingIOError:
                    break
                if addr[2] != PACKET_OUTGOING:
                    heapq.heappush(queue, (now + delay, seq, other[s], frame))
                    seq += 1
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, out, frame = heapq.heappop(queue)
            try:
                out.send(frame)
            except OSError as e:
                print("delay line: dropped a frame:", e, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
