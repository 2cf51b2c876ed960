// openapi_gen DESCRIPTOR_SET OUTPUT [EXTRA]: writes the OpenAPI 2.0 document of the API, with the
// paths of the JSON file EXTRA added after the rendered ones (routes the front serves beside
// the gRPC methods, such as the event streams). Run by the build; any failure stops the build
// with the reason on stderr.
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "proto/openapi_gen/openapi_gen.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: openapi_gen DESCRIPTOR_SET OUTPUT [EXTRA]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromString(bytes.str())) {
    std::cerr << "openapi_gen: cannot read the descriptor set " << argv[1] << "\n";
    return 1;
  }
  auto document = quillmoor::openapi_gen::Render(set);
  if (!document) {
    std::cerr << "openapi_gen: " << document.error().Text() << "\n";
    return 1;
  }
  if (argc == 4) {
    std::ifstream extra_in(argv[3], std::ios::binary);
    std::stringstream extra;
    extra << extra_in.rdbuf();
    document = quillmoor::openapi_gen::AddPaths(*document, extra.str());
    if (!document) {
      std::cerr << "openapi_gen: " << argv[3] << ": " << document.error().Text() << "\n";
      return 1;
    }
  }
  // Written beside the target and renamed, so that a failed run leaves no half document.
  const std::filesystem::path out = argv[2];
  const std::filesystem::path temp = out.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << *document;
    file.close();
    if (!file) {
      std::cerr << "openapi_gen: cannot write " << temp << "\n";
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temp, out, error);
  if (error) {
    std::cerr << "openapi_gen: cannot write " << out << ": " << error.message() << "\n";
    return 1;
  }
  return 0;
}
