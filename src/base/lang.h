// The language of what the terminal shows: English, or Chinese for a user
// whose locale says so. Each message keeps its two texts side by side where it
// is used (`say(lang, "English {}", "中文 {}", args...)`), so a reader sees both
// and the compiler checks both formats against the same arguments. Texts that
// programs read (JSON answers, state and unit files) are never translated.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vorby {

enum class Lang { en, zh };

// The language a locale's variables ask for, in the order POSIX gives them
// for messages (the first non-empty of LC_ALL, LC_MESSAGES, LANG): Chinese
// when that value begins with "zh", English otherwise.
Lang langFromLocale(std::string_view lcAll, std::string_view lcMessages, std::string_view lang);

// One of two fixed texts.
inline std::string_view pick(Lang lang, std::string_view en, std::string_view zh) {
  return lang == Lang::zh ? zh : en;
}

// One of two formats, filled with the same arguments.
template <class... Args>
std::string say(Lang lang, fmt::format_string<Args...> en, fmt::format_string<Args...> zh,
                Args&&... args) {
  return fmt::format(lang == Lang::zh ? zh : en, std::forward<Args>(args)...);
}

}  // namespace vorby
