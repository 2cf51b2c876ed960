// Feeds arbitrary paths, Accept-Encoding values and file domains to the web pages: none may
// crash; every answer is a page, an asset, the plain 404 or 405, always with the policy and the
// two safety headers, and gzip'ed only for a client that names gzip (or "*").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/pages.h"
#include "internal/platform/text.h"

namespace {

using namespace quillmoor::front;

class Recorder final : public IExchange {
 public:
  void Reply(HttpResponse r) override { response = std::move(r); }
  void OnCancel(std::function<void()>) override {}
  std::optional<HttpResponse> response;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // path \n accept-encoding \n file domain
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view path = in.substr(0, in.find('\n'));
  std::string_view rest = path.size() < in.size() ? in.substr(path.size() + 1) : std::string_view();
  std::string_view accept = rest.substr(0, rest.find('\n'));
  std::string_view domain = accept.size() < rest.size() ? rest.substr(accept.size() + 1) : std::string_view();

  std::string policy = PagesContentSecurityPolicy(domain);
  if (policy.find_first_of("\r\n,") != std::string::npos) std::abort();
  std::unique_ptr<IHttpHandler> pages = NewPagesHandler(domain);
  HttpRequest request;
  request.method = "GET";
  request.path = std::string(path);
  request.target = request.path;
  request.headers.push_back({"Accept-Encoding", std::string(accept)});
  auto recorder = std::make_shared<Recorder>();
  pages->Serve(std::move(request), Responder(recorder));
  if (!recorder->response) std::abort();
  const HttpResponse& r = *recorder->response;
  if (r.status != 200 && r.status != 404) std::abort();
  const std::string* csp = r.Get("Content-Security-Policy");
  if (csp == nullptr || *csp != policy || r.Get("X-Content-Type-Options") == nullptr ||
      r.Get("Referrer-Policy") == nullptr) {
    std::abort();
  }
  std::string lower = quillmoor::LowerAscii(accept);
  if (r.Get("Content-Encoding") != nullptr && lower.find("gzip") == std::string::npos &&
      lower.find('*') == std::string::npos) {
    std::abort();
  }
  return 0;
}
