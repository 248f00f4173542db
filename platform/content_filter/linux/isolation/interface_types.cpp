#include "platform/content_filter/linux/isolation/interface_types.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace lodestar {

nw_interface_type_t interfaceTypeOf(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return nw_interface_type_t::nw_interface_type_other;
    const std::string directory = std::string("/sys/class/net/") + name;
    int hardwareType = -1;
    std::ifstream(directory + "/type") >> hardwareType;
    if (hardwareType == ARPHRD_LOOPBACK) return nw_interface_type_t::nw_interface_type_loopback;
    struct stat info {};
    if (::stat((directory + "/wireless").c_str(), &info) == 0) return nw_interface_type_t::nw_interface_type_wifi;
    if (hardwareType == ARPHRD_ETHER) return nw_interface_type_t::nw_interface_type_wired;
    return nw_interface_type_t::nw_interface_type_other;
}

nw_interface_t InterfaceTypes::interfaceOf(std::uint32_t index) {
    auto found = known_.find(index);
    if (found == known_.end()) {
        // Bounded: a host with many short-lived interfaces starts afresh.
        if (known_.size() >= capacity) known_.clear();
        found = known_.emplace(index, nw_interface{interfaceTypeOf(index)}).first;
    }
    return &found->second;
}

}  // namespace lodestar
