// openapi_gen DESCRIPTOR_SET OUTPUT: writes the OpenAPI 2.0 document of the API. Run by the
// build; any failure stops the build with the reason on stderr.
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "proto/openapi_gen/openapi_gen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: openapi_gen DESCRIPTOR_SET OUTPUT\n";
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
