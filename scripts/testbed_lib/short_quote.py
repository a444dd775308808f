"""A router that quotes the bare minimum: for every UDP datagram to port
5060 that arrives on IFACE with TTL 1 (and so expires here), send an ICMP
Time Exceeded back that quotes only its IP header and first 8 bytes, as
RFC 792 asks and old routers do. The router's own, longer one is dropped by
nftables. Prints "ready" once listening; runs until killed.

usage: short_quote.py IFACE"""

import socket
import struct
import sys

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def time_exceeded(packet):
    """The ICMP message (type 11, code 0) quoting the first 28 bytes."""
    header_length = (packet[0] & 0x0F) * 4
    quote = packet[:header_length + 8]
    message = struct.pack("!BBHI", 11, 0, 0, 0) + quote
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def expiring_sip(packet):
    if len(packet) < 28 or packet[0] >> 4 != 4:
        return False
    header_length = (packet[0] & 0x0F) * 4
    ttl, protocol = packet[8], packet[9]
    if ttl != 1 or protocol != socket.IPPROTO_UDP or len(packet) < header_length + 8:
        return False
    return struct.unpack("!H", packet[header_length + 2:header_length + 4])[0] == 5060


def main():
    iface = sys.argv[1]
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    sniff.bind((iface, ETH_P_IP))
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("ready", flush=True)
    while True:
        packet, address = sniff.recvfrom(65535)
        if address[2] == PACKET_OUTGOING or not expiring_sip(packet):
            continue
        source = socket.inet_ntoa(packet[12:16])
        send.sendto(time_exceeded(packet), (source, 0))
        print("quoted 28 bytes to %s" % source, flush=True)


if __name__ == "__main__":
    main()
