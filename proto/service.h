// The one service of the contract, looked up once by its name in main.proto.
#pragma once

#include <google/protobuf/descriptor.h>

namespace quillmoor::contract {

// brindle.quillmoor_server.QuillmoorServer.
const google::protobuf::ServiceDescriptor* QuillmoorServerService();

}  // namespace quillmoor::contract
