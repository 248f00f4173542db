#pragma once

// What every flow probe command shares: how a command is named and run,
// the one-line outcomes it prints, addresses from text, and the waits.

#include <sys/socket.h>

#include <string>

namespace lodestar::flow_probe {

// A command: its name, the argument count it takes (the program and the
// name included, as main's argc), and what runs it with main's argv. It
// returns the process's exit status: 2 for arguments it cannot use.
struct ProbeCommand {
    const char* name;
    int argc;
    int (*run)(char** argv);
};

// The errno names the tests look for; "OTHER" for the rest.
const char* errorName(int error);
// An IPv4 or IPv6 literal and a port as a socket address; false when the
// text is neither.
bool address(const char* text, int port, sockaddr_storage& out, socklen_t& length);
// One line on standard output, flushed at once (the tests read it live).
void say(const std::string& line);
// Reads until the connection ends: "ended eof" or "ended ERRNO".
void waitForEnd(int socket);
// Until the file exists.
void awaitTrigger(const char* trigger);
// A socket of the type bound to the port on every IPv4 and IPv6 address; -1
// when it cannot be bound.
int boundDualStack(int type, int port);

}  // namespace lodestar::flow_probe
