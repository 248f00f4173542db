# New flows and packets from netfilter queues, owners from the socket
# table, cuts through the connection tracker.
pkg_check_modules(NETFILTER_QUEUE REQUIRED IMPORTED_TARGET GLOBAL libnetfilter_queue libmnl)

# Device isolation in the kernel: a traffic-control program per interface.
lodestar_ebpf_skeleton(packet_isolation ${CMAKE_CURRENT_LIST_DIR}/bpf/packet_isolation.bpf.c)

add_library(lodestar_content_filter_linux
  ${CMAKE_CURRENT_LIST_DIR}/flow_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/judged_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_marks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netfilter_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netfilter_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_content_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_flow_cutter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_filter_counters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_decisions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_origins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_report_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queued_packet_verdicts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_packet_isolation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leftover_network_state.cpp
  ${packet_isolation_SKELETON}
)
target_include_directories(lodestar_content_filter_linux PRIVATE ${packet_isolation_SKELETON_DIR})
target_link_libraries(lodestar_content_filter_linux
  PUBLIC lodestar_content_filter lodestar_system lodestar_socket_owners_linux
  PRIVATE PkgConfig::NETFILTER_QUEUE Threads::Threads lodestar_ebpf_linux)
