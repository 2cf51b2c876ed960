/*
 * Keeps whole files as objects in one bucket and turns the store's answers into the errors and
 * flags callers expect. Get derives the media type from the bytes first and the name second, and
 * Put does the same when the caller gives no type. Lookups map an absent object to ErrFileNotFound
 * or false and pass other store failures on. NewRustFSStorage hands out a storage only once its
 * bucket exists.
 */
#include "internal/modules/file_storage/file_storage.h"

#include <array>
#include <chrono>
#include <utility>

#include "internal/platform/mime/sniff.h"
#include "internal/platform/text.h"

namespace quillmoor::file_storage {
namespace {

constexpr auto kBucketTimeout = std::chrono::seconds(3);

// The store's answer for a key it does not hold.
bool IsMissing(const Error& err) {
  const std::string_view code = s3::StoreCode(err);
  // Every other code stays an error, so a store that fails is not mistaken for one that lacks the
  // file.
  return code == "NotFound" || code == "NoSuchKey";
}

}  // namespace

storage::storage(std::unique_ptr<s3::Client> client, std::string bucket, mime::Types types)
    : client_(std::move(client)), bucket_(std::move(bucket)), types_(std::move(types)) {}

std::string storage::MimeFor(std::string_view name, std::string_view data) const {
  const std::string_view sniffed = mime::Sniff(data);
  // Text formats look much alike by their bytes, so the name's extension decides among them. A
  // specific result wins over the name: bytes sniffed as "image/png" keep that type even when the
  // file is called "a.txt".
  if (sniffed.starts_with("text/") || sniffed == "application/octet-stream") {
    return std::string(types_.ByName(name));
  }
  return std::string(sniffed);
}

std::string storage::MimeType(std::string_view name) const { return std::string(types_.ByName(name)); }

Result<void> storage::Put(const Context& ctx, const File& file) {
  const std::string mime = file.Mime.empty() ? MimeFor(file.Name, file.Data) : file.Mime;
  return client_->PutObject(ctx, bucket_, file.Name, file.Data, mime);
}

Result<File> storage::Get(const Context& ctx, std::string_view name) {
  // No object is ever stored under such a key, and "../" must not reach the store.
  if (!s3::ValidObjectKey(name)) return Fail(ErrFileNotFound);
  auto object = client_->GetObject(ctx, bucket_, name);
  if (!object) {
    if (IsMissing(object.error())) return Fail(ErrFileNotFound);
    return Fail(object.error());
  }
  File file;
  file.Name = std::string(name);
  // Worked out anew from name and content, so a type the caller gave to Put has no say here. It
  // must come before the move below, which empties object->data.
  file.Mime = MimeFor(name, object->data);
  file.Data = std::move(object->data);
  return file;
}

Result<bool> storage::Exists(const Context& ctx, std::string_view name) {
  if (!s3::ValidObjectKey(name)) return false;
  auto head = client_->HeadObject(ctx, bucket_, name);
  if (head) return true;
  if (IsMissing(head.error())) return false;
  return Fail(head.error());
}

Result<void> storage::CheckBucket(const Context& ctx) { return client_->HeadBucket(ctx, bucket_); }

Result<void> storage::Delete(const Context& ctx, std::string_view name) {
  return client_->DeleteObject(ctx, bucket_, name);
}

Result<std::unique_ptr<storage>> NewRustFSStorage(std::string endpoint, std::string access_key_id,
                                                  std::string secret_access_key, std::string bucket) {
  auto client = s3::Client::Create(s3::Config{.endpoint = std::move(endpoint),
                                              .access_key_id = std::move(access_key_id),
                                              .secret_access_key = std::move(secret_access_key)});
  if (!client) return Fail(client.error());
  // The deadline covers only this start-up call; later operations run under the context their
  // caller passes.
  const Context ctx = Context().WithTimeout(kBucketTimeout);
  if (auto created = (*client)->CreateBucket(ctx, bucket);
      !created && s3::StoreCode(created.error()) != "BucketAlreadyOwnedByYou") {
    return Fail(created.error());
  }
  return std::make_unique<storage>(std::move(*client), std::move(bucket));
}

std::string FileType(std::string_view name_or_url) {
  // Without "?" or "#" the cut is npos and substr keeps the whole value. "a.JPG?v=2" is cut to
  // "a.JPG", its extension becomes ".jpg" and the kind is "image".
  const std::size_t cut = name_or_url.find_first_of("?#");
  const std::string ext = LowerAscii(mime::Extension(name_or_url.substr(0, cut)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kKinds = {{
      {".mp3", "audio"},
      {".ogg", "audio"},
      {".wav", "audio"},
      {".gif", "image"},
      {".jpg", "image"},
      {".jpeg", "image"},
      {".png", "image"},
      {".webp", "image"},
      {".pdf", "pdf"},
  }};
  for (const auto& [e, kind] : kKinds) {
    if (ext == e) return std::string(kind);
  }
  return {};
}

Result<std::string> NewName(password_generator::IRandomSource& source) {
  std::array<unsigned char, 16> bytes{};
  // No name is built after a failed fill: bytes that were not random could repeat a name, and a
  // second upload would replace the first.
  if (auto filled = source.Fill(bytes); !filled) return Fail(filled.error());
  std::string out;
  out.reserve(32);
  AppendHex(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return out;
}

}  // namespace quillmoor::file_storage
