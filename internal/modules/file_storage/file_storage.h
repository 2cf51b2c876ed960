// The file store: uploaded files kept as objects in one bucket of an S3-compatible store, and
// the small rules about files that the services share (file kinds, fresh storage names, the
// media type of stored content).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/password_generator/password_generator.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/mime/types.h"
#include "internal/platform/s3/s3.h"

namespace quillmoor::file_storage {

inline const Error ErrFileNotFound = Error::New("файл не найден", Code::kNotFound);

struct File {
  std::string Name;  // storage name: the object key
  std::string Data;  // the whole content
  std::string Mime;  // media type
};

class IFileStorage {
 public:
  virtual ~IFileStorage() = default;
  // Stores Data under Name with the type Mime (when empty, the type the content rule gives).
  // Store errors come back unchanged.
  virtual Result<void> Put(const Context& ctx, const File& file) = 0;
  // The object with its type by the content rule; ErrFileNotFound when the store has none.
  virtual Result<File> Get(const Context& ctx, std::string_view name) = 0;
  virtual Result<void> Delete(const Context& ctx, std::string_view name) = 0;
  // Whether the store holds an object of that name, without fetching it: false only when the
  // store says it has none (or the name cannot name one); any other failure is an error.
  virtual Result<bool> Exists(const Context& ctx, std::string_view name) = 0;
  // The type registered for the name's extension, or "application/octet-stream".
  virtual std::string MimeType(std::string_view name) const = 0;
};

// The one implementation. Holds the client and the bucket name only; safe for concurrent use.
class storage final : public IFileStorage {
 public:
  storage(std::unique_ptr<s3::Client> client, std::string bucket, mime::Types types = mime::Types::Load());

  Result<void> Put(const Context& ctx, const File& file) override;
  Result<File> Get(const Context& ctx, std::string_view name) override;
  Result<void> Delete(const Context& ctx, std::string_view name) override;
  Result<bool> Exists(const Context& ctx, std::string_view name) override;
  std::string MimeType(std::string_view name) const override;
  // The bucket answers (a HEAD of it): for readiness, which asks often, so nothing is listed.
  Result<void> CheckBucket(const Context& ctx);

  // The content rule: the sniffed type of data, unless that is text or unknown binary; then the
  // type registered for the name's extension, else "application/octet-stream".
  std::string MimeFor(std::string_view name, std::string_view data) const;

 private:
  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  mime::Types types_;
};

// Builds the store from the start-up settings and creates the bucket within 3 seconds. A bucket
// that exists already and is ours is fine; every other failure is returned.
Result<std::unique_ptr<storage>> NewRustFSStorage(std::string endpoint, std::string access_key_id,
                                                  std::string secret_access_key, std::string bucket);

// The file kind by extension: the value is cut at the first "?" or "#" and lower-cased; ".mp3",
// ".ogg", ".wav" are "audio", ".gif", ".jpg", ".jpeg", ".png", ".webp" are "image", ".pdf" is
// "pdf"; anything else, or no extension, is empty.
std::string FileType(std::string_view name_or_url);

// 16 random bytes as 32 lower-case hexadecimal digits, or the source's error.
Result<std::string> NewName(password_generator::IRandomSource& source);

}  // namespace quillmoor::file_storage
