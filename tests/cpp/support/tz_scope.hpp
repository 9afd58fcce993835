// Sets TZ (and re-reads it) for a scope, restoring the old value after.
#pragma once
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace vmtest {

class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vmtest
