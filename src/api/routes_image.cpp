#include "api/routes_image.h"

#include "api/routes_transcript.h"
#include "base/text.h"
#include "http/answer.h"
#include "sys/fs.h"
#include "transcript/images.h"

namespace vorby::api {

namespace {

// An image of a given sid, uuid and idx never changes.
constexpr std::string_view kImageCacheControl = "public, max-age=31536000, immutable";
constexpr int64_t kMaxImageBytes = 256 << 20;  // held in memory whole; refuse absurd files

// The raster types a browser only ever draws. Any other type a transcript
// declares (text/html, image/svg+xml, ...) could run as a page of this origin
// when opened directly, so it is served as a download instead.
constexpr std::string_view kRasterTypes[] = {"image/png",  "image/jpeg", "image/gif",
                                             "image/webp", "image/avif", "image/bmp"};

bool isRasterType(std::string_view declared) {
  std::string t = toLowerASCII(trimSpace(declared.substr(0, declared.find(';'))));
  for (auto r : kRasterTypes)
    if (t == r) return true;
  return false;
}

void sendImage(Exchange& ex, std::string_view contentType, std::string bytes) {
  Response res{http::status::ok, 11};
  if (isRasterType(contentType)) {
    res.set(http::field::content_type, contentType);
  } else {
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, "attachment");
  }
  res.set(http::field::cache_control, kImageCacheControl);
  // The bytes come from files the transcript names: never let a browser guess
  // them into something that runs.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(bytes);
  ex.send(std::move(res));
}

}  // namespace

void handleImage(Exchange& ex, const Services& svc) {
  std::string sid = ex.query("sid");
  std::string uuid = ex.query("uuid");
  std::string idxText = ex.query("idx");
  int64_t idx = -1;
  if (sid.empty() || uuid.empty() || !parseInt64(idxText, &idx) || idx < 0)
    return ctrlErr(ex, http::status::bad_request, "sid, uuid, idx required");
  auto img = transcript::findMessageImage(svc.claude, sid, uuid, idx);
  if (!img) return ctrlErr(ex, http::status::not_found, "image not found");
  if (!img->path.empty()) {
    auto data = sys::readRegularFile(img->path, kMaxImageBytes);
    if (!data) return ctrlErr(ex, http::status::not_found, "image not found");
    return sendImage(ex, transcript::mediaTypeForPath(img->path), std::move(*data));
  }
  sendImage(ex, img->mediaType, std::move(img->bytes));
}

}  // namespace vorby::api
