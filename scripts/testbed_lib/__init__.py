"""The SIP ALG test bed of scripts/testbed as a library: the tests and
benchmarks build, inspect and remove beds with it.

  netns     namespaces of one bed: create, run in, stop, remove
  topology  a bed's shape as data (hosts, links, routes, rulesets, services) and build()
  layout    the SIP bed: addresses, its topology, the router's and balancer's rulesets
  services  the mirror daemons as services, the kernel's SIP helper
  alg       our own SIP ALG emulator: its profiles, the proxy, the router's redirect
  bed       Testbed: up (idempotent, locked), down, status, exec
  cli       the command line"""

from .bed import Interrupted, Settings, Testbed
from .layout import CLIENT_IP, ROUTER_LAN_IP, ROUTER_WAN_IP, SERVER_IP
from .netns import BedError, Namespaces

__all__ = ["BedError", "Interrupted", "Namespaces", "Settings", "Testbed",
           "CLIENT_IP", "ROUTER_LAN_IP", "ROUTER_WAN_IP", "SERVER_IP"]
