/*
 * Signs and sends S3 requests over libcurl and turns the store's refusals into Errors that keep
 * the store's own code. Create settles the endpoint and credentials once; after that an operation
 * builds its path and goes through Perform, which signs, transfers and classifies the result. The
 * path is encoded once and used for both the signature and the URL, so the two agree. libcurl
 * calls back into a Transfer on Perform's stack, while the connection, DNS and TLS session caches
 * sit in a share handle guarded by the mutexes in Impl.
 */
#include "internal/platform/s3/s3.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/platform/s3/sigv4.h"
#include "internal/platform/text.h"

namespace quillmoor::s3 {
namespace {

// The identity of the innermost error node of a store error; its text is the store's code.
const Error kStoreCodeMark = Error::New("store error code");

// Stands in for hashing when there is no payload; the signature needs a payload hash even for GET,
// HEAD and DELETE.
constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A store announcing more than this gets no up-front reservation; the body still grows.
constexpr curl_off_t kMaxReserve = 256 << 20;
// A long because curl_easy_setopt is variadic and reads this option's argument as a long.
constexpr long kBufferSize = 512 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Decodes in a single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;", not
// "<". Numeric references and unknown entities stay as they are.
std::string XmlUnescape(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// The text of the first <tag>…</tag> element, or empty.
std::string ElementText(std::string_view xml, std::string_view tag) {
  // The tag is matched literally, so an element written with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = xml.find(close, from);
  if (end == std::string_view::npos) return {};
  // Trimming comes before unescaping: "<Code> NoSuchKey </Code>" gives "NoSuchKey".
  return XmlUnescape(Trim(xml.substr(from, end - from)));
}

// Only called for a status of 300 or more: 503 gives kUnavailable, while 301 and 400 give
// kUnknown.
Code CodeForStatus(long status) {
  switch (status) {
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kNotFound;
    case 409:
      return Code::kAlreadyExists;
    default:
      return status >= 500 ? Code::kUnavailable : Code::kUnknown;
  }
}

// UTC time in the basic ISO 8601 form that Signature Version 4 expects. It is 16 characters long,
// so it fits the buffer with its terminator, and the first eight are the day that goes into the
// credential scope.
std::string AmzDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[20];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buf, n);
}

// The parts of an endpoint "scheme://authority[/path]" that requests are built from.
struct Endpoint {
  std::string origin;     // "http://host:port", as given
  std::string host;       // the Host header: authority without a default port
  std::string base_path;  // "" or "/prefix", no trailing "/"
};

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  auto invalid = [&] {
    return Fail("invalid S3 endpoint \"" + std::string(endpoint) + "\": want an absolute URL such as http://host:port",
                Code::kInvalidArgument);
  };
  const std::size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) return invalid();
  const std::string_view scheme = endpoint.substr(0, sep);
  const bool https = EqualFold(scheme, "https");
  if (!https && !EqualFold(scheme, "http")) return invalid();
  std::string_view rest = endpoint.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The whole endpoint is checked, not just the authority: a query or fragment would swallow the
  // object path appended later, and a control character could break the request or the Host
  // header.
  const bool bad_char = std::any_of(endpoint.begin(), endpoint.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '\\' || c == 0x7f;
  });
  // An "@" would mean user information in the URL, which would also end up in the signed Host
  // value.
  if (authority.empty() || authority.find('@') != std::string_view::npos || bad_char) return invalid();
  if (authority.front() == ':') return invalid();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  Endpoint out;
  out.origin = std::string(https ? "https" : "http") + "://" + std::string(authority);
  std::string_view host = authority;
  const std::string_view default_port = https ? ":443" : ":80";
  if (host.size() > default_port.size() && host.ends_with(default_port)) host.remove_suffix(default_port.size());
  out.host = std::string(host);
  out.base_path = std::string(path);
  return out;
}

// Shared by all clients of the process, since libcurl's global state is to be set up once, before
// any other use.
std::once_flag curl_init_once;

Error ErrInvalidKey(std::string_view operation, std::string_view key) {
  return Error::New(
      "operation error S3: " + std::string(operation) + ", invalid object key \"" + std::string(key) + "\"",
      Code::kInvalidArgument);
}

}  // namespace

bool ValidObjectKey(std::string_view key) {
  // An empty key would make the path name the bucket itself.
  if (key.empty()) return false;
  // Walks the segments between slashes. "a/../b" is refused at its second segment, while "a..b"
  // passes, and so do empty segments, as in "a//b" or "a/".
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Reads line by line. A repeated key overwrites the earlier value, and several sections with the
// same profile name act as one.
std::optional<Credentials> ParseSharedCredentials(std::string_view text, std::string_view profile) {
  Credentials out;
  bool in_profile = false;
  std::size_t pos = 0;
  // The last line needs no line break: end becomes text.size(), pos moves one past it and the loop
  // stops.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without "]" matches no profile, so the keys below it are skipped. The npos test
      // must come first, because close - 1 is only a meaningful length after it.
      in_profile = close != std::string_view::npos && Trim(line.substr(1, close - 1)) == profile;
      continue;
    }
    if (!in_profile) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    // Only the first "=" separates, so a value may itself contain "=", as a base64 token often
    // does.
    const std::string value(Trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id")
      out.access_key_id = value;
    else if (key == "aws_secret_access_key")
      out.secret_access_key = value;
    else if (key == "aws_session_token")
      out.session_token = value;
  }
  // A profile with only one of the two keys counts as not found; the session token alone is
  // optional.
  if (out.access_key_id.empty() || out.secret_access_key.empty()) return std::nullopt;
  return out;
}

// Tries the sources in a fixed order and takes both keys from the same one, so an id is not paired
// with a secret from elsewhere. Config.getenv must be callable whenever both configured keys are
// empty.
Result<Credentials> ResolveCredentials(const Config& config) {
  const bool has_id = !config.access_key_id.empty();
  const bool has_secret = !config.secret_access_key.empty();
  if (has_id != has_secret) {
    return Fail(std::string("S3 credentials: the ") + (has_id ? "secret access key" : "access key id") +
                    " is empty while the " + (has_id ? "access key id" : "secret access key") +
                    " is given; give both or neither",
                Code::kInvalidArgument);
  }
  if (has_id) return Credentials{config.access_key_id, config.secret_access_key, ""};

  // An unset variable and an empty one are treated alike from here on.
  const auto env = [&](std::string_view name) { return config.getenv(name).value_or(""); };
  // With only one of the two variables set, the search goes on to the file instead of failing,
  // unlike a half-filled Config.
  if (std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
      !id.empty() && !secret.empty()) {
    return Credentials{std::move(id), std::move(secret), env("AWS_SESSION_TOKEN")};
  }
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  // Without HOME the path stays empty and the file step is skipped.
  if (path.empty()) {
    const std::string home = env("HOME");
    if (!home.empty()) path = home + "/.aws/credentials";
  }
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is not reported separately; it leads to the same error as a
    // missing profile.
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto creds = ParseSharedCredentials(text.str(), profile)) return std::move(*creds);
    }
  }
  return Fail(
      "S3 credentials: none given and none found in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY "
      "or the shared credentials file (profile \"" +
          profile + "\")",
      Code::kInvalidArgument);
}

ErrorBody ParseErrorBody(std::string_view xml) {
  return ErrorBody{ElementText(xml, "Code"), ElementText(xml, "Message")};
}

// Walks to the innermost cause and returns its text only if it carries the mark that Perform put
// there. Errors from the transport or the context have no such node and give an empty view.
std::string_view StoreCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && Is(*e, kStoreCodeMark)) return e->Text();
  }
  return {};
}

// The state behind a Client. It must keep its address for as long as the share handle exists,
// because libcurl holds a pointer to it for the lock callbacks.
struct Client::Impl {
  Endpoint endpoint;
  std::string region;
  Credentials credentials;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enum value, so a DNS lookup
  // does not wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  struct Response {
    long status = 0;
    std::string body;
    std::string content_type;
    std::string error_code_header;  // x-amz-error-code, when a store sends it
  };

  // One transfer: what the callbacks read and fill.
  struct Transfer {
    // The context and the upload bytes are borrowed, which works because Perform blocks until the
    // transfer is over.
    const Context* ctx;
    std::string_view upload;
    std::size_t sent = 0;
    Response response;
  };

  ~Impl() {
    // The cleanup may still call Lock and Unlock. It runs in the destructor body, before the
    // mutexes are destroyed as members.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access mode is ignored, so shared readers exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Hands libcurl the next piece of the upload. When sent reaches the size of the upload, n is 0,
  // which tells libcurl that the body has ended.
  static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t->upload.size() - t->sent);
    std::memcpy(buffer, t->upload.data() + t->sent, n);
    t->sent += n;
    return n;
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // An exception must not pass through libcurl's C frames, so running out of memory becomes a
    // short count.
    try {
      t->response.body.append(data, size * count);
    } catch (const std::bad_alloc&) {
      return 0;  // ends the transfer with a write error
    }
    return size * count;
  }

  // Called once for each header line. Returning anything other than the full length would make
  // libcurl abort, so unknown lines are accepted as well.
  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {  // a new response (after an interim one) starts afresh
      t->response.content_type.clear();
      t->response.error_code_header.clear();
      return line.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "content-type")) {
      t->response.content_type = std::string(value);
    } else if (EqualFold(name, "x-amz-error-code")) {
      t->response.error_code_header = std::string(value);
    } else if (EqualFold(name, "content-length")) {
      curl_off_t length = 0;
      for (char c : value) {
        // Checking the limit before each digit keeps the multiplication from overflowing: length
        // is at most kMaxReserve when multiplied, however many digits the store sends.
        if (c < '0' || c > '9' || length > kMaxReserve) break;
        length = length * 10 + (c - '0');
      }
      if (length > 0 && length <= kMaxReserve) {
        // The reservation only saves regrowth. If it fails, Write still appends and reports a real
        // shortage itself.
        try {
          t->response.body.reserve(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
        }
      }
    }
    return line.size();
  }

  // libcurl calls this regularly during a transfer; a non-zero result aborts it, which is how a
  // cancelled context stops a running request.
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
  }

  // A slash in the bucket is encoded, while slashes in the key stay as separators. An empty key
  // gives the bucket's own path, which is why the object calls check the key first.
  std::string Path(std::string_view bucket, std::string_view key) const {
    std::string path = endpoint.base_path;
    path.append("/").append(sigv4::UriEncode(bucket, false));
    if (!key.empty()) path.append("/").append(sigv4::UriEncode(key, true));
    return path;
  }

  // Sends one signed request; a status of 300 or more becomes the store's error.
  Result<Response> Perform(const Context& ctx, std::string_view operation, const char* method, const std::string& path,
                           std::string_view upload, bool has_upload, std::string_view content_type) {
    const std::string prefix = "operation error S3: " + std::string(operation) + ", ";
    // A context that is already over is reported before any signing or network work.
    if (auto live = ctx.Err(); !live) return Fail(Wrap(prefix + "%w", live.error()));

    const std::string amz_date = AmzDate();
    sigv4::Request request;
    request.method = method;
    request.canonical_uri = path;
    request.payload_hash = upload.empty() ? std::string(kEmptyPayloadHash) : sigv4::Sha256Hex(upload);
    // The headers are added in alphabetical order and with lower-case names, because Authorization
    // signs them in the order given and Signature Version 4 requires them sorted. A new header has
    // to go in at its sorted place.
    if (!content_type.empty()) request.headers.emplace_back("content-type", std::string(Trim(content_type)));
    request.headers.emplace_back("host", endpoint.host);
    request.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
    request.headers.emplace_back("x-amz-date", amz_date);
    if (!credentials.session_token.empty()) {
      request.headers.emplace_back("x-amz-security-token", credentials.session_token);
    }
    const std::string authorization =
        sigv4::Authorization(request, credentials.access_key_id, credentials.secret_access_key, region, amz_date);

    curl_slist* headers = nullptr;
    auto add = [&headers](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    // The same name and value pairs that were signed are sent; a difference would make the store
    // reject the signature.
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    add("authorization: " + authorization);
    add("Expect:");  // no 100-continue round trip before a body

    Transfer transfer{&ctx, upload, 0, {}};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      curl_slist_free_all(headers);
      return Fail(Error::New(prefix + "cannot create a transfer", Code::kInternal).FailedOn(Dependency::kObjectStore));
    }
    char error_text[CURL_ERROR_SIZE] = {0};
    const std::string url = endpoint.origin + path;
    // The easy handle lives for one request, but connections stay in the share and can be reused
    // by the next one.
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops libcurl from rewriting dot segments, which would make the sent path differ from the
    // signed one.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for timeouts, which do not work in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // Progress is only called while NOPROGRESS is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // UPLOAD makes the request a PUT. CreateBucket also comes this way with an empty upload, which
    // announces a length of 0.
    if (has_upload) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Impl::Read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
    } else if (std::strcmp(method, "HEAD") == 0) {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);  // a custom HEAD would wait for a body that never comes
    } else if (std::strcmp(method, "GET") != 0) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }
    const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
    if (deadline) {
      // Rounded up and held to at least 1 ms, because libcurl reads a timeout of 0 as no timeout.
      // 0.3 ms left becomes 1, and a deadline just passed becomes 1 too.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }

    const CURLcode rc = curl_easy_perform(curl);
    // The status is read before the cleanup, as the handle is gone afterwards. The header list
    // must outlive the transfer, so it is freed last.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
      // The context is asked first, so an abort from Progress shows up as the context's own error
      // and not as a failed send.
      if (auto live = ctx.Err(); !live) return Fail(Wrap(prefix + "%w", live.error()));
      // libcurl's timer may fire just before the context notices its deadline; this still reports
      // a deadline. Without a deadline, a timeout such as libcurl's connect timeout falls through
      // to kUnavailable.
      if (rc == CURLE_OPERATION_TIMEDOUT && deadline) return Fail(Wrap(prefix + "%w", ErrDeadlineExceeded));
      const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
      return Fail(
          Error::New(prefix + "request send failed: " + detail, Code::kUnavailable).FailedOn(Dependency::kObjectStore));
    }
    Response& response = transfer.response;
    // Redirects are not followed, so a 3xx ends here as an error too.
    if (response.status >= 300) {
      ErrorBody body = ParseErrorBody(response.body);
      // The XML body comes first, then the header, then a fixed name. A HEAD for a missing object
      // with neither gives "NotFound".
      std::string code = !body.code.empty() ? std::move(body.code) : response.error_code_header;
      if (code.empty()) code = response.status == 404 ? "NotFound" : "UnknownError";
      std::string format =
          prefix + "https response error StatusCode: " + std::to_string(response.status) + ", api error %w";
      if (!body.message.empty()) format += ": " + body.message;
      // Wrap fills only the first verb, which is ours: a "%" in the store's message stays text.
      // A missing object is an answer; any other refusal (a missing bucket too) is the store
      // failing the call.
      const bool missing_object = response.status == 404 && code != "NoSuchBucket";
      // The store's code becomes the text of the marked innermost node, where StoreCode finds it.
      // A 404 with "NoSuchKey" gives kNotFound without a failed dependency; with "NoSuchBucket" it
      // gives kNotFound and blames the object store.
      Error err = Wrap(format, kStoreCodeMark.WithText(std::move(code))).WithCode(CodeForStatus(response.status));
      return Fail(missing_object ? err : err.FailedOn(Dependency::kObjectStore));
    }
    // The explicit move is needed because response is a reference into transfer, which would
    // otherwise be copied, body included.
    return std::move(response);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Client::~Client() = default;

// Everything that can be wrong in the configuration is checked before libcurl is touched. The
// region picks the default endpoint and is also signed into each request.
Result<std::unique_ptr<Client>> Client::Create(Config config) {
  if (config.endpoint.empty()) config.endpoint = "https://s3." + config.region + ".amazonaws.com";
  auto endpoint = ParseEndpoint(config.endpoint);
  if (!endpoint) return Fail(endpoint.error());
  auto credentials = ResolveCredentials(config);
  if (!credentials) return Fail(credentials.error());

  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(*endpoint);
  impl->region = config.region;
  impl->credentials = std::move(*credentials);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Fail("S3 client: cannot create the connection cache", Code::kInternal);
  // The callbacks and their user pointer are set before any data is shared. The pointer stays
  // valid when impl moves into the Client, since only the unique_ptr moves, not the Impl.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<void> Client::CreateBucket(const Context& ctx, std::string_view bucket) {
  // The empty key addresses the bucket itself; has_upload is true so that the request goes out as
  // a PUT with an empty body.
  auto r = impl_->Perform(ctx, "CreateBucket", "PUT", impl_->Path(bucket, {}), {}, true, {});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Client::HeadBucket(const Context& ctx, std::string_view bucket) {
  auto r = impl_->Perform(ctx, "HeadBucket", "HEAD", impl_->Path(bucket, {}), {}, false, {});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Client::PutObject(const Context& ctx, std::string_view bucket, std::string_view key, std::string_view data,
                               std::string_view content_type) {
  if (!ValidObjectKey(key)) return Fail(ErrInvalidKey("PutObject", key));
  // A line break would end the header and start another one of the caller's making.
  if (std::any_of(content_type.begin(), content_type.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("operation error S3: PutObject, invalid content type \"" + std::string(content_type) + "\"",
                Code::kInvalidArgument);
  }
  // Perform reads data twice, once for the hash and once for sending, so the bytes must not change
  // during the call.
  auto r = impl_->Perform(ctx, "PutObject", "PUT", impl_->Path(bucket, key), data, true, content_type);
  if (!r) return Fail(r.error());
  return {};
}

Result<Object> Client::GetObject(const Context& ctx, std::string_view bucket, std::string_view key) {
  if (!ValidObjectKey(key)) return Fail(ErrInvalidKey("GetObject", key));
  auto r = impl_->Perform(ctx, "GetObject", "GET", impl_->Path(bucket, key), {}, false, {});
  if (!r) return Fail(r.error());
  // Body and content type are moved out of the response, so a large object is not copied here.
  return Object{std::move(r->body), std::move(r->content_type)};
}

Result<void> Client::HeadObject(const Context& ctx, std::string_view bucket, std::string_view key) {
  if (!ValidObjectKey(key)) return Fail(ErrInvalidKey("HeadObject", key));
  auto r = impl_->Perform(ctx, "HeadObject", "HEAD", impl_->Path(bucket, key), {}, false, {});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Client::DeleteObject(const Context& ctx, std::string_view bucket, std::string_view key) {
  if (!ValidObjectKey(key)) return Fail(ErrInvalidKey("DeleteObject", key));
  // A DELETE answered with a status below 300 is a success; the response body is dropped.
  auto r = impl_->Perform(ctx, "DeleteObject", "DELETE", impl_->Path(bucket, key), {}, false, {});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace quillmoor::s3
