#include "base/lang.h"

namespace vorby {

Lang langFromLocale(std::string_view lcAll, std::string_view lcMessages, std::string_view lang) {
  std::string_view v = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
  return v.starts_with("zh") ? Lang::zh : Lang::en;
}

}  // namespace vorby
