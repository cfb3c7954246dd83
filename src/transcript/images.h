// Finding the images of a transcript message: pasted or returned images kept
// inline as base64, and image files the transcript names by path (Claude
// Code's image cache, or any image file on disk).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "claude/claude_paths.h"

namespace vorby::transcript {

// A located image: exactly one of bytes and path is set.
struct FoundImage {
  std::string bytes;      // decoded inline data
  std::string mediaType;  // of inline data ("image/png" when the block declares none)
  std::string path;       // an admitted file path
};

// The path of an image file that may be served for this session, cleaned; ""
// when it may not: the session id is not a plain name (sys::checkUntrustedName:
// not "." or ".." either), the path is not absolute, does not exist or is not
// a regular file, or it neither leads (links resolved) to a file inside the
// session's image-cache folder nor has an image extension
// (.png .jpg .jpeg .gif .bmp .webp .avif .heic .heif, any case).
std::string safeImagePath(const std::string& imageCache, std::string_view sessionId,
                          std::string_view path);

// The idx-th image (from 0) of a message's raw `content`, numbered as the
// rendered blocks number them.
std::optional<FoundImage> imageFromContent(std::string_view rawContent,
                                           const std::string& imageCache,
                                           std::string_view sessionId, int64_t idx);

// The idx-th image of the message whose line has this uuid, in the session's
// transcript. The transcript is read line by line until the uuid is met.
std::optional<FoundImage> findMessageImage(const claude::ClaudePaths& paths,
                                           std::string_view sessionId, std::string_view uuid,
                                           int64_t idx);

// The media type for a file name's extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string mediaTypeForPath(std::string_view path);

}  // namespace vorby::transcript
