// The fixed phrase lists the session desk reads user messages with. All are
// lower case and matched as plain substrings of the lower-cased message.
#pragma once
#include <array>
#include <span>
#include <string_view>

namespace vm::sessiondesk::phrases {

// auto_remember's rules: identity (its own three phrases; two end in a
// blank), preference, work, date.
inline constexpr std::array<std::string_view, 3> kIdentityRule{"my name is", "i'm ", "i am "};
inline constexpr std::array<std::string_view, 5> kPreferenceTriggers{"i prefer", "i like", "i love", "i hate",
                                                                     "i don't like"};
inline constexpr std::array<std::string_view, 4> kWorkTriggers{"working on", "my project", "building", "developing"};
inline constexpr std::array<std::string_view, 4> kDateTriggers{"birthday", "deadline", "meeting", "appointment"};

// should_remember's four kinds, in order.
inline constexpr std::array<std::string_view, 3> kIdentityWords{"my name", "i am", "i'm"};
inline constexpr std::array<std::string_view, 5> kPreferenceWords{"prefer", "like", "love", "hate", "favorite"};
inline constexpr std::array<std::string_view, 3> kExplicitMemoryWords{"remember", "don't forget", "important"};
inline constexpr std::array<std::string_view, 4> kWorkWords{"work", "project", "building", "developing"};

struct RememberKind {
  std::span<const std::string_view> words;
  std::string_view type;
  std::string_view reason;
};
inline constexpr std::array<RememberKind, 4> kRememberKinds{{
    {kIdentityWords, "personal_info", "Contains identity information"},
    {kPreferenceWords, "preference", "Contains preference information"},
    {kExplicitMemoryWords, "explicit_memory", "User explicitly asked to remember"},
    {kWorkWords, "work_context", "Contains work/project information"},
}};

// pre_response_check: a recall question, a correction ("no," keeps its comma).
inline constexpr std::array<std::string_view, 4> kRecallQuestionWords{"what", "do you know", "remember", "tell me"};
inline constexpr std::array<std::string_view, 4> kCorrectionWords{"actually", "no,", "wrong", "correct"};

}  // namespace vm::sessiondesk::phrases
