#pragma once

// What kind of interface a packet crossed, by interface index. One per
// packet thread, so that the lookup takes no lock.

#include <cstdint>
#include <unordered_map>

#include "platform/content_filter/content_filter.h"

namespace lodestar {

class InterfaceTypes {
public:
    // The interface, valid until the next call on this object.
    nw_interface_t interfaceOf(std::uint32_t index);

private:
    static constexpr std::size_t capacity = 1024;
    std::unordered_map<std::uint32_t, nw_interface> known_;
};

// Read from sysfs: loopback by its hardware type, wifi by its wireless
// directory, wired for other Ethernet, other for the rest.
nw_interface_type_t interfaceTypeOf(std::uint32_t index);

}  // namespace lodestar
