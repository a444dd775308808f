"""The SIP ALG bed: a client on a private LAN, a router that masquerades
it (optionally with a SIP ALG: the kernel's SIP conntrack/NAT helper or our
own emulator) and a server on the WAN side running the mirror daemon.

  client (10.201.0.2) --lan0-- router (10.201.0.1 | 198.18.100.1) --wan0-- server (198.18.100.2)

Beside it an IPv6 path over the same links, the router masquerading the
unique local LAN (NAT66) to a documentation prefix outside:

  client (fd00:76::2) --lan0-- router (fd00:76::1 | 2001:db8:76::1) --wan0-- server (2001:db8:76::2)

The client address is shorter than the router's WAN address, so an ALG that
swaps one for the other in the SDP body also has to correct Content-Length.
The router has no route beyond its two links, so no packet leaves the bed.

With servers > 1 the router's WAN peer at 198.18.100.2 is an L4 balancer
(host lb) that spreads new flows to that address over N identical servers
(server, server2, ... at 198.18.101.2, 198.18.102.2, ...) with an nftables
numgen DNAT map, round robin per flow."""

from .topology import End, Link, Route, Topology

CLIENT_IP = "10.201.0.2"
ROUTER_LAN_IP = "10.201.0.1"
ROUTER_WAN_IP = "198.18.100.1"
SERVER_IP = "198.18.100.2"
LAN_PREFIX = "10.201.0.0/24"
SERVER_PRIVATE_IP = "172.16.20.20"  # the server's address on its own LAN, as a DNAT'ing ALG writes it
MAX_SERVERS = 4

CLIENT_IP6 = "fd00:76::2"
ROUTER_LAN_IP6 = "fd00:76::1"
ROUTER_WAN_IP6 = "2001:db8:76::1"
SERVER_IP6 = "2001:db8:76::2"
LAN6_PREFIX = "fd00:76::/64"


def backend_host(n):
    """Host name of server n of a scaled-out bed (server 1 is "server")."""
    return "server" if n == 1 else "server%d" % n


def backend_ip(n):
    return "198.18.%d.2" % (100 + n)


def topology(servers=1, rtt_ms=0, router_ruleset="", ports=(5060,)):
    """The bed's description; router_ruleset is the router's nft ruleset."""
    edge = "server" if servers == 1 else "lb"
    hosts = ["client", "router", "server"] + ([] if servers == 1 else ["lb"])
    v6 = servers == 1  # the balanced server side is IPv4 only
    links = [
        Link(End("router", "lan0", ROUTER_LAN_IP + "/24", ROUTER_LAN_IP6 + "/64" if v6 else ""),
             End("client", "lan0", CLIENT_IP + "/24", CLIENT_IP6 + "/64" if v6 else "")),
        Link(End("router", "wan0", ROUTER_WAN_IP + "/24", ROUTER_WAN_IP6 + "/64" if v6 else ""),
             End(edge, "wan0", SERVER_IP + "/24", SERVER_IP6 + "/64" if v6 else ""), rtt_ms=rtt_ms),
    ]
    routes = [Route("client", "default", ROUTER_LAN_IP)]
    if v6:
        # The way back to the LAN, for when the router does not masquerade it.
        routes += [Route("client", "default", ROUTER_LAN_IP6), Route("server", LAN6_PREFIX, ROUTER_WAN_IP6)]
    rulesets = {"router": router_ruleset}
    forwarding = ["router"]
    if servers > 1:
        hosts += [backend_host(n) for n in range(2, servers + 1)]
        for n in range(1, servers + 1):
            gateway = "198.18.%d.1" % (100 + n)
            links.append(Link(End("lb", "dc%d" % n, gateway + "/24"), End(backend_host(n), "wan0", backend_ip(n) + "/24")))
            routes.append(Route(backend_host(n), "default", gateway))
        forwarding.append("lb")
        rulesets["lb"] = balancer_ruleset(servers, ports)
    return Topology(hosts=hosts, links=links, routes=routes, forwarding=forwarding, rulesets=rulesets)


def _sip_helpers(l3proto, suffix="", match=""):
    """The kernel's SIP helper for the LAN's flows to 5060. Since Linux 4.7
    conntrack helpers are no longer attached by port number; the router
    attaches the SIP helper explicitly, per transport."""
    return """  ct helper sip_udp%(s)s { type "sip" protocol udp; l3proto %(l3)s; }
  ct helper sip_tcp%(s)s { type "sip" protocol tcp; l3proto %(l3)s; }
  chain lan_helpers {
    type filter hook prerouting priority filter; policy accept;
    %(m)siifname "lan0" udp dport 5060 ct helper set "sip_udp%(s)s"
    %(m)siifname "lan0" tcp dport 5060 ct helper set "sip_tcp%(s)s"
  }
""" % {"s": suffix, "l3": l3proto, "m": match}


def router_ruleset(alg="off", masquerade_flags="", extra_chains="", lan_only=False):
    """The router's NAT. alg "on" attaches the kernel's SIP helper; other
    ALGs bring their own chains (extra_chains, inside the same table).
    lan_only masquerades only the LAN's addresses, so that flows the router
    starts itself (a userspace ALG's) keep the ports it chose."""
    helper = _sip_helpers("ip") if alg == "on" else ""
    return """table ip sondar {
%s%s  chain lan_nat {
    type nat hook postrouting priority srcnat; policy accept;
    %soifname "wan0" masquerade %s
  }
  # A router: the WAN side never reaches into the LAN unless the LAN asked.
  chain lan_forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
}
""" % (helper, extra_chains, "ip saddr %s " % LAN_PREFIX if lan_only else "", masquerade_flags)


def router_ruleset6(alg="off", nat=True):
    """The router's IPv6 side, in a table of its own so that the IPv4 one
    stays as it is: NAT66 masquerading (unless nat is false: a firewall that
    inspects without rewriting) and, with alg "on", the kernel's SIP helper,
    attached as for IPv4."""
    helper = _sip_helpers("ip6", "6", "meta nfproto ipv6 ") if alg == "on" else ""
    nat_chain = """  chain lan_nat {
    type nat hook postrouting priority srcnat; policy accept;
    meta nfproto ipv6 oifname "wan0" masquerade
  }
""" if nat else ""
    return """table inet sondar6 {
%s%s  chain lan_forward {
    type filter hook forward priority filter; policy drop;
    meta nfproto ipv4 accept  # the ip table judges IPv4
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
}
""" % (helper, nat_chain)


def balancer_ruleset(servers, ports):
    """New flows to the public address and daemon ports spread round robin
    over the backends; conntrack keeps each flow (a UDP source port, a TCP
    connection) on the backend it got. One counter per transport: with a
    shared one a probe's UDP and TCP flows would alternate with each other
    and each transport would always reach the same backend."""
    backends = ", ".join("%d : %s" % (n - 1, backend_ip(n)) for n in range(1, servers + 1))
    port_set = ", ".join(str(p) for p in ports)
    return """table ip sondar_lb {
  chain balance {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan0" ip daddr %(ip)s udp dport { %(ports)s } dnat to numgen inc mod %(n)d map { %(map)s }
    iifname "wan0" ip daddr %(ip)s tcp dport { %(ports)s } dnat to numgen inc mod %(n)d map { %(map)s }
  }
}
""" % {"ip": SERVER_IP, "ports": port_set, "n": servers, "map": backends}
