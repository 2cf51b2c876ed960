/*
 * Reaches the service's descriptor through the generated message PingReq.
 */
#include "proto/service.h"

#include "main.pb.h"

namespace quillmoor::contract {

const google::protobuf::ServiceDescriptor* QuillmoorServerService() {
  // Searches only PingReq's own .proto file; a missing name gives null, kept for later calls.
  static const auto* service =
      ::brindle::quillmoor_server::PingReq::descriptor()->file()->FindServiceByName("QuillmoorServer");
  return service;
}

}  // namespace quillmoor::contract
