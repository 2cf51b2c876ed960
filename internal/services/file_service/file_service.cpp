/*
 * Takes an upload through name, size and content checks in turn, and writes to the store only once
 * the name's kind and the sniffed kind agree. The type recorded with a file is the sniffed one.
 * Downloads apply a separate rule to the stored type, so image/svg+xml counts as an image in
 * ContentTypeCategory yet is served as application/octet-stream.
 */
#include "internal/services/file_service/file_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/platform/mime/sniff.h"
#include "internal/platform/mime/types.h"
#include "internal/platform/text.h"

namespace quillmoor::file_service {
namespace {

// Lower case with the dot, as UploadFile looks up the lowered extension. An entry longer than five
// bytes also needs the 5 in kBaseBytes raised, or the longest names outgrow the key.
constexpr std::array<std::string_view, 9> kAllowedExtensions = {".pdf",  ".jpg", ".jpeg", ".png", ".gif",
                                                                ".webp", ".mp3", ".ogg",  ".wav"};

// The kind of a sniffed media type, or empty when uploads may not have it.
std::string_view ContentTypeCategory(std::string_view mime) {
  if (mime == "application/pdf") return "pdf";
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("audio/") || mime == "application/ogg") return "audio";
  return {};
}

// The bytes of a storage name's transliterated part: the rest is "_", 32 hexadecimal digits and
// an allowed extension of at most five bytes (".jpeg"), and the whole fits the store's key.
constexpr std::size_t kBaseBytes = limits::kFileKeyBytes - 1 - 32 - 5;

}  // namespace

FileService::FileService(file_storage::IFileStorage& fileStorage, const string_tools::IStringTools& stringTools,
                         std::int64_t maxFileSize, std::shared_ptr<password_generator::IRandomSource> random)
    : fileStorage_(fileStorage), stringTools_(stringTools), maxFileSize_(maxFileSize), random_(std::move(random)) {}

Result<UploadedFile> FileService::UploadFile(const Context& ctx, std::string_view name, std::string data) {
  if (name.empty()) return Fail(ErrEmptyName);
  if (!limits::FitsChars(name, limits::kFileNameChars)) return Fail(ErrNameTooLong);
  if (data.empty()) return Fail(ErrEmptyData);
  const std::string_view ext = mime::Extension(name);
  const std::string lower_ext = LowerAscii(ext);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), lower_ext) == kAllowedExtensions.end()) {
    return Fail(ErrInvalidExtension);
  }
  // Cut by the extension's length as written: "photo.JPG" is 9 - 4 = 5 bytes, "photo".
  const std::string_view base = name.substr(0, name.size() - ext.size());
  if (base.empty()) return Fail(ErrEmptyName);
  std::string safe_base = stringTools_.Transliterate(base);
  if (safe_base.empty()) return Fail(ErrEmptyName);
  // The name itself is within its limit; only its longest transliterations are cut (ASCII, so
  // anywhere), never to end in the "_" of a space.
  if (safe_base.size() > kBaseBytes) {
    safe_base.resize(kBaseBytes);
    while (safe_base.back() == '_') safe_base.pop_back();
  }
  // A file of exactly the limit passes.
  if (static_cast<std::int64_t>(data.size()) > maxFileSize_) {
    return Fail(Wrap("%w (лимит " + std::to_string(maxFileSize_ / (1024 * 1024)) + " МБ)", ErrFileTooLarge));
  }
  const std::string_view sniffed = mime::Sniff(data);
  const std::string_view kind = ContentTypeCategory(sniffed);
  // Only kinds are compared, so PNG bytes named .jpg pass and are recorded as image/png, while PDF
  // bytes under that name are refused.
  if (kind.empty() || file_storage::FileType(name) != kind) return Fail(ErrInvalidContentType);
  // The random part keeps two uploads of the same name apart in the store.
  auto random = file_storage::NewName(*random_);
  if (!random) return Fail(Wrap("не удалось сгенерировать имя файла: %w", random.error()));

  file_storage::File file;
  file.Name = safe_base + "_" + *random + lower_ext;
  file.Mime = std::string(sniffed);
  file.Data = std::move(data);
  if (auto put = fileStorage_.Put(ctx, file); !put) return Fail(put.error());
  return UploadedFile{std::move(file.Name), std::string(kind)};
}

Result<file_storage::File> FileService::DownloadFile(const Context& ctx, std::string_view name) {
  auto file = fileStorage_.Get(ctx, name);
  if (!file) return Fail(file.error());
  file->Mime = SafeServingType(file->Mime);
  return file;
}

std::string SafeServingType(std::string_view mime) {
  // Parameters go before the comparison: "image/svg+xml; charset=utf-8" would otherwise differ
  // from the excluded SVG type and pass on its image/ prefix. Without a semicolon, find gives npos
  // and the whole type is kept.
  std::string essence = LowerAscii(mime.substr(0, mime.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  const bool safe = (essence.starts_with("image/") && essence != "image/svg+xml") || essence.starts_with("audio/") ||
                    essence == "application/pdf" || essence == "application/ogg";
  // An accepted type goes back as stored, parameters and case included; an empty one becomes
  // application/octet-stream.
  return safe ? std::string(mime) : std::string("application/octet-stream");
}

}  // namespace quillmoor::file_service
