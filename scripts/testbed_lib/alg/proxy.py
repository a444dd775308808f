"""The ALG emulator: a userspace SIP ALG and NAT in the router's namespace.
The router's nftables redirect SIP from the LAN to it (one local port per
server port); it forwards each flow to the server from the router's WAN
address, from a public port the profile's NAT chooses, edits requests and
answers as the profile says, and relays the answers back (conntrack turns
their source back into the server's address and port).

usage: proxy.py --profile NAME --server ADDR --public ADDR --server-private ADDR
                --listen SERVER_PORT:LOCAL_PORT [--listen ...]
Prints "ready" once it listens, then one line per message it relayed."""

import argparse
import asyncio
import random
import socket
import sys
import time

from .edits import Flow
from .profiles import BY_NAME
from .sip import Message, frame

STANDARD_PORT = 5060
MAX_HELD = 1 << 16  # a stream that frames no message in this many bytes is relayed as it is
UDP_IDLE = 120.0  # seconds after which a quiet UDP mapping is forgotten, as a NAT does


def log(*parts):
    print(*parts, flush=True)


class Emulator:
    def __init__(self, profile, server, public, server_private):
        self.profile, self.server, self.public, self.server_private = profile, server, public, server_private
        self.udp_public = {}  # public port -> PublicUdp (shared by the flows of one local port)
        self.udp_flows = {}  # (client address, server port) -> UdpFlow
        self.udp_lock = asyncio.Lock()  # one flow per key, even for datagrams that arrive together

    def public_port(self, local_port):
        """The port the NAT gives a flow from local_port (0: any free one)."""
        if self.profile.nat == "preserve":
            return local_port
        if self.profile.nat == "independent":
            return 40000 + local_port % 20000
        return 0

    def edits(self, transport, server_port):
        """Whether the profile edits this flow's SIP."""
        p = self.profile
        return transport in p.transports and (p.every_port or server_port == STANDARD_PORT)

    def drops(self, msg, server_port):
        return self.profile.drop_invites and server_port == STANDARD_PORT and msg.is_request and msg.method == "INVITE"

    def edit(self, data, flow, server_port, request):
        """data after the profile's edits; None when the message is dropped."""
        msg = Message.parse(data)
        if msg is None:
            return data
        if request and self.drops(msg, server_port):
            return None
        if not self.edits(flow.transport, server_port):
            return data
        for edit in (self.profile.request if request else self.profile.answers):
            edit(msg, flow)
        return msg.encode()

    def bind_public(self, kind, port):
        """A socket on the public address at port, or at any port when that one is taken."""
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((self.public, port))
        except OSError:
            s.bind((self.public, 0))
        s.setblocking(False)
        return s

    # UDP

    async def udp_public_socket(self, local_port):
        port = self.public_port(local_port)
        if port and port in self.udp_public:
            return self.udp_public[port]
        loop = asyncio.get_running_loop()
        _, endpoint = await loop.create_datagram_endpoint(lambda: PublicUdp(self),
                                                          sock=self.bind_public(socket.SOCK_DGRAM, port))
        if port:
            self.udp_public[port] = endpoint
        return endpoint

    async def udp_request(self, listener, data, client, server_port):
        key = (client, server_port)
        async with self.udp_lock:
            flow = self.udp_flows.get(key)
            if flow is None:
                self.forget_idle_udp()
                public = await self.udp_public_socket(client[1])
                flow = UdpFlow(Flow("udp", client[0], client[1], self.public, public.port, self.server, server_port,
                                    self.server_private), listener, public)
                self.udp_flows[key] = flow
                public.flows[(self.server, server_port)] = flow
        flow.used = time.monotonic()
        out = self.edit(data, flow.flow, server_port, request=True)
        log("udp %s:%d -> %s:%d as %s:%d %s" % (*client, self.server, server_port, self.public, flow.public.port,
                                                 "dropped" if out is None else "%d bytes" % len(out)))
        if out is not None:
            flow.public.transport.sendto(out, (self.server, server_port))

    def forget_idle_udp(self):
        now = time.monotonic()
        for key, flow in list(self.udp_flows.items()):
            if now - flow.used > UDP_IDLE:
                del self.udp_flows[key]
                flow.public.flows.pop((self.server, key[1]), None)
                if not flow.public.flows:
                    self.udp_public.pop(flow.public.port, None)
                    flow.public.transport.close()

    # TCP

    async def tcp_client(self, reader, writer, server_port):
        try:
            await self.tcp_relay(reader, writer, server_port)
        except (ConnectionError, OSError) as e:
            log("tcp relay ended: %s" % e)
            writer.close()

    async def tcp_relay(self, reader, writer, server_port):
        client = writer.get_extra_info("peername")
        loop = asyncio.get_running_loop()
        s = self.bind_public(socket.SOCK_STREAM, self.public_port(client[1]))
        try:
            await loop.sock_connect(s, (self.server, server_port))
        except OSError as e:
            log("tcp %s:%d -> %s:%d failed: %s" % (*client, self.server, server_port, e))
            s.close()
            writer.close()
            return
        up_reader, up_writer = await asyncio.open_connection(sock=s)
        flow = Flow("tcp", client[0], client[1], self.public, s.getsockname()[1], self.server, server_port,
                    self.server_private)
        log("tcp %s:%d -> %s:%d as %s:%d" % (*client, self.server, server_port, self.public, flow.public_port))
        await asyncio.gather(self.pump(reader, up_writer, flow, server_port, True),
                             self.pump(up_reader, writer, flow, server_port, False))
        for w in (writer, up_writer):
            w.close()

    async def pump(self, reader, writer, flow, server_port, request):
        """Relays one direction message by message, edited, until end of stream."""
        held = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                held += data
                while True:
                    n = frame(held)
                    if n is None:
                        if len(held) > MAX_HELD:
                            writer.write(held)
                            held = b""
                        break
                    out = self.edit(held[:n], flow, server_port, request)
                    held = held[n:]
                    if out is not None:
                        writer.write(out)
                await writer.drain()
            if held:
                writer.write(held)
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass


class UdpFlow:
    def __init__(self, flow, listener, public):
        self.flow, self.listener, self.public = flow, listener, public
        self.used = time.monotonic()


class Listener(asyncio.DatagramProtocol):
    """The local port the router redirects UDP for server_port to."""

    def __init__(self, emulator, server_port):
        self.emulator, self.server_port = emulator, server_port

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        asyncio.ensure_future(self.emulator.udp_request(self, data, addr, self.server_port))


class PublicUdp(asyncio.DatagramProtocol):
    """One public UDP port: answers from the server go back to the flow they belong to."""

    def __init__(self, emulator):
        self.emulator, self.flows = emulator, {}

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def datagram_received(self, data, addr):
        flow = self.flows.get(addr)
        if flow is None:
            return  # a NAT: nothing comes in that nobody asked for
        flow.used = time.monotonic()
        out = self.emulator.edit(data, flow.flow, flow.flow.server_port, request=False)
        flow.listener.transport.sendto(out, (flow.flow.private, flow.flow.private_port))


async def serve(args):
    emulator = Emulator(BY_NAME[args.profile], args.server, args.public, args.server_private)
    loop = asyncio.get_running_loop()
    for server_port, local_port in args.listen:
        await loop.create_datagram_endpoint(lambda p=server_port: Listener(emulator, p),
                                            local_addr=("0.0.0.0", local_port))
        await asyncio.start_server(lambda r, w, p=server_port: emulator.tcp_client(r, w, p), "0.0.0.0", local_port,
                                   reuse_address=True)
    log("ready")
    await asyncio.Event().wait()


def listen_pair(text):
    server, sep, local = text.partition(":")
    if not (sep and server.isdigit() and local.isdigit()):
        raise argparse.ArgumentTypeError("--listen needs SERVER_PORT:LOCAL_PORT")
    return int(server), int(local)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="alg-emulator", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--profile", required=True, choices=sorted(BY_NAME))
    ap.add_argument("--server", required=True)
    ap.add_argument("--public", required=True)
    ap.add_argument("--server-private", required=True)
    ap.add_argument("--listen", type=listen_pair, action="append", required=True)
    args = ap.parse_args(argv)
    random.seed()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
