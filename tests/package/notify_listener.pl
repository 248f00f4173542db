#!/usr/bin/perl
# Stands in for systemd's notification socket: binds a datagram socket at
# PATH and prints each message it receives, one per line, until one says
# READY=1 (exit 0) or SECONDS pass (exit 1).
use strict;
use warnings;
use Socket;

my ($path, $seconds) = @ARGV;
die "usage: notify_listener.pl PATH SECONDS\n" unless defined $seconds;
socket(my $socket, PF_UNIX, SOCK_DGRAM, 0) or die "socket: $!\n";
unlink $path;
bind($socket, pack_sockaddr_un($path)) or die "bind $path: $!\n";
$| = 1;
my $deadline = time + $seconds;
while ((my $left = $deadline - time) > 0) {
    my $bits = '';
    vec($bits, fileno($socket), 1) = 1;
    next unless select(my $ready = $bits, undef, undef, $left) > 0;
    defined(recv($socket, my $message, 4096, 0)) or die "recv: $!\n";
    $message =~ s/\n/ /g;
    print "$message\n";
    exit 0 if $message =~ /(^| )READY=1( |$)/;
}
exit 1;
