// The transcript model: one rendered item per user or assistant message, with
// a one-text summary for lists and its content blocks for the full view. Items
// hold no image data, only an image's number or path (images are fetched one
// by one through GET /image).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorby::transcript {

// One content block. Empty strings and false are left out of the JSON form;
// Input and Patch hold raw JSON (empty: absent).
struct tBlock {
  std::string Type;  // "text", "image", "thinking", "tool_use", "tool_result"
  std::string Text;
  std::string ID;
  std::string Name;
  std::string Input;  // raw JSON of a tool call's input
  std::string ForID;
  std::string Content;
  bool IsError = false;
  std::string Patch;  // raw JSON array of a tool result's structured patch
  std::string MediaType;
  std::string Path;
  std::optional<int> ImgIdx;  // present on every image block

  bool operator==(const tBlock&) const = default;
};

// One rendered message.
struct tItem {
  std::string Role;
  std::string Kind;  // "text", "tool_use" or "tool_result"
  std::string Text;  // the one-text summary
  std::string Ts;
  std::string Uuid;
  std::string Model;  // short model name
  int64_t OutTokens = 0;
  std::vector<tBlock> Blocks;

  bool operator==(const tItem&) const = default;
};

// An item with the byte offsets where its line starts and just after its "\n".
struct tStep {
  tItem Item;
  int64_t Cursor = 0;
  int64_t StartCursor = 0;
};

// Appends the JSON form of an item (keys in field order, empty ones left out).
void appendJSON(std::string& out, const tItem& item);
std::string toJSON(const tItem& item);

// Renders one transcript line; nullopt when it renders to nothing (not a
// message line of type user or assistant, damaged, or without text and blocks).
std::optional<tItem> renderEvent(std::string_view line);

// Like renderEvent, for a line that is followed in memory by kLinePadding
// readable bytes (as LineReader hands them out): no copy is made.
std::optional<tItem> renderPaddedLine(std::string_view line);

struct FullContent {
  std::string kind;
  std::string text;
};
// The kind and one-text summary of a message's raw `content`.
FullContent fullContent(std::string_view rawContent);
// The content blocks of a message's raw `content`.
std::vector<tBlock> contentBlocks(std::string_view rawContent);

// A short text for a tool call's raw input: the first non-empty string of
// "command", "file_path", "path", "pattern", "url", "query", "description",
// else the object as compact sorted JSON; cut at 100 characters. "" for a non-object.
std::string toolBrief(std::string_view rawInput);
// The full text of a tool result's raw `content`: a string as it is, or the
// `text` strings of an array's objects concatenated (non-objects skipped).
std::string resultText(std::string_view rawContent);
// The same, except that an array holding a non-object gives "".
std::string resultTextRaw(std::string_view rawContent);
// "(result)", a newline and the first 6 lines of the result text, with a
// character count line when there are more lines or more than 600 characters.
std::string resultBrief(std::string_view rawContent);
// The raw `structuredPatch` array of a raw `toolUseResult`, when it is a
// non-empty array; "" otherwise.
std::string extractStructuredPatch(std::string_view rawToolUseResult);

// The path named by an image reference text ("[Image: source: PATH]", the whole
// trimmed text on one line); nullopt when the text is no such reference.
std::optional<std::string_view> imageReference(std::string_view text);

}  // namespace vorby::transcript
