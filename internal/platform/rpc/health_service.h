// grpc.health.v1.Health as probes speak it (Kubernetes, grpc-health-probe, grpc clients' own
// health checking): Check answers the status of a known service (NOT_FOUND for another), Watch
// sends it at once and again on every change (SERVICE_UNKNOWN for an unknown name, kept open).
//
// Our own rather than gRPC's default service, which keeps its Watch streams open through a
// shutdown, so that one watching client would hold a stopping server until its deadline. Here
// Shutdown() sends NOT_SERVING to every stream and ends it.
//
// It needs no generated code: the two messages have one field each, read and written here.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::rpc {

// The service named by an encoded HealthCheckRequest (its field 1; unknown fields skipped), or
// nullopt when the bytes are no such message.
std::optional<std::string> ParseHealthCheckRequest(std::string_view bytes);

class HealthService final : public grpc::Service {
 public:
  // services: the names Check knows ("" for the whole server); all NOT_SERVING at first.
  explicit HealthService(std::vector<std::string> services);
  ~HealthService() override;

  // The status of every known service from now on; ignored after Shutdown().
  void SetServing(bool serving);
  // NOT_SERVING for good; every Watch stream is sent it and then ended with OK.
  void Shutdown();

 private:
  class Watcher;
  int StatusOf(const std::string& service);  // requires mu_
  void Forget(Watcher* watcher);

  const std::vector<std::string> services_;
  std::mutex mu_;
  bool serving_ = false;
  bool shut_down_ = false;
  std::set<Watcher*> watchers_;
};

}  // namespace quillmoor::rpc
