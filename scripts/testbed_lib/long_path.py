"""A longer path for locating the SIP ALG: the home router, then a
"provider" router with a carrier-grade NAT, then the server.

  client (10.201.0.2) --lan0-- router (10.201.0.1 | 100.64.0.2) --cgn0--
      provider (100.64.0.1 | 198.18.100.1) --wan0-- server (198.18.100.2)

The kernel's SIP helper sits on one of the two routers (alg_at). On the
router it rewrites the client's address to the router's 100.64.0.2 and the
provider masquerades that once more; on the provider the home router only
routes (a router in bridge or routing mode) and the provider's NAT and
helper do all the rewriting. Either way the daemon sees 198.18.100.1.

icmp says what the routers send back for an expired TTL:
  normal       each router its own Time Exceeded (Linux quotes up to 576 bytes)
  short-quote  the provider's own is dropped; a responder there sends one
               that quotes only the first 28 bytes (IP and UDP headers)
  filtered     the home router drops every Time Exceeded, its own and the
               provider's, as a firewall that filters ICMP does"""

import os
import sys

from .layout import CLIENT_IP, LAN_PREFIX, ROUTER_LAN_IP, SERVER_IP
from .topology import End, Link, Route, Service, Topology

ROUTER_CGN_IP = "100.64.0.2"
PROVIDER_CGN_IP = "100.64.0.1"
PROVIDER_WAN_IP = "198.18.100.1"
ALG_AT = ("router", "provider")
ICMP_MODES = ("normal", "short-quote", "filtered")
SHORT_QUOTE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "short_quote.py")

_HELPER = """  ct helper sip_udp { type "sip" protocol udp; l3proto ip; }
  ct helper sip_tcp { type "sip" protocol tcp; l3proto ip; }
  chain helpers {
    type filter hook prerouting priority filter; policy accept;
    iifname "%(inside)s" udp dport 5060 ct helper set "sip_udp"
    iifname "%(inside)s" tcp dport 5060 ct helper set "sip_tcp"
  }
"""

_NAT = """  chain nat {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "%(outside)s" masquerade
  }
"""

# Nothing from outside reaches in unless the inside asked (ICMP errors about
# our flows are "related").
_FORWARD = """  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "%(inside)s" oifname "%(outside)s" accept
  }
"""

_DROP_TIME_EXCEEDED = """  chain icmp_filter_out {
    type filter hook output priority filter; policy accept;
    icmp type time-exceeded %(which)sdrop
  }
"""

_DROP_FORWARDED_TIME_EXCEEDED = """  chain icmp_filter_forward {
    type filter hook forward priority filter - 1; policy accept;
    icmp type time-exceeded drop
  }
"""


def _ruleset(table, inside, outside, nat, helper, extra=""):
    names = {"inside": inside, "outside": outside}
    body = (_HELPER % names if helper else "") + (_NAT % names if nat else "") + _FORWARD % names + extra
    return "table ip %s {\n%s}\n" % (table, body)


def topology(alg_at="router", icmp="normal", rtt_ms=0):
    """The longer bed; the SIP helper on alg_at, routers answering as icmp says."""
    router_extra = provider_extra = ""
    if icmp == "filtered":
        router_extra = _DROP_TIME_EXCEEDED % {"which": ""} + _DROP_FORWARDED_TIME_EXCEEDED
    elif icmp == "short-quote":
        # The responder's own Time Exceeded is 56 bytes long; the kernel's
        # quotes far more of the datagram.
        provider_extra = _DROP_TIME_EXCEEDED % {"which": "ip length > 56 "}
    links = [
        Link(End("router", "lan0", ROUTER_LAN_IP + "/24"), End("client", "lan0", CLIENT_IP + "/24")),
        Link(End("router", "cgn0", ROUTER_CGN_IP + "/10"), End("provider", "cgn0", PROVIDER_CGN_IP + "/10")),
        Link(End("provider", "wan0", PROVIDER_WAN_IP + "/24"), End("server", "wan0", SERVER_IP + "/24"),
             rtt_ms=rtt_ms),
    ]
    routes = [Route("client", "default", ROUTER_LAN_IP), Route("router", "default", PROVIDER_CGN_IP),
              Route("provider", LAN_PREFIX, ROUTER_CGN_IP)]
    rulesets = {
        "router": _ruleset("sondar", "lan0", "cgn0", nat=alg_at == "router", helper=alg_at == "router",
                           extra=router_extra),
        "provider": _ruleset("sondar", "cgn0", "wan0", nat=True, helper=alg_at == "provider", extra=provider_extra),
    }
    services = []
    if icmp == "short-quote":
        services.append(Service("short_quote", "provider", (sys.executable, SHORT_QUOTE, "cgn0"),
                                "the responder that quotes 28 bytes"))
    return Topology(hosts=["client", "router", "provider", "server"], links=links, routes=routes,
                    forwarding=["router", "provider"], rulesets=rulesets, services=services)
