// The file service: checks an upload, gives it a fresh storage name and stores it; hands stored
// files out with a media type that is safe to display inline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/limits/limits.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::file_service {

inline const Error ErrEmptyName = Error::New("пустое имя файла", Code::kInvalidArgument);
inline const Error ErrEmptyData = Error::New("пустые данные файла", Code::kInvalidArgument);
inline const Error ErrInvalidExtension = Error::New(
    "недопустимое расширение файла (разрешены pdf, jpg, jpeg, png, gif, webp, mp3, ogg, wav)", Code::kInvalidArgument);
inline const Error ErrInvalidContentType = Error::New(
    "содержимое файла не соответствует разрешённым типам (pdf, изображения или аудио)", Code::kInvalidArgument);
inline const Error ErrFileTooLarge = Error::New("файл слишком большой", Code::kResourceExhausted);
inline const Error ErrNameTooLong = limits::TooLong("Имя файла", limits::kFileNameChars);
using file_storage::ErrFileNotFound;

// The largest upload the server takes: 64 MiB.
inline constexpr std::int64_t kMaxFileSize = 67'108'864;

// What an upload became: its storage name and its kind ("image", "audio" or "pdf").
struct UploadedFile {
  std::string Name;
  std::string FileType;
};

// Holds references to its store and transliterator (which outlive it) and no state of its own;
// safe for concurrent use.
class FileService {
 public:
  FileService(file_storage::IFileStorage& fileStorage, const string_tools::IStringTools& stringTools,
              std::int64_t maxFileSize,
              std::shared_ptr<password_generator::IRandomSource> random =
                  std::make_shared<password_generator::SystemRandomSource>());

  // Checks, in order: a name and data at all; an allowed extension; a base name that
  // transliterates to something; the size; content whose sniffed kind is the name's kind. Then
  // stores data (taken over, never copied) under "<base>_<32 hex digits><ext>".
  Result<UploadedFile> UploadFile(const Context& ctx, std::string_view name, std::string data);

  // The stored file. Its Mime is kept only when inline display is harmless (an image other than
  // SVG, audio, PDF, Ogg); anything else comes as "application/octet-stream", so stored markup
  // can never run as a page on the server's origin.
  Result<file_storage::File> DownloadFile(const Context& ctx, std::string_view name);

 private:
  file_storage::IFileStorage& fileStorage_;
  const string_tools::IStringTools& stringTools_;
  std::int64_t maxFileSize_;
  std::shared_ptr<password_generator::IRandomSource> random_;
};

// The media type DownloadFile hands out for a stored type (see there).
std::string SafeServingType(std::string_view mime);

}  // namespace quillmoor::file_service
