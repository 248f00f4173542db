// Makes the flows the content-filter tests watch, from inside a network
// namespace: each command prints one line per outcome and exits.
//   tcp-hold ADDRESS PORT          connect, print "connected" (or "failed
//                                  ERRNO"), then wait for the connection to
//                                  end and print "ended ERRNO" or "ended eof"
//   tcp-connect ADDRESS PORT       connect and close: "connected" or "failed ERRNO"
//   tcp-connect-via DEVICE ADDRESS PORT
//                                  the same from a socket bound to DEVICE
//   udp-send ADDRESS PORT COUNT    COUNT datagrams from one socket: "sent";
//                                  then awaits an answer for a second
//   dns-answer ADDRESS NAME IPV4   sends, from port 53 to ADDRESS port 5353, a
//                                  DNS answer saying NAME has address IPV4:
//                                  "answered"
//   tcp-serve PORT COUNT           accept COUNT connections one after the
//                                  other, printing "accepted" and, when each
//                                  ends, "ended ERRNO" or "ended eof"
//   tcp-serve-close PORT COUNT     accept COUNT connections one after the
//                                  other, printing "accepted" and closing each
//                                  at once
//   tcp-connect-marked MARK ADDRESS PORT
//                                  tcp-connect from a socket with SO_MARK MARK
//   udp-send-close ADDRESS PORT    one datagram from a new socket, closed at
//                                  once: "sent"
//   udp-send-from PORT ADDRESS PORT
//                                  one datagram from a new socket bound (with
//                                  SO_REUSEADDR) to local PORT: "sent"
//   udp-count PORT TRIGGER         counts datagrams to PORT: "listening",
//                                  "got N" at each, and once the file TRIGGER
//                                  exists (at most a minute), "received N"
//   child-connect-exit ADDRESS PORT
//   child-connect-exec ADDRESS PORT
//                                  a child starts a non-blocking connect on
//                                  this process's socket, then exits or execs
//                                  sleep: "child gone" or "child execed"; then
//                                  this process awaits the connection:
//                                  "connected" or "failed ERRNO"
//   tcp-connect-many ADDRESS PORT COUNT
//                                  COUNT connects one after the other, each
//                                  closed at once: "connected N"
//   tcp-sink PORT COUNT            accepts COUNT connections, closing each at
//                                  once: "listening", then "accepted N"
//   udp-send-on TRIGGER ADDRESS PORT
//                                  makes a UDP socket ("ready"), waits (at
//                                  most 20 s) until the file TRIGGER exists,
//                                  then sends one datagram: "sent"
//   udp-send-hop-by-hop ADDRESS PORT COUNT
//                                  udp-send from an IPv6 socket whose
//                                  datagrams carry a hop-by-hop options header
//   dns-serve NAME IPV4            answers one DNS query on port 53 saying
//                                  NAME has address IPV4: "listening", "answered"
//   dns-query ADDRESS NAME         asks ADDRESS port 53 for NAME's address:
//                                  "answered" or "unanswered"
//   udp-send-checked ADDRESS PORT  one datagram from a new socket: "sent" or
//                                  "failed ERRNO"
//   other-send udplite|icmp|raw ADDRESS PORT
//                                  one UDP-Lite datagram, or an ICMP echo
//                                  request from a ping socket: "sent" or
//                                  "failed ERRNO" (also when the socket is refused)
//   child-connect-exit-on TRIGGER ADDRESS PORT
//                                  "ready", then once the file TRIGGER
//                                  exists, child-connect-exit
//   repoint-connect LIBRARY PROGRAM ADDRESS PORT
//                                  points this process's exe link at
//                                  PROGRAM (with the helper LIBRARY, see
//                                  exe_link_repointer.cpp), then connects:
//                                  "repointed", then "connected" or "failed ERRNO"
//   raw-send DEVICE KIND COUNT     COUNT frames from a packet socket on
//                                  DEVICE, broadcast: KIND arp (a request),
//                                  nd (an IPv6 neighbour solicitation) or
//                                  frame (a local experimental ethertype),
//                                  each carrying a marker: "sent N" (those
//                                  the device took)
//   udp-steps PREFIX ADDRESS PORT
//   tcp-steps PREFIX ADDRESS PORT  a connected UDP socket or a TCP connection
//                                  ("connected" or "failed ERRNO") that sends
//                                  one byte each time the file PREFIX-N
//                                  appears (N from 1): "sent N" or "failed
//                                  ERRNO N"; ends at PREFIX-end (20 s idle at most)
//   tcp-count PORT TRIGGER         counts the bytes of one connection at a
//                                  time to PORT: "listening", "got N" at each,
//                                  and once the file TRIGGER exists, "received N"
//   corked-child-send ADDRESS PORT a child puts one datagram into this
//                                  process's corked UDP socket and exits; then
//                                  the parent uncorks it: "sent" or "failed ERRNO"
//   udp-spray ADDRESS PORT COUNT   one datagram from one socket to each of
//                                  COUNT ports from PORT on: "sprayed N"
//   raw-count DEVICE TRIGGER       counts frames carrying the marker that
//                                  reach DEVICE: "listening", "got N" at
//                                  each, and once the file TRIGGER exists,
//                                  "received N"
#include <cstdio>
#include <cstring>
#include <span>

#include "tests/support/flow_probe/actor_commands.h"
#include "tests/support/flow_probe/datagram_commands.h"
#include "tests/support/flow_probe/dns_commands.h"
#include "tests/support/flow_probe/frame_commands.h"
#include "tests/support/flow_probe/step_commands.h"
#include "tests/support/flow_probe/tcp_commands.h"

int main(int argc, char** argv) {
    using namespace lodestar::flow_probe;
    if (argc > 1) {
        for (const auto table : {tcpCommands(), datagramCommands(), dnsCommands(), frameCommands(), actorCommands(),
                                  stepCommands()}) {
            for (const ProbeCommand& command : table) {
                if (std::strcmp(command.name, argv[1]) == 0 && command.argc == argc) return command.run(argv);
            }
        }
    }
    std::fprintf(stderr,
                 "usage: flow_probe tcp-hold|tcp-connect ADDRESS PORT | tcp-connect-via DEVICE ADDRESS PORT |\n"
                 "       udp-send ADDRESS PORT COUNT |\n"
                 "       dns-answer ADDRESS NAME IPV4 | tcp-serve|tcp-serve-close PORT COUNT |\n"
                 "       tcp-connect-marked MARK ADDRESS PORT | udp-send-close ADDRESS PORT |\n"
                 "       udp-send-from PORT ADDRESS PORT | udp-count PORT TRIGGER |\n"
                 "       child-connect-exit|child-connect-exec ADDRESS PORT |\n"
                 "       tcp-connect-many ADDRESS PORT COUNT | tcp-sink PORT COUNT |\n"
                 "       udp-send-on TRIGGER ADDRESS PORT | udp-send-hop-by-hop ADDRESS PORT COUNT |\n"
                 "       dns-serve NAME IPV4 | dns-query ADDRESS NAME |\n"
                 "       other-send udplite|icmp|raw ADDRESS PORT | child-connect-exit-on TRIGGER ADDRESS PORT |\n"
                 "       repoint-connect LIBRARY PROGRAM ADDRESS PORT\n");
    return 2;
}
