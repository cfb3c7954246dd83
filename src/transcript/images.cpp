#include "transcript/images.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "sys/fs.h"
#include "transcript/line_reader.h"
#include "transcript/ondemand.h"
#include "transcript/render.h"
#include "transcript/transcript.h"

namespace vorby::transcript {

using namespace od;

namespace {

constexpr std::string_view kImageExtensions[] = {".png",  ".jpg",  ".gif",  ".bmp", ".jpeg",
                                                 ".webp", ".avif", ".heic", ".heif"};

// A dot before the last slash belongs to a folder: "/a.b/c" gives "", while "/x/A.PNG" gives
// ".png".
std::string extensionLower(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return toLowerASCII(path.substr(dot));
}

// One content block as the image search needs it.
struct ImageBlock {
  // Views into the parser's buffer or, for data, into the line itself, so they hold only while
  // that line and its parse are alive.
  std::string_view type, text, mediaType, data;
  bool typeIsString = false, textIsString = false;
};

// The source of a picture: its media type, and its data raw (only the wanted
// image's data is decoded, below).
error_code readImageSource(ondemand::value v, ImageBlock& b) {
  return forEachField(v, [&](ondemand::field& sf) -> error_code {
    ondemand::value sv = sf.value();
    ondemand::json_type st;
    if (auto e = sv.type().get(st)) return e;
    if (st != ondemand::json_type::string) return SUCCESS;
    if (keyIs(sf, "media_type")) return sv.get_string().get(b.mediaType);
    if (keyIs(sf, "data")) {
      std::string_view tok = sv.raw_json_token();
      auto close = tok.rfind('"');
      b.data = close == std::string_view::npos || close == 0 ? std::string_view()
                                                             : tok.substr(1, close - 1);
    }
    return SUCCESS;
  });
}

error_code readImageBlock(ondemand::object obj, ImageBlock& b) {
  return forEachField(obj, [&](ondemand::field& f) -> error_code {
    ondemand::value v = f.value();
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return e;
    const bool isString = t == ondemand::json_type::string;
    if (keyIs(f, "type")) {
      b.typeIsString = isString;
      return isString ? v.get_string().get(b.type) : SUCCESS;
    }
    if (keyIs(f, "text")) {
      b.textIsString = isString;
      return isString ? v.get_string().get(b.text) : SUCCESS;
    }
    if (keyIs(f, "source")) return readImageSource(v, b);
    return SUCCESS;
  });
}

// The picture a block holds inline.
std::optional<FoundImage> inlineImage(const ImageBlock& b) {
  // The data may hold JSON escapes ("\/"); undo them before decoding.
  std::string data;
  if (b.data.find('\\') != std::string_view::npos) {
    std::string quoted = "\"" + std::string(b.data) + "\"";
    RawValue rv(quoted);
    ondemand::value v;
    std::string_view s;
    if (rv.get(v) || v.get_string().get(s)) return std::nullopt;
    data = s;
  } else {
    data = b.data;
  }
  // Base64 as MIME writes it may be broken into lines.
  auto bytes = fromBase64(data, Base64Alphabet::standard, "\r\n");
  if (!bytes) return std::nullopt;
  return FoundImage{.bytes = std::move(*bytes),
                    .mediaType = b.mediaType.empty() ? "image/png" : std::string(b.mediaType)};
}

// Searches a content value for the idx-th image.
std::optional<FoundImage> imageFromValue(ondemand::value content, const std::string& cache,
                                         std::string_view sessionId, int64_t idx) {
  ondemand::json_type t;
  if (content.type().get(t) || t != ondemand::json_type::array) return std::nullopt;
  int64_t counter = 0;
  std::optional<FoundImage> found;
  bool notBlocks = false;
  auto e = forEachBlock(content, NonObject::stop, &notBlocks, [&](ondemand::object& obj) {
    ImageBlock b;
    if (auto e = readImageBlock(obj, b)) return e;
    if (!b.typeIsString) return SUCCESS;
    if (b.type == "text") {
      auto ref = imageReference(trimSpace(b.text));
      if (!ref || counter++ != idx) return SUCCESS;
      std::string path = safeImagePath(cache, sessionId, *ref);
      if (!path.empty()) found = FoundImage{.path = std::move(path)};
      return kStopWalk;
    }
    if (b.type == "image") {
      if (counter++ != idx) return SUCCESS;
      found = inlineImage(b);
      return kStopWalk;
    }
    return SUCCESS;
  });
  if (e || notBlocks) return std::nullopt;
  return found;
}

// The message content of a line whose uuid matches, searched in one pass.
std::optional<FoundImage> imageFromLine(std::string_view text, std::string_view uuid,
                                        const std::string& cache, std::string_view sessionId,
                                        int64_t idx, bool* matched) {
  *matched = false;
  // The uuid may come after the message, so the content is located first and
  // read afterwards from its raw text.
  std::string_view lineUuid, content;
  bool hasMessage = false, hasContent = false;
  bool ok = forEachLineField(text, [&](ondemand::field& f) -> error_code {
    if (keyIs(f, "uuid")) return getStringOrNull(f.value(), lineUuid);
    if (!keyIs(f, "message")) return SUCCESS;
    ondemand::value mv = f.value();
    ondemand::json_type mt;
    if (auto e = mv.type().get(mt)) return e;
    if (mt == ondemand::json_type::null) return SUCCESS;
    ondemand::object m;
    if (auto e = mv.get_object().get(m)) return e;  // a message that is no object: damage
    hasMessage = true;
    hasContent = false;
    return forEachField(m, [&](ondemand::field& mf) -> error_code {
      if (!keyIs(mf, "content")) return SUCCESS;
      hasContent = true;
      return rawValue(mf.value(), content);
    });
  });
  if (!ok || lineUuid != uuid || !hasMessage) return std::nullopt;
  *matched = true;
  if (!hasContent) return std::nullopt;
  RawValue rv(content);
  ondemand::value cv;
  if (rv.get(cv)) return std::nullopt;
  return imageFromValue(cv, cache, sessionId, idx);
}

}  // namespace

std::string safeImagePath(const std::string& imageCache, std::string_view sessionId,
                          std::string_view path) {
  auto cacheDir = sys::joinConfined(imageCache, sessionId);
  if (!cacheDir || !sys::checkPathText(path) || !path.starts_with('/')) return "";
  std::string clean = sys::cleanPath(path);
  // The cache admits any name, so what must lie in it is the file the path
  // leads to: "..", or a link in the cache, could lead anywhere.
  auto real = sys::resolvePath(clean);
  if (!real) return "";
  struct stat st;
  // A regular file only: a FIFO or device named like an image would hang or stream forever.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (auto realCache = sys::resolvePath(*cacheDir); realCache && sys::isWithin(*realCache, *real))
    return clean;
  std::string ext = extensionLower(clean);
  for (auto e : kImageExtensions)
    if (ext == e) return clean;
  return "";
}

std::optional<FoundImage> imageFromContent(std::string_view rawContent,
                                           const std::string& imageCache,
                                           std::string_view sessionId, int64_t idx) {
  if (rawContent.empty() || idx < 0) return std::nullopt;
  RawValue rv(rawContent);
  ondemand::value v;
  if (rv.get(v)) return std::nullopt;
  return imageFromValue(v, imageCache, sessionId, idx);
}

// Reads the transcript from the start until the line with this uuid turns up, so the cost grows
// with the line's position in the file.
std::optional<FoundImage> findMessageImage(const claude::ClaudePaths& paths,
                                           std::string_view sessionId, std::string_view uuid,
                                           int64_t idx) {
  if (uuid.empty() || idx < 0) return std::nullopt;
  std::string path = transcriptPath(paths.projects, sessionId);
  if (path.empty()) return std::nullopt;
  auto fh = FileHandle::open(path);
  if (!fh) return std::nullopt;
  std::string cache = paths.imageCache();
  LineReader reader(fh->fd());
  LineReader::Line line;
  while (reader.next(line)) {
    std::string_view text = trimLineEnd(line.text);
    // Cheap test first: the line must name the uuid.
    if (text.empty() || text.find(uuid) == std::string_view::npos) continue;
    bool matched = false;
    // The uuid may also occur in another field or in the text of a line, so the substring test
    // only narrows the choice; imageFromLine compares the line's own uuid field.
    auto img = imageFromLine(text, uuid, cache, sessionId, idx, &matched);
    // The first matching line settles the answer, even if it has no such image; later lines with
    // the same uuid are not looked at.
    if (matched) return img;
  }
  return std::nullopt;
}

std::string mediaTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},    {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".avif", "image/avif"},  {".heic", "image/heic"}, {".heif", "image/heif"},
      {".ico", "image/x-icon"}, {".tif", "image/tiff"},  {".tiff", "image/tiff"},
  };  // no SVG: a picture that can run script must not be served from this origin
  std::string ext = extensionLower(path);
  // An unlisted or missing extension falls through to the generic binary type below.
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

}  // namespace vorby::transcript
